// The program as a person runs it: the real executable on a private X server, closed the way a
// window manager closes it, and typed into through XTest.

#include "httpfixture.h"

#include <QByteArray>
#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QSize>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <sys/prctl.h>
#include <xcb/xcb.h>

namespace {

constexpr int startTimeoutMs = 20000; // generous: ctest may run many programs beside this one
constexpr int stepTimeoutMs = 10000;

struct FreeDeleter
{
    void operator()(void *p) const { std::free(p); }
};
template<typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// The few requests a window manager would make of the client's top-level window.
class XDisplay final
{
    Q_DISABLE_COPY_MOVE(XDisplay)

public:
    explicit XDisplay(const QByteArray &name) : connection(xcb_connect(name.constData(), nullptr))
    {
        if (xcb_connection_has_error(connection))
            return;
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    }
    ~XDisplay() { xcb_disconnect(connection); }

    bool isValid() const { return root != XCB_WINDOW_NONE; }

    // A viewable child of the root whose title is exactly `title` (no window manager
    // reparents it here).
    xcb_window_t findMappedWindow(const QByteArray &title) const
    {
        XcbReply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
        if (!tree)
            return XCB_WINDOW_NONE;
        const xcb_window_t *children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
                    connection, xcb_get_window_attributes(connection, children[i]), nullptr));
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE
                && windowTitle(children[i]) == title)
                return children[i];
        }
        return XCB_WINDOW_NONE;
    }

    QSize size(xcb_window_t window) const
    {
        XcbReply<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
        return geometry ? QSize(geometry->width, geometry->height) : QSize();
    }

    // Minimum and maximum size from WM_NORMAL_HINTS; invalid sizes where a bound is not given.
    std::pair<QSize, QSize> sizeBounds(xcb_window_t window) const
    {
        const QByteArray hints = property(window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS);
        constexpr int fields = 9; // flags, x, y, width, height, min w/h, max w/h
        if (hints.size() < int(fields * sizeof(quint32)))
            return {};
        quint32 v[fields];
        std::memcpy(v, hints.constData(), sizeof v);
        constexpr quint32 minSizeFlag = 1 << 4, maxSizeFlag = 1 << 5;
        return { v[0] & minSizeFlag ? QSize(int(v[5]), int(v[6])) : QSize(),
                 v[0] & maxSizeFlag ? QSize(int(v[7]), int(v[8])) : QSize() };
    }

    // What a window manager sends when the user clicks the close button of the frame.
    void sendDeleteWindow(xcb_window_t window) const
    {
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection, false, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&event));
        xcb_flush(connection);
    }

    // What the window shows; assumes the 32 bits per pixel of a 24-bit-deep Xvfb screen.
    QImage grab(xcb_window_t window) const
    {
        const QSize s = size(window);
        XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
                connection,
                xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                              uint16_t(s.width()), uint16_t(s.height()), ~0u),
                nullptr));
        if (!reply || xcb_get_image_data_length(reply.get()) < s.width() * s.height() * 4)
            return {};
        return QImage(xcb_get_image_data(reply.get()), s.width(), s.height(), s.width() * 4,
                      QImage::Format_RGB32)
                .copy();
    }

    // Without a window manager nobody else gives the window the keyboard.
    void focus(xcb_window_t window) const
    {
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
        // A round trip, so the focus has moved before xdotool's first key arrives.
        XcbReply<xcb_get_input_focus_reply_t> sync(
                xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

private:
    xcb_atom_t atom(const char *name) const
    {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, false, uint16_t(std::strlen(name)), name),
                nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const
    {
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                connection, xcb_get_property(connection, false, window, name, type, 0, 1024),
                nullptr));
        if (!reply)
            return {};
        return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())),
                          xcb_get_property_value_length(reply.get()));
    }

    QByteArray windowTitle(xcb_window_t window) const
    {
        const QByteArray netName = property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
        return netName.isEmpty() ? property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : netName;
    }

    xcb_connection_t *connection;
    xcb_window_t root = XCB_WINDOW_NONE;
};

