#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Where one HTTP/1.x request ends in the bytes of a connection, and whether it keeps within the
// limits, found before anything is buffered for it: the HTTP server is handed a request only
// once it is whole and small. Takes bytes as they come, in pieces of any size.
class RequestFraming final
{
public:
    // The request line and header lines, blank lines before the request line included.
    static constexpr qsizetype maxHeadBytes = 16 * 1024;
    // A chunked body's size lines, line ends and trailer lines, beside its data.
    static constexpr qsizetype maxChunkFramingBytes = 4 * 1024;

    enum class Status {
        NeedMore, // the request goes on past the bytes given
        Complete, // the request ends within them; feed() took no more than that
        HeadTooLarge, // the head reached maxHeadBytes without ending
        BodyTooLarge, // the announced length, the chunks' data or their framing is too large
        Malformed, // not a request this server can frame
    };

    explicit RequestFraming(qsizetype maxBodyBytes) : maxBody(maxBodyBytes) { }

    // Reads on from where the last call stopped; returns how many of the bytes belong to the
    // request, which is all of them while it needs more. Appends to request what the HTTP
    // server is to read of them: all but trailer fields.
    qsizetype feed(QByteArrayView data, QByteArray *request);
    // For the next request on the connection.
    void reset();

    Status status() const { return state; }
    bool started() const { return seen > 0; }
    bool headDone() const { return phase > Phase::Headers; }
    // Known once the head is done: the client wants the connection closed after the reply
    // (HTTP/1.0, or "Connection: close").
    bool closeAfterReply() const { return http10 || closeAsked; }

private:
    enum class Phase { RequestLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Done };

    qsizetype takeLine(QByteArrayView data, qsizetype budget, Status overBudget, bool *whole);
    void headLine();
    void endOfHead();
    void chunkSizeLine();
    void fail(Status why);

    qsizetype maxBody;
    Phase phase = Phase::RequestLine;
    Status state = Status::NeedMore;
    QByteArray line; // the line read so far, without its end
    qsizetype seen = 0;
    qsizetype headBytes = 0;
    qsizetype framingBytes = 0;
    qsizetype bodyBytes = 0; // data announced or received so far
    qint64 remaining = 0; // of the body or the current chunk
    qint64 contentLength = -1;
    bool chunked = false;
    bool http10 = false;
    bool closeAsked = false;
};
