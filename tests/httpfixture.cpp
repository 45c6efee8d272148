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
    while (skip < buffer.size() && (buffer.at(skip) == '\r' || buffer.at(skip) == '\n'))
        ++skip;
    buffer.remove(0, skip);

    // The blank line that comes first ends the head, whether written as CRLF or bare LF, so that
    // one inside the body is not taken for it. With "GET / HTTP/1.1" and two bare LFs, headEnd is
    // 14 and the body starts at 16, even if a CRLF pair follows later.
    qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    qsizetype separator = 4;
    const qsizetype bare = buffer.indexOf("\n\n");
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
    const QList<QByteArray> parts = lines.takeFirst().split(' ');
    if (parts.size() != 3 || parts.at(0).isEmpty() || parts.at(1).isEmpty()
        || !parts.at(2).startsWith("HTTP/"))
        return Parse::Bad;
    r.method = parts.at(0);
    r.path = parts.at(1);
    r.version = parts.at(2);

    for (const QByteArray &line : std::as_const(lines)) {
        const qsizetype colon = line.indexOf(':');
        // A colon at 0 would leave the name empty, and a leading blank marks a folded line; both
        // are refused.
        if (colon <= 0 || line.at(0) == ' ' || line.at(0) == '\t')
            return Parse::Bad;
        r.headers.append({ line.left(colon), line.mid(colon + 1).trimmed() });
    }

    // Only bodies of a stated length are understood; chunked uploads are refused.
    if (!r.header("Transfer-Encoding").isEmpty())
        return Parse::Bad;
    qint64 length = 0;
    // No stated length means no body: whatever follows the head is then read as the next request.
    const QByteArray lengthText = r.header("Content-Length");
    if (!lengthText.isEmpty()) {
        bool ok = false;
        length = lengthText.toLongLong(&ok);
        if (!ok || length < 0)
            return Parse::Bad;
    }

    const qsizetype bodyStart = headEnd + separator;
    // A head of 50 bytes with a separator of 4 and a length of 10 needs 64 bytes in the buffer.
    // Until then the request stays there whole and is parsed from its start again when more
    // arrives.
    if (buffer.size() - bodyStart < length)
        return Parse::Incomplete;
    r.body = buffer.mid(bodyStart, length);
    r.raw = buffer.left(bodyStart + length);
    buffer.remove(0, bodyStart + length);
    request = r;
    return Parse::Complete;
}

bool closeRequested(const QByteArray &connectionHeader)
{
    return connectionHeader.toLower().contains("close");
}

QByteArray chunk(const QByteArray &data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

constexpr qsizetype streamPiece = 64 * 1024;

} // namespace

ScriptedReply scriptedReply(int status, const QByteArray &reason, const QByteArray &body)
{
    ScriptedReply r;
    r.status = status;
    r.reason = reason;
    r.body = body;
    return r;
}

ScriptedReply streamedReply(const QByteArray &body, qint64 size, bool chunked)
{
    ScriptedReply r = scriptedReply(200, "OK", body);
    r.streamBytes = size;
    r.chunked = chunked;
    return r;
}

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
        // Deleting an open socket can emit disconnected, whose handler uses connections and held,
        // so each socket is cut off from this object first.
        socket->disconnect(this);
        delete socket;
    }
}

