#include "global.h"
#include "httpfixture.h"
#include "httpmgr.h"
#include "networkthreads.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <iostream>

// Goes through one whole process life with the manager, so that how it ends can be checked from
// outside: what the singleton writes on the way out, and what the manager leaves running. The
// first argument picks the life:
//   never     the manager is never made
//   normal    the manager is made, the event loop runs, main returns
//   answered  a request is answered and its reply cleaned up before main returns
//   pending   main returns while a request still waits for its answer
//   busy      main returns with 40 requests open: some wait on the wire for an answer that
//             never comes, some are half way through a body, the rest still queue
//   request URL CA
//             one registration posted to URL, trusting the CA in the file CA for this process
//             (beside the system's); "reply: <error code> <body>" is written
//   first-https URL
//             the process's first TLS: the manager is made for the https server at URL and
//             sent two requests at once; the GUI thread's longest stall meanwhile is written
// Markers on stdout tell the test how far the exchange got; exit code 2 means it stalled.
// For answered and pending, on Linux, where /proc lists a process's threads by name, the number
// of network threads is written during the exchange and again while the application object is
// being destroyed. Elsewhere nothing is written: Qt names its threads for the system on Linux,
// and on Windows only in MSVC debug builds, and under Wine /proc is Linux's, not the program's.

namespace {

#ifdef Q_OS_LINUX
void reportThreads(const char *when)
{
    std::cout << "network threads " << when << ": " << networkThreads() << std::endl;
}

// Runs from within the application object's destructor, before it is gone.
void reportThreadsAtApplicationEnd()
{
    waitForNetworkThreadsToGo();
    reportThreads("at application end");
}
#else
void reportThreads(const char *) { }
void reportThreadsAtApplicationEnd() { }
#endif

void post(const QString &path, const QJsonObject &json, ReqId id)
{
    HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + path), json, id, MOD_REGISTER);
}

int busy(QCoreApplication &app, HttpFixture &server)
{
    constexpr int requests = 40;
    server.setHandler([](const RecordedRequest &request) {
        ScriptedReply r;
        if (request.path.endsWith("/hang")) {
            r.hang = true;
            return r;
        }
        // Promises more body than it sends and keeps the connection open.
        r.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("100")));
        r.body = R"({"error":0,)";
        return r;
    });

    int reported = 0;
    QObject::connect(HttpMgr::Instance().get(), &HttpMgr::sig_http_finish, &app,
                     [&reported] { ++reported; });
    // Quit once the first few are on the wire; the others are still queued then.
    QObject::connect(&server, &HttpFixture::requestReceived, &app, [&server] {
        if (server.requests().size() == 4)
            QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    });
    for (int i = 0; i < requests; ++i)
        post(i % 2 ? QStringLiteral("/partial") : QStringLiteral("/hang"), { { "seq", i } },
             REQ_VARIFY_CODE);
    const int code = app.exec();
    if (code == 0)
        std::cout << "quit with " << requests - reported << " requests open" << std::endl;
    return code;
}

// One registration, answered or left waiting.
int single(QCoreApplication &app, HttpFixture &server, bool pending)
{
    if (pending) {
        ScriptedReply hang;
        hang.hang = true;
        server.enqueue(hang);
        QObject::connect(&server, &HttpFixture::requestReceived, &app, [] {
            reportThreads("during the exchange");
            QCoreApplication::quit();
        });
    }
    QObject::connect(HttpMgr::Instance().get(), &HttpMgr::sig_http_finish, &app,
                     [](ReqId, const QString &, ErrorCodes err) {
                         std::cout << "request finished with " << err << std::endl;
                         reportThreads("during the exchange");
                         QCoreApplication::quit();
                     });
    qAddPostRoutine(&reportThreadsAtApplicationEnd);

    post(QStringLiteral("/user_register"), { { "user", "ann" } }, REQ_REGISTER);
    const int code = app.exec();
    if (code == 0 && pending)
        std::cout << "request pending" << std::endl;
    return code;
}

QList<QSslCertificate> certificatesIn(const QString &file)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(file);
    if (certificates.isEmpty())
        std::cerr << "no certificate in " << file.toStdString() << std::endl;
    return certificates;
}

// CA "-": nothing but the system's CAs is trusted.
int request(QCoreApplication &app, const QString &url, const QString &caFile)
{
    if (caFile != "-") {
        const QList<QSslCertificate> ca = certificatesIn(caFile);
        if (ca.isEmpty())
            return 5;
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(ca);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    QObject::connect(HttpMgr::Instance().get(), &HttpMgr::sig_reg_mod_finish, &app,
                     [](ReqId, const QString &res, ErrorCodes err) {
                         std::cout << "reply: " << err << ' ' << res.toStdString() << std::endl;
                         QCoreApplication::quit();
                     });
    HttpMgr::Instance()->PostHttpReq(QUrl(url), { { "user", "ann" }, { "passwd", "secret" } },
                                     REQ_REGISTER, MOD_REGISTER);
    return endAfterTls(app.exec());
}

// Nothing touches TLS before the manager, which is made here, for an https address, so that it
// starts reading the system's certificates; both requests are posted before they are in. A timer
// every 5 ms notes how late it fires, from before the manager is made until both answers are in.
int firstHttps(QCoreApplication &app, const QString &url)
{
    QElapsedTimer clock;
    clock.start();
    qint64 lastBeat = 0;
    qint64 longest = 0;
    const auto beat = [&clock, &lastBeat, &longest] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - lastBeat);
        lastBeat = now;
    };
    QTimer beats;
    beats.setTimerType(Qt::PreciseTimer);
    QObject::connect(&beats, &QTimer::timeout, &app, beat);
    beats.start(5);

    server_base_url = url;
    int finished = 0;
    QObject::connect(HttpMgr::Instance().get(), &HttpMgr::sig_http_finish, &app,
                     [&finished](ReqId id, const QString &, ErrorCodes err) {
                         std::cout << "request " << id << " finished with " << err << std::endl;
                         if (++finished == 2)
                             QCoreApplication::quit();
                     });
    post(QStringLiteral("/get_varifycode"), { { "email", "ann@example.com" } }, REQ_VARIFY_CODE);
    post(QStringLiteral("/user_register"), { { "user", "ann" } }, REQ_REGISTER);
    const int code = app.exec();
    beat();
    std::cout << "longest stall (ms): " << longest << std::endl;
    return endAfterTls(code);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode != "never" && mode != "normal" && mode != "answered" && mode != "pending"
        && mode != "busy" && !(mode == "first-https" && argc == 3)
        && !(mode == "request" && argc == 4)) {
        std::cerr << "usage: httpmgr_child never|normal|answered|pending|busy|request URL CA"
                     "|first-https URL"
                  << std::endl;
        return 1;
    }

    QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(2); });
    if (mode == "never" || mode == "normal") {
        if (mode == "normal" && !HttpMgr::Instance())
            return 4;
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        return app.exec();
    }

    if (mode == "request")
        return request(app, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (mode == "first-https")
        return firstHttps(app, QString::fromLocal8Bit(argv[2]));
    if (mode == "busy") {
        HttpFixture server;
        if (!server.start())
            return 3;
        server_base_url = server.baseUrl();
        return busy(app, server);
    }
    // Never destroyed: its connections stay open until the process is gone, so that the
    // server closing them gives the network thread nothing to do while the process ends.
    auto *server = new HttpFixture;
    if (!server->start())
        return 3;
    server_base_url = server->baseUrl();
    return single(app, *server, mode == "pending");
}
