/*
 * Checks an HTTP server fixture over real loopback connections: how it puts requests together from
 * pieces, which reply it picks, when answers go out and what it refuses. Each test starts a
 * fixture of its own, scripts it through a queue or a handler, then sends requests from a raw
 * socket client or a QNetworkAccessManager. What came back is compared with what the fixture
 * recorded and with its connection counts. Client and fixture both advance through the event loop,
 * so waits have to spin it rather than block. A reply must be enqueued before the request that is
 * to take it is sent.
 */
#include "httpfixture.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <optional>

namespace {

// One answer as the raw client parsed it. A default-made one has status 0, which no test expects,
// so it can stand for an answer that never came.
struct Response
{
    int status = 0;
    // Kept as a list in order of arrival, not as a map, so that a header sent twice stays visible
    // to count().
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Adds one for each header whose name matches in any letter case: compare() gives 0 on a
    // match, and the comparison turns that into 1.
    int count(const QByteArray &name) const
    {
        int n = 0;
        for (const auto &h : headers)
            n += h.first.compare(name, Qt::CaseInsensitive) == 0;
        return n;
    }
};

// A bare client on a raw socket, so that the exact bytes and their split can be chosen.
class RawClient
{
public:
    // Waits by running the event loop, up to five seconds, instead of blocking in the socket.
    // False means that the connection was not made in time.
    bool open(quint16 port)
    {
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; },
                               5000);
    }

    // Writes and hands the bytes to the system at once, so that the peer reads them apart from
    // whatever is written next.
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
        // Gives the other end a turn on the event loop before the caller writes more; without it,
        // pieces sent one after another could be read as one.
        QCoreApplication::processEvents();
    }

    // Takes one whole response off what has arrived so far.
    std::optional<Response> take()
    {
        in += socket.readAll();
        // Nothing is removed from the buffer until head and body are both there, so a call that
        // comes too early returns nothing and a later one parses again from the start.
        const qsizetype headEnd = in.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return std::nullopt;
        QList<QByteArray> lines = in.left(headEnd).split('\n');
        Response r;
        // "HTTP/1.1 200 OK" splits at the spaces into three parts, and part 1 gives 200. A line
        // without a second part gives status 0, since value() returns an empty array past the end.
        r.status = lines.takeFirst().split(' ').value(1).toInt();
        qsizetype length = 0;
        for (QByteArray line : std::as_const(lines)) {
            // The head was split at LF alone, so each line still carries its CR; trimming takes it
            // off.
            line = line.trimmed();
            const qsizetype colon = line.indexOf(':');
            r.headers.append({ line.left(colon), line.mid(colon + 1).trimmed() });
            if (r.headers.last().first.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = r.headers.last().second.toLongLong();
        }
        // The 4 is the length of the blank-line marker. With the head ending at 40 and a
        // Content-Length of 5, the buffer must hold 49 bytes before the answer counts as whole.
        // Without a Content-Length the body is taken as empty.
        if (in.size() < headEnd + 4 + length)
            return std::nullopt;
        r.body = in.mid(headEnd + 4, length);
        // Cuts off this answer alone. Bytes of a following answer that came in the same read stay
        // for the next take().
        in.remove(0, headEnd + 4 + length);
        return r;
    }

    // Calls take() again and again while the event loop runs, for up to five seconds. An answer
    // already buffered is returned at once; on timeout the result is empty, which callers check
    // with QVERIFY before they use it.
    std::optional<Response> waitForResponse()
    {
        std::optional<Response> r;
        if (!QTest::qWaitFor([&] { return (r = take()).has_value(); }, 5000))
            return std::nullopt;
        return r;
    }

    // Open to the tests, which watch its disconnected signal, abort it or look for unread bytes.
    // Reading from it directly bypasses the buffer below, so bytes taken that way never reach
    // take().
    QTcpSocket socket;
    // Bytes received but not yet handed out as an answer.
    QByteArray in;
};

