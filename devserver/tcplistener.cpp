#include "tcplistener.h"

#include "replycodes.h"
#include "requestframing.h"
#include "tlstransport.h"
#include "transport.h"

#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Requests of one connection handled in one go before the others get their turn.
constexpr int requestsPerTurn = 32;

const char *reasonFor(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return ""; // a reason may be empty; clients go by the number
    }
}

} // namespace

// One client connection: its transport, the framing of its requests, the replies in the order
// of their requests, its deadlines and its careful close. Lives as a child of the listener and
// deletes itself when done.
class Connection final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Connection)

public:
    // From the first to close to make room to those never closed for it.
    enum class Standing { Closing, Idle, Unfinished, Working };

    Connection(TcpListener *listener, Transport *transport)
        : QObject(listener), listener(listener), transport(transport), framing(listener->maxBody)
    {
        transport->setParent(this);
        deadline.setSingleShot(true);
        connect(&deadline, &QTimer::timeout, this, &Connection::deadlinePassed);
        connect(transport, &Transport::readable, this, &Connection::pump);
        connect(transport, &Transport::writable, this, &Connection::flush);
        idleSince = now();
        watch();
        rearm();
    }

    Standing standing() const
    {
        if (closing != Closing::No)
            return Standing::Closing;
        if (!places.empty())
            return Standing::Working;
        // A new connection's first request has not come yet: it is not between requests.
        if (!answered || framing.started() || unsent() > 0)
            return Standing::Unfinished;
        return Standing::Idle;
    }
    // Idle or closing: since when. Unfinished: when it falls behind the slowest rate waited for
    // at the cap, and may be closed for room; a start, then the time its bytes so far are worth.
    qint64 since() const
    {
        if (standing() != Standing::Unfinished)
            return idleSince;
        if (!framing.started())
            return idleSince + TcpListener::evictionGraceMs;
        return startedAt + TcpListener::evictionGraceMs
                + framing.bytesTaken() * 1000 / TcpListener::minBytesPerSecond;
    }

    // Closed at once, to make room for another.
    void evict() { finish(); }

    size_t index = 0; // in the listener's list

