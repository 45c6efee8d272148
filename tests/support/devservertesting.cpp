/*
 * Drives the development server from outside and from within, so that tests can compare what it
 * does over HTTP, over TLS and in its account file. The free functions build requests and boil
 * replies down to short texts. TlsClient hides a non-blocking socket behind calls that wait, each
 * under one deadline, and keeps its first failure. ServerProcess runs the real program and learns
 * its address and codes from its console lines, which are used up as they are read.
 * DevServerFixture runs the server in the test's own process instead, where post() skips the
 * network altogether.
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
#include <QSslConfiguration>
#include <QTest>

#include <algorithm>
#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace DevServerTesting {

// A missing or non-numeric "error" gives -1, so it cannot pass for the 0 of success.
int errorOf(const DevServer::Reply &r)
{
    return r.body.value(QLatin1String("error")).toInt(-1);
}

QString sixDigits(int n)
{
    // The remainder keeps the last six digits: 1234567 gives "234567".
    return QStringLiteral("%1").arg(n % 1000000, 6, 10, QLatin1Char('0'));
}

QByteArray toJson(const QJsonObject &o)
{
    // Indented, as the client sends it.
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

// The caller's headers go in as they are, so each must end with its own CRLF; an empty text adds
// none. The length is counted from body in bytes.
QByteArray rawPost(const QByteArray &path, const QByteArray &version, const QByteArray &headers,
                   const QByteArray &body, const QByteArray &host)
{
    return "POST " + path + ' ' + version + "\r\nHost: " + host + "\r\n" + headers
            + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
}

QJsonObject registration(const QString &user, const QString &email, const QString &passwd,
                         const QString &confirm, const QString &code)
{
    // The keys go out exactly as spelled here, "varifycode" included. The two passwords are not
    // compared, so a test can send a pair that differs.
    return { { "user", user },
             { "email", email },
             { "passwd", passwd },
             { "confirm", confirm },
             { "varifycode", code } };
}

QJsonObject registration(const QString &user, const QString &email, const QString &code)
{
    return registration(user, email, QStringLiteral("pw-1"), QStringLiteral("pw-1"), code);
}

QNetworkReply *send(QNetworkAccessManager &nam, const QUrl &url, const QByteArray &method,
                    const QByteArray &body, const QSslCertificate &trusted)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!trusted.isNull()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // This replaces the default list of authorities, so a certificate signed by any other one
        // is refused.
        tls.setCaCertificates({ trusted });
        request.setSslConfiguration(tls);
    }
    return nam.sendCustomRequest(request, method, body);
}

HttpResult resultOf(QNetworkReply *reply)
{
    HttpResult r;
    // Without an HTTP answer the attribute is missing and the status becomes 0. A body that is not
    // a JSON object gives an empty one.
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.json = QJsonDocument::fromJson(reply->readAll()).object();
    return r;
}

HttpResult postOver(QNetworkAccessManager &nam, const QUrl &url, const QJsonObject &json,
                    const QSslCertificate &trusted)
{
    QNetworkReply *reply = send(nam, url, "POST", toJson(json), trusted);
    // The spy must exist before the event loop runs again, or a quick finish would be missed and
    // the wait would last its full time.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(waitMs); // on a time-out the status stays 0
    const HttpResult r = resultOf(reply);
    // The reply belongs to the caller of send(), so it is given up here, after its status and body
    // have been copied out.
    reply->deleteLater();
    return r;
}

QByteArray FramingRequests::headOf(qsizetype size) const
{
    const QByteArray rest = "Content-Length: " + QByteArray::number(json.size()) + "\r\n\r\n";
    const qsizetype pad = size - head.size() - rest.size() - qsizetype(sizeof("X-Pad: \r\n") - 1);
    return head + "X-Pad: " + QByteArray(pad, 'p') + "\r\n" + rest + json;
}

QByteArray takeReply(QByteArray &buffer)
{
    static const QRegularExpression length(QStringLiteral("\r\nContent-Length: *(\\d+)\r\n"),
                                           QRegularExpression::CaseInsensitiveOption);
    const qsizetype head = buffer.indexOf("\r\n\r\n");
    // The buffer stays untouched while the head or the body is incomplete, so the caller can
    // append more bytes and ask again.
    if (head < 0)
        return {};
    // The two extra bytes keep the CRLF of the last header line, which the pattern needs when
    // Content-Length comes last.
    const QRegularExpressionMatch m = length.match(QString::fromLatin1(buffer.left(head + 2)));
    const qsizetype size = head + 4 + (m.hasMatch() ? m.captured(1).toLongLong() : 0);
    if (buffer.size() < size)
        return {};
    const QByteArray reply = buffer.left(size);
    buffer.remove(0, size);
    return reply;
}

QStringList repliesIn(QByteArray received, bool withConnection)
{
    QStringList replies;
    static const QRegularExpression status(QStringLiteral(R"(^HTTP/1\.1 (\d+) )"));
    while (!received.isEmpty()) {
        const QByteArray reply = takeReply(received);
        // For an incomplete reply indexOf() gives -1 and this an empty head, which fails the
        // status match below and so ends the loop.
        const QByteArray head = reply.left(reply.indexOf("\r\n\r\n") + 2);
        const QRegularExpressionMatch m = status.match(QString::fromLatin1(head));
        // Every reply of the server's says its length.
        if (!m.hasMatch() || !head.contains("\r\nContent-Length: ")) {
            // A reply that was whole but not understood has already left received, so it is put
            // back in front of the rest.
            replies << QStringLiteral("unreadable: ") + QString::fromLatin1(reply + received);
            break;
        }
        // The head ends with its last CRLF, so the body starts after the two bytes of the empty
        // line. A body without a numeric "error" shows as -1, as in "404 -1".
        const int error = QJsonDocument::fromJson(reply.mid(head.size() + 2))["error"].toInt(-1);
        QString text = m.captured(1) + ' ' + QString::number(error);
        if (withConnection)
            text += head.contains("\r\nConnection: close\r\n") ? " close" : " keep";
        replies << text;
    }
    return replies;
}

QString renameTable(const QString &path, const QString &from, const QString &to)
{
    const QString name = QStringLiteral("tst_devserver_saboteur");
    QString error;
    {
        // The inner scope ends the query and the database handle before removeDatabase(), which
        // must not be called while either still uses the connection.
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

DirectDb::DirectDb(const QString &path)
{
    // The connection name is the same for every object, and adding a name again replaces the
    // earlier connection, so only one DirectDb may live at a time.
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    // Options take effect only if set before open(). Read-only access also keeps SQLite from
    // creating an empty file when the path is wrong.
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (!db.open())
        error = db.lastError().text();
}

DirectDb::~DirectDb()
{
    db.close();
    // The member's own handle must let go of the connection before it can be removed by name.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

QStringList DirectDb::column(const QString &sql)
{
    QStringList values;
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        // Only the first failure is kept, as later ones are often its consequences. The caller
        // gets an empty list and has to look at error to tell it from an empty table.
        if (error.isEmpty())
            error = q.lastError().text();
        return values;
    }
    while (q.next())
        values << q.value(0).toString();
    return values;
}

TlsClient::TlsClient(const QString &caFile) : context(SSL_CTX_new(TLS_client_method()))
{
    if (!context || SSL_CTX_load_verify_locations(context, qPrintable(caFile), nullptr) != 1)
        fail(QStringLiteral("no CA from ") + caFile);
    // The handshake fails unless the server's certificate leads to the CA loaded above; the host
    // name is set for each connection in connectTo().
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
}

TlsClient::~TlsClient()
{
    // Freeing the SSL object does not close a descriptor given with SSL_set_fd(), hence the
    // separate close. Before connectTo() ssl is null, which SSL_free() accepts.
    SSL_free(ssl);
    SSL_CTX_free(context);
    if (fd >= 0)
        ::close(fd);
    // OpenSSL's error queue belongs to the thread, so leftovers would mislead whoever next asks
    // for an error there.
    ERR_clear_error();
}

// Always returns false, so that callers can report and return in one statement. The first failure
// stays; the error queue is emptied either way, since SSL_get_error() is only reliable when it
// starts empty.
bool TlsClient::fail(const QString &what)
{
    const unsigned long e = ERR_peek_last_error();
    if (failure.isEmpty()) {
        failure = what;
        if (e != 0)
            failure += QStringLiteral(": ") + QString::fromLatin1(ERR_reason_error_string(e));
    }
    ERR_clear_error();
    return false;
}

// True when the socket is ready and the same call should be repeated; false on a real error or
// once the deadline has passed.
bool TlsClient::waitFor(int error, const QDeadlineTimer &deadline)
{
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        return false;
    // The direction follows what OpenSSL asked for, not the operation: a write may have to read
    // first during a handshake.
    pollfd p { fd, short(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0 };
    return ::poll(&p, 1, int(deadline.remainingTime())) > 0;
}

bool TlsClient::connectTo(quint16 port, const Offer &offer)
{
    // A CA that could not be loaded in the constructor shows up here.
    if (!failure.isEmpty())
        return false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One deadline covers both the TCP connection and the handshake.
    const QDeadlineTimer deadline(waitMs);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        pollfd p { fd, POLLOUT, 0 };
        int error = 0;
        socklen_t size = sizeof(error);
        // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
        // attempt is over, whether it worked or not, and SO_ERROR then tells which.
        if (errno != EINPROGRESS || ::poll(&p, 1, int(deadline.remainingTime())) != 1
            || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return fail(QStringLiteral("no TCP connection"));
    }
    ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // The first name is sent to the server (SNI), the second is the one its certificate must
    // carry. Neither follows from the address 127.0.0.1.
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (offer.maxVersion != 0) {
        // Old versions need the lowest security level here, so that it is the server that
        // refuses them.
        SSL_set_security_level(ssl, 0);
        // The lower bound is opened too, since a default floor above maxVersion would leave no
        // version to offer.
        SSL_set_min_proto_version(ssl, TLS1_VERSION);
        SSL_set_max_proto_version(ssl, offer.maxVersion);
    }
    if (!offer.alpn.isEmpty())
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char *>(offer.alpn.constData()),
                            unsigned(offer.alpn.size()));
    for (;;) {
        const int result = SSL_connect(ssl);
        if (result == 1)
            return true;
        if (!waitFor(SSL_get_error(ssl, result), deadline))
            return fail(QStringLiteral("no handshake"));
    }
}

bool TlsClient::write(const QByteArray &bytes, qsizetype recordSize)
{
    const QDeadlineTimer deadline(waitMs);
    for (qsizetype at = 0; at < bytes.size();) {
        // Each write of at most 16384 bytes becomes one record: 10 bytes with a recordSize of 4 go
        // out as 4, 4 and 2.
        const qsizetype size =
                recordSize > 0 ? std::min(recordSize, bytes.size() - at) : bytes.size() - at;
        size_t written = 0;
        // After a wait, at has not moved, so the call is repeated with the same bytes and length,
        // as OpenSSL demands.
        const int result = SSL_write_ex(ssl, bytes.constData() + at, size_t(size), &written);
        if (result == 1)
            at += qsizetype(written);
        else if (!waitFor(SSL_get_error(ssl, result), deadline))
            return fail(QStringLiteral("not sent"));
    }
    return true;
}

bool TlsClient::sendCloseNotify()
{
    const QDeadlineTimer deadline(waitMs);
    for (;;) {
        const int result = SSL_shutdown(ssl);
        // 0 means that ours is sent and the server's has not come, which is enough here. A second
        // call would start waiting for the server's.
        if (result >= 0)
            return true;
        if (!waitFor(SSL_get_error(ssl, result), deadline))
            return fail(QStringLiteral("no close_notify sent"));
    }
}

// The receiving side stays open, so read() can still collect what the server sends afterwards.
void TlsClient::shutdownSending()
{
    ::shutdown(fd, SHUT_WR);
}

void TlsClient::holdSending(bool on)
{
    // The cork holds back only an incomplete segment; full ones leave at once, so this suits short
    // requests.
    const int value = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
}

bool TlsClient::renegotiate()
{
    const QDeadlineTimer deadline(waitMs);
    // This only schedules the renegotiation; the handshake calls below carry it out. Under TLS
    // 1.3, which has none, it fails at once.
    if (SSL_renegotiate(ssl) != 1)
        return fail(QStringLiteral("no renegotiation begun"));
    for (;;) {
        const int result = SSL_do_handshake(ssl);
        if (result == 1)
            return true;
        if (!waitFor(SSL_get_error(ssl, result), deadline))
            return fail(QStringLiteral("no renegotiation"));
    }
}

QByteArray TlsClient::read(const std::function<bool(const QByteArray &)> &enough)
{
    const QDeadlineTimer deadline(waitMs);
    char buffer[16384];
    // The condition is tested before reading and sees everything since the connect, so a call
    // whose condition already holds returns without waiting.
    while (ended == QLatin1String("open") && !(enough && enough(received))) {
        size_t n = 0;
        const int result = SSL_read_ex(ssl, buffer, sizeof(buffer), &n);
        if (result == 1) {
            received.append(buffer, qsizetype(n));
            continue;
        }
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_ZERO_RETURN) {
            // The TCP end should follow.
            pollfd p { fd, POLLIN, 0 };
            // Reads the socket beneath TLS: 0 bytes is the TCP end, while any data after
            // close_notify counts as a missing end.
            if (::poll(&p, 1, int(deadline.remainingTime())) == 1
                && ::recv(fd, buffer, sizeof(buffer), 0) == 0)
                ended = QStringLiteral("close_notify");
            else
                ended = QStringLiteral("close_notify without the TCP end");
            break;
        }
        const unsigned long e = ERR_peek_last_error();
        // OpenSSL 3 reports a TCP end without close_notify as a protocol error with this reason.
        // It is an outcome tests ask for, so it does not go through fail().
        if (error == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ended = QStringLiteral("bare end");
            ERR_clear_error();
            break;
        }
        if (waitFor(error, deadline))
            continue;
        // When only the time ran out, ended stays "open" and a later read() can go on.
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            fail(QStringLiteral("read failed"));
            ended = QStringLiteral("failed: ") + failure;
        }
        break;
    }
    return received;
}

ServerProcess::~ServerProcess()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        // Waiting lets the program release its port and account file before the test goes on.
        process.waitForFinished(5000);
    }
}

void ServerProcess::start(const QStringList &args, const std::function<void()> &childSetup)
{
#ifdef Q_OS_UNIX
    if (childSetup)
        process.setChildProcessModifier(childSetup);
#endif
    // Does not wait for the start; a program that cannot be started is noticed by waitForLine(),
    // as a process that is not running.
    process.start(QStringLiteral(DEVSERVER_EXECUTABLE), args);
}

QByteArray ServerProcess::errors()
{
    // Reading takes the text out of the process, so it is gathered here for later calls.
    errorText += process.readAllStandardError();
    return errorText;
}

// Lines are used up in order: those before the match go to console and are not tried again, so
// waits must follow the order of the output. The pattern needs a group, as an empty result stands
// for failure.
QString ServerProcess::waitForLine(const QRegularExpression &pattern)
{
    QString found;
    const bool ended = QTest::qWaitFor(
            [&]() {
                buffer += process.readAllStandardOutput();
                int nl;
                // A line without its newline yet stays in buffer for the next round.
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
                // Ends the wait early, with found still empty, when the program is gone.
                return process.state() == QProcess::NotRunning;
            },
            waitMs);
    return ended ? found : QString();
}

QUrl ServerProcess::listen(const QString &dbPath, const QStringList &more,
                           const std::function<void()> &childSetup)
{
    start(QStringList { "--port", "0", "--db", dbPath } + more, childSetup);
    return waitUntilListening();
}

QUrl ServerProcess::listenOn(quint16 port, const QString &dbPath, const QStringList &more)
{
    start(QStringList { "--port", QString::number(port), "--db", dbPath } + more);
    return waitUntilListening();
}

QUrl ServerProcess::waitUntilListening()
{
    static const QRegularExpression listening(
            QStringLiteral(R"(^velmora-devserver listening on (https?://127\.0\.0\.1:\d+)$)"));
    // No line gives an empty text and so an empty address. The pattern must match the program's
    // message word for word.
    return QUrl(waitForLine(listening));
}

QByteArray ServerProcess::output()
{
    // console holds only what waitForLine() has read, so lines printed after the last wait are not
    // included.
    return console.join('\n').toUtf8() + '\n' + errors();
}

QString ServerProcess::waitForCode(const QString &email)
{
    const QRegularExpression line(QStringLiteral("^verification code for %1: (\\d{6})$")
                                          .arg(QRegularExpression::escape(email)));
    return waitForLine(line);
}

void DevServerFixture::setUp()
{
    // Requests to the local server must not go through a proxy set up on the machine.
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
    // Called again, this replaces the server while the folder and its accounts stay, as after a
    // restart; the old one is destroyed before the store is opened. The clock reads now at each
    // call, so a test moves time by changing it.
    server = std::make_unique<DevServer>([this]() { return now; });
    QString error;
    QVERIFY2(server->openStore(dbPath(), &error), qPrintable(error));
    connect(server.get(), &DevServer::codeIssued, this,
            [this](const QString &email, const QString &code) { lastCode.insert(email, code); });
    const quint16 port = server->listen(QHostAddress::LocalHost, 0);
    QVERIFY(port != 0);
    // The system picks a new port each time, so addresses built from an earlier base no longer
    // hold.
    base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

DevServer::Reply DevServerFixture::post(const QString &path, const QJsonObject &json)
{
    return server->handle(DevServer::Method::Post, path, toJson(json));
}

QString DevServerFixture::requestCode(const QString &email)
{
    const DevServer::Reply r = post(QStringLiteral("/get_varifycode"), { { "email", email } });
    if (errorOf(r) != 0)
        return {};
    // lastCode is keyed by the address the server reported, hence the normalized form. A refused
    // request gives an empty text, even if an older code is known.
    return lastCode.value(DevServer::normalizedEmail(email));
}

} // namespace DevServerTesting
