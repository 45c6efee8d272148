/*
 * Tests the registration server at three levels: direct calls into a DevServer in this process,
 * HTTP over loopback sockets to the same object, and the real program as a child whose console is
 * read. In this process time is the member now, which the server reads through a callback, so
 * codes age when a test moves it and not by waiting. What was stored is checked through separate
 * SQLite connections to the account file. A failing QVERIFY or QCOMPARE returns only from the
 * function or lambda it stands in, which matters for helpers that use them.
 */
#include "devserver.h"

#include "accountstore.h"
#include "global.h"
#include "registerdialog.h"
#include "replycodes.h"
#include "tcplistener.h"
#include "testsupport.h"
#include "widgettesting.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPasswordDigestor>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#  include <sys/resource.h>
#  include <sys/stat.h>
#endif
#ifdef Q_OS_LINUX
#  include <linux/capability.h>
#  include <sys/prctl.h>
#  include <unistd.h>
#endif

namespace {

// An upper bound in milliseconds. The waits that use it end as soon as their condition holds, so a
// generous value costs time only when something fails.
constexpr int waitMs = 20000;
// Without the ORDER BY, SQLite answers in the order of the user name's index.
constexpr char usersInOrder[] = "SELECT user FROM accounts ORDER BY id";

// What came back for one request. A status of 0 means that no HTTP reply was received; json is
// empty when the body is not a JSON object.
struct HttpResult
{
    int status = 0;
    QJsonObject json;
};

int errorOf(const DevServer::Reply &r)
{
    // A missing or non-numeric member gives -1, so that a reply without an error code cannot pass
    // for 0, which is success.
    return r.body.value(QLatin1String("error")).toInt(-1);
}

QByteArray toJson(const QJsonObject &o)
{
    // Indented, as the client sends it.
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

QJsonObject registration(const QString &user, const QString &email, const QString &passwd,
                         const QString &confirm, const QString &code)
{
    // The member names are those used on the wire, varifycode included, and the hand-written
    // bodies further down spell them the same way. Change one here alone and the two kinds of
    // request no longer agree.
    return { { "user", user },
             { "email", email },
             { "passwd", passwd },
             { "confirm", confirm },
             { "varifycode", code } };
}

QJsonObject registration(const QString &user, const QString &email, const QString &code)
{
    // Password and confirmation agree, so what the server answers depends on the name, the address
    // and the code.
    return registration(user, email, QStringLiteral("pw-1"), QStringLiteral("pw-1"), code);
}

// sendCustomRequest() takes the method as text, so that one helper serves POST, GET and PUT. The
// caller disposes of the reply with deleteLater() once it has read it.
QNetworkReply *send(QNetworkAccessManager &nam, const QUrl &url, const QByteArray &method,
                    const QByteArray &body)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    return nam.sendCustomRequest(request, method, body);
}

// Takes the body off the reply with readAll(), so call it once per reply: a second call would find
// nothing left and return an empty object.
HttpResult resultOf(QNetworkReply *reply)
{
    HttpResult r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.json = QJsonDocument::fromJson(reply->readAll()).object();
    return r;
}

HttpResult postOver(QNetworkAccessManager &nam, const QUrl &url, const QJsonObject &json)
{
    QNetworkReply *reply = send(nam, url, "POST", toJson(json));
    // Attaching the spy after sending is early enough, because the network reply finishes from the
    // event loop, and that runs again only inside wait().
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(waitMs); // on a time-out the status stays 0
    const HttpResult r = resultOf(reply);
    reply->deleteLater();
    return r;
}

// Brings a number into the form of a code: 42 gives 000042 and 1000000 wraps to 000000. The number
// after a code is therefore again a well-formed code and differs from it.
QString sixDigits(int n)
{
    return QStringLiteral("%1").arg(n % 1000000, 6, 10, QLatin1Char('0'));
}

// Another program renames a table of the account file under the running server; the error, or
// an empty text.
QString renameTable(const QString &path, const QString &from, const QString &to)
{
    // The connection has a name of its own, since addDatabase() with a name already in use would
    // replace that other connection.
    const QString name = QStringLiteral("tst_devserver_saboteur");
    QString error;
    {
        // The handle and the query live in this inner block so that both are gone before
        // removeDatabase(), which otherwise complains that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery alter(db);
            if (!alter.exec(QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(from, to)))
                error = alter.lastError().text();
        } else {
            error = db.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

// A request as a client would write it by hand, and the reply read back off the socket.
QByteArray rawPost(const QByteArray &path, const QByteArray &version, const QByteArray &headers,
                   const QByteArray &body)
{
    // headers is inserted as it stands, so each header in it must bring its own line ending; an
    // empty one adds nothing. Content-Length counts the bytes of body, which must already be
    // encoded.
    return "POST " + path + ' ' + version + "\r\nHost: 127.0.0.1\r\n" + headers
            + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
}

// The next whole reply (head and Content-Length bytes of body) taken off the front of buffer,
// or an empty one when it did not arrive in time.
QByteArray readReply(QTcpSocket &socket, QByteArray &buffer)
{
    static const QRegularExpression length(QStringLiteral("\r\nContent-Length: *(\\d+)\r\n"),
                                           QRegularExpression::CaseInsensitiveOption);
    qsizetype size = -1;
    const bool complete = QTest::qWaitFor(
            [&]() {
                // Polled from the event loop, since the server under test may live in this same
                // thread and can only answer while the loop turns. A blocking socket read would
                // stop both sides.
                buffer += socket.readAll();
                const qsizetype head = buffer.indexOf("\r\n\r\n");
                if (head < 0)
                    return false;
                // Keeping two bytes past head preserves the line break of the last header, which
                // the pattern needs when Content-Length is that last header.
                const QRegularExpressionMatch m =
                        length.match(QString::fromLatin1(buffer.left(head + 2)));
                // The 4 is the blank line's \r\n\r\n. With it at offset 90 and a Content-Length of
                // 40 the reply is whole at 134 bytes. Without that header the body counts as
                // empty.
                size = head + 4 + (m.hasMatch() ? m.captured(1).toLongLong() : 0);
                return buffer.size() >= size;
            },
            waitMs);
    if (!complete)
        return {};
    const QByteArray reply = buffer.left(size);
    // Bytes past this reply belong to the next one on the connection. They stay in buffer, so the
    // caller has to pass the same buffer for each reply it reads from one socket.
    buffer.remove(0, size);
    return reply;
}

// What the account file's folders, the file and its journal may be: the owner's alone.
QString modeOf(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    // The mask drops the file type and keeps the permission bits, written in octal: a regular file
    // with st_mode 0100600 gives 600.
    return QString::number(st.st_mode & 07777, 8);
#else
    Q_UNUSED(path);
    return {};
#endif
}

// A second, independent connection to the account file, as another program would open it.
// A failure to open or read is kept in error: an empty column must not pass for "no accounts".
class DirectDb final
{
    Q_DISABLE_COPY_MOVE(DirectDb)

public:
    explicit DirectDb(const QString &path)
    {
        // Done in the body because name is declared after db and would not exist yet in an
        // initialiser for db. The name is the same for each DirectDb, so two of them must not be
        // alive at once: the second would replace the first one's connection.
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        // Opened read-only, so that looking at the file can neither create it when it is missing
        // nor change what the server wrote.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open())
            error = db.lastError().text();
    }
    ~DirectDb()
    {
        db.close();
        // Assigning an empty handle lets go of the connection. With the member still holding it,
        // removeDatabase() would find it in use.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    QStringList column(const QString &sql)
    {
        QStringList values;
        // The query is local to the call, so its read lock on the file ends here and does not hold
        // up the server's next write.
        QSqlQuery q(db);
        if (!q.exec(sql)) {
            if (error.isEmpty())
                error = q.lastError().text();
            return values;
        }
        while (q.next())
            values << q.value(0).toString();
        return values;
    }
    bool isOpen() const { return db.isOpen(); }
    // Public for queries that need more than one column. A QSqlQuery made on it has to be
    // destroyed before this object, whose destructor removes the connection.
    QSqlDatabase db;
    QString error; // the first failure, empty while all went well

private:
    const QString name = QStringLiteral("tst_devserver_direct");
};

// The real program, with its console read line by line.
class ServerProcess final
{
    Q_DISABLE_COPY_MOVE(ServerProcess)

public:
    ServerProcess() = default;
    // A test that fails half way returns with the program still running. Killing it here keeps it
    // from holding on to its port and the account file of a test that is over.
    ~ServerProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // childSetup runs in the child before the program starts (POSIX only).
    void start(const QStringList &args, const std::function<void()> &childSetup = {})
    {
#ifdef Q_OS_UNIX
        // The function runs between fork and exec, where another thread may have held a lock at
        // the moment of the fork. It should keep to plain system calls: no allocation and no Qt.
        if (childSetup)
            process.setChildProcessModifier(childSetup);
#endif
        process.start(QStringLiteral(DEVSERVER_EXECUTABLE), args);
    }

    // All it wrote to stderr so far.
    QByteArray errors()
    {
        // QProcess hands over each byte once. Gathering the text here lets a polling macro call
        // errors() again and again and still see it from the start.
        errorText += process.readAllStandardError();
        return errorText;
    }

    // The first line matching the pattern, read within the time bound; its first group.
    QString waitForLine(const QRegularExpression &pattern)
    {
        QString found;
        const bool ended = QTest::qWaitFor(
                [&]() {
                    // buffer keeps an unfinished line until the rest of it arrives, and lines
                    // after a match for the next call.
                    buffer += process.readAllStandardOutput();
                    int nl;
                    while ((nl = buffer.indexOf('\n')) >= 0) {
                        const QString line = QString::fromUtf8(buffer.left(nl));
                        buffer.remove(0, nl + 1);
                        // Lines passed over on the way to a match go into console and are not
                        // searched again. Waits must therefore be made in the order in which the
                        // program prints.
                        console << line;
                        const QRegularExpressionMatch m = pattern.match(line);
                        if (m.hasMatch()) {
                            // The pattern needs one capturing group, since the result is that
                            // group; a match that captured nothing would look like a time-out to
                            // the caller.
                            found = m.captured(1);
                            return true;
                        }
                    }
                    // A program that has ended prints nothing more, so the wait stops at once
                    // instead of running to the bound; found is then still empty.
                    return process.state() == QProcess::NotRunning;
                },
                waitMs);
        return ended ? found : QString();
    }

    // An empty text converts to 0, so 0 means that the program ended or the time ran out before it
    // announced a port.
    quint16 waitForPort()
    {
        static const QRegularExpression listening(
                QStringLiteral(R"(^velmora-devserver listening on http://127\.0\.0\.1:(\d+)$)"));
        return waitForLine(listening).toUShort();
    }

    // Give the address as the server prints it, trimmed and in lower case. escape() makes its dots
    // match dots and not just any character.
    QString waitForCode(const QString &email)
    {
        const QRegularExpression line(QStringLiteral("^verification code for %1: (\\d{6})$")
                                              .arg(QRegularExpression::escape(email)));
        return waitForLine(line);
    }

    // Public so that tests can terminate it and look at its exit. Standard output read from it
    // directly is lost to waitForLine(), so do that after the last wait.
    QProcess process;
    QStringList console;

private:
    QByteArray buffer;
    QByteArray errorText;
};

// Without these a root child writes to a read-only file all the same.
void dropFileCapabilities()
{
#ifdef Q_OS_LINUX
    // What root gains at exec is limited by the bounding set, so with these two dropped the
    // program starts without the power to ignore file permissions. A user other than root has none
    // to drop.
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
            // One transaction around the 3000 rows; otherwise SQLite would commit and sync to disk
            // for each of them.
            q.exec(QStringLiteral("BEGIN"));
            q.prepare(QStringLiteral("INSERT INTO accounts (user, email, salt, hash, iterations, "
                                     "created) VALUES (?, ?, ?, ?, 100000, 'then')"));
            for (int i = 0; i < 3000 && error->isEmpty(); ++i) {
                q.addBindValue(QStringLiteral("filler%1").arg(i));
                q.addBindValue(QStringLiteral("filler%1@example.com").arg(i));
                // Salt and hash merely have the right sizes, 16 and 32 bytes, and their byte value
                // repeats every 256 rows. Name and address carry the row number and so differ
                // throughout.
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
    // The noise is written after the connection has closed. While it was open, SQLite could still
    // hold the old pages in memory or write over the noise.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(file.size() / 2)) {
        *error = file.errorString();
        return false;
    }
    // A fixed seed writes the same noise on every run, so a failure can be repeated.
    QRandomGenerator rng(4096);
    QByteArray noise(4096, Qt::Uninitialized);
    for (char &c : noise)
        c = char(rng.bounded(256));
    return file.write(noise) == noise.size();
}

} // namespace

// QtTest calls init() and cleanup() around each test function and, where there is a data function,
// around each of its rows. The server, its folder, the clock and the issued codes therefore start
// afresh each time, while nam lives as long as the test object.
class tst_DevServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void api_data();
    void api();
    void codesAreSixDigits();
    void newerCodeReplacesOlder();
    void codeWorksOnce();
    void refusedRegistrationKeepsTheCode();
    void codeExpires_data();
    void codeExpires();
    void wrongGuesses_data();
    void wrongGuesses();
    void accountsSurviveRestart();
    void storedRowHoldsNoPlainPassword();
    void storageFailureKeepsTheCode();
    void codeRequestsAreSpaced_data();
    void codeRequestsAreSpaced();
    void guessBudgetSpansCodes();
    void filesAreTheOwnersAlone();
    void closesWhenAsked_data();
    void closesWhenAsked();
    void idleConnectionsAreClosedAtTheCap();
    void rapidRegistrations_data();
    void rapidRegistrations();
    void garbageNeverBreaksTheStore();
    void expiryStaysExactWithManyCodes();
    void codeTableHoldsOnlyTheLastHour();
    void keysMatchTheEarlierDerivation_data();
    void keysMatchTheEarlierDerivation();
    void accountFileFromBeforeStillVerifies();
    void manyRegistrationsAtOnce();
    void repliesKeepTheOrderOfRequests();

    void consolePrintsTheCode();
    void startFailures_data();
    void startFailures();
    void storageFailureShowsOnTheConsole();
    void manyConnectionsUnderALowFileLimit();
    void concurrentRegistrationsKeepOneAccount();

    void clientRegistersThroughTheDialog();

private:
    void startServer();
    DevServer::Reply post(const QString &path, const QJsonObject &json);
    int tryRegister(const QJsonObject &json)
    {
        return errorOf(post(QStringLiteral("/user_register"), json));
    }
    QString requestCode(const QString &email);
    QString dbPath() const { return dir->filePath(QStringLiteral("accounts.sqlite")); }

    // Declared before server, so that it is destroyed after it: the folder must not go while the
    // server has the account file open.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<DevServer> server;
    // The server's clock in milliseconds. It stands still unless a test adds to it, so bounds can
    // be hit to the millisecond.
    qint64 now = 0;
    QUrl base;
    QHash<QString, QString> lastCode; // by address, as the server reported them
    QNetworkAccessManager nam;
};

void tst_DevServer::init()
{
    nam.setProxy(QNetworkProxy::NoProxy);
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    now = 1000;
    lastCode.clear();
    startServer();
}

void tst_DevServer::cleanup()
{
    // The server first, as it has the account file open: Windows does not delete open files, and
    // the folder would stay behind.
    server.reset();
    dir.reset();
}

void tst_DevServer::startServer()
{
    // The callback reads the member each time it is called, so an addition to now takes effect on
    // the very next request.
    server = std::make_unique<DevServer>([this]() { return now; });
    QString error;
    QVERIFY2(server->openStore(dbPath(), &error), qPrintable(error));
    // Sender and receiver share a thread, so the slot runs inside the emitting call and lastCode
    // is filled by the time handle() returns. Codes are kept under the address as the server
    // reports it.
    connect(server.get(), &DevServer::codeIssued, this,
            [this](const QString &email, const QString &code) { lastCode.insert(email, code); });
    // Port 0 lets the system pick a free port, so that parallel test programs do not meet;
    // listen() returns the port it got, or 0 on failure.
    const quint16 port = server->listen(QHostAddress::LocalHost, 0);
    QVERIFY(port != 0);
    base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

// Calls the server without a socket and gets the answer as the return value. Tests that are about
// connections or HTTP go through nam or a raw socket instead.
DevServer::Reply tst_DevServer::post(const QString &path, const QJsonObject &json)
{
    return server->handle("POST", path, toJson(json));
}

QString tst_DevServer::requestCode(const QString &email)
{
    const DevServer::Reply r = post(QStringLiteral("/get_varifycode"), { { "email", email } });
    // A refusal, for instance a request too soon after the last one for this address, gives an
    // empty text and does not fail the test by itself. Callers that need a code check for it, or
    // see the registration refused.
    if (errorOf(r) != 0)
        return {};
    return lastCode.value(DevServer::normalizedEmail(email));
}

// One row per request. Refusals of a well-formed request answer 200 with an error code, while 400
// is for a body whose JSON or members are malformed, 404 for the path, 405 for the method and 413
// for the size.
void tst_DevServer::api_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body"); // "@CODE@" / "@WRONG@": the code for codeFor / another
    QTest::addColumn<QString>("codeFor"); // ask for a code for this address first
    QTest::addColumn<bool>("aliceExists"); // alice / alice@example.com registered before
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("replyEmail"); // checked on success
    QTest::addColumn<QString>("replyUser"); // checked on success, stored when not empty

    const QByteArray post("POST");
    const QString code = QStringLiteral("/get_varifycode");
    const QString reg = QStringLiteral("/user_register");
    const QString bob = QStringLiteral("bob@example.com");
    // The rows are built before the server that issues the codes exists, so a placeholder stands
    // in the body until api() replaces it.
    const QString atCode = QStringLiteral("@CODE@");
    const auto bobReg = [&](const QString &user, const QString &passwd, const QString &confirm) {
        return toJson(registration(user, bob, passwd, confirm, atCode));
    };
    const auto email = [](const QString &text) { return toJson({ { "email", text } }); };
    using namespace ReplyCode;

    QTest::newRow("code") << post << code << email(bob) << "" << false << 200 << int(Ok) << bob
                          << "";
    QTest::newRow("code, address trimmed and lower-cased")
            << post << code << email(" Bob@Example.COM\t") << "" << false << 200 << int(Ok) << bob
            << "";
    QTest::newRow("code, compact JSON") << post << code << QByteArray(R"({"email":"b@c.de"})") << ""
                                        << false << 200 << int(Ok) << "b@c.de"
                                        << "";
    // 242 letters and the 12 characters of @example.com make 254, the longest address accepted.
    // The next row has one letter more.
    QTest::newRow("code, address of 254")
            << post << code << email(QString(242, 'a') + "@example.com") << "" << false << 200
            << int(Ok) << QString(242, 'a') + "@example.com"
            << "";
    QTest::newRow("code, address of 255")
            << post << code << email(QString(243, 'a') + "@example.com") << "" << false << 200
            << int(TooLong) << ""
            << "";
    QTest::newRow("code, empty address")
            << post << code << email("") << "" << false << 200 << int(BadEmail) << ""
            << "";
    QTest::newRow("code, no top-level domain")
            << post << code << email("bob@example") << "" << false << 200 << int(BadEmail) << ""
            << "";
    QTest::newRow("code, text around the address")
            << post << code << email("mail bob@example.com now") << "" << false << 200
            << int(BadEmail) << ""
            << "";
    // A line break between two addresses, each of them valid: an expression that matched line by
    // line would let this through.
    QTest::newRow("code, two addresses") << post << code << email("a@b.com\nc@d.com") << "" << false
                                         << 200 << int(BadEmail) << ""
                                         << "";
    QTest::newRow("code, non-ASCII local part") << post << code << email("jörg@example.com") << ""
                                                << false << 200 << int(BadEmail) << ""
                                                << "";
    QTest::newRow("code, address is a number") << post << code << QByteArray(R"({"email": 5})")
                                               << "" << false << 400 << int(BadMember) << ""
                                               << "";
    QTest::newRow("code, address is null") << post << code << QByteArray(R"({"email": null})") << ""
                                           << false << 400 << int(BadMember) << ""
                                           << "";
    QTest::newRow("code, no address")
            << post << code << QByteArray("{}") << "" << false << 400 << int(BadMember) << ""
            << "";
    QTest::newRow("code, not JSON") << post << code << QByteArray("email=bob@example.com") << ""
                                    << false << 400 << int(BadJson) << ""
                                    << "";
    QTest::newRow("code, JSON array") << post << code << QByteArray(R"(["bob@example.com"])") << ""
                                      << false << 400 << int(BadJson) << ""
                                      << "";
    QTest::newRow("code, empty body")
            << post << code << QByteArray() << "" << false << 400 << int(BadJson) << ""
            << "";
    QTest::newRow("code, GET") << QByteArray("GET") << code << QByteArray() << "" << false << 405
                               << int(MethodNotAllowed) << ""
                               << "";

    QTest::newRow("register") << post << reg << bobReg("bob", "pw-1", "pw-1") << bob << false << 200
                              << int(Ok) << bob << "bob";
    QTest::newRow("register, compact JSON")
            << post << reg
            << QJsonDocument(registration("bob", bob, "pw-1", "pw-1", atCode))
                       .toJson(QJsonDocument::Compact)
            << bob << false << 200 << int(Ok) << bob << "bob";
    QTest::newRow("register, user name trimmed") << post << reg << bobReg("  bob ", "x", "x") << bob
                                                 << false << 200 << int(Ok) << bob << "bob";
    // aaron sorts before alice, though stored after her. The new row comes last only because the
    // query orders by id, and api() expects the new name at the end.
    QTest::newRow("register, second account, name sorting first")
            << post << reg << bobReg("aaron", "x", "x") << bob << true << 200 << int(Ok) << bob
            << "aaron";
    QTest::newRow("register, non-ASCII user name")
            << post << reg << bobReg("鲍勃", "密码", "密码") << bob << false << 200 << int(Ok)
            << bob << "鲍勃";
    QTest::newRow("register, user of 64")
            << post << reg << bobReg(QString(64, 'u'), "x", "x") << bob << false << 200 << int(Ok)
            << bob << QString(64, 'u');
    QTest::newRow("register, user of 65") << post << reg << bobReg(QString(65, 'u'), "x", "x")
                                          << bob << false << 200 << int(TooLong) << ""
                                          << "";
    QTest::newRow("register, password of 1024")
            << post << reg << bobReg("bob", QString(1024, 'p'), QString(1024, 'p')) << bob << false
            << 200 << int(Ok) << bob << "bob";
    QTest::newRow("register, password of 1025")
            << post << reg << bobReg("bob", QString(1025, 'p'), QString(1025, 'p')) << bob << false
            << 200 << int(TooLong) << ""
            << "";
    QTest::newRow("register, code with surrounding spaces")
            << post << reg << toJson(registration("bob", bob, " @CODE@\t ")) << bob << false << 200
            << int(Ok) << bob << "bob";
    // Refused for its length and not compared with the code: the answer is TooLong, not WrongCode.
    QTest::newRow("register, code of 17 characters")
            << post << reg << toJson(registration("bob", bob, QString(17, '1'))) << bob << false
            << 200 << int(TooLong) << ""
            << "";
    QTest::newRow("register, empty user")
            << post << reg << bobReg("", "x", "x") << bob << false << 200 << int(EmptyUser) << ""
            << "";
    QTest::newRow("register, blank user") << post << reg << bobReg(" \t ", "x", "x") << bob << false
                                          << 200 << int(EmptyUser) << ""
                                          << "";
    // The name contains a complete line in the form the program uses to print codes, which
    // ServerProcess looks for on the console. A name with a line break is refused as a whole, not
    // cut.
    QTest::newRow("register, line break in user")
            << post << reg << bobReg("bob\nverification code for x@y.com: 000000", "x", "x") << bob
            << false << 200 << int(BadUserCharacters) << ""
            << "";
    QTest::newRow("register, bad address")
            << post << reg << toJson(registration("bob", "bob@example", atCode)) << "" << false
            << 200 << int(BadEmail) << ""
            << "";
    QTest::newRow("register, empty password") << post << reg << bobReg("bob", "", "") << bob
                                              << false << 200 << int(EmptyPassword) << ""
                                              << "";
    QTest::newRow("register, passwords differ")
            << post << reg << bobReg("bob", "pw-1", "pw-2") << bob << false << 200
            << int(PasswordMismatch) << ""
            << "";
    // Unlike the name, the address and the code, passwords are compared untrimmed, so one trailing
    // space makes them differ.
    QTest::newRow("register, confirmation has a trailing space")
            << post << reg << bobReg("bob", "pw", "pw ") << bob << false << 200
            << int(PasswordMismatch) << ""
            << "";
    QTest::newRow("register, no code asked for")
            << post << reg << toJson(registration("bob", bob, "123456")) << "" << false << 200
            << int(NoCode) << ""
            << "";
    // The code is genuine but was issued for carol. For bob's address there is none, hence NoCode
    // and not WrongCode.
    QTest::newRow("register, code asked for another address")
            << post << reg << toJson(registration("bob", bob, atCode)) << "carol@example.com"
            << false << 200 << int(NoCode) << ""
            << "";
    QTest::newRow("register, wrong code")
            << post << reg << toJson(registration("bob", bob, "@WRONG@")) << bob << false << 200
            << int(WrongCode) << ""
            << "";
    // Code and address are valid for bob, which leaves the taken name as the one reason for
    // refusing.
    QTest::newRow("register, user taken") << post << reg << bobReg("alice", "x", "x") << bob << true
                                          << 200 << int(UserTaken) << ""
                                          << "";
    QTest::newRow("register, address taken")
            << post << reg << toJson(registration("bob", "alice@example.com", atCode))
            << "alice@example.com" << true << 200 << int(EmailTaken) << ""
            << "";
    QTest::newRow("register, address taken in other case")
            << post << reg << toJson(registration("bob", "ALICE@Example.com", atCode))
            << "alice@example.com" << true << 200 << int(EmailTaken) << ""
            << "";
    // Written out as text, because registration() can only produce string members.
    QTest::newRow("register, user is a number")
            << post << reg
            << QByteArray(R"({"user": 7, "email": "bob@example.com", "passwd": "x", "confirm": "x",
                          "varifycode": "@CODE@"})")
            << bob << false << 400 << int(BadMember) << ""
            << "";
    QTest::newRow("register, code is a number")
            << post << reg
            << QByteArray(R"({"user": "bob", "email": "bob@example.com", "passwd": "x",
                          "confirm": "x", "varifycode": 123456})")
            << bob << false << 400 << int(BadMember) << ""
            << "";
    // The emoji takes two UTF-16 units, which are valid together and must be stored and returned
    // as a pair; the two rows after this one hold half a pair.
    QTest::newRow("register, user with a surrogate pair")
            << post << reg << bobReg("bob😀", "x", "x") << bob << false << 200 << int(Ok) << bob
            << "bob😀";
    // Escapes that decode to a lone surrogate: no character at all, so nothing to store.
    QTest::newRow("register, user with a lone surrogate")
            << post << reg
            << QByteArray(R"({"user": "bob\ud800", "email": "bob@example.com", "passwd": "x",
                          "confirm": "x", "varifycode": "@CODE@"})")
            << bob << false << 400 << int(BadMember) << ""
            << "";
    QTest::newRow("register, password with a lone surrogate")
            << post << reg
            << QByteArray(R"({"user": "bob", "email": "bob@example.com", "passwd": "x\udc00",
                          "confirm": "x\udc00", "varifycode": "@CODE@"})")
            << bob << false << 400 << int(BadMember) << ""
            << "";
    QTest::newRow("register, no confirmation")
            << post << reg
            << QByteArray(R"({"user": "bob", "email": "bob@example.com", "passwd": "x",
                          "varifycode": "@CODE@"})")
            << bob << false << 400 << int(BadMember) << ""
            << "";
    // Indented JSON ends in a line break, the closing brace and another line break, so dropping
    // three bytes removes exactly the closing brace.
    QTest::newRow("register, truncated JSON") << post << reg << bobReg("bob", "x", "x").chopped(3)
                                              << bob << false << 400 << int(BadJson) << ""
                                              << "";
    QTest::newRow("register, JSON string")
            << post << reg << QByteArray(R"("bob")") << "" << false << 400 << int(BadJson) << ""
            << "";

    // Padded with an extra member to exactly the limit, and one byte past it.
    const auto padded = [&](qsizetype size) {
        QJsonObject o = registration("bob", bob, atCode);
        o.insert("pad", QString());
        // The body is measured with an empty pad and then filled up, each x adding one byte: from
        // 200 measured bytes to 16384 takes 16184 of them. The placeholder has six characters,
        // like the code that replaces it, so the size stays exact in api().
        const qsizetype missing = size - toJson(o).size();
        o.insert("pad", QString(missing, 'x'));
        return toJson(o);
    };
    QTest::newRow("register, body of 16 KiB") << post << reg << padded(DevServer::maxBodyBytes)
                                              << bob << false << 200 << int(Ok) << bob << "bob";
    QTest::newRow("register, body past 16 KiB")
            << post << reg << padded(DevServer::maxBodyBytes + 1) << bob << false << 413
            << int(BodyTooLarge) << ""
            << "";
    // 64 times the limit and not JSON either: the size is judged first, so the answer is 413 and
    // not 400.
    QTest::newRow("register, megabyte of garbage") << post << reg << QByteArray(1 << 20, '{') << ""
                                                   << false << 413 << int(BodyTooLarge) << ""
                                                   << "";
    QTest::newRow("register, GET") << QByteArray("GET") << reg << QByteArray() << "" << false << 405
                                   << int(MethodNotAllowed) << ""
                                   << "";
    // The body would register bob if it came by POST, so the method alone is what is refused.
    QTest::newRow("register, PUT") << QByteArray("PUT") << reg << bobReg("bob", "x", "x") << bob
                                   << false << 405 << int(MethodNotAllowed) << ""
                                   << "";
    QTest::newRow("unknown path") << post << "/register" << bobReg("bob", "x", "x") << bob << false
                                  << 404 << int(UnknownPath) << ""
                                  << "";
    QTest::newRow("known path with a trailing slash")
            << post << reg + '/' << bobReg("bob", "x", "x") << bob << false << 404
            << int(UnknownPath) << ""
            << "";
    // The path is looked at before the method: a GET on an unknown path gives 404, not 405.
    QTest::newRow("root") << QByteArray("GET") << "/" << QByteArray() << "" << false << 404
                          << int(UnknownPath) << ""
                          << "";
}

