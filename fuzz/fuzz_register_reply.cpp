// Feeds the registration screen arbitrary replies, the way the manager reports them: a request
// id, an outcome and the reply's text, and checks what the tip shows afterwards.
//
// Input: byte 0 picks the id, byte 1 the outcome, the rest is the reply's bytes (read as UTF-8,
// as the manager reads them). Ids and outcomes other than the named ones stay inside the range
// their enumeration can represent (0..1023 and 0..3); anything past that is not a value of the
// type, and UBSan rightly stops at it.

#include "screenfuzzing.h"
#include "screentexts.h"

#include "global.h"
#include "httpmgr.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

namespace Texts = ScreenTexts::Register;

RegisterScreen *screen = nullptr;

const QString sentinel = QStringLiteral("(before the reply)");

ReqId pickId(uint8_t b)
{
    switch (b % 4) {
    case 0:
        return REQ_VARIFY_CODE;
    case 1:
        return REQ_REGISTER;
    default:
        return static_cast<ReqId>((b * 37) % 1024); // may hit a named one too
    }
}

ErrorCodes pickOutcome(uint8_t b)
{
    // Besides the two the manager produces, values no code path expects.
    static const ErrorCodes outcomes[] = { CODE_OK, CODE_NET_ERROR, static_cast<ErrorCodes>(1),
                                           static_cast<ErrorCodes>(3) };
    return outcomes[b % 4];
}

// What the tip must show, worked out from the reply alone; a null string: the tip is untouched.
struct Expected
{
    QString text;
    bool ok = false;
};

Expected expectedFor(ReqId id, ErrorCodes outcome, const QString &reply)
{
    if (outcome != CODE_OK)
        return { Texts::networkError, false };
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(reply.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return { Texts::notJson, false };
    if (id != REQ_VARIFY_CODE && id != REQ_REGISTER)
        return {};
    // A top-level array is read as an object without members, so as a success.
    const QJsonValue error = doc.isObject() ? doc.object().value(QStringLiteral("error"))
                                            : QJsonValue(QJsonValue::Undefined);
    bool success = false;
    switch (error.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        success = true;
        break;
    case QJsonValue::Double:
        success = error.toDouble() == 0.0;
        break;
    default:
        success = false;
        break;
    }
    if (!success)
        return { Texts::refused, false };
    return { id == REQ_VARIFY_CODE ? Texts::codeSent : Texts::registered, true };
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    ScreenFuzzing::startApplication(argc, argv);
    screen = new RegisterScreen(RegisterScreen::Hidden);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const ReqId id = pickId(data[0]);
    const ErrorCodes outcome = pickOutcome(data[1]);
    const QString reply =
            QString::fromUtf8(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    screen->screen().displayTip(sentinel, true);
    emit HttpMgr::Instance()->sig_reg_mod_finish(id, reply, outcome);

    const QString state = screen->state();
    if (state != QLatin1String("normal") && state != QLatin1String("err"))
        ScreenFuzzing::fail("the tip's state is neither normal nor err", state);

    Expected expected = expectedFor(id, outcome, reply);
    if (expected.text.isNull())
        expected = { sentinel, true };
    const QString detail = QStringLiteral("id %1, outcome %2, reply %3\ntip \"%4\" (%5)")
                                   .arg(int(id))
                                   .arg(int(outcome))
                                   .arg(reply, screen->tipText(), state);
    if (screen->tipText() != expected.text)
        ScreenFuzzing::fail("the tip shows the wrong text", detail);
    if ((state == QLatin1String("normal")) != expected.ok)
        ScreenFuzzing::fail("the tip has the wrong state", detail);
    return 0;
}