bool HttpFixture::start(quint16 port)
{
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

QList<RecordedRequest> HttpFixture::requests() const
{
    return recorded;
}

int HttpFixture::connectionCount() const
{
    return accepted;
}

int HttpFixture::openConnectionCount() const
{
    return int(connections.size());
}

bool HttpFixture::release(const QByteArray &path)
{
    const auto due = std::find_if(held.begin(), held.end(), [&path](const Held &h) {
        return path.isEmpty() || h.request.path == path;
    });
    if (due == held.end())
        return false;
    // Copied out before the erase, since answering and serving on can change the held list.
    const Held h = *due;
    held.erase(due);
    // A held request's connection is open: the request is forgotten when it closes.
    connections.find(h.socket)->waiting = false;
    answer(h.socket, h.request, h.reply);
    serve(h.socket);
    return true;
}

void HttpFixture::acceptPending()
{
    while (QTcpSocket *socket = nextPendingConnection()) {
        ++accepted;
        connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            const auto it = connections.find(socket);
            if (it == connections.end())
                return;
            it->buffer += socket->readAll();
            serve(socket);
        });
        // The next piece goes out from a later pass of the event loop, not from within the
        // signal. On Windows one processEvents() call handles socket messages until none is
        // left, and posted events only before it starts: a stream to a client in this thread,
        // written straight from here, would run to its end inside that one call, and neither
        // the client's own code nor what its network thread posts would run meanwhile.
        connect(
                socket, &QTcpSocket::bytesWritten, socket, [this, socket] { pump(socket); },
                Qt::QueuedConnection);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            const auto it = connections.find(socket);
            if (it != connections.end() && it->stream.total > 0)
                emit streamEnded(it->stream.sent, false);
            connections.remove(socket);
            held.removeIf([socket](const Held &h) { return h.socket == socket; });
            socket->deleteLater();
        });
    }
}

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
            // The empty request passed to answer() asks for no close, so the header added to the
            // reply brings it about. Waiting stays set, and the bad bytes left in the buffer are
            // not parsed again.
            it->waiting = true;
            ScriptedReply bad = scriptedReply(400, "Bad Request");
            bad.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
            answer(socket, RecordedRequest(), bad);
            return;
        }

        recorded.append(request);
        // Chosen before the signal goes out, so a reply that a receiver enqueues serves a later
        // request, not this one.
        const ScriptedReply reply = replyFor(request);
        emit requestReceived(request);

        // A receiver of the signal may have run the event loop meanwhile. Bytes read then are
        // not announced again, since readyRead is not emitted inside its own handler.
        it = connections.find(socket);
        if (it == connections.end())
            return;
        it->buffer += socket->readAll();
        if (reply.hang) {
            it->waiting = true;
            return;
        }
        if (reply.hold) {
            it->waiting = true;
            held.append({ socket, request, reply });
            return;
        }
        answer(socket, request, reply);
    }
}

void HttpFixture::answer(QTcpSocket *socket, const RecordedRequest &request,
                         const ScriptedReply &reply)
{
    const auto it = connections.find(socket);
    if (it == connections.end())
        return;
    if (reply.drop) {
        it->waiting = true;
        socket->disconnectFromHost();
        return;
    }

    bool close = closeRequested(request.header("Connection"))
            || (request.version == "HTTP/1.0"
                && !request.header("Connection").toLower().contains("keep-alive"));
    bool hasLength = false;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reply.reason + "\r\n";
    for (const auto &h : reply.headers) {
        out += h.first + ": " + h.second + "\r\n";
        hasLength = hasLength || sameName(h.first, "Content-Length");
        close = close || (sameName(h.first, "Connection") && closeRequested(h.second));
    }
    const bool mayHaveBody = reply.status >= 200 && reply.status != 204 && reply.status != 304;
    const qint64 bodySize = std::max<qint64>(reply.streamBytes, reply.body.size());
    if (mayHaveBody && reply.chunked)
        out += "Transfer-Encoding: chunked\r\n";
    else if (mayHaveBody && !hasLength)
        out += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
    out += "\r\n";
    const bool sendBody = mayHaveBody && request.method != "HEAD";
    // A large body goes out a piece at a time as well, so that a client in this thread gets to
    // run in between (see the bytesWritten connection).
    if (sendBody && (reply.streamBytes > 0 || reply.body.size() > streamPiece)) {
        it->waiting = true;
        it->stream = Stream { reply.body, bodySize, 0, reply.chunked, close };
        socket->write(out);
        return; // the rest follows from pump() as the socket drains
    }
    if (sendBody)
        out += !reply.chunked          ? reply.body
                : reply.body.isEmpty() ? chunk(QByteArray())
                                       : chunk(reply.body) + chunk(QByteArray());
    socket->write(out);

    if (close) {
        it->waiting = true;
        socket->disconnectFromHost();
    }
}

void HttpFixture::pump(QTcpSocket *socket)
{
    const auto it = connections.find(socket);
    if (it == connections.end() || it->stream.total == 0 || socket->bytesToWrite() > 0)
        return;
    Stream &stream = it->stream;
    const qint64 size = std::min<qint64>(streamPiece, stream.total - stream.sent);
    QByteArray piece = stream.prefix.mid(stream.sent, size);
    piece.append(QByteArray(size - piece.size(), ' '));
    stream.sent += size;
    const bool last = stream.sent == stream.total;
    if (stream.chunked)
        piece = chunk(piece) + (last ? chunk(QByteArray()) : QByteArray());
    socket->write(piece);
    if (!last)
        return;

    const qint64 sent = stream.sent;
    const bool close = stream.close;
    it->stream = Stream();
    emit streamEnded(sent, true);
    if (close) {
        socket->disconnectFromHost();
        return;
    }
    const auto again = connections.find(socket);
    if (again != connections.end()) {
        again->waiting = false;
        serve(socket);
    }
}
