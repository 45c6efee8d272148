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
#include <QVariant>

#include <functional>

class QTcpSocket;

struct ScriptedReply
{
    int status = 200;
    QByteArray reason = "OK";
    // Extra headers; Content-Length is added for the body unless given, or a Transfer-Encoding.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool drop = false; // close the connection without answering
    bool hang = false; // accept, never answer (until the fixture is destroyed)
    bool hold = false; // answer only once released, see HttpFixture::release()
    QVariant writeAs; // how a subclass writes the body (StreamingFixture); not read here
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

Q_DECLARE_METATYPE(ScriptedReply)
Q_DECLARE_METATYPE(RecordedRequest)

// Requests are read whole (headers, then exactly Content-Length body bytes) however the bytes
// are split. Each connection is served in order and kept open after an answer unless the
// request or the reply says "Connection: close", so a client may send several requests on one.
// A request that cannot be parsed is answered with 400 and its connection closed.
// QNetworkAccessManager sends a request again, POST included, when its connection closes
// without an answer; to have every attempt dropped, drop from a handler rather than the queue.
// An answer is written at once: on Windows a client in this thread runs again only once all of
// a large body is out, so it cannot stop one half way; StreamingFixture writes bodies in pieces.
class HttpFixture : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpFixture)

public:
    explicit HttpFixture(QObject *parent = nullptr);
    ~HttpFixture() override;

    bool start(quint16 port = 0); // listen on 127.0.0.1
    virtual QString baseUrl() const; // "http://127.0.0.1:<port>", no trailing slash
    // Scripted replies are used in the order requests complete; the handler once none is left.
    void enqueue(const ScriptedReply &r);
    void setHandler(std::function<ScriptedReply(const RecordedRequest &)> h);
    QList<RecordedRequest> requests() const;
    // Answers the earliest held request, of this path if one is given; false if none is held.
    bool release(const QByteArray &path = QByteArray());

    int connectionCount() const; // connections accepted so far
    int openConnectionCount() const; // connections still open
    qint64 bytesReceived() const; // read from all connections so far, whole requests or not

signals:
    void requestReceived(const RecordedRequest &request);

protected:
    // Writes an answer's head and body. This one writes both at once and returns true; one that
    // writes the body later returns false and calls answerWritten() once all of it is out.
    virtual bool writeAnswer(QTcpSocket *socket, const QByteArray &head,
                             const ScriptedReply &reply);
    void answerWritten(QTcpSocket *socket); // serves the connection on, or closes it

private:
    struct Connection
    {
        QByteArray buffer;
        bool waiting = false; // an answer is due (held, hung or being written); later bytes wait
        bool close = false; // close once the answer being written is out
    };

    void acceptPending();
    void serve(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const RecordedRequest &request, const ScriptedReply &reply);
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
    qint64 received = 0;
};
