#include "global.h"
#include "httpfixture.h"
#include "httpmgr.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>

#include <iostream>

// A client that quits while its requests are still open: some wait on the wire for an answer
// that never comes, some are half way through a body, the rest still queue in the manager.
// Prints how many were open when it quit; exit code 2 means it stalled instead.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    constexpr int requests = 40;

    HttpFixture server;
    if (!server.start())
        return 3;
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
    QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(2); });

    server_base_url = server.baseUrl();
    for (int i = 0; i < requests; ++i) {
        const QString path = i % 2 ? QStringLiteral("/partial") : QStringLiteral("/hang");
        HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + path), QJsonObject { { "seq", i } },
                                         REQ_VARIFY_CODE, MOD_REGISTER);
    }
    const int code = app.exec();
    if (code == 0)
        std::cout << "quit with " << requests - reported << " requests open" << std::endl;
    return code;
}
