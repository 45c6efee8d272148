// The real velmora-devserver program over HTTPS, with a certificate from a CA that the test makes
// and trusts for itself only: the requests, the framing and its limits, the closes and the
// half-close as over HTTP, and what the TLS side refuses before any request runs.

#include "devservertesting.h"
#include "replycodes.h"
#include "requestframing.h"
#include "testca.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>

#include <openssl/ssl.h>

using namespace DevServerTesting;

namespace {

QByteArray askFor(const char *email, const QByteArray &version = "HTTP/1.1",
                  const QByteArray &headers = {})
{
    return rawPost("/get_varifycode", version, headers, toJson({ { "email", email } }),
                   "localhost");
}

// Whether what came holds this many whole replies.
auto wholeReplies(qsizetype count)
{
    return [count](const QByteArray &received) {
        const QStringList replies = repliesIn(received);
        return replies.size() > count
                || (replies.size() == count && !replies.constLast().startsWith("unreadable"));
    };
}

} // namespace

class tst_DevServerTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void registrationOverHttps();
    void framing_data();
    void framing();
    void halfClose_data();
    void halfClose();
    void refusedBeforeAnyRequest_data();
    void refusedBeforeAnyRequest();
    void silentClientIsClosed_data();
    void silentClientIsClosed();

private:
    // The real program over TLS with the test's certificate; its port, or 0.
    quint16 startServer(const QStringList &more = {});
    QString askCode(const QString &email);

    std::unique_ptr<TestCa> ca;
    TestCa::Issued issued;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ServerProcess> proc;
    QUrl base;
    QNetworkAccessManager nam;
};

void tst_DevServerTls::initTestCase()
{
    ca = std::make_unique<TestCa>();
    issued = ca->issue(QStringLiteral("localhost"));
    QVERIFY2(!issued.keyFile.isEmpty(), qPrintable(ca->errorString()));
    nam.setProxy(QNetworkProxy::NoProxy);
}

void tst_DevServerTls::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void tst_DevServerTls::cleanup()
{
    proc.reset();
    dir.reset();
}

quint16 tst_DevServerTls::startServer(const QStringList &more)
{
    proc = std::make_unique<ServerProcess>();
    base = proc->listen(
            dir->filePath("accounts.sqlite"),
            QStringList { "--tls-cert", issued.certificateFile, "--tls-key", issued.keyFile }
                    + more);
    return base.scheme() == "https" ? quint16(base.port()) : 0;
}

QString tst_DevServerTls::askCode(const QString &email)
{
    const HttpResult r = postOver(nam, base.resolved(QUrl("/get_varifycode")),
                                  { { "email", email } }, ca->certificate());
    return r.json.value("error") == int(ReplyCode::Ok) ? proc->waitForCode(email) : QString();
}

// What the client does, over HTTPS with the certificate checked: a code, then the registration
// with it, and the account is stored. Without the test's CA the same request fails: nothing but
// the test's own configuration trusts it.
void tst_DevServerTls::registrationOverHttps()
{
    QVERIFY2(startServer() != 0, proc->output().constData());
    QCOMPARE(base.toString(), QStringLiteral("https://127.0.0.1:%1").arg(base.port()));

    // A manager of its own: on one manager, a request that trusts the CA failed after this one.
    QNetworkAccessManager stranger;
    stranger.setProxy(QNetworkProxy::NoProxy);
    QNetworkReply *untrusted = send(stranger, base.resolved(QUrl("/get_varifycode")), "POST",
                                    toJson({ { "email", "bob@example.com" } }));
    QSignalSpy refused(untrusted, &QNetworkReply::finished);
    QVERIFY(refused.wait(waitMs));
    QCOMPARE(untrusted->error(), QNetworkReply::SslHandshakeFailedError);
    untrusted->deleteLater();

    const QString code = askCode(QStringLiteral("bob@example.com"));
    QVERIFY2(!code.isEmpty(), proc->output().constData());
    QNetworkReply *reply =
            send(nam, base.resolved(QUrl("/user_register")), "POST",
                 toJson(registration("bob", "bob@example.com", code)), ca->certificate());
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(waitMs));
    reply->deleteLater();
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY(reply->sslConfiguration().sessionProtocol() >= QSsl::TlsV1_2);
    const HttpResult r = resultOf(reply);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json,
             QJsonObject({ { "email", "bob@example.com" }, { "error", 0 }, { "user", "bob" } }));
    QCOMPARE(DirectDb(dir->filePath("accounts.sqlite")).column(usersInOrder),
             QStringList { "bob" });
}

