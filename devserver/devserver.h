#pragma once

#include "accountstore.h"
#include "verificationcodes.h"

#include <QByteArrayView>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QThreadPool>

#include <memory>
#include <optional>
#include <variant>

class QAbstractHttpServer;
class TcpListener;

// The development stand-in for the service's HTTP front end: hands out verification codes and
// registers accounts. handle() is the whole protocol; the HTTP server only carries it.
class DevServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DevServer)

public:
    struct Reply
    {
        int status = 200;
        QJsonObject body;
    };

    static constexpr qsizetype maxBodyBytes = 16 * 1024;
    static constexpr qsizetype maxUserLength = 64;
    static constexpr qsizetype maxEmailLength = 254;
    static constexpr qsizetype maxPasswordLength = 1024;
    static constexpr qsizetype maxCodeLength = 16;

    // Without a clock, a monotonic one started now.
    explicit DevServer(VerificationCodes::Clock clock = {}, QObject *parent = nullptr);
    ~DevServer() override;

    bool openStore(const QString &path, QString *error);
    // At most this many connections served at once, each closed after this long without a byte
    // in either direction; for connections accepted from then on.
    void setConnectionLimits(int maxConnections, int idleTimeoutMs);
    int openConnections() const;
    // Addresses the code table remembers, and how many it may hold at once.
    qsizetype heldCodes() const { return codes.size(); }
    void setMaxCodes(qsizetype count) { codes.setMaxCodes(count); }
    // The port listened on (the chosen one for 0), or 0 on failure.
    quint16 listen(const QHostAddress &address, quint16 port);

    // A registration that passed every check but the key derivation.
    struct Registration
    {
        QString user;
        QString email;
        QString passwd;
        QString code;
    };
    struct Key
    {
        QByteArray salt;
        QByteArray key;
    };

    // The whole exchange, on the calling thread.
    Reply handle(QByteArrayView method, QStringView path, QByteArrayView body);
    // handle() in steps, so that the costly part can run on another thread: begin() gives the
    // reply, or a registration whose key derive() makes on any thread, and finish() then
    // checks the code again (it may have been spent meanwhile) and stores the account.
    std::variant<Reply, Registration> begin(QByteArrayView method, QStringView path,
                                            QByteArrayView body);
    static Key derive(const Registration &registration);
    Reply finish(const Registration &registration, const Key &key);

    static QString defaultDatabasePath();
    // Trimmed text that is exactly one address; empty when it is not.
    static QString normalizedEmail(const QString &text);

signals:
    // Where the real service sends mail; the program prints it.
    void codeIssued(const QString &email, const QString &code);
    // SQLite's own message; the program prints it for whoever runs the server.
    void storageFailed(const QString &message);
    // The connection cap was reached, and a connection closed below it again.
    void acceptingPaused();
    void acceptingResumed();

private:
    class Carrier;

    Reply requestCode(const QJsonObject &json);
    std::variant<Reply, Registration> registerUser(const QJsonObject &json);
    static std::optional<Reply> refusalFor(VerificationCodes::Check check);
    std::optional<Reply> refusalFor(AccountStore::AddResult result);

    std::unique_ptr<QAbstractHttpServer> http;
    TcpListener *listener; // owned by http
    AccountStore store;
    VerificationCodes codes;
    // Key derivations, one per core; the event loop only parses, checks and writes.
    QThreadPool hashing;
};
