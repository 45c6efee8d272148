// The real velmora-devserver program under hostile and heavy load on loopback: requests that
// would take its memory, pipelined requests never read, and new clients beside many busy or
// trickling connections. Needs a hard open-file limit of at least 2048 (the test raises its own
// soft limit, and wrk's, to it) and wrk for the busy connections.

#include "devservertesting.h"
#include "replycodes.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#  include <sys/resource.h>
#  include <unistd.h>
#endif

using namespace DevServerTesting;

namespace {

// AddressSanitizer's allocator keeps freed memory from reuse (the server is started with a
// small quarantine, below) and its fake stacks take more.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 memoryBound = 40 * 1000 * 1000;
#else
constexpr qint64 memoryBound = 20 * 1000 * 1000;
#endif
constexpr int answerMs = 2000;
constexpr qint64 neededFiles = 2048;

// The soft limit raised to the hard one; the limit in force.
qint64 raiseFileLimit()
{
#ifdef Q_OS_UNIX
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur == RLIM_INFINITY ? neededFiles : qint64(limit.rlim_cur);
#else
    return -1;
#endif
}

// Resident memory of a process in bytes, 0 when unknown.
qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    static const QRegularExpression rss(QStringLiteral(R"(^VmRSS:\s+(\d+) kB$)"),
                                        QRegularExpression::MultilineOption);
    return rss.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong() * 1024;
}

// User and system time of a process in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // After the name in parentheses: state is field 3, utime and stime fields 14 and 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

qsizetype openFiles(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
            .size();
}

QByteArray codeRequest(const QString &email)
{
    const QByteArray body = toJson({ { "email", email } });
    return "POST /get_varifycode HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A client that sends what next() gives it, as fast as the server takes it, until next() gives
// nothing; it reads all the server sends, unless told not to.
class Sender final : public QObject
{
    Q_DISABLE_COPY_MOVE(Sender)

public:
    Sender(quint16 port, std::function<QByteArray()> next, bool reads)
        : next(std::move(next)), reads(reads)
    {
        if (!reads)
            socket.setReadBufferSize(1);
        connect(&socket, &QTcpSocket::connected, this, &Sender::topUp);
        connect(&socket, &QTcpSocket::bytesWritten, this, &Sender::topUp);
        connect(&socket, &QTcpSocket::readyRead, this, [this]() {
            if (this->reads)
                received += socket.readAll();
        });
        clock.start();
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    // Gone, finished, or no byte taken for a second.
    bool done() const
    {
        return socket.state() != QAbstractSocket::ConnectedState
                || (exhausted && socket.bytesToWrite() == 0) || clock.elapsed() - lastTaken > 1000;
    }

    QTcpSocket socket;
    QByteArray received;
    qint64 sent = 0;
    bool exhausted = false;

private:
    void topUp()
    {
        lastTaken = clock.elapsed();
        while (!exhausted && socket.bytesToWrite() < 1024 * 1024) {
            const QByteArray more = next();
            if (more.isEmpty()) {
                exhausted = true;
                break;
            }
            sent += socket.write(more);
        }
    }

    std::function<QByteArray()> next;
    bool reads;
    QElapsedTimer clock;
    qint64 lastTaken = 0;
};

// The head, then up to `total` bytes in pieces made by piece().
std::function<QByteArray()> stream(const QByteArray &head, qint64 total,
                                   std::function<QByteArray()> piece)
{
    auto left = std::make_shared<qint64>(total);
    auto first = std::make_shared<bool>(true);
    return [=]() {
        if (*first && !head.isEmpty()) {
            *first = false;
            return head;
        }
        if (*left <= 0)
            return QByteArray();
        const QByteArray p = piece();
        *left -= p.size();
        return p;
    };
}

// A new client's one request: the time from its connecting to its whole reply, -1 until then.
class NewClient final : public QObject
{
    Q_DISABLE_COPY_MOVE(NewClient)

public:
    NewClient(quint16 port, const QByteArray &request)
    {
        connect(&socket, &QTcpSocket::connected, this,
                [this, request]() { socket.write(request); });
        connect(&socket, &QTcpSocket::readyRead, this, [this]() {
            reply += socket.readAll();
            if (answeredMs < 0 && reply.contains("\"error\":0}"))
                answeredMs = clock.elapsed();
        });
        clock.start();
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    QTcpSocket socket;
    QByteArray reply;
    qint64 answeredMs = -1;

private:
    QElapsedTimer clock;
};

} // namespace

class tst_DevServerLoad : public DevServerFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void attacksKeepMemoryBounded_data();
    void attacksKeepMemoryBounded();
    void newClientsAreServed_data();
    void newClientsAreServed();
    void slowClientsKeepTheirPlace_data();
    void slowClientsKeepTheirPlace();

private:
    // The real program on a free port; its port, 0 on failure.
    quint16 startProgram(ServerProcess &proc, const QStringList &more = {});
};

void tst_DevServerLoad::initTestCase()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the server's memory and files from /proc");
#endif
    const qint64 files = raiseFileLimit();
    if (files >= 0 && files < neededFiles)
        QSKIP(qPrintable(QStringLiteral("needs a hard open-file limit of %1, not %2")
                                 .arg(neededFiles)
                                 .arg(files)));
}

