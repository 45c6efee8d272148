// The program as a person runs it: the real executable on a private X server, closed the way a
// window manager closes it, and typed into through XTest; and its registration screen talking to
// the real development server.

#include "httpfixture.h"
#include "testsupport.h"
#include "xsession.h"

#ifdef DEVSERVER_EXECUTABLE
#  include "devservertesting.h"
#  include "global.h"
#  include "screenfixture.h"
#  include "screentexts.h"
#  include "widgettesting.h"
#endif

#include <QByteArray>
#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSize>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int startTimeoutMs = 20000; // generous: ctest may run many programs beside this one
constexpr int stepTimeoutMs = 10000;

const QByteArray destructLine = "this is Singleton destruct";

const QString tab = QStringLiteral("Tab");
const QString space = QStringLiteral("space");

// The login screen opens with the user field focused; past the password field and the login
// button comes the register button.
const QStringList toRegistration = keys({ tab, tab, tab, space });

} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startsFixedSizeAndQuitsOnWindowClose();
    void registrationFormReachesTheServer();
    void quitsWhileARequestIsUnanswered();
    void clientRegistersThroughTheDialog();

private:
    void launchClient();
    void closeAndWaitForCleanExit();
    void closeAndExpectCleanExit();
    bool xdotool(const QList<QStringList> &commands) const;
    void collectOutput();
    QByteArray clientOutput();
    QByteArray diagnosis();

    QByteArray display; // ":N"
    std::unique_ptr<XServer> xserver;
    XDisplay *x = nullptr;
    std::unique_ptr<QProcess> client;
    QByteArray clientStdout, clientStderr; // all the program wrote so far
    xcb_window_t window = XCB_WINDOW_NONE;
};

// Each test gets its own X server.
void tst_EndToEnd::init()
{
    xserver = std::make_unique<XServer>();
    QVERIFY2(xserver->start(startTimeoutMs), qPrintable(xserver->errorString()));
    x = &xserver->x();
    display = xserver->displayName();
}

void tst_EndToEnd::cleanup()
{
    if (client && client->state() != QProcess::NotRunning) {
        client->kill();
        client->waitForFinished();
    }
    client.reset();
    clientStdout.clear();
    clientStderr.clear();
    window = XCB_WINDOW_NONE;
    x = nullptr;
    xserver.reset();
}

// Starts the program, waits until its window is on the screen and gives it the keyboard.
void tst_EndToEnd::launchClient()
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

void tst_EndToEnd::closeAndWaitForCleanExit()
{
    x->sendDeleteWindow(window);
    QTRY_VERIFY2_WITH_TIMEOUT(client->state() == QProcess::NotRunning,
                              "the program did not quit after WM_DELETE_WINDOW", stepTimeoutMs);
    const QByteArray both = clientOutput();
    QCOMPARE(client->exitStatus(), QProcess::NormalExit);
    QVERIFY2(client->exitCode() == 0, both.constData());
    QVERIFY2(countLines(clientStderr, "open success") == 1, both.constData());
}

void tst_EndToEnd::closeAndExpectCleanExit()
{
    closeAndWaitForCleanExit();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(countLines(clientStdout, destructLine) == 1, clientOutput().constData());
}

bool tst_EndToEnd::xdotool(const QList<QStringList> &commands) const
{
    for (const QStringList &command : commands) {
        if (!xserver->xdotool(command, stepTimeoutMs))
            return false;
    }
    return true;
}

void tst_EndToEnd::collectOutput()
{
    clientStdout += client->readAllStandardOutput();
    clientStderr += client->readAllStandardError();
}

QByteArray tst_EndToEnd::clientOutput()
{
    collectOutput();
    return "program stdout:\n" + clientStdout + "\nprogram stderr:\n" + clientStderr;
}

// For a failure in the middle of a dialogue: what the window showed and what the program said.
QByteArray tst_EndToEnd::diagnosis()
{
    return x->saveGrab(window,
                       QStringLiteral("tst_endtoend-%1")
                               .arg(QLatin1String(QTest::currentTestFunction())))
            + clientOutput();
}

