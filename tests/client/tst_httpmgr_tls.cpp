#include "httpmgr.h"

#include "httpfixture.h"
#include "httpsfixture.h"
#include "testca.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslError>
#include <QStringList>
#include <QTest>

#include <memory>

// The manager over HTTPS, each request made by a client process against a server here: on Linux
// the Linux client; in the Windows tree, its client under Wine (tests/windows/), since
// under Wine Qt's Schannel backend checks a server's certificate but cannot show one. The Linux
// client trusts the test CA through Qt's default settings, for its process only; under Wine,
// where Schannel takes no CA from them, the test CA is in the root store of the test's own prefix
// while the test runs.

namespace {

// A bound for waits that must end, generous for the sanitizer build and Wine; not a speed target.
constexpr int waitMs = 60000;

// The certificates that tlscertificates.sh made for this run; it says what each is. The Windows
// tree names its own in the environment.
QString certificateFile(const QString &name)
{
    return qEnvironmentVariable("VELMORA_TLS_CERTIFICATES",
                                QStringLiteral(VELMORA_TLS_CERTIFICATES))
            + u'/' + name;
}

const char *const missingCertificates = "no test certificates: CTest makes them first "
                                        "(tls_certificates); by hand, run sh tests/support/"
                                        "tlscertificates.sh " VELMORA_TLS_CERTIFICATES;

// An HTTPS fixture on 127.0.0.1 showing the named server certificate, or null.
std::unique_ptr<HttpsFixture> startHttpsFixture(const QString &certificate)
{
    const ServerIdentity identity =
            loadIdentity(certificateFile(certificate) + ".pem", certificateFile("server.key"));
    if (identity.chain.isEmpty())
        return nullptr;
    auto fixture = std::make_unique<HttpsFixture>(identity.chain, identity.key);
    if (!fixture->start())
        return nullptr;
    return fixture;
}

// The client of the HTTPS tests: the manager in httpmgr_child, a process of its own that trusts
// the test CA (this process's server does not care), or, set in the environment, the Windows
// build of it under Wine (VELMORA_HTTPMGR_CHILD run through VELMORA_WINE). The server's side of
// each exchange is seen here, in the fixture.
struct ClientRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QStringList errLines; // its log, the manager's debug lines among them
    QByteArray shown; // for failure messages
};

bool underWine()
{
    return !qEnvironmentVariableIsEmpty("VELMORA_WINE");
}

// The program with these arguments, under Wine when the environment says so.
ClientRun runProgram(QString program, const QStringList &arguments)
{
    QStringList all = arguments;
    const QString loader = qEnvironmentVariable("VELMORA_WINE");
    if (!loader.isEmpty()) {
        all.prepend(program);
        program = loader;
    }
    QProcess child;
    child.start(program, all);
    ClientRun run;
    // This thread serves the child meanwhile.
    if (child.waitForStarted(waitMs))
        run.finished =
                QTest::qWaitFor([&child] { return child.state() == QProcess::NotRunning; }, waitMs);
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.out = child.readAllStandardOutput();
    const QByteArray err = child.readAllStandardError();
    for (const QByteArray &line : err.split('\n')) {
        // Wine's crypt32 says so each time it cannot read the CAs Qt hands it, which is harmless.
        if (!line.trimmed().isEmpty() && !line.startsWith("GnuTLS error:"))
            run.errLines.append(QString::fromUtf8(line.trimmed()));
    }
    run.shown = program.toUtf8() + ' ' + all.join(' ').toUtf8() + "\nstdout:\n" + run.out
            + "stderr:\n" + err + (run.finished ? QByteArray() : child.errorString().toUtf8());
    return run;
}

ClientRun runClient(const QStringList &arguments)
{
    return runProgram(qEnvironmentVariable("VELMORA_HTTPMGR_CHILD", QStringLiteral(HTTPMGR_CHILD)),
                      arguments);
}

// Under Wine, the window probe of the Windows tests (VELMORA_WINPROBE) trusts the test CA in the
// prefix's root store, or takes it out.
ClientRun changeRootStore(const char *command)
{
    return runProgram(qEnvironmentVariable("VELMORA_WINPROBE"),
                      { QLatin1String(command), certificateFile("ca.pem") });
}

