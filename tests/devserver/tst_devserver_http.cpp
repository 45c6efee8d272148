// The development server over HTTP on an OS-chosen port: the API as a client sees it, and
// connections framed, kept, closed, timed out, capped and answered in order.

#include "devserver.h"

#include "accountstore.h"
#include "devservertesting.h"
#include "replycodes.h"
#include "requestframing.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

using namespace DevServerTesting;

namespace {

// The next whole reply taken off the front of buffer (takeReply), or an empty one when it did
// not arrive in time.
QByteArray readReply(QTcpSocket &socket, QByteArray &buffer)
{
    // Bytes that follow the first whole reply stay in the caller's buffer. Tests that read several
    // replies from one connection must therefore pass the same buffer each time, or the start of
    // the next reply is lost.
    QByteArray reply;
    // qWaitFor runs the event loop of the calling thread between attempts. When the server lives
    // in that thread, this is what lets it read the request and write its answer.
    QTest::qWaitFor(
            [&] {
                // The condition is tried once before any waiting, so a reply that already came in
                // along with the previous one is returned at once, even if readAll() adds nothing.
                buffer += socket.readAll();
                reply = takeReply(buffer);
                return !reply.isEmpty();
            },
            waitMs);
    // The result of the wait is not checked here. A time-out shows up as an empty reply, which
    // then fails the caller's own comparison of its start or end.
    return reply;
}

// waitForConnected() blocks without running the event loop, yet it succeeds while the server
// shares this thread: the operating system completes the handshake for a listening socket before
// the server accepts it. The server only learns of the client once the event loop runs again.
bool connectTo(QTcpSocket &client, const QUrl &base)
{
    client.connectToHost(QHostAddress::LocalHost, quint16(base.port()));
    return client.waitForConnected(waitMs);
}

} // namespace

class tst_DevServerHttp : public DevServerFixture
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each data row, not just around each function, so
    // setUp() and tearDown() run for every row. Limits that a test sets on the server are
    // therefore set inside the test body, after setUp().
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void api_data();
    void api();
    void storageFailureKeepsTheCode();
    void closesWhenAsked_data();
    void closesWhenAsked();
    void framing_data();
    void framing();
    void headerNameBytes_data();
    void headerNameBytes();
    void expectContinue_data();
    void expectContinue();
    void headIsAnsweredWithoutABody();
    void trickleMeetsItsDeadline_data();
    void trickleMeetsItsDeadline();
    void roomAtTheCap_data();
    void roomAtTheCap();
    void rapidRegistrations_data();
    void rapidRegistrations();
    void manyRegistrationsAtOnce();
    void burstWithOneCodeMakesOneKey();
    void repliesKeepTheOrderOfRequests();
    void refusalWaitsForTheRepliesBeforeIt();
};

void tst_DevServerHttp::api_data()
{
    // The columns must be added in the order in which the loop at the end streams the members of a
    // Case, and with the same types. Qt Test matches values to columns by position.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("codeFor");
    QTest::addColumn<bool>("aliceExists");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("replyEmail");
    QTest::addColumn<QString>("replyUser");

    // The last two members have default values, so rows that expect a refusal can stop after the
    // error number. A row that leaves replyUser empty but succeeds is a request for a code, and
    // api() then checks that no account was added.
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
    // The body keeps the placeholder as text because no code exists while the rows are built.
    // api() asks for the code when the row runs and puts it in.
    const auto bobReg = [&](const QString &user, const QString &passwd, const QString &confirm) {
        return toJson(registration(user, bob, passwd, confirm, atCode));
    };
    const auto email = [](const QString &text) { return toJson({ { "email", text } }); };
    // "@example.com" has 12 characters, so 242 letters before it make an address of exactly 254,
    // the longest one accepted. The row after it uses 243 letters, which makes 255, and expects
    // TooLong.
    const QString longest = QString(242, 'a') + "@example.com";
    // Padded with an extra member to exactly the limit, and one byte past it.
    const auto padded = [&](qsizetype size) {
        // The body is measured with an empty "pad" member already in place, so its quotes, name
        // and comma are counted. Each 'x' then adds exactly one byte. "@CODE@" is six characters
        // long, so putting a six-digit code in its place leaves the size as padded.
        QJsonObject o = registration("bob", bob, atCode);
        o.insert("pad", QString());
        const qsizetype missing = size - toJson(o).size();
        o.insert("pad", QString(missing, 'x'));
        return toJson(o);
    };
    using namespace ReplyCode;

    // The rows show how refusals are split. A well-formed request whose values are not acceptable
    // gets status 200 and an error number. A body of the wrong shape gets 400, and a wrong path,
    // method or size gets 404, 405 or 413. Many refused registrations still ask for a valid code
    // first, so that the defect named by the row is what is left to refuse.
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
        { "code, two dots in the domain", post, code, email("victim@example..com"), "", false, 200,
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
        { "register, empty name before a tag", post, reg,
          toJson(registration("bob", "+bob@example.com", atCode)), "", false, 200, BadEmail },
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
    for (const Case &c : cases) {
        // The order here is the order of the addColumn() calls above; a new member needs a change
        // in both places and a QFETCH in api().
        QTest::newRow(c.name) << c.method << c.path << c.body << c.codeFor << c.aliceExists
                              << c.status << c.error << c.replyEmail << c.replyUser;
    }
}

// Each row runs in the same steps: bring the server into the wanted state, put the real code into
// the body, note the stored users, send the request, then compare the reply and the stored users.
// A refusal must leave the accounts as they were, and an accepted registration must add exactly
// one.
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

    // Registering alice uses up one code for her address. Rows such as "address taken" then ask
    // for another code for the same address, which needs the fixture's clock moved on by the
    // reissue interval.
    if (aliceExists) {
        const QString code = requestCode(QStringLiteral("alice@example.com"));
        QCOMPARE(tryRegister(registration("alice", "alice@example.com", code)), 0);
        now += VerificationCodes::reissueIntervalMs; // for a second code for alice
    }
    // Rows without codeFor send their body untouched, so a registration there carries a literal
    // code or the unreplaced placeholder.
    if (!codeFor.isEmpty()) {
        const QString code = requestCode(codeFor);
        QVERIFY(!code.isEmpty());
        // The wrong code is the right one plus one, wrapped and padded to six digits. It has a
        // valid form and still never equals the right one: 012345 becomes 012346, and 999999
        // becomes 000000.
        const QString wrong =
                QStringLiteral("%1").arg((code.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
        // Replacing does nothing in a body that lacks the placeholder, so both replacements can
        // run for every row that has a code.
        body.replace("@CODE@", code.toUtf8());
        body.replace("@WRONG@", wrong.toUtf8());
    }
    // The accounts are read from the database through a connection of the test's own, so the check
    // does not depend on what the server says it stored.
    DirectDb direct(dbPath());
    QVERIFY2(direct.isOpen(), qPrintable(direct.error));
    const QStringList usersBefore = direct.column(usersInOrder);

    QNetworkReply *reply = send(nam, base.resolved(QUrl(path)), method, body);
    // The spy is attached before control goes back to the event loop, where the reply finishes, so
    // the signal cannot be missed.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(waitMs));
    const HttpResult r = resultOf(reply);
    // deleteLater() frees the reply only when the event loop runs again. Nothing below runs it, so
    // reading the Allow header from the reply further down is still valid.
    reply->deleteLater();

    QCOMPARE(r.status, status);
    if (status == 405)
        QCOMPARE(reply->rawHeader("Allow"), QByteArray("POST"));
    // The type is checked first because toInt() gives 0 for a missing member, and 0 is the number
    // for success.
    QVERIFY2(r.json.value("error").isDouble(), QJsonDocument(r.json).toJson().constData());
    QCOMPARE(r.json.value("error").toInt(), error);
    // The row, and so the reply, agrees with the table of codes.
    QVERIFY(ReplyCode::isCode(error));
    QCOMPARE(r.status, ReplyCode::statusOf(ReplyCode::Code(error)));
    const QStringList usersAfter = direct.column(usersInOrder);
    // A query that failed both times could give two empty lists, which would pass for an unchanged
    // table. The error text rules that out.
    QVERIFY2(direct.error.isEmpty(), qPrintable(direct.error));
    // A refusal has to carry a text for the user and must not have changed the table, whatever
    // stage it was refused at.
    if (error != 0) {
        QVERIFY(!r.json.value("message").toString().isEmpty());
        QCOMPARE(usersAfter, usersBefore);
        return;
    }
    QCOMPARE(r.json.value("email").toString(), replyEmail);
    if (!replyUser.isEmpty()) {
        QCOMPARE(r.json.value("user").toString(), replyUser);
        // The new name is expected at the end of the list, so the query has to give the order of
        // registration, not of the alphabet. With alice stored first and "aaron" registered after
        // her, the list must be alice, aaron.
        QCOMPARE(usersAfter, usersBefore + QStringList { replyUser });
    } else {
        // A request for a code succeeds without touching the accounts, even though its reply also
        // reports an address.
        QCOMPARE(usersAfter, usersBefore);
    }
}

void tst_DevServerHttp::storageFailureKeepsTheCode()
{
    // One code serves both attempts below. If the failed attempt had used it up, the second would
    // be refused, and nothing in this test asks for another.
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    QVERIFY(!code.isEmpty());
    // The spy counts from before the failure to the end, so it shows both that the failure was
    // reported once and that the later success reported nothing.
    QSignalSpy failures(server.get(), &DevServer::storageFailed);
    const QUrl url = base.resolved(QUrl("/user_register"));
    const QJsonObject bob = registration("bob", "bob@example.com", code);

    // Renaming the table makes the insert fail inside the database while the file and the
    // connection stay usable, and renaming it back undoes this completely. renameTable() gives an
    // empty string on success, otherwise the comparison prints its text.
    QCOMPARE(renameTable(dbPath(), "accounts", "gone"), QString());
    HttpResult r = postOver(nam, url, bob);
    QCOMPARE(r.status, 500);
    QCOMPARE(r.json.value("error"), int(ReplyCode::StorageFailure));
    QVERIFY(!r.json.value("message").toString().isEmpty());
    QCOMPARE(failures.count(), 1);
    // The signal carries the database's own message. The client is checked only for a non-empty
    // message, so the two texts need not be the same.
    QCOMPARE(failures.at(0).at(0).toString(), QStringLiteral("no such table: accounts"));

    // The failure did not spend the code.
    QCOMPARE(renameTable(dbPath(), "gone", "accounts"), QString());
    // The very same body is sent again, code included. Status 200 here can only mean that the code
    // still counted as unused.
    r = postOver(nam, url, bob);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value("error"), int(ReplyCode::Ok));
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "bob" });
    QCOMPARE(failures.count(), 1);
}

