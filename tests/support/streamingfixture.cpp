#include "streamingfixture.h"

#include <QTcpSocket>

#include <algorithm>

namespace {

constexpr qsizetype piece = 64 * 1024;

QByteArray chunk(const QByteArray &data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

} // namespace

ScriptedReply streamedReply(const QByteArray &body, qint64 size, bool chunked)
{
    ScriptedReply r = scriptedReply(200, "OK", body);
    const qint64 total = std::max<qint64>(size, body.size());
    r.headers.append(chunked ? qMakePair(QByteArray("Transfer-Encoding"), QByteArray("chunked"))
                             : qMakePair(QByteArray("Content-Length"), QByteArray::number(total)));
    r.writeAs = QVariant::fromValue(StreamedBody { size, chunked });
    return r;
}

bool StreamingFixture::writeAnswer(QTcpSocket *socket, const QByteArray &head,
                                   const ScriptedReply &reply)
{
    const auto streamed = reply.writeAs.value<StreamedBody>();
    if (streamed.size == 0 && reply.body.size() <= piece) {
        if (!streamed.chunked)
            return HttpFixture::writeAnswer(socket, head, reply);
        ScriptedReply framed = reply;
        framed.body = reply.body.isEmpty() ? chunk(QByteArray())
                                           : chunk(reply.body) + chunk(QByteArray());
        return HttpFixture::writeAnswer(socket, head, framed);
    }

    if (!streams.contains(socket)) {
        // The next piece goes out from a later pass of the event loop, not from within the
        // signal. On Windows one processEvents() call handles socket messages until none is
        // left, and posted events only before it starts: a stream to a client in this thread,
        // written straight from here, would run to its end inside that one call, and neither
        // the client's own code nor what its network thread posts would run meanwhile.
        connect(
                socket, &QTcpSocket::bytesWritten, socket, [this, socket] { pump(socket); },
                Qt::QueuedConnection);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            const Stream stream = streams.take(socket);
            if (stream.total > 0)
                emit streamEnded(stream.sent, false);
        });
    }
    streams.insert(socket,
                   Stream { reply.body, std::max<qint64>(streamed.size, reply.body.size()), 0,
                            streamed.chunked });
    socket->write(head);
    return false; // the rest follows from pump() as the socket drains
}

void StreamingFixture::pump(QTcpSocket *socket)
{
    const auto it = streams.find(socket);
    if (it == streams.end() || it->total == 0 || socket->bytesToWrite() > 0)
        return;
    const qint64 size = std::min<qint64>(piece, it->total - it->sent);
    QByteArray out = it->prefix.mid(it->sent, size);
    out.append(QByteArray(size - out.size(), ' '));
    it->sent += size;
    const bool last = it->sent == it->total;
    if (it->chunked)
        out = chunk(out) + (last ? chunk(QByteArray()) : QByteArray());
    socket->write(out);
    if (!last)
        return;

    const qint64 sent = it->sent;
    *it = Stream();
    emit streamEnded(sent, true);
    answerWritten(socket);
}
