/*
 * Checks replies whose bodies are streamed in pieces instead of being handed over whole: that they
 * arrive complete, with a length or chunked, and that sending stops once the client has gone. Each
 * test enqueues a reply made by streamedReply() and watches streamEnded, which carries the number
 * of body bytes sent and whether the body was finished. The first test reads through
 * QNetworkAccessManager, the second through a plain socket that it can cut off midway.
 */
#include "streamingfixture.h"
#include "testsupport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <memory>

class tst_StreamingFixture final : public QObject
{
    Q_OBJECT

private slots:
    void streamedBodyArrivesWhole_data();
    void streamedBodyArrivesWhole();
    void streamStopsWhenThePeerGoes();
};

void tst_StreamingFixture::streamedBodyArrivesWhole_data()
{
    QTest::addColumn<qint64>("streamBytes");
    QTest::addColumn<bool>("chunked");

    // Not a whole number of pieces, so the last one is short.
    const qint64 size = 8 * 1024 * 1024 + 3;
    // A stream size of 0 stands for a reply sent in the ordinary way, so the last row tries
    // chunked framing without streaming.
    QTest::newRow("streamed, with length") << size << false;
    QTest::newRow("streamed, chunked") << size << true;
    QTest::newRow("at once, chunked") << qint64(0) << true;
}

void tst_StreamingFixture::streamedBodyArrivesWhole()
{
    QFETCH(qint64, streamBytes);
    QFETCH(bool, chunked);

    StreamingFixture fixture;
    QVERIFY(fixture.start());
    const ScriptedReply streamed = streamedReply(R"({"error":0})", streamBytes, chunked);
    fixture.enqueue(streamed);
    QSignalSpy ended(&fixture, &StreamingFixture::streamEnded);
    QNetworkAccessManager nam;

    // Returns the body, or a text starting with "failed: " so that a network error shows up in the
    // comparison that follows.
    const auto fetch = [&nam, &fixture](QByteArray *transferEncoding = nullptr) {
        QNetworkRequest request(QUrl(fixture.baseUrl() + "/stream"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        std::unique_ptr<QNetworkReply> reply(nam.post(request, QByteArray("{}")));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        if (!finished.wait(20000) || reply->error() != QNetworkReply::NoError)
            return QByteArray("failed: ") + reply->errorString().toUtf8();
        if (transferEncoding)
            *transferEncoding = reply->rawHeader("Transfer-Encoding");
        return reply->readAll();
    };
    QByteArray transferEncoding;
    const QByteArray body = fetch(&transferEncoding);
    // A streamed body is the given text filled up with spaces to the asked size: 11 bytes of JSON
    // and 8388600 spaces make 8388611. With size 0 the difference is negative, and max() leaves
    // the text unpadded.
    const QByteArray expected = streamed.body
            + QByteArray(std::max<qint64>(streamBytes - streamed.body.size(), 0), ' ');
    QCOMPARE(body.size(), expected.size());
    QVERIFY(body == expected); // QCOMPARE would print megabytes on failure
    QCOMPARE(transferEncoding, chunked ? QByteArray("chunked") : QByteArray());
    // The signal belongs to streamed replies alone, and its count covers body bytes without the
    // chunk framing, so both streamed rows expect the same number.
    QCOMPARE(ended.size(), streamBytes > 0 ? 1 : 0);
    if (streamBytes > 0)
        QCOMPARE(ended.first(), (QList<QVariant> { streamBytes, true }));

    // The connection is served on after the body.
    QCOMPARE(fetch(), QByteArray(R"({"error":0})"));
    QCOMPARE(fixture.connectionCount(), 1);
}

// Without pacing the whole body would be handed to the socket at once, and counted so.
void tst_StreamingFixture::streamStopsWhenThePeerGoes()
{
    // 1 GiB, far more than socket buffers hold, so that the stream is still under way when the
    // client leaves.
    const qint64 total = qint64(1) << 30;
    StreamingFixture fixture;
    QVERIFY(fixture.start());
    fixture.enqueue(streamedReply(QByteArray(), total, false));
    QSignalSpy ended(&fixture, &StreamingFixture::streamEnded);

    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), fixture.serverPort());
    // Written before the connection is up; the socket keeps the bytes until it can send them.
    client.write("POST /huge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    QByteArray in;
    // Waiting for the end of the head makes sure that the answer has begun before the client
    // aborts.
    QVERIFY(QTest::qWaitFor(
            [&client, &in] {
                in += client.readAll();
                return in.contains("\r\n\r\n");
            },
            5000));
    client.abort();

    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 5000);
    QCOMPARE(ended.first().at(1).toBool(), false);
    const qint64 sent = ended.first().at(0).toLongLong();
    // Some bytes must have gone out, but fewer than an eighth of the total, 128 MiB. The wide
    // margin allows for what the system's buffers take in before the abort is noticed.
    QVERIFY2(sent > 0 && sent < total / 8, QByteArray::number(sent).constData());
    QTRY_COMPARE_WITH_TIMEOUT(fixture.openConnectionCount(), 0, 5000);
}

VELMORA_TEST_GUILESS_MAIN(tst_StreamingFixture)

#include "tst_streamingfixture.moc"
