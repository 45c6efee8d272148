/*
 * Gives Qt tests their shared machinery: signal spies turned into comparable reports, a message
 * handler that records log lines, child processes with collected output, readable comparison
 * failures and an exit code that shows skips. The log capture is reached through one global
 * pointer, which a mutex guards because messages may come from other threads. The private network
 * works across two runs of the same program: the first replaces itself through unshare, the second
 * finds the mark left in the environment and sets up loopback and the display folder. Faults of
 * that set-up are kept in the process until a test asks for them.
 */
#include "testsupport.h"

#include "httpmgr.h"

#include <QByteArrayList>
#include <QMutex>
#include <QMutexLocker>
#include <QTest>
#include <QtTest/private/qtestlog_p.h>

#include <utility>

#ifdef Q_OS_LINUX
#  include <QNetworkInterface>

#  include <algorithm>
#  include <cerrno>
#  include <cstdio>
#  include <cstring>
#  include <vector>

#  include <net/if.h>
#  include <sys/mount.h>
#  include <sys/stat.h>
#  include <sys/ioctl.h>
#  include <sys/prctl.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif
#ifdef Q_OS_WIN
#  include <windows.h>
#endif

char *toString(const Report &r)
{
    return QTest::toString(QStringLiteral("{id %1, res \"%2\", err %3, mod %4}")
                                   .arg(r.id)
                                   .arg(r.res)
                                   .arg(r.err)
                                   .arg(r.mod));
}

namespace {

// Both signals start with id, result and error; only the longer one has a fourth argument. Without
// it mod keeps its -1, so such a report never equals one with a real module.
Report reportOf(const QList<QVariant> &args)
{
    Report r;
    r.id = args.at(0).value<ReqId>();
    r.res = args.at(1).toString();
    r.err = args.at(2).value<ErrorCodes>();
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
    // Counted before posting, so that earlier reports do not end the wait: with 3 recorded, it
    // takes a 4th. The second wait polls the use count until it is back at its idle value. Either
    // macro returns from this function alone when it fails.
    const qsizetype before = reports.http.size();
    HttpMgr::Instance()->PostHttpReq(url, json, id, mod);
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
        // The capture is published before the handler is installed, so the first message the
        // handler gets already finds it.
        QMutexLocker lock(&captureMutex);
        Q_ASSERT(!liveCapture);
        liveCapture = state.get();
    }
    // A lambda that captures nothing converts to the plain function pointer Qt wants.
    state->previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &text) {
                QtMessageHandler previous = nullptr;
                {
                    // The lock covers the list and the pointer only and is released before the
                    // previous handler runs. That handler may log something itself, which would
                    // come back here and wait for a mutex its own thread holds.
                    QMutexLocker lock(&captureMutex);
                    if (liveCapture) {
                        liveCapture->messages.append({ type, text });
                        previous = liveCapture->previous;
                    }
                }
                if (previous)
                    previous(type, context, text);
            });
}

LogCapture::~LogCapture()
{
    // The old handler goes back first, so new messages no longer come here. Clearing the pointer
    // under the lock then waits for an append in progress, and a call that arrives later finds
    // null and leaves the state alone, which is freed after this body.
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
    // Takes no lock of its own: lines() locks the mutex, which is not recursive, and returns a
    // copy.
    QStringList out;
    for (const QString &line : lines()) {
        if (line.startsWith(prefix))
            out << line;
    }
    return out;
}

ChildRun runChild(const QString &program, const QStringList &arguments,
                  const QProcessEnvironment &environment)
{
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(program, arguments);
    ChildRun run;
    // False after a minute or when the program could not start; the exit status and code mean
    // something only when this is true. A child still running is killed when the QProcess is
    // destroyed.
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
    // Only the output's lines are trimmed, so a line given with outer spaces never matches. Output
    // "ok\r\n ok\nokay" holds "ok" twice. A final newline leaves an empty last piece, which counts
    // when line is empty.
    int n = 0;
    for (const QByteArray &l : output.split('\n'))
        n += l.trimmed() == line;
    return n;
}

int countLinesStartingWith(const QByteArray &output, const QByteArray &prefix)
{
    // Nothing is trimmed here: a line indented by a space does not start with the prefix.
    int n = 0;
    for (const QByteArray &l : output.split('\n'))
        n += l.startsWith(prefix);
    return n;
}

namespace {

QString quoted(const QString &text)
{
    // Backslashes are doubled first; done later, it would also double those added for quotes and
    // newlines. A text holding a line break thus stays on one line of the message.
    QString shown = text;
    shown.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('"'), QLatin1String("\\\""))
            .replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return QLatin1Char('"') + shown + QLatin1Char('"');
}

