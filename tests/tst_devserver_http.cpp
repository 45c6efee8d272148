// The development server over HTTP on an OS-chosen port: the API as a client sees it, and
// connections kept, closed, capped and answered in order.

#include "devserver.h"

#include "accountstore.h"
#include "devservertesting.h"
#include "replycodes.h"
#include "tcplistener.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>
#include <vector>

using namespace DevServerTesting;

namespace {

// A request as a client would write it by hand, and the reply read back off the socket.
QByteArray rawPost(const QByteArray &path, const QByteArray &version, const QByteArray &headers,
                   const QByteArray &body)
{
    // The headers argument has to be empty or whole lines that each end in \r\n, because it is
    // pasted in directly ahead of Content-Type. The length counts the bytes of the encoded body,
    // so non-ASCII text is measured as it is sent.
    return "POST " + path + ' ' + version + "\r\nHost: 127.0.0.1\r\n" + headers
            + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
}

// The next whole reply (head and Content-Length bytes of body) taken off the front of buffer,
// or an empty one when it did not arrive in time.
QByteArray readReply(QTcpSocket &socket, QByteArray &buffer)
{
    // Header names are case-insensitive in HTTP, hence the option. The leading \r\n ties the match
    // to the start of a line, and the trailing one makes sure the whole number is there.
    static const QRegularExpression length(QStringLiteral("\r\nContent-Length: *(\\d+)\r\n"),
                                           QRegularExpression::CaseInsensitiveOption);
    // Set by the lambda once a full head is in, and used after the wait to cut the reply off. It
    // is not read when the wait fails, so -1 never reaches left() or remove().
    qsizetype size = -1;
    // qWaitFor() runs the event loop of the calling thread between tries. That is what lets a
    // server living in the same thread read the request and write its answer while the test waits
    // here.
    const bool complete = QTest::qWaitFor(
            [&]() {
                // The bytes are added to the caller's buffer, which may already hold the start, or
                // all, of this reply from an earlier call. A caller expecting several replies on
                // one socket must therefore pass the same buffer each time.
                buffer += socket.readAll();
                const qsizetype head = buffer.indexOf("\r\n\r\n");
                if (head < 0)
                    return false;
                // head + 2 keeps the line end of the last header, which the pattern needs when
                // Content-Length comes last.
                const QRegularExpressionMatch m =
                        length.match(QString::fromLatin1(buffer.left(head + 2)));
                // The 4 is the blank line's \r\n\r\n. With head at 120 and a Content-Length of 11
                // the reply is 120 + 4 + 11 = 135 bytes. A reply without the header is taken to
                // have no body and ends at the blank line.
                size = head + 4 + (m.hasMatch() ? m.captured(1).toLongLong() : 0);
                return buffer.size() >= size;
            },
            waitMs);
    if (!complete)
        return {};
    // Bytes past size belong to the next reply on the connection and stay in buffer for the next
    // call.
    const QByteArray reply = buffer.left(size);
    buffer.remove(0, size);
    return reply;
}

} // namespace

// The tests share the fixture's server, its base address, the network manager nam and the helpers
// that ask for codes and register. They either go through nam, or write bytes to a plain socket
// where the test depends on the connection itself.
class tst_DevServerHttp : public DevServerFixture
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each data row as well as around each plain test,
    // so the fixture is set up and torn down once for every row of api().
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // Qt Test pairs a slot with its rows by name: api_data() runs first and api() then runs once
    // for each row. Renaming one without the other breaks the link.
    void api_data();
    void api();
    void storageFailureKeepsTheCode();
    void closesWhenAsked_data();
    void closesWhenAsked();
    void idleConnectionsAreClosedAtTheCap();
    void rapidRegistrations_data();
    void rapidRegistrations();
    void manyRegistrationsAtOnce();
    void burstWithOneCodeMakesOneKey();
    void repliesKeepTheOrderOfRequests();
};