// Sends one row's request over HTTP and compares the reply. Reading the users before and after
// shows that a refusal stored nothing and that a success added exactly the expected name.
void tst_DevServer::api()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, codeFor);
    QFETCH(bool, aliceExists);
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(QString, replyEmail);
    QFETCH(QString, replyUser);

    if (aliceExists) {
        const QString code = requestCode(QStringLiteral("alice@example.com"));
        QCOMPARE(tryRegister(registration("alice", "alice@example.com", code)), 0);
        // Rows about alice's own address ask for another code for it right after this one. Without
        // moving the clock that request would be refused as too soon.
        now += VerificationCodes::reissueIntervalMs; // for a second code for alice
    }
    if (!codeFor.isEmpty()) {
        const QString code = requestCode(codeFor);
        QVERIFY(!code.isEmpty());
        // One more than the real code, with 999999 wrapping to 000000, so it can never equal the
        // code by chance.
        const QString wrong =
                QStringLiteral("%1").arg((code.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
        body.replace("@CODE@", code.toUtf8());
        body.replace("@WRONG@", wrong.toUtf8());
    }
    DirectDb direct(dbPath());
    QVERIFY2(direct.isOpen(), qPrintable(direct.error));
    // Taken after alice is stored, so that she belongs to the state the request starts from.
    const QStringList usersBefore = direct.column(usersInOrder);

    QNetworkReply *reply = send(nam, base.resolved(QUrl(path)), method, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(waitMs));
    const HttpResult r = resultOf(reply);
    // The reply is destroyed when control returns to the event loop, not here, so reading its
    // header below still works.
    reply->deleteLater();

    QCOMPARE(r.status, status);
    if (status == 405)
        QCOMPARE(reply->rawHeader("Allow"), QByteArray("POST"));
    // toInt() alone would turn a missing member into 0 and so into success.
    QVERIFY2(r.json.value("error").isDouble(), QJsonDocument(r.json).toJson().constData());
    QCOMPARE(r.json.value("error").toInt(), error);
    const QStringList usersAfter = direct.column(usersInOrder);
    QVERIFY2(direct.error.isEmpty(), qPrintable(direct.error));
    if (error != 0) {
        QVERIFY(!r.json.value("message").toString().isEmpty());
        QCOMPARE(usersAfter, usersBefore);
        return;
    }
    QCOMPARE(r.json.value("email").toString(), replyEmail);
    // An empty replyUser marks a code request, which must leave the accounts as they were.
    if (!replyUser.isEmpty()) {
        QCOMPARE(r.json.value("user").toString(), replyUser);
        QCOMPARE(usersAfter, usersBefore + QStringList { replyUser });
    } else {
        QCOMPARE(usersAfter, usersBefore);
    }
}

void tst_DevServer::codesAreSixDigits()
{
    // Leading zeros must survive: about one code in ten starts with 0.
    static const QRegularExpression sixDigits(QStringLiteral("^\\d{6}$"));
    QSet<QString> seen;
    int leadingZero = 0;
    for (int i = 0; i < 2000; ++i) {
        // Codes for one address have to be this far apart; without the step the second request
        // would be refused and requestCode() would return an empty text.
        now += VerificationCodes::reissueIntervalMs;
        const QString code = requestCode(QStringLiteral("a@b.com"));
        QVERIFY2(sixDigits.match(code).hasMatch(), qPrintable(code));
        seen.insert(code);
        if (code.startsWith('0'))
            ++leadingZero;
    }
    // If one code in ten starts with 0, the chance of seeing none in 2000 is about 10 to the power
    // of -91.
    QVERIFY(leadingZero > 0);
    // Among 2000 draws from a million about two pairs coincide. The bound of 1900 leaves ample
    // room for that and still catches a generator that repeats itself.
    QVERIFY(seen.size() > 1900);
}

void tst_DevServer::newerCodeReplacesOlder()
{
    const QString first = requestCode(QStringLiteral("bob@example.com"));
    QVERIFY(!first.isEmpty());
    // Two equal codes in a row happen one time in a million; twenty would mean a broken generator.
    QString second;
    // Starts with second empty, so at least one new code is asked for; a refused request, which
    // leaves it empty, is tried again as well.
    for (int tries = 0; tries < 20 && (second.isEmpty() || second == first); ++tries) {
        now += VerificationCodes::reissueIntervalMs;
        second = requestCode(QStringLiteral("bob@example.com"));
    }
    QVERIFY(!second.isEmpty());
    QVERIFY(second != first);
    // The older code counts as a wrong guess against the newer one, which still has to work
    // afterwards.
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", first)), int(ReplyCode::WrongCode));
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", second)), int(ReplyCode::Ok));
}

void tst_DevServer::codeWorksOnce()
{
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", code)), int(ReplyCode::Ok));
    // A new user name, so that only the spent code stands in the way.
    QCOMPARE(tryRegister(registration("bob2", "bob@example.com", code)), int(ReplyCode::CodeUsed));
}

void tst_DevServer::refusedRegistrationKeepsTheCode()
{
    const QString aliceCode = requestCode(QStringLiteral("alice@example.com"));
    QCOMPARE(tryRegister(registration("alice", "alice@example.com", aliceCode)),
             int(ReplyCode::Ok));
    // One code goes through three attempts. The taken name and the differing passwords must leave
    // it unspent, or the last attempt would fail.
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    QCOMPARE(tryRegister(registration("alice", "bob@example.com", code)),
             int(ReplyCode::UserTaken));
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", "pw", "pw2", code)),
             int(ReplyCode::PasswordMismatch));
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", code)), int(ReplyCode::Ok));
}

