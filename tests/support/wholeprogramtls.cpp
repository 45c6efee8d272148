#include "wholeprogramtls.h"

#include "httpsfixture.h"
#include "testca.h"
#include "wholeprogram.h"
#include "widgettesting.h"
#include "xsession.h"

#include <QImage>
#include <QTest>
#include <QUrl>

namespace {

const QString tab = QStringLiteral("Tab");
const QString space = QStringLiteral("space");

// The login screen opens with the user field focused; past the password field and the login
// button comes the register button.
const QStringList toRegistration = keys({ tab, tab, tab, space });

bool xdotool(const XServer &server, const QList<QStringList> &commands, int timeoutMs)
{
    for (const QStringList &command : commands) {
        if (!server.xdotool(command, timeoutMs))
            return false;
    }
    return true;
}

QImage tipNow(const XServer &server, const WholeProgram &program)
{
    return registrationTip(server.x().grab(program.window()));
}

// A text drawn whole in the tip is of one colour; a picture taken while it is drawn may be blank.
bool inOneColour(const QImage &tip, WidgetTesting::HueCount *hues)
{
    *hues = WidgetTesting::countHues(tip);
    return !tip.isNull() && (hues->green > 0) != (hues->red > 0);
}

// Presses register on the login screen and waits for the registration screen with its first tip
// drawn ("错误提示", green); that tip in *tip.
QByteArray openRegistration(const XServer &server, WholeProgram &program, int timeoutMs,
                            QImage *tip)
{
    if (!xdotool(server, { toRegistration }, timeoutMs))
        return "xdotool failed on the login screen\n" + program.diagnosis();
    WidgetTesting::HueCount hues;
    if (!QTest::qWaitFor([&] { return inOneColour(*tip = tipNow(server, program), &hues); },
                         timeoutMs))
        return "the registration screen did not appear with its tip\n" + program.diagnosis();
    return {};
}

// Waits for the tip to show another text than before, drawn whole, and checks that it is green,
// or red; the tip then in *tip.
QByteArray tipTurns(const XServer &server, WholeProgram &program, bool green, const char *after,
                    int timeoutMs, QImage *tip)
{
    const QImage before = *tip;
    WidgetTesting::HueCount hues;
    const bool changed = QTest::qWaitFor(
            [&] {
                *tip = tipNow(server, program);
                return *tip != before && inOneColour(*tip, &hues);
            },
            timeoutMs);
    if (!changed)
        return QByteArray("the tip did not change after ") + after + '\n' + program.diagnosis();
    // A few letters' worth, and nothing of the other colour.
    const bool right = green ? hues.green > 20 && hues.red == 0 : hues.red > 20 && hues.green == 0;
    if (!right)
        return QByteArray("the tip turned ") + (green ? "red" : "green") + " after " + after + " ("
                + QByteArray::number(hues.green) + " green and " + QByteArray::number(hues.red)
                + " red pixels)\n" + program.diagnosis();
    return {};
}

// From the login screen to the registration screen, where the commands type what "获取" needs and
// press it; the tip must turn green, or red.
QByteArray askForCode(const XServer &server, WholeProgram &program,
                      const QList<QStringList> &commands, bool green, int timeoutMs, QImage *tip)
{
    const QByteArray wrong = openRegistration(server, program, timeoutMs, tip);
    if (!wrong.isEmpty())
        return wrong;
    if (!xdotool(server, commands, timeoutMs))
        return "xdotool failed on the registration screen\n" + program.diagnosis();
    return tipTurns(server, program, green, "获取", timeoutMs, tip);
}

} // namespace

QString httpsServerUrl()
{
    return QStringLiteral(VELMORA_HTTPS_SERVER_URL);
}

quint16 httpsServerPort()
{
    return quint16(QUrl(httpsServerUrl()).port(443));
}

void refusedCertificatesTable()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QList<int>>("errors");
    for (const RefusedCertificate &refused : refusedCertificates())
        QTest::newRow(refused.row) << refused.certificate << refused.errors;
}

QByteArray registerByKeyboard(const XServer &server, WholeProgram &program, const Account &account,
                              const std::function<QString(const QString &email)> &codeFor,
                              int stepTimeoutMs)
{
    // The screen opens with the user field focused; each Tab moves to the next control of the
    // form: e-mail, password, confirmation, code, "获取", "确认".
    QImage tip;
    const QByteArray wrong = askForCode(server, program,
                                        { typed(account.user), keys({ tab }), typed(account.email),
                                          keys({ tab }), typed(account.password), keys({ tab }),
                                          typed(account.password), keys({ tab, tab, space }) },
                                        true, stepTimeoutMs, &tip);
    if (!wrong.isEmpty())
        return wrong;
    const QString code = codeFor(account.email);
    if (code.isEmpty())
        return "no code for " + account.email.toUtf8() + " on the development server's console\n"
                + program.diagnosis();
    // Back from "获取" to the code field, and past "获取" to "确认".
    if (!xdotool(server,
                 { keys({ QStringLiteral("shift+Tab") }), typed(code), keys({ tab, tab, space }) },
                 stepTimeoutMs))
        return "xdotool failed typing the code\n" + program.diagnosis();
    return tipTurns(server, program, true, "确认", stepTimeoutMs, &tip);
}

QByteArray refusedCodeRequest(const XServer &server, WholeProgram &program,
                              const HttpsFixture &fixture, const QList<int> &errors,
                              int stepTimeoutMs)
{
    // An e-mail address is all "获取" needs; it is four controls after the e-mail field.
    QImage tip;
    const QByteArray wrong = askForCode(server, program,
                                        { keys({ tab }), typed(QStringLiteral("dora@example.com")),
                                          keys({ tab, tab, tab, tab, space }) },
                                        false, stepTimeoutMs, &tip);
    if (!wrong.isEmpty())
        return wrong;
    if (fixture.connectionCount() < 1)
        return "the server saw no connection: the red tip is not its certificate's refusal\n"
                + program.output();
    if (!fixture.requests().isEmpty() || fixture.bytesReceived() != 0)
        return "the server received " + QByteArray::number(fixture.bytesReceived())
                + " bytes of a request (" + QByteArray::number(fixture.requests().size())
                + " whole)\n" + program.output();
    for (const QByteArray &line : program.standardError().split('\n')) {
        if (namesOneOf(QString::fromUtf8(line), errors))
            return {};
    }
    return "no debug line names the certificate's refusal\n" + program.output();
}
