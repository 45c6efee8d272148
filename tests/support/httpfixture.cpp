/*
 * Plays an HTTP server on the loopback address that records requests and answers them from a
 * script. Arriving bytes collect in a buffer for each connection; serve() takes whole requests off
 * it, picks a reply and passes it to answer(), one at a time and in order. A connection's waiting
 * flag stops serve() while a reply is due, withheld or final. Signals and socket calls can end a
 * connection midway, so its entry is looked up again after them instead of being kept.
 */
#include "httpfixture.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>

namespace {

enum class Parse { Incomplete, Complete, Bad };

bool sameName(const QByteArray &a, const QByteArray &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Takes one whole request off the front of the buffer, or leaves the buffer as it is.
Parse takeRequest(QByteArray &buffer, RecordedRequest &request)
{
    // Empty lines before a request line are to be ignored, e.g. a CRLF sent after a body.
    qsizetype skip = 0;
    // Done even if the request turns out incomplete; these bytes never belong to it.
    while (skip < buffer.size() && (buffer.at(skip) == '\r' || buffer.at(skip) == '\n'))
        ++skip;
    buffer.remove(0, skip);

    qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    qsizetype separator = 4;
    const qsizetype bare = buffer.indexOf("\n\n");
    // Heads with bare line feeds are accepted too. The earlier of the two ends counts, so an empty
    // line inside the body of a CRLF request is not taken for the end of its head.
    if (bare >= 0 && (headEnd < 0 || bare < headEnd)) {
        headEnd = bare;
        separator = 2;
    }
    if (headEnd < 0)
        return Parse::Incomplete;

    QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }

    RecordedRequest r;
    // Takes the request line out of the list, so that only header lines remain for the loop below.
    const QList<QByteArray> parts = lines.takeFirst().split(' ');
    if (parts.size() != 3 || parts.at(0).isEmpty() || parts.at(1).isEmpty()
        || !parts.at(2).startsWith("HTTP/"))
        return Parse::Bad;
    r.method = parts.at(0);
    r.path = parts.at(1);
    r.version = parts.at(2);

    for (const QByteArray &line : std::as_const(lines)) {
        const qsizetype colon = line.indexOf(':');
        // Refuses a line without a name, and one that starts with a blank, the old way of
        // continuing the header before it.
        if (colon <= 0 || line.at(0) == ' ' || line.at(0) == '\t')
            return Parse::Bad;
        r.headers.append({ line.left(colon), line.mid(colon + 1).trimmed() });
    }

    // Only bodies of a stated length are understood; chunked uploads are refused.
    if (!r.header("Transfer-Encoding").isEmpty())
        return Parse::Bad;
    // Without a Content-Length the request has no body, and bytes after the head start the next
    // request.
    qint64 length = 0;
    const QByteArray lengthText = r.header("Content-Length");
    if (!lengthText.isEmpty()) {
        bool ok = false;
        length = lengthText.toLongLong(&ok);
        if (!ok || length < 0)
            return Parse::Bad;
    }

    const qsizetype bodyStart = headEnd + separator;
    // Nothing has been removed yet, so the request is parsed afresh from its first line when more
    // bytes arrive.
    if (buffer.size() - bodyStart < length)
        return Parse::Incomplete;
    r.body = buffer.mid(bodyStart, length);
    r.raw = buffer.left(bodyStart + length);
    // What stays in the buffer is the start of the next request, if the client sent several at
    // once.
    buffer.remove(0, bodyStart + length);
    request = r;
    return Parse::Complete;
}

bool closeRequested(const QByteArray &connectionHeader)
{
    // Finds the word anywhere in the value and in any case, so "Keep-Alive, Close" counts.
    return connectionHeader.toLower().contains("close");
}

} // namespace

ScriptedReply scriptedReply(int status, const QByteArray &reason, const QByteArray &body)
{
    ScriptedReply r;
    r.status = status;
    r.reason = reason;
    r.body = body;
    return r;
}