void tst_DevServerHttp::closesWhenAsked_data()
{
    // The rows fix one rule: HTTP/1.1 stays open unless the Connection header lists "close", in
    // any case and at any position, while HTTP/1.0 closes even when it asks for keep-alive.
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("inPieces"); // the request written a few bytes at a time
    QTest::addColumn<bool>("closes");
    QTest::newRow("HTTP/1.1") << QByteArray("HTTP/1.1") << QByteArray() << false << false;
    QTest::newRow("HTTP/1.1, keep-alive")
            << QByteArray("HTTP/1.1") << QByteArray("Connection: keep-alive\r\n") << false << false;
    QTest::newRow("HTTP/1.1, close")
            << QByteArray("HTTP/1.1") << QByteArray("Connection: close\r\n") << false << true;
    QTest::newRow("HTTP/1.1, close among other tokens, in capitals")
            << QByteArray("HTTP/1.1") << QByteArray("connection: Keep-Alive, CLOSE\r\n") << false
            << true;
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0") << QByteArray() << false << true;
    // Sent in pieces, the version reaches the server split over several reads, so the decision to
    // close must rest on the whole request line and not on the first bytes that arrived.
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
    server->setConnectionLimits(0, 60 * 60 * 1000);
    QTcpSocket client;
    QVERIFY(connectTo(client, base));

    const QByteArray request = rawPost("/get_varifycode", version, headers,
                                       toJson({ { "email", "bob@example.com" } }));
    if (inPieces) {
        // Each round hands five bytes to the system and then runs the event loop, so the server
        // sees a growing, incomplete request. Without flush() and processEvents() the pieces would
        // pile up in the client's buffer and go out together. mid() cuts the last piece short when
        // fewer than five bytes are left.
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
    // The members of the reply come in alphabetical order, so "error" is last in a reply that has
    // only an address besides it.
    QVERIFY2(reply.endsWith("\"error\":0}"), reply.constData());
    // The header must be there exactly when the server is going to close, so that a client can
    // rely on it before it sends another request.
    QCOMPARE(reply.contains("\r\nConnection: close\r\n"), closes);
    if (closes) {
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, waitMs);
        return;
    }
    // Still open: a second request on it is answered.
    client.write(rawPost("/get_varifycode", version, headers,
                         toJson({ { "email", "carol@example.com" } })));
    // The same buffer is passed on, so anything the server sent beyond the first reply would show
    // up here instead of being dropped. A different address is used because a second code for one
    // address has to wait for the reissue interval.
    const QByteArray second = readReply(client, buffer);
    QVERIFY2(second.endsWith("\"email\":\"carol@example.com\",\"error\":0}"), second.constData());
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

void tst_DevServerHttp::framing_data()
{
    // One write holds everything the row sends, so requests that follow each other are pipelined:
    // the later ones are already there before the first is answered.
    QTest::addColumn<QByteArray>("sent"); // all at once
    // The third word says whether that reply announces the end of the connection. The column after
    // this one says whether the connection really ends, and in each row it agrees with the word of
    // the last reply.
    QTest::addColumn<QStringList>("replies"); // "STATUS ERROR close|keep", in order
    QTest::addColumn<bool>("closes");

    // Rows that send more than one request give each its own address. A second code for the same
    // address would have to wait for the reissue interval and could not be expected to succeed.
    const auto post = [](const QByteArray &version, const QByteArray &headers,
                         const char *email = "bob@example.com") {
        return rawPost("/get_varifycode", version, headers, toJson({ { "email", email } }));
    };
    const FramingRequests framed;
    const QByteArray &json = framed.json;
    const QByteArray &head = framed.head;
    const auto headOf = [&](qsizetype size) { return framed.headOf(size); };
    const auto chunked = [&](const QByteArray &chunks) { return framed.chunked(chunks); };
    const auto hex = &FramingRequests::hex;
    const QByteArray ok = "200 0 keep";
    // Refusals for size or framing all end in "close". After them the server has no reliable point
    // at which the next request starts, so it cannot go on reading the same connection.
    const QString headTooLarge = QStringLiteral("431 %1 close").arg(ReplyCode::HeadTooLarge);
    const QString bodyTooLarge = QStringLiteral("413 %1 close").arg(ReplyCode::BodyTooLarge);
    const QString bad = QStringLiteral("400 %1 close").arg(ReplyCode::BadRequest);
    const qsizetype most = DevServer::maxBodyBytes;

    // The limit itself is still accepted; the next row adds one byte and is refused. The pair pins
    // down on which side of the limit the comparison falls.
    QTest::newRow("head of 16 KiB")
            << headOf(RequestFraming::maxHeadBytes) << QStringList { ok } << false;
    QTest::newRow("head past 16 KiB")
            << headOf(RequestFraming::maxHeadBytes + 1) << QStringList { headTooLarge } << true;
    // No line end ever comes, so the server has to count bytes while the line is still unfinished.
    // Waiting for the end of the head before checking its size would leave this request without an
    // answer.
    QTest::newRow("header line without an end")
            << head + "X-Pad: " + QByteArray(20000, 'p') << QStringList { headTooLarge } << true;
    // Blank lines before a request line are skipped, as a later row shows, but they count towards
    // the head's limit. Otherwise a client could send them for ever without reaching it.
    QTest::newRow("blank lines without an end")
            << QByteArray(20000, '\n') << QStringList { headTooLarge } << true;
    // The body is never sent, so a reply can only come if the announced length alone is enough to
    // refuse.
    QTest::newRow("length past 16 KiB, body not sent")
            << head + "Content-Length: " + QByteArray::number(most + 1) + "\r\n\r\n"
            << QStringList { bodyTooLarge } << true;
    // 4294967296 is 2 to the power of 32 and would become 0 if it were kept in 32 bits. The
    // request would then look like one with an empty body.
    QTest::newRow("length of 4 GB") << head + "Content-Length: 4294967296\r\n\r\n"
                                    << QStringList { bodyTooLarge } << true;
    // Thirty digits do not fit into 64 bits either. A number too large to hold must count as a
    // body that is too large, not as a malformed length.
    QTest::newRow("length of 30 digits")
            << head + "Content-Length: " + QByteArray(30, '9') + "\r\n\r\n"
            << QStringList { bodyTooLarge } << true;
    // The body is split after five bytes, so the server has to join two chunks before the JSON can
    // be parsed. The chunk of size 0 and the blank line end the request.
    QTest::newRow("chunked") << chunked(hex(5) + "\r\n" + json.left(5) + "\r\n"
                                        + hex(json.size() - 5) + "\r\n" + json.mid(5)
                                        + "\r\n0\r\n\r\n")
                             << QStringList { ok } << false;
    // An extension after the size and a trailer field after the last chunk are read past. The
    // connection stays usable, which shows that the trailer was consumed up to its blank line.
    QTest::newRow("chunked, extensions and trailers") << chunked(
            hex(json.size()) + " ; name=value\r\n" + json + "\r\n0\r\nX-Trailer: t\r\n\r\n")
                                                      << QStringList { ok } << false;
    QTest::newRow("chunk past 16 KiB, data not sent")
            << chunked(hex(most + 1) + "\r\n") << QStringList { bodyTooLarge } << true;
    // With a limit of 16384 bytes, the two chunks of 8192 fill it exactly and are still allowed.
    // The size line "1" would bring the total to 16385, and the refusal has to come from that
    // line, as its data is not sent.
    QTest::newRow("chunks adding up past 16 KiB")
            << chunked(hex(most / 2) + "\r\n" + QByteArray(most / 2, 'x') + "\r\n" + hex(most / 2)
                       + "\r\n" + QByteArray(most / 2, 'x') + "\r\n1\r\n")
            << QStringList { bodyTooLarge } << true;
    // Each repeat carries one byte of data and five bytes of framing: the digit and two line ends.
    // For 4096 bytes, 4096 / 5 + 1 is 820 repeats, so 4100 bytes of framing around only 820 bytes
    // of body. The limit reached is the one for framing, though the reply is the same as for a
    // large body.
    QTest::newRow("chunk framing past 4 KiB") << chunked(
            QByteArray("1\r\n \r\n").repeated(RequestFraming::maxChunkFramingBytes / 5 + 1))
                                              << QStringList { bodyTooLarge } << true;
    // The two headers give two different ends. By the length the body would be "5", CR, LF, "he";
    // by the chunks it would be "hello". Choosing either could make the rest of the bytes look
    // like another request.
    QTest::newRow("length and chunked") << head
                    + "Content-Length: 5\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                                        << QStringList { bad } << true;
    QTest::newRow("two lengths") << head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"
                                 << QStringList { bad } << true;
    // A length is made of decimal digits only, so the "0x" prefix is not read as a base and the
    // number is not cut off at the "x".
    QTest::newRow("length not a number") << head + "Content-Length: 0x10\r\n\r\n"
                                         << QStringList { bad } << true;
    QTest::newRow("gzip coding") << head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"
                                 << QStringList { bad } << true;
    // A line that starts with a blank would continue the value of the header before it. Such
    // folding is refused as a whole instead of being joined.
    QTest::newRow("folded header") << head + "X-A: a\r\n b\r\nContent-Length: 0\r\n\r\n"
                                   << QStringList { bad } << true;
    QTest::newRow("HTTP/2.0") << post("HTTP/2.0", {}) << QStringList { bad } << true;
    QTest::newRow("no version") << QByteArray("POST /get_varifycode\r\n\r\n") << QStringList { bad }
                                << true;
    // An empty line before the request line is skipped. The row after this one checks that the
    // version is still taken from the request line itself and not from the first line received.
    QTest::newRow("blank line before HTTP/1.1")
            << "\r\n" + post("HTTP/1.1", {}) << QStringList { ok } << false;
    QTest::newRow("blank line before HTTP/1.0")
            << "\r\n" + post("HTTP/1.0", {}) << QStringList { "200 0 close" } << true;
    // The version counts for each request separately: the first is answered with the connection
    // kept, the second closes it although the connection began with HTTP/1.1.
    QTest::newRow("HTTP/1.0 after HTTP/1.1")
            << post("HTTP/1.1", {}) + post("HTTP/1.0", {}, "dave@example.com")
            << QStringList { ok, "200 0 close" } << true;
    QTest::newRow("close after keep-alive") << post("HTTP/1.1", "Connection: keep-alive\r\n")
                    + post("HTTP/1.1", "Connection: close\r\n", "dave@example.com")
                                            << QStringList { ok, "200 0 close" } << true;
    // The good request has to be answered first, although the refusal of the second is already
    // certain when both arrive together.
    QTest::newRow("refusal after a good request")
            << post("HTTP/1.1", {}) + head + "Content-Length: 99999\r\n\r\n"
            << QStringList { ok, bodyTooLarge } << true;

    // One rule for every line end: LF, with an optional CR right before it.
    const auto lfOnly = [](QByteArray request) { return request.replace("\r\n", "\n"); };
    // One body in two chunks with a trailer, kept apart from its head, so that several rows can
    // change its line ends or its version without building it again.
    const QByteArray chunks = hex(5) + "\r\n" + json.left(5) + "\r\n" + hex(json.size() - 5)
            + "\r\n" + json.mid(5) + "\r\n0\r\nX-Trailer: t\r\n\r\n";
    QTest::newRow("LF alone at every line end")
            << lfOnly("\r\n" + post("HTTP/1.1", {})) << QStringList { ok } << false;
    QTest::newRow("chunked, LF alone at every line end")
            << lfOnly(chunked(chunks)) << QStringList { ok } << false;
    // Only the line end after the first chunk's data is changed, so the two kinds are mixed within
    // one body. The request behind it shows that the server kept count: a single byte of drift
    // would spoil its request line.
    QTest::newRow("chunked, one chunk's data ended by LF alone")
            << chunked(QByteArray(chunks).replace(json.left(5) + "\r\n", json.left(5) + "\n"))
                    + post("HTTP/1.1", {}, "dave@example.com")
            << QStringList { ok, ok } << false;
    // A CR counts as part of a line end only directly before an LF. Anywhere else it is refused,
    // since another reader of the same bytes might take it for a line end.
    QTest::newRow("CR alone inside a header value")
            << head + "X-A: a\rb\r\nContent-Length: 0\r\n\r\n"
            << QStringList { bad } << true;
    QTest::newRow("CR alone before a line's CRLF") << head + "X-A: a\r\r\nContent-Length: 0\r\n\r\n"
                                                   << QStringList { bad } << true;
    QTest::newRow("CR alone in the request line")
            << QByteArray("POST /get_varifycode HTTP/1.1\r\r\nHost: 127.0.0.1\r\n\r\n")
            << QStringList { bad } << true;
    // Five bytes of data must be followed by LF or CR LF. Here a second CR stands in between, so
    // the chunk does not end where its size says.
    QTest::newRow("CR alone after a chunk's data")
            << chunked(hex(5) + "\r\n" + json.left(5) + "\r\r\n0\r\n\r\n") << QStringList { bad }
            << true;
    // The extension itself would be allowed, as an earlier row shows. What is refused here is the
    // lone CR in front of it.
    QTest::newRow("CR alone in a chunk size line")
            << chunked(hex(5) + "\r;x\r\n" + json.left(5) + "\r\n0\r\n\r\n") << QStringList { bad }
            << true;
    // A blank before ";" is accepted in the row with extensions, but a blank with nothing after it
    // is not. The two rows together fix where blanks may stand in a size line.
    QTest::newRow("blank before a chunk size's end")
            << chunked(hex(5) + " \r\n" + json.left(5) + "\r\n0\r\n\r\n") << QStringList { bad }
            << true;
    // Names are tokens, and nothing stands between a name and its colon.
    QTest::newRow("blank before a header's colon") << head + "X-A : a\r\nContent-Length: 0\r\n\r\n"
                                                   << QStringList { bad } << true;
    // The NUL is appended as a character, because inside a string literal it would end the text
    // and the rest of the request would be missing.
    QTest::newRow("NUL in a header value")
            << head + "X-A: a" + '\0' + "b\r\nContent-Length: 0\r\n\r\n"
            << QStringList { bad } << true;
    // Trailer fields follow the same rule for names as header fields, so the parentheses are
    // refused even though the body before them is complete.
    QTest::newRow("trailer name not a token")
            << chunked(hex(json.size()) + "\r\n" + json + "\r\n0\r\nX(t): t\r\n\r\n")
            << QStringList { bad } << true;
    QTest::newRow("HTTP/0.9") << post("HTTP/0.9", {}) << QStringList { bad } << true;
    QTest::newRow("HTTP/1.2") << post("HTTP/1.2", {}) << QStringList { bad } << true;
    QTest::newRow("HTTP/1.9") << post("HTTP/1.9", {}) << QStringList { bad } << true;
    QTest::newRow("version in lower case") << post("http/1.1", {}) << QStringList { bad } << true;
    QTest::newRow("two blanks after the method")
            << QByteArray("POST  /get_varifycode HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            << QStringList { bad } << true;
    // Methods are compared with their case, so "post" is a different method. It is still a
    // well-formed request, which is why the connection is kept after the 405.
    QTest::newRow("method in lower case")
            << QByteArray(post("HTTP/1.1", {})).replace("POST", "post")
            << QStringList { "405 17 keep" } << false;
    // The replacement swaps the target inside an otherwise valid request, so each row below
    // differs from an accepted one only in its target.
    const auto withTarget = [&](const QByteArray &target) {
        return QByteArray(post("HTTP/1.1", {})).replace("/get_varifycode", target);
    };
    QTest::newRow("absolute target")
            << withTarget("http://127.0.0.1/get_varifycode") << QStringList { ok } << false;
    // The path is taken out of the full address, its query dropped. Port 9 is accepted although
    // the server listens on another one, and the scheme is compared without regard to case.
    QTest::newRow("absolute target with a port and query, scheme in capitals")
            << withTarget("HTTP://127.0.0.1:9/get_varifycode?a=b") << QStringList { ok } << false;
    // The query runs from the first question mark to the end, so a slash or a second question mark
    // in it does not change the path.
    QTest::newRow("query") << withTarget("/get_varifycode?a=b/c?d") << QStringList { ok } << false;
    // "%65" stands for "e", so decoding would turn this into a known path. The 404 shows that the
    // path is compared as it was sent, while the connection is kept because the request itself is
    // well formed.
    QTest::newRow("path not percent-decoded")
            << withTarget("/get_varifycod%65") << QStringList { "404 16 keep" } << false;
    QTest::newRow("target not a path")
            << withTarget("get_varifycode") << QStringList { bad } << true;
    QTest::newRow("asterisk target") << withTarget("*") << QStringList { bad } << true;
    QTest::newRow("absolute target of another scheme")
            << withTarget("ftp://127.0.0.1/get_varifycode") << QStringList { bad } << true;
    QTest::newRow("absolute target with user information")
            << withTarget("http://u@127.0.0.1/get_varifycode") << QStringList { bad } << true;
    QTest::newRow("target with a fragment")
            << withTarget("/get_varifycode#top") << QStringList { bad } << true;
    // "%g0" has no two hexadecimal digits and makes the target malformed, hence 400 and a close. A
    // valid escape, as in the row with "%65", only leads to an unknown path.
    QTest::newRow("target with a broken escape")
            << withTarget("/get_varifycode%g0") << QStringList { bad } << true;
    // Host: one in every HTTP/1.1 request, at most one in HTTP/1.0.
    QTest::newRow("HTTP/1.1 without Host")
            << QByteArray(post("HTTP/1.1", {})).replace("Host: 127.0.0.1\r\n", "")
            << QStringList { bad } << true;
    // rawPost() already writes a Host header, so the one added here is the second.
    QTest::newRow("two Hosts") << post("HTTP/1.1", "Host: 127.0.0.2\r\n") << QStringList { bad }
                               << true;
    QTest::newRow("Host not a host")
            << QByteArray(post("HTTP/1.1", {})).replace("Host: 127.0.0.1", "Host: a/b")
            << QStringList { bad } << true;
    QTest::newRow("HTTP/1.0 without Host")
            << QByteArray(post("HTTP/1.0", {})).replace("Host: 127.0.0.1\r\n", "")
            << QStringList { "200 0 close" } << true;
    // Chunked bodies came with HTTP/1.1. Under HTTP/1.0 the header is refused and not ignored,
    // because ignoring it would leave the chunks to be read as the next request.
    QTest::newRow("transfer coding in HTTP/1.0")
            << QByteArray(chunked(chunks)).replace("HTTP/1.1", "HTTP/1.0") << QStringList { bad }
            << true;
    // Upgrade is not taken up: the requests after it are read as requests.
    QTest::newRow("Upgrade to WebSocket, then two requests")
            << post("HTTP/1.1",
                    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
                    + post("HTTP/1.1", {}, "dave@example.com")
                    + post("HTTP/1.1", {}, "erin@example.com")
            << QStringList { ok, ok, ok } << false;
}

// Requests as they come off the wire: whole ones are answered, ones past a limit or that cannot
// be framed are refused before their body is read, and each request's own version and
// Connection header decide whether the connection stays.
void tst_DevServerHttp::framing()
{
    QFETCH(QByteArray, sent);
    QFETCH(QStringList, replies);
    QFETCH(bool, closes);
    // The idle time-out is one hour, so a connection that closes within the wait was closed
    // because of what was sent.
    server->setConnectionLimits(0, 60 * 60 * 1000);
    QTcpSocket client;
    QVERIFY(connectTo(client, base));
    client.write(sent);

    QByteArray buffer;
    // The replies are taken one at a time from one buffer, so a reply that is missing, added or
    // out of order fails at its own place in the list.
    for (const QString &expected : std::as_const(replies)) {
        const QStringList want = expected.split(' ');
        const QByteArray reply = readReply(client, buffer);
        // With true as its second argument repliesIn() adds the word "close" or "keep".
        // expectContinue() calls it without and compares only status and error.
        QCOMPARE(repliesIn(reply, true), QStringList { expected });
        // The body starts four bytes after the start of the blank line's "\r\n\r\n".
        const QJsonObject json =
                QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object();
        if (want.at(1) != "0")
            QVERIFY(!json.value("message").toString().isEmpty());
        // The row, and so the reply, agrees with the table of codes.
        QVERIFY(ReplyCode::isCode(want.at(1).toInt()));
        QCOMPARE(want.at(0).toInt(), ReplyCode::statusOf(ReplyCode::Code(want.at(1).toInt())));
    }
    if (closes) {
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, waitMs);
        // Nothing may follow the last expected reply. Bytes left in the buffer would mean that the
        // server had gone on to answer what came after a refusal or after a request that asked to
        // close.
        QCOMPARE(buffer + client.readAll(), QByteArray());
        return;
    }
    // A further request proves more than an open socket does: it is answered correctly only if the
    // server stopped reading the earlier ones at exactly the right byte.
    client.write(rawPost("/get_varifycode", "HTTP/1.1", {},
                         toJson({ { "email", "carol@example.com" } })));
    const QByteArray last = readReply(client, buffer);
    QVERIFY2(last.endsWith("\"email\":\"carol@example.com\",\"error\":0}"), last.constData());
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

void tst_DevServerHttp::headerNameBytes_data()
{
    QTest::addColumn<int>("byte");
    // All 256 values are tried, 0x00 to 0xff, so no byte is left to assumption. The row's name is
    // the byte in two hexadecimal digits, which makes a failing one easy to find.
    for (int b = 0; b < 256; ++b)
        QTest::newRow(qPrintable(QStringLiteral("0x%1").arg(b, 2, 16, QLatin1Char('0')))) << b;
}

// A header name "X?Y" with each byte in the middle, on a request whose body is a whole request
// of its own, and another request behind it. Only a name of RFC 9110's token bytes is taken (a
// colon ends the name "X" there, its value then "Y: a"); then the body is only a body and the
// request behind is answered. Any other byte is refused, and nothing after it runs: neither the
// hidden request nor the one behind.
void tst_DevServerHttp::headerNameBytes()
{
    QFETCH(int, byte);
    const char c = char(byte);
    // 62 letters and digits and 15 signs make 77 accepted bytes. The letters are compared as ASCII
    // ranges, so bytes from 0x80 up fall outside whether char is signed or not.
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || (c != '\0' && QByteArray("!#$%&'*+-.^_`|~").contains(c));
    server->setConnectionLimits(0, 60 * 60 * 1000);
    const QByteArray hidden = rawPost("/get_varifycode", "HTTP/1.1", {},
                                      toJson({ { "email", "hidden@example.com" } }));
    const QByteArray behind = rawPost("/get_varifycode", "HTTP/1.1", {},
                                      toJson({ { "email", "behind@example.com" } }));
    QTcpSocket client;
    QVERIFY(connectTo(client, base));
    // The byte is put in through a QByteArray of length one, so that NUL is carried like any other
    // value.
    client.write(rawPost("/get_varifycode", "HTTP/1.1", "X" + QByteArray(1, c) + "Y: a\r\n", hidden)
                 + behind);
    QByteArray buffer;
    const QByteArray first = readReply(client, buffer);
    // The 400 in this branch comes from the body: it begins with "POST" and is no JSON. The error
    // number is what tells it from the 400 for a bad head, and the connection survives it.
    if (token || c == ':') {
        QVERIFY2(first.startsWith("HTTP/1.1 400 "), first.constData());
        QVERIFY2(first.contains(R"("error":1,)"), first.constData()); // the body is no JSON
        const QByteArray second = readReply(client, buffer);
        QVERIFY2(second.endsWith(R"({"email":"behind@example.com","error":0})"),
                 second.constData());
    } else {
        // LF and CR end up here too. With LF the header line is just "X" without a colon, and with
        // CR there is a CR in the middle of a line; both count as a malformed head.
        QVERIFY2(first.startsWith("HTTP/1.1 400 "), first.constData());
        QVERIFY2(first.contains(R"("error":26,)"), first.constData());
        QVERIFY(first.contains("\r\nConnection: close\r\n"));
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, waitMs);
        QCOMPARE(buffer + client.readAll(), QByteArray());
        // lastCode holds the codes by address, so an address missing from it was never given one.
        // This catches a request that was carried out even if its reply was never sent.
        QVERIFY(!lastCode.contains("behind@example.com"));
    }
    // This holds for both branches: whether the outer head is accepted or refused, the body must
    // not run as a request.
    QVERIFY(!lastCode.contains("hidden@example.com"));
}

void tst_DevServerHttp::expectContinue_data()
{
    QTest::addColumn<QByteArray>("head"); // with "Expect: 100-continue"
    QTest::addColumn<QByteArray>("body"); // sent once "100 Continue" came, if it is to come
    QTest::addColumn<bool>("continues");
    QTest::addColumn<bool>("behindRegistration"); // pipelined behind a slow reply
    QTest::addColumn<QString>("reply"); // "STATUS ERROR"

    const QByteArray json = toJson({ { "email", "bob@example.com" } });
    const QByteArray head = "POST /get_varifycode HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Expect: 100-continue\r\n";
    const QByteArray length = "Content-Length: " + QByteArray::number(json.size()) + "\r\n\r\n";
    // The chunk's size is written in hexadecimal, unlike the decimal length above.
    const QByteArray chunks = QByteArray::number(json.size(), 16) + "\r\n" + json + "\r\n0\r\n\r\n";
    QTest::newRow("length") << head + length << json << true << false << "200 0";
    QTest::newRow("chunked") << head + "Transfer-Encoding: chunked\r\n\r\n"
                             << chunks << true << false << "200 0";
    QTest::newRow("in capitals")
            << QByteArray(head + length).replace("100-continue", "100-Continue") << json << true
            << false << "200 0";
    // The registration in front is slow because a key has to be derived for it. The row checks
    // that "100 Continue" does not overtake its reply, which a client would otherwise take for the
    // wrong request.
    QTest::newRow("behind a registration") << head + length << json << true << true << "200 0";
    QTest::newRow("length past 16 KiB: refused at once")
            << head + "Content-Length: " + QByteArray::number(DevServer::maxBodyBytes + 1)
                    + "\r\n\r\n"
            << QByteArray() << false << false
            << QStringLiteral("413 %1").arg(ReplyCode::BodyTooLarge);
    // With a length of 0 there is nothing to wait for, so no "100 Continue" is due. The 400 is the
    // usual answer to an empty body.
    QTest::newRow("no body: answered at once")
            << head + "Content-Length: 0\r\n\r\n"
            << QByteArray() << false << false << QStringLiteral("400 %1").arg(ReplyCode::BadJson);
}

// A client that asks whether to send its body is told to go on once the head is in and within
// the limits, after any reply before it and before its own; or refused at once.
void tst_DevServerHttp::expectContinue()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(bool, continues);
    QFETCH(bool, behindRegistration);
    QFETCH(QString, reply);
    QTcpSocket client;
    QVERIFY(connectTo(client, base));
    // This stays empty unless the row wants a registration in front, so one write below serves
    // both cases.
    QByteArray before;
    if (behindRegistration) {
        // The code is fetched over another connection before anything is written here, so the
        // registration can succeed and its reply is known in advance.
        const QString code = requestCode(QStringLiteral("carol@example.com"));
        before = rawPost("/user_register", "HTTP/1.1", {},
                         toJson(registration("carol", "carol@example.com", code)));
    }
    client.write(before + head);
    QByteArray buffer;
    if (behindRegistration) {
        const QByteArray registered = readReply(client, buffer);
        QVERIFY2(registered.endsWith(R"("error":0,"user":"carol"})"), registered.constData());
    }
    if (continues) {
        // The interim reply has no body and counts as a whole reply of its own. The body is sent
        // only after it has arrived, so a server that waited for the body first would make this
        // read time out.
        const QByteArray interim = readReply(client, buffer);
        QCOMPARE(interim, QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
        client.write(body);
    }
    // For rows that do not continue, this is the first thing read, so an unwanted "100 Continue"
    // would be found here and fail the comparison.
    QCOMPARE(repliesIn(readReply(client, buffer)), QStringList { reply });
}

// A reply to HEAD says the length of the body it would have, and has none: the next reply
// follows its head at once.
void tst_DevServerHttp::headIsAnsweredWithoutABody()
{
    QTcpSocket client;
    QVERIFY(connectTo(client, base));
    client.write("HEAD /get_varifycode HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                 + rawPost("/get_varifycode", "HTTP/1.1", {},
                           toJson({ { "email", "bob@example.com" } })));
    QByteArray buffer;
    // The bytes are collected as they come and not split by reply. A reader that went by the
    // Content-Length of 45 would take the first 45 bytes of the next reply for the missing body.
    // The only closing brace expected is the last byte of the second reply.
    QVERIFY(QTest::qWaitFor(
            [&]() {
                buffer += client.readAll();
                return buffer.endsWith("}");
            },
            waitMs));
    const qsizetype end = buffer.indexOf("\r\n\r\n") + 4;
    const QByteArray head = buffer.left(end);
    QVERIFY2(head.startsWith("HTTP/1.1 405 Method Not Allowed\r\n"), head.constData());
    QVERIFY2(head.contains("\r\nContent-Length: 45\r\n"), head.constData());
    QVERIFY2(head.contains("\r\nAllow: POST\r\n"), head.constData());
    // The second status line must stand right where the first head ends. Any body sent for HEAD
    // would push it further back.
    QVERIFY2(buffer.mid(end).startsWith("HTTP/1.1 200 OK\r\n"), buffer.constData());
    QVERIFY2(buffer.endsWith(R"({"email":"bob@example.com","error":0})"), buffer.constData());
}

void tst_DevServerHttp::trickleMeetsItsDeadline_data()
{
    QTest::addColumn<bool>("inBody"); // the head sent whole, the body a byte at a time
    QTest::newRow("head") << false;
    QTest::newRow("body") << true;
}

// A byte every 50 ms keeps no request alive past its deadline, whatever the idle time-out.
void tst_DevServerHttp::trickleMeetsItsDeadline()
{
    QFETCH(bool, inBody);
    // One second is short enough for a test and still leaves room for about twenty bytes at one
    // every 50 ms.
    constexpr int requestMs = 1000;
    server->setConnectionLimits(0, 60 * 60 * 1000);
    server->setRequestTimeout(requestMs);
    QTcpSocket client;
    QVERIFY(connectTo(client, base));
    // 400 blanks at one byte every 50 ms take 20 seconds, so in both rows the deadline passes long
    // before the request is complete.
    const QByteArray request = rawPost("/get_varifycode", "HTTP/1.1", {}, QByteArray(400, ' '));
    qsizetype at = 0;
    // In the "body" row the head is sent whole and the counter starts behind it, so the trickle
    // consists of body bytes alone. In the "head" row it starts at the first byte of the request
    // line.
    if (inBody) {
        at = request.indexOf("\r\n\r\n") + 4;
        client.write(request.left(at));
    }
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, &client, [&]() {
        // Once the server has closed, the timer may fire again before it is destroyed. The check
        // on the state keeps it from writing to a closed socket and from moving the counter on.
        if (at < request.size() && client.state() == QAbstractSocket::ConnectedState)
            client.write(request.mid(at++, 1));
    });
    QElapsedTimer clock;
    clock.start();
    trickle.start(50);

    QByteArray buffer;
    const QByteArray reply = readReply(client, buffer);
    QVERIFY2(reply.startsWith("HTTP/1.1 408 "), reply.constData());
    QVERIFY2(reply.endsWith(QByteArray::number(ReplyCode::RequestTimeout)
                            + ",\"message\":\"the request took longer than 1000 ms\"}"),
             reply.constData());
    // The reply must not come early either. The test's clock starts after the connection is made,
    // so the server may have begun counting sooner; 100 ms are allowed for that.
    QVERIFY2(clock.elapsed() >= requestMs - 100, QByteArray::number(clock.elapsed()).constData());
    // Some of the request is still unsent, so the 408 is an answer to an incomplete request.
    QVERIFY(at < request.size());
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, waitMs);
}

