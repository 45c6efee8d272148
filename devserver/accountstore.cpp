#include "accountstore.h"

#include <QAtomicInteger>
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#ifdef Q_OS_UNIX
#  include <cerrno>
#  include <cstring>
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

QByteArray AccountStore::newSalt()
{
    // Filled as words, not through a cast of the byte array's storage.
    static_assert(AccountStore::saltBytes % sizeof(quint32) == 0);
    std::array<quint32, AccountStore::saltBytes / sizeof(quint32)> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.data()), AccountStore::saltBytes);
}

QByteArray AccountStore::deriveKey(const QString &password, const QByteArray &salt)
{
    const QByteArray utf8 = password.toUtf8();
    QByteArray key(keyBytes, Qt::Uninitialized);
    const bool made = PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()),
                                        reinterpret_cast<const unsigned char *>(salt.constData()),
                                        int(salt.size()), pbkdf2Iterations, EVP_sha256(), keyBytes,
                                        reinterpret_cast<unsigned char *>(key.data()))
            == 1;
    // OpenSSL frees a thread's own state (its error queue) when the thread ends, but Qt 6.4's
    // threads are detached, and one can still be ending after its pool's wait when the process
    // exits and OpenSSL has cleaned up: the state is lost. A key leaves none behind instead; the
    // next one sets it up again, in microseconds against the key's milliseconds.
    OPENSSL_thread_stop();
    return made ? key : QByteArray();
}

namespace {

// SQLite's own words, without Qt's "Unable to execute statement" around them.
QString messageOf(const QSqlError &error)
{
    return error.databaseText().isEmpty() ? error.text() : error.databaseText();
}

// What stops the server using the file, in SQLite's words.
QString reasonOf(const QSqlError &error)
{
    constexpr int sqliteReadOnly = 8; // SQLITE_READONLY, below the extended codes
    if ((error.nativeErrorCode().toInt() & 0xff) == sqliteReadOnly)
        return QStringLiteral("the file cannot be written (%1)").arg(messageOf(error));
    return messageOf(error);
}

// Whether the statement's one value is the one wanted; if not, in *got what it was instead, or
// SQLite's message.
bool answers(QSqlQuery &query, const char *sql, const char *wanted, QString *got)
{
    if (query.exec(QString::fromLatin1(sql)) && query.next()
        && query.value(0).toString() == QLatin1String(wanted)) {
        query.finish();
        return true;
    }
    *got = query.isActive() && query.isValid() ? query.value(0).toString()
                                               : messageOf(query.lastError());
    return false;
}

QString newConnectionName()
{
    // Several stores may live in one process (tests do); each needs its own connections.
    static QAtomicInteger<quint32> counter;
    return QStringLiteral("velmora-devserver-%1").arg(counter.fetchAndAddRelaxed(1));
}

// The folders that are missing, each created for the owner alone. Existing ones are left as
// they are.
bool makeFolders(const QString &path)
{
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).dir().absolutePath();
    if (parent == path || !makeFolders(parent))
        return false;
    return QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
            || QFileInfo(path).isDir();
}

#ifdef Q_OS_UNIX
QString octal(mode_t mode)
{
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

// Whoever else can write the folder can put a link of theirs, or a file, where the account file
// goes.
bool folderIsSafe(const QString &folder, QString *error)
{
    struct stat st;
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0) {
        *error = QStringLiteral("cannot look at the folder %1 (%2)")
                         .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *error = QStringLiteral("the folder %1 belongs to another user (uid %2): the account "
                                "file must be in a folder of this user's own")
                         .arg(folder)
                         .arg(st.st_uid);
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = QStringLiteral("others can write the folder %1 (mode %2), and could put a link "
                                "or a file of theirs in the account file's place: use a folder "
                                "of this user's alone (chmod go-w)")
                         .arg(folder, octal(st.st_mode));
        return false;
    }
    return true;
}
#endif

// The account file as a plain file of its own, created empty (an empty database) for the owner
// alone if missing; never through a link. SQLite gives its other files the file's own mode.
bool makeFile(const QString &path, QString *error)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *error = errno == ELOOP
                ? QStringLiteral("it is a symbolic link, and the server does not follow one to "
                                 "its account file")
                : QStringLiteral("cannot create the file (%1)")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st;
    const bool statted = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!statted || !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("it is not a plain file");
        return false;
    }
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        *error = QStringLiteral("others may read or write it (mode %1): it holds the accounts' "
                                "salts and keys (chmod 600 it)")
                         .arg(octal(st.st_mode));
        return false;
    }
    return true;
