// The development server's account file: an acknowledged registration is on the disk, through
// a power cut and through kill -9, and the server keeps its accounts only where no one else can
// reach them.

#include "devserver.h"

#include "accountstore.h"
#include "devservertesting.h"
#include "durablefiles.h"
#include "replycodes.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#ifdef Q_OS_UNIX
#  include <sys/stat.h>
#  include <unistd.h>
#endif

using namespace DevServerTesting;

namespace {

// The registrations all sent at once on four managers of six connections each; each answer
// goes to onReply, with the number of its body, as it comes. Returns once all are answered.
void registerAll(const QUrl &server, const QList<QByteArray> &bodies,
                 const std::function<void(int, const HttpResult &)> &onReply)
{
    std::array<QNetworkAccessManager, 4> managers;
    int answered = 0;
    for (int i = 0; i < bodies.size(); ++i) {
        QNetworkAccessManager &manager = managers.at(i % managers.size());
        manager.setProxy(QNetworkProxy::NoProxy);
        QNetworkReply *reply =
                send(manager, server.resolved(QUrl("/user_register")), "POST", bodies.at(i));
        QObject::connect(reply, &QNetworkReply::finished, &manager, [&, reply, i]() {
            reply->deleteLater();
            ++answered;
            onReply(i, resultOf(reply));
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(answered, int(bodies.size()), waitMs);
}

} // namespace

class tst_DevServerStorage : public DevServerFixture
{
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup()
    {
        tearDown();
        disk.reset(); // after the server, whose files it served
    }

    void noReplyBeforeItsSync();
    void commitsGoInGroups();
    void acknowledgedRegistrationsSurviveAKill();
    void unsafeAccountFiles_data();
    void unsafeAccountFiles();
    void accountFileTakenAway_data();
    void accountFileTakenAway();
    void fileLeavingDuringItsCommit();

private:
    // The fixture's server started again on files whose syncs are recorded, each slowed down,
    // so that whatever does not wait for a sync is seen before it.
    bool startOnDurableFiles()
    {
        server.reset();
        disk = std::make_unique<DurableFiles>(dir->path(), 20);
        startServer();
        return !QTest::currentTestFailed();
    }

    std::unique_ptr<DurableFiles> disk;
};

// Registrations at once, each reply met with a power cut: the files as last synced, read back
// after it, hold the account the reply acknowledged. Syncs are slowed down, so that a reply sent
// before its commit's sync, or after a commit that is not synced, comes in before the sync.
void tst_DevServerStorage::noReplyBeforeItsSync()
{
    if (!startOnDurableFiles())
        return;
    constexpr int count = 24;
    QList<QByteArray> bodies;
    for (int i = 0; i < count; ++i) {
        const QString email = QStringLiteral("synced%1@example.com").arg(i);
        bodies << toJson(
                registration(QStringLiteral("synced%1").arg(i), email, requestCode(email)));
    }
    const int syncsBefore = disk->syncs();
    QStringList lost;
    registerAll(base, bodies, [&](int i, const HttpResult &r) {
        const QString user = QStringLiteral("synced%1").arg(i);
        QString error;
        if (r.json.value("error").toInt(-1) != ReplyCode::Ok)
            lost << user + QStringLiteral(": refused, ") + QString::number(r.status);
        else if (!disk->keepAccount(user, &error))
            lost << user + QStringLiteral(": ") + error;
    });
    QVERIFY2(lost.isEmpty(), qPrintable(lost.join('\n')));
    QVERIFY(disk->syncs() > syncsBefore);
}

// Accounts that reach the writer together are written in one commit with one sync: with each
// sync slowed down, whatever arrives meanwhile waits for the next one.
void tst_DevServerStorage::commitsGoInGroups()
{
    if (!startOnDurableFiles())
        return;
    // The log's first commit syncs its header as well.
    const QString first = QStringLiteral("first@example.com");
    QCOMPARE(tryRegister(registration("first", first, requestCode(first))), int(ReplyCode::Ok));
    constexpr int count = 24;
    std::vector<DevServer::Registration> begun;
    for (int i = 0; i < count; ++i) {
        const QString email = QStringLiteral("grouped%1@example.com").arg(i);
        auto step = server->handleUntilKey(DevServer::Method::Post, u"/user_register",
                                           toJson(registration(QStringLiteral("grouped%1").arg(i),
                                                               email, requestCode(email))));
        QVERIFY(std::holds_alternative<DevServer::Registration>(step));
        begun.push_back(std::get<DevServer::Registration>(std::move(step)));
    }
    const int syncsBefore = disk->syncs();
    const DevServer::Key key { AccountStore::newSalt(), QByteArray(AccountStore::keyBytes, 'k') };
    int stored = 0;
    for (const DevServer::Registration &r : begun) {
        server->storeAccount(r, key, [&stored](const DevServer::Reply &reply) {
            if (reply.body.value("error").toInt(-1) == ReplyCode::Ok)
                ++stored;
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(stored, count, waitMs);
    // The first may go alone, and the rest together.
    const int syncs = disk->syncs() - syncsBefore;
    QVERIFY2(syncs >= 1 && syncs <= 2, qPrintable(QString::number(syncs)));
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder).size(), count + 1);
}

// Registrations arrive on many connections while the real program is killed (SIGKILL): every
// one it acknowledged is in the file afterwards.
void tst_DevServerStorage::acknowledgedRegistrationsSurviveAKill()
{
    server.reset();
    ServerProcess proc;
    const QUrl url = proc.listen(dbPath());
    QVERIFY2(!url.isEmpty(), proc.output().constData());

    constexpr int count = 160;
    QList<QByteArray> bodies;
    for (int i = 0; i < count; ++i) {
        const QString email = QStringLiteral("killed%1@example.com").arg(i);
        QCOMPARE(postOver(nam, url.resolved(QUrl("/get_varifycode")), { { "email", email } })
                         .json.value("error"),
                 int(ReplyCode::Ok));
        const QString code = proc.waitForCode(email);
        QVERIFY(!code.isEmpty());
        bodies << toJson(registration(QStringLiteral("killed%1").arg(i), email, code));
    }

    QStringList acknowledged;
    registerAll(url, bodies, [&](int i, const HttpResult &r) {
        if (r.json.value("error").toInt(-1) == ReplyCode::Ok)
            acknowledged << QStringLiteral("killed%1").arg(i);
        if (acknowledged.size() == count / 3)
            proc.process.kill();
    });
    QTRY_COMPARE_WITH_TIMEOUT(proc.process.state(), QProcess::NotRunning, waitMs);
    QCOMPARE(proc.process.exitStatus(), QProcess::CrashExit);
    // Killed with registrations still in flight.
    QVERIFY2(acknowledged.size() >= count / 3 && acknowledged.size() < count,
             qPrintable(QString::number(acknowledged.size())));

    DirectDb direct(dbPath());
    const QStringList stored = direct.column(usersInOrder);
    QVERIFY2(direct.error.isEmpty(), qPrintable(direct.error));
    QStringList missing;
    for (const QString &user : std::as_const(acknowledged)) {
        if (!stored.contains(user))
            missing << user;
    }
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(' ')));
}

void tst_DevServerStorage::unsafeAccountFiles_data()
{
    QTest::addColumn<QString>("prepare");
    QTest::addColumn<QString>("message"); // in what the program says on stderr
    QTest::newRow("folder others can write") << "folder 0777"
                                             << "others can write the folder %1 (mode 0777)";
    QTest::newRow("folder others can write, sticky as /tmp")
            << "folder 1777"
            << "others can write the folder %1 (mode 1777)";
    QTest::newRow("folder the group can write") << "folder 0770"
                                                << "others can write the folder %1 (mode 0770)";
    QTest::newRow("folder of another user") << "other user"
                                            << "the folder %1 belongs to another user";
    QTest::newRow("link to a file others can read")
            << "link"
            << "accounts.sqlite: it is a symbolic link, and the server does not follow one";
    QTest::newRow("link to no file yet") << "dangling link"
                                         << "accounts.sqlite: it is a symbolic link";
    QTest::newRow("file others can read")
            << "file 0644"
            << "accounts.sqlite: others may read or write it (mode 0644)";
    QTest::newRow("file the group can write")
            << "file 0620"
            << "accounts.sqlite: others may read or write it (mode 0620)";
}

// Each refused at the start, with a message that says why and exit status 1, and nothing
// written: not the folder's files, not the file a link points to.
void tst_DevServerStorage::unsafeAccountFiles()
{
#ifndef Q_OS_UNIX
    QSKIP("file modes, owners and links are POSIX");
#else
    QFETCH(QString, prepare);
    QFETCH(QString, message);
    server.reset();
    const QString folder = dir->filePath(QStringLiteral("place"));
    QVERIFY(QDir().mkdir(folder));
    const QByteArray folderPath = QFile::encodeName(folder);
    QVERIFY(::chmod(folderPath.constData(), 0700) == 0);
    const QString path = folder + QStringLiteral("/accounts.sqlite");
    const QString target = dir->filePath(QStringLiteral("planted.sqlite"));
    const QByteArray planted("what the planter left");
    if (prepare.startsWith("folder ")) {
        QVERIFY(::chmod(folderPath.constData(), prepare.mid(7).toUInt(nullptr, 8)) == 0);
    } else if (prepare == "other user") {
        if (::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QVERIFY(::chown(folderPath.constData(), 65534, 65534) == 0);
    } else if (prepare.endsWith("link")) {
        if (prepare == "link") {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(planted), planted.size());
            file.close();
            QVERIFY(::chmod(QFile::encodeName(target).constData(), 0666) == 0);
        }
        QVERIFY(QFile::link(target, path));
    } else if (prepare.startsWith("file ")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(::chmod(QFile::encodeName(path).constData(), prepare.mid(5).toUInt(nullptr, 8))
                == 0);
    }
    const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden
                                                      | QDir::NoDotAndDotDot);

    ServerProcess proc;
    // Over once it has listened, or ended.
    QCOMPARE(proc.listen(path), QUrl());
    QTRY_COMPARE_WITH_TIMEOUT(proc.process.state(), QProcess::NotRunning, waitMs);
    QCOMPARE(proc.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.process.exitCode(), 1);
    const QByteArray errors = proc.errors();
    QVERIFY2(errors.contains(message.arg(folder).toUtf8()), errors.constData());

    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden
                                    | QDir::NoDotAndDotDot),
             before);
    if (prepare == "link") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), planted);
    } else if (prepare == "dangling link") {
        QVERIFY(!QFileInfo::exists(target));
    }
