#include "httpmgr.h"

#include "global.h"
#include "httpfixture.h"
#include "streamingfixture.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QStringList>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// A bound for waits that must end, generous for the sanitizer build; not a speed target.
constexpr int waitMs = 60000;

// Sees the replies the manager deletes later and counts how often each is destroyed. A filter
// on the application object sees every event for the objects of the main thread, and a
// reply's deferred deletion is an event delivered to the reply itself, so this observes the
// reply objects without reaching into the manager.
class ReplyWatcher final : public QObject
{
    Q_OBJECT

public:
    ReplyWatcher() { QCoreApplication::instance()->installEventFilter(this); }
    ~ReplyWatcher() override { QCoreApplication::instance()->removeEventFilter(this); }

    QList<int> destructions; // one entry per reply seen, in the order their deletion was due

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::DeferredDelete && qobject_cast<QNetworkReply *>(watched)) {
            const qsizetype index = destructions.size();
            destructions.append(0);
            connect(watched, &QObject::destroyed, this, [this, index] { ++destructions[index]; });
        }
        return false;
    }
};

// A port on which nothing listens: taken from the system, then given back.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// The number at the end of the first line that starts with the prefix, or -1.
int numberAfter(const QByteArray &out, const QByteArray &prefix)
{
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().toInt();
    }
    return -1;
}

// Starts the fixture with one scripted answer and points the client at it.
bool answerOnceWith(HttpFixture &fixture, const ScriptedReply &reply)
{
    if (!fixture.start())
        return false;
    fixture.enqueue(reply);
    server_base_url = fixture.baseUrl();
    return true;
}

} // namespace

class tst_HttpMgr final : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void transport_data();
    void transport();
    void outcomes_data();
    void outcomes();
    void redirects_data();
    void redirects();
    void replySizeCap_data();
    void replySizeCap();
    void reportsFollowCompletionOrder();
    void hungServerHoldsOnlyItsOwnRequest();
    void replyIsDestroyedOnceAndReleasesManager();
    void otherModulesGetNoRegisterReport_data();
    void otherModulesGetNoRegisterReport();
    void metaObjectDescribesTheManager();
    void managerSharesItsOwnership();

    void quittingWithRequestsOpenExitsCleanly();
    void networkThreadEndsBeforeApplication_data();
    void networkThreadEndsBeforeApplication();
};

void tst_HttpMgr::cleanup()
{
    // Every reply of a test is gone before the next one starts; the handler of a live reply
    // holds a reference to the manager.
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idleUseCount, waitMs);
}

void tst_HttpMgr::transport_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("json");
    QTest::addColumn<bool>("multibyte");
    // The body as it must appear on the wire, written out by hand: keys sorted, four spaces
    // per level, UTF-8 unescaped, a closing newline.
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("register") << "/user_register"
                              << QJsonObject { { "user", "ann" },
                                               { "email", "ann@example.com" },
                                               { "passwd", "secret" },
                                               { "confirm", "secret" },
                                               { "varifycode", "4711" } }
                              << false
                              << QByteArray("{\n"
                                            "    \"confirm\": \"secret\",\n"
                                            "    \"email\": \"ann@example.com\",\n"
                                            "    \"passwd\": \"secret\",\n"
                                            "    \"user\": \"ann\",\n"
                                            "    \"varifycode\": \"4711\"\n"
                                            "}\n");
    QTest::newRow("chinese") << "/user_register"
                             << QJsonObject { { "user", QString::fromUtf8("张三") },
                                              { "passwd", QString::fromUtf8("密码123") } }
                             << true
                             << QByteArray("{\n"
                                           "    \"passwd\": \"密码123\",\n"
                                           "    \"user\": \"张三\"\n"
                                           "}\n");
    QTest::newRow("empty object") << "/get_varifycode" << QJsonObject() << false
                                  << QByteArray("{\n}\n");
    QTest::newRow("nested values")
            << "/get_varifycode"
            << QJsonObject { { "email", "b@example.com" },
                             { "tries", 3 },
                             { "tags", QJsonArray { "x", true, QJsonValue() } },
                             { "inner", QJsonObject { { "k", 1.5 } } } }
            << false
            << QByteArray("{\n"
                          "    \"email\": \"b@example.com\",\n"
                          "    \"inner\": {\n"
                          "        \"k\": 1.5\n"
                          "    },\n"
                          "    \"tags\": [\n"
                          "        \"x\",\n"
                          "        true,\n"
                          "        null\n"
                          "    ],\n"
                          "    \"tries\": 3\n"
                          "}\n");
    QTest::newRow("query in path")
            << "/get_varifycode?lang=zh" << QJsonObject { { "email", "c@example.com" } } << false
            << QByteArray("{\n"
                          "    \"email\": \"c@example.com\"\n"
                          "}\n");
}

