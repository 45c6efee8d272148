/*
 * Finds where one HTTP/1.x request ends in a stream of bytes that may arrive in pieces of any
 * size, copying the request out as it goes. feed() steps through phases: request line, headers,
 * then a body of known length or a run of chunks and trailers. takeLine() gathers text lines
 * across calls, headLine() and chunkSizeLine() judge them, and endOfHead() chooses how the body is
 * measured. Anything out of form or over a limit ends in fail(), after which feed() takes nothing
 * more until reset().
 */
#include "requestframing.h"

#include <QList>

#include <algorithm>
#include <limits>

namespace {

bool isNamed(QByteArrayView name, const char *lower)
{
    return name.compare(lower, Qt::CaseInsensitive) == 0;
}

// Gives a view into the same bytes, so it must not be used after they change.
QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// A plain range test also holds for negative char values, for which isdigit() is undefined.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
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

} // namespace

// Appends to *request and returns how many bytes it took. It stops at the request's end, so with
// two requests in data the second is left for the caller to feed after reset().
qsizetype RequestFraming::feed(QByteArrayView data, QByteArray *request)
{
    qsizetype used = 0;
    while (state == Status::NeedMore && used < data.size()) {
        const QByteArrayView rest = data.sliced(used);
        const qsizetype before = used;
        // The phase may change in the switch, but the bytes must be copied or dropped by the phase
        // they were read in: the blank line ending the trailers already leaves phase at Done.
        const Phase step = phase;
        bool whole = false;
        switch (phase) {
        case Phase::RequestLine:
        case Phase::Headers: {
            // The request line, the headers, their line ends and leading blank lines all draw on
            // one budget.
            const qsizetype n =
                    takeLine(rest, maxHeadBytes - headBytes, Status::HeadTooLarge, &whole);
            headBytes += n;
            used += n;
            if (whole)
                headLine();
            break;
        }
        case Phase::Body:
        case Phase::ChunkData: {
            const auto n = qsizetype(std::min<qint64>(remaining, rest.size()));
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
            // Size lines, the line ends after chunk data and trailers share one budget for the
            // whole request: "5\r\nhello\r\n" spends 3 + 2 = 5 bytes of it.
            const qsizetype n = takeLine(rest, maxChunkFramingBytes - framingBytes,
                                         Status::BodyTooLarge, &whole);
            framingBytes += n;
            used += n;
            // Leaves before line.clear(), so that an unfinished line is kept and the next call
            // adds to it.
            if (!whole)
                break;
            if (phase == Phase::ChunkSize) {
                chunkSizeLine();
            } else if (phase == Phase::ChunkEnd) {
                if (line.isEmpty())
                    phase = Phase::ChunkSize;
                else
                    fail(Status::Malformed);
            } else if (line.isEmpty()) {
                request->append("\r\n");
                phase = Phase::Done;
                state = Status::Complete;
            } else if (line.indexOf(':') <= 0) {
                fail(Status::Malformed);
            }
            line.clear();
            break;
        }
        case Phase::Done:
            break;
        }
        // Trailer fields are dropped (the end of the trailers is put back above): the HTTP
        // server misreads them.
        if (step != Phase::Trailers)
            request->append(data.sliced(before, used - before));
    }
    seen += used;
    return used;
}

// Takes the state of a new object, keeping only the body limit.
void RequestFraming::reset()
{
    *this = RequestFraming(maxBody);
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
    // Done only once the line is whole, as "\r" and "\n" may come in different calls. A bare "\n"
    // ends a line too.
    if (*whole && line.endsWith('\r'))
        line.chop(1);
    return n;
}

void RequestFraming::headLine()
{
    if (phase == Phase::RequestLine) {
        // Blank lines before a request are passed over, as clients may send one after a body.
        if (line.isEmpty())
            return;
        const QList<QByteArray> parts = line.split(' ');
        const QByteArray version = parts.size() == 3 ? parts.at(2) : QByteArray();
        // The size is tested first so that at() stays in range. In "HTTP/1.1" positions 5 and 7
        // are the two digits; a first digit above 1 is refused. Doubled spaces give an empty or
        // extra part and fail as well.
        if (parts.at(0).isEmpty() || parts.value(1).isEmpty() || version.size() != 8
            || !version.startsWith("HTTP/") || !isDigit(version.at(5)) || version.at(6) != '.'
            || !isDigit(version.at(7)) || version.at(5) > '1') {
            fail(Status::Malformed);
            return;
        }
        http10 = version.at(5) == '0' || version.at(7) == '0';
        phase = Phase::Headers;
        line.clear();
        return;
    }
    if (line.isEmpty()) {
        endOfHead();
        return;
    }
    // A line folded onto the one before it is refused, as it should be.
    const qsizetype colon = line.indexOf(':');
    // Without a colon the index is -1, which first() must not be given.
    const QByteArrayView name = QByteArrayView(line).first(std::max<qsizetype>(colon, 0));
    if (colon <= 0 || name.contains(' ') || name.contains('\t')) {
        fail(Status::Malformed);
        return;
    }
    const QByteArrayView value = trimmed(QByteArrayView(line).sliced(colon + 1));
    if (isNamed(name, "content-length")) {
        // Refuses signs and lists such as "+5" or "5, 5". Emptiness is tested apart because
        // all_of() holds for an empty range.
        if (value.isEmpty() || !std::all_of(value.begin(), value.end(), isDigit)) {
            fail(Status::Malformed);
            return;
        }
        // Past 15 digits it is too large anyway.
        const qint64 length =
                value.size() > 15 ? std::numeric_limits<qint64>::max() : value.toLongLong();
        // A negative contentLength means none was seen yet; a repeated header passes if it gives
        // the same number.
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
        // The value may be a list, so "keep-alive, Close" counts, and a later header cannot take
        // it back.
        const QList<QByteArray> tokens = value.toByteArray().split(',');
        closeAsked = closeAsked || std::any_of(tokens.cbegin(), tokens.cend(), [](const auto &t) {
                         return isNamed(trimmed(t), "close");
                     });
    }
    // Comes last because name and value are views into line.
    line.clear();
}

void RequestFraming::endOfHead()
{
    // Both would let two readers of the request disagree on where it ends.
    if (chunked && contentLength >= 0) {
        fail(Status::Malformed);
        return;
    }
    if (chunked) {
        phase = Phase::ChunkSize;
        return;
    }
    if (contentLength > maxBody) {
        fail(Status::BodyTooLarge);
        return;
    }
    if (contentLength > 0) {
        remaining = contentLength;
        phase = Phase::Body;
        return;
    }
    // With no body to come the request is complete here; in Phase::Body, feed() would wait for a
    // byte that may never arrive.
    phase = Phase::Done;
    state = Status::Complete;
}

void RequestFraming::chunkSizeLine()
{
    QByteArrayView size = line;
    // A chunk extension after the semicolon is ignored.
    if (const qsizetype ext = size.indexOf(';'); ext >= 0)
        size = size.first(ext);
    size = trimmed(size);
    if (size.isEmpty()) {
        fail(Status::Malformed);
        return;
    }
    qint64 value = 0;
    for (const char c : size) {
        const int digit = hexValue(c);
        if (digit < 0) {
            fail(Status::Malformed);
            return;
        }
        value = value * 16 + digit;
        // Tested after each digit, so a long size is refused before value can overflow. With a
        // limit of 16384 and no earlier chunks, "4000" just fits and "4001" does not.
        if (bodyBytes + value > maxBody) {
            fail(Status::BodyTooLarge);
            return;
        }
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
