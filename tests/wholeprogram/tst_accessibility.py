#!/usr/bin/env python3
"""The two screens as a screen reader meets them.

The real velmora runs on a private X server (Xvfb) with a private D-Bus session and accessibility
bus (AT-SPI), and is read through pyatspi, the client library that screen readers on Linux use:
the tree of named controls, the labelled-by relations, the events a tip change sends and, in the
second case, the whole registration done with real key presses against velmora-devserver.

    privatenetwork tst_accessibility.py --client PATH [--devserver PATH]
        [--skipped-exit-code N] [unittest arguments, e.g. ScreensAsRead]

The script runs itself under dbus-run-session, so nothing of the caller's desktop is seen or
touched. CTest puts privatenetwork, a test helper, in front of it: a network namespace of the
test's own, with only loopback in it, where port 8082 is free for the development server whatever
else on the machine listens there. Xvfb and the buses start in there too, so their abstract
sockets, which belong to the namespace they were made in, reach the client. A bus or program that
does not start fails the test; only the keyboard case is skipped, and only where no namespace can
be made (unshare's words say why), and then the script exits with N.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PRIVATE_SESSION = "VELMORA_A11Y_PRIVATE_SESSION"
# Set by privatenetwork: inside a network namespace of the test's own, or why none could be made.
IN_PRIVATE_NETWORK = "VELMORA_PRIVATE_NETWORK"
NO_PRIVATE_NETWORK = "VELMORA_NO_PRIVATE_NETWORK"
START_TIMEOUT = 20.0  # generous: ctest may run many programs beside this one
STEP_TIMEOUT = 10.0

options = None

# The texts the screens show, stated once for every test of them.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support/screentexts.json"),
          encoding="utf-8") as f:
    TEXTS = json.load(f)
LOGIN = TEXTS["login"]
REGISTER = TEXTS["register"]


def die_with_parent():
    # Should ctest kill this test on a timeout, what it started must not live on.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start(args, env=None, stdout=None):
    return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.STDOUT if stdout else None,
                            preexec_fn=die_with_parent)


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def pump_until(condition, timeout, what):
    """Runs the GLib main loop, which delivers the bus's events, until condition() holds."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while True:
        while context.iteration(False):
            pass
        if condition():
            return
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what())
        # Nothing to dispatch yet: block for the next event, at most a moment.
        GLib.usleep(10000)


class Bus:
    """Xvfb and the accessibility bus, one pair for a test class."""

    def __init__(self):
        self.xvfb = None
        self.launcher = None
        self.display = None
        self.registry = None
        self.runtime_dir = None

    def start(self):
        # The launcher names the bus's socket after the display, in this folder (in the user's
        # cache without one); every test's display is :0 in its namespace.
        self.runtime_dir = tempfile.mkdtemp(prefix="tst_accessibility-run-")
        os.environ["XDG_RUNTIME_DIR"] = self.runtime_dir
        read_end, write_end = os.pipe()
        # -displayfd makes the server pick a free display and write its number once it is ready.
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp"],
            pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb (Debian package xvfb) reported no display")
        self.display = ":" + number
        os.environ["DISPLAY"] = self.display

        # The launcher starts the accessibility bus and publishes its address on the session bus
        # (and on the X root window); the registry daemon is started on that bus by activation.
        launcher = "/usr/libexec/at-spi-bus-launcher"
        if not os.access(launcher, os.X_OK):
            raise AssertionError(launcher + " is missing (Debian package at-spi2-core)")
        self.launcher = start([launcher, "--launch-immediately", "--a11y=1"])
        address = self._wait_for_bus_address()

        import gi
        gi.require_version("Atspi", "2.0")
        import pyatspi
        self.registry = pyatspi.Registry
        desktop = self.registry.getDesktop(0)
        if desktop is None:
            raise AssertionError("the accessibility registry on " + address + " did not answer")

    def _wait_for_bus_address(self):
        from gi.repository import Gio, GLib
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        deadline = time.monotonic() + START_TIMEOUT
        last_error = "no answer"
        while time.monotonic() < deadline:
            if self.launcher.poll() is not None:
                raise AssertionError("at-spi-bus-launcher exited with %d" % self.launcher.returncode)
            try:
                reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                          "GetAddress", None, GLib.VariantType("(s)"),
                                          Gio.DBusCallFlags.NO_AUTO_START, 2000, None)
                address = reply.unpack()[0]
                if address:
                    return address
            except GLib.Error as e:
                last_error = e.message
            time.sleep(0.05)  # a start-up poll, not a test condition
        raise AssertionError("the accessibility bus did not start: " + last_error)

    def stop(self):
        stop(self.launcher)
        stop(self.xvfb)
        if self.runtime_dir:
            shutil.rmtree(self.runtime_dir, True)