void tst_HttpMgr::transport()
{
    QFETCH(QString, path);
    QFETCH(QJsonObject, json);
    QFETCH(bool, multibyte);
    QFETCH(QByteArray, wire);

    HttpFixture fixture;
    QVERIFY(fixture.start());
    server_base_url = fixture.baseUrl();
    ReportRecorder reports;
    HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + path), json, REQ_VARIFY_CODE,
                                     MOD_REGISTER);
    QVERIFY(reports.http.wait(waitMs));

    const QByteArray expected = QJsonDocument(json).toJson(QJsonDocument::Indented);
    QCOMPARE(expected.size() > QString::fromUtf8(expected).size(), multibyte);

    QCOMPARE(fixture.requests().size(), 1);
    const RecordedRequest request = fixture.requests().first();
    QVERIFY2(request.raw.startsWith("POST " + path.toUtf8() + " HTTP/1.1\r\n"),
             request.raw.left(80).constData());
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, path.toUtf8());
    QCOMPARE(request.version, QByteArray("HTTP/1.1"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.header("Content-Length"), QByteArray::number(expected.size()));
    QCOMPARE(request.body, expected);
    QCOMPARE(request.body, wire);
    QVERIFY(request.body.contains('\n'));
    QCOMPARE(QJsonDocument::fromJson(request.body).object(), json);
}

void tst_HttpMgr::outcomes_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("res");
    QTest::addColumn<int>("err");
    QTest::addColumn<QString>("debugText"); // empty: no debug line at all

    struct Case
    {
        const char *name;
        ScriptedReply reply;
        bool refused;
        ReqId id;
        QString res;
        ErrorCodes err;
        const char *debugText;
    };
    ScriptedReply dropped;
    dropped.drop = true;
    ScriptedReply midBody;
    midBody.headers = { { "Content-Length", "100" }, { "Connection", "close" } };
    midBody.body = R"({"error":0,"email":")";
    const QByteArray chinese = "{\"error\":0,\"user\":\"张三\",\"note\":\"注册成功\"}";
    const Case cases[] = {
        { "404 with a body",
          scriptedReply(404, "No Such Page", "page body"),
          false,
          REQ_REGISTER,
          {},
          CODE_NET_ERROR,
          "No Such Page" },
        { "500 with a body",
          scriptedReply(500, "Broken Backend", R"({"error":1})"),
          false,
          REQ_VARIFY_CODE,
          {},
          CODE_NET_ERROR,
          "Broken Backend" },
        { "refused connection", {}, true, REQ_REGISTER, {}, CODE_NET_ERROR, "refused" },
        { "dropped connection", dropped, false, REQ_VARIFY_CODE, {}, CODE_NET_ERROR, "closed" },
        { "closed mid-body", midBody, false, REQ_REGISTER, {}, CODE_NET_ERROR, "closed" },
        { "empty 200", scriptedReply(200, "OK"), false, REQ_VARIFY_CODE, {}, CODE_OK, "" },
        { "chinese 200", scriptedReply(200, "OK", chinese), false, REQ_REGISTER,
          QString::fromUtf8(chinese), CODE_OK, "" },
    };
    for (const Case &c : cases) {
        QTest::newRow(c.name) << c.reply << c.refused << int(c.id) << c.res << int(c.err)
                              << QString::fromUtf8(c.debugText);
    }
}