quint16 tst_DevServerLoad::startProgram(ServerProcess &proc, const QStringList &more)
{
    server.reset();
    if (qEnvironmentVariableIsSet("ASAN_OPTIONS")) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS"))
                           + QStringLiteral(":quarantine_size_mb=4"));
        proc.process.setProcessEnvironment(env);
    }
    const QUrl url = proc.listen(dbPath(), more);
    if (url.isEmpty())
        qWarning("%s", proc.output().constData());
    return quint16(url.port(0));
}

void tst_DevServerLoad::attacksKeepMemoryBounded_data()
{
    // b: a 1 GiB body announced and sent, c: a 1 GiB chunked body, h: a header line that never
    // ends, p: 2 million pipelined requests whose replies are never read.
    QTest::addColumn<QByteArray>("attackers");
    QTest::newRow("body of 1 GiB") << QByteArray("b");
    QTest::newRow("chunked body of 1 GiB") << QByteArray("c");
    QTest::newRow("endless header line") << QByteArray("h");
    QTest::newRow("three bodies, a chunked one and a header line at once") << QByteArray("bbbch");
    QTest::newRow("2 million pipelined requests never read") << QByteArray("p");
}

// Each attack is refused with the right reply before it is read (or, pipelined, the server
// stops reading while its replies pile up), the server's memory stays within 20 MB of where it
// started, and other clients are answered meanwhile.
void tst_DevServerLoad::attacksKeepMemoryBounded()
{
    QFETCH(QByteArray, attackers);
    constexpr qint64 gib = 1024 * 1024 * 1024;
    ServerProcess proc;
    const quint16 port = startProgram(proc);
    QVERIFY(port != 0);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/get_varifycode").arg(port));
    QCOMPARE(postOver(nam, url, { { "email", "first@example.com" } }).json.value("error"), 0);
    const qint64 pid = proc.process.processId();
    const qint64 start = residentBytes(pid);
    QVERIFY(start > 0);
    qint64 most = start;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&]() { most = std::max(most, residentBytes(pid)); });
    sampler.start(20);

    const QByteArray head = "POST /user_register HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const QByteArray mebibyte(1024 * 1024, 'x');
    const QByteArray chunk = "100000\r\n" + mebibyte + "\r\n";
    const QByteArray pipelined =
            "POST /get_varifycode HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    const QByteArray manyPipelined = pipelined.repeated(10000);
    std::vector<std::unique_ptr<Sender>> senders;
    for (const char kind : std::as_const(attackers)) {
        std::function<QByteArray()> next;
        if (kind == 'b')
            next = stream(head + "Content-Length: " + QByteArray::number(gib) + "\r\n\r\n", gib,
                          [&]() { return mebibyte; });
        else if (kind == 'c')
            next = stream(head + "Transfer-Encoding: chunked\r\n\r\n", gib,
                          [&]() { return chunk; });
        else if (kind == 'h')
            next = stream(head + "X-Endless: ", gib, [&]() { return mebibyte; });
        else
            next = stream(QByteArray(), 2000000 * pipelined.size(),
                          [&]() { return manyPipelined; });
        senders.push_back(std::make_unique<Sender>(port, std::move(next), kind != 'p'));
    }

    // Others are served while it goes on.
    for (int i = 0; i < 6; ++i) {
        QElapsedTimer clock;
        clock.start();
        const HttpResult r =
                postOver(nam, url, { { "email", QStringLiteral("other%1@example.com").arg(i) } });
        QCOMPARE(r.json.value("error"), int(ReplyCode::Ok));
        QVERIFY2(clock.elapsed() <= answerMs, QByteArray::number(clock.elapsed()).constData());
    }
    QTRY_VERIFY_WITH_TIMEOUT(most - start > memoryBound
                                     || std::all_of(senders.cbegin(), senders.cend(),
                                                    [](const auto &s) { return s->done(); }),
                             waitMs);
    sampler.stop();
    qDebug("resident memory rose by %.1f MB at most", double(most - start) / 1e6);
    QVERIFY2(most - start <= memoryBound,
             qPrintable(QStringLiteral("%1 MB more than at the start").arg((most - start) / 1e6)));

    for (int i = 0; i < int(senders.size()); ++i) {
        const Sender &s = *senders.at(i);
        const char kind = attackers.at(i);
        if (kind == 'p') {
            // The server stopped reading long before the end.
            QVERIFY2(!s.exhausted, QByteArray::number(s.sent).constData());
            continue;
        }
        const int status = kind == 'h' ? 431 : 413;
        const int error = kind == 'h' ? ReplyCode::HeadTooLarge : ReplyCode::BodyTooLarge;
        QVERIFY2(s.received.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '),
                 s.received.left(200).constData());
        const QJsonObject json =
                QJsonDocument::fromJson(s.received.mid(s.received.indexOf("\r\n\r\n") + 4))
                        .object();
        QCOMPARE(json.value("error").toInt(-1), error);
        // Refused long before the end.
        QVERIFY2(s.sent < gib / 8, QByteArray::number(s.sent).constData());
    }
    QCOMPARE(postOver(nam, url, { { "email", "last@example.com" } }).json.value("error"), 0);
}