QString quoted(const QStringList &texts)
{
    // An empty list reads [] and a list of one empty text [""], so the two can be told apart.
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
    // Pads the shorter label so that the values line up: "Actual   (x)" has 12 characters and
    // "Expected (name)" 15, so the first gets 3 spaces.
    const qsizetype width = qMax(a.size(), e.size());
    // All five places are filled by one arg() call, so a compared text that contains %1 is shown
    // unchanged.
    const QString message = QStringLiteral("%1\n   %2: %3\n   %4: %5")
                                    .arg(QLatin1String(what), a.leftJustified(width),
                                         quoted(actual), e.leftJustified(width), quoted(expected));
    // qFail() records the failure but does not leave the test function; the false returned is what
    // lets COMPARE_TEXT return from it.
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
    // A failure outranks a skip: 2 failures and 1 skip give 2, and only 0 failures with a skip
    // give the skip code.
    if (qExecResult == 0 && QTestLog::skipCount() > 0)
        return skippedExitCode;
    return qExecResult;
}

bool hasSanitizerReport(const QByteArray &stderrOutput)
{
    return stderrOutput.contains("ERROR: AddressSanitizer")
            || stderrOutput.contains("ERROR: LeakSanitizer")
            || stderrOutput.contains("runtime error:");
}

namespace {

// Where the test is, in the environment, so that the run inside a namespace of its own and
// everything it starts know it: "entering NET MNT" just before this program runs again in one
// (naming the namespaces it leaves), "inside" once it is ready; or, in the other, why none could
// be made.
constexpr char inPrivateNetwork[] = "VELMORA_PRIVATE_NETWORK";
constexpr char noPrivateNetwork[] = "VELMORA_NO_PRIVATE_NETWORK";
constexpr char entering[] = "entering ";
constexpr char inside[] = "inside";

#ifdef Q_OS_LINUX
// What went wrong making the namespace ready, for privateNetworkFault().
QByteArrayList setUpFaults;

// This process's network and mount namespaces, as "net:[N] mnt:[M]".
QByteArray namespaces()
{
    QByteArrayList ids;
    for (const char *kind : { "net", "mnt" }) {
        // readlink() writes no terminator, so the array is zeroed and its last byte held back. An
        // id that cannot be read becomes "net:?" or "mnt:?", which compares equal before and after
        // and so counts as a namespace not left.
        char id[64] = {};
        if (::readlink((QByteArray("/proc/self/ns/") + kind).constData(), id, sizeof id - 1) <= 0)
            ids << QByteArray(kind) + ":?";
        else
            ids << id;
    }
    return ids.join(' ');
}

// unshare leaves loopback down.
void bringLoopbackUp()
{
    // The socket carries no traffic; the interface ioctls just need one to be called on.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        setUpFaults << QByteArray("cannot read loopback's flags: ") + std::strerror(errno);
    } else if (!(request.ifr_flags & IFF_UP)) {
        // Adds the one bit to the flags just read, since SIOCSIFFLAGS sets the whole word.
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            setUpFaults << QByteArray("cannot bring loopback up: ") + std::strerror(errno);
    }
    if (fd >= 0)
        ::close(fd);
}

// An X server started with -displayfd takes the first display number whose socket it can make.
// Its abstract socket is the namespace's, but its socket file in /tmp/.X11-unix is the machine's:
// every test's first X server would take :0 and replace the socket file of another's, or of a
// desktop's. So the test gets an empty folder of its own there.
void privateDisplayFolder()
{
    // mkdir()'s mode is cut by the umask, hence the chmod(), done only for a folder just made. A
    // failed mkdir() is ignored, as the folder usually exists; if it is really missing, the mount
    // fails and says so.
    const char folder[] = "/tmp/.X11-unix";
    // Made as an X server makes it, where none has run yet.
    if (::mkdir(folder, 01777) == 0)
        ::chmod(folder, 01777);
    if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0)
        setUpFaults << QByteArray("cannot mount a folder of the test's own on ") + folder + ": "
                        + std::strerror(errno);
}

// Runs command by the shell, with what it printed on both streams in said.
bool succeeds(const QByteArray &command, QByteArray *said)
{
    FILE *run = ::popen((command + " 2>&1").constData(), "r");
    if (!run) {
        *said = QByteArray("cannot run the shell: ") + std::strerror(errno);
        return false;
    }
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, run)) > 0;)
        said->append(buffer, qsizetype(n));
    // pclose() gives the wait status, which is 0 only when the command exited normally with 0.
    return ::pclose(run) == 0;
}
#endif

} // namespace