void tst_HttpMgr::outcomes()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(bool, refused);
    QFETCH(int, id);
    QFETCH(QString, res);
    QFETCH(int, err);
    QFETCH(QString, debugText);

    HttpFixture fixture;
    QVERIFY(fixture.start());
    // Every attempt gets the same answer: the client sends a POST again after a drop.
    fixture.setHandler([reply](const RecordedRequest &) { return reply; });
    server_base_url =
            refused ? QStringLiteral("http://127.0.0.1:%1").arg(closedPort()) : fixture.baseUrl();

    LogCapture log;
    ReportRecorder reports;
    postAndSettle(reports, QUrl(server_base_url + "/user_register"),
                  QJsonObject { { "user", "ann" } }, ReqId(id));
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(reports.http.size(), 1);
    QCOMPARE(reports.httpAt(0), (Report { id, res, err, MOD_REGISTER }));
    QCOMPARE(reports.reg.size(), 1);
    QCOMPARE(reports.regAt(0), (Report { id, res, err, -1 }));

    if (!refused)
        QVERIFY(!fixture.requests().isEmpty());
    // A POST should not be sent again behind the caller's back: the server may have acted on
    // it. Qt 6.4 does send it once more when the connection closes before any answer.
    QEXPECT_FAIL("dropped connection", "Qt resends a POST once after an unanswered close",
                 Continue);
    QCOMPARE(fixture.requests().size(), refused ? 0 : 1);

    const QStringList lines = log.debugLines();
    if (debugText.isEmpty()) {
        QCOMPARE(lines, QStringList());
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(debugText, Qt::CaseInsensitive), qPrintable(lines.first()));
    }
}

void tst_HttpMgr::redirects_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<bool>("sameOrigin");
    QTest::addColumn<QByteArray>("method"); // of the request that follows the redirect

    const struct
    {
        int status;
        const char *reason;
        const char *method;
    } kinds[] = {
        { 301, "Moved Permanently", "GET" },   { 302, "Found", "GET" },
        { 303, "See Other", "GET" },           { 307, "Temporary Redirect", "POST" },
        { 308, "Permanent Redirect", "POST" },
    };
    for (bool sameOrigin : { true, false }) {
        for (const auto &k : kinds) {
            QTest::addRow("%d to %s", k.status, sameOrigin ? "the same origin" : "another port")
                    << k.status << QByteArray(k.reason) << sameOrigin << QByteArray(k.method);
        }
    }
}

// The registration body holds the password. Both servers would answer the followed request
// with success, so only the client's refusal can make the cross-origin rows fail.
void tst_HttpMgr::redirects()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(bool, sameOrigin);
    QFETCH(QByteArray, method);

    HttpFixture origin, other;
    QVERIFY(origin.start());
    QVERIFY(other.start());
    const QByteArray target = (sameOrigin ? origin : other).baseUrl().toUtf8() + "/target";
    const ScriptedReply answer = scriptedReply(200, "OK", R"({"error":0,"at":"target"})");
    origin.setHandler([=](const RecordedRequest &request) {
        if (request.path == "/target")
            return answer;
        ScriptedReply redirect = scriptedReply(status, reason);
        redirect.headers.append(qMakePair(QByteArray("Location"), target));
        // Qt 6.4, whatever the policy, sometimes fails a 307 or 308 that it follows on the
        // connection kept open ("Unknown error", the POST sent twice) when the machine is busy.
        redirect.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
        return redirect;
    });
    other.setHandler([=](const RecordedRequest &) { return answer; });
    server_base_url = origin.baseUrl();

    ReportRecorder reports;
    postAndSettle(reports, QUrl(server_base_url + "/user_register"),
                  QJsonObject { { "passwd", "secret" } }, REQ_REGISTER);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(reports.http.size(), 1);
    QCOMPARE(reports.reg.size(), 1);

    if (!sameOrigin) {
        QCOMPARE(other.connectionCount(), 0);
        QCOMPARE(reports.httpAt(0), (Report { REQ_REGISTER, "", CODE_NET_ERROR, MOD_REGISTER }));
        QCOMPARE(origin.requests().size(), 1);
        return;
    }
    QCOMPARE(reports.httpAt(0),
             (Report { REQ_REGISTER, QString::fromUtf8(answer.body), CODE_OK, MOD_REGISTER }));
    QCOMPARE(origin.requests().size(), 2);
    const RecordedRequest first = origin.requests().at(0);
    const RecordedRequest followed = origin.requests().at(1);
    QCOMPARE(followed.path, QByteArray("/target"));
    QCOMPARE(followed.method, method);
    QCOMPARE(followed.body, method == "POST" ? first.body : QByteArray());
}

