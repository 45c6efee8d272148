/*
 * Answers each complete HTTP request with one prebuilt reply, whatever its path or method. The
 * constructor builds the reply and has the server listen on its own thread; each connection then
 * collects bytes in its own buffer, where requestLength() finds where a request ends.
 */
#include "localserver.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

// The length of the first whole request in the buffer, or 0 while it is incomplete.
qsizetype requestLength(const QByteArray &buffer)
{
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return 0;
    qsizetype length = 0;
    const QByteArray head = buffer.left(headEnd).toLower();
    // The leading line break makes the name match only at the start of a header line; the head was
    // lowercased because header names ignore case.
    const QByteArray name = "\r\ncontent-length:";
    const qsizetype at = head.indexOf(name);
    if (at >= 0) {
        const qsizetype from = at + name.size();
        const qsizetype to = head.indexOf("\r\n", from);
        length = head.mid(from, to < 0 ? -1 : to - from).trimmed().toLongLong();
    }
    // With a head of 34 bytes before the blank line and a content length of 5, the total is 34 + 4
    // + 5 = 43.
    const qsizetype total = headEnd + 4 + length;
    return buffer.size() >= total ? total : 0;
}

void serve(QTcpServer *server, const QByteArray &reply)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, reply, buffer] {
            *buffer += socket->readAll();
            // One read may bring part of a request or several, so this answers each whole one and
            // keeps the rest for the next readyRead.
            while (const qsizetype n = requestLength(*buffer)) {
                buffer->remove(0, n);
                socket->write(reply);
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

} // namespace

LocalServer::LocalServer(const QByteArray &body) : server(new QTcpServer)
{
    const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // Listens, serves and is destroyed in its thread; its sockets are its children.
    server->moveToThread(&thread);
    QObject::connect(server, &QTcpServer::newConnection, server,
                     [this, reply] { serve(server, reply); });
    thread.start();
    // Blocks until the port is stored, so port() is valid once the constructor returns; it is 0 if
    // listening failed.
    QMetaObject::invokeMethod(
            server,
            [this] {
                server->listen(QHostAddress(QHostAddress::LocalHost), 0);
                listening = server->serverPort();
            },
            Qt::BlockingQueuedConnection);
}

LocalServer::~LocalServer()
{
    // Must come before quit(): the blocking call needs the thread's event loop still running, or
    // it would wait forever.
    QMetaObject::invokeMethod(
            server, [this] { delete server; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}