void tst_DevServerLoad::newClientsAreServed_data()
{
    QTest::addColumn<QString>("load"); // busy: wrk; head, body: a byte a second each
    QTest::addColumn<int>("connections");
    QTest::addColumn<QStringList>("options"); // of the server
    QTest::newRow("1,024 busy connections") << "busy" << 1024 << QStringList();
    QTest::newRow("1,024 busy connections, cap of 512")
            << "busy" << 1024 << QStringList { "--max-connections", "512" };
    QTest::newRow("600 connections trickling heads, cap of 512")
            << "head" << 600 << QStringList { "--max-connections", "512" };
    QTest::newRow("600 connections trickling bodies, cap of 512")
            << "body" << 600 << QStringList { "--max-connections", "512" };
}

// While many connections keep the server busy or trickle their requests, 100 new clients (and
// 6 requests of an ordinary client beside the trickles) are each answered within 2 s.
void tst_DevServerLoad::newClientsAreServed()
{
    QFETCH(QString, load);
    QFETCH(int, connections);
    QFETCH(QStringList, options);
    ServerProcess proc;
    const quint16 port = startProgram(proc, options);
    QVERIFY(port != 0);
    const qint64 pid = proc.process.processId();
    const int held = std::min(connections, options.isEmpty() ? connections : options.at(1).toInt());

    QProcess wrk;
    std::vector<std::unique_ptr<QTcpSocket>> trickles;
    const QByteArray trickled = load == "head"
            ? codeRequest(QStringLiteral("trickle@example.com"))
            : QByteArray("POST /get_varifycode HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Length: 100\r\n\r\n")
                    + QByteArray(100, ' ');
    qsizetype at = load == "head" ? 1 : trickled.indexOf("\r\n\r\n") + 4;
    QTimer trickle;
    if (load == "busy") {
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("wrk"));
        QVERIFY2(!exe.isEmpty(), "wrk is missing: scripts/setup.sh --tests installs it");
        wrk.setChildProcessModifier([]() { raiseFileLimit(); });
        wrk.start(exe,
                  { "-t2", QStringLiteral("-c%1").arg(connections), "-d60s",
                    QStringLiteral("http://127.0.0.1:%1/").arg(port) });
        QVERIFY(wrk.waitForStarted(waitMs));
    } else {
        for (int i = 0; i < connections; ++i) {
            trickles.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *s = trickles.back().get();
            connect(s, &QTcpSocket::connected, s,
                    [s, &trickled, &at]() { s->write(trickled.left(at)); });
            s->connectToHost(QHostAddress::LocalHost, port);
        }
        connect(&trickle, &QTimer::timeout, this, [&]() {
            for (const auto &s : trickles) {
                if (s->state() == QAbstractSocket::ConnectedState)
                    s->write(trickled.mid(at, 1));
            }
            ++at;
        });
        trickle.start(1000);
    }
    QElapsedTimer since;
    since.start();
    const auto stopWrk = qScopeGuard([&wrk]() {
        wrk.kill();
        wrk.waitForFinished(waitMs);
    });
    // The server holds as many as it may, and the load is on: half a second of the server's
    // time spent on wrk's requests, or a byte more trickled on each.
    QTRY_VERIFY_WITH_TIMEOUT(openFiles(pid) >= held, waitMs);
    if (load == "busy") {
        const qint64 before = cpuTicks(pid);
        QTRY_VERIFY_WITH_TIMEOUT(cpuTicks(pid) - before >= sysconf(_SC_CLK_TCK) / 2, waitMs);
    } else {
        const qsizetype first = at;
        QTRY_VERIFY_WITH_TIMEOUT(at > first, waitMs);
    }

    std::vector<std::unique_ptr<NewClient>> clients;
    for (int i = 0; i < 100; ++i)
        clients.push_back(std::make_unique<NewClient>(
                port, codeRequest(QStringLiteral("new%1@example.com").arg(i))));
    QList<QNetworkReply *> replies;
    QElapsedTimer clock;
    clock.start();
    if (load != "busy") {
        for (int i = 0; i < 6; ++i)
            replies << send(
                    nam, QUrl(QStringLiteral("http://127.0.0.1:%1/get_varifycode").arg(port)),
                    "POST", toJson({ { "email", QStringLiteral("normal%1@example.com").arg(i) } }));
    }
    const auto over = [](const std::unique_ptr<NewClient> &c) {
        return c->answeredMs >= 0 || c->socket.state() == QAbstractSocket::UnconnectedState;
    };
    QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(clients.cbegin(), clients.cend(), over)
                    && std::all_of(replies.cbegin(), replies.cend(),
                                   [](QNetworkReply *r) { return r->isFinished(); }),
            waitMs);
    const auto unanswered = std::count_if(clients.cbegin(), clients.cend(),
                                          [](const auto &c) { return c->answeredMs < 0; });
    QCOMPARE(unanswered, 0);
    const qint64 normalMs = clock.elapsed();
    qint64 slowest = 0;
    for (const auto &c : clients)
        slowest = std::max(slowest, c->answeredMs);
    qDebug("the slowest of the new clients was answered after %lld ms", slowest);
    QVERIFY2(slowest <= answerMs, QByteArray::number(slowest).constData());
    for (QNetworkReply *reply : std::as_const(replies)) {
        reply->deleteLater();
        QCOMPARE(resultOf(reply).json.value("error"), int(ReplyCode::Ok));
    }
    if (!replies.isEmpty())
        QVERIFY2(normalMs <= answerMs, QByteArray::number(normalMs).constData());
    if (load != "busy") {
        // Nothing was timed out yet: the room was made for them.
        QVERIFY(at < trickled.size());
        QVERIFY(since.elapsed() < 10 * 1000);
    } else {
        QCOMPARE(wrk.state(), QProcess::Running);
    }
}