// Builds a complete request whose Content-Length is counted from the body, so an empty body still
// sends "Content-Length: 0".
QByteArray post(const QByteArray &path, const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// Slots ending in _data supply the rows for the slot of the same name, which Qt Test runs once per
// row. As no fixture outlives its test, request and connection counts start from zero each time.
class tst_HttpFixture final : public QObject
{
    Q_OBJECT

private slots:
    void splitRequestIsReadWhole_data();
    void splitRequestIsReadWhole();
    void largeBodyIsReadWhole();
    void requestsOnOneConnectionAreAnsweredInOrder();
    void clientConnectionIsReused();
    void connectionsAreServedIndependently();
    void requestArrivingWhileReceiverWaitsIsServed();
    void repliesComeFromQueueThenHandlerThenDefault();
    void givenContentLengthIsNotRepeated();
    void dropClosesWithoutAnswer();
    void hangKeepsConnectionOpenUntilDestroyed();
    void heldAnswersGoOutAsReleased();
    void malformedRequestIsRefused_data();
    void malformedRequestIsRefused();
};

// Cuts are offsets into the request at which one write ends and the next begins. They must rise
// and stay within the request, and the test must build the same bytes as here.
void tst_HttpFixture::splitRequestIsReadWhole_data()
{
    QTest::addColumn<QList<int>>("cuts");

    const QByteArray request = post("/split", "{\"a\":1}");
    const int headEnd = int(request.indexOf("\r\n\r\n"));
    QTest::newRow("in one piece") << QList<int>();
    QTest::newRow("inside the request line") << QList<int> { 3, 9 };
    // The marker is CR LF CR LF. An offset of 1 cuts after the first CR and 3 after the second, so
    // a server that looks for the marker within a single read would miss it.
    QTest::newRow("inside the blank line") << QList<int> { headEnd + 1, headEnd + 3 };
    QTest::newRow("after the head") << QList<int> { headEnd + 4 };
    // The body starts at headEnd + 4, so these cuts fall after its second and fourth byte, when
    // the length is known but the body is short.
    QTest::newRow("inside the body") << QList<int> { headEnd + 6, headEnd + 8 };
    QList<int> everyByte;
    for (int i = 1; i < request.size(); ++i)
        everyByte.append(i);
    QTest::newRow("byte by byte") << everyByte;
}

void tst_HttpFixture::splitRequestIsReadWhole()
{
    QFETCH(QList<int>, cuts);
    HttpFixture fixture;
    QVERIFY(fixture.start());
    RawClient client;
    QVERIFY(client.open(fixture.serverPort()));

    const QByteArray request = post("/split", "{\"a\":1}");
    int from = 0;
    // Cuts 3 and 9 send bytes 0 to 2, then 3 to 8, and the rest after the loop. After each piece
    // but the last, the fixture must have neither recorded a request nor answered.
    for (int cut : std::as_const(cuts)) {
        client.send(request.mid(from, cut - from));
        from = cut;
        QCOMPARE(fixture.requests().size(), 0);
        QVERIFY(client.take() == std::nullopt);
    }
    client.send(request.mid(from));

    const std::optional<Response> response = client.waitForResponse();
    QVERIFY(response);
    QCOMPARE(response->status, 200);
    QCOMPARE(response->body, QByteArray(R"({"error":0})"));
    QCOMPARE(fixture.requests().size(), 1);
    const RecordedRequest recorded = fixture.requests().first();
    QCOMPARE(recorded.method, QByteArray("POST"));
    QCOMPARE(recorded.path, QByteArray("/split"));
    QCOMPARE(recorded.version, QByteArray("HTTP/1.1"));
    QCOMPARE(recorded.body, QByteArray("{\"a\":1}"));
    QCOMPARE(recorded.raw, request);
    // Lookup ignores the letter case of the name, and an absent header gives an empty value.
    QCOMPARE(recorded.header("content-length"), QByteArray("7"));
    QCOMPARE(recorded.header("HOST"), QByteArray("127.0.0.1"));
    QCOMPARE(recorded.header("X-Absent"), QByteArray());
}

void tst_HttpFixture::largeBodyIsReadWhole()
{
    HttpFixture fixture;
    QVERIFY(fixture.start());
    QSignalSpy received(&fixture, &HttpFixture::requestReceived);
    QNetworkAccessManager nam;

    QByteArray body(4 * 1024 * 1024, Qt::Uninitialized);
    // A running alphabet instead of one repeated byte, so that lost or swapped stretches show,
    // unless they happen to shift the text by a multiple of 26.
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 26);
    QNetworkRequest request(QUrl(fixture.baseUrl() + "/big"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    QNetworkReply *reply = nam.post(request, body);
    // The spy can be made after post() because the reply reports its end from the event loop, not
    // from within that call.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    delete reply;

    QCOMPARE(received.size(), 1);
    // The request travels as the signal's argument, so the spy holds it as a QVariant to be
    // unpacked.
    const auto recorded = received.first().first().value<RecordedRequest>();
    QCOMPARE(recorded.body.size(), body.size());
    QVERIFY(recorded.body == body);
}

void tst_HttpFixture::requestsOnOneConnectionAreAnsweredInOrder()
{
    HttpFixture fixture;
    QVERIFY(fixture.start());
    // The first answer is held back, so the second must wait behind it on the same connection.
    ScriptedReply first;
    first.body = "first";
    first.hold = true;
    ScriptedReply second;
    second.body = "second";
    fixture.enqueue(first);
    fixture.enqueue(second);

    RawClient client;
    QVERIFY(client.open(fixture.serverPort()));
    // Both requests leave in one write. While the first answer is held, the count stays at 1: the
    // second request is not even recorded until the first has been answered.
    client.send(post("/one", "1") + post("/two", "22"));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.requests().size(), 1, 5000);
    QVERIFY(client.take() == std::nullopt);
    QVERIFY(fixture.release());

    const std::optional<Response> a = client.waitForResponse();
    QVERIFY(a);
    QCOMPARE(a->body, QByteArray("first"));
    // This answer may have arrived together with the first one, in which case it is already
    // waiting in the client's buffer.
    const std::optional<Response> b = client.waitForResponse();
    QVERIFY(b);
    QCOMPARE(b->body, QByteArray("second"));

    // The queue is used up and no handler is set, so the default answer comes, still over the same
    // connection.
    client.send(post("/three", ""));
    const std::optional<Response> c = client.waitForResponse();
    QVERIFY(c);
    QCOMPARE(c->body, QByteArray(R"({"error":0})"));

    QCOMPARE(fixture.connectionCount(), 1);
    const QList<RecordedRequest> recorded = fixture.requests();
    QCOMPARE(recorded.size(), 3);
    QCOMPARE(recorded.at(0).path, QByteArray("/one"));
    QCOMPARE(recorded.at(1).path, QByteArray("/two"));
    QCOMPARE(recorded.at(1).body, QByteArray("22"));
    QCOMPARE(recorded.at(2).path, QByteArray("/three"));
    QCOMPARE(recorded.at(2).body, QByteArray());
}

void tst_HttpFixture::clientConnectionIsReused()
{
    HttpFixture fixture;
    QVERIFY(fixture.start());
    QNetworkAccessManager nam;

    // Each exchange is finished before the next begins, so the manager has an idle connection to
    // use again. A fixture that closed after answering would raise the connection count above 1.
    for (int i = 0; i < 3; ++i) {
        QNetworkRequest request(QUrl(fixture.baseUrl() + "/again"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = nam.post(request, QByteArray::number(i));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray(R"({"error":0})"));
        delete reply;
    }
    QCOMPARE(fixture.requests().size(), 3);
    QCOMPARE(fixture.requests().at(2).body, QByteArray("2"));
    QCOMPARE(fixture.connectionCount(), 1);
}

void tst_HttpFixture::connectionsAreServedIndependently()
{
    HttpFixture fixture;
    QVERIFY(fixture.start());
    // Echoing the body ties each answer to its request. Queued replies would go by whichever
    // request is complete first and could not show a mix-up.
    fixture.setHandler(
            [](const RecordedRequest &r) { return scriptedReply(200, "OK", "echo " + r.body); });

    RawClient slow, quick;
    QVERIFY(slow.open(fixture.serverPort()));
    QVERIFY(quick.open(fixture.serverPort()));
    const QByteArray slowRequest = post("/slow", "slow body");
    // Withholds the last four bytes, "body", so this connection has a full head and "slow " while
    // the other is served.
    slow.send(slowRequest.left(slowRequest.size() - 4));
    quick.send(post("/quick", "quick body"));

    const std::optional<Response> q = quick.waitForResponse();
    QVERIFY(q);
    QCOMPARE(q->body, QByteArray("echo quick body"));
    QVERIFY(slow.take() == std::nullopt);

    slow.send(slowRequest.right(4));
    const std::optional<Response> s = slow.waitForResponse();
    QVERIFY(s);
    QCOMPARE(s->body, QByteArray("echo slow body"));
    QCOMPARE(fixture.connectionCount(), 2);
    QCOMPARE(fixture.openConnectionCount(), 2);
}

// A receiver of requestReceived may run the event loop. Bytes that come in meanwhile are read
// into the socket's buffer without a further readyRead, so the server must take them itself.
void tst_HttpFixture::requestArrivingWhileReceiverWaitsIsServed()
{
    // Client and flag are declared before the fixture because the receiver below holds references
    // to them: locals are destroyed in reverse order, so the fixture goes first.
    RawClient client;
    bool arrived = false;
    HttpFixture fixture;
    QVERIFY(fixture.start());
    fixture.setHandler(
            [](const RecordedRequest &r) { return scriptedReply(200, "OK", "echo " + r.body); });
    QVERIFY(client.open(fixture.serverPort()));
    connect(&fixture, &HttpFixture::requestReceived, &fixture,
            [&client, &arrived, &fixture](const RecordedRequest &request) {
                // The second request raises the signal too; without this check the receiver would
                // send yet another one.
                if (request.path != "/first")
                    return;
                client.send(post("/second", "2"));
                // The server's end of the connection is a child of the server.
                const auto *peer = fixture.findChild<QTcpSocket *>();
                // Bytes available at the server's end prove that the second request came in while
                // the first was still being reported, which is the case under test. The flag is
                // checked later, so the test cannot pass without having met it.
                arrived = peer && QTest::qWaitFor([peer] { return peer->bytesAvailable() > 0; });
            });
    client.send(post("/first", "1"));

    const std::optional<Response> first = client.waitForResponse();
    QVERIFY(first);
    QCOMPARE(first->body, QByteArray("echo 1"));
    QVERIFY(arrived);
    const std::optional<Response> second = client.waitForResponse();
    QVERIFY(second);
    QCOMPARE(second->body, QByteArray("echo 2"));
    QCOMPARE(fixture.requests().size(), 2);
    QCOMPARE(fixture.connectionCount(), 1);
}

void tst_HttpFixture::repliesComeFromQueueThenHandlerThenDefault()
{
    HttpFixture fixture;
    QVERIFY(fixture.start());
    const ScriptedReply created = scriptedReply(201, "Created", "queued");
    const ScriptedReply missing = scriptedReply(404, "Not Found");
    fixture.enqueue(created);
    fixture.enqueue(missing);

    RawClient client;
    QVERIFY(client.open(fixture.serverPort()));
    // A timeout turns into a default Response with status 0, so the comparison of the status fails
    // instead of an empty optional being read.
    const auto ask = [&client] {
        client.send(post("/next", ""));
        return client.waitForResponse().value_or(Response());
    };

    Response r = ask();
    QCOMPARE(r.status, 201);
    QCOMPARE(r.body, QByteArray("queued"));
    r = ask();
    QCOMPARE(r.status, 404);
    QCOMPARE(r.body, QByteArray());
    r = ask();
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray(R"({"error":0})"));

    QList<QByteArray> seen;
    fixture.setHandler([&seen](const RecordedRequest &request) {
        seen.append(request.path);
        return scriptedReply(202, "Accepted");
    });
    // Queued after the handler is set, yet answered first. Of the three requests that follow, the
    // first takes the queued 201 and the other two reach the handler, hence two paths seen and six
    // requests in all.
    fixture.enqueue(created);
    QCOMPARE(ask().status, 201);
    QCOMPARE(ask().status, 202);
    QCOMPARE(ask().status, 202);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(fixture.requests().size(), 6);
}

void tst_HttpFixture::givenContentLengthIsNotRepeated()
{
    HttpFixture fixture;
    QVERIFY(fixture.start());
    ScriptedReply reply;
    // Given in lower case, so the fixture has to recognise the name whatever its case before it
    // decides to add a length of its own.
    reply.headers = { { "content-length", "3" }, { "X-Extra", "yes" } };
    reply.body = "abc";
    fixture.enqueue(reply);

    RawClient client;
    QVERIFY(client.open(fixture.serverPort()));
    client.send(post("/", ""));
    const std::optional<Response> r = client.waitForResponse();
    QVERIFY(r);
    QCOMPARE(r->count("Content-Length"), 1);
    QCOMPARE(r->count("X-Extra"), 1);
    QCOMPARE(r->body, QByteArray("abc"));
}

void tst_HttpFixture::dropClosesWithoutAnswer()
{
    HttpFixture fixture;
    QVERIFY(fixture.start());
    ScriptedReply drop;
    drop.drop = true;
    fixture.enqueue(drop);

    RawClient client;
    QVERIFY(client.open(fixture.serverPort()));
    // Set up before sending, since send() runs the event loop and the connection may close within
    // that call.
    QSignalSpy closed(&client.socket, &QTcpSocket::disconnected);
    client.send(post("/drop", "x"));
    QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 5000);
    QCOMPARE(client.socket.readAll(), QByteArray());
    // A dropped request is recorded all the same; it is the answer alone that is left out.
    QCOMPARE(fixture.requests().size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.openConnectionCount(), 0, 5000);
}

