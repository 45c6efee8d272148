#include "requestframing.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

bool isNamed(QByteArrayView name, const char *lower)
{
    return name.compare(lower, Qt::CaseInsensitive) == 0;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

// A plain range test also holds for negative char values, for which isdigit() is undefined.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// RFC 9110's tchar: what header names and methods are made of.
bool isTokenByte(char c)
{
    return isAlpha(c) || isDigit(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c));
}

bool isToken(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenByte);
}

// A field value's bytes: HTAB, SP, VCHAR and obs-text; no other control byte, CR included.
bool isFieldByte(char c)
{
    const auto u = uchar(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
}

// Of a URI (RFC 3986): unreserved, sub-delims, and what else may stand in a path or query.
bool isUriByte(char c, const char *more)
{
    return isAlpha(c) || isDigit(c) || (c != '\0' && std::strchr("-._~!$&'()*+,;=%", c))
            || (c != '\0' && std::strchr(more, c));
}

// Every byte one of those, and every '%' followed by two hex digits.
bool isUriPart(QByteArrayView text, const char *more)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isUriByte(text.at(i), more))
            return false;
        if (text.at(i) == '%'
            && (i + 2 >= text.size() || hexValue(text.at(i + 1)) < 0
                || hexValue(text.at(i + 2)) < 0))
            return false;
    }
    return true;
}

// Where a Host value or an absolute target's authority may hold: a host name, an address (in
// brackets for IPv6) and a port. No user information.
bool isAuthority(QByteArrayView text)
{
    return isUriPart(text, ":[]");
}

// The path of a request target in origin-form ("/path?query") or absolute-form
// ("http://host/path?query"), or false for any other target.
bool pathOf(QByteArrayView target, QByteArray *path)
{
    QByteArrayView rest = target;
    if (!target.startsWith('/')) {
        const qsizetype scheme = target.indexOf("://");
        if (scheme < 0
            || !(isNamed(target.first(scheme), "http") || isNamed(target.first(scheme), "https")))
            return false;
        rest = target.sliced(scheme + 3);
        const auto end =
                std::find_if(rest.begin(), rest.end(), [](char c) { return c == '/' || c == '?'; });
        const QByteArrayView authority = rest.first(end - rest.begin());
        if (authority.isEmpty() || !isAuthority(authority))
            return false;
        rest = rest.sliced(authority.size());
    }
    if (!isUriPart(rest, ":@/?"))
        return false;
    const qsizetype query = rest.indexOf('?');
    *path = rest.first(query < 0 ? rest.size() : query).toByteArray();
    if (path->isEmpty())
        *path = "/";
    return true;
}

// A header or trailer line: a token, a colon and a value of field bytes, without blanks
// before the colon (RFC 9112 says to refuse those) or at the line's start (a folded line).
bool splitField(QByteArrayView line, QByteArrayView *name, QByteArrayView *value)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    *name = line.first(colon);
    *value = line.sliced(colon + 1);
    if (!isToken(*name) || !std::all_of(value->begin(), value->end(), isFieldByte))
        return false;
    *value = trimmed(*value);
    return true;
}

} // namespace

QByteArrayView HttpRequest::headerName(qsizetype i) const
{
    const Field &f = fields.at(i);
    return QByteArrayView(fieldText).sliced(f.at, f.nameSize);
}

QByteArrayView HttpRequest::headerValue(qsizetype i) const
{
    const Field &f = fields.at(i);
    return QByteArrayView(fieldText).sliced(f.at + f.nameSize, f.valueSize);
}

qsizetype RequestFraming::feed(QByteArrayView data)
{
    qsizetype used = 0;
    while (state == Status::NeedMore && used < data.size()) {
        const QByteArrayView rest = data.sliced(used);
        bool whole = false;
        switch (phase) {
        case Phase::RequestLine:
        case Phase::Headers: {
            const qsizetype n =
                    takeLine(rest, maxHeadBytes - headBytes, Status::HeadTooLarge, &whole);
            headBytes += n;
            used += n;
            if (!whole)
                break;
            if (phase == Phase::RequestLine)
                requestLine();
            else
                headerLine();
            line.clear();
            break;
        }
        case Phase::Body:
        case Phase::ChunkData: {
            const auto n = qsizetype(std::min<qint64>(remaining, rest.size()));
            request.body.append(rest.first(n));
            remaining -= n;
            used += n;
            if (remaining > 0)
                break;
            if (phase == Phase::ChunkData) {
                phase = Phase::ChunkEnd;
            } else {
                phase = Phase::Done;
                state = Status::Complete;
            }
            break;
        }
        case Phase::ChunkSize:
        case Phase::ChunkEnd:
        case Phase::Trailers: {
            const qsizetype n = takeLine(rest, maxChunkFramingBytes - framingBytes,
                                         Status::BodyTooLarge, &whole);
            framingBytes += n;
            used += n;
            if (!whole)
                break;
            QByteArrayView name;
            QByteArrayView value;
            if (phase == Phase::ChunkSize) {
                chunkSizeLine();
            } else if (phase == Phase::ChunkEnd) {
                if (line.isEmpty())
                    phase = Phase::ChunkSize;
                else
                    fail(Status::Malformed);
            } else if (line.isEmpty()) {
                phase = Phase::Done;
                state = Status::Complete;
            } else if (!splitField(line, &name, &value)) {
                fail(Status::Malformed); // trailer fields are checked as headers, and dropped
            }
            line.clear();
            break;
        }
        case Phase::Done:
            break;
        }
    }
    seen += used;
    return used;
}

HttpRequest RequestFraming::take()
{
    HttpRequest taken = std::move(request);
    reset();
    return taken;
}

// Takes the state of a new object, keeping only the body limit.
void RequestFraming::reset()
{
    *this = RequestFraming(maxBody);
}

