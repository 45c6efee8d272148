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

#include <openssl/evp.h>

#include <array>
#include <optional>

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
    if (PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()),
                          reinterpret_cast<const unsigned char *>(salt.constData()),
                          int(salt.size()), pbkdf2Iterations, EVP_sha256(), keyBytes,
                          reinterpret_cast<unsigned char *>(key.data()))
        != 1)
        return {};
    return key;
}

namespace {

// SQLite's own words, without Qt's "Unable to execute statement" around them.
QString messageOf(const QSqlError &error)
{
    return error.databaseText().isEmpty() ? error.text() : error.databaseText();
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

// An empty file is an empty database. SQLite gives the journal the file's own mode.
bool makeFile(const QString &path)
{
    if (QFileInfo::exists(path))
        return true;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                     QFile::ReadOwner | QFile::WriteOwner)
            || QFileInfo::exists(path);
}

} // namespace

AccountStore::AccountStore()
{
    // Several stores may live in one process (tests do); each needs its own connection.
    static QAtomicInteger<quint32> counter;
    connectionName = QStringLiteral("velmora-devserver-%1").arg(counter.fetchAndAddRelaxed(1));
}

AccountStore::~AccountStore()
{
    if (QSqlDatabase::contains(connectionName)) {
        QSqlDatabase::database(connectionName, false).close();
        QSqlDatabase::removeDatabase(connectionName);
    }
}

bool AccountStore::open(const QString &path, QString *error)
{
    const QFileInfo info(path);
    if (!makeFolders(info.absolutePath())) {
        *error = QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
        return false;
    }
    if (!makeFile(info.absoluteFilePath())) {
        *error = QStringLiteral("cannot create the file");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(info.absoluteFilePath());
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    const bool created = query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS accounts ("
                                                   "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                                   "user TEXT NOT NULL UNIQUE, "
                                                   "email TEXT NOT NULL UNIQUE, "
                                                   "salt BLOB NOT NULL, "
                                                   "hash BLOB NOT NULL, "
                                                   "iterations INTEGER NOT NULL, "
                                                   "created TEXT NOT NULL)"));
    if (!created) {
        *error = messageOf(query.lastError());
        db.close();
        return false;
    }
    // Better no server than new accounts in a damaged file.
    if (!query.exec(QStringLiteral("PRAGMA quick_check")) || !query.next()
        || query.value(0).toString() != QLatin1String("ok")) {
        *error = QStringLiteral("the file is damaged (quick_check: %1)")
                         .arg(query.isActive() && query.isValid() ? query.value(0).toString()
                                                                  : messageOf(query.lastError()));
        db.close();
        return false;
    }
    query.finish();
    // A read-only file opens without complaint; only a write tells. This one is undone.
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))
        || !query.exec(QStringLiteral("CREATE TABLE velmora_write_probe (x)"))) {
        *error =
                QStringLiteral("the file cannot be written (%1)").arg(messageOf(query.lastError()));
        query.exec(QStringLiteral("ROLLBACK"));
        db.close();
        return false;
    }
    query.exec(QStringLiteral("ROLLBACK"));
    opened = true;
    return true;
}

AccountStore::Lookup AccountStore::find(const QString &sql, const QString &value)
{
    QSqlQuery query(QSqlDatabase::database(connectionName, false));
    // A missing table shows at prepare(); exec() would only say the parameters do not match.
    if (!query.prepare(sql)) {
        failure = messageOf(query.lastError());
        return Lookup::Failed;
    }
    query.addBindValue(value);
    if (!query.exec()) {
        failure = messageOf(query.lastError());
        return Lookup::Failed;
    }
    return query.next() ? Lookup::Present : Lookup::Absent;
}

AccountStore::AddResult AccountStore::add(const QString &user, const QString &email,
                                          const QString &password)
{
    if (const auto refusal = checkNames(user, email))
        return *refusal;
    const QByteArray salt = newSalt();
    return insert(user, email, salt, deriveKey(password, salt));
}

std::optional<AccountStore::AddResult> AccountStore::checkNames(const QString &user,
                                                                const QString &email)
{
    if (!opened) {
        failure = QStringLiteral("the account file is not open");
        return AddResult::Failed;
    }
    struct Name
    {
        const char *sql;
        const QString &value;
        AddResult ifPresent;
    };
    for (const Name &name :
         { Name { "SELECT 1 FROM accounts WHERE user = ?", user, AddResult::UserTaken },
           Name { "SELECT 1 FROM accounts WHERE email = ?", email, AddResult::EmailTaken } }) {
        switch (find(QString::fromLatin1(name.sql), name.value)) {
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

AccountStore::AddResult AccountStore::insert(const QString &user, const QString &email,
                                             const QByteArray &salt, const QByteArray &key)
{
    if (!opened) {
        failure = QStringLiteral("the account file is not open");
        return AddResult::Failed;
    }
    if (key.size() != keyBytes) {
        failure = QStringLiteral("the key derivation failed");
        return AddResult::Failed;
    }
    QSqlQuery query(QSqlDatabase::database(connectionName, false));
    if (!query.prepare(QStringLiteral(
                "INSERT INTO accounts (user, email, salt, hash, iterations, created) "
                "VALUES (?, ?, ?, ?, ?, ?)"))) {
        failure = messageOf(query.lastError());
        return AddResult::Failed;
    }
    query.addBindValue(user);
    query.addBindValue(email);
    query.addBindValue(salt);
    query.addBindValue(key);
    query.addBindValue(pbkdf2Iterations);
    query.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    if (query.exec())
        return AddResult::Added;
    // Lost a race with another registration or another writer of the file: say which name it
    // took. Otherwise the insert failed, unless the lookups did too.
    const QString insertFailure = messageOf(query.lastError());
    const auto taken = checkNames(user, email);
    if (!taken)
        failure = insertFailure;
    return taken.value_or(AddResult::Failed);
}