void tst_HttpMgr::replySizeCap_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<QByteArray>("body"); // as decoded by the client
    QTest::addColumn<bool>("accepted");

    const QByteArray json = R"({"error":0})";
    for (const qint64 size : { HttpMgr::max_reply_bytes, HttpMgr::max_reply_bytes + 1 }) {
        const bool fits = size <= HttpMgr::max_reply_bytes;
        const char *which = fits ? "exactly the cap" : "one byte over";
        const QByteArray padded = json + QByteArray(size - json.size(), ' ');

        QTest::addRow("with length, %s", which)
                << streamedReply(json, size, false) << padded << fits;
        QTest::addRow("chunked, %s", which) << streamedReply(json, size, true) << padded << fits;
        // A few hundred bytes on the wire: the cap is on what the client is left holding.
        ScriptedReply deflated = scriptedReply(200, "OK", qCompress(padded).mid(4));
        deflated.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate")));
        QTest::addRow("deflated, %s once inflated", which) << deflated << padded << fits;
    }
    // Refused on the announced length alone: the client waits for no body byte.
    ScriptedReply announced;
    announced.headers.append(qMakePair(QByteArray("Content-Length"),
                                       QByteArray::number(HttpMgr::max_reply_bytes + 1)));
    QTest::newRow("announced one byte over, no body sent") << announced << QByteArray() << false;
}

void tst_HttpMgr::replySizeCap()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);

    StreamingFixture fixture;
    QVERIFY(answerOnceWith(fixture, reply));
    LogCapture log;
    ReportRecorder reports;
    postAndSettle(reports, QUrl(server_base_url + "/get_varifycode"), QJsonObject(),
                  REQ_VARIFY_CODE);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(reports.http.size(), 1);
    QCOMPARE(reports.reg.size(), 1);
    const Report report = reports.httpAt(0);
    QCOMPARE(report.err, accepted ? int(CODE_OK) : int(CODE_NET_ERROR));
    const QString expected = accepted ? QString::fromUtf8(body) : QString();
    QCOMPARE(report.res.size(), expected.size());
    QVERIFY(report.res == expected); // QCOMPARE would print a megabyte on failure
    QCOMPARE(fixture.requests().size(), 1);
    // The log says why a reply was refused.
    const QStringList lines = log.debugLines();
    QCOMPARE(lines.filter(QString::number(HttpMgr::max_reply_bytes)).size(), accepted ? 0 : 1);
}

void tst_HttpMgr::reportsFollowCompletionOrder()
{
    HttpFixture fixture;
    QVERIFY(fixture.start());
    fixture.setHandler([](const RecordedRequest &request) {
        ScriptedReply r;
        r.body = request.path == "/slow" ? "slow answer" : "fast answer";
        // Held until the other exchange has gone through, on a connection of its own.
        r.hold = request.path == "/slow";
        return r;
    });
    QSignalSpy received(&fixture, &HttpFixture::requestReceived);
    server_base_url = fixture.baseUrl();
    ReportRecorder reports;

    HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + "/slow"), QJsonObject(), REQ_REGISTER,
                                     MOD_REGISTER);
    QVERIFY(received.wait(waitMs));
    HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + "/fast"), QJsonObject(),
                                     REQ_VARIFY_CODE, MOD_REGISTER);
    QTRY_COMPARE_WITH_TIMEOUT(reports.http.size(), 1, waitMs);
    QVERIFY(fixture.release("/slow"));
    QTRY_COMPARE_WITH_TIMEOUT(reports.http.size(), 2, waitMs);

    QCOMPARE(reports.httpAt(0), (Report { REQ_VARIFY_CODE, "fast answer", CODE_OK, MOD_REGISTER }));
    QCOMPARE(reports.httpAt(1), (Report { REQ_REGISTER, "slow answer", CODE_OK, MOD_REGISTER }));
    QCOMPARE(reports.reg.size(), 2);
    QCOMPARE(reports.regAt(0), (Report { REQ_VARIFY_CODE, "fast answer", CODE_OK, -1 }));
    QCOMPARE(reports.regAt(1), (Report { REQ_REGISTER, "slow answer", CODE_OK, -1 }));
}