#else
    if (QFileInfo::exists(path))
        return true;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner)
        || QFileInfo::exists(path))
        return true;
    *error = QStringLiteral("cannot create the file");
    return false;
#endif
}

enum class Lookup { Absent, Present, Failed };

Lookup find(const QSqlDatabase &db, const char *sql, const QString &value, QString *failure)
{
    QSqlQuery query(db);
    // A missing table shows at prepare(); exec() would only say the parameters do not match.
    if (!query.prepare(QString::fromLatin1(sql))) {
        *failure = messageOf(query.lastError());
        return Lookup::Failed;
    }
    query.addBindValue(value);
    if (!query.exec()) {
        *failure = messageOf(query.lastError());
        return Lookup::Failed;
    }
    return query.next() ? Lookup::Present : Lookup::Absent;
}

// Which name is taken, nothing when both are free.
std::optional<AccountStore::AddResult> takenName(const QSqlDatabase &db, const QString &user,
                                                 const QString &email, QString *failure)
{
    using AddResult = AccountStore::AddResult;
    struct Name
    {
        const char *sql;
        const QString &value;
        AddResult ifPresent;
    };
    for (const Name &name :
         { Name { "SELECT 1 FROM accounts WHERE user = ?", user, AddResult::UserTaken },
           Name { "SELECT 1 FROM accounts WHERE email = ?", email, AddResult::EmailTaken } }) {
        switch (find(db, name.sql, name.value, failure)) {
        case Lookup::Present:
            return name.ifPresent;
        case Lookup::Failed:
            return AddResult::Failed;
        case Lookup::Absent:
            break;
        }
    }
    return std::nullopt;
}

} // namespace

// The account file and its log, held open as the server found them, so that a commit can tell
// whether their paths still lead to them: one written to a file that is no longer at its path
// (its folder removed, another file put in its place) would be lost with it. Only POSIX lets an
// open file go; Windows refuses to delete or replace a file SQLite has open.
class AccountStore::FilesInPlace final
{
    Q_DISABLE_COPY_MOVE(FilesInPlace)

public:
    FilesInPlace() = default;
    // Only once SQLite has closed them: closing a descriptor of a file drops every POSIX lock
    // the process holds on it, SQLite's included.
    ~FilesInPlace()
    {
#ifdef Q_OS_UNIX
        for (const Held &file : files) {
            if (file.fd >= 0)
                ::close(file.fd);
        }
#endif
    }

    // The file at path and its log, once SQLite has opened both (in write-ahead-log mode).
    bool hold(const QString &path, QString *error)
    {
#ifdef Q_OS_UNIX
        files[0].path = path;
        files[0].what = "the account file";
        files[1].path = path + QStringLiteral("-wal");
        files[1].what = "the account file's log";
        for (Held &file : files) {
            file.fd = ::open(QFile::encodeName(file.path).constData(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (file.fd < 0) {
                *error = QStringLiteral("cannot open %1 (%2)")
                                 .arg(file.path, QString::fromLocal8Bit(std::strerror(errno)));
                return false;
            }
        }
#else
        Q_UNUSED(path);
        Q_UNUSED(error);
#endif
        return true;
    }

    // Empty while both paths lead to the files held, or why not.
    QString moved() const
    {
#ifdef Q_OS_UNIX
        for (const Held &file : files) {
            struct stat held;
            struct stat atPath;
            if (::fstat(file.fd, &held) != 0)
                return refusal(file, QStringLiteral("cannot be looked at"));
            if (::lstat(QFile::encodeName(file.path).constData(), &atPath) != 0) {
                if (errno == ENOENT || errno == ENOTDIR)
                    return refusal(file, QStringLiteral("is gone"));
                return refusal(file,
                               QStringLiteral("cannot be looked at (%1)")
                                       .arg(QString::fromLocal8Bit(std::strerror(errno))));
            }
            if (atPath.st_dev != held.st_dev || atPath.st_ino != held.st_ino)
                return refusal(file,
                               QStringLiteral("is another file than the one the server has open"));
        }
#endif
        return {};
    }

private:
    struct Held
    {
        QString path;
        const char *what = "";
        int fd = -1;
    };

    static QString refusal(const Held &file, const QString &state)
    {
        return QStringLiteral("%1 %2 %3: accounts written to it now would be lost, so "
                              "registrations are refused until it is back in its place or the "
                              "server is restarted")
                .arg(QLatin1String(file.what), file.path, state);
    }

    std::array<Held, 2> files;
};

// One connection of its own, on a thread of its own.
class AccountStore::Writer final
{
    Q_DISABLE_COPY_MOVE(Writer)

public:
    Writer(QString path, const FilesInPlace &files)
        : path(std::move(path)), connectionName(newConnectionName()), files(files)
    {
    }

    ~Writer()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        if (thread.joinable())
            thread.join();
    }

    // Empty once the writer's connection is open and ready, or SQLite's reason.
    QString start()
    {
        std::promise<QString> opened;
        std::future<QString> result = opened.get_future();
        thread = std::thread([this, opened = std::move(opened)]() mutable { run(opened); });
        return result.get();
    }

    void push(Row row, std::function<void(const Outcome &)> done)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back({ std::move(row), std::move(done) });
        }
        wake.notify_one();
    }