void tst_DevServer::codeExpires_data()
{
    QTest::addColumn<qint64>("after");
    QTest::addColumn<int>("error");
    // The rows stand on both sides of two bounds. At exactly lifetimeMs the code has expired, and
    // at exactly retentionMs it is forgotten, which turns the answer from CodeExpired into NoCode.
    QTest::newRow("just in time") << VerificationCodes::lifetimeMs - 1 << int(ReplyCode::Ok);
    QTest::newRow("five minutes") << VerificationCodes::lifetimeMs << int(ReplyCode::CodeExpired);
    QTest::newRow("an hour less a moment")
            << VerificationCodes::retentionMs - 1 << int(ReplyCode::CodeExpired);
    QTest::newRow("an hour") << VerificationCodes::retentionMs << int(ReplyCode::NoCode);
}

void tst_DevServer::codeExpires()
{
    QFETCH(qint64, after);
    QFETCH(int, error);
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    now += after;
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", code)), error);
    // A fresh code works whatever became of the old one.
    if (error != 0) {
        // In these rows the clock has moved by a whole lifetime or more, so asking again is not
        // too soon.
        const QString fresh = requestCode(QStringLiteral("bob@example.com"));
        QCOMPARE(tryRegister(registration("bob", "bob@example.com", fresh)), int(ReplyCode::Ok));
    }
}

