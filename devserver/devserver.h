#pragma once

#include "accountstore.h"
#include "verificationcodes.h"

#include <QByteArrayView>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringView>

#include <memory>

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
    // The port listened on (the chosen one for 0), or 0 on failure.
    quint16 listen(const QHostAddress &address, quint16 port);

    Reply handle(QByteArrayView method, QStringView path, QByteArrayView body);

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
    Reply registerUser(const QJsonObject &json);

    std::unique_ptr<QAbstractHttpServer> http;
    TcpListener *listener; // owned by http
    AccountStore store;
    VerificationCodes codes;
};
