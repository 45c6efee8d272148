// Drives the development server's request handling with arbitrary methods, paths and bodies,
// against a real account file in a temporary folder, and checks each reply against the
// protocol's rules: its code is in the table of codes (replycodes.h) and comes with the status
// the table gives it; unknown paths, other methods, oversized bodies and bodies that are no JSON
// object are refused as such, in that order; what is accepted had what it needs.
//
// Input: byte 0 picks the method (POST below 224), byte 1 the path, byte 2 moves the clock on (so
// codes expire now and then); the rest is the body. A body that holds "$code" first gets a code
// asked for the "email" it names, and the code put in its place, so that registrations can get past
// the code check. A path byte of 255 takes the path from the body, up to its first newline.

#include "devserver.h"
#include "invariant.h"
#include "replycodes.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

DevServer *server = nullptr;
qint64 now = 0;
QString lastCode;

using Method = DevServer::Method;

Method pickMethod(uint8_t b)
{
    static constexpr Method others[] = { Method::Get,    Method::Put,     Method::Delete,
                                         Method::Head,   Method::Options, Method::Patch,
                                         Method::Unknown };
    if (b < 224)
        return Method::Post;
    return others[b % 7];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static int qtArgc = 1;
    static char *qtArgv[] = { (*argv)[0], nullptr };
    Q_UNUSED(argc);
    new QCoreApplication(qtArgc, qtArgv);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    static QTemporaryDir dir;
    if (!dir.isValid())
        fail("no temporary folder", QString());
    server = new DevServer([] { return now; });
    QString error;
    if (!server->openStore(dir.filePath(QStringLiteral("accounts.sqlite")), &error))
        fail("the account file does not open", error);
    QObject::connect(server, &DevServer::codeIssued, server,
                     [](const QString &, const QString &code) { lastCode = code; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const Method method = pickMethod(data[0]);
    now += qint64(data[2]) * 10000;
    QByteArray body(reinterpret_cast<const char *>(data + 3), qsizetype(size - 3));
    QString path;
    switch (data[1] % 8) {
    case 0:
    case 1:
    case 2:
        path = QStringLiteral("/get_varifycode");
        break;
    case 3:
    case 4:
    case 5:
        path = QStringLiteral("/user_register");
        break;
    case 6:
        path = QStringLiteral("/");
        break;
    default:
        if (data[1] == 255) {
            const qsizetype nl = body.indexOf('\n');
            path = QString::fromUtf8(body.left(nl < 0 ? body.size() : nl));
            body = nl < 0 ? QByteArray() : body.mid(nl + 1);
        } else {
            path = QStringLiteral("/user_register/");
        }
        break;
    }
    if (body.contains("$code")) {
        const QJsonValue email =
                QJsonDocument::fromJson(body).object().value(QLatin1String("email"));
        lastCode.clear();
        const QJsonObject ask { { QStringLiteral("email"), email } };
        server->handle(Method::Post, u"/get_varifycode", QJsonDocument(ask).toJson());
        body.replace("$code", lastCode.toLatin1());
    }

    const DevServer::Reply reply = server->handle(method, path, body);

    const QString detail =
            QStringLiteral("%1 %2\n%3\n-> %4 %5")
                    .arg(QString::fromLatin1(QMetaEnum::fromType<Method>().valueToKey(int(method))),
                         path, QString::fromUtf8(body))
                    .arg(reply.status)
                    .arg(QString::fromUtf8(
                            QJsonDocument(reply.body).toJson(QJsonDocument::Compact)));
    const QJsonValue errorValue = reply.body.value(QLatin1String("error"));
    if (!errorValue.isDouble() || errorValue.toDouble() != double(errorValue.toInt()))
        fail("the reply has no whole-number \"error\"", detail);
    const int code = errorValue.toInt();
    if (!ReplyCode::isCode(code))
        fail("the reply code is not in the table of codes", detail);
    if (reply.status != ReplyCode::statusOf(ReplyCode::Code(code)))
        fail("the status is not the one the table of codes gives the reply code", detail);
    if (code != ReplyCode::Ok && !reply.body.value(QLatin1String("message")).isString())
        fail("a refusal without a message", detail);

    const bool known =
            path == QLatin1String("/get_varifycode") || path == QLatin1String("/user_register");
    if (!known) {
        if (code != ReplyCode::UnknownPath)
            fail("an unknown path was not refused as such", detail);
        return 0;
    }
    if (method != Method::Post) {
        if (code != ReplyCode::MethodNotAllowed)
            fail("a method other than POST was not refused", detail);
        return 0;
    }
    if (body.size() > DevServer::maxBodyBytes) {
        if (code != ReplyCode::BodyTooLarge)
            fail("an oversized body was not refused", detail);
        return 0;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        if (code != ReplyCode::BadJson)
            fail("a body that is no JSON object was not refused as such", detail);
        return 0;
    }
    if (code != ReplyCode::Ok)
        return 0;

    // Accepted: it must have had what each request needs, and say what it acted on.
    const QJsonObject json = doc.object();
    const QString email = reply.body.value(QLatin1String("email")).toString();
    if (email != DevServer::normalizedEmail(json.value(QLatin1String("email")).toString())
        || email.isEmpty())
        fail("accepted without a valid address, or reported another one", detail);
    if (path == QLatin1String("/user_register")) {
        const QString passwd = json.value(QLatin1String("passwd")).toString();
        if (passwd.isEmpty() || passwd != json.value(QLatin1String("confirm")).toString())
            fail("registered with an empty or unconfirmed password", detail);
        const QString user = json.value(QLatin1String("user")).toString().trimmed();
        if (user.isEmpty() || reply.body.value(QLatin1String("user")).toString() != user)
            fail("registered an empty user, or reported another one", detail);
        // The same registration again must now be refused: the code is spent, the names taken.
        const DevServer::Reply again = server->handle(method, path, body);
        if (again.body.value(QLatin1String("error")).toInt() == ReplyCode::Ok)
            fail("the same registration was accepted twice", detail);
    }
    return 0;
}