void tst_DevServer::wrongGuesses_data()
{
    QTest::addColumn<int>("guesses");
    QTest::addColumn<int>("error"); // for the right code afterwards
    QTest::newRow("one wrong guess") << 1 << int(ReplyCode::Ok);
    QTest::newRow("one guess short of the limit")
            << VerificationCodes::maxWrongGuesses - 1 << int(ReplyCode::Ok);
    // The guess that reaches the limit is itself still answered WrongCode. Only the attempt after
    // it finds the code discarded, even with the right digits.
    QTest::newRow("at the limit") << VerificationCodes::maxWrongGuesses << int(ReplyCode::NoCode);
}

void tst_DevServer::wrongGuesses()
{
    QFETCH(int, guesses);
    QFETCH(int, error);
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    for (int i = 0; i < guesses; ++i) {
        // A different wrong number each time, counting up from the code: for 999999 the guesses
        // are 000000, 000001 and so on. The few guesses made here cannot come round to the code
        // itself.
        const QString wrong =
                QStringLiteral("%1").arg((code.toInt() + 1 + i) % 1000000, 6, 10, QLatin1Char('0'));
        QCOMPARE(tryRegister(registration("bob", "bob@example.com", wrong)),
                 int(ReplyCode::WrongCode));
    }
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", code)), error);
}

void tst_DevServer::accountsSurviveRestart()
{
    const QString code = requestCode(QStringLiteral("alice@example.com"));
    QCOMPARE(tryRegister(registration("alice", "alice@example.com", code)), int(ReplyCode::Ok));

    // The old server has to let go of the account file before startServer() opens it again. What
    // the new one knows of alice comes from that file.
    server.reset();
    startServer();
    // A failed check in startServer() returns from there alone, and going on would mean using a
    // server that has no store or no port.
    if (QTest::currentTestFailed())
        return;
    // Refused below because alice's name is taken, and then used again for bob's own registration:
    // the refusal does not spend it.
    const QString bobCode = requestCode(QStringLiteral("bob@example.com"));
    QCOMPARE(tryRegister(registration("alice", "bob@example.com", bobCode)),
             int(ReplyCode::UserTaken));
    const QString aliceCode = requestCode(QStringLiteral("alice@example.com"));
    QCOMPARE(tryRegister(registration("alice2", "alice@example.com", aliceCode)),
             int(ReplyCode::EmailTaken));
    QCOMPARE(tryRegister(registration("bob", "bob@example.com", bobCode)), int(ReplyCode::Ok));
    QCOMPARE(DirectDb(dbPath()).column("SELECT user FROM accounts ORDER BY user"),
             QStringList({ "alice", "bob" }));
}

void tst_DevServer::storedRowHoldsNoPlainPassword()
{
    // The accented letters make the UTF-8 and UTF-16 forms truly different, so searching for both
    // is worth it.
    const QString password = QStringLiteral("Tr0ub4dor&3-ünïcödé");
    // Two accounts with the same password: a missing or shared salt would show as two equal
    // hashes.
    for (const char *user : { "alice", "bob" }) {
        const QString email = QString::fromLatin1(user) + "@example.com";
        const QString code = requestCode(email);
        QCOMPARE(tryRegister(registration(user, email, password, password, code)),
                 int(ReplyCode::Ok));
    }
    server.reset(); // closes the file

    const QByteArray utf8 = password.toUtf8();
    // The shapes in which an unhashed password might lie in the file: UTF-8, UTF-16 in this
    // machine's byte order at two bytes a unit, hex in both cases, and Base64 in both alphabets.
    const QList<QByteArray> forms = {
        utf8,
        QByteArray(reinterpret_cast<const char *>(password.utf16()), password.size() * 2),
        utf8.toHex(),
        utf8.toHex().toUpper(),
        utf8.toBase64(),
        utf8.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
    };
    const auto containsPassword = [&forms](const QByteArray &bytes) {
        for (const QByteArray &f : forms) {
            if (bytes.contains(f))
                return true;
        }
        return false;
    };

    {
        DirectDb direct(dbPath());
        QVERIFY2(direct.isOpen(), qPrintable(direct.error));
        // The names come from SQLite's own catalogue, so a table added to the store later is
        // searched without a change here.
        const QStringList tables =
                direct.column("SELECT name FROM sqlite_master WHERE type = 'table'");
        QVERIFY(tables.contains("accounts"));
        int values = 0;
        for (const QString &table : tables) {
            QSqlQuery q(direct.db);
            QVERIFY(q.exec(QStringLiteral("SELECT * FROM \"%1\"").arg(table)));
            while (q.next()) {
                for (int i = 0; i < q.record().count(); ++i) {
                    ++values;
                    // Compared once as bytes and once as text, so that both blobs and text columns
                    // are covered.
                    QVERIFY2(!containsPassword(q.value(i).toByteArray()),
                             qPrintable(table + '.' + q.record().fieldName(i)));
                    QVERIFY(!containsPassword(q.value(i).toString().toUtf8()));
                }
            }
        }
        // If no value had been read, the checks in the loop would have passed without looking at
        // anything.
        QVERIFY(values > 0);

        // What is stored is the documented derivation, salted per account.
        QSqlQuery q(direct.db);
        QVERIFY(q.exec("SELECT salt, hash, iterations FROM accounts ORDER BY user"));
        QList<QByteArray> salts, hashes;
        while (q.next()) {
            const QByteArray salt = q.value(0).toByteArray();
            const QByteArray hash = q.value(1).toByteArray();
            // The numbers are written out and not taken from AccountStore. A change of its
            // constants then fails here, as it should be noticed: keys already stored were made
            // with these values.
            QCOMPARE(salt.size(), 16);
            QCOMPARE(hash.size(), 32);
            QCOMPARE(q.value(2).toInt(), 100000);
            // Qt's own PBKDF2 serves as a second implementation, so the server is not compared
            // with itself.
            QCOMPARE(QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, utf8, salt,
                                                        100000, 32),
                     hash);
            salts << salt;
            hashes << hash;
        }
        QCOMPARE(salts.size(), 2);
        QVERIFY(salts.at(0) != salts.at(1));
        QVERIFY(hashes.at(0) != hashes.at(1));
    }

    // Nor anywhere in the files on disk, free pages and journals included.
    const QStringList files = QDir(dir->path()).entryList(QDir::Files);
    QVERIFY(files.contains("accounts.sqlite"));
    for (const QString &name : files) {
        QFile f(dir->filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY2(!containsPassword(f.readAll()), qPrintable(name));
    }
}

void tst_DevServer::storageFailureKeepsTheCode()
{
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    QVERIFY(!code.isEmpty());
    // Counts the failures the server reports to its owner, as opposed to what the client is told.
    QSignalSpy failures(server.get(), &DevServer::storageFailed);
    const QUrl url = base.resolved(QUrl("/user_register"));
    const QJsonObject bob = registration("bob", "bob@example.com", code);

    // renameTable() returns an empty text on success. Renaming keeps the rows and can be undone
    // below, while the server's INSERT finds no table in the meantime.
    QCOMPARE(renameTable(dbPath(), "accounts", "gone"), QString());
    // Sent over HTTP because the status line, 500 for a storage failure, is part of what is
    // checked.
    HttpResult r = postOver(nam, url, bob);
    QCOMPARE(r.status, 500);
    QCOMPARE(r.json.value("error"), int(ReplyCode::StorageFailure));
    QVERIFY(!r.json.value("message").toString().isEmpty());
    QCOMPARE(failures.count(), 1);
    QCOMPARE(failures.at(0).at(0).toString(), QStringLiteral("no such table: accounts"));

    // The failure did not spend the code.
    QCOMPARE(renameTable(dbPath(), "gone", "accounts"), QString());
    r = postOver(nam, url, bob);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value("error"), int(ReplyCode::Ok));
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "bob" });
    // Still the one failure from before: the successful registration reported none.
    QCOMPARE(failures.count(), 1);
}

void tst_DevServer::codeRequestsAreSpaced_data()
{
    QTest::addColumn<qint64>("after");
    QTest::addColumn<int>("error");
    QTest::newRow("at once") << qint64(0) << int(ReplyCode::CodeTooSoon);
    // One millisecond short of the interval is refused, and exactly the interval, in the next row,
    // is accepted.
    QTest::newRow("a moment early")
            << VerificationCodes::reissueIntervalMs - 1 << int(ReplyCode::CodeTooSoon);
    QTest::newRow("on time") << VerificationCodes::reissueIntervalMs << int(ReplyCode::Ok);
}