void tst_HttpMgr::hungServerHoldsOnlyItsOwnRequest()
{
    auto server = std::make_unique<HttpFixture>();
    QVERIFY(server->start());
    ScriptedReply hang;
    hang.hang = true;
    server->enqueue(hang);
    ScriptedReply later;
    later.body = R"({"error":0,"which":"later"})";
    server->enqueue(later);

    ReportRecorder reports;
    QSignalSpy received(server.get(), &HttpFixture::requestReceived);
    const auto post = [&server](const QString &which) {
        HttpMgr::Instance()->PostHttpReq(QUrl(server->baseUrl() + "/" + which),
                                         { { "which", which } }, REQ_VARIFY_CODE, MOD_REGISTER);
    };
    post("hung");
    QVERIFY(received.wait(waitMs));
    post("later");
    QVERIFY(reports.http.wait(waitMs));
    // The later one was sent after the hung one and is answered: nothing has come for the hung
    // one, whose reply still holds the manager once the later one's is gone.
    QCOMPARE(reports.http.size(), 1);
    QCOMPARE(reports.httpAt(0).res, QString::fromLatin1(later.body));
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idleUseCount + 1, waitMs);
    QCOMPARE(reports.http.size(), 1);

    // Once the server is gone the hung one is reported, once, as a failure.
    server.reset();
    QTRY_COMPARE_WITH_TIMEOUT(reports.http.size(), 2, waitMs);
    QCOMPARE(reports.httpAt(1), (Report { REQ_VARIFY_CODE, "", CODE_NET_ERROR, MOD_REGISTER }));
    // With every reply gone nothing more can be reported.
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idleUseCount, waitMs);
    QCOMPARE(reports.http.size(), 2);
    QCOMPARE(reports.reg.size(), 2);
}

// The replies belong to the manager's private access manager, so they are watched from two
// sides: the watcher sees each one's deferred deletion and counts its destruction, and the
// manager's use count shows the handlers going, since a handler's reference is released when
// the reply it is connected to is destroyed, and only then.
void tst_HttpMgr::replyIsDestroyedOnceAndReleasesManager()
{
    auto fixture = std::make_unique<HttpFixture>();
    QVERIFY(fixture->start());
    fixture->setHandler([](const RecordedRequest &request) {
        ScriptedReply r;
        if (request.path == "/missing")
            r = scriptedReply(404, "Not Found", "gone");
        r.drop = request.path == "/drop";
        r.hang = request.path == "/hang";
        return r;
    });
    QSignalSpy received(fixture.get(), &HttpFixture::requestReceived);
    const QString base = fixture->baseUrl();
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    ReplyWatcher watcher;
    ReportRecorder reports;

    const auto post = [](const QString &url) {
        HttpMgr::Instance()->PostHttpReq(QUrl(url), QJsonObject(), REQ_REGISTER, MOD_REGISTER);
    };
    post(base + "/ok");
    post(base + "/missing");
    post(base + "/drop");
    post(nowhere + "/refused");
    post(base + "/hang");
    // Each live reply's handler holds the manager.
    QCOMPARE(HttpMgr::Instance().use_count(), idleUseCount + 5);

    QTRY_COMPARE_WITH_TIMEOUT(reports.http.size(), 4, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idleUseCount + 1, waitMs);
    // The hung request really waits at the server, on a connection of its own.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(received.cbegin(), received.cend(),
                                         [](const QList<QVariant> &args) {
                                             return args.first().value<RecordedRequest>().path
                                                     == "/hang";
                                         }),
                             waitMs);
    QCOMPARE(watcher.destructions, QList<int>(4, 1));

    // The hung exchange ends when the server goes away.
    fixture.reset();
    QTRY_COMPARE_WITH_TIMEOUT(reports.http.size(), 5, waitMs);
    QCOMPARE(reports.httpAt(4), (Report { REQ_REGISTER, "", CODE_NET_ERROR, MOD_REGISTER }));
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idleUseCount, waitMs);
    QCOMPARE(watcher.destructions, QList<int>(5, 1));
    QCOMPARE(reports.http.size(), 5);
}

void tst_HttpMgr::otherModulesGetNoRegisterReport_data()
{
    QTest::addColumn<int>("mod");
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<int>("err");
    QTest::addColumn<bool>("registerReport");

    const ScriptedReply ok = scriptedReply(200, "OK", R"({"error":0})");
    const ScriptedReply missing = scriptedReply(404, "Not Found", "gone");
    QTest::newRow("module 1, success") << 1 << ok << int(CODE_OK) << false;
    QTest::newRow("module 1, failure") << 1 << missing << int(CODE_NET_ERROR) << false;
    QTest::newRow("register module, success") << int(MOD_REGISTER) << ok << int(CODE_OK) << true;
}

void tst_HttpMgr::otherModulesGetNoRegisterReport()
{
    QFETCH(int, mod);
    QFETCH(ScriptedReply, reply);
    QFETCH(int, err);
    QFETCH(bool, registerReport);

    HttpFixture fixture;
    QVERIFY(answerOnceWith(fixture, reply));
    ReportRecorder reports;
    postAndSettle(reports, QUrl(server_base_url + "/get_varifycode"), QJsonObject(),
                  REQ_VARIFY_CODE, static_cast<Modules>(mod));
    if (QTest::currentTestFailed())
        return;

    const QString res = err == CODE_OK ? QString::fromUtf8(reply.body) : QString();
    QCOMPARE(reports.http.size(), 1);
    QCOMPARE(reports.httpAt(0), (Report { REQ_VARIFY_CODE, res, err, mod }));
    // The register report comes from within the same emission, so there is nothing to wait for.
    QCOMPARE(reports.reg.size(), registerReport ? 1 : 0);
}