void runInPrivateNetwork(char **argv)
{
#ifdef Q_OS_LINUX
    // Unset on the first run, "entering ..." after unshare has started the program again, and
    // "inside" in whatever the test starts, which must not set up a second time.
    const QByteArray state = qgetenv(inPrivateNetwork);
    if (state == inside)
        return; // started by a test inside, in the same namespaces
    if (state.startsWith(entering)) {
        // Both namespaces must differ from those left. Having left "net:[1] mnt:[2]", a process
        // now in "net:[3] mnt:[2]" still shares its mounts, and the set-up is not done, because it
        // would change what other processes see.
        const QByteArrayList left = state.mid(qsizetype(std::strlen(entering))).split(' ');
        const QByteArray now = namespaces();
        if (std::any_of(left.cbegin(), left.cend(),
                        [&now](const QByteArray &id) { return now.split(' ').contains(id); })) {
            setUpFaults << "unshare made no network and mount namespaces of the test's own: "
                           "still in "
                            + now;
        } else {
            bringLoopbackUp();
            privateDisplayFolder();
        }
        // The capabilities a user namespace gives (--keep-caps) were for the two steps above:
        // what the test starts runs without them, as the user's programs do.
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        // Set even when the set-up failed: the faults wait in setUpFaults, and
        // privateNetworkFault() turns them into a test failure rather than a skip.
        qputenv(inPrivateNetwork, inside);
        return;
    }
    // The kernel's link gives the full path of this program, whereas argv[0] may be relative or a
    // bare name. One byte is held back for the terminator added below.
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        qputenv(noPrivateNetwork,
                QByteArray("cannot read /proc/self/exe: ") + std::strerror(errno));
        return;
    }
    self[length] = 0;
    // Tried in this order: the first way needs privileges, the second gets them from a user
    // namespace of its own.
    const std::vector<std::vector<const char *>> ways = {
        { "unshare", "--net", "--mount" },
        { "unshare", "--user", "--map-current-user", "--keep-caps", "--net", "--mount" },
    };
    QByteArrayList why;
    for (const std::vector<const char *> &way : ways) {
        QByteArrayList words;
        for (const char *word : way)
            words << word;
        const QByteArray command = words.join(' ');
        QByteArray said;
        // Tried on the harmless command true first, because a successful execvp() does not return:
        // if unshare then failed, the test would be gone without a chance to try the next way or
        // to skip.
        if (succeeds(command + " true", &said)) {
            // Must be set before execvp(), which hands on the current environment. It names the
            // namespaces of this process, for the new run to compare with its own.
            qputenv(inPrivateNetwork, entering + namespaces());
            std::vector<char *> args;
            for (const char *word : way)
                args.push_back(const_cast<char *>(word));
            // Ends unshare's own options, so the test's are left to the test: "unshare --net
            // --mount -- /path/to/test -v2".
            args.push_back(const_cast<char *>("--"));
            args.push_back(self);
            for (char **arg = argv + 1; *arg; ++arg)
                args.push_back(*arg);
            args.push_back(nullptr);
            ::execvp("unshare", args.data());
            // Reached only when execvp() failed. The mark is removed again, or children of this
            // process would believe they had just entered a namespace.
            said = QByteArray("cannot run unshare: ") + std::strerror(errno);
            qunsetenv(inPrivateNetwork);
        }
        why << "'" + command + "': " + said.trimmed();
    }
    qputenv(noPrivateNetwork, why.join("; "));
#else
    Q_UNUSED(argv);
    qputenv(noPrivateNetwork, "network namespaces are Linux's");
#endif
}

QByteArray privateNetworkMissing()
{
    return qgetenv(noPrivateNetwork);
}

QByteArray privateNetworkFault()
{
    if (qgetenv(inPrivateNetwork) != inside)
        return "the test runs in the machine's network: its main() must call "
               "runInPrivateNetwork() first";
    QByteArrayList wrong;
#ifdef Q_OS_LINUX
    // These faults are known only to the process that did the set-up; the interfaces below are
    // asked of the system, so a child can check those as well.
    wrong = setUpFaults;
    bool loopbackUp = false;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const QNetworkInterface::InterfaceFlags flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsLoopBack))
            wrong << interface.name().toUtf8() + " is in the test's network namespace";
        else if (flags.testFlag(QNetworkInterface::IsUp)
                 && flags.testFlag(QNetworkInterface::IsRunning))
            loopbackUp = true;
    }
    // Also the case when no loopback interface was listed at all.
    if (!loopbackUp)
        wrong << "loopback is not up in the test's network namespace";
#endif
    return wrong.join("; ");
}
