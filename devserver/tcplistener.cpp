#include "tcplistener.h"

#include <QByteArray>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>

#ifdef Q_OS_UNIX
#  include <sys/resource.h>
#endif

namespace {

// A request line longer than this is left to the HTTP parser to refuse.
constexpr qsizetype maxRequestLine = 8 * 1024;

// Lives as a child of its socket, so that it goes when the socket goes, however that happens:
// the HTTP server may drop every signal connection of a socket it could not parse, and then only
// the idle timer here deletes the socket.
class ConnectionWatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConnectionWatch)

public:
    ConnectionWatch(QTcpSocket *socket, int idleTimeoutMs) : QObject(socket)
    {
        idle.setSingleShot(true);
        idle.setInterval(idleTimeoutMs);
        QObject::connect(&idle, &QTimer::timeout, this, [socket]() {
            socket->abort();
            socket->deleteLater();
        });
        // Connected before the HTTP server connects its own: the bytes are still there to peek.
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket]() {
            restartIdle();
            scanFirstLine(socket);
        });
        QObject::connect(socket, &QTcpSocket::bytesWritten, this, &ConnectionWatch::restartIdle);
        idle.start();
    }

    void setAwaiting(bool on)
    {
        awaiting = on;
        if (awaiting)
            idle.stop();
        else
            idle.start();
    }

    bool http10 = false;

private:
    void restartIdle()
    {
        if (!awaiting)
            idle.start();
    }

    // Only the connection's first request line is looked at: after an HTTP/1.0 request the
    // connection ends, so a later one cannot be HTTP/1.0 unless the client changed its mind.
    void scanFirstLine(QTcpSocket *socket)
    {
        if (lineDone)
            return;
        firstLine += socket->peek(maxRequestLine - firstLine.size());
        const qsizetype end = firstLine.indexOf('\n');
        if (end < 0 && firstLine.size() < maxRequestLine)
            return;
        lineDone = true;
        http10 = firstLine.left(end).trimmed().endsWith(" HTTP/1.0");
        firstLine.clear();
    }

    QTimer idle;
    QByteArray firstLine;
    bool lineDone = false;
    bool awaiting = false;
};

} // namespace

TcpListener::TcpListener(QObject *parent) : QTcpServer(parent)
{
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
    cap = std::max(1, count);
}

void TcpListener::setIdleTimeout(int ms)
{
    idleTimeoutMs = std::max(1, ms);
}

bool TcpListener::closeAfterReply(const QTcpSocket *socket)
{
    const auto *watch =
            socket->findChild<const ConnectionWatch *>(QString(), Qt::FindDirectChildrenOnly);
    return watch && watch->http10;
}

void TcpListener::setAwaitingReply(QTcpSocket *socket, bool awaiting)
{
    if (auto *watch = socket->findChild<ConnectionWatch *>(QString(), Qt::FindDirectChildrenOnly))
        watch->setAwaiting(awaiting);
}

void TcpListener::incomingConnection(qintptr handle)
{
    // Qt accepts all that is queued at once, also after pauseAccepting(); what comes past the
    // cap waits here, as it would have in the kernel's queue, and beyond that is turned away.
    if (open >= cap) {
        if (waiting.size() < maxWaiting)
            waiting.enqueue(handle);
        else
            closeDescriptor(handle);
        return;
    }
    serve(handle);
}

void TcpListener::serve(qintptr handle)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    auto *watch = new ConnectionWatch(socket, idleTimeoutMs);
    connect(watch, &QObject::destroyed, this, &TcpListener::connectionClosed);
    ++open;
    addPendingConnection(socket);
    // After the HTTP server took the socket: nextPendingConnection() turns accepting back on.
    if (open >= cap) {
        pauseAccepting();
        if (!paused) {
            paused = true;
            emit acceptingPaused();
        }
    }
}

void TcpListener::closeDescriptor(qintptr handle)
{
    QTcpSocket socket; // takes the descriptor over and closes it
    socket.setSocketDescriptor(handle);
}

void TcpListener::connectionClosed()
{
    --open;
    while (open < cap && !waiting.isEmpty())
        serve(waiting.dequeue());
    resume();
}

void TcpListener::resume()
{
    if (!paused || open >= cap)
        return;
    resumeAccepting();
    paused = false;
    emit acceptingResumed();
}

qint64 TcpListener::raiseOpenFileLimit()
{
#ifdef Q_OS_UNIX
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Some systems refuse an unlimited soft limit; keep the old one then.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur > rlim_t(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return qint64(limit.rlim_cur);
#else
    return -1;
#endif
}

int TcpListener::capBelow(qint64 fileLimit, int wanted)
{
    if (fileLimit < 0)
        return std::max(1, wanted);
    return int(std::clamp<qint64>(fileLimit - reservedFiles - maxWaiting, 1, std::max(1, wanted)));
}

#include "tcplistener.moc"