bool RequestFraming::awaitsContinue() const
{
    return continueAsked && request.minorVersion == 1 && state == Status::NeedMore && headDone()
            && seen == headBytes;
}

// Adds to line up to the next newline and returns the bytes taken, newline included. "GET / HT"
// gives 8 with *whole false; "TP/1.1\r\n" then gives 8 with *whole true and leaves "GET /
// HTTP/1.1". A line that uses up the budget exactly still passes; one byte more fails.
qsizetype RequestFraming::takeLine(QByteArrayView data, qsizetype budget, Status overBudget,
                                   bool *whole)
{
    const qsizetype end = data.indexOf('\n');
    const qsizetype n = end < 0 ? data.size() : end + 1;
    if (n > budget) {
        fail(overBudget);
        return budget;
    }
    line.append(data.first(end < 0 ? n : end));
    *whole = end >= 0;
    // One CR right before the LF belongs to the line end; any other is refused by the line's
    // own rules, none of which takes a control byte.
    if (*whole && line.endsWith('\r'))
        line.chop(1);
    return n;
}

void RequestFraming::requestLine()
{
    // Blank lines before a request are passed over, as clients may send one after a body.
    if (line.isEmpty())
        return;
    const QByteArrayView text = line;
    const qsizetype first = text.indexOf(' ');
    const qsizetype second = first < 0 ? -1 : text.indexOf(' ', first + 1);
    if (second < 0 || text.indexOf(' ', second + 1) >= 0) {
        fail(Status::Malformed);
        return;
    }
    const QByteArrayView method = text.first(first);
    const QByteArrayView target = text.sliced(first + 1, second - first - 1);
    const QByteArrayView version = text.sliced(second + 1);
    if (!isToken(method) || (version != "HTTP/1.1" && version != "HTTP/1.0")
        || !pathOf(target, &request.path)) {
        fail(Status::Malformed);
        return;
    }
    request.method = method.toByteArray();
    request.target = target.toByteArray();
    request.minorVersion = version.back() - '0';
    phase = Phase::Headers;
}

void RequestFraming::headerLine()
{
    if (line.isEmpty()) {
        endOfHead();
        return;
    }
    QByteArrayView name;
    QByteArrayView value;
    if (!splitField(line, &name, &value)) {
        fail(Status::Malformed);
        return;
    }
    if (isNamed(name, "content-length")) {
        if (value.isEmpty() || !std::all_of(value.begin(), value.end(), isDigit)) {
            fail(Status::Malformed);
            return;
        }
        // Past 15 digits it is too large anyway.
        const qint64 length =
                value.size() > 15 ? std::numeric_limits<qint64>::max() : value.toLongLong();
        if (contentLength >= 0 && contentLength != length) {
            fail(Status::Malformed);
            return;
        }
        contentLength = length;
    } else if (isNamed(name, "transfer-encoding")) {
        // No coding but chunked, and that once.
        if (chunked || !isNamed(value, "chunked")) {
            fail(Status::Malformed);
            return;
        }
        chunked = true;
    } else if (isNamed(name, "connection")) {
        const QList<QByteArray> tokens = value.toByteArray().split(',');
        closeAsked = closeAsked || std::any_of(tokens.cbegin(), tokens.cend(), [](const auto &t) {
                         return isNamed(trimmed(t), "close");
                     });
    } else if (isNamed(name, "host")) {
        // Two would let two readers of the request disagree on whom it is for.
        if (++hosts > 1 || !isAuthority(value)) {
            fail(Status::Malformed);
            return;
        }
    } else if (isNamed(name, "expect")) {
        continueAsked = continueAsked || isNamed(value, "100-continue");
    }
    const auto at = quint16(request.fieldText.size());
    request.fieldText.append(name);
    request.fieldText.append(value);
    request.fields.append({ at, quint16(name.size()), quint16(value.size()) });
}

void RequestFraming::endOfHead()
{
    // Both would let two readers of the request disagree on where it ends; so would a transfer
    // coding in HTTP/1.0, which has none.
    if (chunked && (contentLength >= 0 || request.minorVersion == 0)) {
        fail(Status::Malformed);
        return;
    }
    if (contentLength > maxBody) {
        fail(Status::BodyTooLarge);
        return;
    }
    // HTTP/1.1 requires one; checked after the size, which is refused first.
    if (request.minorVersion == 1 && hosts == 0) {
        fail(Status::Malformed);
        return;
    }
    if (chunked) {
        phase = Phase::ChunkSize;
        return;
    }
    if (contentLength > 0) {
        remaining = contentLength;
        request.body.reserve(qsizetype(contentLength));
        phase = Phase::Body;
        return;
    }
    phase = Phase::Done;
    state = Status::Complete;
}

void RequestFraming::chunkSizeLine()
{
    const QByteArrayView text = line;
    qint64 value = 0;
    qsizetype digits = 0;
    for (; digits < text.size() && hexValue(text.at(digits)) >= 0; ++digits) {
        value = value * 16 + hexValue(text.at(digits));
        if (bodyBytes + value > maxBody) {
            fail(Status::BodyTooLarge);
            return;
        }
    }
    // Extensions are read over and ignored; blanks only before one.
    const QByteArrayView extensions = text.sliced(digits);
    if (digits == 0
        || (!extensions.isEmpty()
            && (!trimmed(extensions).startsWith(';')
                || !std::all_of(extensions.begin(), extensions.end(), isFieldByte)))) {
        fail(Status::Malformed);
        return;
    }
    if (value == 0) {
        phase = Phase::Trailers;
        return;
    }
    bodyBytes += value;
    remaining = value;
    phase = Phase::ChunkData;
}

void RequestFraming::fail(Status why)
{
    state = why;
    phase = Phase::Done;
}
