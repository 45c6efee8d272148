/*
 * Turns what the tests observe into values they can compare: recorded signal arguments into
 * reports, logged messages into lists of lines, a child process into its exit state and output.
 * Spies keep raw arguments, which are converted when a test asks. Log capture goes through one
 * global pointer under a mutex, because the message handler is a plain function without an object.
 * The text comparisons report a failure to QtTest themselves and return a bool, so that the
 * calling macro can leave the test function.
 */
#include "testsupport.h"

#include "httpmgr.h"

#include <QMutex>
#include <QMutexLocker>
#include <QTest>
#include <QtTest/private/qtestlog_p.h>

#include <utility>

#ifdef Q_OS_WIN
#  include <windows.h>
#endif

char *toString(const Report &r)
{
    // QTest::toString() allocates the text with new[] and QtTest deletes it after printing, so a
    // pointer to a local or static buffer must not be returned here.
    return QTest::toString(QStringLiteral("{id %1, res \"%2\", err %3, mod %4}")
                                   .arg(r.id)
                                   .arg(r.res)
                                   .arg(r.err)
                                   .arg(r.mod));
}

namespace {

Report reportOf(const QList<QVariant> &args)
{
    Report r;
    r.id = args.at(0).value<ReqId>();
    r.res = args.at(1).toString();
    r.err = args.at(2).value<ErrorCodes>();
    // With three arguments there is no at(3), and mod keeps its default of -1.
    if (args.size() > 3)
        r.mod = args.at(3).value<Modules>();
    return r;
}

} // namespace

ReportRecorder::ReportRecorder()
    : http(HttpMgr::Instance().get(), &HttpMgr::sig_http_finish),
      reg(HttpMgr::Instance().get(), &HttpMgr::sig_reg_mod_finish)
{
}

ReportRecorder::~ReportRecorder() = default;

Report ReportRecorder::httpAt(qsizetype i) const
{
    return reportOf(http.at(i));
}

Report ReportRecorder::regAt(qsizetype i) const
{
    return reportOf(reg.at(i));
}

QList<Report> ReportRecorder::httpReports() const
{
    QList<Report> all;
    for (const QList<QVariant> &args : http)
        all.append(reportOf(args));
    return all;
}

void postAndSettle(const ReportRecorder &reports, const QUrl &url, const QJsonObject &json,
                   ReqId id, Modules mod)
{
    // A bound for a wait that must end, generous for the sanitizer build; not a speed target.
    constexpr int waitMs = 60000;
    // Counted before posting, so that a report made while PostHttpReq() still runs counts as new
    // as well.
    const qsizetype before = reports.http.size();
    HttpMgr::Instance()->PostHttpReq(url, json, id, mod);
    // A failing QTRY macro returns from this helper only and the test function would carry on,
    // hence the caller's check.
    QTRY_VERIFY_WITH_TIMEOUT(reports.http.size() > before, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(HttpMgr::Instance().use_count(), idleUseCount, waitMs);
}

struct LogCaptureState
{
    QtMessageHandler previous = nullptr;
    QList<std::pair<QtMsgType, QString>> messages;
};

namespace {

// The handler is a plain function, so it finds the live capture here. Messages may come from
// any thread.
QMutex captureMutex;
LogCaptureState *liveCapture = nullptr;

} // namespace

LogCapture::LogCapture() : state(std::make_unique<LogCaptureState>())
{
    {
        QMutexLocker lock(&captureMutex);
        Q_ASSERT(!liveCapture);
        // Published before the handler is installed, so that the handler's first message already
        // finds the capture.
        liveCapture = state.get();
    }
    state->previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &text) {
                QtMessageHandler previous = nullptr;
                {
                    QMutexLocker lock(&captureMutex);
                    if (liveCapture) {
                        liveCapture->messages.append({ type, text });
                        previous = liveCapture->previous;
                    }
                }
                // Called with the mutex released: QMutex is not recursive, and a previous handler
                // that logged something itself would lock up.
                if (previous)
                    previous(type, context, text);
            });
}

LogCapture::~LogCapture()
{
    // The old handler goes back first, so new messages no longer come here; state is destroyed
    // after this body, when liveCapture no longer points to it.
    qInstallMessageHandler(state->previous);
    QMutexLocker lock(&captureMutex);
    liveCapture = nullptr;
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&captureMutex);
    QStringList out;
    for (const auto &[type, text] : std::as_const(state->messages))
        out << text;
    return out;
}

