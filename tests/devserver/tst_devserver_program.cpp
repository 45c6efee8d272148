// The real velmora-devserver program: its console, its refusals to start, and its behaviour
// under a low file limit and beside a second server on the same account file.

#include "devservertesting.h"
#include "replycodes.h"
#include "testca.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/resource.h>
#  include <sys/socket.h>
#endif
#ifdef Q_OS_LINUX
#  include <linux/capability.h>
#  include <sys/prctl.h>
#  include <unistd.h>
#endif

using namespace DevServerTesting;

namespace {

// Without these a root child writes to a read-only file all the same.
void dropFileCapabilities()
{
#ifdef Q_OS_LINUX
    if (::geteuid() == 0) {
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
#endif
}

// An account file of some hundred pages, with 4 KiB of random bytes written over its middle.
bool damageAccountFile(const QString &path, QString *error)
{
    const QString name = QStringLiteral("tst_devserver_filler");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open()) {
            *error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            q.exec(QStringLiteral("BEGIN"));
            q.prepare(QStringLiteral("INSERT INTO accounts (user, email, salt, hash, iterations, "
                                     "created) VALUES (?, ?, ?, ?, 100000, 'then')"));
            for (int i = 0; i < 3000 && error->isEmpty(); ++i) {
                q.addBindValue(QStringLiteral("filler%1").arg(i));
                q.addBindValue(QStringLiteral("filler%1@example.com").arg(i));
                q.addBindValue(QByteArray(16, char(i)));
                q.addBindValue(QByteArray(32, char(i)));
                if (!q.exec())
                    *error = q.lastError().text();
            }
            if (error->isEmpty() && !q.exec(QStringLiteral("COMMIT")))
                *error = q.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!error->isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(file.size() / 2)) {
        *error = file.errorString();
        return false;
    }
    QRandomGenerator rng(4096);
    QByteArray noise(4096, Qt::Uninitialized);
    for (char &c : noise)
        c = char(rng.bounded(256));
    return file.write(noise) == noise.size();
}

} // namespace

class tst_DevServerProgram : public DevServerFixture
{
    Q_OBJECT

private slots:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void consolePrintsTheCode();
    void codeTableCapIsAnOption();
    void startFailures_data();
    void startFailures();
    void storageFailureShowsOnTheConsole();
    void manyConnectionsUnderALowFileLimit();
    void concurrentRegistrationsKeepOneAccount();
    void hiddenRequestRunsNothing_data();
    void hiddenRequestRunsNothing();
    void halfClosedClientGetsItsReplies_data();
    void halfClosedClientGetsItsReplies();

private:
    // What the program sends on one connection, up to its close; a failure if it does not close.
    static QByteArray exchange(const QUrl &url, const QByteArray &request, bool halfClose);
    // A code asked of the program for the address, as its console gives it; empty on failure.
    QString askCode(ServerProcess &proc, const QUrl &url, const QString &email);
    // The files that startFailures' @names@ stand for, made, and the names replaced by them.
    bool tlsFiles(QStringList *arguments, QString *message, QString *error);

    std::unique_ptr<TestCa> ca;
    TestCa::Issued issued;
    TestCa::Issued other;
};

void tst_DevServerProgram::consolePrintsTheCode()
{
    server.reset();
    ServerProcess proc;
    const QUrl url = proc.listen(dbPath());
    QVERIFY2(!url.isEmpty(), proc.output().constData());

    const QString password = QStringLiteral("console-secret-42");
    QNetworkReply *reply = send(nam, url.resolved(QUrl("/get_varifycode")), "POST",
                                toJson({ { "email", "Line.Test@Example.com" } }));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(waitMs));
    QCOMPARE(resultOf(reply).json.value("error"), 0);
    reply->deleteLater();
    const QString code = proc.waitForCode("line.test@example.com");
    QVERIFY2(!code.isEmpty(), qPrintable(proc.console.join('\n')));

    reply = send(nam, url.resolved(QUrl("/user_register")), "POST",
                 toJson(registration("liner", "line.test@example.com", password, password, code)));
    QSignalSpy registered(reply, &QNetworkReply::finished);
    QVERIFY(registered.wait(waitMs));
    QCOMPARE(resultOf(reply).json.value("error"), 0);
    reply->deleteLater();

    proc.process.terminate();
    QVERIFY(proc.process.waitForFinished(waitMs));
    const QByteArray everything = proc.console.join('\n').toUtf8()
            + proc.process.readAllStandardOutput() + proc.process.readAllStandardError();
    QVERIFY(!everything.contains(password.toUtf8()));
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "liner" });
}

