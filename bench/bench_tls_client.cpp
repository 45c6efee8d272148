// The client's side of bench_tls, built for Linux and for Windows (run under Wine there): get-code
// requests through the client's own manager, HttpMgr::PostHttpReq, with the body, request id and
// module that the registration screen's "获取" sends, timed from the post to the register
// module's reply signal. The screen's press and its tip's restyle (bench_roundtrip) cost the same
// over HTTP and HTTPS and would only blur the difference.
//   bench_tls_client reused HTTP_BASE HTTPS_BASE ITERATIONS BLOCKS
//       one manager, one connection to each server: blocks of ITERATIONS / BLOCKS requests,
//       alternately over each, the first block of each pair alternating too; after a warm-up,
//       writes "block http|https US..." per block
//   bench_tls_client first BASE
//       the process's first request, posted as the event loop starts, by a manager made just
//       before for BASE (for https, it starts reading the system's certificates then, as a client
//       built for an https service does); writes "first ERROR POST_US MAIN_US MANAGER_US STALL_US":
//       from the post to the reply, from main() to the reply, the manager's making, and the GUI
//       thread's longest stall from the post to the reply
// The certificates are checked as always: the driver trusts its CA for its children alone (under
// Wine, through the window probe of the Windows tests, in the run's own prefix).

#include "global.h"
#include "httpmgr.h"
#include "networkthreads.h"

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Long enough for the first HTTPS request under Wine, whose certificates take seconds to read.
constexpr int stuckMs = 60000;

// The GUI thread's stalls, seen from outside: a thread of its own asks the GUI thread every
// millisecond to note the time, and the longest time between two notes (or a window's edge and a
// note) is the longest the GUI thread went without handling an event. Asked from another thread,
// the figure does not rest on how finely the GUI thread's own timers tick on each platform.
class Watchdog final : public QObject
{
    Q_DISABLE_COPY_MOVE(Watchdog)

public:
    explicit Watchdog(const QElapsedTimer &clock) : clock(clock)
    {
        pinger.reset(QThread::create([this] {
            while (!stopping.load()) {
                QThread::msleep(1);
                QMetaObject::invokeMethod(this, &Watchdog::note, Qt::QueuedConnection);
            }
        }));
        pinger->start();
    }
    ~Watchdog() override
    {
        stopping.store(true);
        pinger->wait();
    }

    void open()
    {
        last = clock.nsecsElapsed();
        longest = 0;
        watching = true;
    }
    qint64 closeNs()
    {
        note();
        watching = false;
        return longest;
    }

private:
    void note()
    {
        if (!watching)
            return;
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    }

    const QElapsedTimer &clock;
    std::unique_ptr<QThread> pinger;
    std::atomic<bool> stopping { false };
    bool watching = false;
    qint64 last = 0;
    qint64 longest = 0;
};

QJsonObject getCodeBody()
{
    return { { QStringLiteral("email"), QStringLiteral("ann@example.com") } };
}

QUrl getCodeUrl(const QString &base)
{
    return QUrl(base + QLatin1String("/get_varifycode"));
}

void fail(const char *what, int err)
{
    std::fprintf(stderr, "bench_tls_client: %s (error code %d)\n", what, err);
    std::exit(1);
}

int reused(QApplication &app, const QString &httpBase, const QString &httpsBase, int iterations,
           int blocks)
{
    // As a client built for the HTTPS service makes it.
    server_base_url = httpsBase;
    const std::shared_ptr<HttpMgr> manager = HttpMgr::Instance();
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 doneNs = 0;
    QObject::connect(manager.get(), &HttpMgr::sig_reg_mod_finish, &loop,
                     [&](ReqId, const QString &, ErrorCodes err) {
                         doneNs = clock.nsecsElapsed();
                         if (err != CODE_OK)
                             fail("a request failed", err);
                         loop.quit();
                     });
    QTimer stuck;
    stuck.setSingleShot(true);
    stuck.setInterval(stuckMs);
    QObject::connect(&stuck, &QTimer::timeout, &loop, [] { fail("no answer in time", -1); });
    const QJsonObject body = getCodeBody();
    const auto once = [&](const QUrl &url) {
        stuck.start();
        clock.start();
        manager->PostHttpReq(url, body, REQ_VARIFY_CODE, MOD_REGISTER);
        loop.exec();
        stuck.stop();
        // The reply's deletion and whatever else is left runs outside the measurement.
        QCoreApplication::processEvents();
        return double(doneNs) / 1e3;
    };
    const QUrl http = getCodeUrl(httpBase);
    const QUrl https = getCodeUrl(httpsBase);
    // The connections are opened (and the HTTPS one's handshake made) here.
    for (int i = 0; i < 100; ++i) {
        once(http);
        once(https);
    }
    const int perBlock = iterations / blocks;
    for (int b = 0; b < 2 * blocks; ++b) {
        const bool overTls = (b % 2 == 0) == (b / 2 % 2 == 0);
        std::printf("block %s", overTls ? "https" : "http");
        for (int i = 0; i < perBlock; ++i)
            std::printf(" %.1f", once(overTls ? https : http));
        std::printf("\n");
        std::fflush(stdout);
    }
    // Ended as the program ends, through the event loop's end, where the manager lets go of its
    // connections.
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return endAfterTls(app.exec());
}

int first(QApplication &app, const QElapsedTimer &sinceMain, const QString &base)
{
    Watchdog watchdog(sinceMain);
    qint64 managerNs = 0;
    qint64 postedNs = 0;
    // As soon as the event loop runs: the manager is made and the request posted at once.
    QTimer::singleShot(0, &app, [&] {
        const qint64 making = sinceMain.nsecsElapsed();
        server_base_url = base;
        const std::shared_ptr<HttpMgr> manager = HttpMgr::Instance();
        QObject::connect(manager.get(), &HttpMgr::sig_reg_mod_finish, &app,
                         [&](ReqId, const QString &, ErrorCodes err) {
                             const qint64 replied = sinceMain.nsecsElapsed();
                             const qint64 stall = watchdog.closeNs();
                             std::printf("first %d %.1f %.1f %.1f %.1f\n", int(err),
                                         double(replied - postedNs) / 1e3, double(replied) / 1e3,
                                         double(managerNs) / 1e3, double(stall) / 1e3);
                             std::fflush(stdout);
                             QCoreApplication::quit();
                         });
        managerNs = sinceMain.nsecsElapsed() - making;
        watchdog.open();
        postedNs = sinceMain.nsecsElapsed();
        manager->PostHttpReq(getCodeUrl(base), getCodeBody(), REQ_VARIFY_CODE, MOD_REGISTER);
    });
    QTimer::singleShot(stuckMs, &app, [] { fail("no answer in time", -1); });
    return endAfterTls(app.exec());
}

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer sinceMain;
    sinceMain.start();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The manager's debug lines, which say why a request failed, on stderr also on Windows.
    qputenv("QT_FORCE_STDERR_LOGGING", "1");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() == 5 && args.at(0) == QLatin1String("reused")) {
        const int iterations = args.at(3).toInt();
        const int blocks = args.at(4).toInt();
        if (blocks >= 1 && iterations >= blocks)
            return reused(app, args.at(1), args.at(2), iterations, blocks);
    } else if (args.size() == 2 && args.at(0) == QLatin1String("first")) {
        return first(app, sinceMain, args.at(1));
    }
    std::fprintf(stderr,
                 "usage: bench_tls_client reused HTTP_BASE HTTPS_BASE ITERATIONS BLOCKS"
                 " | first BASE\n");
    return 2;
}