// The CA the client is told to trust itself: none under Wine, where the root store does.
QString clientCa()
{
    return underWine() ? QStringLiteral("-") : certificateFile("ca.pem");
}

// The report the child wrote for its request: "<error code> <body>", trimmed.
QByteArray reportOf(const ClientRun &run)
{
    for (const QByteArray &line : run.out.split('\n')) {
        if (line.startsWith("reply: "))
            return line.mid(7).trimmed();
    }
    return "none";
}

// The number at the end of the first line that starts with the prefix, or -1.
int numberAfter(const QByteArray &out, const QByteArray &prefix)
{
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().toInt();
    }
    return -1;
}

} // namespace

class tst_HttpMgrTls final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void tls_data();
    void tls();
    void redirects_data();
    void redirects();
    void firstHttpsRequestLeavesTheGuiThreadFree();
};

void tst_HttpMgrTls::initTestCase()
{
    if (!underWine())
        return;
    const ClientRun run = changeRootStore("trust-root");
    QVERIFY2(run.finished && run.exitCode == 0, run.shown.constData());
}

void tst_HttpMgrTls::cleanupTestCase()
{
    if (!underWine())
        return;
    const ClientRun run = changeRootStore("distrust-root");
    QVERIFY2(run.finished && run.exitCode == 0, run.shown.constData());
}

void tst_HttpMgrTls::tls_data()
{
    QTest::addColumn<QString>("certificate"); // the server's; tlscertificates.sh says what it is
    QTest::addColumn<QString>("host");
    // None: the request goes through. Otherwise the errors whose text the debug line may carry:
    // OpenSSL (Linux) and Schannel (Windows) name some refusals differently.
    QTest::addColumn<QList<int>>("refusals");

    const QList<int> mismatch { QSslError::HostNameMismatch };
    QTest::newRow("good, by address") << "good"
                                      << "127.0.0.1" << QList<int>();
    QTest::newRow("good, by name") << "good"
                                   << "localhost" << QList<int>();
    // Expired, for another host name, self-signed, from an issuer nobody trusts.
    for (const RefusedCertificate &refused : refusedCertificates())
        QTest::newRow(refused.row) << refused.certificate << "127.0.0.1" << refused.errors;
    // Qt itself takes these: a name in the subject's common name counts for it.
    QTest::newRow("name only in the common name") << "cnonly"
                                                  << "localhost" << mismatch;
    QTest::newRow("address only in the common name") << "cnonly-address"
                                                     << "127.0.0.1" << mismatch;
    QTest::newRow("name in the common name, another in the alternative names")
            << "cn-beside-other"
            << "localhost" << mismatch;
    QTest::newRow("address as a DNS name") << "address-as-dns"
                                           << "127.0.0.1" << mismatch;
}

// Certificates checked against the trusted CAs, the time and the host name, the name as browsers
// check it. A refused server receives no byte of the request, which holds a password.
void tst_HttpMgrTls::tls()
{
    QFETCH(QString, certificate);
    QFETCH(QString, host);
    QFETCH(QList<int>, refusals);

    const auto fixture = startHttpsFixture(certificate);
    QVERIFY2(fixture, missingCertificates);
    const QByteArray body = R"({"error":0,"email":"a@example.com"})";
    fixture->setHandler([body](const RecordedRequest &) { return scriptedReply(200, "OK", body); });

    const ClientRun run = runClient(
            { QStringLiteral("request"), fixture->urlFor(host) + "/user_register", clientCa() });
    QVERIFY2(run.finished && run.exitCode == 0, run.shown.constData());
    // A refusal counts only from a server that the client did reach.
    QVERIFY2(fixture->connectionCount() >= 1, run.shown.constData());

    if (refusals.isEmpty()) {
        QCOMPARE(reportOf(run), "0 " + body);
        QCOMPARE(fixture->requests().size(), 1);
        QCOMPARE(QJsonDocument::fromJson(fixture->requests().first().body).object(),
                 (QJsonObject { { "user", "ann" }, { "passwd", "secret" } }));
        // HTTP/1.1, where the client checks every connection's handshake before it writes.
        QVERIFY2(!fixture->negotiatedProtocols().contains("h2"),
                 fixture->negotiatedProtocols().join(' ').constData());
        QVERIFY2(run.errLines.isEmpty(), run.shown.constData());
        return;
    }
    QCOMPARE(reportOf(run), QByteArray("2"));
    QCOMPARE(fixture->requests().size(), 0);
    QCOMPARE(fixture->bytesReceived(), qint64(0));
    qDebug("the client's log: %s", qPrintable(run.errLines.join(QLatin1String(" | "))));
    QVERIFY2(run.errLines.size() == 1 && namesOneOf(run.errLines.first(), refusals),
             run.shown.constData());
}