void tst_DevServerHttp::roomAtTheCap_data()
{
    // The connections at the cap, oldest first: i(dle after a request), u(nfinished request),
    // f(resh: nothing sent yet), k(eeping up: an unfinished request of 4 KB so far).
    QTest::addColumn<QByteArray>("others");
    QTest::addColumn<int>("closed"); // which of them makes room
    QTest::newRow("idle ones: the longest idle") << QByteArray("iii") << 0;
    QTest::newRow("an idle one before unfinished ones") << QByteArray("uiu") << 1;
    QTest::newRow("unfinished ones: the longest unfinished") << QByteArray("uuu") << 0;
    QTest::newRow("an idle one before a fresh one") << QByteArray("fui") << 2;
    // The fresh connection has sent nothing and is the oldest, so it is furthest behind. Having no
    // request begun does not make it count as idle, nor does it protect it.
    QTest::newRow("a fresh one counts from its start") << QByteArray("fu") << 0;
    // At 500 bytes a second, the 4000 bytes of padding are worth eight seconds. The first
    // connection is thus ahead of its pace, and the younger one with only a few bytes makes room
    // instead.
    QTest::newRow("the one furthest behind, not the oldest") << QByteArray("ku") << 1;
}

// At the cap a new client is answered: a connection that sits between requests, or failing that
// the one furthest behind 500 bytes a second on an unfinished request, is closed to make room.
// No time-out could have done it.
void tst_DevServerHttp::roomAtTheCap()
{
    QFETCH(QByteArray, others);
    QFETCH(int, closed);
    // The cap is set to exactly the number of connections the row opens, so they all fit and the
    // next one does not.
    server->setConnectionLimits(int(others.size()), 60 * 60 * 1000);
    // Sockets cannot be copied or moved, so the vector holds pointers. That also keeps the
    // reference to each client valid within its round when the vector grows.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (const char kind : std::as_const(others)) {
        held.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket &client = *held.back();
        QVERIFY(connectTo(client, base));
        // Waiting for the server to count each connection before opening the next one fixes their
        // ages in the order of the letters, on which the expected choice depends.
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), int(held.size()), waitMs);
        if (kind == 'u' || kind == 'k') {
            // The head breaks off in the middle of the Host value, without a line end, so the
            // request stays unfinished for the rest of the test. 'f' sends nothing and needs no
            // branch.
            client.write("POST /get_varifycode HTTP/1.1\r\nHost: 1");
            if (kind == 'k')
                client.write("\r\nX-Pad: " + QByteArray(4000, 'a'));
            QVERIFY(client.waitForBytesWritten(waitMs));
        } else if (kind == 'i') {
            // Each idle connection uses its own address, so its code request succeeds. The reply
            // is read to the end, which guarantees that the connection sits between two requests
            // when the cap is reached.
            client.write(
                    rawPost("/get_varifycode", "HTTP/1.1", {},
                            toJson({ { "email",
                                       QStringLiteral("idle%1@example.com").arg(held.size()) } })));
            QByteArray buffer;
            QVERIFY(!readReply(client, buffer).isEmpty());
        }
    }
    const HttpResult r = postOver(nam, base.resolved(QUrl("/get_varifycode")),
                                  { { "email", "bob@example.com" } });
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value("error"), int(ReplyCode::Ok));
    // Exactly the expected connection has to go, and all the others must still be open, so closing
    // more than needed fails as well.
    for (int i = 0; i < int(held.size()); ++i) {
        if (i == closed)
            QTRY_COMPARE_WITH_TIMEOUT(held.at(i)->state(), QAbstractSocket::UnconnectedState,
                                      waitMs);
        else
            QCOMPARE(held.at(i)->state(), QAbstractSocket::ConnectedState);
    }
    // One connection was closed and one was added: with three held and a cap of three, 3 - 1 + 1
    // is three again. The new client's connection is kept open by its manager and counts.
    QCOMPARE(server->openConnections(), int(others.size()));
}

