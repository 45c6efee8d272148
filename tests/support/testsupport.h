#pragma once

// Small helpers linked into every test: the manager's reports as the tests see them, captured
// log lines, child programs and their output, texts compared readably, the network namespace of
// the test's own in which the program's port is free, and the exit code that tells CTest a skip
// from a pass and a failure.

#include "global.h"

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <QtGlobal>

#include <memory>

// One finished exchange as a signal of the manager reported it; mod is -1 for the register
// module's signal, which carries none.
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

char *toString(const Report &r);

// Both signals of the manager, recorded from construction on.
class ReportRecorder final
{
    Q_DISABLE_COPY_MOVE(ReportRecorder)

public:
    ReportRecorder();
    ~ReportRecorder();

    QSignalSpy http; // sig_http_finish
    QSignalSpy reg; // sig_reg_mod_finish

    Report httpAt(qsizetype i) const;
    Report regAt(qsizetype i) const;
    QList<Report> httpReports() const;
};

// The manager's use count with no reply alive: its own reference and the temporary that asks.
constexpr long idleUseCount = 2;

// Posts one request and waits until it is reported and its reply is gone, after which nothing
// more can be reported for it. The caller checks QTest::currentTestFailed().
void postAndSettle(const ReportRecorder &reports, const QUrl &url, const QJsonObject &json,
                   ReqId id, Modules mod = MOD_REGISTER);

// The lines logged while it lives, of every type, each passed on to the handler that was
// installed before (QtTest's, which prints them and honours QTest::ignoreMessage). Make it
// inside a test function or init(), after QtTest has installed its own handler; one at a time.
struct LogCaptureState;
class LogCapture final
{
    Q_DISABLE_COPY_MOVE(LogCapture)

public:
    LogCapture();
    ~LogCapture();

    QStringList lines() const;
    QStringList debugLines() const;
    QStringList linesStartingWith(const QString &prefix) const;

private:
    std::unique_ptr<LogCaptureState> state;
};

// A child program run to its end, within a minute.
struct ChildRun
{
    bool finished = false;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray out, err;
    QByteArray shown; // both streams and any error starting it, for failure messages
};

