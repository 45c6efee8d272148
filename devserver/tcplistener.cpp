#include "tcplistener.h"

#include "replycodes.h"
#include "requestframing.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#else
#  include <sys/socket.h>
#endif
#ifdef Q_OS_UNIX
#  include <sys/resource.h>
#endif

namespace {

// Requests of one connection handled in one go before the others get their turn.
constexpr int requestsPerTurn = 32;
// Connections accepted in one go.
constexpr int acceptsPerTurn = 64;

QByteArray refusalBytes(int status, ReplyCode::Code code, const QString &message)
{
    const char *reason = status == 400 ? "Bad Request"
            : status == 408            ? "Request Timeout"
            : status == 413            ? "Payload Too Large"
                                       : "Request Header Fields Too Large";
    const QByteArray body = QJsonDocument(QJsonObject { { QStringLiteral("error"), int(code) },
                                                        { QStringLiteral("message"), message } })
                                    .toJson(QJsonDocument::Compact);
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
            + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void shutWriteSide(QTcpSocket *socket)
{
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(socket->socketDescriptor()), SD_SEND);
#else
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
#endif
}

} // namespace

// The socket the HTTP server reads and writes instead of the network's: it is handed one whole
// request at a time, and what is written to it goes out on the network socket.
class HttpSide final : public QTcpSocket
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpSide)

public:
    HttpSide(Connection *connection, const QTcpSocket *networkSocket);
    ~HttpSide() override
    {
        // Or the base class would abort a network connection it never had.
        setSocketState(UnconnectedState);
    }

    // Emits readyRead(): the HTTP server reads the request and handles it before this returns.
    void hand(QByteArray request)
    {
        staged = std::move(request);
        at = 0;
        emit readyRead();
    }
    void gone() { setSocketState(UnconnectedState); }

    // QAbstractSocket's own versions of these two ask a network socket, and there is none.
    qint64 bytesAvailable() const override
    {
        // NOLINTNEXTLINE(bugprone-parent-virtual-call)
        return QIODevice::bytesAvailable() + staged.size() - at;
    }
    qint64 bytesToWrite() const override;
    // The HTTP server is done with the connection once what it wrote is out.
    void disconnectFromHost() override;

    Connection *const connection;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, staged.size() - at);
        std::copy_n(staged.constData() + at, n, data);
        at += n;
        if (at == staged.size()) {
            staged.clear();
            at = 0;
        }
        return n;
    }
    qint64 skipData(qint64 maxSize) override
    {
        return QIODevice::skipData(maxSize); // NOLINT(bugprone-parent-virtual-call)
    }
    qint64 writeData(const char *data, qint64 size) override;

private:
    QByteArray staged;
    qsizetype at = 0;
};

// One client connection: the network socket, the framing of its requests, its deadlines and
// its careful close. Lives as a child of the listener and deletes itself when done.
class Connection final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Connection)

public:
    // From the first to close to make room to those never closed for it.
    enum class Standing { Closing, Idle, Unfinished, Working };

    Connection(TcpListener *listener, QTcpSocket *networkSocket)
        : QObject(listener),
          listener(listener),
          networkSocket(networkSocket),
          framing(listener->maxBody)
    {
        networkSocket->setParent(this);
        networkSocket->setReadBufferSize(TcpListener::readBufferBytes);
        http = new HttpSide(this, networkSocket);
        deadline.setSingleShot(true);
        connect(&deadline, &QTimer::timeout, this, &Connection::deadlinePassed);
        connect(networkSocket, &QTcpSocket::readyRead, this, &Connection::pump);
        connect(networkSocket, &QTcpSocket::bytesWritten, this, &Connection::written);
        connect(networkSocket, &QTcpSocket::disconnected, this, &Connection::finish);
        idleSince = now();
        rearm();
    }

    HttpSide *httpSide() const { return http; }

    Standing standing() const
    {
        if (closing != Closing::No)
            return Standing::Closing;
        if (unanswered > 0)
            return Standing::Working;
        // A new connection's first request has not come yet: it is not between requests.
        if (!answered || framing.started() || networkSocket->bytesToWrite() > 0)
            return Standing::Unfinished;
        return Standing::Idle;
    }
    qint64 since() const { return framing.started() ? startedAt : idleSince; }

    bool closeAfterReply() const { return closeAfter; }

    void setUnanswered(qsizetype count)
    {
        taken = true;
        unanswered = count;
        if (count > 0)
            return;
        answered = true;
        idleSince = now();
        listener->roomMayBeMade();
        if (refusalWaiting) {
            networkSocket->write(*refusalWaiting);
            refusalWaiting.reset();
            closeCarefully();
            return;
        }
        if (closeWanted) {
            closeCarefully();
            return;
        }
        // A request held back for this one's sake, or more of them read already.
        if (framing.status() == RequestFraming::Status::Complete || inboxAt < inbox.size()
            || networkSocket->bytesAvailable() > 0)
            queuePump();
        rearm();
    }

    qint64 writeReply(const char *data, qint64 size)
    {
        if (closing != Closing::No)
            return -1;
        if (networkSocket->bytesToWrite() == 0)
            lastWritten = now();
        return networkSocket->write(data, size);
    }
    qint64 unsent() const { return networkSocket->bytesToWrite(); }

    void closeAfterWrites()
    {
        stopped = true;
        closeWanted = true;
        if (unanswered == 0)
            closeCarefully();
    }

    // Closed at once, to make room for another.
    void evict() { finish(); }

