// A get-code round trip over HTTPS against plain HTTP, through the client's own manager in
// bench_tls_client, a process of its own: on Linux, or the Windows build under Wine. The servers
// are the tests' scripted server, plain and behind TLS, on a thread of this process, so that only
// TLS differs between them and serving costs the client's GUI thread nothing.
//   bench_tls ITERATIONS BLOCKS RUNS [LOADER CLIENT_EXE PROBE_EXE]
// reused: ITERATIONS round trips on one connection to each server, in 2 x BLOCKS blocks; the
// figures are the medians of all of them, the range of the blocks' medians, and the median and
// range of the ratio (HTTPS / HTTP) of each pair of blocks. first: RUNS fresh processes for each,
// alternately; from the post to the reply, from just before the process is started to its
// report (read here), and the GUI thread's longest stall from the post to the reply, with the
// count of runs in which it passed 100 ms.
// With LOADER (Wine's) the client is CLIENT_EXE, in a new Wine prefix made for the run, whose root
// store PROBE_EXE, the window probe of the Windows tests, gives the run's CA.
//
// The certificates come from a CA made for the run (tests/support/tlscertificates.sh), which the
// clients trust as a system's CA, for them alone. On Linux this process enters a mount namespace of
// its own (as root, or inside a user namespace of its own) and mounts over /etc/ssl/certs, where
// Qt's OpenSSL backend reads them, a folder holding the system's CAs and this one (SystemTrust,
// as the tests trust theirs); where no namespace can be made the run is skipped (exit code 77),
// with the reason. Under Wine the CA goes into the root store of the run's own prefix, as in the
// tests.

#include "httpfixture.h"
#include "httpsfixture.h"
#include "median.h"
#include "serverthread.h"
#include "systemtrust.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr int skipped = 77;
constexpr int waitMs = 120000;
// A stall the user would see as a frozen window; the runs over it are counted.
constexpr double frozenMs = 100;

// Ends the run: main() says why, once what was started has been stopped on the way out.
struct Failure
{
    QByteArray why;
};

[[noreturn]] void die(const QByteArray &why)
{
    throw Failure { why };
}

QByteArray lastError(const char *call)
{
    return QByteArray(call) + ": " + std::strerror(errno);
}

bool writeFile(const char *path, const QByteArray &text)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// A mount namespace of this process's own, whose mounts reach no other; empty, or why not. Called
// first, while this process has a single thread, as a user namespace needs.
QByteArray enterPrivateMounts()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return lastError("unshare");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return lastError("unshare");
        if (!writeFile("/proc/self/setgroups", "deny")
            || !writeFile("/proc/self/uid_map",
                          QByteArray::number(uid) + ' ' + QByteArray::number(uid) + " 1")
            || !writeFile("/proc/self/gid_map",
                          QByteArray::number(gid) + ' ' + QByteArray::number(gid) + " 1"))
            return "cannot map this user into its user namespace";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return lastError("mount --make-rprivate /");
    return {};
}

// Runs a helper to its end; its output, or a failure.
QByteArray runTool(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForFinished(waitMs) || tool.exitStatus() != QProcess::NormalExit
        || tool.exitCode() != 0)
        die(program.toUtf8() + ' ' + arguments.join(' ').toUtf8() + " failed: " + tool.readAll()
            + tool.errorString().toUtf8());
    return tool.readAll();
}

// Both servers on a thread of their own, answering every request as the development server
// answers a code request.
class Servers final
{
    Q_DISABLE_COPY_MOVE(Servers)

public:
    explicit Servers(const QString &certificates)
    {
        thread.run([this, certificates] {
            const ServerIdentity identity =
                    loadIdentity(certificates + QStringLiteral("/good.pem"),
                                 certificates + QStringLiteral("/server.key"));
            if (identity.chain.isEmpty())
                return;
            plain = std::make_unique<HttpFixture>();
            tls = std::make_unique<HttpsFixture>(identity.chain, identity.key);
            const auto handler = [](const RecordedRequest &) {
                return scriptedReply(200, "OK", R"({"error":0,"email":"ann@example.com"})");
            };
            plain->setHandler(handler);
            tls->setHandler(handler);
            listening = plain->start() && tls->start();
        });
    }
    ~Servers()
    {
        thread.run([this] {
            plain.reset();
            tls.reset();
        });
    }

    bool isListening() const { return listening; }
    QString base(bool overTls) const { return overTls ? tls->baseUrl() : plain->baseUrl(); }
    // Connections and requests served so far.
    QPair<int, int> served(bool overTls)
    {
        QPair<int, int> counts;
        thread.run([&] {
            HttpFixture *server = overTls ? tls.get() : plain.get();
            counts = { server->connectionCount(), int(server->requests().size()) };
        });
        return counts;
    }

private:
    ServerThread thread;
    std::unique_ptr<HttpFixture> plain;
    std::unique_ptr<HttpsFixture> tls;
    bool listening = false;
};