class Client:
    """One velmora process with accessibility on, and what the bus reports about it."""

    def __init__(self, bus, workdir):
        self.bus = bus
        self.log_path = os.path.join(workdir, "velmora.log")
        self.process = None
        self.app = None
        self.events = []  # (type, role, name, detail1, source), as read when the event came

    def start(self):
        import pyatspi
        self.pyatspi = pyatspi
        self.bus.registry.registerEventListener(
            self._on_event, "object:property-change:accessible-name",
            "object:state-changed:focused")
        env = dict(os.environ)
        env.update(DISPLAY=self.bus.display, QT_QPA_PLATFORM="xcb",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_FORCE_STDERR_LOGGING="1")
        self.log = open(self.log_path, "wb")
        self.process = start([options.client], env=env, stdout=self.log)
        pump_until(self._find_app, START_TIMEOUT,
                   lambda: "velmora's window on the accessibility bus; " + self.output())

    def stop(self):
        self.bus.registry.deregisterEventListener(
            self._on_event, "object:property-change:accessible-name",
            "object:state-changed:focused")
        stop(self.process)
        self.log.close()

    def output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return "program output:\n" + f.read().decode("utf-8", "replace")

    def _find_app(self):
        if self.process.poll() is not None:
            raise AssertionError("velmora exited with %d; %s" % (self.process.returncode,
                                                                self.output()))
        desktop = self.bus.registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is None or app.get_process_id() != self.process.pid:
                    continue
                if any(node.getRoleName() == "dialog" for _, node in self.walk(app)):
                    self.app = app
                    return True
            except Exception:
                continue  # an application that went away meanwhile
        return False

    def _on_event(self, event):
        try:
            source = event.source
            self.events.append((event.type, source.getRoleName(), source.name, event.detail1,
                                source))
        except Exception as e:  # a source already gone: keep the fact, not the object
            self.events.append((event.type, None, str(e), event.detail1, None))

    def walk(self, node=None, depth=0):
        """The objects a screen reader presents: depth first, showing ones only."""
        node = node or self.app
        yield depth, node
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None and child.getState().contains(self.pyatspi.STATE_SHOWING):
                yield from self.walk(child, depth + 1)

    def table(self):
        rows = []
        for depth, node in self.walk():
            if depth == 0:
                continue
            labels = self.targets(node, self.pyatspi.RELATION_LABELLED_BY)
            rows.append((depth, node.getRoleName(), node.name,
                         labels[0].name if len(labels) == 1 else
                         tuple(t.name for t in labels) or None))
        return rows

    def targets(self, node, relation_type):
        found = []
        for relation in node.getRelationSet():
            if relation.getRelationType() == relation_type:
                found += [relation.getTarget(i) for i in range(relation.getNTargets())]
        return found

    def find(self, role, name):
        for _, node in self.walk():
            if node.getRoleName() == role and node.name == name:
                return node
        raise AssertionError("no %s named %r in:\n%s" % (role, name, self.describe()))

    def describe(self):
        return "\n".join("  " * depth + "%s %r" % (node.getRoleName(), node.name)
                         for depth, node in self.walk())

    def press(self, role, name):
        """What a screen reader does when the user activates a control: its first action."""
        action = self.find(role, name).queryAction()
        self.assert_true(action.nActions >= 1, "%s %r has no action" % (role, name))
        action.doAction(0)

    def wait_for_screen(self, name):
        from gi.repository import GLib

        def shown():
            # While one screen replaces the other the tree changes under the walk: an object
            # gone in the middle of it means "not yet".
            try:
                return any(n.getRoleName() == "dialog" and n.name == name
                           for _, n in self.walk())
            except GLib.Error:
                return False

        pump_until(shown, STEP_TIMEOUT,
                   lambda: "the screen %r; the tree:\n%s" % (name, self.describe()))

    def name_changes(self, source):
        return [e[2] for e in self.events
                if e[0] == "object:property-change:accessible-name" and e[4] == source]

    def focus(self):
        """The control that last reported gaining the focus, as (role, name)."""
        for kind, role, name, detail1, _ in reversed(self.events):
            if kind == "object:state-changed:focused" and detail1 == 1:
                return role, name
        return None

    @staticmethod
    def assert_true(value, message):
        if not value:
            raise AssertionError(message)