private:
    struct Job
    {
        Row row;
        std::function<void(const Outcome &)> done;
    };

    void run(std::promise<QString> &opened)
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
            QSqlQuery query(db);
            // In WAL mode, FULL syncs the log at every commit: a commit that returned is on the
            // disk, through a power cut too.
            if (!db.open() || !query.exec(QStringLiteral("PRAGMA synchronous = FULL"))) {
                const QString reason =
                        db.isOpen() ? messageOf(query.lastError()) : messageOf(db.lastError());
                query = QSqlQuery();
                db.close();
                opened.set_value(reason);
            } else {
                query = QSqlQuery();
                opened.set_value(QString());
                serve(db);
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(connectionName);
    }

    void serve(const QSqlDatabase &db)
    {
        for (;;) {
            std::vector<Job> group;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this]() { return stopping || !jobs.empty(); });
                if (jobs.empty())
                    return; // stopping, with nothing left to write
                group.swap(jobs);
            }
            const std::vector<Outcome> outcomes = commit(db, group);
            for (std::size_t i = 0; i < group.size(); ++i)
                group[i].done(outcomes[i]);
        }
    }

    // The rows in one transaction; a row whose name is taken meanwhile is answered so, and the
    // others go on.
    std::vector<Outcome> commit(const QSqlDatabase &db, const std::vector<Job> &group) const
    {
        std::vector<Outcome> outcomes(group.size());
        const auto failAll = [&outcomes](const QString &failure) {
            for (Outcome &o : outcomes)
                o = { AddResult::Failed, failure };
        };
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            failAll(messageOf(query.lastError()));
            return outcomes;
        }
        if (!query.prepare(QStringLiteral(
                    "INSERT INTO accounts (user, email, salt, hash, iterations, created) "
                    "VALUES (?, ?, ?, ?, ?, ?)"))) {
            failAll(messageOf(query.lastError()));
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return outcomes;
        }
        const QString created = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
        for (std::size_t i = 0; i < group.size(); ++i) {
            const Row &row = group[i].row;
            if (row.key.size() != keyBytes) {
                outcomes[i] = { AddResult::Failed, QStringLiteral("the key derivation failed") };
                continue;
            }
            query.addBindValue(row.user);
            query.addBindValue(row.email);
            query.addBindValue(row.salt);
            query.addBindValue(row.key);
            query.addBindValue(pbkdf2Iterations);
            query.addBindValue(created);
            if (query.exec()) {
                outcomes[i] = { AddResult::Added, QString() };
                continue;
            }
            // Lost a race with another registration or another writer of the file: say which
            // name it took. Otherwise the insert failed, unless the lookups did too. Only this
            // statement is undone.
            const QString insertFailure = messageOf(query.lastError());
            QString lookupFailure;
            const auto taken = takenName(db, row.user, row.email, &lookupFailure);
            outcomes[i] = taken ? Outcome { *taken, lookupFailure }
                                : Outcome { AddResult::Failed, insertFailure };
        }
        query.finish();
        // Nothing is committed to a file that has left its path, nor acknowledged if it left
        // during the commit.
        if (const QString moved = files.moved(); !moved.isEmpty()) {
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            failAll(moved);
        } else if (!query.exec(QStringLiteral("COMMIT"))) {
            const QString failure = messageOf(query.lastError());
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            for (Outcome &o : outcomes) {
                if (o.result == AddResult::Added)
                    o = { AddResult::Failed, failure };
            }
        } else if (const QString movedMeanwhile = files.moved(); !movedMeanwhile.isEmpty()) {
            failAll(movedMeanwhile);
        }
        return outcomes;
    }

    const QString path;
    const QString connectionName;
    const FilesInPlace &files;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Job> jobs;
    bool stopping = false;
};

