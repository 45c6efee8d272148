#pragma once

// Small helpers linked into every test: the manager's reports as the tests see them, captured
// log lines, child programs and their output, texts compared readably, the skip for a taken
// program port, and the exit code that tells CTest a skip from a pass and a failure.

#include "global.h"

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QJsonObject>
#include <QList>
#include <QProcess>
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

// The child inherits this environment, so in a sanitizer build it is checked as well.
ChildRun runChild(const QString &program, const QStringList &arguments);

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

// QTEST_MAIN and QTEST_GUILESS_MAIN, exiting with exitCodeForCTest().
#define VELMORA_TEST_MAIN_WITH(TestObject, Application)                                            \
  int main(int argc, char *argv[])                                                                 \
  {                                                                                                \
    Application app(argc, argv);                                                                   \
    app.setAttribute(Qt::AA_Use96Dpi, true);                                                       \
    TestObject test;                                                                               \
    return exitCodeForCTest(QTest::qExec(&test, argc, argv));                                      \
  }
#define VELMORA_TEST_MAIN(TestObject) VELMORA_TEST_MAIN_WITH(TestObject, QApplication)
#define VELMORA_TEST_GUILESS_MAIN(TestObject) VELMORA_TEST_MAIN_WITH(TestObject, QCoreApplication)

// Starts fixture on port 8082, where the program sends its requests. The port is fixed, so only
// its being taken by someone else excuses the test (a skip); any other error fails it.
#define LISTEN_ON_PROGRAM_PORT_OR_SKIP(fixture)                                                    \
  do {                                                                                             \
    if (!(fixture).start(8082)) {                                                                  \
      if ((fixture).serverError() == QAbstractSocket::AddressInUseError)                           \
        QSKIP(qPrintable("port 8082: " + (fixture).errorString()));                                \
      QFAIL(qPrintable("port 8082: " + (fixture).errorString()));                                  \
    }                                                                                              \
  } while (false)