void tst_DevServerHttp::api_data()
{
    // The names and types here must match the QFETCH lines in api(), and their order must match
    // the order of the values streamed in at the end of this function.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("codeFor");
    QTest::addColumn<bool>("aliceExists");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("replyEmail");
    QTest::addColumn<QString>("replyUser");

    // An aggregate, so a row is a plain braced list in member order. The last two members have
    // defaults, which lets the rows that expect a refusal stop after error.
    struct Case
    {
        const char *name;
        QByteArray method;
        QString path;
        QByteArray body; // "@CODE@" / "@WRONG@": the code for codeFor / another
        QString codeFor; // ask for a code for this address first
        bool aliceExists; // alice / alice@example.com registered before
        int status;
        int error;
        QString replyEmail = {}; // checked on success
        QString replyUser = {}; // checked on success, stored when not empty
    };
    const QByteArray post("POST");
    const QByteArray get("GET");
    const QString code = QStringLiteral("/get_varifycode");
    const QString reg = QStringLiteral("/user_register");
    const QString bob = QStringLiteral("bob@example.com");
    const QString alice = QStringLiteral("alice@example.com");
    const QString atCode = QStringLiteral("@CODE@");
    // Registers with bob's address and the marker in place of the code. The real code does not
    // exist yet when the rows are built; api() asks for it and puts it into the body.
    const auto bobReg = [&](const QString &user, const QString &passwd, const QString &confirm) {
        return toJson(registration(user, bob, passwd, confirm, atCode));
    };
    const auto email = [](const QString &text) { return toJson({ { "email", text } }); };
    // "@example.com" is 12 characters, so 242 + 12 gives an address of exactly 254. The row for
    // 255 uses 243 and is refused as too long.
    const QString longest = QString(242, 'a') + "@example.com";
    // Padded with an extra member to exactly the limit, and one byte past it.
    const auto padded = [&](qsizetype size) {
        // The marker in this body is six characters, the same as a six-digit code, so the body
        // keeps its exact size when api() swaps the code in. A marker of another length would move
        // both limit rows off the limit.
        QJsonObject o = registration("bob", bob, atCode);
        o.insert("pad", QString());
        // The empty pad member is inserted before measuring so that its name, quotes and
        // separators are already counted. What is missing is then made up by ASCII letters of one
        // byte each: a body of 150 bytes wanted at 16384 gets 16234 of them.
        const qsizetype missing = size - toJson(o).size();
        o.insert("pad", QString(missing, 'x'));
        return toJson(o);
    };
    using namespace ReplyCode;

    // Two kinds of refusal are told apart here. A well-formed request that breaks a rule, such as
    // a wrong code or a taken name, gets status 200 with a non-zero error. A malformed body, a
    // wrong member type, an oversized body, another method or an unknown path gets a 4xx status as
    // well as its error.
    const Case cases[] = {
        { "code", post, code, email(bob), "", false, 200, Ok, bob },
        { "code, address trimmed and lower-cased", post, code, email(" Bob@Example.COM\t"), "",
          false, 200, Ok, bob },
        { "code, compact JSON", post, code, R"({"email":"b@c.de"})", "", false, 200, Ok, "b@c.de" },
        { "code, address of 254", post, code, email(longest), "", false, 200, Ok, longest },
        { "code, address of 255", post, code, email(QString(243, 'a') + "@example.com"), "", false,
          200, TooLong },
        { "code, empty address", post, code, email(""), "", false, 200, BadEmail },
        { "code, no top-level domain", post, code, email("bob@example"), "", false, 200, BadEmail },
        { "code, text around the address", post, code, email("mail bob@example.com now"), "", false,
          200, BadEmail },
        { "code, two addresses", post, code, email("a@b.com\nc@d.com"), "", false, 200, BadEmail },
        { "code, non-ASCII local part", post, code, email("jörg@example.com"), "", false, 200,
          BadEmail },
        { "code, address is a number", post, code, R"({"email": 5})", "", false, 400, BadMember },
        { "code, address is null", post, code, R"({"email": null})", "", false, 400, BadMember },
        { "code, no address", post, code, "{}", "", false, 400, BadMember },
        { "code, not JSON", post, code, "email=bob@example.com", "", false, 400, BadJson },
        { "code, JSON array", post, code, R"(["bob@example.com"])", "", false, 400, BadJson },
        { "code, empty body", post, code, QByteArray(), "", false, 400, BadJson },
        { "code, GET", get, code, QByteArray(), "", false, 405, MethodNotAllowed },

        { "register", post, reg, bobReg("bob", "pw-1", "pw-1"), bob, false, 200, Ok, bob, "bob" },
        { "register, compact JSON", post, reg,
          QJsonDocument(registration("bob", bob, "pw-1", "pw-1", atCode))
                  .toJson(QJsonDocument::Compact),
          bob, false, 200, Ok, bob, "bob" },
        { "register, user name trimmed", post, reg, bobReg("  bob ", "x", "x"), bob, false, 200, Ok,
          bob, "bob" },
        { "register, second account, name sorting first", post, reg, bobReg("aaron", "x", "x"), bob,
          true, 200, Ok, bob, "aaron" },
        { "register, non-ASCII user name", post, reg, bobReg("鲍勃", "密码", "密码"), bob, false,
          200, Ok, bob, "鲍勃" },
        { "register, user of 64", post, reg, bobReg(QString(64, 'u'), "x", "x"), bob, false, 200,
          Ok, bob, QString(64, 'u') },
        { "register, user of 65", post, reg, bobReg(QString(65, 'u'), "x", "x"), bob, false, 200,
          TooLong },
        { "register, password of 1024", post, reg,
          bobReg("bob", QString(1024, 'p'), QString(1024, 'p')), bob, false, 200, Ok, bob, "bob" },
        { "register, password of 1025", post, reg,
          bobReg("bob", QString(1025, 'p'), QString(1025, 'p')), bob, false, 200, TooLong },
        { "register, code with surrounding spaces", post, reg,
          toJson(registration("bob", bob, " @CODE@\t ")), bob, false, 200, Ok, bob, "bob" },
        { "register, code of 17 characters", post, reg,
          toJson(registration("bob", bob, QString(17, '1'))), bob, false, 200, TooLong },
        { "register, empty user", post, reg, bobReg("", "x", "x"), bob, false, 200, EmptyUser },
        { "register, blank user", post, reg, bobReg(" \t ", "x", "x"), bob, false, 200, EmptyUser },
        { "register, line break in user", post, reg,
          bobReg("bob\nverification code for x@y.com: 000000", "x", "x"), bob, false, 200,
          BadUserCharacters },
        { "register, bad address", post, reg, toJson(registration("bob", "bob@example", atCode)),
          "", false, 200, BadEmail },
        { "register, empty password", post, reg, bobReg("bob", "", ""), bob, false, 200,
          EmptyPassword },
        { "register, passwords differ", post, reg, bobReg("bob", "pw-1", "pw-2"), bob, false, 200,
          PasswordMismatch },
        { "register, confirmation has a trailing space", post, reg, bobReg("bob", "pw", "pw "), bob,
          false, 200, PasswordMismatch },
        { "register, no code asked for", post, reg, toJson(registration("bob", bob, "123456")), "",
          false, 200, NoCode },
        { "register, code asked for another address", post, reg,
          toJson(registration("bob", bob, atCode)), "carol@example.com", false, 200, NoCode },
        { "register, wrong code", post, reg, toJson(registration("bob", bob, "@WRONG@")), bob,
          false, 200, WrongCode },
        { "register, user taken", post, reg, bobReg("alice", "x", "x"), bob, true, 200, UserTaken },
        { "register, address taken", post, reg, toJson(registration("bob", alice, atCode)), alice,
          true, 200, EmailTaken },
        { "register, address taken in other case", post, reg,
          toJson(registration("bob", "ALICE@Example.com", atCode)), alice, true, 200, EmailTaken },
        { "register, user is a number", post, reg,
          R"({"user": 7, "email": "bob@example.com", "passwd": "x", "confirm": "x",
              "varifycode": "@CODE@"})",
          bob, false, 400, BadMember },
        { "register, code is a number", post, reg,
          R"({"user": "bob", "email": "bob@example.com", "passwd": "x",
              "confirm": "x", "varifycode": 123456})",
          bob, false, 400, BadMember },
        { "register, user with a surrogate pair", post, reg, bobReg("bob😀", "x", "x"), bob, false,
          200, Ok, bob, "bob😀" },
        // Escapes that decode to a lone surrogate: no character at all, so nothing to store.
        { "register, user with a lone surrogate", post, reg,
          R"({"user": "bob\ud800", "email": "bob@example.com", "passwd": "x",
              "confirm": "x", "varifycode": "@CODE@"})",
          bob, false, 400, BadMember },
        { "register, password with a lone surrogate", post, reg,
          R"({"user": "bob", "email": "bob@example.com", "passwd": "x\udc00",
              "confirm": "x\udc00", "varifycode": "@CODE@"})",
          bob, false, 400, BadMember },
        { "register, no confirmation", post, reg,
          R"({"user": "bob", "email": "bob@example.com", "passwd": "x",
              "varifycode": "@CODE@"})",
          bob, false, 400, BadMember },
        { "register, truncated JSON", post, reg, bobReg("bob", "x", "x").chopped(3), bob, false,
          400, BadJson },
        { "register, JSON string", post, reg, R"("bob")", "", false, 400, BadJson },
        { "register, body of 16 KiB", post, reg, padded(DevServer::maxBodyBytes), bob, false, 200,
          Ok, bob, "bob" },
        { "register, body past 16 KiB", post, reg, padded(DevServer::maxBodyBytes + 1), bob, false,
          413, BodyTooLarge },
        { "register, megabyte of garbage", post, reg, QByteArray(1 << 20, '{'), "", false, 413,
          BodyTooLarge },
        { "register, GET", get, reg, QByteArray(), "", false, 405, MethodNotAllowed },
        { "register, PUT", "PUT", reg, bobReg("bob", "x", "x"), bob, false, 405, MethodNotAllowed },
        { "unknown path", post, "/register", bobReg("bob", "x", "x"), bob, false, 404,
          UnknownPath },
        { "known path with a trailing slash", post, reg + '/', bobReg("bob", "x", "x"), bob, false,
          404, UnknownPath },
        { "root", get, "/", QByteArray(), "", false, 404, UnknownPath },
    };
    // The name given to newRow() is what a failure is reported under and what selects a single row
    // on the command line, so names should stay distinct.
    for (const Case &c : cases) {
        QTest::newRow(c.name) << c.method << c.path << c.body << c.codeFor << c.aliceExists
                              << c.status << c.error << c.replyEmail << c.replyUser;
    }
}