void tst_DevServerHttp::rapidRegistrations_data()
{
    QTest::addColumn<bool>("oneAddress"); // all with one address and code, or one each
    QTest::addColumn<int>("refusal");
    // All six registrations use the name "carol", so in the first row the five late ones have both
    // a used code and a taken name. The expected CodeUsed fixes which of the two is reported. In
    // the second row each code is unused, and the name is the only conflict.
    QTest::newRow("one address, one code") << true << int(ReplyCode::CodeUsed);
    QTest::newRow("an address and code each") << false << int(ReplyCode::UserTaken);
}

void tst_DevServerHttp::rapidRegistrations()
{
    QFETCH(bool, oneAddress);
    QFETCH(int, refusal);
    // QNetworkAccessManager opens up to six connections to one host at a time, so six requests can
    // all be under way together without any being queued in the client.
    constexpr int count = 6;
    QList<QByteArray> bodies;
    for (int i = 0; i < count; ++i) {
        const QString email = oneAddress ? QStringLiteral("carol@example.com")
                                         : QStringLiteral("carol%1@example.com").arg(i);
        // With one address only the first round asks for a code. A second request would come
        // within the reissue interval, so the later rounds take the code that was already issued.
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
        // A reply without an error number counts as -1, so it cannot be mistaken for the accepted
        // one.
        const int error = r.json.value("error").toInt(-1);
        if (error == 0)
            ++accepted;
        else
            QCOMPARE(error, refusal);
    }
    // The requests run side by side, so which one wins is left open. What must hold is that
    // exactly one does, in the reply and in the table.
    QCOMPARE(accepted, 1);
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder), QStringList { "carol" });
}

