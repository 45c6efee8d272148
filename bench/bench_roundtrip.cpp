// One request's round trip through the client against raw QNetworkAccessManager, side by side:
//   client: press "获取" on the registration screen, until its tip shows the reply;
//   raw:    post the same body with the same headers to the same server, until finished().
// Iterations alternate between the two; the figures are medians.
//   bench_roundtrip [ITERATIONS]

#include "localserver.h"

#include "global.h"
#include "httpmgr.h"
#include "registerdialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The screen's log lines are part of its work; they go to stderr, as the program's do.
    qputenv("QT_FORCE_STDERR_LOGGING", "1");
    QApplication app(argc, argv);
    QFile qss(QStringLiteral(":/style/stylesheet.qss"));
    // Without the sheet the tip's restyle costs next to nothing, and the figure would mislead.
    if (!qss.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "the built-in style sheet is missing\n");
        return 1;
    }
    app.setStyleSheet(QString::fromLatin1(qss.readAll()));
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (iterations < 1) {
        std::fprintf(stderr, "usage: %s [COUNT >= 1]\n", argv[0]);
        return 2;
    }
    const QString email = QStringLiteral("ann@example.com");

    LocalServer server(R"({"error":0,"email":"ann@example.com"})");
    server_base_url = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    const QString success = QStringLiteral("验证码已发送至邮箱，请注意查收");

    RegisterDialog screen;
    screen.show();
    auto *tip = screen.findChild<QLabel *>(QStringLiteral("err_tip"));
    screen.findChild<QLineEdit *>(QStringLiteral("email_edit"))->setText(email);
    auto *getCode = screen.findChild<QPushButton *>(QStringLiteral("get_code"));

    QEventLoop loop;
    QElapsedTimer clock;
    qint64 doneNs = 0;
    // Connected after the screen's own slot, so it runs once the tip shows the reply.
    QObject::connect(HttpMgr::Instance().get(), &HttpMgr::sig_reg_mod_finish, &loop, [&] {
        doneNs = clock.nsecsElapsed();
        if (tip->text() != success) {
            std::fprintf(stderr, "unexpected tip: %s\n", qPrintable(tip->text()));
            std::exit(1);
        }
        loop.quit();
    });
    // Repaints the tip asks for run between iterations, outside both measurements.
    const auto settle = [] { QCoreApplication::processEvents(); };
    const auto throughClient = [&]() {
        screen.displayTip(QString(), true);
        settle();
        clock.start();
        getCode->click();
        loop.exec();
        settle();
        return double(doneNs) / 1e3;
    };

    QNetworkAccessManager raw;
    QJsonObject json;
    json[QLatin1String("email")] = email;
    const QByteArray body = QJsonDocument(json).toJson(QJsonDocument::Indented);
    const QUrl url(server_base_url + QLatin1String("/get_varifycode"));
    const auto throughRaw = [&]() {
        clock.start();
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        request.setHeader(QNetworkRequest::ContentLengthHeader, QByteArray::number(body.size()));
        QNetworkReply *reply = raw.post(request, body);
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply] {
            reply->readAll();
            doneNs = clock.nsecsElapsed();
            reply->deleteLater();
            loop.quit();
        });
        loop.exec();
        settle();
        return double(doneNs) / 1e3;
    };

    for (int i = 0; i < 100; ++i) {
        throughClient();
        throughRaw();
    }
    QList<double> client, direct;
    for (int i = 0; i < iterations; ++i) {
        client.append(throughClient());
        direct.append(throughRaw());
    }
    const double c = median(client), d = median(direct);
    std::printf("roundtrip_us %.1f %.1f %.3f\n", c, d, c / d);
    return 0;
}
