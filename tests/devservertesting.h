#pragma once

// What the development server's tests share: requests over HTTP, a second look at the account
// file, the real program with its console, and an in-process server on a temporary folder.

#include "devserver.h"

#include <QHash>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkReply;
class QRegularExpression;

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
QJsonObject registration(const QString &user, const QString &email, const QString &passwd,
                         const QString &confirm, const QString &code);
QJsonObject registration(const QString &user, const QString &email, const QString &code);

QNetworkReply *send(QNetworkAccessManager &nam, const QUrl &url, const QByteArray &method,
                    const QByteArray &body);
HttpResult resultOf(QNetworkReply *reply);
HttpResult postOver(QNetworkAccessManager &nam, const QUrl &url, const QJsonObject &json);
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
    // arguments, and waits until it listens: its address, or an empty one if it ended first or
    // did not say within the time bound (output() tells why).
    QUrl listen(const QString &dbPath, const QStringList &more = {},
                const std::function<void()> &childSetup = {});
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
