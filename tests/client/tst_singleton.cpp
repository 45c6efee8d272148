#include "singleton.h"

#include "httpmgr.h"
#include "testsupport.h"

#include <QByteArray>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// A singleton of the test's own; each Tag is a separate type, so that each test starts from
// a type that has never been made.
template<int Tag>
class Probe final : public Singleton<Probe<Tag>>
{
public:
    static inline std::atomic<int> constructions = 0;
    static inline bool failNext = false;

private:
    friend class Singleton<Probe<Tag>>;
    Probe()
    {
        ++constructions;
        if (failNext) {
            failNext = false;
            throw std::runtime_error("probe construction failed");
        }
    }
};

static_assert(!std::is_default_constructible_v<Probe<0>>);
static_assert(!std::is_default_constructible_v<HttpMgr>);
static_assert(!std::is_copy_constructible_v<HttpMgr>);
static_assert(!std::is_copy_assignable_v<HttpMgr>);

using InstanceGetter = std::shared_ptr<void> (*)();

template<typename T>
std::shared_ptr<void> instanceOf()
{
    return T::Instance();
}

const QByteArray destructLine = "this is Singleton destruct";

} // namespace

Q_DECLARE_METATYPE(InstanceGetter)

class tst_Singleton final : public QObject
{
    Q_OBJECT

private slots:
    void sameObjectEveryCall_data();
    void sameObjectEveryCall();
    void constructorRunsOnce();
    void concurrentFirstCallsMakeOneObject();
    void failedConstructionIsRetried();
    void exitLine_data();
    void exitLine();
};

void tst_Singleton::sameObjectEveryCall_data()
{
    QTest::addColumn<InstanceGetter>("instance");
    QTest::newRow("probe") << &instanceOf<Probe<1>>;
    QTest::newRow("manager") << &instanceOf<HttpMgr>;
}

void tst_Singleton::sameObjectEveryCall()
{
    QFETCH(InstanceGetter, instance);

    std::shared_ptr<void> first = instance();
    std::shared_ptr<void> second = instance();
    QVERIFY(first);
    QCOMPARE(first.get(), second.get());
    // Its own reference and the two held here.
    QCOMPARE(first.use_count(), 3);
    QCOMPARE(instance().get(), first.get());
    second.reset();
    QCOMPARE(first.use_count(), 2);
}

void tst_Singleton::constructorRunsOnce()
{
    using P = Probe<2>;
    QCOMPARE(P::constructions.load(), 0);
    const auto kept = P::Instance();
    for (int i = 0; i < 5; ++i)
        QCOMPARE(P::Instance(), kept);
    QCOMPARE(P::constructions.load(), 1);
}

void tst_Singleton::concurrentFirstCallsMakeOneObject()
{
    using P = Probe<3>;
    constexpr int threadCount = 8;
    std::atomic<bool> go = false;
    std::vector<std::shared_ptr<P>> seen(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&go, &seen, i] {
            while (!go.load())
                std::this_thread::yield();
            seen[i] = P::Instance();
        });
    }
    go = true;
    for (std::thread &t : threads)
        t.join();

    QCOMPARE(P::constructions.load(), 1);
    for (const auto &p : seen)
        QCOMPARE(p, P::Instance());
    QVERIFY(seen.front());
}

void tst_Singleton::failedConstructionIsRetried()
{
    using P = Probe<4>;
    P::failNext = true;
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, P::Instance());
    QCOMPARE(P::constructions.load(), 1);

    // On a thread of its own, so that a creation left locked by the failure fails the test
    // instead of hanging it.
    auto retried = std::make_shared<std::promise<std::shared_ptr<P>>>();
    std::future<std::shared_ptr<P>> made = retried->get_future();
    std::thread([retried] { retried->set_value(P::Instance()); }).detach();
    QVERIFY2(made.wait_for(std::chrono::seconds(10)) == std::future_status::ready,
             "the call after a failed creation is still blocked");
    const std::shared_ptr<P> instance = made.get();
    QVERIFY(instance);
    QCOMPARE(P::constructions.load(), 2);
    QCOMPARE(P::Instance(), instance);
    QCOMPARE(P::constructions.load(), 2);
}

void tst_Singleton::exitLine_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("destructLines");
    QTest::addColumn<QByteArray>("marker"); // a line the helper must have written, if any

    QTest::newRow("normal") << "normal" << 1 << QByteArray();
    QTest::newRow("never made") << "never" << 0 << QByteArray();
    QTest::newRow("request answered") << "answered" << 1 << QByteArray("request finished with 0");
    // A live reply's handler still holds the manager when the statics go.
    QTest::newRow("request pending") << "pending" << 0 << QByteArray("request pending");
}

void tst_Singleton::exitLine()
{
    QFETCH(QString, mode);
    QFETCH(int, destructLines);
    QFETCH(QByteArray, marker);

    // The manager is the singleton that the program has.
    const ChildRun run = runChild(QStringLiteral(HTTPMGR_CHILD), { mode });
    QVERIFY2(run.finished, run.shown.constData());
    QVERIFY2(run.exitStatus == QProcess::NormalExit, run.shown.constData());
    QVERIFY2(run.exitCode == 0, run.shown.constData());
    QVERIFY2(countLines(run.out, destructLine) == destructLines, run.shown.constData());
    if (!marker.isEmpty())
        QVERIFY2(countLines(run.out, marker) == 1, run.shown.constData());
    if (mode == "pending")
        QVERIFY2(!run.out.contains("request finished"), run.shown.constData());
}

VELMORA_TEST_GUILESS_MAIN(tst_Singleton)

#include "tst_singleton.moc"