// --max-codes sets the cap: past it a new address is refused, one held is served.
void tst_DevServerProgram::codeTableCapIsAnOption()
{
    server.reset();
    ServerProcess proc;
    const QUrl base = proc.listen(dbPath(), { "--max-codes", "2" });
    QVERIFY2(!base.isEmpty(), proc.output().constData());
    const QUrl url = base.resolved(QUrl("/get_varifycode"));
    for (const char *email : { "one@example.com", "two@example.com" })
        QCOMPARE(postOver(nam, url, { { "email", email } }).json.value("error"),
                 int(ReplyCode::Ok));
    const HttpResult third = postOver(nam, url, { { "email", "three@example.com" } });
    QCOMPARE(third.status, 200);
    QCOMPARE(third.json.value("error"), int(ReplyCode::CodeTableFull));
    QVERIFY(!third.json.value("message").toString().isEmpty());
}

void tst_DevServerProgram::startFailures_data()
{
    QTest::addColumn<QString>("port"); // "busy": one taken by the test
    QTest::addColumn<QString>("db"); // relative to the temporary folder
    QTest::addColumn<QStringList>("more"); // further arguments
    QTest::addColumn<QString>("prepare"); // what to do to the account file first
    QTest::addColumn<QString>("message"); // in what the program says on stderr
    QTest::addColumn<int>("exitCode"); // 2 for what the options say, 1 for what they name
    const QString db = QStringLiteral("accounts.sqlite");
    QTest::newRow("port in use") << "busy" << db << QStringList() << ""
                                 << "cannot listen on 127.0.0.1 port" << 1;
    QTest::newRow("port not a number") << "eighty" << db << QStringList() << ""
                                       << "not a port number: eighty" << 2;
    QTest::newRow("port out of range") << "65536" << db << QStringList() << ""
                                       << "not a port number: 65536" << 2;
    QTest::newRow("negative port") << "-1" << db << QStringList() << ""
                                   << "not a port number: -1" << 2;
    QTest::newRow("no connections") << "0" << db << QStringList { "--max-connections", "0" } << ""
                                    << "--max-connections takes a whole number from 1" << 2;
    QTest::newRow("no codes") << "0" << db << QStringList { "--max-codes", "0" } << ""
                              << "--max-codes takes a whole number from 1" << 2;
    QTest::newRow("idle time-out not a number")
            << "0" << db << QStringList { "--idle-timeout", "soon" } << ""
            << "--idle-timeout takes a whole number from 1" << 2;
    QTest::newRow("folder under a file") << "0"
                                         << "plain-file/accounts.sqlite" << QStringList() << ""
                                         << "cannot create the folder" << 1;
    QTest::newRow("damaged file") << "0" << db << QStringList() << "damage"
                                  << "accounts.sqlite: the file is damaged (quick_check: " << 1;
    QTest::newRow("read-only file")
            << "0" << db << QStringList() << "read-only file"
            << "accounts.sqlite: the file cannot be written (attempt to write a readonly database)"
            << 1;
    QTest::newRow("read-only folder")
            << "0"
            << "locked/accounts.sqlite" << QStringList() << "read-only folder"
            << "accounts.sqlite: the file cannot be written (attempt to write a readonly database)"
            << 1;

    // TLS: @cert@ and @key@ are a certificate and its key from the test's CA, @otherkey@ the key
    // of another, @readablekey@ and @encryptedkey@ copies of @key@ that others may read and that
    // needs a passphrase, @notpem@ a file of text, @missing@ no file.
    const QStringList cert { "--tls-cert", "@cert@" };
    const QStringList key { "--tls-key", "@key@" };
    const QString together = QStringLiteral("--tls-cert and --tls-key go together");
    QTest::newRow("TLS certificate without a key") << "0" << db << cert << "" << together << 2;
    QTest::newRow("TLS key without a certificate") << "0" << db << key << "" << together << 2;
    QTest::newRow("TLS certificate missing")
            << "0" << db << QStringList { "--tls-cert", "@missing@" } + key << ""
            << "cannot use the certificate @missing@: No such file or directory" << 1;
    QTest::newRow("TLS certificate not PEM")
            << "0" << db << QStringList { "--tls-cert", "@notpem@" } + key << ""
            << "cannot use the certificate @notpem@: it holds no PEM certificate" << 1;
    QTest::newRow("TLS key missing")
            << "0" << db << cert + QStringList { "--tls-key", "@missing@" } << ""
            << "cannot use the key @missing@: No such file or directory" << 1;
    QTest::newRow("TLS key not PEM")
            << "0" << db << cert + QStringList { "--tls-key", "@notpem@" } << ""
            << "cannot use the key @notpem@: it holds no PEM private key" << 1;
    QTest::newRow("TLS key not the certificate's")
            << "0" << db << cert + QStringList { "--tls-key", "@otherkey@" } << ""
            << "cannot use the key @otherkey@: it does not match the certificate @cert@" << 1;
    QTest::newRow("TLS key others can read")
            << "0" << db << cert + QStringList { "--tls-key", "@readablekey@" } << ""
            << "cannot use the key @readablekey@: others may read or write it (mode 0644): it is "
               "the server's private key (chmod 600 it)"
            << 1;
    QTest::newRow("TLS key encrypted")
            << "0" << db << cert + QStringList { "--tls-key", "@encryptedkey@" } << ""
            << "cannot use the key @encryptedkey@: it is encrypted, and the server cannot ask for "
               "its passphrase"
            << 1;
}