private:
    enum class Deadline { Idle, Head, Body, Write, Drain };
    enum class Closing { No, Flushing, Draining };

    qint64 now() const { return listener->clock.elapsed(); }

    void queuePump()
    {
        if (pumpQueued)
            return;
        pumpQueued = true;
        QMetaObject::invokeMethod(this, &Connection::pump, Qt::QueuedConnection);
    }

    bool mayHandOn() const
    {
        return unanswered < TcpListener::maxUnanswered
                && networkSocket->bytesToWrite() <= TcpListener::maxUnsentBytes;
    }

    // Frames what has come in, hands whole requests on while the replies keep up, and refuses
    // what breaks a limit.
    void pump()
    {
        pumpQueued = false;
        if (closing != Closing::No) {
            drain();
            return;
        }
        int handed = 0;
        while (!stopped && closing == Closing::No) {
            if (framing.status() == RequestFraming::Status::Complete) {
                if (!mayHandOn())
                    break;
                if (handed++ == requestsPerTurn) {
                    queuePump();
                    break;
                }
                handOn();
                continue;
            }
            if (inboxAt == inbox.size()) {
                // Never more than Qt's read buffer holds, so that it reads on from the network.
                inbox = networkSocket->readAll();
                inboxAt = 0;
                if (inbox.isEmpty())
                    break;
            }
            const QByteArrayView rest = QByteArrayView(inbox).sliced(inboxAt);
            const bool fresh = !framing.started();
            const bool headBefore = framing.headDone();
            inboxAt += framing.feed(rest, &request);
            if (fresh && framing.started())
                startedAt = now();
            if (!headBefore && framing.headDone())
                headDoneAt = now();
            refuseIfBroken();
        }
        rearm();
    }

    void refuseIfBroken()
    {
        switch (framing.status()) {
        case RequestFraming::Status::NeedMore:
        case RequestFraming::Status::Complete:
            return;
        case RequestFraming::Status::HeadTooLarge:
            refuse(431, ReplyCode::HeadTooLarge,
                   QStringLiteral("the request head is larger than %1 bytes")
                           .arg(RequestFraming::maxHeadBytes));
            return;
        case RequestFraming::Status::BodyTooLarge:
            refuse(413, ReplyCode::BodyTooLarge,
                   QStringLiteral("the body is larger than %1 bytes").arg(listener->maxBody));
            return;
        case RequestFraming::Status::Malformed:
            refuse(400, ReplyCode::BadRequest,
                   QStringLiteral("the request is not well-formed HTTP/1.1"));
            return;
        }
    }

    void handOn()
    {
        closeAfter = framing.closeAfterReply();
        QByteArray whole = std::move(request);
        request.clear();
        framing.reset();
        taken = false;
        if (!http) {
            finish();
            return;
        }
        http->hand(std::move(whole));
        if (closing != Closing::No)
            return;
        // The HTTP server's parser disagrees with the framing: nothing it could answer.
        if (!taken || !http || http->bytesAvailable() > 0) {
            refuse(400, ReplyCode::BadRequest,
                   QStringLiteral("the request is not well-formed HTTP/1.1"));
            return;
        }
        if (closeAfter)
            stopped = true;
    }

    void refuse(int status, ReplyCode::Code code, const QString &message)
    {
        stopped = true;
        request.clear();
        const QByteArray reply = refusalBytes(status, code, message);
        // After the replies to the requests before it.
        if (unanswered > 0) {
            refusalWaiting = reply;
            return;
        }
        networkSocket->write(reply);
        closeCarefully();
    }

    // The reply goes out, then the server's side is shut, and what the client still sends is
    // read and dropped until it closes, within bounds of time and size.
    void closeCarefully()
    {
        if (closing != Closing::No)
            return;
        stopped = true;
        closing = Closing::Flushing;
        if (http)
            http->gone();
        inbox.clear();
        inboxAt = 0;
        drainUntil = now() + TcpListener::drainMs;
        rearm();
        if (networkSocket->bytesToWrite() == 0)
            startDraining();
        drain();
    }

    void startDraining()
    {
        closing = Closing::Draining;
        shutWriteSide(networkSocket);
    }

    void drain()
    {
        // Past the bound the client's bytes stay unread until the time is up.
        if (drained >= TcpListener::drainBytes)
            return;
        drained += networkSocket->readAll().size();
    }

    void written()
    {
        if (closing == Closing::Flushing && networkSocket->bytesToWrite() == 0) {
            startDraining();
            return;
        }
        if (closing != Closing::No)
            return;
        lastWritten = now();
        if (networkSocket->bytesToWrite() == 0 && unanswered == 0)
            idleSince = lastWritten;
        if (framing.status() == RequestFraming::Status::Complete && mayHandOn())
            queuePump();
        rearm();
    }

    struct Due
    {
        Deadline kind;
        qint64 at;
    };

    // The deadline the connection's state sets, if any.
    std::optional<Due> due() const
    {
        if (closing != Closing::No)
            return Due { Deadline::Drain, drainUntil };
        if (refusalWaiting)
            return std::nullopt;
        const int requestMs = listener->requestTimeoutMs;
        if (framing.status() == RequestFraming::Status::NeedMore && framing.started()) {
            if (framing.headDone())
                return Due { Deadline::Body, headDoneAt + requestMs };
            return Due { Deadline::Head, startedAt + requestMs };
        }
        // Moved on by every write that goes through.
        if (networkSocket->bytesToWrite() > 0)
            return Due { Deadline::Write, lastWritten + listener->idleTimeoutMs };
        if (unanswered > 0 || framing.status() == RequestFraming::Status::Complete)
            return std::nullopt; // the server is at work
        return Due { Deadline::Idle, idleSince + listener->idleTimeoutMs };
    }

    // The timer only ever fires early: it is moved when a deadline comes closer, and set again
    // when it fires before the deadline then in force. Restarting it for every request costs a
    // search through all timers.
    void rearm()
    {
        const std::optional<Due> d = due();
        if (!d || (deadline.isActive() && armedAt <= d->at))
            return;
        armedAt = d->at;
        deadline.start(int(std::max<qint64>(0, d->at - now())));
    }

    void deadlinePassed()
    {
        const std::optional<Due> d = due();
        if (!d)
            return;
        if (d->at > now()) {
            armedAt = d->at;
            deadline.start(int(d->at - now()));
            return;
        }
        switch (d->kind) {
        case Deadline::Head:
        case Deadline::Body:
            refuse(408, ReplyCode::RequestTimeout,
                   QStringLiteral("the request took longer than %1 ms")
                           .arg(listener->requestTimeoutMs));
            return;
        case Deadline::Idle:
            closeCarefully();
            return;
        case Deadline::Write: // the client reads nothing
        case Deadline::Drain:
            finish();
            return;
        }
    }

    void finish()
    {
        if (finished)
            return;
        finished = true;
        deadline.stop();
        if (http)
            http->gone();
        networkSocket->abort();
        listener->connectionEnded(this);
        deleteLater();
    }

    TcpListener *const listener;
    QTcpSocket *const networkSocket;
    QPointer<HttpSide> http; // the HTTP server may delete it once the connection closes
    RequestFraming framing;
    QTimer deadline;
    qint64 armedAt = 0; // when the timer fires
    QByteArray inbox; // read off the socket, from inboxAt on not framed yet
    qsizetype inboxAt = 0;
    QByteArray request; // the current request's bytes so far
    qint64 startedAt = 0; // its first byte
    qint64 headDoneAt = 0;
    qint64 idleSince = 0; // when it was accepted, or its last reply answered or written
    qint64 lastWritten = 0; // when replies were last written or got out
    qint64 drainUntil = 0;
    qsizetype unanswered = 0;
    std::optional<QByteArray> refusalWaiting;
    qsizetype drained = 0;
    Closing closing = Closing::No;
    bool answered = false; // a request of it was answered
    bool taken = false; // the HTTP server took the request handed on
    bool closeAfter = false; // the request handed on last wants the connection closed
    bool closeWanted = false; // the HTTP server is done with the connection
    bool stopped = false; // no more requests are read
    bool pumpQueued = false;
    bool finished = false;

