#pragma once

// The scripted server for tests of large and streamed replies: bodies written a piece at a time.

#include "httpfixture.h"

#include <QHash>
#include <QMetaType>

// A body padded with spaces to size bytes without being held, sent chunked or with its length.
struct StreamedBody
{
    qint64 size = 0;
    bool chunked = false;
};

Q_DECLARE_METATYPE(StreamedBody)

// A 200 reply whose body is padded with spaces to size bytes and streamed; at size 0 the body is
// left as it is and written like any other.
ScriptedReply streamedReply(const QByteArray &body, qint64 size, bool chunked);

// Writes a body larger than one piece (64 KiB), and every streamed one, a piece at a time, each
// once the socket has handed the last to the system, so that a client in this thread runs in
// between and can go half way; streamEnded says how much was written.
class StreamingFixture final : public HttpFixture
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StreamingFixture)

public:
    using HttpFixture::HttpFixture;

signals:
    // A streamed body stopped: after all of it, or because the peer went away first. The count
    // is of body bytes handed to the socket.
    void streamEnded(qint64 bodyBytes, bool whole);

protected:
    bool writeAnswer(QTcpSocket *socket, const QByteArray &head,
                     const ScriptedReply &reply) override;

private:
    struct Stream
    {
        QByteArray prefix; // the scripted body, sent first
        qint64 total = 0, sent = 0;
        bool chunked = false;
    };

    void pump(QTcpSocket *socket); // writes the next piece once the last is out

    QHash<QTcpSocket *, Stream> streams; // of every connection written to; idle at total 0
};
