#include "httpmgr.h"

#include "global.h"
#include "httpfixture.h"
#include "streamingfixture.h"
#include "testsupport.h"

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

namespace {

// Bounds for waits that must end; none of them is a speed target.
constexpr int waitMs = 60000;
// A closed connection is noticed at once; this much is for a loaded machine.
constexpr int closeWaitMs = 15000;

// Under Wine 8.0 the fixture is sometimes never told that the client has reset the connection.
// Qt's event dispatcher on Windows withdraws a socket's notification with every message it
// handles and registers it again a moment later; a reset that comes in between is reported by
// Windows when the notification is registered again (WSAAsyncSelect posts FD_CLOSE for a
// connection already closed), and by Wine not at all. Once the client has stopped reading, the
// fixture's send is blocked and nothing else would tell it. The whole of it, on Winsock alone:
//     // server: the accepted end, filled with send() until WSAEWOULDBLOCK
//     WSAAsyncSelect(server, hwnd, WM_SOCK, 0);
//     closesocket(client); // unread data: a reset
//     Sleep(200);
//     WSAAsyncSelect(server, hwnd, WM_SOCK, FD_READ | FD_WRITE | FD_CLOSE);
//     // Wine: no WM_SOCK in 3 s, although send(server, ...) now fails with WSAECONNRESET;
//     // with the notification registered before the reset, Wine posts FD_WRITE and FD_CLOSE.
const char wineLosesTheReset[] =
        "Wine does not report a reset that came while the notification was withdrawn";

// Waits for the fixture to see that the client has gone; under Wine a wait that runs out is the
// lost reset above, and counts as the expected failure.
#define QTRY_VERIFY_CLIENT_GONE(condition)                                                         \
  do {                                                                                             \
    if (!QTest::qWaitFor([&] { return bool(condition); }, closeWaitMs) && runsUnderWine())         \
      QEXPECT_FAIL("", wineLosesTheReset, Abort);                                                  \
    QVERIFY(condition);                                                                            \
  } while (false)

QJsonObject objectOf(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Posts one request and waits for its one report and for its reply to go. The caller checks
// QTest::currentTestFailed().
void postOnce(const ReportRecorder &reports, const QString &url)
{
    postAndSettle(reports, QUrl(url), { { "email", "a@b.cn" } }, REQ_VARIFY_CODE);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(reports.http.size(), 1);
    QCOMPARE(reports.reg.size(), 1);
}

} // namespace

class tst_HttpMgrLoad final : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void thousandRequestsInFlight();
    void largeReplies_data();
    void largeReplies();
    void hugeStreamedReplyIsCutOff_data();
    void hugeStreamedReplyIsCutOff();
};

void tst_HttpMgrLoad::cleanup()
{
    // Every reply of a test is gone before the next one starts.
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idleUseCount, waitMs);
}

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

    ReportRecorder reports;
    const std::shared_ptr<HttpMgr> manager = HttpMgr::Instance();
    QHash<int, ReqId> posted;
    for (int i = 0; i < count; ++i) {
        const ReqId id = i % 2 ? REQ_REGISTER : REQ_VARIFY_CODE;
        posted.insert(i, id);
        manager->PostHttpReq(QUrl(server.baseUrl() + QStringLiteral("/load/%1").arg(i)),
                             { { "seq", i } }, id, MOD_REGISTER);
    }
    // All are open at once, and each holds the manager until its reply is gone.
    QCOMPARE(manager.use_count(), idleUseCount + count);
    QCOMPARE(reports.http.size(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(reports.http.size(), count, waitMs);
    QCOMPARE(reports.reg.size(), count);
    QSet<int> seen;
    for (const Report &r : reports.httpReports()) {
        QCOMPARE(r.mod, int(MOD_REGISTER));
        QCOMPARE(r.err, int(CODE_OK));
        const QJsonObject answer = objectOf(r.res.toUtf8());
        const int seq = answer.value("seq").toInt(-1);
        QVERIFY2(posted.contains(seq), qPrintable(r.res));
        QCOMPARE(answer.value("path").toString(), QStringLiteral("/load/%1").arg(seq));
        QCOMPARE(r.id, int(posted.value(seq)));
        QVERIFY2(!seen.contains(seq), qPrintable(QStringLiteral("%1 reported twice").arg(seq)));
        seen.insert(seq);
    }
    QCOMPARE(server.requests().size(), count);
    QTRY_COMPARE_WITH_TIMEOUT(manager.use_count(), idleUseCount, waitMs);
    QCOMPARE(reports.http.size(), count);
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

    StreamingFixture server;
    QVERIFY(server.start());
    server.enqueue(huge);
    ReportRecorder reports;
    postOnce(reports, server.baseUrl() + "/huge");
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(server.requests().size(), 1);
    const Report report = reports.httpAt(0);
    const QString &res = report.res;
    if (!delivered) {
        QCOMPARE(report.err, int(CODE_NET_ERROR));
        QCOMPARE(res, QString());
        QTRY_VERIFY_CLIENT_GONE(server.openConnectionCount() == 0);
        return;
    }
    QCOMPARE(report.err, int(CODE_OK));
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

    StreamingFixture server;
    QVERIFY(server.start());
    // Valid JSON that means success, should it ever be passed on.
    server.enqueue(streamedReply(R"({"error":0})", total, chunked));
    QSignalSpy ended(&server, &StreamingFixture::streamEnded);
    ReportRecorder reports;
    postOnce(reports, server.baseUrl() + "/huge");
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(reports.httpAt(0), (Report { REQ_VARIFY_CODE, "", CODE_NET_ERROR, MOD_REGISTER }));

    QTRY_VERIFY_CLIENT_GONE(ended.size() == 1);
    const qint64 written = ended.first().at(0).toLongLong();
    QCOMPARE(ended.first().at(1).toBool(), false);
    QVERIFY2(written < total / 4, QByteArray::number(written).constData());
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.openConnectionCount(), 0);
}

VELMORA_TEST_GUILESS_MAIN(tst_HttpMgrLoad)
#include "tst_httpmgr_load.moc"
