#include "httpmgr.h"

#include "global.h"
#include "httpfixture.h"

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {

// Bounds for waits that must end; none of them is a speed target.
constexpr int waitMs = 60000;

struct Report
{
    ReqId id = REQ_VARIFY_CODE;
    QString res;
    ErrorCodes err = CODE_OK;
};

// Every report of the manager's general signal, and how many the register module got.
class Reports final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Reports)

public:
    Reports()
    {
        connect(HttpMgr::Instance().get(), &HttpMgr::sig_http_finish, this,
                [this](ReqId id, const QString &res, ErrorCodes err, Modules mod) {
                    if (mod == MOD_REGISTER)
                        all.append({ id, res, err });
                });
        connect(HttpMgr::Instance().get(), &HttpMgr::sig_reg_mod_finish, this,
                [this] { ++registerModule; });
    }
    ~Reports() override = default;

    QList<Report> all;
    int registerModule = 0;
};

void post(const QString &url, const QJsonObject &body, ReqId id = REQ_VARIFY_CODE)
{
    HttpMgr::Instance()->PostHttpReq(QUrl(url), body, id, MOD_REGISTER);
}

// Posts one request and waits until its reply is gone, after which no further report can come.
// The caller checks QTest::currentTestFailed().
void postOnce(const QString &url, const Reports &reports, ReqId id = REQ_VARIFY_CODE)
{
    QSignalSpy finished(HttpMgr::Instance().get(), &HttpMgr::sig_http_finish);
    const long idle = HttpMgr::Instance().use_count();
    post(url, { { "email", "a@b.cn" } }, id);
    QVERIFY(finished.wait(waitMs));
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idle, waitMs);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(reports.all.size(), 1);
}

QJsonObject objectOf(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

bool hasSanitizerReport(const QByteArray &log)
{
    return log.contains("ERROR: AddressSanitizer") || log.contains("ERROR: LeakSanitizer")
            || log.contains("runtime error:");
}

} // namespace

class tst_HttpMgrLoad final : public QObject
{
    Q_OBJECT

private slots:
    void thousandRequestsInFlight();
    void hungServerHoldsOnlyItsOwnRequest();
    void brokenReplies_data();
    void brokenReplies();
    void largeReplies_data();
    void largeReplies();
    void hugeStreamedReplyIsCutOff_data();
    void hugeStreamedReplyIsCutOff();
    void quittingWithRequestsOpenExitsCleanly();
};