// Gives the first header of that name; a missing header and an empty value look the same.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (sameName(h.first, name))
            return h.second;
    }
    return QByteArray();
}

HttpFixture::HttpFixture(QObject *parent) : QTcpServer(parent)
{
    connect(this, &QTcpServer::newConnection, this, &HttpFixture::acceptPending);
}

HttpFixture::~HttpFixture()
{
    // Close what is still open now, while the bookkeeping the sockets report to still exists.
    const QList<QTcpSocket *> sockets = connections.keys();
    connections.clear();
    for (QTcpSocket *socket : sockets) {
        // Deleting an open socket makes it report its disconnection, which must not reach the
        // handler from acceptPending() any more.
        socket->disconnect(this);
        delete socket;
    }
}

bool HttpFixture::start(quint16 port)
{
    // Port 0 lets the system choose a free one, which baseUrl() then contains.
    return listen(QHostAddress(QHostAddress::LocalHost), port);
}

QString HttpFixture::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(serverPort());
}

void HttpFixture::enqueue(const ScriptedReply &r)
{
    queue.enqueue(r);
}

void HttpFixture::setHandler(std::function<ScriptedReply(const RecordedRequest &)> h)
{
    handler = std::move(h);
}

// Holds well-formed requests only, in the order they were taken up; one refused with 400 is
// missing, though bytesReceived() counts its bytes.
QList<RecordedRequest> HttpFixture::requests() const
{
    return recorded;
}

// Counts every connection accepted so far, while openConnectionCount() drops those that have
// closed.
int HttpFixture::connectionCount() const
{
    return accepted;
}

int HttpFixture::openConnectionCount() const
{
    return int(connections.size());
}

qint64 HttpFixture::bytesReceived() const
{
    return received;
}

bool HttpFixture::release(const QByteArray &path)
{
    // An empty path takes the request held longest. With /a and /b held, "/b" answers the second
    // and leaves the first waiting.
    const auto due = std::find_if(held.begin(), held.end(), [&path](const Held &h) {
        return path.isEmpty() || h.request.path == path;
    });
    if (due == held.end())
        return false;
    // Copied and taken off the list before answering, since a disconnection during the answer also
    // edits that list.
    const Held h = *due;
    held.erase(due);
    // A held request's connection is open: the request is forgotten when it closes.
    connections.find(h.socket)->waiting = false;
    answer(h.socket, h.request, h.reply);
    // Requests that arrived behind the held one are still in the buffer, and no new readyRead need
    // come for them.
    serve(h.socket);
    return true;
}

void HttpFixture::acceptPending()
{
    // One signal can stand for several connections, so all that are pending are taken.
    while (QTcpSocket *socket = nextPendingConnection()) {
        ++accepted;
        connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            const auto it = connections.find(socket);
            if (it == connections.end())
                return;
            const QByteArray bytes = socket->readAll();
            received += bytes.size();
            it->buffer += bytes;
            // While a reply is due this returns at once and the bytes just stay in the buffer.
            serve(socket);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            connections.remove(socket);
            held.removeIf([socket](const Held &h) { return h.socket == socket; });
            // The socket is still emitting its signal, and serve() or answer() may be using it
            // further up the stack, so it cannot be deleted on the spot.
            socket->deleteLater();
        });
    }
}

// Queued replies come first, each used once; then the handler, if one is set; then a plain
// success.
ScriptedReply HttpFixture::replyFor(const RecordedRequest &request)
{
    if (!queue.isEmpty())
        return queue.dequeue();
    if (handler)
        return handler(request);
    return scriptedReply(200, "OK", R"({"error":0})");
}

