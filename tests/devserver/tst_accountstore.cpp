// The account store on its own: its keys, and the modes of the files it makes. Registering,
// restarting and what an account file holds are tested through the protocol in tst_devserver,
// and its commits in tst_devserver_storage.

#include "accountstore.h"

#include "testsupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPasswordDigestor>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#  include <sys/stat.h>
#endif

namespace {

// What the account file's folders, the file and its journal may be: the owner's alone.
QString modeOf(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    return QString::number(st.st_mode & 07777, 8);
#else
    Q_UNUSED(path);
    return {};
#endif
}

} // namespace

class tst_AccountStore : public QObject
{
    Q_OBJECT

private slots:
    void keysMatchTheEarlierDerivation_data();
    void keysMatchTheEarlierDerivation();
    void filesAreTheOwnersAlone();
};

void tst_AccountStore::keysMatchTheEarlierDerivation_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("ASCII") << QStringLiteral("pw-1");
    QTest::newRow("one character") << QStringLiteral("x");
    QTest::newRow("non-ASCII") << QStringLiteral("Tr0ub4dor&3-ünïcödé 密码 😀");
    // Longer than SHA-256's block: HMAC hashes such a key first.
    QTest::newRow("1024 characters") << QString(1024, 'p');
}

// Keys made with OpenSSL equal those Qt's digestor made before it, for the same salt.
void tst_AccountStore::keysMatchTheEarlierDerivation()
{
    QFETCH(QString, password);
    const QByteArray salt = AccountStore::newSalt();
    QCOMPARE(salt.size(), AccountStore::saltBytes);
    QCOMPARE(AccountStore::deriveKey(password, salt),
             QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                                AccountStore::pbkdf2Iterations,
                                                AccountStore::keyBytes));
}

void tst_AccountStore::filesAreTheOwnersAlone()
{
#ifndef Q_OS_UNIX
    QSKIP("file modes are POSIX");
#else
    // The mode a file gets otherwise.
    const mode_t savedMask = ::umask(022);
    const auto restoreMask = qScopeGuard([savedMask]() { ::umask(savedMask); });
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString outer = dir.filePath(QStringLiteral("private"));
    const QString inner = outer + QStringLiteral("/velmora");
    const QString path = inner + QStringLiteral("/accounts.sqlite");
    AccountStore store;
    QString error;
    QVERIFY2(store.open(path, &error), qPrintable(error));
    QCOMPARE(modeOf(outer), QStringLiteral("700"));
    QCOMPARE(modeOf(inner), QStringLiteral("700"));
    QCOMPARE(modeOf(path), QStringLiteral("600"));

    // The log and its index appear with the first transaction, so hold one open by hand.
    const QString name = QStringLiteral("tst_accountstore_writer");
    const auto removeConnection = qScopeGuard([&name]() { QSqlDatabase::removeDatabase(name); });
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    QVERIFY2(db.open(), qPrintable(db.lastError().text()));
    const auto closeConnection = qScopeGuard([&db]() {
        db.close();
        db = QSqlDatabase();
    });
    QSqlQuery q(db);
    QVERIFY(q.exec("BEGIN"));
    QVERIFY2(q.exec("INSERT INTO accounts (user, email, salt, hash, iterations, created) "
                    "VALUES ('u', 'u@example.com', x'00', x'00', 1, 'now')"),
             qPrintable(q.lastError().text()));
    QCOMPARE(modeOf(path + QStringLiteral("-wal")), QStringLiteral("600"));
    QCOMPARE(modeOf(path + QStringLiteral("-shm")), QStringLiteral("600"));
    QVERIFY(q.exec("ROLLBACK"));
#endif
}

VELMORA_TEST_MAIN(tst_AccountStore)
#include "tst_accountstore.moc"