void tst_HttpMgrLoad::thousandRequestsInFlight()
{
    constexpr int count = 1000;
    HttpFixture server;
    QVERIFY(server.start());
    // The answer names the request it answers, taken from both its path and its body.
    server.setHandler([](const RecordedRequest &request) {
        ScriptedReply r;
        const QJsonObject body = objectOf(request.body);
        r.body = QJsonDocument(QJsonObject { { "error", 0 },
                                             { "path", QString::fromLatin1(request.path) },
                                             { "seq", body.value("seq") } })
                         .toJson(QJsonDocument::Compact);
        return r;
    });

    Reports reports;
    const std::shared_ptr<HttpMgr> manager = HttpMgr::Instance();
    const long idle = manager.use_count();
    QHash<int, ReqId> posted;
    for (int i = 0; i < count; ++i) {
        const ReqId id = i % 2 ? REQ_REGISTER : REQ_VARIFY_CODE;
        posted.insert(i, id);
        post(server.baseUrl() + QStringLiteral("/load/%1").arg(i), { { "seq", i } }, id);
    }
    // All are open at once, and each holds the manager until its reply is gone.
    QCOMPARE(manager.use_count(), idle + count);
    QCOMPARE(reports.all.size(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(reports.all.size(), count, waitMs);
    QCOMPARE(reports.registerModule, count);
    QSet<int> seen;
    for (const Report &r : std::as_const(reports.all)) {
        QCOMPARE(r.err, CODE_OK);
        const QJsonObject answer = objectOf(r.res.toUtf8());
        const int seq = answer.value("seq").toInt(-1);
        QVERIFY2(posted.contains(seq), qPrintable(r.res));
        QCOMPARE(answer.value("path").toString(), QStringLiteral("/load/%1").arg(seq));
        QCOMPARE(r.id, posted.value(seq));
        QVERIFY2(!seen.contains(seq), qPrintable(QStringLiteral("%1 reported twice").arg(seq)));
        seen.insert(seq);
    }
    QCOMPARE(server.requests().size(), count);
    QTRY_COMPARE_WITH_TIMEOUT(manager.use_count(), idle, waitMs);
    QCOMPARE(reports.all.size(), count);
}

void tst_HttpMgrLoad::hungServerHoldsOnlyItsOwnRequest()
{
    auto server = std::make_unique<HttpFixture>();
    QVERIFY(server->start());
    ScriptedReply hang;
    hang.hang = true;
    server->enqueue(hang);
    ScriptedReply later;
    later.body = R"({"error":0,"which":"later"})";
    server->enqueue(later);

    Reports reports;
    QSignalSpy received(server.get(), &HttpFixture::requestReceived);
    QSignalSpy finished(HttpMgr::Instance().get(), &HttpMgr::sig_http_finish);
    const long idle = HttpMgr::Instance().use_count();
    post(server->baseUrl() + "/hung", { { "which", "hung" } });
    QVERIFY(received.wait(waitMs));
    post(server->baseUrl() + "/later", { { "which", "later" } });
    QVERIFY(finished.wait(waitMs));
    // The later one was sent after the hung one and is answered: nothing has come for the hung
    // one, whose reply still holds the manager once the later one's is gone.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(reports.all.size(), 1);
    QCOMPARE(reports.all.at(0).res, QString::fromLatin1(later.body));
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idle + 1, waitMs);
    QCOMPARE(reports.all.size(), 1);

    // Once the server is gone the hung one is reported, once, as a failure.
    server.reset();
    QTRY_COMPARE_WITH_TIMEOUT(reports.all.size(), 2, waitMs);
    QCOMPARE(reports.all.at(1).id, REQ_VARIFY_CODE);
    QCOMPARE(reports.all.at(1).err, CODE_NET_ERROR);
    QCOMPARE(reports.all.at(1).res, QString());
    // With every reply gone nothing more can be reported.
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idle, waitMs);
    QCOMPARE(finished.size(), 2);
    QCOMPARE(reports.registerModule, 2);
}

void tst_HttpMgrLoad::brokenReplies_data()
{
    QTest::addColumn<ScriptedReply>("reply");

    ScriptedReply midBody;
    midBody.headers = { { "Content-Length", "100" }, { "Connection", "close" } };
    midBody.body = R"({"error":0,"email":")";
    QTest::newRow("closed mid-body") << midBody;

    ScriptedReply dropped;
    dropped.drop = true;
    QTest::newRow("closed before answering") << dropped;
}

void tst_HttpMgrLoad::brokenReplies()
{
    QFETCH(ScriptedReply, reply);
    HttpFixture server;
    QVERIFY(server.start());
    // Every attempt gets the same, should the request be sent again.
    server.setHandler([reply](const RecordedRequest &) { return reply; });

    Reports reports;
    postOnce(server.baseUrl() + "/broken", reports, REQ_REGISTER);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(reports.all.at(0).id, REQ_REGISTER);
    QCOMPARE(reports.all.at(0).err, CODE_NET_ERROR);
    QCOMPARE(reports.all.at(0).res, QString());
    QCOMPARE(reports.registerModule, 1);
    // A POST should not be sent again behind the caller's back: the server may have acted on
    // it. Qt 6.4 does send it once more when the connection closes before any answer.
    QEXPECT_FAIL("closed before answering", "Qt resends a POST once after an unanswered close",
                 Continue);
    QCOMPARE(server.requests().size(), 1);
}