void HttpFixture::serve(QTcpSocket *socket)
{
    for (;;) {
        auto it = connections.find(socket);
        if (it == connections.end() || it->waiting)
            return;

        RecordedRequest request;
        const Parse parsed = takeRequest(it->buffer, request);
        if (parsed == Parse::Incomplete)
            return;
        if (parsed == Parse::Bad) {
            // Never cleared again: after a malformed request nobody can tell where the next one
            // starts.
            it->waiting = true;
            ScriptedReply bad = scriptedReply(400, "Bad Request");
            bad.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
            answer(socket, RecordedRequest(), bad);
            return;
        }

        recorded.append(request);
        // Chosen before the signal, so a reply queued by its receiver serves the next request, not
        // this one. The request is already recorded by then.
        const ScriptedReply reply = replyFor(request);
        emit requestReceived(request);

        // A receiver of the signal may have run the event loop meanwhile. Bytes read then are
        // not announced again, since readyRead is not emitted inside its own handler.
        it = connections.find(socket);
        if (it == connections.end())
            return;
        const QByteArray later = socket->readAll();
        received += later.size();
        it->buffer += later;
        if (reply.hang) {
            // Nothing clears this, so the connection stays open and silent until it is closed.
            it->waiting = true;
            return;
        }
        if (reply.hold) {
            it->waiting = true;
            held.append({ socket, request, reply });
            return;
        }
        // If the answer is written and the connection stays open, waiting is false again and the
        // loop takes the next request; otherwise the loop ends at its first check.
        answer(socket, request, reply);
    }
}

void HttpFixture::answer(QTcpSocket *socket, const RecordedRequest &request,
                         const ScriptedReply &reply)
{
    auto it = connections.find(socket);
    if (it == connections.end())
        return;
    if (reply.drop) {
        it->waiting = true;
        // The client sees the connection close without a single byte of an answer.
        socket->disconnectFromHost();
        return;
    }

    // HTTP/1.0 closes unless the client asks for keep-alive; later versions stay open unless it
    // asks for close.
    bool close = closeRequested(request.header("Connection"))
            || (request.version == "HTTP/1.0"
                && !request.header("Connection").toLower().contains("keep-alive"));
    bool framed = false;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reply.reason + "\r\n";
    for (const auto &h : reply.headers) {
        head += h.first + ": " + h.second + "\r\n";
        // A length or coding given by the script is left alone, even a false one, so tests can
        // send badly framed replies.
        framed = framed || sameName(h.first, "Content-Length")
                || sameName(h.first, "Transfer-Encoding");
        close = close || (sameName(h.first, "Connection") && closeRequested(h.second));
    }
    // Replies with 1xx, 204 and 304 end with their head, so they get neither a body nor a length.
    const bool mayHaveBody = reply.status >= 200 && reply.status != 204 && reply.status != 304;
    if (mayHaveBody && !framed)
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "\r\n";

    it->waiting = true;
    it->close = close;
    // HEAD gets the length the body would have, but not the body.
    if (!mayHaveBody || request.method == "HEAD")
        socket->write(head);
    else if (!writeAnswer(socket, head, reply))
        return; // answerWritten() follows
    if (close) {
        // Bytes already written are still sent before the socket closes; waiting stays set, so no
        // further request is taken meanwhile.
        socket->disconnectFromHost();
        return;
    }
    it = connections.find(socket);
    if (it != connections.end())
        it->waiting = false; // serve() goes on with the next request
}

// True means that the whole answer has been handed to the socket and answer() may finish. False
// leaves the connection waiting until answerWritten() is called.
bool HttpFixture::writeAnswer(QTcpSocket *socket, const QByteArray &head,
                              const ScriptedReply &reply)
{
    socket->write(head + reply.body);
    return true;
}

void HttpFixture::answerWritten(QTcpSocket *socket)
{
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    // Uses the decision answer() stored, since the request and reply are no longer at hand.
    if (it->close) {
        socket->disconnectFromHost();
        return;
    }
    it->waiting = false;
    // The loop that started this answer has returned, so requests already buffered need a new one.
    serve(socket);
}