class ClientTestCase(unittest.TestCase):
    bus = None

    @classmethod
    def setUpClass(cls):
        cls.bus = Bus()
        try:
            cls.bus.start()
        except BaseException:
            cls.bus.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bus.stop()

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="tst_accessibility-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.client = Client(self.bus, self.workdir)
        self.addCleanup(self.client.stop)
        self.client.start()

    def assertTable(self, expected):
        self.assertEqual(self.client.table(), expected,
                         "the tree as read:\n" + self.client.describe())
        # Whatever the table says, nothing the keyboard reaches may be nameless.
        for _, node in self.client.walk():
            if node.getState().contains(self.client.pyatspi.STATE_FOCUSABLE):
                self.assertTrue(node.name, "a focusable %s has no name" % node.getRoleName())

    def assertLabelledBy(self, field_role, field_name, label_name):
        """The field's labelled-by relation points at the very label beside it, and back."""
        pyatspi = self.client.pyatspi
        field = self.client.find(field_role, field_name)
        label = self.client.find("label", label_name)
        self.assertEqual(self.client.targets(field, pyatspi.RELATION_LABELLED_BY), [label])
        self.assertEqual(self.client.targets(label, pyatspi.RELATION_LABEL_FOR), [field])


# depth below the application, role, name, the name of the label it is labelled by. The status
# bar has no child: a size grip would show as one.
WINDOW = [
    (1, "frame", TEXTS["window"]["title"], None),
    (2, "menu bar", "", None),
    (2, "status bar", "", None),
]

LOGIN_SCREEN = WINDOW + [
    (2, "dialog", LOGIN["screenName"], None),
    (3, "filler", "", None),
    (4, "image", LOGIN["pictureName"], None),
    (3, "label", LOGIN["userLabel"], None),
    (3, "text", LOGIN["userLabel"], LOGIN["userLabel"]),
    (3, "label", LOGIN["passwordLabel"], None),
    (3, "password text", LOGIN["passwordLabel"], LOGIN["passwordLabel"]),
    (3, "label", LOGIN["forgotPassword"], None),
    (3, "push button", LOGIN["loginButton"], None),
    (3, "push button", LOGIN["registerButton"], None),
]

REGISTRATION_SCREEN = WINDOW + [
    (2, "dialog", REGISTER["screenName"], None),
    (3, "layered pane", "", None),
    (4, "filler", "", None),
    (5, "filler", "", None),
    (6, "label", REGISTER["tipAtStart"], None),
    (5, "label", REGISTER["userLabel"], None),
    (5, "text", REGISTER["userLabel"], REGISTER["userLabel"]),
    (5, "label", REGISTER["emailLabel"], None),
    (5, "text", REGISTER["emailLabel"], REGISTER["emailLabel"]),
    (5, "label", REGISTER["passwordLabel"], None),
    (5, "password text", REGISTER["passwordLabel"], REGISTER["passwordLabel"]),
    (5, "label", REGISTER["confirmLabel"], None),
    (5, "password text", REGISTER["confirmLabel"], REGISTER["confirmLabel"]),
    (5, "label", REGISTER["codeLabel"], None),
    (5, "text", REGISTER["codeLabel"], REGISTER["codeLabel"]),
    (5, "push button", REGISTER["getCodeButton"], None),
    (5, "push button", REGISTER["confirmButton"], None),
    (5, "push button", REGISTER["cancelButton"], None),
]


