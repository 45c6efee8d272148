// Drives the framing of requests with arbitrary bytes, as a connection's stream of requests cut
// into pieces at arbitrary places, and checks what one parser can get wrong: the pieces do not
// change which requests come out; a refused request lets nothing run after it; a request that
// comes out is the one that was framed (written out again, it frames the same, and its body is
// as long as its framing says); and no limit can be passed.
//
// Input: byte 0 is the size of the pieces (0: one byte each); the rest is what a client sends.

#include "devserver.h"
#include "invariant.h"
#include "requestframing.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

// As the server frames its requests.
constexpr qsizetype maxBody = DevServer::maxBodyBytes;

bool refused(RequestFraming::Status status)
{
    return status != RequestFraming::Status::NeedMore && status != RequestFraming::Status::Complete;
}

bool isNamed(QByteArrayView name, const char *lower)
{
    return name.compare(lower, Qt::CaseInsensitive) == 0;
}

// Whether a field says how the body is framed: written out again, the body gets its own length.
bool framesTheBody(QByteArrayView name)
{
    return isNamed(name, "content-length") || isNamed(name, "transfer-encoding");
}

// The fields but those that frame the body, one a line as "name:value".
void appendFields(const HttpRequest &r, QByteArray *text)
{
    for (qsizetype i = 0; i < r.headerCount(); ++i) {
        if (framesTheBody(r.headerName(i)))
            continue;
        *text += r.headerName(i);
        *text += ':';
        *text += r.headerValue(i);
        *text += '\n';
    }
}

QByteArray describe(const HttpRequest &r)
{
    QByteArray text = r.method + ' ' + r.target + ' ' + r.path + ' '
            + QByteArray::number(r.minorVersion) + '\n';
    appendFields(r, &text);
    return text + QByteArray::number(r.body.size()) + '\n' + r.body;
}

// The request as a client could send it, no longer than it came: LF line ends, no blanks
// around values, the body with its length.
QByteArray written(const HttpRequest &r)
{
    QByteArray text =
            r.method + ' ' + r.target + " HTTP/1." + QByteArray::number(r.minorVersion) + '\n';
    appendFields(r, &text);
    if (!r.body.isEmpty())
        text += "Content-Length:" + QByteArray::number(r.body.size()) + '\n';
    return text + '\n' + r.body;
}

struct Outcome
{
    QList<HttpRequest> requests; // in the order they came out
    RequestFraming::Status status = RequestFraming::Status::NeedMore; // of the last one read
    qsizetype used = 0;
    bool headDone = false;
    bool closeAfterReply = false;
};

Outcome frame(QByteArrayView data, qsizetype piece)
{
    RequestFraming framing(maxBody);
    Outcome o;
    qsizetype requestStart = 0;
    for (qsizetype at = 0; at < data.size(); at += piece) {
        QByteArrayView part = data.sliced(at, std::min(piece, data.size() - at));
        // A piece may end one request and hold the next ones.
        for (;;) {
            const RequestFraming::Status before = framing.status();
            const qsizetype n = framing.feed(part);
            if (n < 0 || n > part.size())
                fail("feed() took bytes it was not given", QString());
            if (refused(before) && (n != 0 || framing.status() != before))
                fail("the framing read on after a refusal", QString());
            if (framing.status() == RequestFraming::Status::NeedMore && n != part.size())
                fail("feed() left bytes while it needs more", QString());
            if (framing.started() != (o.used + n > requestStart))
                fail("started() does not follow the bytes taken", QString());
            o.used += n;
            part = part.sliced(n);
            if (framing.status() == RequestFraming::Status::HeadTooLarge
                && o.used - requestStart != RequestFraming::maxHeadBytes)
                fail("a head refused elsewhere than at its limit", QString());
            if (framing.status() != RequestFraming::Status::Complete)
                break;
            if (!framing.headDone())
                fail("complete without the end of the head", QString());
            // Head, body and chunk framing, each within its limit.
            if (o.used - requestStart
                > RequestFraming::maxHeadBytes + maxBody + RequestFraming::maxChunkFramingBytes)
                fail("a complete request past the limits", QString());
            o.closeAfterReply = framing.closeAfterReply();
            o.requests << framing.take();
            requestStart = o.used;
            if (framing.started() || framing.status() != RequestFraming::Status::NeedMore)
                fail("take() did not leave the framing ready for the next request", QString());
        }
    }
    o.status = framing.status();
    o.headDone = framing.headDone();
    if (refused(o.status)) {
        // Nothing more comes out of a connection once a request on it is refused.
        const qsizetype n = framing.feed("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
        if (n != 0 || framing.status() != o.status)
            fail("a request came out after a refusal", QString());
    }
    return o;
}

bool isTokenByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenByte);
}

// What a request that comes out may hold, stated apart from the framing's own rules.
void checkRequest(const HttpRequest &r, const QString &detail)
{
    if (!isToken(r.method))
        fail("a method that is no token", detail);
    if (r.minorVersion != 0 && r.minorVersion != 1)
        fail("a version other than 1.0 and 1.1", detail);
    if (!r.path.startsWith('/') || r.path.contains('?'))
        fail("a path that is not one", detail);
    if (std::any_of(r.target.begin(), r.target.end(),
                    [](char c) { return uchar(c) <= ' ' || uchar(c) >= 0x7f; }))
        fail("a target with a blank, a control byte or a byte past ASCII", detail);
    qsizetype hosts = 0;
    for (qsizetype i = 0; i < r.headerCount(); ++i) {
        const QByteArrayView value = r.headerValue(i);
        if (!isToken(r.headerName(i)))
            fail("a header name that is no token", detail);
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return (uchar(c) < ' ' && c != '\t') || uchar(c) == 0x7f; }))
            fail("a header value with a control byte", detail);
        if (!value.isEmpty()
            && (value.front() == ' ' || value.front() == '\t' || value.back() == ' '
                || value.back() == '\t'))
            fail("a header value with blanks around it", detail);
        if (isNamed(r.headerName(i), "content-length") && value.toLongLong() != r.body.size())
            fail("a body of another length than its Content-Length", detail);
        hosts += isNamed(r.headerName(i), "host");
    }
    if (hosts > 1 || (r.minorVersion == 1 && hosts == 0))
        fail("HTTP/1.1 without one Host, or two of them", detail);
    if (r.body.size() > maxBody)
        fail("a body past the limit", detail);

    // Written out again and framed, it is the same request, and nothing else.
    const QByteArray again = written(r);
    const Outcome o = frame(again, again.size() + 1);
    if (o.requests.size() != 1 || o.used != again.size()
        || describe(o.requests.constFirst()) != describe(r))
        fail("a request written out again frames as another", detail);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArrayView input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const qsizetype piece = data[0] == 0 ? 1 : data[0];
    const Outcome whole = frame(input, input.size() + 1);
    const Outcome pieces = frame(input, piece);
    const QString detail = QString::fromLatin1(input.toByteArray().toPercentEncoding());
    QList<QByteArray> wholeRequests;
    QList<QByteArray> pieceRequests;
    for (const HttpRequest &r : whole.requests)
        wholeRequests << describe(r);
    for (const HttpRequest &r : pieces.requests)
        pieceRequests << describe(r);
    if (wholeRequests != pieceRequests || whole.status != pieces.status || whole.used != pieces.used
        || whole.headDone != pieces.headDone || whole.closeAfterReply != pieces.closeAfterReply)
        fail("the outcome depends on how the bytes were cut", detail);
    if (whole.used > input.size())
        fail("more read than was given", detail);
    for (const HttpRequest &r : whole.requests)
        checkRequest(r, detail);
    return 0;
}