// Many registrations at once, each on its own connection, every user name twice with two
// addresses: one of each pair is stored and the other refused as taken, though the keys are
// made side by side. More wait for the hashing threads than the idle time-out allows, and they
// are still answered: a connection waiting for its reply is not idle.
void tst_DevServerHttp::manyRegistrationsAtOnce()
{
    // The number grows with the machine's processors, so that there are always more registrations
    // than threads to hash them. With 8 threads this makes 64 names and 128 requests.
    const int users = 8 * QThread::idealThreadCount();
    server->setConnectionLimits(0, 200);
    QList<QByteArray> requests;
    for (int i = 0; i < 2 * users; ++i) {
        const QString email = QStringLiteral("many%1@example.com").arg(i);
        // Requests i and i + users share a name but not an address: with 64 names, requests 0 and
        // 64 are both "user0". Each has its own code, so a taken name is the only reason left for
        // a refusal.
        requests << rawPost("/user_register", "HTTP/1.1", QByteArray(),
                            toJson(registration(QStringLiteral("user%1").arg(i % users), email,
                                                requestCode(email))));
    }
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const QByteArray &request : std::as_const(requests)) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        // There is no wait for the connection. The socket keeps the written bytes until it is
        // connected, so all requests are started before the event loop runs and reach the server
        // close together.
        sockets.back()->connectToHost(QHostAddress::LocalHost, quint16(base.port()));
        sockets.back()->write(request);
    }
    QHash<QString, int> accepted;
    // The replies are read in the order of the sockets, but each wait serves all of them: while
    // one reply is awaited, the others are received into their own sockets.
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
    // As many names as expected and each accepted exactly once: checking only the total would let
    // one name stored twice hide another that was refused twice.
    QCOMPARE(accepted.size(), users);
    QVERIFY(std::all_of(accepted.cbegin(), accepted.cend(), [](int n) { return n == 1; }));
    DirectDb direct(dbPath());
    // The table is checked as well, since two replies could each be right on their own while the
    // rows stored behind them are not.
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
    constexpr int connections = 200;
    constexpr int perConnection = 3;
    const QString carol = QStringLiteral("carol@example.com");
    const QString dave = QStringLiteral("dave@example.com");
    // Both codes are fetched before the burst, so the time measured for the bystander covers its
    // registration alone.
    const QString carolCode = requestCode(carol);
    const QString daveCode = requestCode(dave);
    QList<QByteArray> bursts;
    for (int c = 0; c < connections; ++c) {
        QByteArray requests;
        for (int r = 0; r < perConnection; ++r) {
            // The names run from carol0 to carol599, since 199 * 3 + 2 is 599. All are different,
            // so no request in the burst can be refused for a taken name, and the shared code is
            // what decides.
            const QString user = QStringLiteral("carol%1").arg(c * perConnection + r);
            requests += rawPost("/user_register", "HTTP/1.1", QByteArray(),
                                toJson(registration(user, carol, carolCode)));
        }
        bursts << requests;
    }
    const QByteArray bystander = rawPost("/user_register", "HTTP/1.1", QByteArray(),
                                         toJson(registration("dave", dave, daveCode)));
    // One key is derived here to measure what it costs on this machine. The bystander's limit adds
    // that time, so slow hardware does not fail the test.
    QElapsedTimer keyTimer;
    keyTimer.start();
    QVERIFY(!AccountStore::deriveKey(QStringLiteral("pw-1"), AccountStore::newSalt()).isEmpty());
    const qint64 keyMs = keyTimer.elapsed();
    // The count is taken just before the burst, and only the difference is used later, so keys
    // made earlier do not matter.
    const qint64 keysBefore = server->keysDerived();

    const quint16 port = quint16(base.port());
    // The client's thread fills these variables and this thread reads them only after it has
    // finished, so they need no lock.
    QList<QByteArray> replies;
    QByteArray bystanderReply;
    qint64 bystanderMs = -1;
    QString failure;
    std::unique_ptr<QThread> client(QThread::create([&]() {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        // The loop runs one past the number of burst connections: the 201st socket is the
        // bystander's. All are connected before anything is sent, so the burst is not spread out
        // by the time connecting takes.
        for (int c = 0; c <= connections; ++c) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, port);
            if (!sockets.back()->waitForConnected(waitMs)) {
                // The check macros would only return from this function and not end the test, so a
                // failure is noted here and reported after the thread has ended.
                failure = QStringLiteral("connection %1 failed").arg(c);
                return;
            }
        }
        // The bursts are queued before the bystander's request, which puts it behind them. The
        // data goes out while the first readReply() runs this thread's event loop.
        for (int c = 0; c < connections; ++c)
            sockets.at(c)->write(bursts.at(c));
        QTcpSocket &last = *sockets.back();
        last.write(bystander);
        QElapsedTimer timer;
        timer.start();
        QByteArray buffer;
        bystanderReply = readReply(last, buffer);
        bystanderMs = timer.elapsed();
        for (int c = 0; c < connections; ++c) {
            // Each connection starts with an empty buffer, and its three replies are then taken
            // from the same one, as they may arrive together.
            buffer.clear();
            for (int r = 0; r < perConnection; ++r)
                replies << readReply(*sockets.at(c), buffer);
        }
    }));
    // The spy is attached before the thread starts, so even a thread that ends at once, for
    // example after a failed connection, is noticed.
    QSignalSpy finished(client.get(), &QThread::finished);
    client->start();
    // Waiting by signal keeps this thread's event loop running, and the server needs it to answer.
    // Blocking on the thread itself would stop the server, and the client would wait in vain.
    QVERIFY(finished.wait(3 * waitMs));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    const auto errorIn = [](const QByteArray &reply) {
        const QJsonObject json =
                QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object();
        return json.value("error").toInt(-1);
    };
    QCOMPARE(errorIn(bystanderReply), int(ReplyCode::Ok));
    // If the 600 each cost a key, the bystander would have to wait behind all of them. The limit
    // of one second plus a key's time only holds when the requests with the used code are not
    // hashed one by one.
    QVERIFY2(bystanderMs <= 1000 + keyMs,
             qPrintable(QStringLiteral("%1 ms, a key %2 ms").arg(bystanderMs).arg(keyMs)));
    // This counts attempts, as readReply() also gives an empty reply on a time-out. Such a reply
    // yields -1 in the loop below and fails there.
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
    // A second key is tolerated because two requests may both be under way before the first has
    // used the code. Without any sharing the figure would be about 600.
    const qint64 burstKeys = server->keysDerived() - keysBefore - 1; // one is the bystander's
    QVERIFY2(burstKeys >= 1 && burstKeys <= 2, qPrintable(QString::number(burstKeys)));
    // The two accounts are dave's and the one carol name that won, whichever of the 600 that was.
    QCOMPARE(DirectDb(dbPath()).column(usersInOrder).size(), 2);
}

