#pragma once

#include "accountstore.h"
#include "tcplistener.h"
#include "verificationcodes.h"

#include <QByteArrayView>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

// The development stand-in for the service's HTTP front end: hands out verification codes and
// registers accounts. handle() is the whole protocol; the connection layer only carries it.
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

    // Where the client looks for it.
    static constexpr quint16 defaultPort = 8082;
    static constexpr qsizetype maxBodyBytes = 16 * 1024;
    static constexpr qsizetype maxUserLength = 64;
    static constexpr qsizetype maxEmailLength = 254;
    static constexpr qsizetype maxPasswordLength = 1024;
    static constexpr qsizetype maxCodeLength = 16;

    // Without a clock, a monotonic one started now.
    explicit DevServer(VerificationCodes::Clock clock = {}, QObject *parent = nullptr);
    ~DevServer() override;

    bool openStore(const QString &path, QString *error);
    // At most this many connections served at once (0: as many as the open-file limit allows),
    // each closed after this long between requests.
    void setConnectionLimits(int maxConnections, int idleTimeoutMs);
    // A request's head must come within this time from its first byte, its body within this
    // time from the head's end.
    void setRequestTimeout(int ms);
    // The connections accepted from then on speak TLS with this; null: plain HTTP.
    void setTls(std::shared_ptr<const TlsContext> context);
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

    // The request's method; only POST is taken. Methods are case-sensitive: "post" is Unknown.
    enum class Method { Unknown, Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };
    Q_ENUM(Method)
    static Method methodNamed(QByteArrayView name);

    // The whole exchange, on the calling thread.
    Reply handle(Method method, QStringView path, QByteArrayView body);
    // handle() in the steps of a registration, so that the costly ones run on other threads:
    // handleUntilKey() gives the reply, or a registration that holds its code until its account
    // is stored; makeKey() makes its key on any thread; storeAccount() has the writer thread
    // store the account and gives the reply to done, on this object's thread, once the account
    // is on disk. Every registration handleUntilKey() gives must go to storeAccount() or
    // storeAccountNow(): until then it counts against the hashing queue.
    std::variant<Reply, Registration> handleUntilKey(Method method, QStringView path,
                                                     QByteArrayView body);
    Key makeKey(const Registration &registration);
    void storeAccount(const Registration &registration, const Key &key,
                      std::function<void(const Reply &)> done);
    // storeAccount() waited for.
    Reply storeAccountNow(const Registration &registration, const Key &key);

    // Registrations waiting for their keys or accounts at most, for each hashing thread: about
    // half a second of keys. Past that, a quick refusal serves a client better than a long wait,
    // and a flood of registrations cannot hold up everyone's.
    static constexpr int pendingKeysPerThread = 16;
    // Of all hashing threads, past which handleUntilKey() refuses with HashingBusy.
    int maxPendingKeys() const { return pendingLimit; }
    int pendingKeys() const { return pending; }
    // Keys derived since the start.
    qint64 keysDerived() const { return derivations.load(); }
    // The hashing threads: one per core, at the priority of the rest of the program. The
    // benchmark's yardstick runs on a pool made the same way.
    static void prepareHashingPool(QThreadPool *pool);

    static QString defaultDatabasePath();
    // Trimmed text that is exactly one address; empty when it is not.
    static QString normalizedEmail(const QString &text);

signals:
    // Where the real service sends mail; the program prints it.
    void codeIssued(const QString &email, const QString &code);
    // SQLite's own message; the program prints it for whoever runs the server.
    void storageFailed(const QString &message);
    // At the connection cap no connection could make room and as many as allowed wait, and a
    // place came free again.
    void acceptingPaused();
    void acceptingResumed();

private:
    void serve(const HttpRequest &request, const TcpListener::Answer &answer);
    Reply requestCode(const QJsonObject &json);
    std::variant<Reply, Registration> registerUser(const QJsonObject &json);
    static std::optional<Reply> refusalFor(VerificationCodes::Check check);
    std::optional<Reply> refusalFor(AccountStore::AddResult result, const QString &failure);
    Reply finishRegistration(const Registration &registration,
                             const AccountStore::Outcome &outcome);

    // First, so that it goes last, with its connections.
    std::unique_ptr<TcpListener> listener;
    AccountStore store;
    VerificationCodes codes;
    // Key derivations; the event loop only parses, checks and answers, the writer writes.
    QThreadPool hashingPool;
    int pendingLimit = 0;
    int pending = 0; // registrations handleUntilKey() gave and not yet stored
    std::atomic<qint64> derivations { 0 };
};