class ScreensAsRead(ClientTestCase):
    def test_login_screen(self):
        self.client.wait_for_screen(LOGIN["screenName"])
        self.assertTable(LOGIN_SCREEN)
        self.assertLabelledBy("text", LOGIN["userLabel"], LOGIN["userLabel"])
        self.assertLabelledBy("password text", LOGIN["passwordLabel"], LOGIN["passwordLabel"])

    def test_registration_screen(self):
        self.client.press("push button", LOGIN["registerButton"])
        self.client.wait_for_screen(REGISTER["screenName"])
        self.assertTable(REGISTRATION_SCREEN)
        for role, key in [("text", "userLabel"), ("text", "emailLabel"),
                          ("password text", "passwordLabel"), ("password text", "confirmLabel"),
                          ("text", "codeLabel")]:
            name = REGISTER[key]
            with self.subTest(field=name):
                self.assertLabelledBy(role, name, name)

    def test_every_tip_is_announced(self):
        self.client.press("push button", LOGIN["registerButton"])
        self.client.wait_for_screen(REGISTER["screenName"])
        tip = self.client.find("label", REGISTER["tipAtStart"])
        # The same message twice must be heard twice; the last press only closes the record,
        # so that a doubled announcement of the one before it would show.
        get_code = (REGISTER["getCodeButton"], REGISTER["badEmail"])
        confirm = (REGISTER["confirmButton"], REGISTER["noUser"])
        steps = [get_code, get_code, confirm, confirm, get_code]
        for count, (button, _) in enumerate(steps, 1):
            self.client.press("push button", button)
            pump_until(lambda: len(self.client.name_changes(tip)) >= count, STEP_TIMEOUT,
                       lambda: "an announced tip after pressing %s (#%d); heard %r"
                       % (button, count, self.client.name_changes(tip)))
        self.assertEqual(self.client.name_changes(tip), [text for _, text in steps])