void tst_HttpFixture::hangKeepsConnectionOpenUntilDestroyed()
{
    // Held by pointer so that the test can destroy the fixture while its clients are still there.
    auto fixture = std::make_unique<HttpFixture>();
    QVERIFY(fixture->start());
    QSignalSpy received(fixture.get(), &HttpFixture::requestReceived);
    ScriptedReply hang;
    hang.hang = true;
    fixture->enqueue(hang);

    RawClient client;
    QVERIFY(client.open(fixture->serverPort()));
    QSignalSpy closed(&client.socket, &QTcpSocket::disconnected);
    client.send(post("/hang", "x"));
    // The hung reply has to be taken by this request before another connection sends one, or the
    // other request could draw it from the queue.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
    // A request behind the hung one waits as well, since answers keep their order; an exchange
    // on another connection shows that the server has gone on meanwhile.
    client.send(post("/behind", "y"));
    RawClient other;
    QVERIFY(other.open(fixture->serverPort()));
    other.send(post("/other", "z"));
    QVERIFY(other.waitForResponse());
    QCOMPARE(closed.size(), 0);
    QCOMPARE(client.socket.bytesAvailable(), 0);
    // "/hang" and "/other" are recorded; "/behind" is not, as its connection is still busy with
    // the hung request.
    QCOMPARE(fixture->requests().size(), 2);
    QCOMPARE(fixture->requests().at(1).path, QByteArray("/other"));
    QCOMPARE(fixture->openConnectionCount(), 2);

    // Destroying the fixture is what ends the hung connection, and the client must see it close
    // without a byte of an answer.
    fixture.reset();
    QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 5000);
    QCOMPARE(client.socket.readAll(), QByteArray());
}