// Requests sent one after the other on one connection, without waiting, are answered in their
// order, though the registration's key takes far longer than the code request behind it.
void tst_DevServerHttp::repliesKeepTheOrderOfRequests()
{
    // The codes are fetched first over another connection, so that the three requests below can go
    // out in a single write.
    const QString bobCode = requestCode(QStringLiteral("bob@example.com"));
    const QString daveCode = requestCode(QStringLiteral("dave@example.com"));
    QTcpSocket client;
    QVERIFY(connectTo(client, base));
    client.write(rawPost("/user_register", "HTTP/1.1", QByteArray(),
                         toJson(registration("bob", "bob@example.com", bobCode)))
                 + rawPost("/get_varifycode", "HTTP/1.1", QByteArray(),
                           toJson({ { "email", "carol@example.com" } }))
                 + rawPost("/user_register", "HTTP/1.1", "Connection: close\r\n",
                           toJson(registration("dave", "dave@example.com", daveCode))));
    QByteArray buffer;
    // The code request needs no key and could be ready first. Reading the registration's reply
    // here shows that the server held the faster answer back.
    const QByteArray first = readReply(client, buffer);
    QVERIFY2(first.endsWith(R"({"email":"bob@example.com","error":0,"user":"bob"})"),
             first.constData());
    const QByteArray second = readReply(client, buffer);
    QVERIFY2(second.endsWith(R"({"email":"carol@example.com","error":0})"), second.constData());
    const QByteArray third = readReply(client, buffer);
    // The last request asks to close, and it is also a slow one. The connection must stay up until
    // its key is made and its reply is sent.
    QVERIFY2(third.contains("\r\nConnection: close\r\n"), third.constData());
    QVERIFY2(third.endsWith(R"({"email":"dave@example.com","error":0,"user":"dave"})"),
             third.constData());
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, waitMs);
}