#endif
}

void tst_DevServerStorage::accountFileTakenAway_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message"); // on stderr; %1 is the account file
    QTest::newRow("folder removed") << "remove folder"
                                    << "the account file %1 is gone";
    QTest::newRow("file replaced by a copy")
            << "replace file"
            << "the account file %1 is another file than the one the server has open";
    QTest::newRow("log removed") << "remove log"
                                 << "the account file's log %1-wal is gone";
    QTest::newRow("file moved away, then back") << "move file"
                                                << "the account file %1 is gone";
}

// The real program, its account file taken from under it: a registration written to a file that
// is no longer at its path would be lost with it, so each is refused with error 18 and said on
// the console, while codes are still handed out. A file put back in its place is taken again,
// and the code of a registration refused meanwhile still works.
void tst_DevServerStorage::accountFileTakenAway()
{
#ifndef Q_OS_UNIX
    QSKIP("only POSIX lets a file be removed or replaced while it is open");
#else
    QFETCH(QString, change);
    QFETCH(QString, message);
    server.reset();
    const QString folder = dir->filePath(QStringLiteral("place"));
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/accounts.sqlite");
    ServerProcess proc;
    const QUrl url = proc.listen(path);
    QVERIFY2(!url.isEmpty(), proc.output().constData());
    const auto codeFor = [&](const QString &user) {
        const QString email = user + QStringLiteral("@example.com");
        const HttpResult r =
                postOver(nam, url.resolved(QUrl("/get_varifycode")), { { "email", email } });
        return r.json.value("error").toInt(-1) == ReplyCode::Ok ? proc.waitForCode(email)
                                                                : QString();
    };
    const auto registerAs = [&](const QString &user, const QString &code) {
        return postOver(nam, url.resolved(QUrl("/user_register")),
                        registration(user, user + QStringLiteral("@example.com"), code));
    };
    QCOMPARE(registerAs("alice", codeFor("alice")).json.value("error"), int(ReplyCode::Ok));

    const QString elsewhere = dir->filePath(QStringLiteral("elsewhere.sqlite"));
    const QByteArray pathName = QFile::encodeName(path);
    if (change == "remove folder") {
        QVERIFY(QDir(folder).removeRecursively());
    } else if (change == "replace file") {
        QVERIFY(QFile::copy(path, elsewhere));
        QVERIFY(::rename(QFile::encodeName(elsewhere).constData(), pathName.constData()) == 0);
    } else if (change == "remove log") {
        QVERIFY(QFile::remove(path + QStringLiteral("-wal")));
    } else if (change == "move file") {
        QVERIFY(::rename(pathName.constData(), QFile::encodeName(elsewhere).constData()) == 0);
    }

    const QString bobCode = codeFor("bob");
    QVERIFY(!bobCode.isEmpty());
    const HttpResult refused = registerAs("bob", bobCode);
    QCOMPARE(refused.status, 500);
    QCOMPARE(refused.json.value("error"), int(ReplyCode::StorageFailure));
    const QByteArray line = "velmora-devserver: storage failure: " + message.arg(path).toUtf8();
    QTRY_VERIFY2_WITH_TIMEOUT(proc.errors().contains(line), proc.errors().constData(), waitMs);
    // Still refused, and codes still served.
    const QString carolCode = codeFor("carol");
    QVERIFY(!carolCode.isEmpty());
    QCOMPARE(registerAs("carol", carolCode).json.value("error"), int(ReplyCode::StorageFailure));
    if (change != "move file")
        return;

    QVERIFY(::rename(QFile::encodeName(elsewhere).constData(), pathName.constData()) == 0);
    QCOMPARE(registerAs("carol", carolCode).json.value("error"), int(ReplyCode::Ok));
    QCOMPARE(registerAs("bob", bobCode).json.value("error"), int(ReplyCode::Ok));
    QCOMPARE(DirectDb(path).column(usersInOrder), QStringList({ "alice", "carol", "bob" }));
#endif
}