void tst_HttpFixture::heldAnswersGoOutAsReleased()
{
    HttpFixture fixture;
    QVERIFY(fixture.start());
    fixture.setHandler([](const RecordedRequest &r) {
        // The path goes into the body, so each client can tell that it got the answer to its own
        // request.
        ScriptedReply reply = scriptedReply(200, "OK", "answer " + r.path);
        reply.hold = true;
        return reply;
    });

    RawClient a, b, gone;
    for (RawClient *client : { &a, &b, &gone })
        QVERIFY(client->open(fixture.serverPort()));
    a.send(post("/a", ""));
    b.send(post("/b", ""));
    gone.send(post("/gone", ""));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.requests().size(), 3, 5000);
    // A held request whose client has left is forgotten.
    gone.socket.abort();
    // The fixture learns of the abort through the event loop, so the test waits for the count to
    // fall before asking for the forgotten request.
    QTRY_COMPARE_WITH_TIMEOUT(fixture.openConnectionCount(), 2, 5000);
    QVERIFY(!fixture.release("/gone"));

    // Releasing by path lets "/b" go while "/a" is still held: order binds requests on one
    // connection, not those on different ones.
    QVERIFY(fixture.release("/b"));
    const std::optional<Response> second = b.waitForResponse();
    QVERIFY(second);
    QCOMPARE(second->body, QByteArray("answer /b"));
    QVERIFY(a.take() == std::nullopt);
    // Without a path, release() takes a held request by itself; here "/a" is the one left. The
    // last call below finds none and returns false.
    QVERIFY(fixture.release());
    const std::optional<Response> first = a.waitForResponse();
    QVERIFY(first);
    QCOMPARE(first->body, QByteArray("answer /a"));
    QVERIFY(!fixture.release());
}

