#pragma once

// A small HTTP/1.1 server on 127.0.0.1 in a thread of its own, answering every request with
// the same JSON body and keeping connections open: the same peer for both sides of a
// comparison, off the thread whose work is measured.

#include <QByteArray>
#include <QThread>

class QTcpServer;

class LocalServer final
{
    Q_DISABLE_COPY_MOVE(LocalServer)

public:
    explicit LocalServer(const QByteArray &body);
    ~LocalServer();

    quint16 port() const { return listening; }

private:
    QThread thread;
    QTcpServer *server = nullptr;
    quint16 listening = 0;
};