void tst_DevServer::codeRequestsAreSpaced()
{
    QFETCH(qint64, after);
    QFETCH(int, error);
    const QString bob = QStringLiteral("bob@example.com");
    const QString first = requestCode(bob);
    QVERIFY(!first.isEmpty());
    now += after;
    // Emptied so that a code issued in spite of the refusal would show up in the check below.
    lastCode.clear();
    const DevServer::Reply r = post(QStringLiteral("/get_varifycode"), { { "email", bob } });
    QCOMPARE(r.status, 200);
    QCOMPARE(errorOf(r), error);
    if (error == 0)
        return;
    QVERIFY(!r.body.value("message").toString().isEmpty());
    QVERIFY(lastCode.isEmpty());
    // Other addresses are not held up, and the first code still works.
    QVERIFY(!requestCode(QStringLiteral("carol@example.com")).isEmpty());
    QCOMPARE(tryRegister(registration("bob", bob, first)), int(ReplyCode::Ok));
}

// A scripted guesser asks for a code, guesses at it until it is discarded, asks for the next one
// as soon as it may, and so on: it gets the address's budget of wrong guesses and no more, and
// then not even the right code gets through, with no new code to be had, for the rest of the
// hour.
void tst_DevServer::guessBudgetSpansCodes()
{
    using namespace ReplyCode;
    const QString victim = QStringLiteral("victim@example.com");
    const QString askPath = QStringLiteral("/get_varifycode");
    int wrong = 0;
    int guess = 0;
    qint64 firstWrongAt = -1;
    qint64 lastWrongAt = -1;
    QString code; // the latest code: the guesser does not know it, the test does
    bool locked = false;
    // The 200 rounds merely bound the loop, so that a server that did not lock the address would
    // fail the test and not hang it.
    for (int asks = 0; asks < 200 && !locked; ++asks) {
        const int asked = errorOf(post(askPath, { { "email", victim } }));
        // Too soon for a new code: a second passes on the fake clock and the request is repeated.
        // Each of these rounds counts towards the 200.
        if (asked == CodeTooSoon) {
            now += 1000;
            continue;
        }
        locked = asked == TooManyGuesses;
        if (locked)
            break;
        QCOMPARE(asked, int(Ok));
        code = lastCode.value(victim);
        for (;;) {
            // The guesses count on from one code to the next. The number that happens to be the
            // code is skipped, so each attempt made here is wrong.
            QString attempt = sixDigits(guess++);
            if (attempt == code)
                attempt = sixDigits(guess++);
            const int answer = tryRegister(registration("mallory", victim, attempt));
            // Anything but WrongCode ends this code: either it was discarded after its share of
            // guesses, or the budget of the address is used up.
            if (answer != WrongCode) {
                locked = answer == TooManyGuesses;
                if (!locked)
                    QCOMPARE(answer, int(NoCode)); // this code is used up; ask for the next
                break;
            }
            // Counts attempts answered as wrong. The refusal that ends a round is not a guess,
            // which is why the total can be compared with the budget exactly.
            ++wrong;
            lastWrongAt = now;
            if (firstWrongAt < 0)
                firstWrongAt = now;
            // A second between guesses sets the first and the last wrong guess apart, so the two
            // ends of the window can be told from each other below.
            now += 1000;
        }
    }
    QVERIFY(locked);
    QCOMPARE(wrong, VerificationCodes::wrongGuessBudget);

    // Checks that neither a new code nor the right old one gets through. A failed QCOMPARE leaves
    // just this lambda, so the loop below asks currentTestFailed().
    const auto shutOut = [&]() {
        lastCode.clear();
        QCOMPARE(errorOf(post(askPath, { { "email", victim } })), int(TooManyGuesses));
        QVERIFY(lastCode.isEmpty());
        QCOMPARE(tryRegister(registration("mallory", victim, code)), int(TooManyGuesses));
    };
    // The full count of wrong guesses lies in the window until the first of them drops out of it,
    // so the address must stay locked until one millisecond before this moment.
    const qint64 hourEnds = firstWrongAt + VerificationCodes::budgetWindowMs;
    for (; now < hourEnds; now += VerificationCodes::reissueIntervalMs) {
        shutOut();
        if (QTest::currentTestFailed())
            return;
    }
    // The steps of the loop need not end on the last locked millisecond, so that one is tried
    // separately.
    now = hourEnds - 1;
    shutOut();

    // An hour after the last wrong guess the budget is whole again.
    now = lastWrongAt + VerificationCodes::budgetWindowMs;
    const QString fresh = requestCode(victim);
    QVERIFY(!fresh.isEmpty());
    // One wrong guess fewer than a code allows, then the right code: this goes through only if the
    // address has room in its budget again.
    for (int i = 1; i < VerificationCodes::maxWrongGuesses; ++i) {
        QCOMPARE(tryRegister(registration("victim", victim, sixDigits(fresh.toInt() + i))),
                 int(WrongCode));
    }
    QCOMPARE(tryRegister(registration("victim", victim, fresh)), int(Ok));
}

void tst_DevServer::filesAreTheOwnersAlone()
{
#ifndef Q_OS_UNIX
    QSKIP("file modes are POSIX");
#else
    // The mode a file gets otherwise.
    const mode_t savedMask = ::umask(022);
    // The umask belongs to the whole process, so it is put back on every way out of the function,
    // a failed check included.
    const auto restoreMask = qScopeGuard([savedMask]() { ::umask(savedMask); });
    // Neither folder exists yet. openStore() has to create both, and under the mask of 022 they
    // would come out as 755 if nothing narrowed them.
    const QString outer = dir->filePath(QStringLiteral("private"));
    const QString inner = outer + QStringLiteral("/velmora");
    const QString path = inner + QStringLiteral("/accounts.sqlite");
    DevServer other;
    QString error;
    QVERIFY2(other.openStore(path, &error), qPrintable(error));
    QCOMPARE(modeOf(outer), QStringLiteral("700"));
    QCOMPARE(modeOf(inner), QStringLiteral("700"));
    QCOMPARE(modeOf(path), QStringLiteral("600"));

    // The journal lives only while a write is under way, so hold one open by hand.
    const QString name = QStringLiteral("tst_devserver_writer");
    // The order of declarations matters, as destruction runs backwards: first the query, then the
    // guard that closes and empties db, and last this one, which removes a connection nobody uses
    // any more.
    const auto removeConnection = qScopeGuard([&name]() { QSqlDatabase::removeDatabase(name); });
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    QVERIFY2(db.open(), qPrintable(db.lastError().text()));
    const auto closeConnection = qScopeGuard([&db]() {
        db.close();
        db = QSqlDatabase();
    });
    QSqlQuery q(db);
    // BEGIN alone writes nothing; the INSERT after it is what makes SQLite create the journal,
    // which then stays until the ROLLBACK.
    QVERIFY(q.exec("BEGIN"));
    QVERIFY2(q.exec("INSERT INTO accounts (user, email, salt, hash, iterations, created) "
                    "VALUES ('u', 'u@example.com', x'00', x'00', 1, 'now')"),
             qPrintable(q.lastError().text()));
    // This test's own connection made the journal, not the server. SQLite gives a journal the mode
    // of its database file, so the 600 carries over in spite of the umask.
    QCOMPARE(modeOf(path + QStringLiteral("-journal")), QStringLiteral("600"));
    QVERIFY(q.exec("ROLLBACK"));
#endif
}

void tst_DevServer::closesWhenAsked_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("inPieces"); // the request written a few bytes at a time
    QTest::addColumn<bool>("closes");
    QTest::newRow("HTTP/1.1") << QByteArray("HTTP/1.1") << QByteArray() << false << false;
    QTest::newRow("HTTP/1.1, keep-alive")
            << QByteArray("HTTP/1.1") << QByteArray("Connection: keep-alive\r\n") << false << false;
    QTest::newRow("HTTP/1.1, close")
            << QByteArray("HTTP/1.1") << QByteArray("Connection: close\r\n") << false << true;
    // The header name and the token count in upper or lower case, and close decides even when it
    // stands in a list with keep-alive.
    QTest::newRow("HTTP/1.1, close among other tokens, in capitals")
            << QByteArray("HTTP/1.1") << QByteArray("connection: Keep-Alive, CLOSE\r\n") << false
            << true;
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0") << QByteArray() << false << true;
    QTest::newRow("HTTP/1.0, in pieces") << QByteArray("HTTP/1.0") << QByteArray() << true << true;
    // An HTTP/1.0 connection is closed after the reply even when the client asks to keep it.
    QTest::newRow("HTTP/1.0, keep-alive")
            << QByteArray("HTTP/1.0") << QByteArray("Connection: keep-alive\r\n") << false << true;
}

void tst_DevServer::closesWhenAsked()
{
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, headers);
    QFETCH(bool, inPieces);
    QFETCH(bool, closes);
    // Far longer than the test waits: only the request can make the server close.
    server->setConnectionLimits(TcpListener::defaultMaxConnections, 60 * 60 * 1000);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(base.port()));
    QVERIFY(client.waitForConnected(waitMs));

    const QByteArray request = rawPost("/get_varifycode", version, headers,
                                       toJson({ { "email", "bob@example.com" } }));
    if (inPieces) {
        // Five bytes at a time with a turn of the event loop after each piece, so the server,
        // which runs in this thread, gets to see an unfinished request many times over.
        for (qsizetype at = 0; at < request.size(); at += 5) {
            client.write(request.mid(at, 5));
            client.flush();
            QCoreApplication::processEvents();
        }
    } else {
        client.write(request);
    }
    QByteArray buffer;
    const QByteArray reply = readReply(client, buffer);
    QVERIFY2(reply.startsWith("HTTP/1.1 200 "), reply.constData());
    // QJsonObject writes its members in alphabetical order, so error comes after email and ends
    // the body of a code reply.
    QVERIFY2(reply.endsWith("\"error\":0}"), reply.constData());
    QCOMPARE(reply.contains("\r\nConnection: close\r\n"), closes);
    if (closes) {
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, waitMs);
        return;
    }
    // Still open: a second request on it is answered.
    client.write(rawPost("/get_varifycode", version, headers,
                         toJson({ { "email", "carol@example.com" } })));
    // Read with the same buffer as the first reply, in case more than that reply had already
    // arrived.
    const QByteArray second = readReply(client, buffer);
    QVERIFY2(second.endsWith("\"email\":\"carol@example.com\",\"error\":0}"), second.constData());
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

// More idle connections than the cap: the server stops accepting at the cap, closes the idle
// ones after the time-out, accepts again, and a normal request gets through.
void tst_DevServer::idleConnectionsAreClosedAtTheCap()
{
    constexpr int cap = 4;
    constexpr int extra = 3;
    // Places for four connections and one second of idling. Seven sockets are opened below, so
    // three find no place at first.
    server->setConnectionLimits(cap, 1000);
    QSignalSpy paused(server.get(), &DevServer::acceptingPaused);
    QSignalSpy resumed(server.get(), &DevServer::acceptingResumed);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < cap + extra; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, quint16(base.port()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), cap, waitMs);
    QCOMPARE(paused.count(), 1);
    QCOMPARE(resumed.count(), 0);

    // This request needs a place as well and gets one only after the time-out has closed idle
    // connections. Its answer is thus proof that accepting was taken up again.
    const HttpResult r = postOver(nam, base.resolved(QUrl("/get_varifycode")),
                                  { { "email", "bob@example.com" } });
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value("error"), int(ReplyCode::Ok));
    // At least once and not exactly once: as places free up, the three extra sockets and this
    // request can fill them and bring on another pause.
    QVERIFY(resumed.count() >= 1);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(idle.cbegin(), idle.cend(),
                                         [](const std::unique_ptr<QTcpSocket> &s) {
                                             return s->state() == QAbstractSocket::UnconnectedState;
                                         }),
                             waitMs);
    // The client's own kept-alive connection goes the same way, and the count with it.
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, waitMs);
}