void tst_DevServerHttp::api()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, codeFor);
    QFETCH(bool, aliceExists);
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(QString, replyEmail);
    QFETCH(QString, replyUser);

    // Alice goes through the real code and registration steps, which spends her first code. Rows
    // that then ask for another one for her address would come too soon, so the time in now is
    // moved on rather than waited for.
    if (aliceExists) {
        const QString code = requestCode(QStringLiteral("alice@example.com"));
        QCOMPARE(tryRegister(registration("alice", "alice@example.com", code)), 0);
        now += VerificationCodes::reissueIntervalMs; // for a second code for alice
    }
    // This must come before the snapshot of the users and before the request, because the body
    // still holds markers until the code is known.
    if (!codeFor.isEmpty()) {
        const QString code = requestCode(codeFor);
        QVERIFY(!code.isEmpty());
        // Adding one modulo a million gives a code that differs from the right one but keeps its
        // form: 000041 becomes 000042, and 999999 becomes 000000. The padding to six digits keeps
        // the row about a wrong code and not about a short one.
        const QString wrong =
                QStringLiteral("%1").arg((code.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
        // A body without a marker is left as it is, so this can run for every row that asked for a
        // code.
        body.replace("@CODE@", code.toUtf8());
        body.replace("@WRONG@", wrong.toUtf8());
    }
    // A second connection to the same database file, so the checks see what was really stored and
    // not what the server reports. The snapshot is taken after alice is registered, which keeps
    // her out of the difference.
    DirectDb direct(dbPath());
    QVERIFY2(direct.isOpen(), qPrintable(direct.error));
    const QStringList usersBefore = direct.column(usersInOrder);

    QNetworkReply *reply = send(nam, base.resolved(QUrl(path)), method, body);
    // The spy is connected before the event loop runs again, so the signal cannot slip by between
    // sending and waiting.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(waitMs));
    const HttpResult r = resultOf(reply);
    // Deletion happens when control returns to the event loop, so the reply may still be read for
    // its Allow header below. Nothing between here and that read may run the loop. Scheduling it
    // ahead of the checks also frees the reply when one of them fails and returns.
    reply->deleteLater();

    QCOMPARE(r.status, status);
    // HTTP requires a 405 to name the methods that are allowed.
    if (status == 405)
        QCOMPARE(reply->rawHeader("Allow"), QByteArray("POST"));
    // toInt() gives 0 for a missing or non-numeric member, and 0 means success here. Without this
    // check a reply with no error member at all would pass as a good one.
    QVERIFY2(r.json.value("error").isDouble(), QJsonDocument(r.json).toJson().constData());
    QCOMPARE(r.json.value("error").toInt(), error);
    const QStringList usersAfter = direct.column(usersInOrder);
    QVERIFY2(direct.error.isEmpty(), qPrintable(direct.error));
    // A refusal has to explain itself and leave the accounts untouched. The address and user
    // members are promised on success, so the test ends here.
    if (error != 0) {
        QVERIFY(!r.json.value("message").toString().isEmpty());
        QCOMPARE(usersAfter, usersBefore);
        return;
    }
    QCOMPARE(r.json.value("email").toString(), replyEmail);
    if (!replyUser.isEmpty()) {
        QCOMPARE(r.json.value("user").toString(), replyUser);
        // The new user is expected last, in order of registration and not of name. With alice
        // stored first, registering aaron must give alice, aaron; a list sorted by name would fail
        // that row.
        QCOMPARE(usersAfter, usersBefore + QStringList { replyUser });
    } else {
        // Asking for a code succeeds without creating an account.
        QCOMPARE(usersAfter, usersBefore);
    }
}

void tst_DevServerHttp::storageFailureKeepsTheCode()
{
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    QVERIFY(!code.isEmpty());
    // Connected before the first failing request, so the count covers the whole test.
    QSignalSpy failures(server.get(), &DevServer::storageFailed);
    const QUrl url = base.resolved(QUrl("/user_register"));
    const QJsonObject bob = registration("bob", "bob@example.com", code);

    // renameTable() returns an error text, empty when the rename worked. Taking the table away
    // makes the insert fail while the database file itself stays usable, and the rename can be
    // undone later.
    QCOMPARE(renameTable(dbPath(), "accounts", "gone"), QString());
    HttpResult r = postOver(nam, url, bob);
    QCOMPARE(r.status, 500);
    QCOMPARE(r.json.value("error"), int(ReplyCode::StorageFailure));
    QVERIFY(!r.json.value("message").toString().isEmpty());
    QCOMPARE(failures.count(), 1);
    // This is SQLite's own wording, passed on by the signal. The reply to the client is checked
    // for having some message, not for this text.
    QCOMPARE(failures.at(0).at(0).toString(), QStringLiteral("no such table: accounts"));

    // The failure did not spend the code.
    QCOMPARE(renameTable(dbPath(), "gone", "accounts"), QString());
    // The very same body is sent again, old code included. Had the failed attempt marked the code
    // as used, this would be refused instead of stored.
    r = postOver(nam, url, bob);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value("error"), int(ReplyCode::Ok));
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "bob" });
    // Still one: the successful retry must not report a failure.
    QCOMPARE(failures.count(), 1);
}