AccountStore::AccountStore()
    : connectionName(newConnectionName()), files(std::make_unique<FilesInPlace>())
{
}

AccountStore::~AccountStore()
{
    writer.reset();
    if (QSqlDatabase::contains(connectionName)) {
        QSqlDatabase::database(connectionName, false).close();
        QSqlDatabase::removeDatabase(connectionName);
    }
    files.reset(); // after SQLite's connections
}

bool AccountStore::open(const QString &path, QString *error)
{
    const QFileInfo info(path);
    if (!makeFolders(info.absolutePath())) {
        *error = QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
        return false;
    }
#ifdef Q_OS_UNIX
    if (!folderIsSafe(info.absolutePath(), error))
        return false;
#endif
    if (!makeFile(info.absoluteFilePath(), error))
        return false;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(info.absoluteFilePath());
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    const auto fail = [&](const QString &reason) {
        *error = reason;
        query = QSqlQuery();
        db.close();
        return false;
    };
    const bool created = query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS accounts ("
                                                   "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                                   "user TEXT NOT NULL UNIQUE, "
                                                   "email TEXT NOT NULL UNIQUE, "
                                                   "salt BLOB NOT NULL, "
                                                   "hash BLOB NOT NULL, "
                                                   "iterations INTEGER NOT NULL, "
                                                   "created TEXT NOT NULL)"));
    if (!created)
        return fail(reasonOf(query.lastError()));
    // Better no server than new accounts in a damaged file.
    QString answer;
    if (!answers(query, "PRAGMA quick_check", "ok", &answer))
        return fail(QStringLiteral("the file is damaged (quick_check: %1)").arg(answer));
    // A read-only file opens without complaint; only a write tells. This one is undone.
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))
        || !query.exec(QStringLiteral("CREATE TABLE velmora_write_probe (x)"))) {
        const QString reason =
                QStringLiteral("the file cannot be written (%1)").arg(messageOf(query.lastError()));
        query.exec(QStringLiteral("ROLLBACK"));
        return fail(reason);
    }
    query.exec(QStringLiteral("ROLLBACK"));
    // Readers on the event loop then never wait for the writer's commit, nor it for them. The
    // mode stays with the file.
    if (!answers(query, "PRAGMA journal_mode = WAL", "wal", &answer))
        return fail(QStringLiteral("the file cannot be switched to write-ahead logging (%1)")
                            .arg(answer));
    // The log appears with the first read in that mode, and stays until the last connection
    // closes.
    if (!query.exec(QStringLiteral("SELECT 1 FROM accounts LIMIT 1")))
        return fail(messageOf(query.lastError()));
    query.finish();
    if (!files->hold(info.absoluteFilePath(), &answer))
        return fail(answer);
    writer = std::make_unique<Writer>(info.absoluteFilePath(), *files);
    if (const QString reason = writer->start(); !reason.isEmpty()) {
        writer.reset();
        return fail(QStringLiteral("the writer cannot open the file (%1)").arg(reason));
    }
    opened = true;
    return true;
}

std::optional<AccountStore::AddResult> AccountStore::checkNames(const QString &user,
                                                                const QString &email)
{
    if (!opened) {
        failure = QStringLiteral("the account file is not open");
        return AddResult::Failed;
    }
    return takenName(QSqlDatabase::database(connectionName, false), user, email, &failure);
}

void AccountStore::insertLater(Row row, std::function<void(const Outcome &)> done)
{
    if (!writer) {
        done({ AddResult::Failed, QStringLiteral("the account file is not open") });
        return;
    }
    writer->push(std::move(row), std::move(done));
}

AccountStore::Outcome AccountStore::insert(Row row)
{
    std::promise<Outcome> stored;
    std::future<Outcome> outcome = stored.get_future();
    insertLater(std::move(row), [&stored](const Outcome &o) { stored.set_value(o); });
    return outcome.get();
}