private:
    enum class Deadline { Idle, Head, Body, Write, Drain };
    enum class Closing { No, Flushing, Draining };

    // A request's place in the order of replies; its reply once it is known, written as it goes.
    struct Place
    {
        bool close; // the connection closes after it
        bool head; // it answers HEAD: no body
        bool known = false;
        int status = 0;
        QJsonObject body = {};
    };

    qint64 now() const { return listener->clock.elapsed(); }
    qsizetype unsent() const { return outbox.size() - outboxAt; }

    void queuePump()
    {
        if (pumpQueued)
            return;
        pumpQueued = true;
        QMetaObject::invokeMethod(this, &Connection::pump, Qt::QueuedConnection);
    }

    bool mayHandOn() const
    {
        return places.size() < size_t(TcpListener::maxUnanswered)
                && unsent() <= TcpListener::maxUnsentBytes;
    }

    // Read from the socket only while the framing can take it: past the bounds on replies the
    // client's bytes stay in the system's buffers, and its sending stops.
    void watch()
    {
        if (finished)
            return;
        bool reading = false;
        if (!ended && closing == Closing::Draining)
            reading = drained < TcpListener::drainBytes;
        else if (!ended && closing == Closing::No && !stopped)
            reading =
                    inboxAt == inbox.size() && framing.status() == RequestFraming::Status::NeedMore;
        transport->watchReading(reading);
        transport->watchWriting(unsent() > 0);
    }

    // Frames what has come in, hands whole requests on while the replies keep up, and refuses
    // what breaks a limit.
    void pump()
    {
        pumpQueued = false;
        if (finished)
            return;
        if (closing != Closing::No) {
            drain();
            return;
        }
        int handed = 0;
        bool read = false;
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
            // One read a turn: a client that sends its next request as soon as it has a reply
            // would otherwise keep the server on its connection while the others, and the
            // connections waiting to be accepted, wait.
            if (inboxAt == inbox.size()) {
                if (read || !readMore())
                    break;
                read = true;
            }
            const QByteArrayView rest = QByteArrayView(inbox).sliced(inboxAt);
            const bool fresh = !framing.started();
            const bool headBefore = framing.headDone();
            inboxAt += framing.feed(rest);
            if (inboxAt == inbox.size()) {
                inbox.clear();
                inboxAt = 0;
            }
            if (fresh && framing.started())
                startedAt = now();
            if (!headBefore && framing.headDone())
                headDoneAt = now();
            if (places.empty())
                continueIfAwaited();
            refuseIfBroken();
        }
        if (finished)
            return;
        watch();
        rearm();
    }

    // What the socket has now, into the inbox; false when nothing came.
    bool readMore()
    {
        QByteArray &scratch = listener->scratch;
        const qint64 n = transport->receive(scratch.data(), scratch.size());
        if (n > 0) {
            inbox = scratch.first(n);
            inboxAt = 0;
            return true;
        }
        if (n == 0)
            clientEnded();
        else if (n == Transport::failed)
            finish();
        return false;
    }

    // The client has shut its sending side: the requests it sent are still answered, then the
    // connection closes. One cut off by the end is not run.
    void clientEnded()
    {
        ended = true;
        stopped = true;
        framing.reset();
        if (places.empty()) {
            closeCarefully();
            return;
        }
        closeWanted = true;
    }

    // Sent once the head is in and within the limits, and only after every earlier reply, so
    // that nothing interleaves; not once the body has begun.
    void continueIfAwaited()
    {
        if (continueSent || !framing.awaitsContinue())
            return;
        continueSent = true;
        send("HTTP/1.1 100 Continue\r\n\r\n");
    }

    void refuseIfBroken()
    {
        switch (framing.status()) {
        case RequestFraming::Status::NeedMore:
        case RequestFraming::Status::Complete:
            return;
        case RequestFraming::Status::HeadTooLarge:
            refuse(ReplyCode::HeadTooLarge,
                   QStringLiteral("the request head is larger than %1 bytes")
                           .arg(RequestFraming::maxHeadBytes));
            return;
        case RequestFraming::Status::BodyTooLarge:
            refuse(ReplyCode::BodyTooLarge,
                   QStringLiteral("the body is larger than %1 bytes").arg(listener->maxBody));
            return;
        case RequestFraming::Status::Malformed:
            refuse(ReplyCode::BadRequest,
                   QStringLiteral("the request is not well-formed HTTP/1.1"));
            return;
        }
    }

    void handOn()
    {
        const bool close = framing.closeAfterReply();
        const HttpRequest request = framing.take();
        continueSent = false;
        places.push_back({ close, request.method == "HEAD" });
        const quint64 number = first + places.size() - 1;
        // Whatever comes after it goes unread, as the client asked.
        if (close)
            stopped = true;
        listener->handler(
                request,
                [self = QPointer<Connection>(this), number](int status, const QJsonObject &body) {
                    if (self)
                        self->answer(number, status, body);
                });
    }

    void answer(quint64 number, int status, const QJsonObject &body)
    {
        if (finished || number < first || number - first >= places.size())
            return;
        Place &place = places.at(number - first);
        if (place.known)
            return;
        place.known = true;
        place.status = status;
        place.body = body;
        writeReady();
    }

    // A refusal goes after the replies to the requests before it, and closes the connection.
    void refuse(ReplyCode::Code code, const QString &message)
    {
        stopped = true;
        framing.reset();
        places.push_back({ true, false, true, ReplyCode::statusOf(code),
                           TcpListener::refusalBody(code, message) });
        writeReady();
    }

    // The replies at the front that are known go out, in order.
    void writeReady()
    {
        bool wrote = false;
        while (!places.empty() && places.front().known) {
            const Place place = std::move(places.front());
            places.pop_front();
            ++first;
            wrote = true;
            // After the client's end, the last reply says the close that follows it.
            const bool closes = place.close || (ended && places.empty());
            send(TcpListener::replyBytes(place.status, place.body, closes, !place.head));
            if (finished)
                return;
            if (place.close) {
                first += places.size();
                places.clear();
                closeCarefully();
                return;
            }
        }
        if (!wrote)
            return;
        if (places.empty()) {
            answered = true;
            idleSince = now();
            listener->roomMayBeMade();
            if (closeWanted) {
                closeCarefully();
                return;
            }
            continueIfAwaited();
        }
        // A request held back for these replies' sake.
        if (framing.status() == RequestFraming::Status::Complete && mayHandOn())
            queuePump();
        watch();
        rearm();
    }

    void send(const QByteArray &bytes)
    {
        if (outboxAt > 0) {
            outbox.remove(0, outboxAt);
            outboxAt = 0;
        }
        if (outbox.isEmpty())
            lastWritten = now();
        outbox.append(bytes);
        flush();
    }

    void flush()
    {
        if (finished)
            return;
        while (unsent() > 0) {
            const qint64 n = transport->send(outbox.constData() + outboxAt, unsent());
            if (n == Transport::failed) {
                finish();
                return;
            }
            if (n == 0)
                break;
            outboxAt += n;
            lastWritten = now();
        }
        if (unsent() > 0) {
            watch();
            return;
        }
        outbox.clear();
        outboxAt = 0;
        watch();
        if (closing == Closing::Flushing) {
            startDraining();
            return;
        }
        if (closing != Closing::No)
            return;
        if (places.empty())
            idleSince = lastWritten;
        if (framing.status() == RequestFraming::Status::Complete && mayHandOn())
            queuePump();
        rearm();
    }

    // The replies go out, then the server's side is shut, and what the client still sends is
    // read and dropped until it closes, within bounds of time and size.
    void closeCarefully()
    {
        if (closing != Closing::No)
            return;
        stopped = true;
        closing = Closing::Flushing;
        inbox.clear();
        inboxAt = 0;
        drainUntil = now() + TcpListener::drainMs;
        rearm();
        if (unsent() == 0)
            startDraining();
        else
            watch();
    }

    void startDraining()
    {
        closing = Closing::Draining;
        transport->shutdownSending();
        drain();
    }

    void drain()
    {
        if (closing != Closing::Draining)
            return;
        // The client said its last already: nothing to wait for.
        if (ended) {
            finish();
            return;
        }
        QByteArray &scratch = listener->scratch;
        // Past the bound the client's bytes stay unread until the time is up.
        while (drained < TcpListener::drainBytes) {
            const qint64 n = transport->receive(
                    scratch.data(), std::min(scratch.size(), TcpListener::drainBytes - drained));
            if (n == Transport::nothingNow)
                break;
            if (n <= 0) {
                finish();
                return;
            }
            drained += n;
        }
        watch();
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
        const int requestMs = listener->requestTimeoutMs;
        if (framing.status() == RequestFraming::Status::NeedMore && framing.started()) {
            if (framing.headDone())
                return Due { Deadline::Body, headDoneAt + requestMs };
            return Due { Deadline::Head, startedAt + requestMs };
        }
        // Moved on by every write that goes through.
        if (unsent() > 0)
            return Due { Deadline::Write, lastWritten + listener->idleTimeoutMs };
        if (!places.empty() || framing.status() == RequestFraming::Status::Complete)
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
            refuse(ReplyCode::RequestTimeout,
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
        stopped = true;
        deadline.stop();
        transport->close();
        listener->connectionEnded(this);
        deleteLater();
    }

    TcpListener *const listener;
    Transport *const transport;
    RequestFraming framing;
    QTimer deadline;
    qint64 armedAt = 0; // when the timer fires
    QByteArray inbox; // read off the socket, from inboxAt on not framed yet
    qsizetype inboxAt = 0;
    QByteArray outbox; // replies, from outboxAt on not sent yet
    qsizetype outboxAt = 0;
    std::deque<Place> places; // the requests handed on and not yet answered, in order
    quint64 first = 0; // the number of places.front()
    qint64 startedAt = 0; // the current request's first byte
    qint64 headDoneAt = 0;
    qint64 idleSince = 0; // when it was accepted, or its last reply answered or written
    qint64 lastWritten = 0; // when replies were last written or got out
    qint64 drainUntil = 0;
    qsizetype drained = 0;
    Closing closing = Closing::No;
    bool answered = false; // a request of it was answered
    bool closeWanted = false; // close once the replies are out
    bool continueSent = false; // for the current request
    bool ended = false; // the client shut its sending side
    bool stopped = false; // no more requests are read
    bool pumpQueued = false;
    bool finished = false;
};