// The casts by name reach each base part, and the signals describe their enumerations by
// themselves, with nothing registered by hand.
void tst_HttpMgr::metaObjectDescribesTheManager()
{
    HttpMgr *mgr = HttpMgr::Instance().get();
    QCOMPARE(mgr->metaObject()->className(), "HttpMgr");
    QCOMPARE(mgr->qt_metacast("HttpMgr"), static_cast<void *>(mgr));
    QCOMPARE(mgr->qt_metacast("Singleton<HttpMgr>"),
             static_cast<void *>(static_cast<Singleton<HttpMgr> *>(mgr)));
    QCOMPARE(mgr->qt_metacast("std::enable_shared_from_this<HttpMgr>"),
             static_cast<void *>(static_cast<std::enable_shared_from_this<HttpMgr> *>(mgr)));
    QCOMPARE(mgr->qt_metacast("NoSuchClass"), nullptr);

    const QMetaObject *mo = mgr->metaObject();
    const QMetaMethod finish =
            mo->method(mo->indexOfSignal("sig_http_finish(ReqId,QString,ErrorCodes,Modules)"));
    QVERIFY(finish.isValid());
    for (int i : { 0, 2, 3 }) {
        QVERIFY(finish.parameterMetaType(i).isValid());
        QCOMPARE(finish.parameterMetaType(i).sizeOf(), qsizetype(4));
        QVERIFY(finish.parameterMetaType(i).flags() & QMetaType::IsEnumeration);
    }
    QVERIFY(mo->indexOfSignal("sig_reg_mod_finish(ReqId,QString,ErrorCodes)") >= 0);
    QVERIFY(mo->indexOfSlot("slot_http_finish(ReqId,QString,ErrorCodes,Modules)") >= 0);
}

void tst_HttpMgr::managerSharesItsOwnership()
{
    const std::shared_ptr<HttpMgr> manager = HttpMgr::Instance();
    const std::shared_ptr<HttpMgr> self = manager->shared_from_this();
    QCOMPARE(self, manager);
    // One owner group, not a second one that would delete the manager on its own.
    QVERIFY(!self.owner_before(manager) && !manager.owner_before(self));
    QCOMPARE(manager.use_count(), 3);
    QCOMPARE(manager->weak_from_this().lock(), manager);
}

void tst_HttpMgr::quittingWithRequestsOpenExitsCleanly()
{
    const ChildRun run = runChild(QStringLiteral(HTTPMGR_CHILD), { QStringLiteral("busy") });
    QVERIFY2(run.finished, run.shown.constData());
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QVERIFY2(run.exitCode == 0, run.shown.constData());
    QVERIFY2(run.out.contains("quit with 40 requests open"), run.shown.constData());
    QVERIFY2(!hasSanitizerReport(run.err), run.shown.constData());
}

void tst_HttpMgr::networkThreadEndsBeforeApplication_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("request answered") << "answered";
    QTest::newRow("request pending") << "pending";
}

// The manager goes with the statics, after the application object. A network thread still
// running while the application object is destroyed can be handed work then (the server
// closing a kept connection is enough) and crash the process on its way out.
void tst_HttpMgr::networkThreadEndsBeforeApplication()
{
    QFETCH(QString, mode);

    const ChildRun run = runChild(QStringLiteral(HTTPMGR_CHILD), { mode });
    QVERIFY2(run.finished && run.exitCode == 0, run.shown.constData());
    const int during = numberAfter(run.out, "network threads during the exchange: ");
    if (during < 0)
        QSKIP("threads are listed by name on Linux only (see httpmgr_child.cpp)");
    // Seen while the exchange ran, so the count at the end means something.
    QVERIFY2(during >= 1, run.shown.constData());
    const QByteArray why = "a network thread still runs while the application object goes\n";
    QVERIFY2(numberAfter(run.out, "network threads at application end: ") == 0,
             (why + run.shown).constData());
}

VELMORA_TEST_GUILESS_MAIN(tst_HttpMgr)

#include "tst_httpmgr.moc"