void tst_DevServerHttp::closesWhenAsked_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("inPieces"); // the request written a few bytes at a time
    QTest::addColumn<bool>("closes");
    // HTTP/1.1 connections persist unless one side asks to close, so without a Connection header
    // the expectation is that it stays open.
    QTest::newRow("HTTP/1.1") << QByteArray("HTTP/1.1") << QByteArray() << false << false;
    QTest::newRow("HTTP/1.1, keep-alive")
            << QByteArray("HTTP/1.1") << QByteArray("Connection: keep-alive\r\n") << false << false;
    QTest::newRow("HTTP/1.1, close")
            << QByteArray("HTTP/1.1") << QByteArray("Connection: close\r\n") << false << true;
    // Connection holds a comma-separated list whose tokens ignore case, as header names do. Close
    // has to win although keep-alive stands before it.
    QTest::newRow("HTTP/1.1, close among other tokens, in capitals")
            << QByteArray("HTTP/1.1") << QByteArray("connection: Keep-Alive, CLOSE\r\n") << false
            << true;
    // HTTP/1.0 closes after the reply by default. The last row shows that this server closes such
    // a connection even when the client asks for keep-alive.
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0") << QByteArray() << false << true;
    QTest::newRow("HTTP/1.0, in pieces") << QByteArray("HTTP/1.0") << QByteArray() << true << true;
    QTest::newRow("HTTP/1.0, keep-alive")
            << QByteArray("HTTP/1.0") << QByteArray("Connection: keep-alive\r\n") << false << true;
}

