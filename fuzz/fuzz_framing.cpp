// Drives the framing of requests with arbitrary bytes, cut into pieces at arbitrary places, and
// checks that the pieces do not change the outcome and that no limit can be passed.
//
// Input: byte 0 is the size of the pieces (0: one byte each); the rest is what a client sends.

#include "invariant.h"
#include "requestframing.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

constexpr qsizetype maxBody = 16 * 1024;

struct Outcome
{
    RequestFraming::Status status;
    qsizetype used = 0;
    QByteArray passed; // the request taken, written out
    bool headDone;
    bool closeAfterReply;
};

QByteArray describe(const HttpRequest &r)
{
    QByteArray text = r.method + ' ' + r.target + ' ' + r.path + ' '
            + QByteArray::number(r.minorVersion) + '\n';
    for (qsizetype i = 0; i < r.headerCount(); ++i) {
        text += r.headerName(i);
        text += ':';
        text += r.headerValue(i);
        text += '\n';
    }
    return text + r.body;
}

Outcome frame(QByteArrayView data, qsizetype piece)
{
    RequestFraming framing(maxBody);
    Outcome o {};
    for (qsizetype at = 0; at < data.size(); at += piece) {
        const QByteArrayView part = data.sliced(at, std::min(piece, data.size() - at));
        const bool needed = framing.status() == RequestFraming::Status::NeedMore;
        const qsizetype n = framing.feed(part);
        if (n < 0 || n > part.size() || (!needed && n != 0))
            fail("feed() took bytes it was not given, or after the end", QString());
        if (framing.status() == RequestFraming::Status::NeedMore && n != part.size())
            fail("feed() left bytes while it needs more", QString());
        if (framing.started() != (o.used + n > 0))
            fail("started() does not follow the bytes taken", QString());
        o.used += n;
    }
    o.status = framing.status();
    o.headDone = framing.headDone();
    o.closeAfterReply = framing.closeAfterReply();
    if (o.status == RequestFraming::Status::Complete)
        o.passed = describe(framing.take());
    return o;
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
    if (whole.status != pieces.status || whole.used != pieces.used || whole.passed != pieces.passed
        || whole.headDone != pieces.headDone || whole.closeAfterReply != pieces.closeAfterReply)
        fail("the outcome depends on how the bytes were cut", detail);
    if (whole.status == RequestFraming::Status::Complete) {
        if (!whole.headDone)
            fail("complete without the end of the head", detail);
        // Head, body and chunk framing, each within its limit.
        if (whole.used
            > RequestFraming::maxHeadBytes + maxBody + RequestFraming::maxChunkFramingBytes)
            fail("a complete request past the limits", detail);
    }
    if (whole.status == RequestFraming::Status::HeadTooLarge
        && whole.used != RequestFraming::maxHeadBytes)
        fail("a head refused elsewhere than at its limit", detail);
    return 0;
}