void tst_DevServer::rapidRegistrations_data()
{
    QTest::addColumn<bool>("oneAddress"); // all with one address and code, or one each
    QTest::addColumn<int>("refusal");
    // Here the later requests meet both a spent code and a taken name. The answer is CodeUsed, so
    // the code is judged before the name.
    QTest::newRow("one address, one code") << true << int(ReplyCode::CodeUsed);
    QTest::newRow("an address and code each") << false << int(ReplyCode::UserTaken);
}

void tst_DevServer::rapidRegistrations()
{
    QFETCH(bool, oneAddress);
    QFETCH(int, refusal);
    // QNetworkAccessManager sends up to six HTTP/1.1 requests to one host and port at a time. A
    // seventh would wait for an answer, and then not all would be under way together.
    constexpr int count = 6;
    QList<QByteArray> bodies;
    for (int i = 0; i < count; ++i) {
        const QString email = oneAddress ? QStringLiteral("carol@example.com")
                                         : QStringLiteral("carol%1@example.com").arg(i);
        // With one address the code is requested once and shared, since a second request at the
        // same moment would be refused as too soon.
        const QString code = (oneAddress && i > 0) ? lastCode.value(email) : requestCode(email);
        bodies << toJson(registration("carol", email, code));
    }
    // All on the wire before the first answer arrives.
    QList<QNetworkReply *> replies;
    for (const QByteArray &body : bodies)
        replies << send(nam, base.resolved(QUrl("/user_register")), "POST", body);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(replies.cbegin(), replies.cend(),
                                         [](QNetworkReply *r) { return r->isFinished(); }),
                             waitMs);
    int accepted = 0;
    for (QNetworkReply *reply : replies) {
        const HttpResult r = resultOf(reply);
        reply->deleteLater();
        QCOMPARE(r.status, 200);
        // An answer without a number becomes -1, which is neither success nor the expected refusal
        // and so fails the comparison.
        const int error = r.json.value("error").toInt(-1);
        if (error == 0)
            ++accepted;
        else
            QCOMPARE(error, refusal);
    }
    QCOMPARE(accepted, 1);
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "carol" });
}

void tst_DevServer::garbageNeverBreaksTheStore()
{
    const QString reg = QStringLiteral("/user_register");
    const QString code = requestCode(QStringLiteral("dave@example.com"));
    const QByteArray valid = toJson(registration("dave", "dave@example.com", code));
    // The seed is fixed, so each run makes the same series of edits, though the code inside the
    // valid request differs between runs.
    QRandomGenerator rng(20260101);
    // Deep nesting, a member given twice, an escaped NUL, SQL inside a value, and bytes that are
    // not UTF-8. The nested one is 10,000 bytes long, below the body limit, so it gets as far as
    // the parser. The last has its length given because it contains a zero byte.
    QList<QByteArray> inputs = {
        QByteArray(5000, '[') + QByteArray(5000, ']'),
        QByteArray("{\"user\":\"dave\",\"user\":7}"),
        QByteArray("{\"user\":\"\\u0000\"}"),
        QByteArray(R"({"user":"x'); DROP TABLE accounts; --","email":"e@x.com","passwd":"p",)"
                   R"("confirm":"p","varifycode":"1"})"),
        QByteArray("\xff\xfe\x00{", 4),
    };
    for (int i = 0; i < 3000; ++i) {
        QByteArray b = valid;
        const int edits = 1 + int(rng.bounded(4));
        // Stops when a cut has left nothing, as there is no position to pick in an empty text.
        for (int e = 0; e < edits && !b.isEmpty(); ++e) {
            const qsizetype at = rng.bounded(int(b.size()));
            switch (rng.bounded(4)) {
            case 0:
                b[at] = char(rng.bounded(256));
                break;
            case 1:
                b.remove(at, 1 + rng.bounded(8));
                break;
            case 2:
                // One of the eight characters that JSON's structure and strings are made of, put
                // in one to three times over.
                b.insert(at, QByteArray(1 + int(rng.bounded(3)), "\"{}[],:\\"[rng.bounded(8)]));
                break;
            default:
                b.truncate(at);
                break;
            }
        }
        inputs << b;
    }
    for (const QByteArray &input : inputs) {
        const DevServer::Reply r = server->handle("POST", reg, input);
        // Refused by a rule is 200 and malformed is 400. A 500 would mean that the garbage had got
        // as far as breaking a storage operation.
        QVERIFY2(r.status == 200 || r.status == 400, input.constData());
        QVERIFY(r.body.value("error").isDouble());
        // A mutation may still be the valid registration with, say, another user name; fine, as
        // long as nothing else slips through.
        if (r.body.value("error").toInt() == 0)
            QCOMPARE(r.body.value("email").toString(), QStringLiteral("dave@example.com"));
    }
    // The table still exists and still holds at most the one account dave's code allows.
    DirectDb direct(dbPath());
    // SQLite answers with the single row ok when it finds nothing amiss; otherwise the rows
    // describe the damage.
    QCOMPARE(direct.column("PRAGMA integrity_check"), QStringList { "ok" });
    QVERIFY(direct.column(usersInOrder).size() <= 1);
    QVERIFY2(direct.error.isEmpty(), qPrintable(direct.error));
    // After thousands of refusals a new address must still get a code and register: nothing the
    // garbage did may affect others.
    const QString eveCode = requestCode(QStringLiteral("eve@example.com"));
    QCOMPARE(tryRegister(registration("eve", "eve@example.com", eveCode)), int(ReplyCode::Ok));
}

// 100,000 codes issued over more than the retention, some with a wrong guess near the end of
// their life: each is answered as its age says, the guessed-at ones kept until their guess
// stops counting, and the table holds no more than that.
void tst_DevServer::expiryStaysExactWithManyCodes()
{
    constexpr int count = 100000;
    constexpr qint64 step = 50; // 100,000 codes over 83 minutes
    constexpr int guessed = 997; // every so many addresses guess wrong once
    // A minute before the code expires, so that the guess is still answered Wrong and not Expired.
    // With a lifetime of five minutes that is 240 seconds, or 4800 addresses, after the code was
    // issued.
    constexpr qint64 guessAfter = VerificationCodes::lifetimeMs - 60 * 1000;
    qint64 clock = 0;
    // Drives the code table directly, without server or HTTP, on a clock of its own.
    VerificationCodes codes([&clock]() { return clock; });
    QList<QString> issued(count);
    QList<qint64> wrongAt(count, -1);
    const auto address = [](int i) { return QStringLiteral("held%1@example.com").arg(i); };
    int nextGuess = 0; // the next address to guess at, in issue order
    for (int i = 0; i < count; ++i) {
        clock = i * step;
        // Makes the guesses that have fallen due by now, before the next code is issued. Addresses
        // 0, 997, 1994 and so on are guessed at, each after its own code exists.
        for (; nextGuess < i && nextGuess * step + guessAfter <= clock; nextGuess += guessed) {
            const QString wrong = sixDigits(issued.at(nextGuess).toInt() + 1);
            QCOMPARE(codes.check(address(nextGuess), wrong), VerificationCodes::Check::Wrong);
            wrongAt[nextGuess] = clock;
        }
        QCOMPARE(codes.issue(address(i), &issued[i]), VerificationCodes::Issue::Issued);
    }
    // One millisecond after the last code, at 4,999,951. Code 28,000, issued at 1,400,000, is then
    // just under an hour old, while code 27,999 is one millisecond past the hour.
    const qint64 end = clock + 1;
    clock = end;

    qsizetype kept = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 age = end - i * step;
        const bool guessCounts =
                wrongAt.at(i) >= 0 && end - wrongAt.at(i) < VerificationCodes::budgetWindowMs;
        // Works out independently of the table how many entries it should hold. By age those are
        // codes 28,000 to 99,999, which makes 72,000; five older addresses, 23,928 to 27,916 in
        // steps of 997, stay because their wrong guess is less than an hour old.
        if (age < VerificationCodes::retentionMs || guessCounts)
            ++kept;
    }
    QCOMPARE(codes.size(), kept);
    QVERIFY(kept < count);

    for (int i = 0; i < count; ++i) {
        const qint64 age = end - i * step;
        const bool guessCounts =
                wrongAt.at(i) >= 0 && end - wrongAt.at(i) < VerificationCodes::budgetWindowMs;
        VerificationCodes::Check expected = VerificationCodes::Check::Ok;
        // The order of the cases matters. A code past its retention is forgotten unless a wrong
        // guess still counts, and in that case the address is still known and the answer is
        // Expired.
        if (age >= VerificationCodes::retentionMs && !guessCounts)
            expected = VerificationCodes::Check::NoCode;
        else if (age >= VerificationCodes::lifetimeMs)
            expected = VerificationCodes::Check::Expired;
        const VerificationCodes::Check answer = codes.check(address(i), issued.at(i));
        QVERIFY2(answer == expected,
                 qPrintable(QStringLiteral("code %1, %2 ms old").arg(i).arg(age)));
    }
    // A lingering address is forgotten the moment its guess stops counting.
    int lingered = 0;
    for (int i = 0; i < count; i += guessed) {
        // Looks for addresses held by their guess alone: their code is past its retention, and a
        // guess was made.
        if (end - i * step < VerificationCodes::retentionMs || wrongAt.at(i) < 0)
            continue;
        clock = wrongAt.at(i) + VerificationCodes::budgetWindowMs - 1;
        // The guess stopped counting before the end, so this address is already forgotten. The
        // clock was set back for the comparison only: the table is not asked until it stands at
        // end or later.
        if (clock < end)
            continue;
        // The last millisecond in which the guess counts, followed by the first in which it does
        // not; the same question gets two different answers.
        QCOMPARE(codes.check(address(i), issued.at(i)), VerificationCodes::Check::Expired);
        clock += 1;
        QCOMPARE(codes.check(address(i), issued.at(i)), VerificationCodes::Check::NoCode);
        ++lingered;
    }
    // Without this the loop could skip each address and prove nothing; by the numbers above, five
    // are examined.
    QVERIFY(lingered > 0);
}

// 200,000 code requests for distinct addresses over two hours: at every point the table holds
// the codes of the last hour and no more.
void tst_DevServer::codeTableHoldsOnlyTheLastHour()
{
    constexpr int count = 200000;
    constexpr qint64 step = 36; // two hours
    // 3,600,000 ms at one code every 36 ms makes exactly 100,000. A code that is just an hour old
    // is already gone, so the newest and the 99,999 before it remain.
    constexpr qint64 perHour = VerificationCodes::retentionMs / step;
    const QString path = QStringLiteral("/get_varifycode");
    for (int i = 0; i < count; ++i) {
        now = 1000 + i * step;
        const DevServer::Reply r =
                post(path, { { "email", QStringLiteral("long%1@example.com").arg(i) } });
        if (errorOf(r) != 0)
            QFAIL(qPrintable(QString::number(i)));
        // Looking at every thousandth request, and the last, shows the table both filling up and
        // staying level.
        if (i % 1000 == 0 || i == count - 1) {
            const qsizetype held = server->heldCodes();
            // While the first hour fills the table the count is the number of requests so far;
            // from then on it stays at perHour.
            QVERIFY2(held == std::min<qsizetype>(i + 1, perHour),
                     qPrintable(QStringLiteral("%1 held after %2").arg(held).arg(i + 1)));
        }
    }
}