void tst_DevServerHttp::closesWhenAsked()
{
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, headers);
    QFETCH(bool, inPieces);
    QFETCH(bool, closes);
    // Far longer than the test waits: only the request can make the server close.
    server->setConnectionLimits(TcpListener::defaultMaxConnections, 60 * 60 * 1000);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(base.port()));
    QVERIFY(client.waitForConnected(waitMs));

    const QByteArray request = rawPost("/get_varifycode", version, headers,
                                       toJson({ { "email", "bob@example.com" } }));
    // Five bytes at a time, with the event loop run after each piece, gives the server partial
    // requests to read. Its parser then has to pick up in the middle of the request line, a header
    // or the body.
    if (inPieces) {
        for (qsizetype at = 0; at < request.size(); at += 5) {
            client.write(request.mid(at, 5));
            client.flush();
            QCoreApplication::processEvents();
        }
    } else {
        client.write(request);
    }
    QByteArray buffer;
    const QByteArray reply = readReply(client, buffer);
    QVERIFY2(reply.startsWith("HTTP/1.1 200 "), reply.constData());
    // The reply is compact JSON with its members in alphabetical order, so error comes last when
    // there is no user member.
    QVERIFY2(reply.endsWith("\"error\":0}"), reply.constData());
    QCOMPARE(reply.contains("\r\nConnection: close\r\n"), closes);
    if (closes) {
        // The server has to end the connection itself; the client does nothing but wait for it.
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, waitMs);
        return;
    }
    // Still open: a second request on it is answered.
    client.write(rawPost("/get_varifycode", version, headers,
                         toJson({ { "email", "carol@example.com" } })));
    // The same buffer is passed on, so anything sent beyond the first reply would show up at the
    // front of this one and not go unnoticed.
    const QByteArray second = readReply(client, buffer);
    QVERIFY2(second.endsWith("\"email\":\"carol@example.com\",\"error\":0}"), second.constData());
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