void tst_HttpFixture::malformedRequestIsRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");

    QTest::newRow("request line of two parts") << QByteArray("GET /\r\n\r\n") << 400;
    QTest::newRow("request line of four parts")
            << QByteArray("GET / HTTP/1.1 extra\r\n\r\n") << 400;
    QTest::newRow("not an HTTP version") << QByteArray("GET / FTP/1.0\r\n\r\n") << 400;
    QTest::newRow("header without colon")
            << QByteArray("GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n") << 400;
    QTest::newRow("empty header name") << QByteArray("GET / HTTP/1.1\r\n: value\r\n\r\n") << 400;
    // A continuation line would otherwise read as a header of its own.
    QTest::newRow("folded header line")
            << QByteArray("GET / HTTP/1.1\r\nX-A: one\r\n still: part of X-A\r\n\r\n") << 400;
    // The fixture takes no chunked request bodies, even well-formed ones like this.
    QTest::newRow("chunked body") << QByteArray(
            "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                  << 400;
    QTest::newRow("negative length")
            << QByteArray("POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n") << 400;
    QTest::newRow("length not a number")
            << QByteArray("POST /x HTTP/1.1\r\nContent-Length: many\r\n\r\n") << 400;
    // Lines ended by a bare LF are taken as well.
    QTest::newRow("bare line feeds") << QByteArray("GET / HTTP/1.1\n\n") << 200;
}