// How the client is started: directly, or through Wine in a prefix of the run's own.
struct Client
{
    QString program;
    QStringList leading;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
};

struct Report
{
    QByteArray out;
    double startToReportMs = 0; // from just before the start to its report line, read here
};

// Runs the client with these arguments to its end, noting when it wrote its first whole line
// that starts with reportPrefix. Between two lines it may take up to waitMs.
Report runClient(const Client &client, const QStringList &arguments, const QByteArray &reportPrefix)
{
    QProcess child;
    child.setProcessEnvironment(client.environment);
    child.setReadChannel(QProcess::StandardOutput);
    QElapsedTimer clock;
    Report report;
    clock.start();
    child.start(client.program, client.leading + arguments);
    bool seen = false;
    while (child.waitForReadyRead(waitMs)) {
        report.out += child.readAllStandardOutput();
        if (seen)
            continue;
        const qsizetype end = report.out.lastIndexOf('\n');
        for (const QByteArray &line : report.out.left(std::max<qsizetype>(end, 0)).split('\n')) {
            if (!seen && line.startsWith(reportPrefix)) {
                report.startToReportMs = double(clock.nsecsElapsed()) / 1e6;
                seen = true;
            }
        }
    }
    if (!child.waitForFinished(waitMs) && child.state() != QProcess::NotRunning)
        child.kill();
    report.out += child.readAllStandardOutput();
    if (!seen || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        die(client.program.toUtf8() + ' ' + (client.leading + arguments).join(' ').toUtf8()
            + " failed:\n" + report.out + child.readAllStandardError()
            + child.errorString().toUtf8());
    return report;
}

QList<double> numbersOf(const QByteArray &line)
{
    QList<double> numbers;
    for (const QByteArray &field : line.split(' ')) {
        bool ok = false;
        const double value = field.toDouble(&ok);
        if (ok)
            numbers.append(value);
    }
    return numbers;
}

double minimum(const QList<double> &v)
{
    return *std::min_element(v.cbegin(), v.cend());
}

double maximum(const QList<double> &v)
{
    return *std::max_element(v.cbegin(), v.cend());
}

void reused(const Client &client, Servers &servers, const QString &platform, int iterations,
            int blocks)
{
    const QPair<int, int> plainBefore = servers.served(false);
    const QPair<int, int> tlsBefore = servers.served(true);
    const Report report =
            runClient(client,
                      { QStringLiteral("reused"), servers.base(false), servers.base(true),
                        QString::number(iterations), QString::number(blocks) },
                      "block");
    QMap<QByteArray, QList<double>> all, blockMedians;
    QList<double> ratios;
    double pending = 0;
    for (const QByteArray &line : report.out.split('\n')) {
        if (!line.startsWith("block "))
            continue;
        const QByteArray side = line.split(' ').value(1);
        const QList<double> samples = numbersOf(line);
        if (samples.isEmpty())
            die("an empty block: " + line);
        all[side] += samples;
        blockMedians[side].append(median(samples));
        // A pair of blocks gives one ratio, whichever came first.
        if (blockMedians[side].size() > blockMedians[side == "http" ? "https" : "http"].size())
            pending = median(samples);
        else
            ratios.append(side == "https" ? median(samples) / pending : pending / median(samples));
    }
    if (ratios.size() != blocks)
        die("the client wrote " + QByteArray::number(ratios.size()) + " pairs of blocks, not "
            + QByteArray::number(blocks));
    // Connections opened for the requests, warm-up included: one each, unless the client closes
    // them (as the Windows build does over plain HTTP under Wine).
    QList<int> connections;
    for (const bool overTls : { false, true }) {
        const QPair<int, int> before = overTls ? tlsBefore : plainBefore;
        const QPair<int, int> after = servers.served(overTls);
        connections.append(after.first - before.first);
        connections.append(after.second - before.second);
    }
    std::printf("tls_reused_us %s %.1f %.1f %.3f %.3f %.3f %.1f %.1f %.1f %.1f %d %d %d %d\n",
                qPrintable(platform), median(all["http"]), median(all["https"]), median(ratios),
                minimum(ratios), maximum(ratios), minimum(blockMedians["http"]),
                maximum(blockMedians["http"]), minimum(blockMedians["https"]),
                maximum(blockMedians["https"]), connections.at(0), connections.at(1),
                connections.at(2), connections.at(3));
}

void first(const Client &client, Servers &servers, const QString &platform, int runs)
{
    // For each protocol: post to reply, start to report, stall, the manager's making (ms).
    QMap<bool, QList<QList<double>>> figures;
    for (int run = 0; run < runs; ++run) {
        for (const bool overTls : { run % 2 == 0, run % 2 != 0 }) {
            const int requestsBefore = servers.served(overTls).second;
            const Report report =
                    runClient(client, { QStringLiteral("first"), servers.base(overTls) }, "first");
            QList<double> numbers;
            for (const QByteArray &line : report.out.split('\n')) {
                if (line.startsWith("first "))
                    numbers = numbersOf(line);
            }
            if (numbers.size() != 5 || numbers.at(0) != 0)
                die("the first request did not go through: " + report.out);
            if (servers.served(overTls).second != requestsBefore + 1)
                die("the server did not see the first request");
            figures[overTls].append({ numbers.at(1) / 1e3, report.startToReportMs,
                                      numbers.at(4) / 1e3, numbers.at(3) / 1e3 });
        }
    }
    for (const bool overTls : { false, true }) {
        std::printf("tls_first_ms %s %s", qPrintable(platform), overTls ? "https" : "http");
        for (int figure = 0; figure < 4; ++figure) {
            QList<double> values;
            for (const QList<double> &one : figures[overTls])
                values.append(one.at(figure));
            std::printf(" %.2f %.2f %.2f", median(values), minimum(values), maximum(values));
        }
        const auto frozen =
                std::count_if(figures[overTls].cbegin(), figures[overTls].cend(),
                              [](const QList<double> &one) { return one.at(2) > frozenMs; });
        std::printf(" %d %d\n", int(frozen), runs);
    }
}

// A new prefix in folder, its server kept running (tests/windows/wineprefix.sh) until this is gone.
class WinePrefix final
{
    Q_DISABLE_COPY_MOVE(WinePrefix)

public:
    WinePrefix(Client &client, const QString &folder) : client(client)
    {
        client.environment.insert(QStringLiteral("WINEPREFIX"), folder);
        client.environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        // No menu entries or MIME types in the user's home, no .NET or HTML engine.
        client.environment.insert(QStringLiteral("WINEDLLOVERRIDES"),
                                  QStringLiteral("winemenubuilder.exe,mscoree,mshtml="));
        if (!script(QStringLiteral("start"))) {
            // The server may be running already, and would be kept running for good.
            script(QStringLiteral("stop"));
            die("cannot make the Wine prefix " + folder.toUtf8());
        }
    }
    ~WinePrefix() { script(QStringLiteral("stop")); }

private:
    bool script(const QString &command)
    {
        QProcess run;
        run.setProcessEnvironment(client.environment);
        run.start(QStringLiteral("sh"),
                  { QStringLiteral(WINE_PREFIX_SCRIPT), command, client.program });
        return run.waitForFinished(waitMs) && run.exitStatus() == QProcess::NormalExit
                && run.exitCode() == 0;
    }

    const Client &client;
};

int bench(const QStringList &args, int iterations, int blocks, int runs)
{
    QTemporaryDir work;
    if (!work.isValid())
        die("no temporary folder");
    const QString certificates = work.filePath(QStringLiteral("certificates"));
    runTool(QStringLiteral("sh"), { QStringLiteral(TLS_CERTIFICATES_SCRIPT), certificates });
    const QString ca = certificates + QStringLiteral("/ca.pem");

    Servers servers(certificates);
    if (!servers.isListening())
        die("the servers could not start");

    Client client;
    client.program = QStringLiteral(BENCH_TLS_CLIENT);
    std::unique_ptr<WinePrefix> prefix;
    std::unique_ptr<SystemTrust> trust;
    const bool underWine = args.size() == 6;
    if (underWine) {
        client.program = args.at(3);
        client.leading = { args.at(4) };
        prefix = std::make_unique<WinePrefix>(client, work.filePath(QStringLiteral("wineprefix")));
        Client probe = client;
        probe.leading = { args.at(5) };
        runClient(probe, { QStringLiteral("trust-root"), ca }, "trusted");
    } else {
        trust = std::make_unique<SystemTrust>(ca);
        if (!trust->isActive())
            die(trust->errorString().toUtf8());
    }
    const QString platform = underWine ? QStringLiteral("wine") : QStringLiteral("linux");
    reused(client, servers, platform, iterations, blocks);
    first(client, servers, platform, runs);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything starts a thread. Under Wine the run's CA goes into the prefix's root store.
    const bool underWine = argc == 7;
    const QByteArray noNamespace = underWine ? QByteArray() : enterPrivateMounts();
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const int iterations = args.value(0).toInt();
    const int blocks = args.value(1).toInt();
    const int runs = args.value(2).toInt();
    if ((args.size() != 3 && !underWine) || blocks < 1 || iterations < blocks || runs < 1) {
        std::fprintf(stderr,
                     "usage: bench_tls ITERATIONS BLOCKS RUNS [LOADER CLIENT_EXE PROBE_EXE]\n");
        return 2;
    }
    if (!noNamespace.isEmpty()) {
        std::fprintf(stderr,
                     "bench_tls: skipped, no mount namespace of its own to trust its CA in: %s\n",
                     noNamespace.constData());
        return skipped;
    }
    try {
        return bench(args, iterations, blocks, runs);
    } catch (const Failure &failure) {
        std::fprintf(stderr, "bench_tls: %s\n", failure.why.constData());
        return 1;
    }
}
