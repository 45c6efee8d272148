// The Windows program as a Windows user gets it: the deployed Velmora.exe from the zip's folder,
// run under Wine on a private X server, looked at, clicked and typed into, and closed the way a
// window manager closes it; and the same built for https, trusting the test's CA in this run's
// prefix, against the development server and against servers it must refuse.

#include "httpfixture.h"
#include "testca.h"
#include "testsupport.h"
#include "wholeprogram.h"
#include "wholeprogramtls.h"
#include "winetesting.h"
#include "xsession.h"

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

namespace {

// Wine starts its own services on a program's first run in a prefix; be generous.
constexpr int startTimeoutMs = 60000;
constexpr int stepTimeoutMs = 15000;

const QString deployDir = QStringLiteral(VELMORA_WINDOWS_DEPLOY_DIR);
// The same program built for the tests' https address.
const QString httpsDeployDir = QStringLiteral(VELMORA_WINDOWS_HTTPS_DEPLOY_DIR);

// A prefix is made once and kept with the cross kit, outside the clone; each run works in a copy
// of it. Wine's server listens in the file system (under /tmp/.wine-UID), so a program of the
// prefix's would reach the server of another run, or one started outside; and that server makes
// the program's sockets, in its own network namespace. A copy's server is this run's own,
// started in its namespace.
QString cachedPrefix()
{
    const QString configured = qEnvironmentVariable("VELMORA_WINEPREFIX");
    if (!configured.isEmpty())
        return configured;
    QString cache = qEnvironmentVariable("VELMORA_CACHE_DIR");
    if (cache.isEmpty())
        cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                + QStringLiteral("/velmora");
    return cache + QStringLiteral("/wineprefix");
}

bool isGreen(QRgb p)
{
    return qGreen(p) > qRed(p) + 50 && qGreen(p) > qBlue(p) + 50;
}

// The mascot's body is a light blue that nothing else on the screens uses.
bool isMascotBlue(QRgb p)
{
    return qBlue(p) > qRed(p) + 40 && qBlue(p) > 150;
}

bool isNotWhite(QRgb p)
{
    return !isWhite(p);
}

} // namespace

class tst_Windows : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void opensFixedSizeWithTheLoginScreen();
    void getCodeReachesTheServerAndQuitsCleanly();
    void importCheckCatchesAMissingLibrary_data();
    void importCheckCatchesAMissingLibrary();
    void registersOverHttps();
    void refusesCertificate_data();
    void refusesCertificate();

private:
    QProcessEnvironment wineEnvironment() const;
    void stopPrefix() const;
    ProgramStart deployed() const;
    ProgramStart deployedForHttps() const;
    QByteArray trustOwnCa();
    std::optional<QByteArray> runProbe();
    void clickAt(int x, int y);

    QString loader;
    QTemporaryDir work;
    QString prefix; // this run's copy of the cached one
    std::unique_ptr<XServer> xserver;
    std::unique_ptr<WholeProgram> program;
    // Made on first use, and trusted in this run's prefix, which goes with the run.
    std::unique_ptr<TestCa> ca;
    QByteArray caTrust = "not yet";
};

QProcessEnvironment tst_Windows::wineEnvironment() const
{
    return ::wineEnvironment(prefix, xserver->displayName());
}

ProgramStart tst_Windows::deployed() const
{
    return wineStart(loader, deployDir + QStringLiteral("/Velmora.exe"), wineEnvironment());
}

ProgramStart tst_Windows::deployedForHttps() const
{
    return wineStart(loader, httpsDeployDir + QStringLiteral("/Velmora.exe"), wineEnvironment());
}

// The test's CA in the root store of this run's prefix; what went wrong, if anything.
QByteArray tst_Windows::trustOwnCa()
{
    if (!ca) {
        ca = std::make_unique<TestCa>();
        caTrust = ca->isValid() ? trustInPrefix(loader, QStringLiteral(VELMORA_WINPROBE),
                                                wineEnvironment(), ca->certificateFile())
                                : "no test CA: " + ca->errorString().toUtf8();
    }
    return caTrust;
}

void tst_Windows::initTestCase()
{
    QVERIFY2(QFileInfo::exists(deployDir + QStringLiteral("/Velmora.exe")),
             qPrintable(deployDir + "/Velmora.exe is missing; run scripts/windows.sh first"));
    loader = wineLoader();
    QVERIFY2(!loader.isEmpty(), "no Wine loader (Debian package wine64)");

    xserver = std::make_unique<XServer>();
    QVERIFY2(xserver->start(startTimeoutMs), qPrintable(xserver->errorString()));

    // Made in a folder of its own and moved into place when complete, so that another run never
    // copies half a prefix.
    const QString cached = cachedPrefix();
    if (!QFileInfo::exists(cached + QStringLiteral("/system.reg"))) {
        QVERIFY(QDir().mkpath(QFileInfo(cached).path()));
        QTemporaryDir made(cached + QStringLiteral("-XXXXXX"));
        QVERIFY(made.isValid());
        prefix = made.path();
        QProcess boot;
        boot.setProcessEnvironment(wineEnvironment());
        boot.start(loader, { QStringLiteral("wineboot"), QStringLiteral("--init") });
        QVERIFY2(boot.waitForFinished(180000), "wineboot --init did not finish");
        QVERIFY2(boot.exitCode() == 0, boot.readAllStandardError().constData());
        stopPrefix();
        if (QDir().rename(made.path(), cached))
            made.setAutoRemove(false);
    }
    QVERIFY(work.isValid());
    prefix = work.filePath(QStringLiteral("prefix"));
    VERIFY_STEP(copyWinePrefix(cached, prefix, startTimeoutMs));
}

