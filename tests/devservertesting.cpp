/*
 * Gives tests two ways to reach the server: calls straight into an in-process DevServer, or a
 * child process whose console is parsed line by line for its port and codes. Requests are built as
 * JSON and answers are reduced to small comparable values, with -1, 0 or an empty string standing
 * for what could not be read. The fixture must open the store before it listens, and its server
 * must go before the folder that holds the account file. The SQLite helpers use named connections
 * that are removed once no handle refers to them.
 */
#include "devservertesting.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

namespace DevServerTesting {

// A missing or non-numeric "error" gives -1, so 0 means the server really wrote 0.
int errorOf(const DevServer::Reply &r)
{
    return r.body.value(QLatin1String("error")).toInt(-1);
}

QString sixDigits(int n)
{
    // For n = 1000042 the remainder is 42, padded to "000042".
    return QStringLiteral("%1").arg(n % 1000000, 6, 10, QLatin1Char('0'));
}

QByteArray toJson(const QJsonObject &o)
{
    // Indented, as the client sends it.
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

QJsonObject registration(const QString &user, const QString &email, const QString &passwd,
                         const QString &confirm, const QString &code)
{
    return { { "user", user },
             { "email", email },
             { "passwd", passwd },
             { "confirm", confirm },
             { "varifycode", code } };
}

QJsonObject registration(const QString &user, const QString &email, const QString &code)
{
    // The password and its confirmation are equal here, so a test of a mismatch needs the longer
    // overload.
    return registration(user, email, QStringLiteral("pw-1"), QStringLiteral("pw-1"), code);
}

QNetworkReply *send(QNetworkAccessManager &nam, const QUrl &url, const QByteArray &method,
                    const QByteArray &body)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    return nam.sendCustomRequest(request, method, body);
}

HttpResult resultOf(QNetworkReply *reply)
{
    HttpResult r;
    // Without an HTTP answer the attribute is invalid and converts to 0; a body that is not a JSON
    // object becomes an empty object.
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.json = QJsonDocument::fromJson(reply->readAll()).object();
    return r;
}

HttpResult postOver(QNetworkAccessManager &nam, const QUrl &url, const QJsonObject &json)
{
    QNetworkReply *reply = send(nam, url, "POST", toJson(json));
    // The spy is attached before the event loop runs again, so the signal cannot slip past it.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(waitMs); // on a time-out the status stays 0
    const HttpResult r = resultOf(reply);
    reply->deleteLater();
    return r;
}

QStringList repliesIn(QByteArray received, bool withConnection)
{
    QStringList replies;
    static const QRegularExpression head(QStringLiteral(
            R"(^HTTP/1\.1 (\d+) [^\r]*\r\n(?:[^\r]+\r\n)*?Content-Length: (\d+)\r\n)"));
    while (!received.isEmpty()) {
        const qsizetype end = received.indexOf("\r\n\r\n");
        // Two of the four separator bytes are kept: both the pattern and the search for
        // "Connection: close" need a CRLF after the last header line too.
        const QByteArray headText = received.left(end + 2);
        const QRegularExpressionMatch m = head.match(QString::fromLatin1(headText));
        // With the blank line found at 60 and a Content-Length of 11, the reply takes 60 + 4 + 11
        // = 75 bytes. The value means nothing until the next check has ruled out a missing
        // separator or an unmatched head.
        const qsizetype size = end + 4 + m.captured(2).toInt();
        if (end < 0 || !m.hasMatch() || received.size() < size) {
            replies << QStringLiteral("unreadable: ") + QString::fromLatin1(received);
            break;
        }
        QString reply =
                m.captured(1) + ' '
                + QString::number(
                        QJsonDocument::fromJson(received.first(size).mid(end + 4))["error"].toInt(
                                -1));
        if (withConnection)
            reply += headText.contains("\r\nConnection: close\r\n") ? " close" : " keep";
        replies << reply;
        // Dropping exactly one reply puts the next one on the same connection at the front.
        received.remove(0, size);
    }
    return replies;
}

QString renameTable(const QString &path, const QString &from, const QString &to)
{
    const QString name = QStringLiteral("tst_devserver_saboteur");
    QString error;
    {
        // The inner scope destroys the query and the handle before removeDatabase(), which
        // otherwise warns that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery alter(db);
            // SQL parameters cannot stand for table names, so the names go into the text itself.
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

DirectDb::DirectDb(const QString &path)
{
    // The connection name is the same for every instance, and adding a name again replaces the
    // earlier connection, so keep only one DirectDb alive at a time.
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (!db.open())
        error = db.lastError().text();
}

DirectDb::~DirectDb()
{
    db.close();
    // The member would outlive this body, so it is emptied first to let go of the connection being
    // removed.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

QStringList DirectDb::column(const QString &sql)
{
    QStringList values;
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        // A later failure does not overwrite the first, and a later success does not clear it.
        if (error.isEmpty())
            error = q.lastError().text();
        return values;
    }
    while (q.next())
        values << q.value(0).toString();
    return values;
}

ServerProcess::~ServerProcess()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

void ServerProcess::start(const QStringList &args, const std::function<void()> &childSetup)
{
#ifdef Q_OS_UNIX
    if (childSetup)
        process.setChildProcessModifier(childSetup);
#endif
    process.start(QStringLiteral(DEVSERVER_EXECUTABLE), args);
}

QByteArray ServerProcess::errors()
{
    // Reading drains the process's channel, so the text is accumulated to let repeated calls
    // return all of it.
    errorText += process.readAllStandardError();
    return errorText;
}

// Lines are consumed as they are read: a skipped one goes to console and is not searched again, so
// waits must follow the order of the output. After a match, the lines behind it stay in buffer for
// the next call, and an unfinished line stays until its newline arrives. The pattern needs a
// capture group.
QString ServerProcess::waitForLine(const QRegularExpression &pattern)
{
    QString found;
    const bool ended = QTest::qWaitFor(
            [&]() {
                buffer += process.readAllStandardOutput();
                int nl;
                while ((nl = buffer.indexOf('\n')) >= 0) {
                    const QString line = QString::fromUtf8(buffer.left(nl));
                    buffer.remove(0, nl + 1);
                    console << line;
                    const QRegularExpressionMatch m = pattern.match(line);
                    if (m.hasMatch()) {
                        found = m.captured(1);
                        return true;
                    }
                }
                // An ended process stops the wait early, with found still empty.
                return process.state() == QProcess::NotRunning;
            },
            waitMs);
    return ended ? found : QString();
}

QUrl ServerProcess::listen(const QString &dbPath, const QStringList &more,
                           const std::function<void()> &childSetup)
{
    start(QStringList { "--port", "0", "--db", dbPath } + more, childSetup);
    static const QRegularExpression listening(
            QStringLiteral(R"(^velmora-devserver listening on http://127\.0\.0\.1:(\d+)$)"));
    // An empty result converts to 0, which no listening server reports as its port.
    const quint16 port = waitForLine(listening).toUShort();
    return port == 0 ? QUrl() : QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

QByteArray ServerProcess::output()
{
    return console.join('\n').toUtf8() + '\n' + errors();
}

QString ServerProcess::waitForCode(const QString &email)
{
    // Escaping makes the dots or a plus sign in an address match literally.
    const QRegularExpression line(QStringLiteral("^verification code for %1: (\\d{6})$")
                                          .arg(QRegularExpression::escape(email)));
    return waitForLine(line);
}

void DevServerFixture::setUp()
{
    // Requests to the loopback address must not be sent through a proxy set on the system.
    nam.setProxy(QNetworkProxy::NoProxy);
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    now = 1000;
    lastCode.clear();
    startServer();
}

void DevServerFixture::tearDown()
{
    // The server goes first, so that it no longer uses the account file when the folder is
    // deleted.
    server.reset();
    dir.reset();
}

void DevServerFixture::startServer()
{
    // Calling this again within a test acts as a restart on the same file: the old server is
    // destroyed before the store is opened, while now and lastCode carry over. The clock reads now
    // at each call, so a test moves time by assigning to it.
    server = std::make_unique<DevServer>([this]() { return now; });
    QString error;
    QVERIFY2(server->openStore(dbPath(), &error), qPrintable(error));
    connect(server.get(), &DevServer::codeIssued, this,
            [this](const QString &email, const QString &code) { lastCode.insert(email, code); });
    const quint16 port = server->listen(QHostAddress::LocalHost, 0);
    QVERIFY(port != 0);
    base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

DevServer::Reply DevServerFixture::post(const QString &path, const QJsonObject &json)
{
    // No socket is involved; tests that want real HTTP use base with nam.
    return server->handle(DevServer::Method::Post, path, toJson(json));
}

QString DevServerFixture::requestCode(const QString &email)
{
    const DevServer::Reply r = post(QStringLiteral("/get_varifycode"), { { "email", email } });
    if (errorOf(r) != 0)
        return {};
    // Codes are stored under the address the server reported, hence the normalized key. The lookup
    // relies on codeIssued having been delivered by the time post() returns.
    return lastCode.value(DevServer::normalizedEmail(email));
}

} // namespace DevServerTesting