void tst_HttpMgrTls::redirects_data()
{
    QTest::addColumn<QString>("target"); // "http", "http on the same port", "https"
    QTest::addColumn<bool>("followed");

    QTest::newRow("https to http elsewhere") << "http" << false;
    QTest::newRow("https to http on the same port") << "http on the same port" << false;
    QTest::newRow("https to https, same origin") << "https" << true;
}

// Another scheme is another origin: the password never leaves TLS.
void tst_HttpMgrTls::redirects()
{
    QFETCH(QString, target);
    QFETCH(bool, followed);

    const auto origin = startHttpsFixture("good");
    QVERIFY2(origin, missingCertificates);
    HttpFixture plain;
    QVERIFY(plain.start());
    QString location = origin->baseUrl() + "/target";
    if (target == "http")
        location = plain.baseUrl() + "/target";
    else if (target == "http on the same port")
        location = QStringLiteral("http://127.0.0.1:%1/target").arg(origin->serverPort());
    const QByteArray body = R"({"error":0,"at":"target"})";
    origin->setHandler([=](const RecordedRequest &request) {
        if (request.path == "/target")
            return scriptedReply(200, "OK", body);
        ScriptedReply redirect = scriptedReply(307, "Temporary Redirect");
        redirect.headers.append(qMakePair(QByteArray("Location"), location.toUtf8()));
        redirect.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
        return redirect;
    });
    plain.setHandler([=](const RecordedRequest &) { return scriptedReply(200, "OK", body); });

    const ClientRun run = runClient(
            { QStringLiteral("request"), origin->baseUrl() + "/user_register", clientCa() });
    QVERIFY2(run.finished && run.exitCode == 0, run.shown.constData());
    QCOMPARE(plain.connectionCount(), 0);
    if (!followed) {
        QCOMPARE(reportOf(run), QByteArray("2"));
        QCOMPARE(origin->requests().size(), 1);
        return;
    }
    QCOMPARE(reportOf(run), "0 " + body);
    QCOMPARE(origin->requests().size(), 2);
    QCOMPARE(origin->requests().at(1).body, origin->requests().at(0).body);
}

// The first HTTPS requests of a process, posted as soon as the manager is made and before the
// system's certificates are in: the child's GUI thread goes on answering its timer, however long
// they take to load. On Linux the child trusts no test CA, so that nothing of TLS is touched
// before the manager, and each request ends in a refusal after a handshake with this server;
// under Wine the test CA is among the system's, and both go through.
void tst_HttpMgrTls::firstHttpsRequestLeavesTheGuiThreadFree()
{
    // A stall the user would see as a frozen window.
    constexpr int longestStallMs = 100;
    const auto fixture = startHttpsFixture("good");
    QVERIFY2(fixture, missingCertificates);

    const ClientRun run = runClient({ QStringLiteral("first-https"), fixture->baseUrl() });
    QVERIFY2(run.finished && run.exitCode == 0, run.shown.constData());
    const QByteArray outcome = underWine() ? "0" : "2";
    QCOMPARE(countLines(run.out, "request 1001 finished with " + outcome), 1);
    QCOMPARE(countLines(run.out, "request 1002 finished with " + outcome), 1);
    QVERIFY2(fixture->connectionCount() >= 1, run.shown.constData());
    QCOMPARE(fixture->requests().size(), underWine() ? 2 : 0);
    const int stall = numberAfter(run.out, "longest stall (ms): ");
    qDebug("the GUI thread's longest stall: %d ms", stall);
    QVERIFY2(stall >= 0, run.shown.constData());
    QVERIFY2(stall <= longestStallMs, run.shown.constData());
}

VELMORA_TEST_GUILESS_MAIN(tst_HttpMgrTls)

#include "tst_httpmgr_tls.moc"
