#include "httpmgr.h"

#include "global.h"
#include "httpfixture.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QStringList>
#include <QTcpServer>
#include <QTest>

#include <algorithm>

namespace {

// One finished exchange as a signal reported it; mod is -1 for the register module's signal,
// which carries none.
struct Report
{
    int id = 0;
    QString res;
    int err = 0;
    int mod = -1;
    bool operator==(const Report &o) const
    {
        return id == o.id && res == o.res && err == o.err && mod == o.mod;
    }
};

char *toString(const Report &r)
{
    return QTest::toString(QStringLiteral("{id %1, res \"%2\", err %3, mod %4}")
                                   .arg(r.id)
                                   .arg(r.res)
                                   .arg(r.err)
                                   .arg(r.mod));
}

Report reportAt(const QSignalSpy &spy, int i)
{
    const QList<QVariant> &args = spy.at(i);
    Report r;
    r.id = args.at(0).value<ReqId>();
    r.res = args.at(1).toString();
    r.err = args.at(2).value<ErrorCodes>();
    if (args.size() > 3)
        r.mod = args.at(3).value<Modules>();
    return r;
}

// Both signals of the manager, watched from before a request is posted.
struct Spies
{
    QSignalSpy http { HttpMgr::Instance().get(), &HttpMgr::sig_http_finish };
    QSignalSpy reg { HttpMgr::Instance().get(), &HttpMgr::sig_reg_mod_finish };
};

// Gathers the qDebug lines written while it lives.
class DebugCapture final
{
    Q_DISABLE_COPY_MOVE(DebugCapture)

public:
    DebugCapture() : previous(qInstallMessageHandler(&DebugCapture::handle))
    {
        QMutexLocker lock(&mutex);
        captured.clear();
    }
    ~DebugCapture() { qInstallMessageHandler(previous); }

    static QStringList lines()
    {
        QMutexLocker lock(&mutex);
        return captured;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type != QtDebugMsg)
            return;
        QMutexLocker lock(&mutex);
        captured.append(text);
    }

    QtMessageHandler previous;
    static inline QMutex mutex;
    static inline QStringList captured;
};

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

// The manager's own reference and the temporary that asks.
constexpr long idleUseCount = 2;

// Posts one request and waits until it is reported and its reply is gone, after which nothing
// more can be reported for it. The caller checks QTest::currentTestFailed().
void postAndSettle(Spies &spies, const QString &path, const QJsonObject &json, ReqId id,
                   Modules mod = MOD_REGISTER)
{
    HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + path), json, id, mod);
    QVERIFY(spies.http.wait(10000));
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idleUseCount, 10000);
}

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
    void replyIsDestroyedOnceAndReleasesManager();
    void otherModulesGetNoRegisterReport_data();
    void otherModulesGetNoRegisterReport();
    void metaObjectDescribesTheManager();
};

void tst_HttpMgr::cleanup()
{
    // Every reply of a test is gone before the next one starts; the handler of a live reply
    // holds a reference to the manager.
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idleUseCount, 10000);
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
    Spies spies;
    HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + path), json, REQ_VARIFY_CODE,
                                     MOD_REGISTER);
    QVERIFY(spies.http.wait(10000));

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

    ScriptedReply dropped;
    dropped.drop = true;
    const QByteArray chinese = "{\"error\":0,\"user\":\"张三\",\"note\":\"注册成功\"}";

    QTest::newRow("404 with a body")
            << scriptedReply(404, "No Such Page", "page body") << false << int(REQ_REGISTER)
            << QString() << int(CODE_NET_ERROR) << "No Such Page";
    QTest::newRow("500 with a body")
            << scriptedReply(500, "Broken Backend", R"({"error":1})") << false
            << int(REQ_VARIFY_CODE) << QString() << int(CODE_NET_ERROR) << "Broken Backend";
    QTest::newRow("refused connection") << ScriptedReply() << true << int(REQ_REGISTER) << QString()
                                        << int(CODE_NET_ERROR) << "refused";
    QTest::newRow("dropped connection") << dropped << false << int(REQ_VARIFY_CODE) << QString()
                                        << int(CODE_NET_ERROR) << "closed";
    QTest::newRow("empty 200") << scriptedReply(200, "OK", QByteArray()) << false
                               << int(REQ_VARIFY_CODE) << QString() << int(CODE_OK) << QString();
    QTest::newRow("chinese 200") << scriptedReply(200, "OK", chinese) << false << int(REQ_REGISTER)
                                 << QString::fromUtf8(chinese) << int(CODE_OK) << QString();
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

    DebugCapture debug;
    Spies spies;
    postAndSettle(spies, "/user_register", QJsonObject { { "user", "ann" } }, ReqId(id));
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(spies.http.size(), 1);
    QCOMPARE(reportAt(spies.http, 0), (Report { id, res, err, MOD_REGISTER }));
    QCOMPARE(spies.reg.size(), 1);
    QCOMPARE(reportAt(spies.reg, 0), (Report { id, res, err, -1 }));
    if (reply.drop)
        QVERIFY(!fixture.requests().isEmpty());
    else
        QCOMPARE(fixture.requests().size(), refused ? 0 : 1);

    const QStringList lines = DebugCapture::lines();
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

    Spies spies;
    postAndSettle(spies, "/user_register", QJsonObject { { "passwd", "secret" } }, REQ_REGISTER);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(spies.http.size(), 1);
    QCOMPARE(spies.reg.size(), 1);

    if (!sameOrigin) {
        QCOMPARE(other.connectionCount(), 0);
        QCOMPARE(reportAt(spies.http, 0),
                 (Report { REQ_REGISTER, "", CODE_NET_ERROR, MOD_REGISTER }));
        QCOMPARE(origin.requests().size(), 1);
        return;
    }
    QCOMPARE(reportAt(spies.http, 0),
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

    HttpFixture fixture;
    QVERIFY(fixture.start());
    fixture.enqueue(reply);
    server_base_url = fixture.baseUrl();
    DebugCapture debug;
    Spies spies;
    postAndSettle(spies, "/get_varifycode", QJsonObject(), REQ_VARIFY_CODE);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(spies.http.size(), 1);
    QCOMPARE(spies.reg.size(), 1);
    const Report report = reportAt(spies.http, 0);
    QCOMPARE(report.err, accepted ? int(CODE_OK) : int(CODE_NET_ERROR));
    const QString expected = accepted ? QString::fromUtf8(body) : QString();
    QCOMPARE(report.res.size(), expected.size());
    QVERIFY(report.res == expected); // QCOMPARE would print a megabyte on failure
    QCOMPARE(fixture.requests().size(), 1);
    // The log says why a reply was refused.
    const QStringList lines = DebugCapture::lines();
    QCOMPARE(lines.filter(QString::number(HttpMgr::max_reply_bytes)).size(), accepted ? 0 : 1);
}