// The child inherits this environment unless given one, so in a sanitizer build it is checked
// as well.
ChildRun
runChild(const QString &program, const QStringList &arguments,
         const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

// Lines of a program's output equal to line, spaces and a carriage return around them aside.
int countLines(const QByteArray &output, const QByteArray &line);
int countLinesStartingWith(const QByteArray &output, const QByteArray &prefix);

// Whether this Windows program runs under Wine rather than on Windows itself.
bool runsUnderWine();

// Whether a child built with the sanitizers reported an error on its standard error.
bool hasSanitizerReport(const QByteArray &stderrOutput);

// QCOMPARE for texts a person reads: a failure shows both texts as they read (UTF-8), where
// QCOMPARE prints anything past ASCII as \u escapes. Lists are shown item by item.
bool compareTexts(const QString &actual, const QString &expected, const char *actualExpression,
                  const char *expectedExpression, const char *file, int line);
bool compareTexts(const QStringList &actual, const QStringList &expected,
                  const char *actualExpression, const char *expectedExpression, const char *file,
                  int line);

#define COMPARE_TEXT(actual, expected)                                                             \
  do {                                                                                             \
    if (!compareTexts(actual, expected, #actual, #expected, __FILE__, __LINE__))                   \
      return;                                                                                      \
  } while (false)

// What a test program exits with, for CTest: QtTest's count of failures (at most 127), or,
// when nothing failed and something was skipped, skippedExitCode, the tests' SKIP_RETURN_CODE.
// Looking for a skip in the output instead would let a skipped row hide a failing one: CTest
// then reports the whole program as skipped and the run as passed.
constexpr int skippedExitCode = VELMORA_SKIPPED_EXIT_CODE;
int exitCodeForCTest(int qExecResult);

// QTEST_MAIN and QTEST_GUILESS_MAIN, exiting with exitCodeForCTest(); first does what
// `before` says, with argv at hand.
#define VELMORA_TEST_MAIN_WITH(TestObject, Application, before)                                    \
  int main(int argc, char *argv[])                                                                 \
  {                                                                                                \
    before;                                                                                        \
    Application app(argc, argv);                                                                   \
    app.setAttribute(Qt::AA_Use96Dpi, true);                                                       \
    TestObject test;                                                                               \
    return exitCodeForCTest(QTest::qExec(&test, argc, argv));                                      \
  }
#define VELMORA_TEST_MAIN(TestObject) VELMORA_TEST_MAIN_WITH(TestObject, QApplication, (void)argv)
#define VELMORA_TEST_GUILESS_MAIN(TestObject)                                                      \
  VELMORA_TEST_MAIN_WITH(TestObject, QCoreApplication, (void)argv)
// The same in a network namespace of the test's own (runInPrivateNetwork, below), for every test
// that runs the whole program, which sends its requests to port 8082.
#define VELMORA_PRIVATE_NETWORK_TEST_MAIN(TestObject)                                              \
  VELMORA_TEST_MAIN_WITH(TestObject, QApplication, runInPrivateNetwork(argv))
#define VELMORA_PRIVATE_NETWORK_TEST_GUILESS_MAIN(TestObject)                                      \
  VELMORA_TEST_MAIN_WITH(TestObject, QCoreApplication, runInPrivateNetwork(argv))

// The whole-program tests own port 8082, where the program sends its requests, by running in a
// network namespace of their own with only loopback in it: the port is theirs whatever else on
// the machine listens there, and they run in parallel and beside other checkouts.
//
// Runs this program again (argv as main() got it) in new network and mount namespaces, made by
// util-linux's unshare: as root directly, as anyone else inside a user namespace in which they
// keep their own user id. There it brings loopback up and mounts an empty folder of the test's own
// on /tmp/.X11-unix. Returns inside, or, where no namespace can be made, in the machine's network
// with privateNetworkMissing() saying why. Call it first in main(), before anything is started.
//
// The X server, the D-Bus buses and Wine's server a test starts are then started inside rather
// than made to use sockets in the file system: so they are the test's own, and X and D-Bus
// listen on abstract sockets, which belong to the network namespace they were made in, where the
// client inside finds them. X's socket files are kept apart by the folder of the test's own.
void runInPrivateNetwork(char **argv);

// unshare's own words on why no namespace could be made for this process, for a skip; empty when
// it runs in one. Kept in the environment, so a child knows it as well.
QByteArray privateNetworkMissing();

// What is wrong with the namespace, for a failure: none was made after all, an interface other
// than loopback is there, or loopback is not up. Empty when all is well.
QByteArray privateNetworkFault();

// In a test function: skips with unshare's words outside a network namespace of the test's own,
// fails when it holds more than loopback, or loopback is down.
#define REQUIRE_PRIVATE_NETWORK()                                                                  \
  do {                                                                                             \
    const QByteArray missing_ = privateNetworkMissing();                                           \
    if (!missing_.isEmpty())                                                                       \
      QSKIP(("no network namespace of the test's own could be made: " + missing_).constData());    \
    const QByteArray fault_ = privateNetworkFault();                                               \
    if (!fault_.isEmpty())                                                                         \
      QFAIL(fault_.constData());                                                                   \
  } while (false)

// Starts fixture on port 8082, where the program sends its requests. The port is the test's own
// in its network namespace, so any error starting there fails; only a test that got no namespace
// skips, since the port would be the machine's.
#define LISTEN_ON_PROGRAM_PORT_OR_SKIP(fixture)                                                    \
  do {                                                                                             \
    REQUIRE_PRIVATE_NETWORK();                                                                     \
    if (!(fixture).start(8082))                                                                    \
      QFAIL(qPrintable("port 8082: " + (fixture).errorString()));                                  \
  } while (false)