bool tst_DevServerProgram::tlsFiles(QStringList *arguments, QString *message, QString *error)
{
    if (!arguments->join(' ').contains('@'))
        return true;
    if (!ca) {
        ca = std::make_unique<TestCa>();
        issued = ca->issue(QStringLiteral("localhost"));
        other = ca->issue(QStringLiteral("other"));
    }
    const QHash<QString, QString> files {
        { "@cert@", issued.certificateFile },
        { "@key@", issued.keyFile },
        { "@otherkey@", other.keyFile },
        { "@readablekey@", dir->filePath("readable.key") },
        { "@encryptedkey@", dir->filePath("encrypted.key") },
        { "@notpem@", dir->filePath("notpem.pem") },
        { "@missing@", dir->filePath("missing.pem") },
    };
    QFile text(files.value("@notpem@"));
    const bool made = !issued.keyFile.isEmpty() && !other.keyFile.isEmpty()
            && QFile::copy(issued.keyFile, files.value("@readablekey@"))
            && QFile::setPermissions(files.value("@readablekey@"),
                                     QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                             | QFile::ReadOther)
            && ca->openssl({ "pkey", "-in", issued.keyFile, "-aes256", "-passout", "pass:secret",
                             "-out", files.value("@encryptedkey@") })
            && text.open(QIODevice::WriteOnly) && text.write("not a certificate\n") > 0
            && text.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (!made) {
        *error = ca->errorString() + text.errorString();
        return false;
    }
    for (auto f = files.cbegin(); f != files.cend(); ++f) {
        arguments->replaceInStrings(f.key(), f.value());
        message->replace(f.key(), f.value());
    }
    return true;
}

