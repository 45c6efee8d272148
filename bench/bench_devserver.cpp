// The development server's own costs, in process, on an injected clock:
//   - PBKDF2 keys per second on one pinned core;
//   - server time per code request with 1k, 10k and 100k codes held, in the steady state where
//     each new code pushes an hour-old one out;
//   - per registration with 10, 10k and 100k accounts stored, the key aside: the event loop's
//     time (its checks), and the writer's: one commit alone, and per account in a group;
//   - resident memory along 400,000 code requests spread over four hours.
// And, alone, the yardstick for registrations per second: PBKDF2 keys per second on a pool made
// as the server makes its hashing pool (its threads, its priority), every thread busy:
//   bench_devserver                   the costs
//   bench_devserver brief             each cost once at its smallest size, to show it runs
//   bench_devserver yardstick SECONDS  "yardstick KEYS_PER_S THREADS"
// Prints lines of "name value..." for bench/run.sh.

#include "accountstore.h"
#include "devserver.h"
#include "residentmemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QVariant>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#ifdef Q_OS_LINUX
#  include <sched.h>
#endif

namespace {

[[noreturn]] void die(const QString &what)
{
    std::fprintf(stderr, "bench_devserver: %s\n", qPrintable(what));
    std::exit(1);
}

QByteArray json(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// A server on a fresh account file with a clock the caller moves.
struct Bench
{
    QTemporaryDir dir;
    qint64 now = 0;
    std::unique_ptr<DevServer> server;
    QHash<QString, QString> codes;

    Bench()
    {
        server = std::make_unique<DevServer>([this]() { return now; });
        QString error;
        if (!server->openStore(dir.filePath(QStringLiteral("accounts.sqlite")), &error))
            die(error);
        QObject::connect(
                server.get(), &DevServer::codeIssued, server.get(),
                [this](const QString &email, const QString &code) { codes.insert(email, code); });
    }

    void askCode(const QString &email)
    {
        const DevServer::Reply r = server->handle(DevServer::Method::Post, u"/get_varifycode",
                                                  json({ { "email", email } }));
        if (r.body.value("error").toInt(-1) != 0)
            die(QStringLiteral("code for %1 refused").arg(email));
    }

    // Accounts put straight into the file, as many earlier registrations would have left them.
    void fillAccounts(int count)
    {
        const QString name = QStringLiteral("bench_filler");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dir.filePath(QStringLiteral("accounts.sqlite")));
            if (!db.open())
                die(db.lastError().text());
            QSqlQuery q(db);
            q.exec(QStringLiteral("BEGIN"));
            q.prepare(QStringLiteral("INSERT INTO accounts (user, email, salt, hash, iterations, "
                                     "created) VALUES (?, ?, ?, ?, 100000, 'then')"));
            for (int i = 0; i < count; ++i) {
                q.addBindValue(QStringLiteral("stored%1").arg(i));
                q.addBindValue(QStringLiteral("stored%1@example.com").arg(i));
                q.addBindValue(AccountStore::newSalt());
                q.addBindValue(QByteArray(AccountStore::keyBytes, 'k'));
                if (!q.exec())
                    die(q.lastError().text());
            }
            if (!q.exec(QStringLiteral("COMMIT")))
                die(q.lastError().text());
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
};

void pbkdf2Rate(int keys)
{
#ifdef Q_OS_LINUX
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);
#endif
    const QByteArray salt = AccountStore::newSalt();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < keys; ++i) {
        if (AccountStore::deriveKey(QStringLiteral("pw-%1").arg(i), salt).isEmpty())
            die(QStringLiteral("no key"));
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("pbkdf2_single_core %.1f %.2f\n", keys / seconds, seconds / keys * 1e3);
#ifdef Q_OS_LINUX
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        CPU_SET(c, &all);
    sched_setaffinity(0, sizeof(all), &all);
#endif
}

// Steady state: held codes spread over the hour, each new one pushing the oldest out.
void codeCost(int held)
{
    Bench b;
    const qint64 step = VerificationCodes::retentionMs / held;
    for (int i = 0; i < held; ++i) {
        b.now = i * step;
        b.askCode(QStringLiteral("held%1@example.com").arg(i));
    }
    constexpr int timed = 5000;
    QElapsedTimer timer;
    timer.start();
    for (int i = held; i < held + timed; ++i) {
        b.now = i * step;
        b.askCode(QStringLiteral("held%1@example.com").arg(i));
    }
    const double us = double(timer.nsecsElapsed()) / 1e3 / timed;
    std::printf("cost_code_held %d %.1f %lld\n", held, us, qlonglong(b.server->heldCodes()));
}

// A registration's cost apart from the key, which is the same whatever is stored:
// handleUntilKey() on the event loop (parsing, the code, the names looked up), then the writer's
// commit, for one account alone and per account for a group written at once.
void registrationCost(int stored)
{
    Bench b;
    b.fillAccounts(stored);
    const int grouped = b.server->maxPendingKeys();
    const int timed = 100 + grouped;
    for (int i = 0; i < timed; ++i)
        b.askCode(QStringLiteral("new%1@example.com").arg(i));
    const auto untilKey = [&b](int i) {
        const QString email = QStringLiteral("new%1@example.com").arg(i);
        auto step = b.server->handleUntilKey(DevServer::Method::Post, u"/user_register",
                                             json({ { "user", QStringLiteral("new%1").arg(i) },
                                                    { "email", email },
                                                    { "passwd", "pw-1" },
                                                    { "confirm", "pw-1" },
                                                    { "varifycode", b.codes.value(email) } }));
        if (!std::holds_alternative<DevServer::Registration>(step))
            die(QStringLiteral("registration %1 refused").arg(i));
        return std::get<DevServer::Registration>(std::move(step));
    };
    const DevServer::Key key { AccountStore::newSalt(), QByteArray(AccountStore::keyBytes, 'k') };
    qint64 untilKeyNs = 0;
    QElapsedTimer timer;
    QElapsedTimer commits;
    qint64 aloneNs = 0;
    for (int i = 0; i < 100; ++i) {
        timer.start();
        const DevServer::Registration registration = untilKey(i);
        untilKeyNs += timer.nsecsElapsed();
        commits.start();
        if (b.server->storeAccountNow(registration, key).body.value("error").toInt(-1) != 0)
            die(QStringLiteral("registration %1 not stored").arg(i));
        aloneNs += commits.nsecsElapsed();
    }
    std::vector<DevServer::Registration> group;
    for (int i = 100; i < timed; ++i)
        group.push_back(untilKey(i));
    int done = 0;
    commits.start();
    for (const DevServer::Registration &registration : group) {
        b.server->storeAccount(registration, key, [&done](const DevServer::Reply &reply) {
            if (reply.body.value("error").toInt(-1) != 0)
                die(QStringLiteral("a registration of the group was not stored"));
            ++done;
        });
    }
    while (done < grouped)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double groupedUs = double(commits.nsecsElapsed()) / 1e3 / grouped;
    std::printf("cost_register_stored %d %.1f %.2f %.1f %d\n", stored,
                double(untilKeyNs) / 1e3 / 100, double(aloneNs) / 1e6 / 100, groupedUs, grouped);
}

// Code requests 36 ms apart, 400,000 of them over four hours: the table, and with it the
// memory, stops growing after the first hour.
void memoryOverTime(int total)
{
    Bench b;
    constexpr qint64 step = 36;
    std::printf("rss_before_mib %.1f\n", residentMiB());
    for (int i = 1; i <= total; ++i) {
        b.now = i * step;
        b.askCode(QStringLiteral("long%1@example.com").arg(i));
        // The codes are not needed here, only the table.
        if (i % 1000 == 0)
            b.codes.clear();
        if (i % 50000 == 0)
            std::printf("rss_after_requests %d %.1f %lld\n", i, residentMiB(),
                        qlonglong(b.server->heldCodes()));
    }
}

// Every thread of a pool made as the server's derives keys, one after the other, for the time
// given; the keys finished within it count.
void yardstick(int seconds)
{
    QThreadPool pool;
    DevServer::prepareHashingPool(&pool);
    const int threads = pool.maxThreadCount();
    std::atomic<bool> stop { false };
    std::atomic<qint64> keys { 0 };
    QElapsedTimer timer;
    timer.start();
    const qint64 endNs = qint64(seconds) * 1000000000;
    for (int t = 0; t < threads; ++t) {
        pool.start([&]() {
            const QByteArray salt = AccountStore::newSalt();
            for (int i = 0; !stop.load(); ++i) {
                if (AccountStore::deriveKey(QStringLiteral("pw-%1").arg(i), salt).isEmpty())
                    die(QStringLiteral("no key"));
                if (timer.nsecsElapsed() <= endNs)
                    keys.fetch_add(1);
            }
        });
    }
    QThread::msleep(ulong(seconds) * 1000);
    stop.store(true);
    pool.waitForDone();
    std::printf("yardstick %.1f %d\n", double(keys.load()) / seconds, threads);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "yardstick") == 0) {
        const int seconds = QByteArray(argv[2]).toInt();
        if (seconds < 1)
            die(QStringLiteral("yardstick SECONDS takes a whole number of seconds"));
        yardstick(seconds);
        return 0;
    }
    const bool brief = argc == 2 && qstrcmp(argv[1], "brief") == 0;
    if (argc > 1 && !brief)
        die(QStringLiteral("usage: bench_devserver [brief | yardstick SECONDS]"));
    pbkdf2Rate(brief ? 5 : 100);
    for (int held : brief ? QList<int> { 1000 } : QList<int> { 1000, 10000, 100000 })
        codeCost(held);
    for (int stored : brief ? QList<int> { 10 } : QList<int> { 10, 10000, 100000 })
        registrationCost(stored);
    memoryOverTime(brief ? 50000 : 400000);
    return 0;
}