public:
    size_t index = 0; // in the listener's list
};

HttpSide::HttpSide(Connection *connection, const QTcpSocket *networkSocket)
    : QTcpSocket(connection), connection(connection)
{
    setPeerAddress(networkSocket->peerAddress());
    setPeerPort(networkSocket->peerPort());
    setLocalAddress(networkSocket->localAddress());
    setLocalPort(networkSocket->localPort());
    QIODevice::open(QIODevice::ReadWrite);
    setSocketState(ConnectedState);
}

qint64 HttpSide::bytesToWrite() const
{
    return connection->unsent();
}

void HttpSide::disconnectFromHost()
{
    connection->closeAfterWrites();
}

qint64 HttpSide::writeData(const char *data, qint64 size)
{
    return connection->writeReply(data, size);
}

namespace {

Connection *connectionOf(const QTcpSocket *socket)
{
    const auto *side = qobject_cast<const HttpSide *>(socket);
    return side ? side->connection : nullptr;
}

} // namespace

TcpListener::TcpListener(qsizetype maxBodyBytes, QObject *parent)
    : QTcpServer(parent),
      maxBody(maxBodyBytes),
      cap(capBelow(openFileLimit(), 0)),
      maxPending(maxPendingConnections())
{
    clock.start();
    retry.setSingleShot(true);
    retry.setInterval(evictionGraceMs / 5);
    connect(&retry, &QTimer::timeout, this, &TcpListener::admitWaiting);
    setListenBacklogSize(listenBacklog);
    // Qt stops accepting for good on an error such as running out of files; try again later.
    connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        qWarning("velmora-devserver: cannot accept a connection: %s", qPrintable(errorString()));
        paused = true;
        QTimer::singleShot(1000, this, &TcpListener::resume);
    });
}