// Should ctest kill this test on a timeout, its X server and program must not live on; SIGTERM
// lets the server remove its socket and lock file.
void dieWithParent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

int countLines(const QByteArray &output, const QByteArray &line)
{
    int n = 0;
    for (const QByteArray &l : output.split('\n'))
        n += l.trimmed() == line;
    return n;
}

int countLinesStartingWith(const QByteArray &output, const QByteArray &prefix)
{
    int n = 0;
    for (const QByteArray &l : output.split('\n'))
        n += l.startsWith(prefix);
    return n;
}

// xdotool commands: keys pressed one by one, and text typed.
QStringList keys(const QStringList &names)
{
    return QStringList { QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("60") }
    + names;
}

QStringList typed(const QString &text)
{
    return { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text };
}

const QByteArray destructLine = "this is Singleton destruct";

const QString tab = QStringLiteral("Tab");
const QString space = QStringLiteral("space");

// The login screen opens with the user field focused; past the password field and the login
// button comes the register button.
const QStringList toRegistration = keys({ tab, tab, tab, space });

} // namespace

class tst_Main : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startsFixedSizeAndQuitsOnWindowClose();
    void registrationFormReachesTheServer();
    void quitsWhileARequestIsUnanswered();

private:
    void launchClient();
    void closeAndWaitForCleanExit();
    void closeAndExpectCleanExit();
    bool xdotool(const QStringList &args) const;
    bool xdotool(const QList<QStringList> &commands) const;
    void collectOutput();
    QByteArray clientOutput();
    QByteArray diagnosis();

    QByteArray display; // ":N"
    std::unique_ptr<QProcess> xserver;
    std::unique_ptr<XDisplay> x;
    std::unique_ptr<QProcess> client;
    QByteArray clientStdout, clientStderr; // all the program wrote so far
    xcb_window_t window = XCB_WINDOW_NONE;
};