// More idle connections than the cap: the server stops accepting at the cap, closes the idle
// ones after the time-out, accepts again, and a normal request gets through.
void tst_DevServerHttp::idleConnectionsAreClosedAtTheCap()
{
    constexpr int cap = 4;
    constexpr int extra = 3;
    // A second is long enough for the checks on a full server to run before the first idle
    // connection is dropped, and short enough to wait out.
    server->setConnectionLimits(cap, 1000);
    QSignalSpy paused(server.get(), &DevServer::acceptingPaused);
    QSignalSpy resumed(server.get(), &DevServer::acceptingResumed);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // Seven sockets connect and four are accepted. The operating system completes the other three
    // connections and holds them in the listener's backlog, so the clients see no refusal.
    for (int i = 0; i < cap + extra; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, quint16(base.port()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), cap, waitMs);
    QCOMPARE(paused.count(), 1);
    QCOMPARE(resumed.count(), 0);

    // This connection queues behind the three waiting ones, so it gets its answer only after idle
    // ones have been closed and accepting has resumed.
    const HttpResult r = postOver(nam, base.resolved(QUrl("/get_varifycode")),
                                  { { "email", "bob@example.com" } });
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value("error"), int(ReplyCode::Ok));
    // At least one, not exactly one: the three waiting connections and this request's own make
    // four again, which is the cap, so accepting may pause and resume once more.
    QVERIFY(resumed.count() >= 1);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(idle.cbegin(), idle.cend(),
                                         [](const std::unique_ptr<QTcpSocket> &s) {
                                             return s->state() == QAbstractSocket::UnconnectedState;
                                         }),
                             waitMs);
    // The client's own kept-alive connection goes the same way, and the count with it.
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, waitMs);
}

void tst_DevServerHttp::rapidRegistrations_data()
{
    QTest::addColumn<bool>("oneAddress"); // all with one address and code, or one each
    QTest::addColumn<int>("refusal");
    // The losers' name and address are taken as well by then, but the spent code is the reason
    // they must be given.
    QTest::newRow("one address, one code") << true << int(ReplyCode::CodeUsed);
    QTest::newRow("an address and code each") << false << int(ReplyCode::UserTaken);
}

void tst_DevServerHttp::rapidRegistrations()
{
    QFETCH(bool, oneAddress);
    QFETCH(int, refusal);
    // QNetworkAccessManager runs up to six requests in parallel to one host and port. A higher
    // count would leave some queued in the client until an answer came in, and they would no
    // longer compete.
    constexpr int count = 6;
    QList<QByteArray> bodies;
    for (int i = 0; i < count; ++i) {
        const QString email = oneAddress ? QStringLiteral("carol@example.com")
                                         : QStringLiteral("carol%1@example.com").arg(i);
        // With one address the code is asked for once and then reused, which makes all six bodies
        // identical. Otherwise each request has a valid address and code of its own, and the name
        // carol is all they share.
        const QString code = (oneAddress && i > 0) ? lastCode.value(email) : requestCode(email);
        bodies << toJson(registration("carol", email, code));
    }
    // All on the wire before the first answer arrives.
    QList<QNetworkReply *> replies;
    for (const QByteArray &body : bodies)
        replies << send(nam, base.resolved(QUrl("/user_register")), "POST", body);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(replies.cbegin(), replies.cend(),
                                         [](QNetworkReply *r) { return r->isFinished(); }),
                             waitMs);
    int accepted = 0;
    for (QNetworkReply *reply : replies) {
        const HttpResult r = resultOf(reply);
        reply->deleteLater();
        QCOMPARE(r.status, 200);
        // The default of -1 keeps a reply without an error member from counting as accepted; it
        // then fails the comparison with the expected refusal.
        const int error = r.json.value("error").toInt(-1);
        if (error == 0)
            ++accepted;
        else
            QCOMPARE(error, refusal);
    }
    // Replies and table are both checked: one client was told it succeeded, and one row exists.
    QCOMPARE(accepted, 1);
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "carol" });
}