void tst_Windows::init()
{
    program = std::make_unique<WholeProgram>(*xserver);
}

void tst_Windows::cleanup()
{
    program.reset();
}

void tst_Windows::cleanupTestCase()
{
    if (xserver && !prefix.isEmpty())
        stopPrefix();
    xserver.reset();
}

// At once, rather than when the server's linger time is out.
void tst_Windows::stopPrefix() const
{
    stopWinePrefix(loader, wineEnvironment(), startTimeoutMs);
}

// The probe answers with "key value" lines.
std::optional<QByteArray> tst_Windows::runProbe()
{
    QProcess probe;
    probe.setProcessEnvironment(wineEnvironment());
    probe.start(loader, { QStringLiteral(VELMORA_WINPROBE) });
    if (!probe.waitForFinished(stepTimeoutMs) || probe.exitCode() != 0) {
        qWarning("window probe failed: %s %s", probe.readAllStandardOutput().constData(),
                 probe.readAllStandardError().constData());
        return std::nullopt;
    }
    // A Windows console writes its line ends as CR LF.
    return probe.readAllStandardOutput().replace("\r\n", "\n");
}

void tst_Windows::clickAt(int x, int y)
{
    QVERIFY(xserver->xdotool({ QStringLiteral("mousemove"), QStringLiteral("--window"),
                               QString::number(program->window()), QString::number(x),
                               QString::number(y), QStringLiteral("click"), QStringLiteral("1") },
                             stepTimeoutMs));
}

void tst_Windows::opensFixedSizeWithTheLoginScreen()
{
    VERIFY_STEP(program->launch(deployed(), startTimeoutMs));
    const XDisplay &x = xserver->x();
    const xcb_window_t window = program->window();
    // Wine's X window is the Windows client area (the frame is the window manager's).
    QCOMPARE(x.size(window), QSize(300, 500));

    // Windows' own view: the title, the client area, a frame that offers neither to maximise
    // nor to resize, and a larger size refused.
    const std::optional<QByteArray> probe = runProbe();
    QVERIFY(probe);
    QVERIFY2(probe->contains("title Velmora\n"), probe->constData());
    QVERIFY2(probe->contains("client 300x500\n"), probe->constData());
    QVERIFY2(probe->contains("maximize-box 0\n"), probe->constData());
    QVERIFY2(probe->contains("thick-frame 0\n"), probe->constData());
    QVERIFY2(probe->contains("client-after-resize 300x500\n"), probe->constData());
    QCOMPARE(x.size(window), QSize(300, 500));

    const QImage screen = x.grab(window);
    QCOMPARE(screen.size(), QSize(300, 500));
    // The style sheet's white, and the mascot in the upper part.
    QVERIFY2(countPixels(screen, screen.rect(), isWhite) > screen.width() * screen.height() / 2,
             program->diagnosis().constData());
    QVERIFY2(countPixels(screen, QRect(0, 0, 300, 250), isMascotBlue) > 2000,
             program->diagnosis().constData());
    VERIFY_STEP(program->closeAndCheckExit(stepTimeoutMs));
}

