// One request's round trip through the client against raw QNetworkAccessManager, side by side:
//   client: a mouse press and release on "获取" of the registration screen, until the tip has
//           painted the reply;
//   raw:    post the same body with the same headers to the same server, until finished().
// The two run in alternating blocks (a block of client iterations, then one of raw ones, and so
// on): alternating every iteration slowed the raw side from about 470 to 650-750 us. Each pair
// of blocks gives the ratio of its medians; the figures are the medians over all iterations
// and over those ratios.
//   bench_roundtrip [ITERATIONS [BLOCKS]]

#include "httpfixture.h"
#include "median.h"
#include "screenfixture.h"
#include "screentexts.h"
#include "serverthread.h"

#include "global.h"
#include "httpmgr.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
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
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {

// The tests' scripted server on a thread of its own; every request gets the same reply.
class Server final
{
    Q_DISABLE_COPY_MOVE(Server)

public:
    explicit Server(const QByteArray &body)
    {
        thread.run([this, body] {
            fixture = std::make_unique<HttpFixture>();
            fixture->setHandler(
                    [body](const RecordedRequest &) { return scriptedReply(200, "OK", body); });
            if (fixture->start())
                listening = fixture->serverPort();
        });
    }
    ~Server()
    {
        thread.run([this] { fixture.reset(); });
    }

    quint16 port() const { return listening; }

private:
    ServerThread thread;
    std::unique_ptr<HttpFixture> fixture;
    quint16 listening = 0;
};

// Stops the clock once the tip has painted the expected text: it delivers that paint event
// itself and reads the clock when the label's painting has returned.
class TipPainted final : public QObject
{
public:
    TipPainted(QLabel *tip, QString expected, const QElapsedTimer &clock, QEventLoop &loop)
        : QObject(tip), tip(tip), expected(std::move(expected)), clock(clock), loop(loop)
    {
        tip->installEventFilter(this);
    }

    bool armed = false;
    qint64 doneNs = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!armed || watched != tip || event->type() != QEvent::Paint || tip->text() != expected)
            return false;
        armed = false;
        static_cast<QObject *>(tip)->event(event);
        doneNs = clock.nsecsElapsed();
        loop.quit();
        return true;
    }

private:
    QLabel *tip;
    const QString expected;
    const QElapsedTimer &clock;
    QEventLoop &loop;
};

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
    const int blocks = argc > 2 ? std::atoi(argv[2]) : 10;
    if (blocks < 1 || iterations < blocks) {
        std::fprintf(stderr, "usage: %s [ITERATIONS [BLOCKS >= 1, <= ITERATIONS]]\n", argv[0]);
        return 2;
    }
    const QString email = QStringLiteral("ann@example.com");

    Server server(R"({"error":0,"email":"ann@example.com"})");
    if (server.port() == 0) {
        std::fprintf(stderr, "the local server could not listen\n");
        return 1;
    }
    server_base_url = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    const QString success = ScreenTexts::Register::codeSent;

    const RegisterScreen screen;
    QLabel *tip = screen.tip();
    // Each press starts from the screen as it opens. An empty tip would change its height, and
    // the relayout would repaint half the screen.
    const QString opening = tip->text();
    screen.edit(QStringLiteral("email_edit"))->setText(email);
    // Looked up once: the press alone is measured.
    QAbstractButton *getCode = screen.button(QStringLiteral("get_code"));

    QEventLoop loop;
    QElapsedTimer clock;
    TipPainted painted(tip, success, clock, loop);
    // Connected after the screen's own slot, so the tip already shows the outcome.
    QObject::connect(HttpMgr::Instance().get(), &HttpMgr::sig_reg_mod_finish, &loop, [&] {
        if (tip->text() != success) {
            std::fprintf(stderr, "unexpected tip: %s\n", qPrintable(tip->text()));
            std::exit(1);
        }
    });
    QTimer stuck;
    stuck.setSingleShot(true);
    stuck.setInterval(10000);
    QObject::connect(&stuck, &QTimer::timeout, &loop, [] {
        std::fprintf(stderr, "no answer within 10 s\n");
        std::exit(1);
    });
    // Work left over from one iteration (the reset tip's repaint, deleted replies) runs
    // between iterations, outside both measurements.
    const auto settle = [] { QCoreApplication::processEvents(); };
    const auto throughClient = [&]() {
        screen.screen().displayTip(opening, true);
        settle();
        painted.armed = true;
        stuck.start();
        clock.start();
        QTest::mouseClick(getCode, Qt::LeftButton);
        loop.exec();
        stuck.stop();
        settle();
        return double(painted.doneNs) / 1e3;
    };

    QNetworkAccessManager raw;
    QJsonObject json;
    json[QLatin1String("email")] = email;
    const QByteArray body = QJsonDocument(json).toJson(QJsonDocument::Indented);
    const QUrl url(server_base_url + QLatin1String("/get_varifycode"));
    qint64 rawDoneNs = 0;
    const auto throughRaw = [&]() {
        stuck.start();
        clock.start();
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        request.setHeader(QNetworkRequest::ContentLengthHeader, QByteArray::number(body.size()));
        QNetworkReply *reply = raw.post(request, body);
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply] {
            rawDoneNs = clock.nsecsElapsed();
            reply->readAll();
            reply->deleteLater();
            loop.quit();
        });
        loop.exec();
        stuck.stop();
        settle();
        return double(rawDoneNs) / 1e3;
    };

    for (int i = 0; i < 100; ++i)
        throughClient();
    for (int i = 0; i < 100; ++i)
        throughRaw();
    QList<double> client, direct, ratios;
    const int perBlock = iterations / blocks;
    for (int b = 0; b < blocks; ++b) {
        QList<double> c, d;
        for (int i = 0; i < perBlock; ++i)
            c.append(throughClient());
        for (int i = 0; i < perBlock; ++i)
            d.append(throughRaw());
        ratios.append(median(c) / median(d));
        client += c;
        direct += d;
    }
    std::printf("roundtrip_us %.1f %.1f %.3f %.3f %.3f\n", median(client), median(direct),
                median(ratios), *std::min_element(ratios.cbegin(), ratios.cend()),
                *std::max_element(ratios.cbegin(), ratios.cend()));
    return 0;
}
