#pragma once

// What the development server's tests share: requests over HTTP and HTTPS, a TLS client of the
// tests' own, a second look at the account file, the real program with its console, and an
// in-process server on a temporary folder.

#include "devserver.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSslCertificate>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkReply;
class QRegularExpression;
struct ssl_ctx_st;
struct ssl_st;

namespace DevServerTesting {

constexpr int waitMs = 20000;
// Without the ORDER BY, SQLite answers in the order of the user name's index.
constexpr char usersInOrder[] = "SELECT user FROM accounts ORDER BY id";

struct HttpResult
{
    int status = 0;
    QJsonObject json;
};

int errorOf(const DevServer::Reply &r);
// A code as the server writes it: n's last six digits, zeros in front ("000042").
QString sixDigits(int n);
QByteArray toJson(const QJsonObject &o);
// A request as a client would write it by hand, with its Host, type and length.
QByteArray rawPost(const QByteArray &path, const QByteArray &version, const QByteArray &headers,
                   const QByteArray &body, const QByteArray &host = "127.0.0.1");
QJsonObject registration(const QString &user, const QString &email, const QString &passwd,
                         const QString &confirm, const QString &code);
QJsonObject registration(const QString &user, const QString &email, const QString &code);

// Over HTTPS, trusting only the CA given (none: the system's, as the client does).
QNetworkReply *send(QNetworkAccessManager &nam, const QUrl &url, const QByteArray &method,
                    const QByteArray &body, const QSslCertificate &trusted = QSslCertificate());
HttpResult resultOf(QNetworkReply *reply);
HttpResult postOver(QNetworkAccessManager &nam, const QUrl &url, const QJsonObject &json,
                    const QSslCertificate &trusted = QSslCertificate());
// What the framing tables over HTTP and HTTPS write their requests with: a code request's body
// and its head up to its length or coding.
struct FramingRequests
{
    const QByteArray json = toJson({ { "email", "bob@example.com" } });
    const QByteArray head = "POST /get_varifycode HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/json\r\n";
    // The request with a head of exactly size bytes, padded with a header of its own.
    QByteArray headOf(qsizetype size) const;
    // The head for a chunked body, then the chunks.
    QByteArray chunked(const QByteArray &chunks) const
    {
        return head + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
    }
    static QByteArray hex(qsizetype n) { return QByteArray::number(n, 16); }
};

// The first whole reply in buffer (its head, and as many bytes of body as its Content-Length
// says, none without one), taken off its front; an empty one while it has not all come.
QByteArray takeReply(QByteArray &buffer);

// The replies in what a connection got, in order, each as "STATUS ERROR", or with
// withConnection as "STATUS ERROR close|keep" (whether it says "Connection: close"); what is
// left after the last whole one comes last, as "unreadable: ...".
QStringList repliesIn(QByteArray received, bool withConnection = false);

// Another program renames a table of the account file under the running server; the error, or
// an empty text.
QString renameTable(const QString &path, const QString &from, const QString &to);

// A second, independent connection to the account file, as another program would open it.
// A failure to open or read is kept in error: an empty column must not pass for "no accounts".
class DirectDb final
{
    Q_DISABLE_COPY_MOVE(DirectDb)

public:
    explicit DirectDb(const QString &path);
    ~DirectDb();
    QStringList column(const QString &sql);
    bool isOpen() const { return db.isOpen(); }
    QSqlDatabase db;
    QString error; // the first failure, empty while all went well

private:
    const QString name = QStringLiteral("tst_devserver_direct");
};

// A TLS client of the tests' own on a blocking socket, each call within waitMs, for what Qt's
// sockets do not let a test do: send close_notify and read on, tell the server's close_notify
// from a bare end, offer old versions or other protocols, renegotiate. It checks the server's
// certificate against the CA given, for the name "localhost".
class TlsClient final
{
    Q_DISABLE_COPY_MOVE(TlsClient)

public:
    struct Offer
    {
        int maxVersion = 0; // TLS1_1_VERSION and such; 0: any
        QByteArray alpn; // ALPN's wire form; empty: none offered
    };

