// Types arbitrary text into the registration screen's e-mail field and presses "获取": either
// the tip says the address is wrong and nothing is sent, or exactly one request goes to the
// manager and the tip is left to its reply. The rule is read here independently of the screen's
// pattern: somewhere in the text, one of [word . % + -] right before an '@', and after it a run
// of [word . -] that holds a '.' with at least one character before it and two ASCII letters
// after it. A "word" character is an ASCII letter or digit, or '_': the screen's pattern is
// compiled without Unicode properties, so its \w knows no other letters.
//
// The service address uses a scheme no one serves, so every request fails inside the process
// and never reaches a network.

#include "screenfuzzing.h"
#include "screentexts.h"

#include "global.h"
#include "httpmgr.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QLineEdit>
#include <QList>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <cstdint>

namespace {

namespace Texts = ScreenTexts::Register;

RegisterScreen *screen = nullptr;
QLineEdit *emailEdit = nullptr;
QAbstractButton *getCode = nullptr;

const QString sentinel = QStringLiteral("(before the click)");
int reports = 0;
long baselineOwners = 0;

bool isAsciiLetter(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool isWord(char32_t c)
{
    return isAsciiLetter(c) || (c >= U'0' && c <= U'9') || c == U'_';
}

bool looksLikeAddress(const QString &text)
{
    const QList<uint> cps = text.toUcs4();
    const qsizetype n = cps.size();
    for (qsizetype at = 1; at < n; ++at) {
        if (cps[at] != U'@')
            continue;
        const char32_t before = cps[at - 1];
        if (!(isWord(before) || before == U'.' || before == U'%' || before == U'+'
              || before == U'-'))
            continue;
        // The run after the '@'; the dot needs one run character before it.
        qsizetype end = at + 1;
        while (end < n && (isWord(cps[end]) || cps[end] == U'.' || cps[end] == U'-'))
            ++end;
        for (qsizetype dot = at + 2; dot + 2 < end; ++dot) {
            if (cps[dot] == U'.' && isAsciiLetter(cps[dot + 1]) && isAsciiLetter(cps[dot + 2]))
                return true;
        }
    }
    return false;
}

// Runs the event loop until the manager has reported `wanted` requests in all, or a generous
// bound passes; a failed request reports within a few turns of the loop.
void waitForReports(int wanted)
{
    if (reports >= wanted)
        return;
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(HttpMgr::Instance().get(), &HttpMgr::sig_http_finish, &loop, [&loop, wanted] {
        if (reports >= wanted)
            loop.quit();
    });
    bound.start(5000);
    loop.exec();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    ScreenFuzzing::startApplication(argc, argv);
    server_base_url = QStringLiteral("velmora-fuzz-nowhere://service");
    screen = new RegisterScreen(RegisterScreen::Hidden);
    emailEdit = screen->edit(QStringLiteral("email_edit"));
    getCode = screen->button(QStringLiteral("get_code"));
    // The static instance and the temporary asking; each pending request adds one.
    baselineOwners = HttpMgr::Instance().use_count();
    QObject::connect(HttpMgr::Instance().get(), &HttpMgr::sig_http_finish, &screen->screen(),
                     [](ReqId id, const QString &res, ErrorCodes err, Modules mod) {
                         ++reports;
                         if (id != REQ_VARIFY_CODE || !res.isEmpty() || err != CODE_NET_ERROR
                             || mod != MOD_REGISTER)
                             ScreenFuzzing::fail("a request was reported with the wrong values",
                                                 res);
                     });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString typed = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    emailEdit->setText(typed);
    // The field may shorten what it is given (its length limit); the screen reads the field.
    const QString text = emailEdit->text();
    const bool valid = looksLikeAddress(text);

    screen->screen().displayTip(sentinel, true);
    const int before = reports;
    getCode->click();
    // A posted request holds the manager until its reply is gone: that tells at once whether
    // the click sent anything, with no waiting.
    const bool sent = HttpMgr::Instance().use_count() != baselineOwners;

    const QString detail = QStringLiteral("text \"%1\"\ntip \"%2\" (%3)")
                                   .arg(text, screen->tipText(), screen->state());
    if (valid) {
        if (screen->tipText() != sentinel)
            ScreenFuzzing::fail("an address was refused, or the tip changed before the reply",
                                detail);
        if (!sent)
            ScreenFuzzing::fail("an address did not lead to a request", detail);
        waitForReports(before + 1);
        if (reports != before + 1)
            ScreenFuzzing::fail("an address did not lead to exactly one request", detail);
        if (screen->tipText() != Texts::networkError || screen->state() != QLatin1String("err"))
            ScreenFuzzing::fail("the failed request is not shown as a network error", detail);
    } else {
        if (screen->tipText() != Texts::badEmail || screen->state() != QLatin1String("err"))
            ScreenFuzzing::fail("a text that is no address was not refused", detail);
        if (sent || reports != before)
            ScreenFuzzing::fail("a text that is no address was sent", detail);
    }
    // Every reply is gone once deferred deletes ran, and with it its hold on the manager.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (HttpMgr::Instance().use_count() != baselineOwners)
        ScreenFuzzing::fail("a finished request still holds the manager", detail);
    return 0;
}
