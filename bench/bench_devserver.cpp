// The development server's registrations per second on loopback, and their latency, with as
// many requests open at once as the client keeps connections to a host (six). The server is
// the real program on a temporary account file; each registration gets its own address and
// the code the server printed for it.
//   bench_devserver [REGISTRATIONS]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

constexpr int openAtOnce = 6;

double percentile(QList<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const qsizetype i = std::min(v.size() - 1, qsizetype(p * double(v.size())));
    return v.at(i);
}

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "bench_devserver: %s\n", what);
    std::exit(1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    if (count < 1) {
        std::fprintf(stderr, "usage: %s [COUNT >= 1]\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir;
    if (!dir.isValid())
        die("no temporary folder");

    QProcess server;
    QString base;
    QHash<QString, QString> codes;
    const QRegularExpression listening(QStringLiteral(R"(listening on (http://\S+))"));
    const QRegularExpression issued(QStringLiteral(R"(verification code for (\S+): (\d+))"));
    QObject::connect(&server, &QProcess::readyReadStandardOutput, &app, [&] {
        while (server.canReadLine()) {
            const QString line = QString::fromUtf8(server.readLine());
            if (const auto m = listening.match(line); m.hasMatch())
                base = m.captured(1);
            if (const auto m = issued.match(line); m.hasMatch())
                codes.insert(m.captured(1), m.captured(2));
        }
    });
    server.start(QStringLiteral(VELMORA_DEVSERVER_EXE),
                 { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"),
                   dir.filePath(QStringLiteral("accounts.sqlite")) });
    if (!server.waitForStarted())
        die("the server did not start");
    while (base.isEmpty() && server.waitForReadyRead(10000)) { }
    if (base.isEmpty())
        die("the server did not say where it listens");

    QNetworkAccessManager nam;
    const auto address = [](int i) { return QStringLiteral("user%1@example.com").arg(i); };
    // Runs `count` requests, `openAtOnce` at a time; returns each one's latency in ms.
    const auto run = [&](const QString &path, const std::function<QJsonObject(int)> &bodyOf,
                         double *seconds) {
        QList<double> latencies;
        int next = 0, done = 0;
        QElapsedTimer total;
        total.start();
        std::function<void()> sendNext = [&] {
            const int i = next++;
            QNetworkRequest request(QUrl(base + path));
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
            QElapsedTimer *timer = new QElapsedTimer;
            timer->start();
            QNetworkReply *reply =
                    nam.post(request, QJsonDocument(bodyOf(i)).toJson(QJsonDocument::Indented));
            QObject::connect(reply, &QNetworkReply::finished, &app, [&, reply, timer] {
                latencies.append(double(timer->nsecsElapsed()) / 1e6);
                delete timer;
                const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
                if (reply->error() != QNetworkReply::NoError
                    || answer.value("error").toInt(-1) != 0)
                    die("a request was refused");
                reply->deleteLater();
                if (++done == count)
                    app.quit();
                else if (next < count)
                    sendNext();
            });
        };
        for (int i = 0; i < std::min(openAtOnce, count); ++i)
            sendNext();
        app.exec();
        *seconds = double(total.nsecsElapsed()) / 1e9;
        return latencies;
    };

    double codeSeconds = 0, registerSeconds = 0;
    const QList<double> codeLatency = run(
            QStringLiteral("/get_varifycode"),
            [&](int i) {
                return QJsonObject { { "email", address(i) } };
            },
            &codeSeconds);
    while (codes.size() < count && server.waitForReadyRead(10000)) { }
    if (codes.size() < count)
        die("the server did not print every code");
    const QList<double> registerLatency = run(
            QStringLiteral("/user_register"),
            [&](int i) {
                return QJsonObject { { "user", QStringLiteral("user%1").arg(i) },
                                     { "email", address(i) },
                                     { "passwd", "pw-1" },
                                     { "confirm", "pw-1" },
                                     { "varifycode", codes.value(address(i)) } };
            },
            &registerSeconds);
    server.terminate();
    server.waitForFinished();

    const auto line = [](const char *name, const QList<double> &l, double seconds) {
        std::printf("%s %.1f %.2f %.2f %.2f\n", name, double(l.size()) / seconds,
                    percentile(l, 0.50), percentile(l, 0.90), percentile(l, 0.99));
    };
    line("devserver_code", codeLatency, codeSeconds);
    line("devserver_register", registerLatency, registerSeconds);
    return 0;
}