void tst_DevServer::keysMatchTheEarlierDerivation_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("ASCII") << QStringLiteral("pw-1");
    QTest::newRow("one character") << QStringLiteral("x");
    QTest::newRow("non-ASCII") << QStringLiteral("Tr0ub4dor&3-ünïcödé 密码 😀");
    // Longer than SHA-256's block: HMAC hashes such a key first.
    QTest::newRow("1024 characters") << QString(1024, 'p');
}

// Keys made with OpenSSL equal those Qt's digestor made before it, for the same salt.
void tst_DevServer::keysMatchTheEarlierDerivation()
{
    QFETCH(QString, password);
    const QByteArray salt = AccountStore::newSalt();
    QCOMPARE(salt.size(), AccountStore::saltBytes);
    // Qt's digestor is given the UTF-8 bytes, so equality also pins down the encoding deriveKey()
    // uses. With another encoding, stored passwords outside ASCII would no longer match.
    QCOMPARE(AccountStore::deriveKey(password, salt),
             QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                                AccountStore::pbkdf2Iterations,
                                                AccountStore::keyBytes));
}

// An account file written by the server when it still derived keys with Qt: its keys verify,
// and its names stay taken.
void tst_DevServer::accountFileFromBeforeStillVerifies()
{
    // init() has already made an account file here. The server has to let go of it, and the file
    // has to go, because QFile::copy() does not overwrite.
    server.reset();
    QFile::remove(dbPath());
    QVERIFY(QFile::copy(QStringLiteral(VELMORA_TEST_DATA "/accounts-v1.sqlite"), dbPath()));
    // The copy takes over the permissions of its source, which may be read-only in a source tree,
    // and the server needs to write to it.
    QVERIFY(QFile::setPermissions(dbPath(), QFile::ReadOwner | QFile::WriteOwner));
    {
        // In a block of its own, so that this connection is closed before the server opens the
        // file.
        DirectDb direct(dbPath());
        QSqlQuery q(direct.db);
        QVERIFY(q.exec("SELECT user, salt, hash, iterations FROM accounts ORDER BY id"));
        const QHash<QString, QString> passwords = {
            { "alice", "pw-1" },
            { "鲍勃", "Tr0ub4dor&3-ünïcödé" },
        };
        int rows = 0;
        while (q.next()) {
            ++rows;
            const QString user = q.value(0).toString();
            QVERIFY2(passwords.contains(user), qPrintable(user));
            QCOMPARE(q.value(3).toInt(), AccountStore::pbkdf2Iterations);
            QCOMPARE(AccountStore::deriveKey(passwords.value(user), q.value(1).toByteArray()),
                     q.value(2).toByteArray());
            // One more character must lead to another key; otherwise the equality above would say
            // little about the password.
            QVERIFY(AccountStore::deriveKey(passwords.value(user) + 'x', q.value(1).toByteArray())
                    != q.value(2).toByteArray());
        }
        // Guards against an empty file, on which the loop would pass without a single check.
        QCOMPARE(rows, 2);
    }
    startServer();
    const QString code = requestCode(QStringLiteral("carol@example.com"));
    // The name from the old file is refused, and the same code then registers a free name: the
    // rows from before and the new one end up side by side.
    QCOMPARE(tryRegister(registration("鲍勃", "carol@example.com", code)),
             int(ReplyCode::UserTaken));
    QCOMPARE(tryRegister(registration("carol", "carol@example.com", code)), int(ReplyCode::Ok));
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList({ "alice", "鲍勃", "carol" }));
}

// Many registrations at once, each on its own connection, every user name twice with two
// addresses: one of each pair is stored and the other refused as taken, though the keys are
// made side by side. More wait for the hashing threads than the idle time-out allows, and they
// are still answered: a connection waiting for its reply is not idle.
void tst_DevServer::manyRegistrationsAtOnce()
{
    // Scaled to the machine so that the hashing threads have a queue anywhere: with 4 threads
    // there are 32 names and 64 requests.
    const int users = 8 * QThread::idealThreadCount();
    // An idle time-out of 200 ms, short against the time the whole queue of keys takes.
    server->setConnectionLimits(TcpListener::defaultMaxConnections, 200);
    QList<QByteArray> requests;
    for (int i = 0; i < 2 * users; ++i) {
        const QString email = QStringLiteral("many%1@example.com").arg(i);
        // The remainder pairs up the requests: with 32 names, requests 0 and 32 both ask for
        // user0, with the addresses many0 and many32 and a code for each.
        requests << rawPost("/user_register", "HTTP/1.1", QByteArray(),
                            toJson(registration(QStringLiteral("user%1").arg(i % users), email,
                                                requestCode(email))));
    }
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const QByteArray &request : std::as_const(requests)) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, quint16(base.port()));
        // Written before the connection stands; QTcpSocket keeps the bytes and sends them once it
        // is connected, so the loop need not wait for any socket.
        sockets.back()->write(request);
    }
    QHash<QString, int> accepted;
    // Read one socket after the other, while replies that arrive earlier on the others wait in
    // those sockets. Which of a pair wins is left open.
    for (auto &socket : sockets) {
        QByteArray buffer;
        const QByteArray reply = readReply(*socket, buffer);
        QVERIFY2(reply.startsWith("HTTP/1.1 200 "), reply.constData());
        const QJsonObject json =
                QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object();
        const int error = json.value("error").toInt(-1);
        if (error == 0)
            ++accepted[json.value("user").toString()];
        else
            QCOMPARE(error, int(ReplyCode::UserTaken));
    }
    QCOMPARE(accepted.size(), users);
    // Together with the size check above: each name was accepted, and each of them once.
    QVERIFY(std::all_of(accepted.cbegin(), accepted.cend(), [](int n) { return n == 1; }));
    DirectDb direct(dbPath());
    QCOMPARE(direct.column(usersInOrder).size(), users);
    // As many distinct addresses as there are names, so no address was stored with two accounts.
    QCOMPARE(direct.column("SELECT COUNT(DISTINCT email) FROM accounts"),
             QStringList { QString::number(users) });
}

// Requests sent one after the other on one connection, without waiting, are answered in their
// order, though the registration's key takes far longer than the code request behind it.
void tst_DevServer::repliesKeepTheOrderOfRequests()
{
    const QString bobCode = requestCode(QStringLiteral("bob@example.com"));
    const QString daveCode = requestCode(QStringLiteral("dave@example.com"));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(base.port()));
    QVERIFY(client.waitForConnected(waitMs));
    // Three requests in a single write: a slow one, a fast one and another slow one. The last asks
    // for the connection to be closed, which must not happen before its own reply is out.
    client.write(rawPost("/user_register", "HTTP/1.1", QByteArray(),
                         toJson(registration("bob", "bob@example.com", bobCode)))
                 + rawPost("/get_varifycode", "HTTP/1.1", QByteArray(),
                           toJson({ { "email", "carol@example.com" } }))
                 + rawPost("/user_register", "HTTP/1.1", "Connection: close\r\n",
                           toJson(registration("dave", "dave@example.com", daveCode))));
    // Shared by the three reads, since several replies may arrive in one piece.
    QByteArray buffer;
    const QByteArray first = readReply(client, buffer);
    QVERIFY2(first.endsWith(R"({"email":"bob@example.com","error":0,"user":"bob"})"),
             first.constData());
    const QByteArray second = readReply(client, buffer);
    QVERIFY2(second.endsWith(R"({"email":"carol@example.com","error":0})"), second.constData());
    const QByteArray third = readReply(client, buffer);
    QVERIFY2(third.contains("\r\nConnection: close\r\n"), third.constData());
    QVERIFY2(third.endsWith(R"({"email":"dave@example.com","error":0,"user":"dave"})"),
             third.constData());
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, waitMs);
}

void tst_DevServer::consolePrintsTheCode()
{
    // Takes the server in this process off the account file before the program opens it.
    server.reset();
    ServerProcess proc;
    proc.start({ "--port", "0", "--db", dbPath() });
    // Started with port 0, the program picks a port itself, and its console is where the test
    // learns which.
    const quint16 port = proc.waitForPort();
    QVERIFY2(port != 0, qPrintable(proc.console.join('\n') + proc.process.readAllStandardError()));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(port));

    const QString password = QStringLiteral("console-secret-42");
    // Asked for in mixed case, while the console line awaited below has the address in lower case,
    // the form in which the server keeps it.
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
    // Puts together the lines that the waits took in and what both streams still hold after the
    // program ended.
    const QByteArray everything = proc.console.join('\n').toUtf8()
            + proc.process.readAllStandardOutput() + proc.process.readAllStandardError();
    QVERIFY(!everything.contains(password.toUtf8()));
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "liner" });
}

void tst_DevServer::startFailures_data()
{
    QTest::addColumn<QString>("port"); // "busy": one taken by the test
    QTest::addColumn<QString>("db"); // relative to the temporary folder
    QTest::addColumn<QStringList>("more"); // further arguments
    QTest::addColumn<QString>("prepare"); // what to do to the account file first
    QTest::addColumn<QString>("message"); // in what the program says on stderr
    const QString db = QStringLiteral("accounts.sqlite");
    QTest::newRow("port in use") << "busy" << db << QStringList() << ""
                                 << "cannot listen on 127.0.0.1 port";
    QTest::newRow("port not a number") << "eighty" << db << QStringList() << ""
                                       << "not a port number: eighty";
    // One past the largest port number, 65535: a conversion to 16 bits without a check would make
    // it 0.
    QTest::newRow("port out of range") << "65536" << db << QStringList() << ""
                                       << "not a port number: 65536";
    QTest::newRow("negative port") << "-1" << db << QStringList() << ""
                                   << "not a port number: -1";
    QTest::newRow("no connections") << "0" << db << QStringList { "--max-connections", "0" } << ""
                                    << "--max-connections takes a whole number from 1";
    QTest::newRow("idle time-out not a number")
            << "0" << db << QStringList { "--idle-timeout", "soon" } << ""
            << "--idle-timeout takes a whole number from 1";
    // plain-file is an ordinary file that startFailures() creates, so no folder can be made under
    // that name.
    QTest::newRow("folder under a file") << "0"
                                         << "plain-file/accounts.sqlite" << QStringList() << ""
                                         << "cannot create the folder";
    // Just the fixed beginning of the message is given, because what quick_check goes on to say
    // depends on where the damage lies.
    QTest::newRow("damaged file") << "0" << db << QStringList() << "damage"
                                  << "accounts.sqlite: the file is damaged (quick_check: ";
    QTest::newRow("read-only file")
            << "0" << db << QStringList() << "read-only file"
            << "accounts.sqlite: the file cannot be written (attempt to write a readonly database)";
    QTest::newRow("read-only folder")
            << "0"
            << "locked/accounts.sqlite" << QStringList() << "read-only folder"
            << "accounts.sqlite: the file cannot be written (attempt to write a readonly database)";
}