void tst_DevServerLoad::slowClientsKeepTheirPlace_data()
{
    QTest::addColumn<int>("pauseMs"); // 0: the whole request at 1 KB/s; else its head, a pause,
                                      // then its body at once
    QTest::newRow("registrations sent at 1 KB/s") << 0;
    QTest::newRow("registrations pausing 300 ms between head and body") << 300;
}

// At the cap of 64, with 300 new connections a second that send nothing, 8 registrations of
// some 2 KB each, sent at 1 KB/s or with a pause between head and body, keep their places and
// are answered: the empty connections are closed to make room, not the honest slow ones.
void tst_DevServerLoad::slowClientsKeepTheirPlace()
{
    QFETCH(int, pauseMs);
    constexpr int slowClients = 8;
    ServerProcess proc;
    const quint16 port = startProgram(proc, { "--max-connections", "64" });
    QVERIFY(port != 0);
    const qint64 pid = proc.process.processId();
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/get_varifycode").arg(port));
    QList<QByteArray> requests;
    for (int i = 0; i < slowClients; ++i) {
        const QString email = QStringLiteral("slow%1@example.com").arg(i);
        QCOMPARE(postOver(nam, url, { { "email", email } }).json.value("error"),
                 int(ReplyCode::Ok));
        const QString code = proc.waitForCode(email);
        QVERIFY(!code.isEmpty());
        const QByteArray body = toJson(registration(QStringLiteral("slow%1").arg(i), email, code))
                + QByteArray(2000, ' ');
        requests << "POST /user_register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/json\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    std::vector<std::unique_ptr<QTcpSocket>> empty;
    QTimer flood;
    connect(&flood, &QTimer::timeout, this, [&]() {
        empty.erase(std::remove_if(empty.begin(), empty.end(),
                                   [](const auto &s) {
                                       return s->state() == QAbstractSocket::UnconnectedState;
                                   }),
                    empty.end());
        for (int i = 0; i < 3; ++i) {
            empty.push_back(std::make_unique<QTcpSocket>());
            empty.back()->connectToHost(QHostAddress::LocalHost, port);
        }
    });
    flood.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(openFiles(pid) >= 64, waitMs);

    struct Slow
    {
        QTcpSocket socket;
        qsizetype sent = 0;
        qint64 pausedAt = -1;
        QByteArray reply;
    };
    std::vector<std::unique_ptr<Slow>> slow;
    for (int i = 0; i < slowClients; ++i) {
        slow.push_back(std::make_unique<Slow>());
        Slow *s = slow.back().get();
        connect(&s->socket, &QTcpSocket::readyRead, this,
                [s]() { s->reply += s->socket.readAll(); });
        s->socket.connectToHost(QHostAddress::LocalHost, port);
    }
    QElapsedTimer clock;
    clock.start();
    QTimer send;
    connect(&send, &QTimer::timeout, this, [&]() {
        for (int i = 0; i < slowClients; ++i) {
            Slow &s = *slow.at(i);
            const QByteArray &request = requests.at(i);
            if (s.socket.state() != QAbstractSocket::ConnectedState || s.sent == request.size())
                continue;
            qsizetype piece = 10; // every 10 ms: 1 KB/s
            if (pauseMs > 0) {
                const qsizetype head = request.indexOf("\r\n\r\n") + 4;
                if (s.sent == head && s.pausedAt < 0)
                    s.pausedAt = clock.elapsed();
                if (s.sent == head && clock.elapsed() - s.pausedAt < pauseMs)
                    continue;
                piece = s.sent < head ? head : request.size() - head;
            }
            s.sent += s.socket.write(request.mid(s.sent, piece));
        }
    });
    send.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(slow.cbegin(), slow.cend(),
                                         [](const auto &s) {
                                             return s->reply.endsWith('}')
                                                     || s->socket.state()
                                                     == QAbstractSocket::UnconnectedState;
                                         }),
                             waitMs);
    flood.stop();
    qDebug("all answered after %lld ms, %zu connections of the flood open", clock.elapsed(),
           empty.size());
    int answered = 0;
    for (int i = 0; i < slowClients; ++i) {
        const QByteArray &reply = slow.at(i)->reply;
        if (reply.contains(R"("error":0,)"))
            ++answered;
        else
            qWarning("%d: sent %lld, %s (%s)", i, qint64(slow.at(i)->sent), reply.constData(),
                     qPrintable(slow.at(i)->socket.errorString()));
    }
    QVERIFY2(proc.process.state() == QProcess::Running, proc.errors().constData());
    QCOMPARE(answered, slowClients);
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder).size(), slowClients);
}

VELMORA_TEST_MAIN(tst_DevServerLoad)
#include "tst_devserver_load.moc"