// The account file moved away while its commit is being synced (slowly): the registration is
// refused all the same, as it went to the file that left.
void tst_DevServerStorage::fileLeavingDuringItsCommit()
{
#ifndef Q_OS_UNIX
    QSKIP("only POSIX lets a file be moved while it is open");
#else
    server.reset();
    disk = std::make_unique<DurableFiles>(dir->path(), 1000);
    startServer();
    QSignalSpy failures(server.get(), &DevServer::storageFailed);
    const QString log = dbPath() + QStringLiteral("-wal");
    const qint64 logBefore = QFileInfo(log).size();
    const QString email = QStringLiteral("carol@example.com");
    auto step = server->handleUntilKey(DevServer::Method::Post, u"/user_register",
                                       toJson(registration("carol", email, requestCode(email))));
    QVERIFY(std::holds_alternative<DevServer::Registration>(step));
    std::optional<DevServer::Reply> reply;
    server->storeAccount(std::get<DevServer::Registration>(step),
                         { AccountStore::newSalt(), QByteArray(AccountStore::keyBytes, 'k') },
                         [&reply](const DevServer::Reply &r) { reply = r; });
    // The commit is written to the log before its sync.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(log).size() > logBefore, waitMs);
    QVERIFY(!reply);
    QVERIFY(QFile::rename(dbPath(), dir->filePath(QStringLiteral("away.sqlite"))));
    QTRY_VERIFY_WITH_TIMEOUT(reply, waitMs);
    QCOMPARE(reply->status, 500);
    QCOMPARE(errorOf(*reply), int(ReplyCode::StorageFailure));
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures.at(0).at(0).toString().contains(
                     QStringLiteral("the account file %1 is gone").arg(dbPath())),
             qPrintable(failures.at(0).at(0).toString()));
#endif
}

VELMORA_TEST_MAIN(tst_DevServerStorage)
#include "tst_devserver_storage.moc"