void tst_DevServerProgram::startFailures()
{
    QFETCH(QString, port);
    QFETCH(QString, db);
    QFETCH(QStringList, more);
    QFETCH(QString, prepare);
    QFETCH(QString, message);
    QFETCH(int, exitCode);
    server.reset();
    QString error;
    QVERIFY2(tlsFiles(&more, &message, &error), qPrintable(error));
    QTcpServer blocker;
    if (port == "busy") {
        QVERIFY(blocker.listen(QHostAddress::LocalHost, 0));
        port = QString::number(blocker.serverPort());
    }
    QFile plain(dir->filePath("plain-file"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    const QString path = dir->filePath(db);
    const QFile::Permissions readOnly = QFile::ReadOwner | QFile::ReadUser | QFile::ReadGroup
            | QFile::ReadOther | QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup
            | QFile::ExeOther;
    const QString locked = dir->filePath("locked");
    const auto unlock = qScopeGuard([&locked]() {
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    if (prepare == "damage") {
        QString error;
        QVERIFY2(damageAccountFile(path, &error), qPrintable(error));
        // The fixture is what it claims to be.
        QVERIFY(DirectDb(path).column("PRAGMA quick_check") != QStringList { "ok" });
    } else if (prepare == "read-only file") {
        // The owner's alone: a file others may read is refused before it is opened.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadUser));
    } else if (prepare == "read-only folder") {
        QVERIFY(QDir().mkdir(locked));
        QVERIFY(QFile::copy(dbPath(), path));
        QVERIFY(QFile::setPermissions(locked, readOnly));
    }
    const QByteArray before = [&path]() {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    ServerProcess proc;
    proc.start(QStringList { "--port", port, "--db", path } + more, dropFileCapabilities);
    QVERIFY(proc.process.waitForFinished(waitMs));
    QCOMPARE(proc.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.process.exitCode(), exitCode);
    const QByteArray errors = proc.errors();
    QVERIFY2(errors.contains(message.toUtf8()), errors.constData());
    QVERIFY(!proc.process.readAllStandardOutput().contains("listening"));
    // Whatever was there is left as it was.
    QFile after(path);
    QCOMPARE(after.open(QIODevice::ReadOnly) ? after.readAll() : QByteArray(), before);
}

// The person running the server sees why a registration failed, in SQLite's words, and no
// password.
void tst_DevServerProgram::storageFailureShowsOnTheConsole()
{
    server.reset();
    ServerProcess proc;
    const QUrl url = proc.listen(dbPath());
    QVERIFY2(!url.isEmpty(), proc.output().constData());
    const QString password = QStringLiteral("console-secret-18");

    QCOMPARE(
            postOver(nam, url.resolved(QUrl("/get_varifycode")), { { "email", "bob@example.com" } })
                    .json.value("error"),
            int(ReplyCode::Ok));
    const QString code = proc.waitForCode("bob@example.com");
    QVERIFY(!code.isEmpty());
    QCOMPARE(renameTable(dbPath(), "accounts", "gone"), QString());
    const HttpResult r = postOver(nam, url.resolved(QUrl("/user_register")),
                                  registration("bob", "bob@example.com", password, password, code));
    QCOMPARE(r.status, 500);
    QCOMPARE(r.json.value("error"), int(ReplyCode::StorageFailure));
    QTRY_VERIFY2_WITH_TIMEOUT(
            proc.errors().contains("velmora-devserver: storage failure: no such table: accounts\n"),
            proc.errors().constData(), waitMs);
    proc.process.terminate();
    QVERIFY(proc.process.waitForFinished(waitMs));
    QVERIFY(!proc.errors().contains(password.toUtf8()));
    QVERIFY(!proc.process.readAllStandardOutput().contains(password.toUtf8()));
}

// The real program started with a soft file limit below a low hard one, then sent more idle
// connections than it may have files: it raises the limit, keeps its connections under it
// (running out of files would end its accepting), and still answers.
void tst_DevServerProgram::manyConnectionsUnderALowFileLimit()
{
#ifndef Q_OS_LINUX
    QSKIP("needs setrlimit in the child and /proc");
#else
    server.reset();
    constexpr int hardLimit = 200;
    ServerProcess proc;
    const QUrl url = proc.listen(dbPath(), { "--idle-timeout", "3", "--request-timeout", "3" }, [] {
        const rlimit low { 100, hardLimit };
        ::setrlimit(RLIMIT_NOFILE, &low);
    });
    QVERIFY2(!url.isEmpty(), proc.output().constData());
    const quint16 port = quint16(url.port());

    QFile limits(QStringLiteral("/proc/%1/limits").arg(proc.process.processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    static const QRegularExpression openFiles(QStringLiteral(R"(^Max open files +(\d+) +(\d+))"),
                                              QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = openFiles.match(QString::fromLatin1(limits.readAll()));
    QVERIFY(m.hasMatch());
    QCOMPARE(m.captured(1), QString::number(hardLimit));
    QCOMPARE(m.captured(2), QString::number(hardLimit));

    // Out of files, accept() fails at once and Qt tries again at once: the server spins until a
    // connection closes. Watched all along, the count must stay under the limit.
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(proc.process.processId()));
    qsizetype mostFiles = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&]() {
        mostFiles = std::max(
                mostFiles,
                fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    });
    sampler.start(20);

    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < hardLimit + 16; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, port);
        // A request begun and not finished. It also makes a connection that the kernel dropped
        // from its full queue come back, where a silent client would believe itself connected.
        idle.back()->write("P");
    }
    // Each one is in: served, waiting for a place, or in the kernel's queue; or turned away, past
    // all of these.
    QTRY_VERIFY_WITH_TIMEOUT(std::none_of(idle.cbegin(), idle.cend(),
                                          [](const std::unique_ptr<QTcpSocket> &s) {
                                              return s->state() == QAbstractSocket::ConnectingState;
                                          }),
                             waitMs);
    const HttpResult r = postOver(nam, url.resolved(QUrl("/get_varifycode")),
                                  { { "email", "bob@example.com" } });
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value("error"), int(ReplyCode::Ok));
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(idle.cbegin(), idle.cend(),
                                         [](const std::unique_ptr<QTcpSocket> &s) {
                                             return s->state() == QAbstractSocket::UnconnectedState;
                                         }),
                             waitMs);
    sampler.stop();
    QVERIFY2(mostFiles > 8 && mostFiles < hardLimit, QByteArray::number(mostFiles).constData());
    QVERIFY2(!proc.errors().contains("cannot accept"), proc.errors().constData());
#endif
}

// Two server processes share one account file, and the same user name arrives at both at once
// with a different address and a valid code each: the file ends up with one account, and every
// other request is refused as a taken name.
void tst_DevServerProgram::concurrentRegistrationsKeepOneAccount()
{
    constexpr int servers = 2;
    constexpr int count = 12;
    server.reset();
    std::array<ServerProcess, servers> procs;
    QList<QUrl> urls;
    for (ServerProcess &proc : procs) {
        // One at a time, so that the second opens a file whose table exists.
        urls << proc.listen(dbPath());
        QVERIFY2(!urls.last().isEmpty(), proc.output().constData());
    }

    const auto address = [](int i) { return QStringLiteral("carol%1@example.com").arg(i); };
    // One code at a time: a console is read in order, and a line ahead of the awaited one is
    // passed over.
    QStringList codes;
    for (int i = 0; i < count; ++i) {
        ServerProcess &proc = procs.at(i % servers);
        QNetworkReply *reply = send(nam, urls.at(i % servers).resolved(QUrl("/get_varifycode")),
                                    "POST", toJson({ { "email", address(i) } }));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(waitMs));
        reply->deleteLater();
        QCOMPARE(resultOf(reply).json.value("error"), int(ReplyCode::Ok));
        codes << proc.waitForCode(address(i));
        QVERIFY2(!codes.last().isEmpty(), qPrintable(proc.console.join('\n')));
    }

    // All on the wire, to both servers, before the first answer arrives.
    QList<QNetworkReply *> replies;
    for (int i = 0; i < count; ++i) {
        replies << send(nam, urls.at(i % servers).resolved(QUrl("/user_register")), "POST",
                        toJson(registration("carol", address(i), codes.at(i))));
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(replies.cbegin(), replies.cend(),
                                         [](QNetworkReply *r) { return r->isFinished(); }),
                             waitMs);
    int accepted = 0;
    for (QNetworkReply *reply : std::as_const(replies)) {
        reply->deleteLater();
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        const HttpResult r = resultOf(reply);
        QCOMPARE(r.status, 200);
        const int error = r.json.value("error").toInt(-1);
        if (error == 0)
            ++accepted;
        else
            QCOMPARE(error, int(ReplyCode::UserTaken));
    }
    QCOMPARE(accepted, 1);

    for (ServerProcess &proc : procs) {
        proc.process.terminate();
        QVERIFY(proc.process.waitForFinished(waitMs));
        const QByteArray err = proc.process.readAllStandardError();
        QVERIFY2(!hasSanitizerReport(err), err.constData());
    }
    DirectDb direct(dbPath());
    QCOMPARE(direct.column(usersInOrder), QStringList { "carol" });
    QVERIFY2(direct.error.isEmpty(), qPrintable(direct.error));
}

QByteArray tst_DevServerProgram::exchange(const QUrl &url, const QByteArray &request,
                                          bool halfClose)
{
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(url.port()));
    if (!client.waitForConnected(waitMs))
        return "not connected";
    // Held until the end (for 200 ms at most, Linux's bound on a cork), which then goes with the
    // request: the end is in before a registration's key is made, though this thread may run
    // late between the two.
    const int hold = halfClose ? 1 : 0;
    ::setsockopt(int(client.socketDescriptor()), IPPROTO_TCP, TCP_CORK, &hold, sizeof(hold));
    client.write(request);
    if (!client.waitForBytesWritten(waitMs))
        return "not sent";
    if (halfClose)
        ::shutdown(int(client.socketDescriptor()), SHUT_WR);
    QByteArray received;
    const bool closed = QTest::qWaitFor(
            [&]() {
                received += client.readAll();
                return client.state() == QAbstractSocket::UnconnectedState;
            },
            waitMs);
    received += client.readAll();
    return closed ? received : "not closed: " + received;
}

