// The program as a person runs it: the real executable on a private X server, closed the way a
// window manager closes it, and typed into through XTest; its registration screen talking to the
// real development server; and the program built for https, trusting the test's CA as one of
// the system's, against the development server and against servers it must refuse.

#include "httpfixture.h"
#include "systemtrust.h"
#include "testca.h"
#include "testsupport.h"
#include "wholeprogram.h"
#include "wholeprogramtls.h"
#include "xsession.h"

#ifdef DEVSERVER_EXECUTABLE
#  include "devservertesting.h"
#  include "global.h"
#  include "screenfixture.h"
#  include "screentexts.h"
#  include "widgettesting.h"
#endif

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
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

const QString tab = QStringLiteral("Tab");
const QString space = QStringLiteral("space");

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
    void registersOverHttps();
    void refusesCertificate_data();
    void refusesCertificate();

private:
    bool xdotool(const QList<QStringList> &commands) const;
    QByteArray trustOwnCa();

    std::unique_ptr<XServer> xserver;
    std::unique_ptr<WholeProgram> client;
    // Made on first use, and trusted by this test's processes alone while it runs.
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<SystemTrust> trust;
};

// Each test gets its own X server.
void tst_EndToEnd::init()
{
    xserver = std::make_unique<XServer>();
    QVERIFY2(xserver->start(startTimeoutMs), qPrintable(xserver->errorString()));
    client = std::make_unique<WholeProgram>(*xserver);
}

void tst_EndToEnd::cleanup()
{
    client.reset();
    xserver.reset();
}

// The test's CA as one of the system's, in the mount namespace of the test's own; what went
// wrong, if anything.
QByteArray tst_EndToEnd::trustOwnCa()
{
    if (!ca) {
        ca = std::make_unique<TestCa>();
        if (ca->isValid())
            trust = std::make_unique<SystemTrust>(ca->certificateFile());
    }
    if (!ca->isValid())
        return "no test CA: " + ca->errorString().toUtf8();
    return trust->isActive() ? QByteArray() : trust->errorString().toUtf8();
}

bool tst_EndToEnd::xdotool(const QList<QStringList> &commands) const
{
    return xserver->xdotool(commands, stepTimeoutMs);
}

void tst_EndToEnd::startsFixedSizeAndQuitsOnWindowClose()
{
    VERIFY_STEP(client->launch(nativeStart(QStringLiteral(VELMORA_EXE)), startTimeoutMs));
    const XDisplay &x = xserver->x();
    QCOMPARE(x.size(client->window()), QSize(300, 500));
    // A window manager learns from the hints that the window cannot be resized.
    const auto [minSize, maxSize] = x.sizeBounds(client->window());
    QCOMPARE(minSize, QSize(300, 500));
    QCOMPARE(maxSize, QSize(300, 500));
    VERIFY_STEP(client->closeAndCheckExit(stepTimeoutMs));
}

void tst_EndToEnd::registrationFormReachesTheServer()
{
    HttpFixture fixture;
    LISTEN_ON_PROGRAM_PORT_OR_SKIP(fixture);
    QSignalSpy received(&fixture, &HttpFixture::requestReceived);
    VERIFY_STEP(client->launch(nativeStart(QStringLiteral(VELMORA_EXE)), startTimeoutMs));

    const QString user = QStringLiteral("Alice_01");
    const QString email = QStringLiteral("alice.w@example.com");
    const QString password = QStringLiteral("S3cret!pw");
    const QString code = QStringLiteral("4711");
    // The new screen opens with the user field focused; each Tab moves to the next control of
    // the form, down to "获取".
    QVERIFY(xdotool({
            keysToRegistration(),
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
        QFAIL(("no request after pressing 获取; " + client->diagnosis()).constData());
    // Then "确认", the next control.
    QVERIFY(xdotool({ keys({ tab, space }) }));
    if (!QTest::qWaitFor([&received] { return received.size() >= 2; }, stepTimeoutMs))
        QFAIL(("no request after pressing 确认; " + client->diagnosis()).constData());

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
                    return countLinesStartingWith(client->standardError(), "Raw response:") >= 2;
                },
                stepTimeoutMs))
        QFAIL(("the program did not take both answers; " + client->diagnosis()).constData());
    VERIFY_STEP(client->closeAndCheckExit(stepTimeoutMs));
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
    VERIFY_STEP(client->launch(nativeStart(QStringLiteral(VELMORA_EXE)), startTimeoutMs));

    // An e-mail address is all "获取" needs; it is four controls after the e-mail field.
    QVERIFY(xdotool({
            keysToRegistration(),
            keys({ tab }),
            typed(QStringLiteral("bob@example.org")),
            keys({ tab, tab, tab, tab, space }),
    }));
    if (!QTest::qWaitFor([&received] { return received.size() >= 1; }, stepTimeoutMs))
        QFAIL(("no request after pressing 获取; " + client->diagnosis()).constData());
    QCOMPARE(fixture.requests().constFirst().path, QByteArray("/get_varifycode"));

    // The program must not wait for the answer: it quits at once and cleanly. But the handler
    // of the open reply still holds the network manager when the statics go, so the manager is
    // never destroyed and says nothing.
    VERIFY_STEP(client->closeAndCheckExit(stepTimeoutMs, 0));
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
    const QUrl url = proc.listen(dbPath);
    QVERIFY2(!url.isEmpty(), proc.output().constData());
    const QString savedUrl = server_base_url;
    server_base_url = url.toString();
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

// The program built for https, against the development server with a certificate from the
// test's CA: a whole registration by keyboard, with its green tips and the account stored.
void tst_EndToEnd::registersOverHttps()
{
#ifndef DEVSERVER_EXECUTABLE
    QSKIP("built without the development server");
#else
    REQUIRE_PRIVATE_NETWORK();
    VERIFY_STEP(trustOwnCa());
    VERIFY_STEP(client->launch(nativeStart(QStringLiteral(VELMORA_HTTPS_EXE)), startTimeoutMs));
    const Account account { QStringLiteral("erin"), QStringLiteral("erin@example.com"),
                            QStringLiteral("Er1n-pw") };
    VERIFY_STEP(registerWithDevServer(*xserver, *client, *ca, account, stepTimeoutMs));
    VERIFY_STEP(client->closeAndCheckExit(stepTimeoutMs));
#endif
}

void tst_EndToEnd::refusesCertificate_data()
{
    refusedCertificatesTable();
}

// The program built for https, against a server whose certificate it must refuse, though the
// test's CA is trusted: red, with nothing of the request sent.
void tst_EndToEnd::refusesCertificate()
{
    QFETCH(QString, certificate);
    QFETCH(QList<int>, errors);
    REQUIRE_PRIVATE_NETWORK();
    VERIFY_STEP(trustOwnCa());
    VERIFY_STEP(client->launch(nativeStart(QStringLiteral(VELMORA_HTTPS_EXE)), startTimeoutMs));
    VERIFY_STEP(refusedCodeRequest(*xserver, *client, *ca, certificate, errors, stepTimeoutMs));
    VERIFY_STEP(client->closeAndCheckExit(stepTimeoutMs));
}

// A widget test lives here too (the registration screen), so a full application.
VELMORA_PRIVATE_NETWORK_TEST_MAIN(tst_EndToEnd)

#include "tst_endtoend.moc"
