#pragma once

#include <QQueue>
#include <QTcpServer>

class QTcpSocket;

// The listening socket under the HTTP server. It keeps the number of connections served under a
// cap (it stops accepting at the cap and starts again when one closes), closes connections that
// have been idle too long, and notes the connections whose first request is HTTP/1.0.
class TcpListener final : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TcpListener)

public:
    static constexpr int defaultMaxConnections = 512;
    static constexpr int defaultIdleTimeoutMs = 10 * 1000;
    // Files the process needs besides its connections: console, account file and journal, the
    // listening socket, the event loop's own, plug-ins.
    static constexpr int reservedFiles = 32;
    // The kernel's queue of connections not yet accepted.
    static constexpr int listenBacklog = 50;
    // Connections accepted past the cap that wait for a free place: Qt accepts all that is
    // queued in one go. More than the queue holds, for those that arrive meanwhile.
    static constexpr int maxWaiting = 64;

    explicit TcpListener(QObject *parent = nullptr);
    ~TcpListener() override;

    void setMaxConnections(int count);
    int maxConnections() const { return cap; }
    void setIdleTimeout(int ms);
    int openConnections() const { return open; }
    bool isAcceptingPaused() const { return paused; }

    // HTTP/1.0 clients expect the connection to end with the reply.
    static bool closeAfterReply(const QTcpSocket *socket);
    // A connection whose client waits for a reply is not idle, however long the reply takes.
    static void setAwaitingReply(QTcpSocket *socket, bool awaiting);

    // Raises the soft limit on open files to the hard one (POSIX; a no-op elsewhere) and returns
    // the soft limit in force, or -1 where there is none to know.
    static qint64 raiseOpenFileLimit();
    // The most connections to allow under a file limit (-1: none known), leaving room for the
    // process's own files and the waiting connections.
    static int capBelow(qint64 fileLimit, int wanted);

signals:
    void acceptingPaused();
    void acceptingResumed();

protected:
    void incomingConnection(qintptr handle) override;

private:
    void serve(qintptr handle);
    static void closeDescriptor(qintptr handle);
    void connectionClosed();
    void resume();

    int cap = defaultMaxConnections;
    int idleTimeoutMs = defaultIdleTimeoutMs;
    int open = 0;
    bool paused = false;
    QQueue<qintptr> waiting;
};
