#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The registered accounts, in an SQLite file. Passwords are kept only as salted PBKDF2 keys.
class AccountStore final
{
    Q_DISABLE_COPY_MOVE(AccountStore)

public:
    static constexpr int pbkdf2Iterations = 100000;
    static constexpr int saltBytes = 16;
    static constexpr int keyBytes = 32;

    enum class AddResult { Added, UserTaken, EmailTaken, Failed };

    AccountStore();
    ~AccountStore();

    // Creates the file, its folder and the table as needed, readable by the owner alone; false
    // with a reason otherwise, also for a file that is damaged or cannot be written.
    bool open(const QString &path, QString *error);

    // Checks the names before the costly key derivation; the UNIQUE constraints are the real
    // guard, for another process writing the same file.
    AddResult add(const QString &user, const QString &email, const QString &password);

    // add() in steps, for a caller that derives the key elsewhere: the names first (nothing
    // when both are free), then the row. insert() answers a lost race with the name taken.
    std::optional<AddResult> checkNames(const QString &user, const QString &email);
    AddResult insert(const QString &user, const QString &email, const QByteArray &salt,
                     const QByteArray &key);

    // Safe on any thread.
    static QByteArray newSalt();
    // PBKDF2-HMAC-SHA256 of the password's UTF-8, pbkdf2Iterations rounds, keyBytes long; empty
    // if the library fails. Safe on any thread.
    static QByteArray deriveKey(const QString &password, const QByteArray &salt);
    // SQLite's message for the last failure of add().
    QString lastError() const { return failure; }

private:
    enum class Lookup { Absent, Present, Failed };
    Lookup find(const QString &sql, const QString &value);

    QString connectionName;
    QString failure;
    bool opened = false;
};
