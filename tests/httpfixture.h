#pragma once

// A scripted HTTP/1.1 server on the loopback interface, for tests that need a real peer.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QQueue>
#include <QString>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

struct ScriptedReply
{
    int status = 200;
    QByteArray reason = "OK";
    // Extra headers; Content-Length is added for the body unless given.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool drop = false; // close the connection without answering
    bool hang = false; // accept, never answer (until the fixture is destroyed)
    bool hold = false; // answer only once released, see HttpFixture::release()
    // A body sent as it is consumed: padded with spaces to this many bytes and written a piece
    // at a time, each only once the socket has handed the previous one to the system. 0: the
    // body as it is, written the same way when it is larger than one piece (64 KiB).
    qint64 streamBytes = 0;
    bool chunked = false; // Transfer-Encoding: chunked instead of Content-Length
};

struct RecordedRequest
{
    QByteArray method, path, version;
    QList<QPair<QByteArray, QByteArray>> headers; // as received, in order
    QByteArray header(const QByteArray &name) const; // case-insensitive; empty if absent
    QByteArray body;
    QByteArray raw; // the exact bytes received: request line, headers, body
};

// A reply with this status line and body, answered at once.
ScriptedReply scriptedReply(int status, const QByteArray &reason,
                            const QByteArray &body = QByteArray());
// A 200 reply whose body is padded with spaces to size bytes and streamed.
ScriptedReply streamedReply(const QByteArray &body, qint64 size, bool chunked);

Q_DECLARE_METATYPE(ScriptedReply)
Q_DECLARE_METATYPE(RecordedRequest)

// Requests are read whole (headers, then exactly Content-Length body bytes) however the bytes
// are split. Each connection is served in order and kept open after an answer unless the
// request or the reply says "Connection: close", so a client may send several requests on one.
// A request that cannot be parsed is answered with 400 and its connection closed.
// QNetworkAccessManager sends a request again, POST included, when its connection closes
// without an answer; to have every attempt dropped, drop from a handler rather than the queue.
class HttpFixture final : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpFixture)

public:
    explicit HttpFixture(QObject *parent = nullptr);
    ~HttpFixture() override;

    bool start(quint16 port = 0); // listen on 127.0.0.1
    QString baseUrl() const; // "http://127.0.0.1:<port>", no trailing slash
    void
    enqueue(const ScriptedReply &r); // scripted replies are used in the order requests complete
    void setHandler(std::function<ScriptedReply(const RecordedRequest &)>
                            h); // used when the queue is empty
    QList<RecordedRequest> requests() const;
    // Answers the earliest held request, of this path if one is given; false if none is held.
    bool release(const QByteArray &path = QByteArray());

    int connectionCount() const; // connections accepted so far
    int openConnectionCount() const; // connections still open

signals:
    void requestReceived(const RecordedRequest &request);
    // A streamed body stopped: after all of it, or because the peer went away first. The count
    // is of body bytes handed to the socket.
    void streamEnded(qint64 bodyBytes, bool whole);

private:
    struct Stream
    {
        QByteArray prefix; // the scripted body, sent first
        qint64 total = 0, sent = 0;
        bool chunked = false;
        bool close = false; // close the connection once the body is out
    };

    struct Connection
    {
        QByteArray buffer;
        bool waiting = false; // an answer is due (held, hung or streaming); later bytes wait
        Stream stream; // the body being streamed, while total > 0
    };

    void acceptPending();
    void serve(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const RecordedRequest &request, const ScriptedReply &reply);
    void pump(QTcpSocket *socket); // writes the next piece of a stream once the last is out
    ScriptedReply replyFor(const RecordedRequest &request);

    struct Held
    {
        QTcpSocket *socket = nullptr;
        RecordedRequest request;
        ScriptedReply reply;
    };

    QHash<QTcpSocket *, Connection> connections;
    QList<Held> held; // in the order the requests came
    QQueue<ScriptedReply> queue;
    std::function<ScriptedReply(const RecordedRequest &)> handler;
    QList<RecordedRequest> recorded;
    int accepted = 0;
};