void tst_EndToEnd::startsFixedSizeAndQuitsOnWindowClose()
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

void tst_EndToEnd::registrationFormReachesTheServer()
{
    HttpFixture fixture;
    LISTEN_ON_PROGRAM_PORT_OR_SKIP(fixture);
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
    QVERIFY(xdotool({ keys({ tab, space }) }));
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
void tst_EndToEnd::quitsWhileARequestIsUnanswered()
{
    HttpFixture fixture;
    LISTEN_ON_PROGRAM_PORT_OR_SKIP(fixture);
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

// The client's registration screen, in this process, against the real development server on an
// OS-chosen port: a code asked for and used, then the same name refused.
void tst_EndToEnd::clientRegistersThroughTheDialog()
{
#ifndef DEVSERVER_EXECUTABLE
    QSKIP("built without the development server");
#else
    using namespace DevServerTesting;
    namespace Texts = ScreenTexts::Register;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString dbPath = dir.filePath(QStringLiteral("accounts.sqlite"));
    ServerProcess proc;
    proc.start({ "--port", "0", "--db", dbPath });
    const quint16 port = proc.waitForPort();
    QVERIFY(port != 0);
    const QString savedUrl = server_base_url;
    server_base_url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const auto restoreUrl = qScopeGuard([savedUrl]() { server_base_url = savedUrl; });
    QVERIFY(WidgetTesting::applyBuiltInStyleSheet());

    RegisterScreen s;
    QVERIFY(QTest::qWaitForWindowExposed(&s.screen()));

    s.type("email_edit", "Dialog.User@example.com");
    s.press("get_code");
    QVERIFY(s.waitForNextReply(waitMs));
    COMPARE_TEXT(s.tipText(), Texts::codeSent);
    QCOMPARE(s.state(), "normal");
    const QString code = proc.waitForCode("dialog.user@example.com");
    QVERIFY2(!code.isEmpty(), qPrintable(proc.console.join('\n')));

    s.type("user_edit", "dialog-user");
    s.type("pass_edit", "dialog-pass");
    s.type("confirm_edit", "dialog-pass");
    s.type("varify_edit", code);
    s.press("confirm_btn");
    QVERIFY(s.waitForNextReply(waitMs));
    COMPARE_TEXT(s.tipText(), Texts::registered);
    QCOMPARE(s.state(), "normal");
    WidgetTesting::HueCount hues = WidgetTesting::countHues(s.tip());
    QVERIFY2(hues.green > 20 && hues.red == 0, qPrintable(QString::number(hues.green)));
    QCOMPARE(DirectDb(dbPath).column(usersInOrder), QStringList { "dialog-user" });

    // Same user again, with another address and its code: the server refuses and the tip
    // turns red.
    s.edit("email_edit")->clear();
    s.type("email_edit", "dialog.other@example.com");
    s.press("get_code");
    QVERIFY(s.waitForNextReply(waitMs));
    COMPARE_TEXT(s.tipText(), Texts::codeSent);
    const QString second = proc.waitForCode("dialog.other@example.com");
    QVERIFY(!second.isEmpty());
    s.edit("varify_edit")->clear();
    s.type("varify_edit", second);
    s.press("confirm_btn");
    QVERIFY(s.waitForNextReply(waitMs));
    COMPARE_TEXT(s.tipText(), Texts::refused);
    QCOMPARE(s.state(), "err");
    hues = WidgetTesting::countHues(s.tip());
    QVERIFY2(hues.red > 20 && hues.green == 0, qPrintable(QString::number(hues.red)));
    QCOMPARE(DirectDb(dbPath).column(usersInOrder), QStringList { "dialog-user" });
#endif
}

// A widget test lives here too (the registration screen), so a full application.
QTEST_MAIN(tst_EndToEnd)

#include "tst_endtoend.moc"