void tst_Windows::getCodeReachesTheServerAndQuitsCleanly()
{
    HttpFixture fixture;
    LISTEN_ON_PROGRAM_PORT_OR_SKIP(fixture);
    fixture.setHandler([](const RecordedRequest &) {
        return scriptedReply(200, "OK", R"({"error": 0, "email": "carol@example.com"})");
    });
    QSignalSpy received(&fixture, &HttpFixture::requestReceived);
    VERIFY_STEP(program->launch(deployed(), startTimeoutMs));
    const XDisplay &x = xserver->x();
    const xcb_window_t window = program->window();

    // "注册" is the lowest button; its borders are the last two non-white rows of a column
    // through its left part, clear of the caption.
    QImage screen = x.grab(window);
    const QList<std::pair<int, int>> lines = runsInColumn(screen, 110, isNotWhite, 1);
    QVERIFY2(lines.size() >= 2, program->diagnosis().constData());
    clickAt(110, (lines.at(lines.size() - 2).first + lines.constLast().second) / 2);
    // The registration screen has the default background, not the login screen's white.
    if (!QTest::qWaitFor([&] { return !isWhite(x.grab(window).pixel(5, 5)); }, stepTimeoutMs))
        QFAIL(("the registration screen did not appear; " + program->diagnosis()).constData());

    // Its line edits are the white boxes of a middle column: user, e-mail, password,
    // confirmation, code.
    screen = x.grab(window);
    const QList<std::pair<int, int>> fields = runsInColumn(screen, 200, isWhite, 10);
    QVERIFY2(fields.size() == 5, program->diagnosis().constData());
    const QRect tipArea(0, 0, 300, fields.constFirst().first);
    const int greenBefore = countPixels(screen, tipArea, isGreen);
    QVERIFY2(greenBefore > 0, program->diagnosis().constData()); // "错误提示" in the normal state

    const QString email = QStringLiteral("carol@example.com");
    clickAt(200, (fields.at(1).first + fields.at(1).second) / 2);
    // From the e-mail field, "获取" is four controls on.
    QVERIFY(xserver->xdotool(typed(email), stepTimeoutMs));
    QVERIFY(xserver->xdotool(keys({ "Tab", "Tab", "Tab", "Tab", "space" }), stepTimeoutMs));
    if (!QTest::qWaitFor([&received] { return received.size() >= 1; }, stepTimeoutMs))
        QFAIL(("no request after pressing 获取; " + program->diagnosis()).constData());

    const RecordedRequest request = fixture.requests().constFirst();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/get_varifycode"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    const QByteArray indented = QJsonDocument(QJsonObject { { "email", email } }).toJson();
    QCOMPARE(request.body, indented);

    // The green code-sent message is several times the four characters before it.
    if (!QTest::qWaitFor(
                [&] { return countPixels(x.grab(window), tipArea, isGreen) > 2 * greenBefore; },
                stepTimeoutMs))
        QFAIL(("the green tip did not appear; " + program->diagnosis()).constData());
    VERIFY_STEP(program->closeAndCheckExit(stepTimeoutMs));
}

void tst_Windows::importCheckCatchesAMissingLibrary_data()
{
    QTest::addColumn<QString>("removed");
    QTest::addColumn<QByteArray>("complaint");
    QTest::newRow("compiler runtime")
            << "libwinpthread-1.dll" << QByteArray("Velmora.exe needs libwinpthread-1.dll");
    QTest::newRow("Qt library") << "Qt6Network.dll"
                                << QByteArray("Velmora.exe needs Qt6Network.dll");
    QTest::newRow("what a plugin needs")
            << "Qt6Gui.dll" << QByteArray("platforms/qwindows.dll needs Qt6Gui.dll");
}

// The deployment's own check must fail the build when a library the program loads is missing.
void tst_Windows::importCheckCatchesAMissingLibrary()
{
    QFETCH(QString, removed);
    QFETCH(QByteArray, complaint);
    QTemporaryDir copy;
    QVERIFY(copy.isValid());
    QProcess cp;
    cp.start(QStringLiteral("cp"),
             { QStringLiteral("-r"), deployDir + QStringLiteral("/."), copy.path() });
    QVERIFY(cp.waitForFinished() && cp.exitCode() == 0);

    const auto check = [&copy](QByteArray *errors) {
        QProcess p;
        p.start(QStringLiteral("bash"), { QStringLiteral(VELMORA_CHECK_PE_IMPORTS), copy.path() });
        p.waitForFinished(60000);
        *errors = p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    QByteArray errors;
    QVERIFY2(check(&errors), errors.constData());
    QVERIFY(QFile::remove(copy.filePath(removed)));
    QVERIFY(!check(&errors));
    QVERIFY2(errors.contains(complaint), errors.constData());
}

// The program built for https, against the development server with a certificate from the
// test's CA: a whole registration by keyboard, with its green tips and the account stored.
void tst_Windows::registersOverHttps()
{
#ifndef DEVSERVER_EXECUTABLE
    QSKIP("built without the development server");
#else
    REQUIRE_PRIVATE_NETWORK();
    VERIFY_STEP(trustOwnCa());
    VERIFY_STEP(program->launch(deployedForHttps(), startTimeoutMs));
    const Account account { QStringLiteral("frank"), QStringLiteral("frank@example.com"),
                            QStringLiteral("Fr4nk-pw") };
    VERIFY_STEP(registerWithDevServer(*xserver, *program, *ca, account, stepTimeoutMs));
    VERIFY_STEP(program->closeAndCheckExit(stepTimeoutMs));
#endif
}

void tst_Windows::refusesCertificate_data()
{
    refusedCertificatesTable();
}

// The program built for https, against a server whose certificate it must refuse, though the
// test's CA is trusted: red, with nothing of the request sent.
void tst_Windows::refusesCertificate()
{
    QFETCH(QString, certificate);
    QFETCH(QList<int>, errors);
    REQUIRE_PRIVATE_NETWORK();
    VERIFY_STEP(trustOwnCa());
    VERIFY_STEP(program->launch(deployedForHttps(), startTimeoutMs));
    VERIFY_STEP(refusedCodeRequest(*xserver, *program, *ca, certificate, errors, stepTimeoutMs));
    VERIFY_STEP(program->closeAndCheckExit(stepTimeoutMs));
}

VELMORA_PRIVATE_NETWORK_TEST_GUILESS_MAIN(tst_Windows)

#include "tst_windows.moc"