void tst_DevServer::startFailures()
{
    QFETCH(QString, port);
    QFETCH(QString, db);
    QFETCH(QStringList, more);
    QFETCH(QString, prepare);
    QFETCH(QString, message);
    server.reset();
    QTcpServer blocker;
    // blocker keeps the port taken until the function ends, so the program finds it in use however
    // late it tries.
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
    // Gives the folder its write permission back on every way out, since QTemporaryDir could not
    // remove a file from a read-only folder. In rows without such a folder the call merely fails.
    const auto unlock = qScopeGuard([&locked]() {
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    if (prepare == "damage") {
        QString error;
        // Works on the file that init()'s server made and closed: the accounts table that the
        // filler rows go into is already there.
        QVERIFY2(damageAccountFile(path, &error), qPrintable(error));
        // The fixture is what it claims to be.
        QVERIFY(DirectDb(path).column("PRAGMA quick_check") != QStringList { "ok" });
    } else if (prepare == "read-only file") {
        QVERIFY(QFile::setPermissions(
                path,
                readOnly
                        & ~(QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther)));
    } else if (prepare == "read-only folder") {
        QVERIFY(QDir().mkdir(locked));
        // Copied while the folder can still be written to; the next line takes that away.
        QVERIFY(QFile::copy(dbPath(), path));
        // The account file itself stays writable for its owner. What SQLite cannot do is create
        // its journal beside it, and so it refuses to write.
        QVERIFY(QFile::setPermissions(locked, readOnly));
    }
    // The file's bytes before the program runs. Where there is no such file this is empty, and so
    // is the reading afterwards.
    const QByteArray before = [&path]() {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    ServerProcess proc;
    proc.start(QStringList { "--port", port, "--db", path } + more, dropFileCapabilities);
    QVERIFY(proc.process.waitForFinished(waitMs));
    // The program has to give up by itself with an error code. A crash would also leave a non-zero
    // code but not a NormalExit.
    QCOMPARE(proc.process.exitStatus(), QProcess::NormalExit);
    QVERIFY(proc.process.exitCode() != 0);
    const QByteArray errors = proc.errors();
    QVERIFY2(errors.contains(message.toUtf8()), errors.constData());
    QVERIFY(!proc.process.readAllStandardOutput().contains("listening"));
    // Whatever was there is left as it was.
    QFile after(path);
    QCOMPARE(after.open(QIODevice::ReadOnly) ? after.readAll() : QByteArray(), before);
}

// The person running the server sees why a registration failed, in SQLite's words, and no
// password.
void tst_DevServer::storageFailureShowsOnTheConsole()
{
    server.reset();
    ServerProcess proc;
    proc.start({ "--port", "0", "--db", dbPath() });
    const quint16 port = proc.waitForPort();
    QVERIFY2(port != 0, proc.errors().constData());
    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(port));
    const QString password = QStringLiteral("console-secret-18");

    QCOMPARE(
            postOver(nam, url.resolved(QUrl("/get_varifycode")), { { "email", "bob@example.com" } })
                    .json.value("error"),
            int(ReplyCode::Ok));
    const QString code = proc.waitForCode("bob@example.com");
    QVERIFY(!code.isEmpty());
    // The program has the file open all the while. SQLite notices the changed schema at its next
    // statement, so no restart is needed for the failure to appear.
    QCOMPARE(renameTable(dbPath(), "accounts", "gone"), QString());
    const HttpResult r = postOver(nam, url.resolved(QUrl("/user_register")),
                                  registration("bob", "bob@example.com", password, password, code));
    QCOMPARE(r.status, 500);
    QCOMPARE(r.json.value("error"), int(ReplyCode::StorageFailure));
    // Standard error comes through a pipe of its own and may arrive after the HTTP reply, hence
    // the polling; errors() keeps what earlier polls have read.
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
void tst_DevServer::manyConnectionsUnderALowFileLimit()
{
#ifndef Q_OS_LINUX
    QSKIP("needs setrlimit in the child and /proc");
#else
    server.reset();
    constexpr int hardLimit = 200;
    ServerProcess proc;
    proc.start({ "--port", "0", "--db", dbPath(), "--idle-timeout", "3" }, []() {
        // Set in the child before exec, which carries limits over to the new program: it starts
        // with a soft limit of 100 files under a hard one of 200.
        const rlimit low { 100, hardLimit };
        ::setrlimit(RLIMIT_NOFILE, &low);
    });
    const quint16 port = proc.waitForPort();
    QVERIFY2(port != 0, proc.errors().constData());

    // The kernel's own view of the running program, with the soft limit in the first number and
    // the hard one in the second.
    QFile limits(QStringLiteral("/proc/%1/limits").arg(proc.process.processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    static const QRegularExpression openFiles(QStringLiteral(R"(^Max open files +(\d+) +(\d+))"),
                                              QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = openFiles.match(QString::fromLatin1(limits.readAll()));
    QVERIFY(m.hasMatch());
    // The soft limit is now 200 where the child was started with 100, so the program raised it
    // itself.
    QCOMPARE(m.captured(1), QString::number(hardLimit));
    QCOMPARE(m.captured(2), QString::number(hardLimit));

    // Out of files, accept() fails at once and Qt tries again at once: the server spins until a
    // connection closes. Watched all along, the count must stay under the limit.
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(proc.process.processId()));
    qsizetype mostFiles = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&]() {
        // The entries are links to sockets and pipes, which lead to no path. QDir takes them for
        // broken links and leaves those out unless System is set.
        mostFiles = std::max(
                mostFiles,
                fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    });
    // A sample every 20 ms while the event loop turns, which it does in the waits below and in
    // postOver().
    sampler.start(20);

    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // 216 clients, 16 more than the program could have files open even if it needed none for
    // itself.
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
    // One real request among the idle ones: it has to get its turn as the time-out frees places.
    const HttpResult r =
            postOver(nam, QUrl(QStringLiteral("http://127.0.0.1:%1/get_varifycode").arg(port)),
                     { { "email", "bob@example.com" } });
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value("error"), int(ReplyCode::Ok));
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(idle.cbegin(), idle.cend(),
                                         [](const std::unique_ptr<QTcpSocket> &s) {
                                             return s->state() == QAbstractSocket::UnconnectedState;
                                         }),
                             waitMs);
    sampler.stop();
    // The lower bound shows that the sampler really saw the program's files: a folder it could not
    // read would have counted 0. The upper bound shows that the limit was never reached in a
    // sample.
    QVERIFY2(mostFiles > 8 && mostFiles < hardLimit, QByteArray::number(mostFiles).constData());
    QVERIFY2(!proc.errors().contains("cannot accept"), proc.errors().constData());
#endif
}

// Two server processes share one account file, and the same user name arrives at both at once
// with a different address and a valid code each: the file ends up with one account, and every
// other request is refused as a taken name.
void tst_DevServer::concurrentRegistrationsKeepOneAccount()
{
    constexpr int servers = 2;
    // Six requests for each server, as many as QNetworkAccessManager sends at once to one host and
    // port, so none waits for an answer before it goes out.
    constexpr int count = 12;
    server.reset();
    std::array<ServerProcess, servers> procs;
    QList<QUrl> urls;
    for (ServerProcess &proc : procs) {
        proc.start({ "--port", "0", "--db", dbPath() });
        // One at a time, so that the second opens a file whose table exists.
        const quint16 port = proc.waitForPort();
        QVERIFY2(port != 0,
                 qPrintable(proc.console.join('\n') + proc.process.readAllStandardError()));
        urls << QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    }

    const auto address = [](int i) { return QStringLiteral("carol%1@example.com").arg(i); };
    // One code at a time: a console is read in order, and a line ahead of the awaited one is
    // passed over.
    QStringList codes;
    for (int i = 0; i < count; ++i) {
        // Address i goes to server i % 2 here and again when registering, so each code returns to
        // the process that issued it.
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
        // Catches a connection that was dropped or an HTTP error status. Both would otherwise show
        // merely as a reply without the expected number.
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
        // Read after the process has ended, because a leak report is written only on the way out.
        const QByteArray err = proc.process.readAllStandardError();
        QVERIFY2(!hasSanitizerReport(err), err.constData());
    }
    DirectDb direct(dbPath());
    QCOMPARE(direct.column(usersInOrder), QStringList { "carol" });
    QVERIFY2(direct.error.isEmpty(), qPrintable(direct.error));
}

void tst_DevServer::clientRegistersThroughTheDialog()
{
    server.reset();
    ServerProcess proc;
    proc.start({ "--port", "0", "--db", dbPath() });
    const quint16 port = proc.waitForPort();
    QVERIFY(port != 0);
    const QString savedUrl = server_base_url;
    // The client code takes its address from this global. The guard puts the old value back on
    // every way out, so tests that run later in this process are not sent to a server that is
    // gone.
    server_base_url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const auto restoreUrl = qScopeGuard([savedUrl]() { server_base_url = savedUrl; });
    // The colours counted at the end come from the style sheet, so it has to be in place before
    // the dialog is shown.
    QVERIFY(WidgetTesting::applyBuiltInStyleSheet());

    RegisterDialog dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    const auto edit = [&dlg](const char *name) { return dlg.findChild<QLineEdit *>(name); };
    QPushButton *getCode = dlg.findChild<QPushButton *>("get_code");
    QPushButton *confirm = dlg.findChild<QPushButton *>("confirm_btn");
    QLabel *tip = dlg.findChild<QLabel *>("err_tip");
    // Names the missing field in the failure; without this check a null pointer would go into
    // keyClicks().
    for (const char *name :
         { "email_edit", "user_edit", "pass_edit", "confirm_edit", "varify_edit" })
        QVERIFY2(edit(name), name);
    QVERIFY(getCode && confirm && tip);

    const QString sent = QStringLiteral("验证码已发送至邮箱，请注意查收");
    QTest::keyClicks(edit("email_edit"), "Dialog.User@example.com");
    QTest::mouseClick(getCode, Qt::LeftButton);
    // The tip changes when the reply has been handled. The code itself travels by the console,
    // where the test reads it as a user would read a mail.
    QTRY_COMPARE_WITH_TIMEOUT(tip->text(), sent, waitMs);
    QCOMPARE(tip->property("state").toString(), "normal");
    // Typed in mixed case above and awaited in lower case, as the server prints the normalised
    // address.
    const QString code = proc.waitForCode("dialog.user@example.com");
    QVERIFY2(!code.isEmpty(), qPrintable(proc.console.join('\n')));

    QTest::keyClicks(edit("user_edit"), "dialog-user");
    QTest::keyClicks(edit("pass_edit"), "dialog-pass");
    QTest::keyClicks(edit("confirm_edit"), "dialog-pass");
    QTest::keyClicks(edit("varify_edit"), code);
    QTest::mouseClick(confirm, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(tip->text(), QStringLiteral("用户注册成功"), waitMs);
    QCOMPARE(tip->property("state").toString(), "normal");
    WidgetTesting::HueCount hues = WidgetTesting::countHues(tip);
    // The property alone says what the dialog intends. Counting hues checks that the style really
    // paints the tip green and leaves no red.
    QVERIFY2(hues.green > 20 && hues.red == 0, qPrintable(QString::number(hues.green)));
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "dialog-user" });

    // Same user again, with another address and its code: the server refuses and the tip
    // turns red.
    edit("email_edit")->clear();
    QTest::keyClicks(edit("email_edit"), "dialog.other@example.com");
    QTest::mouseClick(getCode, Qt::LeftButton);
    // The tip still reads as registered from the first round, so seeing this text again shows that
    // the second request was answered.
    QTRY_COMPARE_WITH_TIMEOUT(tip->text(), sent, waitMs);
    const QString second = proc.waitForCode("dialog.other@example.com");
    QVERIFY(!second.isEmpty());
    // keyClicks() types into what is there, so the first code has to be removed; name and
    // passwords are left as typed before.
    edit("varify_edit")->clear();
    QTest::keyClicks(edit("varify_edit"), second);
    QTest::mouseClick(confirm, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(tip->text(), QStringLiteral("参数错误"), waitMs);
    QCOMPARE(tip->property("state").toString(), "err");
    hues = WidgetTesting::countHues(tip);
    QVERIFY2(hues.red > 20 && hues.green == 0, qPrintable(QString::number(hues.red)));
    // The refused attempt added no account.
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "dialog-user" });
}

// The dialog test needs a QApplication, which this macro creates when the Widgets module is in
// use.
QTEST_MAIN(tst_DevServer)
#include "tst_devserver.moc"