// A request refused on arrival behind one whose reply takes long: the reply still comes, then the
// refusal, then the close.
void tst_DevServerHttp::refusalWaitsForTheRepliesBeforeIt()
{
    const QString code = requestCode(QStringLiteral("bob@example.com"));
    QTcpSocket client;
    QVERIFY(connectTo(client, base));
    // The second request announces 99999 bytes and sends none, so the server can refuse it from
    // its head while the key for the first is still being made. Closing at that moment would lose
    // bob's reply, although his account is stored.
    client.write(rawPost("/user_register", "HTTP/1.1", {},
                         toJson(registration("bob", "bob@example.com", code)))
                 + "POST /user_register HTTP/1.1\r\nContent-Length: 99999\r\n\r\n");
    QByteArray buffer;
    const QByteArray first = readReply(client, buffer);
    QVERIFY2(first.endsWith(R"({"email":"bob@example.com","error":0,"user":"bob"})"),
             first.constData());
    const QByteArray second = readReply(client, buffer);
    QVERIFY2(second.startsWith("HTTP/1.1 413 "), second.constData());
    QVERIFY2(second.contains(R"("error":15)"), second.constData());
    // The close comes after both replies were read in full, so the refusal ends the connection
    // without cutting off what was sent before it.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, waitMs);
}

// The test class is declared in a source file and not in a header, so its generated moc code has
// to be included here, after the class is complete. Without that include the slots are not found
// and the program does not link.
VELMORA_TEST_MAIN(tst_DevServerHttp)
#include "tst_devserver_http.moc"