QString tst_DevServerProgram::askCode(ServerProcess &proc, const QUrl &url, const QString &email)
{
    const HttpResult r =
            postOver(nam, url.resolved(QUrl("/get_varifycode")), { { "email", email } });
    return r.json.value("error") == int(ReplyCode::Ok) ? proc.waitForCode(email) : QString();
}

void tst_DevServerProgram::hiddenRequestRunsNothing_data()
{
    // How a registration with a right code rides inside a code request.
    QTest::addColumn<QByteArray>("carrier");
    QTest::addColumn<QStringList>("replies");
    const QString refused = QStringLiteral("400 %1").arg(ReplyCode::BadRequest);
    QTest::newRow("header name with DEL") << QByteArray("X\x7f: a") << QStringList { refused };
    QTest::newRow("header name with a slash") << QByteArray("X/Y: a") << QStringList { refused };
    QTest::newRow("header name with a byte past ASCII")
            << QByteArray("X\xe9: a") << QStringList { refused };
    QTest::newRow("header value with a bare CR")
            << QByteArray("X: a\rb") << QStringList { refused };
    QTest::newRow("blank before a header's colon")
            << QByteArray("X : a") << QStringList { refused };
    // Read as the body it is, whatever a chunk's data ends with.
    QTest::newRow("chunk data ended by LF alone")
            << QByteArray("chunked")
            << QStringList { QStringLiteral("400 %1").arg(ReplyCode::BadJson) };
}