// Many registrations at once, each on its own connection, every user name twice with two
// addresses: one of each pair is stored and the other refused as taken, though the keys are
// made side by side. More wait for the hashing threads than the idle time-out allows, and they
// are still answered: a connection waiting for its reply is not idle.
void tst_DevServerHttp::manyRegistrationsAtOnce()
{
    // Scaled to the machine so that the queue for hashing is long anywhere. With 4 threads this is
    // 32 users and 64 requests.
    const int users = 8 * QThread::idealThreadCount();
    server->setConnectionLimits(TcpListener::defaultMaxConnections, 200);
    QList<QByteArray> requests;
    // The remainder pairs requests that lie users apart: with 32 users, i = 0 and i = 32 both
    // register user0, with many0 and many32 as addresses. All codes are asked for before the first
    // registration is sent.
    for (int i = 0; i < 2 * users; ++i) {
        const QString email = QStringLiteral("many%1@example.com").arg(i);
        requests << rawPost("/user_register", "HTTP/1.1", QByteArray(),
                            toJson(registration(QStringLiteral("user%1").arg(i % users), email,
                                                requestCode(email))));
    }
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const QByteArray &request : std::as_const(requests)) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        // The connection is not up yet when write() is called. QTcpSocket keeps the data and sends
        // it once connected, so all the requests set off as soon as the event loop runs.
        sockets.back()->connectToHost(QHostAddress::LocalHost, quint16(base.port()));
        sockets.back()->write(request);
    }
    QHash<QString, int> accepted;
    // Reading in turn does not hold the others back: the loop that runs while one socket is waited
    // for also collects what arrives on the rest.
    for (auto &socket : sockets) {
        QByteArray buffer;
        const QByteArray reply = readReply(*socket, buffer);
        QVERIFY2(reply.startsWith("HTTP/1.1 200 "), reply.constData());
        const QJsonObject json =
                QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object();
        const int error = json.value("error").toInt(-1);
        if (error == 0)
            ++accepted[json.value("user").toString()];
        else
            QCOMPARE(error, int(ReplyCode::UserTaken));
    }
    // The size shows that no name lost both its attempts, and the next check that none won twice.
    QCOMPARE(accepted.size(), users);
    QVERIFY(std::all_of(accepted.cbegin(), accepted.cend(), [](int n) { return n == 1; }));
    DirectDb direct(dbPath());
    QCOMPARE(direct.column(usersInOrder).size(), users);
    QCOMPARE(direct.column("SELECT COUNT(DISTINCT email) FROM accounts"),
             QStringList { QString::number(users) });
}

// 600 registrations at once with one right code, on 200 connections, then a bystander's with
// a code of its own: the 600 make one key (two at most), one of them is stored and the rest are
// refused as the used code they carry, and the bystander is answered within a second and one
// key's time. The client runs on a thread of its own, so that the server's loop has this one.
void tst_DevServerHttp::burstWithOneCodeMakesOneKey()
{
    // 200 connections with 3 requests each make the 600. The names run from carol0 to carol599
    // (199 * 3 + 2), all different, so a refusal can't come from a taken name.
    constexpr int connections = 200;
    constexpr int perConnection = 3;
    const QString carol = QStringLiteral("carol@example.com");
    const QString dave = QStringLiteral("dave@example.com");
    const QString carolCode = requestCode(carol);
    const QString daveCode = requestCode(dave);
    QList<QByteArray> bursts;
    for (int c = 0; c < connections; ++c) {
        QByteArray requests;
        for (int r = 0; r < perConnection; ++r) {
            const QString user = QStringLiteral("carol%1").arg(c * perConnection + r);
            requests += rawPost("/user_register", "HTTP/1.1", QByteArray(),
                                toJson(registration(user, carol, carolCode)));
        }
        bursts << requests;
    }
    const QByteArray bystander = rawPost("/user_register", "HTTP/1.1", QByteArray(),
                                         toJson(registration("dave", dave, daveCode)));
    // One key is timed on this machine so that the bystander's limit follows its speed instead of
    // being a fixed guess.
    QElapsedTimer keyTimer;
    keyTimer.start();
    QVERIFY(!AccountStore::deriveKey(QStringLiteral("pw-1"), AccountStore::newSalt()).isEmpty());
    const qint64 keyMs = keyTimer.elapsed();
    // Read before the client starts, so that the difference at the end covers the burst and the
    // bystander.
    const qint64 keysBefore = server->keysDerived();

    const quint16 port = quint16(base.port());
    QList<QByteArray> replies;
    QByteArray bystanderReply;
    qint64 bystanderMs = -1;
    QString failure;
    // The lambda writes to locals of the test through references and without a lock. That holds
    // because the test reads them after the thread has finished. Problems are handed back in
    // failure and checked there, since a test macro in here would just return from the lambda.
    std::unique_ptr<QThread> client(QThread::create([&]() {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        // One socket more than connections: the last is the bystander's. All are connected before
        // anything is written, so that the time taken below does not include connecting.
        for (int c = 0; c <= connections; ++c) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, port);
            if (!sockets.back()->waitForConnected(waitMs)) {
                failure = QStringLiteral("connection %1 failed").arg(c);
                return;
            }
        }
        // write() queues the data, and it goes out when readReply() below runs this thread's event
        // loop. The bursts are queued ahead of the bystander's request.
        for (int c = 0; c < connections; ++c)
            sockets.at(c)->write(bursts.at(c));
        QTcpSocket &last = *sockets.back();
        last.write(bystander);
        QElapsedTimer timer;
        timer.start();
        QByteArray buffer;
        bystanderReply = readReply(last, buffer);
        bystanderMs = timer.elapsed();
        // The buffer is emptied for each new connection but kept across its three replies, which
        // may arrive together. A reply that never came is stored as an empty one and fails the
        // check on errors later.
        for (int c = 0; c < connections; ++c) {
            buffer.clear();
            for (int r = 0; r < perConnection; ++r)
                replies << readReply(*sockets.at(c), buffer);
        }
    }));
    QSignalSpy finished(client.get(), &QThread::finished);
    client->start();
    // Waiting through the spy runs this thread's event loop, which the server depends on.
    // QThread::wait() would block it, and the client would get no answers.
    QVERIFY(finished.wait(3 * waitMs));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    // An empty or unreadable reply parses to an empty object and yields -1, which matches no
    // expected result.
    const auto errorIn = [](const QByteArray &reply) {
        const QJsonObject json =
                QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object();
        return json.value("error").toInt(-1);
    };
    QCOMPARE(errorIn(bystanderReply), int(ReplyCode::Ok));
    // With a key time of 80 ms the limit is 1080 ms. Working through a key for each of the 600
    // first would go far beyond that.
    QVERIFY2(bystanderMs <= 1000 + keyMs,
             qPrintable(QStringLiteral("%1 ms, a key %2 ms").arg(bystanderMs).arg(keyMs)));
    QCOMPARE(replies.size(), connections * perConnection);
    int stored = 0;
    for (const QByteArray &reply : std::as_const(replies)) {
        const int error = errorIn(reply);
        if (error == ReplyCode::Ok)
            ++stored;
        else if (error != ReplyCode::CodeUsed)
            QFAIL(qPrintable(QString::fromUtf8(reply).replace("\r\n", " ")));
    }
    QCOMPARE(stored, 1);
    // If the counter rose by 2 in all, the burst made 2 - 1 = 1 key.
    const qint64 burstKeys = server->keysDerived() - keysBefore - 1; // one is the bystander's
    QVERIFY2(burstKeys >= 1 && burstKeys <= 2, qPrintable(QString::number(burstKeys)));
    // Dave and one of the carols.
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder).size(), 2);
}

