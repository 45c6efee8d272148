#pragma once

#include "replycodes.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QQueue>
#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class Connection;
struct HttpRequest;
class TlsContext;

// The listening socket and every connection: its bytes read, framed request by request, handed
// to the handler once whole and within the limits, and its replies written, in the order of
// the requests. What breaks a limit or cannot be framed is refused here. Requests that take too
// long are refused, silent connections closed, and at the cap on connections room is made for
// new ones. POSIX sockets only.
class TcpListener final : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TcpListener)

public:
    static constexpr int defaultIdleTimeoutMs = 10 * 1000;
    static constexpr int defaultRequestTimeoutMs = 10 * 1000;
    // The cap where the file limit cannot be known, and the highest cap at all.
    static constexpr int fallbackMaxConnections = 1024;
    static constexpr int mostConnections = 100 * 1000;
    // Files the process needs besides its connections: console, account file and journal, the
    // listening socket, the event loop's own, plug-ins.
    static constexpr int reservedFiles = 32;
    // The kernel's queue of connections not yet accepted.
    static constexpr int listenBacklog = 1024;
    // Connections accepted at the cap while no connection can make room for them; past that
    // accepting pauses, and the kernel's queue holds the rest.
    static constexpr int maxWaiting = 64;
    // At the cap, a connection on an unfinished request (or one that has sent nothing yet) may
    // be closed to make room only once it has fallen behind: this long after its first byte
    // (its connect, or its last reply, when it has sent none), and then 500 bytes a second.
    static constexpr int evictionGraceMs = 250;
    static constexpr int minBytesPerSecond = 500;
    // After a refusal or a time-out the server shuts its side and reads on, discarding, for at
    // most this long and this much, so that the client reads the reply rather than a reset.
    static constexpr int drainMs = 2000;
    static constexpr qsizetype drainBytes = 1024 * 1024;
    // A connection is read on while fewer of its requests than this wait for their replies and
    // fewer bytes of replies than this wait to be sent.
    static constexpr int maxUnanswered = 8;
    static constexpr qsizetype maxUnsentBytes = 64 * 1024;
    // The most of a connection's incoming bytes read off its socket at a time, and held before
    // the framing takes them.
    static constexpr qsizetype readBufferBytes = 64 * 1024;
    // Connections accepted in one go, before the connections get their turn.
    static constexpr int acceptsPerTurn = 64;

    // Gives the reply to one request, now or later, on the listener's thread; the first call
    // counts. Does nothing once the connection is gone.
    using Answer = std::function<void(int status, const QJsonObject &body)>;
    // Called for every request framed, on the listener's thread.
    using Handler = std::function<void(const HttpRequest &request, const Answer &answer)>;

    // Bodies longer than maxBodyBytes are refused before they are read.
    TcpListener(qsizetype maxBodyBytes, Handler handler, QObject *parent = nullptr);
    ~TcpListener() override;

    // At most count connections at once; 0 or less: as many as the open-file limit allows.
    void setMaxConnections(int count);
    // A connection is closed after this long between requests.
    void setIdleTimeout(int ms);
    // A request's head must arrive within this time from its first byte, and its body within
    // this time from the head's end.
    void setRequestTimeout(int ms);
    // The connections accepted from then on speak TLS with this; null: plain TCP.
    void setTls(std::shared_ptr<const TlsContext> context) { tls = std::move(context); }
    int openConnections() const { return open; }

    // A reply as the server writes it: the status line, the body's type and length, "Allow:
    // POST" on 405, "Connection: close" when the server closes after it; the compact JSON body
    // unless it answers HEAD.
    static QByteArray replyBytes(int status, const QJsonObject &body, bool close, bool withBody);
    // Every refusal's body, from the server's protocol and from the connections: its code and why.
    static QJsonObject refusalBody(ReplyCode::Code code, const QString &message);

    // Raises the soft limit on open files to the hard one (POSIX; a no-op elsewhere) and returns
    // the soft limit in force, or -1 where there is none to know.
    static qint64 raiseOpenFileLimit();
    // The soft limit on open files, or -1.
    static qint64 openFileLimit();
    // The most connections to allow under a file limit (-1: none known), leaving room for the
    // process's own files and the waiting connections; wanted 0 or less: as many as fit.
    static int capBelow(qint64 fileLimit, int wanted);

signals:
    // No place could be made at the cap and the waiting connections are as many as allowed, and
    // a place came free again.
    void acceptingPaused();
    void acceptingResumed();

protected:
    void incomingConnection(qintptr handle) override;

private:
    friend class Connection;

    void serve(qintptr handle);
    static void closeDescriptor(qintptr handle);
    bool makeRoom();
    void admitWaiting();
    // A connection was answered or closed: the waiting ones may get its place.
    void roomMayBeMade();
    void connectionEnded(Connection *connection);
    void resume();

    qsizetype maxBody;
    Handler handler;
    std::shared_ptr<const TlsContext> tls;
    QByteArray scratch; // what a connection reads goes here first, then only what came is kept
    int cap;
    const int maxPending;
    int idleTimeoutMs = defaultIdleTimeoutMs;
    int requestTimeoutMs = defaultRequestTimeoutMs;
    int open = 0;
    bool paused = false;
    bool admitting = false;
    bool admitQueued = false;
    int acceptedThisTurn = 0;
    QQueue<qintptr> waiting;
    std::vector<Connection *> live;
    QElapsedTimer clock;
    QTimer retry; // room for the waiting ones
};