QStringList LogCapture::debugLines() const
{
    QMutexLocker lock(&captureMutex);
    QStringList out;
    for (const auto &[type, text] : std::as_const(state->messages)) {
        if (type == QtDebugMsg)
            out << text;
    }
    return out;
}

QStringList LogCapture::linesStartingWith(const QString &prefix) const
{
    QStringList out;
    // lines() returns a copy made under the lock, so the matching needs no lock of its own.
    for (const QString &line : lines()) {
        if (line.startsWith(prefix))
            out << line;
    }
    return out;
}

ChildRun runChild(const QString &program, const QStringList &arguments)
{
    QProcess child;
    child.start(program, arguments);
    ChildRun run;
    // False both when the program did not start and when it still runs after 60 seconds; the error
    // text added to shown tells the two apart. A child still running is killed by QProcess's
    // destructor on return.
    run.finished = child.waitForFinished(60000);
    run.exitStatus = child.exitStatus();
    run.exitCode = child.exitCode();
    run.out = child.readAllStandardOutput();
    run.err = child.readAllStandardError();
    run.shown = "stdout:\n" + run.out + "stderr:\n" + run.err
            + (run.finished ? QByteArray() : child.errorString().toUtf8());
    return run;
}

int countLines(const QByteArray &output, const QByteArray &line)
{
    int n = 0;
    for (const QByteArray &l : output.split('\n'))
        n += l.trimmed() == line;
    return n;
}

// Unlike countLines() this does not trim, so an indented line does not match.
int countLinesStartingWith(const QByteArray &output, const QByteArray &prefix)
{
    int n = 0;
    for (const QByteArray &l : output.split('\n'))
        n += l.startsWith(prefix);
    return n;
}

namespace {

QString quoted(const QString &text)
{
    QString shown = text;
    // Backslashes come first: doubled last, the ones added for quotes and line breaks would be
    // doubled too.
    shown.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('"'), QLatin1String("\\\""))
            .replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return QLatin1Char('"') + shown + QLatin1Char('"');
}

QString quoted(const QStringList &texts)
{
    QStringList shown;
    for (const QString &text : texts)
        shown << quoted(text);
    return QLatin1Char('[') + shown.join(QLatin1String(", ")) + QLatin1Char(']');
}

// The failure in QCOMPARE's layout, with the values as they read.
template<typename Texts>
bool reportTexts(bool same, const char *what, const Texts &actual, const Texts &expected,
                 const char *actualExpression, const char *expectedExpression, const char *file,
                 int line)
{
    if (same)
        return true;
    const QString a = QStringLiteral("Actual   (%1)").arg(QLatin1String(actualExpression));
    const QString e = QStringLiteral("Expected (%1)").arg(QLatin1String(expectedExpression));
    // Both labels are padded to the longer one, so the two values start in the same column.
    const qsizetype width = qMax(a.size(), e.size());
    const QString message = QStringLiteral("%1\n   %2: %3\n   %4: %5")
                                    .arg(QLatin1String(what), a.leftJustified(width),
                                         quoted(actual), e.leftJustified(width), quoted(expected));
    QTest::qFail(message.toUtf8().constData(), file, line);
    return false;
}

} // namespace

bool compareTexts(const QString &actual, const QString &expected, const char *actualExpression,
                  const char *expectedExpression, const char *file, int line)
{
    return reportTexts(actual == expected, "Compared texts are not the same", actual, expected,
                       actualExpression, expectedExpression, file, line);
}

bool compareTexts(const QStringList &actual, const QStringList &expected,
                  const char *actualExpression, const char *expectedExpression, const char *file,
                  int line)
{
    return reportTexts(actual == expected, "Compared lists of texts are not the same", actual,
                       expected, actualExpression, expectedExpression, file, line);
}

bool runsUnderWine()
{
#ifdef Q_OS_WIN
    // Wine's own ntdll has this export; Windows' does not.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

int exitCodeForCTest(int qExecResult)
{
    // Failures outrank skips: 2 failures and a skip exit with 2, no failure and a skip with
    // skippedExitCode.
    if (qExecResult == 0 && QTestLog::skipCount() > 0)
        return skippedExitCode;
    return qExecResult;
}

bool hasSanitizerReport(const QByteArray &stderrOutput)
{
    // UndefinedBehaviorSanitizer writes its findings without the ERROR: prefix of the other two.
    return stderrOutput.contains("ERROR: AddressSanitizer")
            || stderrOutput.contains("ERROR: LeakSanitizer")
            || stderrOutput.contains("runtime error:");
}