void tst_DevServerTls::framing_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<qsizetype>("recordSize"); // the most in one TLS record; 0: 16 KiB
    QTest::addColumn<QStringList>("replies"); // "STATUS ERROR close|keep", in order
    QTest::addColumn<bool>("closes");

    const FramingRequests framed;
    const QByteArray &head = framed.head;
    const QByteArray &json = framed.json;
    const QString ok = QStringLiteral("200 0 keep");
    const QString okClose = QStringLiteral("200 0 close");
    const QString headTooLarge = QStringLiteral("431 %1 close").arg(ReplyCode::HeadTooLarge);
    const QString bodyTooLarge = QStringLiteral("413 %1 close").arg(ReplyCode::BodyTooLarge);
    const QString bad = QStringLiteral("400 %1 close").arg(ReplyCode::BadRequest);
    const qsizetype most = DevServer::maxBodyBytes;
    const QByteArray chunks = FramingRequests::hex(5) + "\r\n" + json.left(5) + "\r\n"
            + FramingRequests::hex(json.size() - 5) + "\r\n" + json.mid(5) + "\r\n0\r\n\r\n";

    QTest::newRow("head of 16 KiB") << framed.headOf(RequestFraming::maxHeadBytes) << qsizetype(0)
                                    << QStringList { ok } << false;
    QTest::newRow("head of 16 KiB, a record for every 7 bytes")
            << framed.headOf(RequestFraming::maxHeadBytes) << qsizetype(7) << QStringList { ok }
            << false;
    QTest::newRow("head past 16 KiB") << framed.headOf(RequestFraming::maxHeadBytes + 1)
                                      << qsizetype(0) << QStringList { headTooLarge } << true;
    QTest::newRow("length past 16 KiB, body not sent")
            << head + "Content-Length: " + QByteArray::number(most + 1) + "\r\n\r\n"
            << qsizetype(0) << QStringList { bodyTooLarge } << true;
    QTest::newRow("body past 16 KiB, sent") << head + "Content-Length: "
                    + QByteArray::number(most + 1) + "\r\n\r\n" + QByteArray(most + 1, '{')
                                            << qsizetype(0) << QStringList { bodyTooLarge } << true;
    QTest::newRow("body of a megabyte, sent")
            << head + "Content-Length: 1048576\r\n\r\n" + QByteArray(1 << 20, '{') << qsizetype(0)
            << QStringList { bodyTooLarge } << true;
    QTest::newRow("chunked") << framed.chunked(chunks) << qsizetype(0) << QStringList { ok }
                             << false;
    QTest::newRow("chunked, a record for every byte")
            << framed.chunked(chunks) << qsizetype(1) << QStringList { ok } << false;
    QTest::newRow("chunks adding up past 16 KiB")
            << framed.chunked(FramingRequests::hex(most / 2) + "\r\n" + QByteArray(most / 2, 'x')
                              + "\r\n" + FramingRequests::hex(most / 2) + "\r\n"
                              + QByteArray(most / 2, 'x') + "\r\n1\r\n")
            << qsizetype(0) << QStringList { bodyTooLarge } << true;
    QTest::newRow("two lengths") << head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"
                                 << qsizetype(0) << QStringList { bad } << true;
    QTest::newRow("header name not a token") << head + "X\x7f: a\r\nContent-Length: 0\r\n\r\n"
                                             << qsizetype(0) << QStringList { bad } << true;
    QTest::newRow("HTTP/1.2") << askFor("bob@example.com", "HTTP/1.2") << qsizetype(0)
                              << QStringList { bad } << true;
    QTest::newRow("pipelined, answered in order")
            << askFor("bob@example.com") + askFor("dave@example.com") + askFor("erin@example.com")
            << qsizetype(0) << QStringList { ok, ok, ok } << false;
    QTest::newRow("refusal after a good request")
            << askFor("bob@example.com") + head + "Content-Length: 99999\r\n\r\n"
            << qsizetype(0) << QStringList { ok, bodyTooLarge } << true;
    QTest::newRow("close after keep-alive")
            << askFor("bob@example.com", "HTTP/1.1", "Connection: keep-alive\r\n")
                    + askFor("dave@example.com", "HTTP/1.1", "Connection: close\r\n")
            << qsizetype(0) << QStringList { ok, okClose } << true;
    QTest::newRow("HTTP/1.0 after HTTP/1.1")
            << askFor("bob@example.com") + askFor("dave@example.com", "HTTP/1.0") << qsizetype(0)
            << QStringList { ok, okClose } << true;
}