// A request that the server refuses, or whose body is a whole request of its own: the body never
// runs as a request. The hidden registration's code is still there for its owner afterwards.
void tst_DevServerProgram::hiddenRequestRunsNothing()
{
    QFETCH(QByteArray, carrier);
    QFETCH(QStringList, replies);
    server.reset();
    ServerProcess proc;
    const QUrl url = proc.listen(dbPath());
    QVERIFY2(!url.isEmpty(), proc.output().constData());
    const QString email = QStringLiteral("hidden@example.com");
    const QString code = askCode(proc, url, email);
    QVERIFY2(!code.isEmpty(), proc.output().constData());
    const QJsonObject account = registration("hidden", email, code);
    const QByteArray hidden = rawPost("/user_register", "HTTP/1.1", {}, toJson(account));

    QByteArray request;
    if (carrier == "chunked") {
        request = "POST /get_varifycode HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n"
                + QByteArray::number(hidden.size(), 16) + "\r\n" + hidden + "\n0\r\n\r\n"
                + rawPost("/get_varifycode", "HTTP/1.1", "Connection: close\r\n",
                          toJson({ { "email", "last@example.com" } }));
        replies << QStringLiteral("200 %1").arg(ReplyCode::Ok);
    } else {
        request = rawPost("/get_varifycode", "HTTP/1.1", carrier + "\r\n", hidden);
    }
    QCOMPARE(repliesIn(exchange(url, request, false)), replies);

    const HttpResult r = postOver(nam, url.resolved(QUrl("/user_register")), account);
    QCOMPARE(r.json.value("error"), int(ReplyCode::Ok));
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "hidden" });
}

