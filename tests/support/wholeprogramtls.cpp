#include "wholeprogramtls.h"

#include "httpsfixture.h"
#include "testca.h"
#include "wholeprogram.h"
#include "widgettesting.h"
#include "xsession.h"

#ifdef DEVSERVER_EXECUTABLE
#  include "devservertesting.h"
#endif

#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <functional>

namespace {

const QString tab = QStringLiteral("Tab");
const QString space = QStringLiteral("space");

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
    if (!server.xdotool(keysToRegistration(), timeoutMs))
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
    if (!server.xdotool(commands, timeoutMs))
        return "xdotool failed on the registration screen\n" + program.diagnosis();
    return tipTurns(server, program, green, "获取", timeoutMs, tip);
}

// A whole registration by keyboard, from the login screen; codeFor reads the code for the address
// from the development server's console.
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
    if (!server.xdotool(QList<QStringList> { keys({ QStringLiteral("shift+Tab") }), typed(code),
                                             keys({ tab, tab, space }) },
                        stepTimeoutMs))
        return "xdotool failed typing the code\n" + program.diagnosis();
    return tipTurns(server, program, true, "确认", stepTimeoutMs, &tip);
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

#ifdef DEVSERVER_EXECUTABLE
QByteArray registerWithDevServer(const XServer &server, WholeProgram &program, const TestCa &ca,
                                 const Account &account, int stepTimeoutMs)
{
    using namespace DevServerTesting;
    QTemporaryDir dir;
    if (!dir.isValid())
        return "no temporary folder: " + dir.errorString().toUtf8();
    const QString dbPath = dir.filePath(QStringLiteral("accounts.sqlite"));
    const TestCa::Issued good = ca.made(QStringLiteral("good"));
    ServerProcess devServer;
    const QUrl url = devServer.listenOn(httpsServerPort(), dbPath,
                                        { QStringLiteral("--tls-cert"), good.certificateFile,
                                          QStringLiteral("--tls-key"), good.keyFile });
    if (url.scheme() != QLatin1String("https"))
        return "the development server did not start over HTTPS on " + httpsServerUrl().toUtf8()
                + ":\n" + devServer.output();
    const QByteArray wrong = registerByKeyboard(
            server, program, account,
            [&devServer](const QString &email) { return devServer.waitForCode(email); },
            stepTimeoutMs);
    if (!wrong.isEmpty())
        return wrong + "\nthe development server's console:\n" + devServer.output();
    DirectDb db(dbPath);
    const QStringList users = db.column(usersInOrder);
    if (users != QStringList { account.user })
        return "the account file holds [" + users.join(QLatin1String(", ")).toUtf8() + "], not "
                + account.user.toUtf8() + ' ' + db.error.toUtf8();
    return {};
}
#endif

QByteArray refusedCodeRequest(const XServer &server, WholeProgram &program, const TestCa &ca,
                              const QString &certificate, const QList<int> &errors,
                              int stepTimeoutMs)
{
    const TestCa::Issued issued = ca.made(certificate);
    const ServerIdentity identity = loadIdentity(issued.certificateFile, issued.keyFile);
    if (identity.chain.isEmpty())
        return "no certificate " + certificate.toUtf8() + " in " + ca.folder().toUtf8();
    HttpsFixture fixture(identity.chain, identity.key);
    if (!fixture.start(httpsServerPort()))
        return httpsServerUrl().toUtf8() + ": " + fixture.errorString().toUtf8();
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
        if (namesOneOf(QString::fromUtf8(line), errors)) {
            qDebug("the program's refusal: %s", line.trimmed().constData());
            return {};
        }
    }
    return "no debug line names the certificate's refusal\n" + program.output();
}