void tst_HttpFixture::malformedRequestIsRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);

    HttpFixture fixture;
    QVERIFY(fixture.start());
    RawClient client;
    QVERIFY(client.open(fixture.serverPort()));
    QSignalSpy closed(&client.socket, &QTcpSocket::disconnected);
    client.send(bytes);

    const std::optional<Response> r = client.waitForResponse();
    QVERIFY(r);
    QCOMPARE(r->status, status);
    // A refused request still gets an answer, but is not recorded, and its connection is closed.
    // The accepted row must leave the connection open.
    if (status == 400) {
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 5000);
        QCOMPARE(fixture.requests().size(), 0);
    } else {
        QCOMPARE(fixture.requests().size(), 1);
        const RecordedRequest recorded = fixture.requests().first();
        QCOMPARE(recorded.method, QByteArray("GET"));
        QCOMPARE(recorded.path, QByteArray("/"));
        QCOMPARE(recorded.version, QByteArray("HTTP/1.1"));
        // The raw bytes are kept as they came, with bare line feeds not turned into CR LF.
        QCOMPARE(recorded.raw, bytes);
        QCOMPARE(closed.size(), 0);
    }
}

VELMORA_TEST_GUILESS_MAIN(tst_HttpFixture)

#include "tst_httpfixture.moc"