void tst_DevServerProgram::halfClosedClientGetsItsReplies_data()
{
    // r: a registration with a right code, c: a code request, p: a code request cut off in its
    // body. The client shuts its sending side right after them.
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<QStringList>("replies");
    // The last reply says the server closes after it, unless it went out before the end came in
    // (a code request's, answered at once).
    const QString ok = QStringLiteral("200 %1 keep").arg(ReplyCode::Ok);
    const QString last = QStringLiteral("200 %1 close").arg(ReplyCode::Ok);
    QTest::newRow("registration") << QByteArray("r") << QStringList { last };
    QTest::newRow("code request") << QByteArray("c") << QStringList { ok };
    QTest::newRow("registration and code request, pipelined")
            << QByteArray("rc") << QStringList { ok, last };
    QTest::newRow("code request, then one cut off") << QByteArray("cp") << QStringList { ok };
}

// RFC 9112 (9.6): a client that has sent all it will send may shut its side and wait for the
// replies. The requests it sent whole are carried out and answered, then the connection
// closes; a request cut off by the end is not run.
void tst_DevServerProgram::halfClosedClientGetsItsReplies()
{
    QFETCH(QByteArray, requests);
    QFETCH(QStringList, replies);
    server.reset();
    ServerProcess proc;
    const QUrl url = proc.listen(dbPath());
    QVERIFY2(!url.isEmpty(), proc.output().constData());
    const QString registered = QStringLiteral("reg@example.com");
    const QString code = askCode(proc, url, registered);
    QVERIFY2(!code.isEmpty(), proc.output().constData());

    QByteArray sent;
    for (const char kind : std::as_const(requests)) {
        if (kind == 'r') {
            sent += rawPost("/user_register", "HTTP/1.1", {},
                            toJson(registration("reg", registered, code)));
        } else {
            const QByteArray ask = rawPost(
                    "/get_varifycode", "HTTP/1.1", {},
                    toJson({ { "email", kind == 'c' ? "asked@example.com" : "cut@example.com" } }));
            sent += kind == 'c' ? ask : ask.chopped(3);
        }
    }
    QCOMPARE(repliesIn(exchange(url, sent, true), true), replies);

    if (requests.contains('r'))
        QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "reg" });
    if (requests.contains('c'))
        QVERIFY2(!proc.waitForCode("asked@example.com").isEmpty(),
                 qPrintable(proc.console.join('\n')));
    // Not run: a code for it now is the first, not one asked again too soon.
    if (requests.contains('p'))
        QCOMPARE(postOver(nam, url.resolved(QUrl("/get_varifycode")),
                          { { "email", "cut@example.com" } })
                         .json.value("error"),
                 int(ReplyCode::Ok));
}

VELMORA_TEST_MAIN(tst_DevServerProgram)
#include "tst_devserver_program.moc"