void tst_HttpMgr::reportsFollowCompletionOrder()
{
    HttpFixture fixture;
    QVERIFY(fixture.start());
    fixture.setHandler([](const RecordedRequest &request) {
        ScriptedReply r;
        r.body = request.path == "/slow" ? "slow answer" : "fast answer";
        // Long enough for the other exchange to go through first, on a connection of its own.
        r.delayMs = request.path == "/slow" ? 1000 : 0;
        return r;
    });
    QSignalSpy received(&fixture, &HttpFixture::requestReceived);
    server_base_url = fixture.baseUrl();
    Spies spies;

    HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + "/slow"), QJsonObject(), REQ_REGISTER,
                                     MOD_REGISTER);
    QVERIFY(received.wait(10000));
    HttpMgr::Instance()->PostHttpReq(QUrl(server_base_url + "/fast"), QJsonObject(),
                                     REQ_VARIFY_CODE, MOD_REGISTER);
    QTRY_COMPARE_WITH_TIMEOUT(spies.http.size(), 2, 10000);

    QCOMPARE(reportAt(spies.http, 0),
             (Report { REQ_VARIFY_CODE, "fast answer", CODE_OK, MOD_REGISTER }));
    QCOMPARE(reportAt(spies.http, 1),
             (Report { REQ_REGISTER, "slow answer", CODE_OK, MOD_REGISTER }));
    QCOMPARE(spies.reg.size(), 2);
    QCOMPARE(reportAt(spies.reg, 0), (Report { REQ_VARIFY_CODE, "fast answer", CODE_OK, -1 }));
    QCOMPARE(reportAt(spies.reg, 1), (Report { REQ_REGISTER, "slow answer", CODE_OK, -1 }));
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
    Spies spies;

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

    QTRY_COMPARE_WITH_TIMEOUT(spies.http.size(), 4, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idleUseCount + 1, 10000);
    // The hung request really waits at the server, on a connection of its own.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(received.cbegin(), received.cend(),
                                         [](const QList<QVariant> &args) {
                                             return args.first().value<RecordedRequest>().path
                                                     == "/hang";
                                         }),
                             10000);
    QCOMPARE(watcher.destructions, QList<int>(4, 1));

    // The hung exchange ends when the server goes away.
    fixture.reset();
    QTRY_COMPARE_WITH_TIMEOUT(spies.http.size(), 5, 10000);
    QCOMPARE(reportAt(spies.http, 4), (Report { REQ_REGISTER, "", CODE_NET_ERROR, MOD_REGISTER }));
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idleUseCount, 10000);
    QCOMPARE(watcher.destructions, QList<int>(5, 1));
    QCOMPARE(spies.http.size(), 5);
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
    QVERIFY(fixture.start());
    fixture.enqueue(reply);
    server_base_url = fixture.baseUrl();
    Spies spies;
    postAndSettle(spies, "/get_varifycode", QJsonObject(), REQ_VARIFY_CODE,
                  static_cast<Modules>(mod));
    if (QTest::currentTestFailed())
        return;

    const QString res = err == CODE_OK ? QString::fromUtf8(reply.body) : QString();
    QCOMPARE(spies.http.size(), 1);
    QCOMPARE(reportAt(spies.http, 0), (Report { REQ_VARIFY_CODE, res, err, mod }));
    // The register report comes from within the same emission, so there is nothing to wait for.
    QCOMPARE(spies.reg.size(), registerReport ? 1 : 0);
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

QTEST_GUILESS_MAIN(tst_HttpMgr)

#include "tst_httpmgr.moc"