    explicit TlsClient(const QString &caFile);
    ~TlsClient();

    // The TCP connection to 127.0.0.1 and the handshake; false, with error(), if either fails.
    bool connectTo(quint16 port, const Offer &offer);
    bool connectTo(quint16 port) { return connectTo(port, Offer()); }
    // All the bytes, in records of at most recordSize bytes (0: as large as TLS makes them).
    bool write(const QByteArray &bytes, qsizetype recordSize = 0);
    // close_notify alone: the TCP connection stays open both ways.
    bool sendCloseNotify();
    // The TCP sending side shut without close_notify.
    void shutdownSending();
    // While held, what is written leaves only with the end, once let go, or after 200 ms (Linux's
    // bound on a cork): the requests and the client's end then reach the server together, though
    // this thread may run late between the two.
    void holdSending(bool on);
    // A renegotiation (TLS 1.2); false, with error(), when it fails.
    bool renegotiate();
    // Reads until enough(what came so far) holds, or the server's side ends or the time is up;
    // all that came since the connect.
    QByteArray read(const std::function<bool(const QByteArray &)> &enough = {});
    // How the server's side ended, as read() saw it: "open" (not yet, or not in time),
    // "close_notify" (then the TCP end), "bare end" (the TCP end alone), or what went wrong.
    QString end() const { return ended; }
    QString error() const { return failure; }

private:
    bool waitFor(int error, const QDeadlineTimer &deadline);
    bool fail(const QString &what);

    ssl_ctx_st *context;
    ssl_st *ssl = nullptr;
    int fd = -1;
    QByteArray received;
    QString ended = QStringLiteral("open");
    QString failure;
};

// The real program, with its console read line by line.
class ServerProcess final
{
    Q_DISABLE_COPY_MOVE(ServerProcess)

public:
    ServerProcess() = default;
    ~ServerProcess();

    // childSetup runs in the child before the program starts (POSIX only).
    void start(const QStringList &args, const std::function<void()> &childSetup = {});
    // Starts it on a port of the system's choice with its account file at dbPath, and more
    // arguments, and waits until it listens: its address (https:// with the TLS options), or an
    // empty one if it ended first or did not say within the time bound (output() tells why).
    QUrl listen(const QString &dbPath, const QStringList &more = {},
                const std::function<void()> &childSetup = {});
    // The same on this port, where a program built for its address looks.
    QUrl listenOn(quint16 port, const QString &dbPath, const QStringList &more = {});
    // All it wrote to stderr so far.
    QByteArray errors();
    // Its console lines so far, then its stderr: for failure messages.
    QByteArray output();
    // The first line matching the pattern, read within the time bound; its first group.
    QString waitForLine(const QRegularExpression &pattern);
    QString waitForCode(const QString &email);

    QProcess process;
    QStringList console;

private:
    QUrl waitUntilListening();

    QByteArray buffer;
    QByteArray errorText;
};

// An in-process server with its account file in a fresh temporary folder, its clock in `now`
// and the codes it issued in `lastCode`; a test class derives from it and calls setUp() and
// tearDown() from init() and cleanup().
class DevServerFixture : public QObject
{
protected:
    void setUp();
    void tearDown();
    void startServer();
    DevServer::Reply post(const QString &path, const QJsonObject &json);
    int tryRegister(const QJsonObject &json)
    {
        return errorOf(post(QStringLiteral("/user_register"), json));
    }
    QString requestCode(const QString &email);
    QString dbPath() const { return dir->filePath(QStringLiteral("accounts.sqlite")); }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<DevServer> server;
    qint64 now = 0;
    QUrl base;
    QHash<QString, QString> lastCode; // by address, as the server reported them
    QNetworkAccessManager nam;
};

} // namespace DevServerTesting