void tst_HttpMgrLoad::largeReplies_data()
{
    QTest::addColumn<qsizetype>("size"); // at most this many bytes
    QTest::addColumn<bool>("delivered");

    QTest::newRow("up to the cap") << qsizetype(HttpMgr::max_reply_bytes) << true;
    QTest::newRow("32 MiB") << qsizetype(32 * 1024 * 1024) << false;
}

void tst_HttpMgrLoad::largeReplies()
{
    QFETCH(qsizetype, size);
    QFETCH(bool, delivered);

    // A reply up to the cap arrives whole, and text cut across reads (three-byte characters do
    // not divide the chunks) decodes as sent; a larger one is refused and its connection closed.
    const QByteArray head = R"({"error":0,"pad":")";
    const QByteArray tail = R"("})";
    const QByteArray unit = "验";
    const qsizetype units = (size - head.size() - tail.size()) / unit.size();
    ScriptedReply huge;
    huge.body = head + unit.repeated(units) + tail;

    HttpFixture server;
    QVERIFY(server.start());
    server.enqueue(huge);
    Reports reports;
    postOnce(server.baseUrl() + "/huge", reports);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(server.requests().size(), 1);
    const QString &res = reports.all.at(0).res;
    if (!delivered) {
        QCOMPARE(reports.all.at(0).err, CODE_NET_ERROR);
        QCOMPARE(res, QString());
        QTRY_COMPARE_WITH_TIMEOUT(server.openConnectionCount(), 0, waitMs);
        return;
    }
    QCOMPARE(reports.all.at(0).err, CODE_OK);
    QCOMPARE(res.size(), head.size() + units + tail.size());
    QVERIFY(res == QString::fromUtf8(huge.body)); // QCOMPARE would print a megabyte on failure
}

void tst_HttpMgrLoad::hugeStreamedReplyIsCutOff_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::newRow("with length") << false;
    QTest::newRow("chunked") << true;
}

// The body is written only as the client takes it, so the bytes written when the client goes
// away show how far it read. What can be in flight then, in the socket buffers of both ends
// and in what Qt has read ahead, is a few tens of MiB at most, far below the share allowed.
void tst_HttpMgrLoad::hugeStreamedReplyIsCutOff()
{
    QFETCH(bool, chunked);
    const qint64 total = qint64(256) * 1024 * 1024;

    HttpFixture server;
    QVERIFY(server.start());
    // Valid JSON that means success, should it ever be passed on.
    server.enqueue(streamedReply(R"({"error":0})", total, chunked));
    QSignalSpy ended(&server, &HttpFixture::streamEnded);
    Reports reports;
    postOnce(server.baseUrl() + "/huge", reports);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(reports.all.at(0).err, CODE_NET_ERROR);
    QCOMPARE(reports.all.at(0).res, QString());

    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, waitMs);
    const qint64 written = ended.first().at(0).toLongLong();
    QCOMPARE(ended.first().at(1).toBool(), false);
    QVERIFY2(written < total / 4, QByteArray::number(written).constData());
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.openConnectionCount(), 0);
}

void tst_HttpMgrLoad::quittingWithRequestsOpenExitsCleanly()
{
    // The child inherits this environment, so in a sanitizer build it is checked as well.
    QProcess child;
    child.start(QStringLiteral(HTTPMGR_QUIT_CHILD), {});
    QVERIFY2(child.waitForStarted(waitMs), qPrintable(child.errorString()));
    QVERIFY(child.waitForFinished(waitMs));
    const QByteArray out = child.readAllStandardOutput();
    const QByteArray err = child.readAllStandardError();
    const QByteArray log = "stdout:\n" + out + "\nstderr:\n" + err;
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, log.constData());
    QVERIFY2(out.contains("quit with 40 requests open"), log.constData());
    QVERIFY2(!hasSanitizerReport(err), log.constData());
}

QTEST_GUILESS_MAIN(tst_HttpMgrLoad)
#include "tst_httpmgr_load.moc"