TcpListener::~TcpListener()
{
    for (const qintptr handle : std::as_const(waiting))
        closeDescriptor(handle);
}

void TcpListener::setMaxConnections(int count)
{
    cap = capBelow(openFileLimit(), count);
}

void TcpListener::setIdleTimeout(int ms)
{
    idleTimeoutMs = std::max(1, ms);
}

void TcpListener::setRequestTimeout(int ms)
{
    requestTimeoutMs = std::max(1, ms);
}

bool TcpListener::closeAfterReply(const QTcpSocket *socket)
{
    const Connection *connection = connectionOf(socket);
    return connection && connection->closeAfterReply();
}

void TcpListener::setUnanswered(QTcpSocket *socket, qsizetype count)
{
    if (Connection *connection = connectionOf(socket))
        connection->setUnanswered(count);
}

void TcpListener::incomingConnection(qintptr handle)
{
    // Accepting, and closing to make room, could go on for as long as clients connect; the
    // connections get their turn between bursts.
    if (++acceptedThisTurn == acceptsPerTurn) {
        setMaxPendingConnections(0);
        QMetaObject::invokeMethod(
                this,
                [this]() {
                    acceptedThisTurn = 0;
                    if (!paused)
                        setMaxPendingConnections(maxPending);
                    resumeAccepting();
                },
                Qt::QueuedConnection);
    }
    if (open < cap && waiting.isEmpty()) {
        serve(handle);
        return;
    }
    // What gets no place waits here; past that accepting pauses (below), and the kernel's
    // queue holds the rest.
    if (waiting.size() >= maxWaiting) {
        closeDescriptor(handle);
        return;
    }
    waiting.enqueue(handle);
    admitWaiting();
}