// The framing over TLS, in records of any size: whole requests are answered in order, those
// past a limit or that cannot be framed refused, and the connection closes as over HTTP, with
// the server's close_notify before its TCP end; or stays, and takes another request.
void tst_DevServerTls::framing()
{
    QFETCH(QByteArray, sent);
    QFETCH(qsizetype, recordSize);
    QFETCH(QStringList, replies);
    QFETCH(bool, closes);
    const quint16 port = startServer({ "--idle-timeout", "3600" });
    QVERIFY2(port != 0, proc->output().constData());
    TlsClient client(ca->certificateFile());
    QVERIFY2(client.connectTo(port), qPrintable(client.error()));
    QVERIFY2(client.write(sent, recordSize), qPrintable(client.error()));

    if (closes) {
        const QByteArray received = client.read();
        QCOMPARE(repliesIn(received, true), replies);
        QCOMPARE(client.end(), QStringLiteral("close_notify"));
        return;
    }
    QCOMPARE(repliesIn(client.read(wholeReplies(replies.size())), true), replies);
    QVERIFY2(client.write(askFor("carol@example.com")), qPrintable(client.error()));
    const QStringList all = repliesIn(client.read(wholeReplies(replies.size() + 1)), true);
    QCOMPARE(all, replies + QStringList { "200 0 keep" });
    QCOMPARE(client.end(), QStringLiteral("open"));
}

void tst_DevServerTls::halfClose_data()
{
    QTest::addColumn<bool>("closeNotify"); // or the TCP end alone
    QTest::addColumn<bool>("withCodeRequest"); // pipelined behind the registration
    QTest::newRow("close_notify") << true << false;
    QTest::newRow("close_notify, a code request behind") << true << true;
    QTest::newRow("TCP end without close_notify") << false << false;
}

// A client that has sent its requests ends its side, by close_notify or by the TCP end: the
// requests it sent are carried out and answered, then the server sends its close_notify and
// closes (RFC 9112, 9.6; RFC 8446, 6.1).
void tst_DevServerTls::halfClose()
{
    QFETCH(bool, closeNotify);
    QFETCH(bool, withCodeRequest);
    const quint16 port = startServer({ "--idle-timeout", "3600" });
    QVERIFY2(port != 0, proc->output().constData());
    const QString code = askCode(QStringLiteral("reg@example.com"));
    QVERIFY2(!code.isEmpty(), proc->output().constData());

    TlsClient client(ca->certificateFile());
    QVERIFY2(client.connectTo(port), qPrintable(client.error()));
    QByteArray sent = rawPost("/user_register", "HTTP/1.1", {},
                              toJson(registration("reg", "reg@example.com", code)), "localhost");
    if (withCodeRequest)
        sent += askFor("asked@example.com");
    // The end comes with the requests, so that it is in before the registration's key is made.
    client.holdSending(true);
    QVERIFY2(client.write(sent), qPrintable(client.error()));
    if (closeNotify)
        QVERIFY2(client.sendCloseNotify(), qPrintable(client.error()));
    else
        client.shutdownSending();
    client.holdSending(false);

    QStringList expected { "200 0 close" };
    if (withCodeRequest)
        expected.prepend("200 0 keep");
    QCOMPARE(repliesIn(client.read(), true), expected);
    QCOMPARE(client.end(), QStringLiteral("close_notify"));
    QCOMPARE(DirectDb(dir->filePath("accounts.sqlite")).column(usersInOrder),
             QStringList { "reg" });
    if (withCodeRequest)
        QVERIFY2(!proc->waitForCode("asked@example.com").isEmpty(), proc->output().constData());
}

