#include "accountstore.h"

#include <QAtomicInteger>
#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <array>
#include <optional>

namespace {

QByteArray randomSalt()
{
    // Filled as words, not through a cast of the byte array's storage.
    static_assert(AccountStore::saltBytes % sizeof(quint32) == 0);
    std::array<quint32, AccountStore::saltBytes / sizeof(quint32)> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.data()), AccountStore::saltBytes);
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
    if (!QDir().mkpath(info.absolutePath())) {
        *error = QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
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
        *error = query.lastError().text();
        db.close();
        return false;
    }
    opened = true;
    return true;
}

AccountStore::Lookup AccountStore::find(const QString &sql, const QString &value) const
{
    QSqlQuery query(QSqlDatabase::database(connectionName, false));
    query.prepare(sql);
    query.addBindValue(value);
    if (!query.exec())
        return Lookup::Failed;
    return query.next() ? Lookup::Present : Lookup::Absent;
}

AccountStore::AddResult AccountStore::add(const QString &user, const QString &email,
                                          const QString &password)
{
    if (!opened)
        return AddResult::Failed;
    const auto taken = [this, &user, &email]() -> std::optional<AddResult> {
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
    };
    if (const auto refusal = taken())
        return *refusal;

    const QByteArray salt = randomSalt();
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(
            QCryptographicHash::Sha256, password.toUtf8(), salt, pbkdf2Iterations, keyBytes);
    QSqlQuery query(QSqlDatabase::database(connectionName, false));
    query.prepare(
            QStringLiteral("INSERT INTO accounts (user, email, salt, hash, iterations, created) "
                           "VALUES (?, ?, ?, ?, ?, ?)"));
    query.addBindValue(user);
    query.addBindValue(email);
    query.addBindValue(salt);
    query.addBindValue(key);
    query.addBindValue(pbkdf2Iterations);
    query.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    if (query.exec())
        return AddResult::Added;
    // Lost a race with another writer of the file: say which name it took.
    return taken().value_or(AddResult::Failed);
}