class KeyboardOnly(ClientTestCase):
    """The whole registration with real key presses, the tip read through the bus."""

    def setUp(self):
        if not options.devserver:
            self.fail("--devserver is needed for this case")
        # The client sends to port 8082 alone, so the server must hold it in a network of the
        # test's own.
        if os.environ.get(NO_PRIVATE_NETWORK):
            self.skipTest("no network namespace of the test's own could be made: "
                          + os.environ[NO_PRIVATE_NETWORK])
        if os.environ.get(IN_PRIVATE_NETWORK) != "inside":
            self.fail("port 8082 must be the test's own: run this case through privatenetwork, "
                      "as CTest does")
        self.server_log = os.path.join(tempfile.mkdtemp(prefix="tst_accessibility-server-"),
                                       "server.log")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.server_log), True)
        db = os.path.join(os.path.dirname(self.server_log), "accounts.sqlite")
        with open(self.server_log, "wb") as log:
            self.server = start([options.devserver, "--port", "8082", "--db", db], stdout=log)
        self.addCleanup(stop, self.server)
        pump_until(lambda: "listening on" in self.server_output(), START_TIMEOUT,
                   lambda: "velmora-devserver on port 8082: " + self.server_output())
        super().setUp()

    def server_output(self):
        if self.server.poll() is not None:
            raise AssertionError("velmora-devserver exited with %d: %s"
                                 % (self.server.returncode, self._read_server_log()))
        return self._read_server_log()

    def _read_server_log(self):
        with open(self.server_log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def xdotool(self, *args):
        env = dict(os.environ, DISPLAY=self.bus.display)
        result = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                                timeout=STEP_TIMEOUT)
        self.assertEqual(result.returncode, 0, "xdotool %s: %s" % (args, result.stderr))
        return result.stdout

    def key(self, name):
        self.xdotool("key", name)

    def type(self, text):
        self.xdotool("type", "--delay", "40", text)

    def expect_focus(self, role, name):
        pump_until(lambda: self.client.focus() == (role, name), STEP_TIMEOUT,
                   lambda: "focus on %s %r; it is on %r" % (role, name, self.client.focus()))

    def tip_colour(self, tip):
        """Counts green and red pixels of the tip as it is on the screen."""
        x, y, w, h = tip.queryComponent().getExtents(self.client.pyatspi.DESKTOP_COORDS)
        self.assertTrue(w > 0 and h > 0, "the tip has no extents")
        env = dict(os.environ, DISPLAY=self.bus.display)
        pixels = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y),
                                 "txt:-"], env=env, capture_output=True, text=True,
                                timeout=STEP_TIMEOUT)
        self.assertEqual(pixels.returncode, 0, "import (Debian package imagemagick): "
                         + pixels.stderr)
        green = red = 0
        for r, g, b in re.findall(r"\((\d+),(\d+),(\d+)", pixels.stdout):
            r, g, b = int(r), int(g), int(b)
            green += g > r + 40 and g > b + 40
            red += r > g + 60 and r > b + 60
        return green, red

    def press_and_expect_tip(self, tip, text):
        """Presses the focused button and waits for the tip to tell something new; that must be
        the text, so that a wrong one fails as soon as it is heard."""
        heard = len(self.client.name_changes(tip))
        self.key("space")
        pump_until(lambda: len(self.client.name_changes(tip)) > heard, STEP_TIMEOUT,
                   lambda: "a new tip, %r; heard %r; %s" % (text, self.client.name_changes(tip),
                                                            self.client.output()))
        self.assertEqual(self.client.name_changes(tip)[heard], text)
        self.assertEqual(tip.name, text)
        # The text is announced; the colour is for the eye, and must say success too.
        pump_until(lambda: self.tip_colour(tip)[0] > 20, STEP_TIMEOUT,
                   lambda: "green text in the tip; green and red pixels: %r"
                   % (self.tip_colour(tip),))
        self.assertEqual(self.tip_colour(tip)[1], 0)

    def test_register_without_a_mouse(self):
        user, email, password = "kbd_user", "kbd.user@example.com", "Kb-S3cret"
        window = self.xdotool("search", "--onlyvisible", "--name", "^Velmora$").split()
        self.assertEqual(len(window), 1, "the Velmora window")
        # Without a window manager nobody else gives the window the keyboard.
        self.xdotool("windowfocus", "--sync", window[0])
        self.expect_focus("text", LOGIN["userLabel"])

        for role, name in [("password text", LOGIN["passwordLabel"]),
                           ("push button", LOGIN["loginButton"]),
                           ("push button", LOGIN["registerButton"])]:
            self.key("Tab")
            self.expect_focus(role, name)
        self.key("space")
        self.client.wait_for_screen(REGISTER["screenName"])
        # The login screen went away with the focus; typing must go on in the first field.
        self.expect_focus("text", REGISTER["userLabel"])
        tip = self.client.find("label", REGISTER["tipAtStart"])

        for text, (role, name) in [(user, ("text", REGISTER["emailLabel"])),
                                   (email, ("password text", REGISTER["passwordLabel"])),
                                   (password, ("password text", REGISTER["confirmLabel"])),
                                   (password, ("text", REGISTER["codeLabel"])),
                                   (None, ("push button", REGISTER["getCodeButton"]))]:
            if text:
                self.type(text)
            self.key("Tab")
            self.expect_focus(role, name)
        self.press_and_expect_tip(tip, REGISTER["codeSent"])

        pattern = re.compile(r"verification code for %s: (\d{6})" % re.escape(email))
        pump_until(lambda: pattern.search(self.server_output()), STEP_TIMEOUT,
                   lambda: "the code on the server's console: " + self.server_output())
        code = pattern.search(self.server_output()).group(1)
        self.key("shift+Tab")
        self.expect_focus("text", REGISTER["codeLabel"])
        self.type(code)
        self.key("Tab")
        self.expect_focus("push button", REGISTER["getCodeButton"])
        self.key("Tab")
        self.expect_focus("push button", REGISTER["confirmButton"])
        self.press_and_expect_tip(tip, REGISTER["registered"])
        self.key("Tab")
        self.expect_focus("push button", REGISTER["cancelButton"])
        self.key("Tab")
        self.expect_focus("text", REGISTER["userLabel"])  # round again, nothing else in between


def main():
    global options
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--client", required=True)
    parser.add_argument("--devserver")
    parser.add_argument("--skipped-exit-code", type=int,
                        help="exit with this when nothing failed and something was skipped")
    options, rest = parser.parse_known_args()
    if os.environ.get(PRIVATE_SESSION) != "1":
        # A session bus of our own, ended with the test; -- keeps our options away from it.
        os.environ[PRIVATE_SESSION] = "1"
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        try:
            os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)
        except OSError as e:
            sys.exit("cannot run dbus-run-session (Debian package dbus): %s" % e)
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # A skip is told by the exit code, as the QtTest programs tell it: CTest then shows it.
    if result.skipped and options.skipped_exit_code is not None:
        sys.exit(options.skipped_exit_code)


if __name__ == "__main__":
    main()
