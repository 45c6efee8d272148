#include "global.h"
#include "httpfixture.h"
#include "httpmgr.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <iostream>
#include <thread>

// Goes through one whole process life with the manager, so that what the singleton writes on
// the way out can be checked from outside. The first argument picks the life:
//   never     the manager is never made
//   normal    the manager is made, the event loop runs, main returns
//   answered  a request is answered and its reply cleaned up before main returns
//   pending   main returns while a request still waits for its answer
// Markers on stdout tell the test how far the exchange got; exit code 2 means it stalled.
// Where the system lists a process's threads (/proc), the number of network threads is
// written during the exchange and again while the application object is being destroyed.

namespace {

int networkThreads()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    int n = 0;
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QNetworkAccess"))
            ++n;
    }
    return n;
}

void reportThreads(const char *when)
{
    if (QDir(QStringLiteral("/proc/self/task")).exists())
        std::cout << "network threads " << when << ": " << networkThreads() << std::endl;
}

// Runs from within the application object's destructor, before it is gone. A thread that has
// finished its work can still be listed for a moment while the system ends it, so give it up
// to two seconds to go; one that still runs its event loop stays listed all that time.
void reportThreadsAtApplicationEnd()
{
    const QDeadlineTimer deadline(2000);
    while (networkThreads() > 0 && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reportThreads("at application end");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode != "never" && mode != "normal" && mode != "answered" && mode != "pending") {
        std::cerr << "usage: singleton_exit_helper never|normal|answered|pending" << std::endl;
        return 1;
    }

    QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(2); });
    if (mode == "never" || mode == "normal") {
        if (mode == "normal" && !HttpMgr::Instance())
            return 4;
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        return app.exec();
    }

    // Never destroyed: its connections stay open until the process is gone, so that the
    // server closing them gives the network thread nothing to do while the process ends.
    auto *server = new HttpFixture;
    if (!server->start())
        return 3;
    ScriptedReply hang;
    hang.hang = true;
    if (mode == "pending") {
        server->enqueue(hang);
        QObject::connect(server, &HttpFixture::requestReceived, &app, [] {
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

    server_base_url = server->baseUrl();
    HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + "/user_register"),
                                     QJsonObject { { "user", "ann" } }, REQ_REGISTER, MOD_REGISTER);
    const int code = app.exec();
    if (code == 0 && mode == "pending")
        std::cout << "request pending" << std::endl;
    return code;
}