void TcpListener::serve(qintptr handle)
{
    auto *networkSocket = new QTcpSocket(this);
    if (!networkSocket->setSocketDescriptor(handle)) {
        delete networkSocket;
        return;
    }
    auto *connection = new Connection(this, networkSocket);
    connection->index = live.size();
    live.push_back(connection);
    ++open;
    addPendingConnection(connection->httpSide());
}

void TcpListener::closeDescriptor(qintptr handle)
{
    QTcpSocket socket; // takes the descriptor over and closes it
    socket.setSocketDescriptor(handle);
}

// Closes the connection that can best go: one already closing, else the one idle longest
// between requests, else the one that has spent longest (and at least evictionGraceMs) on an
// unfinished request. One whose request the server is working on is kept.
bool TcpListener::makeRoom()
{
    Connection *best = nullptr;
    auto bestStanding = Connection::Standing::Working;
    qint64 bestSince = 0;
    const qint64 now = clock.elapsed();
    for (Connection *c : live) {
        const auto standing = c->standing();
        const qint64 since = c->since();
        // A request just begun gets its chance, or new connections would only close each other.
        if (standing == Connection::Standing::Working
            || (standing == Connection::Standing::Unfinished && now - since < evictionGraceMs))
            continue;
        if (!best || standing < bestStanding || (standing == bestStanding && since < bestSince)) {
            best = c;
            bestStanding = standing;
            bestSince = since;
        }
    }
    if (!best)
        return false;
    best->evict();
    return true;
}

void TcpListener::admitWaiting()
{
    admitQueued = false;
    if (admitting)
        return;
    admitting = true;
    while (!waiting.isEmpty() && (open < cap || makeRoom()))
        serve(waiting.dequeue());
    admitting = false;
    // A connection may become one to close as time goes by.
    if (!waiting.isEmpty() && !retry.isActive())
        retry.start();
    if (waiting.size() >= maxWaiting && !paused) {
        // Qt's accepting goes on after pauseAccepting() for all that is queued, but stops while
        // as many connections are pending as it may hold.
        setMaxPendingConnections(0);
        pauseAccepting();
        paused = true;
        emit acceptingPaused();
    } else {
        resume();
    }
}

void TcpListener::connectionEnded(Connection *connection)
{
    Connection *last = live.back();
    last->index = connection->index;
    live[connection->index] = last;
    live.pop_back();
    --open;
    roomMayBeMade();
}

void TcpListener::roomMayBeMade()
{
    if (waiting.isEmpty() || admitQueued)
        return;
    admitQueued = true;
    QMetaObject::invokeMethod(this, &TcpListener::admitWaiting, Qt::QueuedConnection);
}

void TcpListener::resume()
{
    if (!paused || waiting.size() >= maxWaiting)
        return;
    if (acceptedThisTurn < acceptsPerTurn) {
        setMaxPendingConnections(maxPending);
        resumeAccepting();
    }
    paused = false;
    emit acceptingResumed();
}

qint64 TcpListener::openFileLimit()
{
#ifdef Q_OS_UNIX
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur > rlim_t(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return qint64(limit.rlim_cur);
#else
    return -1;
#endif
}

qint64 TcpListener::raiseOpenFileLimit()
{
#ifdef Q_OS_UNIX
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Some systems refuse an unlimited soft limit; the old one stays then.
        setrlimit(RLIMIT_NOFILE, &raised);
    }
#endif
    return openFileLimit();
}

int TcpListener::capBelow(qint64 fileLimit, int wanted)
{
    const int most = wanted > 0 ? std::min(wanted, mostConnections) : mostConnections;
    if (fileLimit < 0)
        return wanted > 0 ? most : fallbackMaxConnections;
    return int(std::clamp<qint64>(fileLimit - reservedFiles - maxWaiting, 1, most));
}

#include "tcplistener.moc"