TcpListener::TcpListener(qsizetype maxBodyBytes, Handler handler, QObject *parent)
    : QTcpServer(parent),
      maxBody(maxBodyBytes),
      handler(std::move(handler)),
      scratch(readBufferBytes, Qt::Uninitialized),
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

QJsonObject TcpListener::refusalBody(ReplyCode::Code code, const QString &message)
{
    return { { QStringLiteral("error"), int(code) }, { QStringLiteral("message"), message } };
}

QByteArray TcpListener::replyBytes(int status, const QJsonObject &body, bool close, bool withBody)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonFor(status)
            + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(json.size()) + "\r\n";
    if (status == 405)
        reply += "Allow: POST\r\n";
    if (close)
        reply += "Connection: close\r\n";
    reply += "\r\n";
    if (withBody)
        reply += json;
    return reply;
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
    Transport *transport = new SocketTransport(int(handle), nullptr);
    if (tls)
        transport = new TlsTransport(tls, transport, nullptr);
    auto *connection = new Connection(this, transport);
    connection->index = live.size();
    live.push_back(connection);
    ++open;
}

void TcpListener::closeDescriptor(qintptr handle)
{
    ::close(int(handle));
}

// Closes the connection that can best go: one already closing, else the one idle longest
// between requests, else the one furthest behind on an unfinished request (or on sending its
// first byte). One whose request the server is working on is kept, and so is one keeping up.
bool TcpListener::makeRoom()
{
    Connection *best = nullptr;
    auto bestStanding = Connection::Standing::Working;
    qint64 bestSince = 0;
    const qint64 now = clock.elapsed();
    for (Connection *c : live) {
        const auto standing = c->standing();
        const qint64 since = c->since();
        // A request keeping up gets its chance, or new connections would only close each other
        // and the slow honest ones.
        if (standing == Connection::Standing::Working
            || (standing == Connection::Standing::Unfinished && since > now))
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
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur > rlim_t(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return qint64(limit.rlim_cur);
}

qint64 TcpListener::raiseOpenFileLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Some systems refuse an unlimited soft limit; the old one stays then.
        setrlimit(RLIMIT_NOFILE, &raised);
    }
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
