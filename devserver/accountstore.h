#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The registered accounts, in an SQLite file. Passwords are kept only as salted PBKDF2 keys.
// Reads run on the thread that opened the store; every write runs on a writer thread of its own,
// in groups: what was asked for while one commit was being synced goes into the next, which
// makes one commit and one sync for the whole group.
class AccountStore final
{
    Q_DISABLE_COPY_MOVE(AccountStore)

public:
    static constexpr int pbkdf2Iterations = 100000;
    static constexpr int saltBytes = 16;
    static constexpr int keyBytes = 32;

    enum class AddResult { Added, UserTaken, EmailTaken, Failed };

    struct Row
    {
        QString user;
        QString email;
        QByteArray salt;
        QByteArray key;
    };
    struct Outcome
    {
        AddResult result = AddResult::Failed;
        QString failure; // SQLite's message when Failed
    };

    AccountStore();
    ~AccountStore();

    // Creates the file, its folder and the table as needed, readable by the owner alone, and
    // starts the writer; false with a reason otherwise: also for a file that is damaged or
    // cannot be written, one that is a symbolic link or that others may read or write, and one
    // in a folder that others can write or that another user owns (POSIX).
    bool open(const QString &path, QString *error);

    // Checks the names before the costly key derivation; the UNIQUE constraints are the real
    // guard, for a registration in flight or another process writing the same file.
    std::optional<AddResult> checkNames(const QString &user, const QString &email);
    // Stores the row on the writer thread; done runs there once the group's commit is on disk
    // (or has failed, as it does when the file or its log has left its path), and an account
    // taken meanwhile is answered as the name taken.
    void insertLater(Row row, std::function<void(const Outcome &)> done);
    // insertLater() waited for.
    Outcome insert(Row row);

    // Safe on any thread.
    static QByteArray newSalt();
    // PBKDF2-HMAC-SHA256 of the password's UTF-8, pbkdf2Iterations rounds, keyBytes long; empty
    // if the library fails. Safe on any thread.
    static QByteArray deriveKey(const QString &password, const QByteArray &salt);
    // SQLite's message for the last failure of checkNames().
    QString lastError() const { return failure; }

private:
    class FilesInPlace;
    class Writer;

    QString connectionName;
    QString failure;
    bool opened = false;
    std::unique_ptr<FilesInPlace> files;
    std::unique_ptr<Writer> writer;
};
