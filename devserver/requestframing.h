#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// One request as the framing read it, whole, so that what runs is what was framed. Header names
// and values are views into the request's own copy of them.
struct HttpRequest
{
    QByteArray method; // a token, as sent (case matters)
    QByteArray target; // as sent
    QByteArray path; // the target's path, its exact bytes: no percent-decoding
    int minorVersion = 1; // HTTP/1.0 or HTTP/1.1
    QByteArray body; // de-chunked; trailer fields are dropped

    qsizetype headerCount() const { return fields.size(); }
    QByteArrayView headerName(qsizetype i) const;
    QByteArrayView headerValue(qsizetype i) const;

private:
    friend class RequestFraming;
    // Every header field's name then its value (without surrounding blanks), one after the
    // other: a head of 16 KiB may hold thousands of fields, and one allocation each would let
    // it take many times its size.
    struct Field
    {
        quint16 at;
        quint16 nameSize;
        quint16 valueSize;
    };
    QByteArray fieldText;
    QList<Field> fields;
};

// Reads the HTTP/1.x requests of a connection, one at a time, as the bytes come in pieces of any
// size: where each ends, whether it keeps within the limits and is well-formed, and what it says.
// This is the server's one reader of what a client sends; a request it refuses runs nothing.
//
// A line ends at LF, with an optional CR right before it, at every line end of a request. Header
// names and methods are tokens, header values hold no control bytes, the version is HTTP/1.0 or
// HTTP/1.1, the target is in origin-form or absolute-form (http or https).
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
        Malformed, // not a well-formed request this server can frame
    };

    explicit RequestFraming(qsizetype maxBodyBytes) : maxBody(maxBodyBytes) { }

    // Reads on from where the last call stopped; returns how many of the bytes belong to the
    // request, which is all of them while it needs more.
    qsizetype feed(QByteArrayView data);
    // The request, once complete; the framing is then ready for the next one.
    HttpRequest take();
    // For the next request on the connection.
    void reset();

    Status status() const { return state; }
    bool started() const { return seen > 0; }
    // Of the request so far.
    qsizetype bytesTaken() const { return seen; }
    bool headDone() const { return phase > Phase::Headers; }
    // Known once the head is done: the client wants the connection closed after the reply
    // (HTTP/1.0, or "Connection: close").
    bool closeAfterReply() const { return request.minorVersion == 0 || closeAsked; }
    // The head is done and within the limits, it asked for "100 Continue" (HTTP/1.1), and no
    // byte of its body has come yet.
    bool awaitsContinue() const;

private:
    enum class Phase { RequestLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Done };

    qsizetype takeLine(QByteArrayView data, qsizetype budget, Status overBudget, bool *whole);
    void requestLine();
    void headerLine();
    void endOfHead();
    void chunkSizeLine();
    void fail(Status why);

    qsizetype maxBody;
    HttpRequest request;
    Phase phase = Phase::RequestLine;
    Status state = Status::NeedMore;
    QByteArray line; // the line read so far, without its end
    qsizetype seen = 0;
    qsizetype headBytes = 0;
    qsizetype framingBytes = 0;
    qsizetype bodyBytes = 0; // data announced or received so far
    qint64 remaining = 0; // of the body or the current chunk
    qint64 contentLength = -1;
    int hosts = 0;
    bool chunked = false;
    bool closeAsked = false;
    bool continueAsked = false;
};