void tst_DevServerTls::refusedBeforeAnyRequest_data()
{
    QTest::addColumn<QString>("client"); // what it does
    QTest::addColumn<QString>("reason"); // in what the client's TLS says, for TLS clients
    QTest::newRow("plain HTTP") << "plain"
                                << "";
    QTest::newRow("TLS 1.1") << "TLS 1.1"
                             << "alert protocol version";
    QTest::newRow("TLS 1.0") << "TLS 1.0"
                             << "alert protocol version";
    QTest::newRow("ALPN without http/1.1") << "h2"
                                           << "no application protocol";
    QTest::newRow("renegotiation") << "renegotiation"
                                   << "no renegotiation";
}

// What the server does not speak is refused by TLS, before a request could run: the code
// request sent (or that would be sent) runs nothing, and a code for its address afterwards is
// the first, not one asked for too soon.
void tst_DevServerTls::refusedBeforeAnyRequest()
{
    QFETCH(QString, client);
    QFETCH(QString, reason);
    const quint16 port = startServer({ "--idle-timeout", "3600" });
    QVERIFY2(port != 0, proc->output().constData());
    const QByteArray request = askFor("early@example.com");

    if (client == "plain") {
        QTcpSocket plain;
        plain.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(plain.waitForConnected(waitMs));
        plain.write(request);
        QByteArray received;
        QVERIFY(QTest::qWaitFor(
                [&]() {
                    received += plain.readAll();
                    return plain.state() == QAbstractSocket::UnconnectedState;
                },
                waitMs));
        QVERIFY2(!(received + plain.readAll()).contains("HTTP/"), received.constData());
    } else {
        TlsClient tls(ca->certificateFile());
        TlsClient::Offer offer;
        if (client == "TLS 1.1")
            offer.maxVersion = TLS1_1_VERSION;
        else if (client == "TLS 1.0")
            offer.maxVersion = TLS1_VERSION;
        else if (client == "h2")
            offer.alpn = QByteArray("\x02h2", 3);
        else
            offer.maxVersion = TLS1_2_VERSION;
        const bool connected = tls.connectTo(port, offer);
        if (client == "renegotiation") {
            QVERIFY2(connected, qPrintable(tls.error()));
            QVERIFY(!tls.renegotiate());
        } else {
            QVERIFY(!connected);
        }
        QVERIFY2(tls.error().contains(reason), qPrintable(tls.error()));
        QVERIFY(!tls.write(request));
    }
    QVERIFY(!askCode(QStringLiteral("early@example.com")).isEmpty());
    const QStringList lines = proc->console.filter(QStringLiteral("verification code for early@"));
    QCOMPARE(lines.size(), 1);
}

void tst_DevServerTls::silentClientIsClosed_data()
{
    QTest::addColumn<QByteArray>("sent"); // over TCP; "handshake": a whole handshake and nothing
    QTest::newRow("nothing") << QByteArray();
    // A handshake record's header that announces 512 bytes, and the first few of them.
    QTest::newRow("part of a ClientHello") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9);
    QTest::newRow("a handshake, then nothing") << QByteArray("handshake");
}

// A client that does not finish its handshake, or sends nothing after it, is closed by the idle
// time-out counted from its connect, as a plain connection that sends nothing is; the request
// time-out, far longer here, does not apply before a request's first byte.
void tst_DevServerTls::silentClientIsClosed()
{
    QFETCH(QByteArray, sent);
    constexpr int idleMs = 1000;
    const quint16 port = startServer({ "--idle-timeout", "1", "--request-timeout", "3600" });
    QVERIFY2(port != 0, proc->output().constData());
    QElapsedTimer clock;
    clock.start();
    if (sent == "handshake") {
        TlsClient client(ca->certificateFile());
        QVERIFY2(client.connectTo(port), qPrintable(client.error()));
        QCOMPARE(client.read(), QByteArray());
        QCOMPARE(client.end(), QStringLiteral("close_notify"));
    } else {
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(silent.waitForConnected(waitMs));
        silent.write(sent);
        QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, waitMs);
        QCOMPARE(silent.readAll(), QByteArray());
    }
    QVERIFY2(clock.elapsed() >= idleMs - 100, QByteArray::number(clock.elapsed()).constData());
}

VELMORA_TEST_MAIN(tst_DevServerTls)
#include "tst_devserver_tls.moc"