// Each test gets its own X server; -displayfd makes it pick a free display, so parallel runs
// never share one.
void tst_Main::init()
{
    xserver = std::make_unique<QProcess>();
    xserver->setChildProcessModifier(dieWithParent);
    xserver->start(QStringLiteral("Xvfb"),
                   { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                     QStringLiteral("0"), QStringLiteral("1024x768x24"),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp") });
    QVERIFY2(xserver->waitForStarted(),
             qPrintable(QStringLiteral("cannot run Xvfb (Debian package xvfb): ")
                        + xserver->errorString()));
    // It writes the number once it accepts connections.
    QTRY_VERIFY2_WITH_TIMEOUT(xserver->canReadLine() || xserver->state() != QProcess::Running,
                              "Xvfb did not report its display", startTimeoutMs);
    const QByteArray number = xserver->readLine().trimmed();
    QVERIFY2(!number.isEmpty(), xserver->readAllStandardError().constData());
    display = ':' + number;
    x = std::make_unique<XDisplay>(display);
    QVERIFY2(x->isValid(), "cannot connect to Xvfb");
}

void tst_Main::cleanup()
{
    if (client && client->state() != QProcess::NotRunning) {
        client->kill();
        client->waitForFinished();
    }
    client.reset();
    clientStdout.clear();
    clientStderr.clear();
    window = XCB_WINDOW_NONE;
    x.reset();
    if (xserver && xserver->state() != QProcess::NotRunning) {
        xserver->terminate();
        if (!xserver->waitForFinished(5000)) {
            xserver->kill();
            xserver->waitForFinished();
        }
    }
    xserver.reset();
}

// Starts the program, waits until its window is on the screen and gives it the keyboard.
void tst_Main::launchClient()
{
    client = std::make_unique<QProcess>();
    client->setChildProcessModifier(dieWithParent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    client->setProcessEnvironment(env);
    client->start(QStringLiteral(VELMORA_EXE), {});
    QVERIFY2(client->waitForStarted(), qPrintable(client->errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT((window = x->findMappedWindow("Velmora")) != XCB_WINDOW_NONE
                                      || client->state() == QProcess::NotRunning,
                              "no window titled Velmora was mapped", startTimeoutMs);
    if (window == XCB_WINDOW_NONE)
        QFAIL(clientOutput().constData());
    x->focus(window);
}

void tst_Main::closeAndWaitForCleanExit()
{
    x->sendDeleteWindow(window);
    QTRY_VERIFY2_WITH_TIMEOUT(client->state() == QProcess::NotRunning,
                              "the program did not quit after WM_DELETE_WINDOW", stepTimeoutMs);
    const QByteArray both = clientOutput();
    QCOMPARE(client->exitStatus(), QProcess::NormalExit);
    QVERIFY2(client->exitCode() == 0, both.constData());
    QVERIFY2(countLines(clientStderr, "open success") == 1, both.constData());
}

void tst_Main::closeAndExpectCleanExit()
{
    closeAndWaitForCleanExit();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(countLines(clientStdout, destructLine) == 1, clientOutput().constData());
}

// XTest input to whatever window has the keyboard.
bool tst_Main::xdotool(const QStringList &args) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted()) {
        qWarning("cannot run xdotool (Debian package xdotool): %s", qPrintable(p.errorString()));
        return false;
    }
    if (!p.waitForFinished(stepTimeoutMs) || p.exitStatus() != QProcess::NormalExit
        || p.exitCode() != 0) {
        qWarning("xdotool %s failed: %s", qPrintable(args.join(u' ')),
                 p.readAllStandardError().constData());
        return false;
    }
    return true;
}

bool tst_Main::xdotool(const QList<QStringList> &commands) const
{
    for (const QStringList &command : commands) {
        if (!xdotool(command))
            return false;
    }
    return true;
}

void tst_Main::collectOutput()
{
    clientStdout += client->readAllStandardOutput();
    clientStderr += client->readAllStandardError();
}

QByteArray tst_Main::clientOutput()
{
    collectOutput();
    return "program stdout:\n" + clientStdout + "\nprogram stderr:\n" + clientStderr;
}

// For a failure in the middle of a dialogue: what the window showed and what the program said.
QByteArray tst_Main::diagnosis()
{
    const QString file = QDir::temp().filePath(
            QStringLiteral("tst_main-%1.png").arg(QLatin1String(QTest::currentTestFunction())));
    const QImage picture = x->grab(window);
    QByteArray text;
    if (!picture.isNull() && picture.save(file))
        text = "the window at that moment: " + file.toLocal8Bit() + '\n';
    return text + clientOutput();
}

void tst_Main::startsFixedSizeAndQuitsOnWindowClose()
{
    launchClient();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(x->size(window), QSize(300, 500));
    // A window manager learns from the hints that the window cannot be resized.
    const auto [minSize, maxSize] = x->sizeBounds(window);
    QCOMPARE(minSize, QSize(300, 500));
    QCOMPARE(maxSize, QSize(300, 500));
    closeAndExpectCleanExit();
}

void tst_Main::registrationFormReachesTheServer()
{
    // The program's server address is fixed; only a port taken by someone else excuses this.
    HttpFixture fixture;
    if (!fixture.start(8082)) {
        if (fixture.serverError() == QAbstractSocket::AddressInUseError)
            QSKIP(qPrintable("port 8082: " + fixture.errorString()));
        QFAIL(qPrintable("port 8082: " + fixture.errorString()));
    }
    QSignalSpy received(&fixture, &HttpFixture::requestReceived);
    launchClient();
    if (QTest::currentTestFailed())
        return;

    const QString user = QStringLiteral("Alice_01");
    const QString email = QStringLiteral("alice.w@example.com");
    const QString password = QStringLiteral("S3cret!pw");
    const QString code = QStringLiteral("4711");
    // The new screen opens with the user field focused; each Tab moves to the next control of
    // the form, down to "获取".
    QVERIFY(xdotool({
            toRegistration,
            typed(user),
            keys({ tab }),
            typed(email),
            keys({ tab }),
            typed(password),
            keys({ tab }),
            typed(password),
            keys({ tab }),
            typed(code),
            keys({ tab, space }),
    }));
    if (!QTest::qWaitFor([&received] { return received.size() >= 1; }, stepTimeoutMs))
        QFAIL(("no request after pressing 获取; " + diagnosis()).constData());
    // Then "确认", the next control.
    QVERIFY(xdotool(keys({ tab, space })));
    if (!QTest::qWaitFor([&received] { return received.size() >= 2; }, stepTimeoutMs))
        QFAIL(("no request after pressing 确认; " + diagnosis()).constData());

    const QList<RecordedRequest> requests = fixture.requests();
    QCOMPARE(requests.size(), 2);
    const QJsonObject expected[] = {
        { { "email", email } },
        { { "user", user },
          { "email", email },
          { "passwd", password },
          { "confirm", password },
          { "varifycode", code } },
    };
    const QByteArray paths[] = { "/get_varifycode", "/user_register" };
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(requests[i].method, QByteArray("POST"));
        QCOMPARE(requests[i].path, paths[i]);
        QCOMPARE(requests[i].header("Content-Type"), QByteArray("application/json"));
        QJsonParseError error;
        const QJsonDocument body = QJsonDocument::fromJson(requests[i].body, &error);
        QVERIFY2(body.isObject(), qPrintable(error.errorString()));
        QCOMPARE(body.object(), expected[i]);
    }

    // Close only once both answers are handled (the program logs each one), so that this case
    // does not also depend on quitting with a request in flight; the next case covers that.
    if (!QTest::qWaitFor(
                [this] {
                    collectOutput();
                    return countLinesStartingWith(clientStderr, "Raw response:") >= 2;
                },
                stepTimeoutMs))
        QFAIL(("the program did not take both answers; " + diagnosis()).constData());
    closeAndExpectCleanExit();
}

// A person may well close the window while the server is still thinking.
void tst_Main::quitsWhileARequestIsUnanswered()
{
    // The program's server address is fixed; only a port taken by someone else excuses this.
    HttpFixture fixture;
    if (!fixture.start(8082)) {
        if (fixture.serverError() == QAbstractSocket::AddressInUseError)
            QSKIP(qPrintable("port 8082: " + fixture.errorString()));
        QFAIL(qPrintable("port 8082: " + fixture.errorString()));
    }
    ScriptedReply never;
    never.hang = true;
    fixture.enqueue(never);
    QSignalSpy received(&fixture, &HttpFixture::requestReceived);
    launchClient();
    if (QTest::currentTestFailed())
        return;

    // An e-mail address is all "获取" needs; it is four controls after the e-mail field.
    QVERIFY(xdotool({
            toRegistration,
            keys({ tab }),
            typed(QStringLiteral("bob@example.org")),
            keys({ tab, tab, tab, tab, space }),
    }));
    if (!QTest::qWaitFor([&received] { return received.size() >= 1; }, stepTimeoutMs))
        QFAIL(("no request after pressing 获取; " + diagnosis()).constData());
    QCOMPARE(fixture.requests().constFirst().path, QByteArray("/get_varifycode"));

    // The program must not wait for the answer: it quits at once and cleanly.
    closeAndWaitForCleanExit();
    if (QTest::currentTestFailed())
        return;
    // But the handler of the open reply still holds the network manager when the statics go,
    // so the manager is never destroyed and says nothing.
    QVERIFY2(countLines(clientStdout, destructLine) == 0, clientOutput().constData());
}

QTEST_GUILESS_MAIN(tst_Main)

#include "tst_main.moc"