// Requests sent one after the other on one connection, without waiting, are answered in their
// order, though the registration's key takes far longer than the code request behind it.
void tst_DevServerHttp::repliesKeepTheOrderOfRequests()
{
    const QString bobCode = requestCode(QStringLiteral("bob@example.com"));
    const QString daveCode = requestCode(QStringLiteral("dave@example.com"));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(base.port()));
    QVERIFY(client.waitForConnected(waitMs));
    // A single write puts all three requests on the wire together. The third alone asks to close,
    // so the server must still send the two earlier replies before it ends the connection.
    client.write(rawPost("/user_register", "HTTP/1.1", QByteArray(),
                         toJson(registration("bob", "bob@example.com", bobCode)))
                 + rawPost("/get_varifycode", "HTTP/1.1", QByteArray(),
                           toJson({ { "email", "carol@example.com" } }))
                 + rawPost("/user_register", "HTTP/1.1", "Connection: close\r\n",
                           toJson(registration("dave", "dave@example.com", daveCode))));
    QByteArray buffer;
    // The first call may read several replies at once; the rest wait in buffer for the calls after
    // it. A code reply that overtook the registration would come out here, with carol's address.
    const QByteArray first = readReply(client, buffer);
    QVERIFY2(first.endsWith(R"({"email":"bob@example.com","error":0,"user":"bob"})"),
             first.constData());
    const QByteArray second = readReply(client, buffer);
    QVERIFY2(second.endsWith(R"({"email":"carol@example.com","error":0})"), second.constData());
    const QByteArray third = readReply(client, buffer);
    QVERIFY2(third.contains("\r\nConnection: close\r\n"), third.constData());
    QVERIFY2(third.endsWith(R"({"email":"dave@example.com","error":0,"user":"dave"})"),
             third.constData());
    // The close takes effect after the third reply has been delivered in full.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, waitMs);
}

// The class is declared in a .cpp file, so the moc output for its Q_OBJECT has to be included
// here, after the class definition, for its slots to be found.
QTEST_MAIN(tst_DevServerHttp)
#include "tst_devserver_http.moc"
