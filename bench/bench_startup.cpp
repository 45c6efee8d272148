// Start-up to the first painted window, and peak resident memory, of the client against two
// yardsticks: a bare Qt program with the same empty window, and a hand-written program showing
// the same login screen (bench/same_screen.cpp). Each round runs the three once, in an order that
// rotates from round to round; the ratios are taken per round and the figures are their medians.
// Time runs from just before the process is spawned to the first paint (the probe linked into
// all three prints the monotonic clock then); memory is the child's peak RSS from wait4().
// It runs under the offscreen platform, and under a private Xvfb server when Xvfb is installed.
// Before timing, it checks that the client and the same-screen program paint the same pixels.
//   bench_startup [RUNS]

#include "median.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct Run
{
    double ms = 0;
    long maxRssKb = 0;
};

long long monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool runOnce(const char *program, Run *run)
{
    int out[2];
    if (pipe(out) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char *argv[] = { const_cast<char *>(program), nullptr };
    pid_t pid = 0;
    const long long start = monotonicNs();
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return false;
    }
    QByteArray text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, n);
    close(out[0]);
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    const qsizetype at = text.indexOf("first-paint ");
    if (at < 0)
        return false;
    const long long painted = text.mid(at + 12).split('\n').value(0).toLongLong();
    run->ms = double(painted - start) / 1e6;
    run->maxRssKb = usage.ru_maxrss;
    return true;
}

// A private X server on a display it picks itself; stopped with the object.
class Xvfb final
{
    Q_DISABLE_COPY_MOVE(Xvfb)

public:
    Xvfb() = default;
    ~Xvfb()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            process.waitForFinished(5000);
        }
    }

    QByteArray start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            return {};
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(QStringLiteral("Xvfb"),
                      { QStringLiteral("-displayfd"), QStringLiteral("1"),
                        QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp") });
        // It writes the number once it accepts connections.
        QByteArray number;
        while (!number.contains('\n') && process.waitForReadyRead(10000))
            number += process.readAllStandardOutput();
        number = number.trimmed();
        return number.isEmpty() ? QByteArray() : ':' + number;
    }

private:
    QProcess process;
};

enum Program { Client, Bare, SameScreen, Programs };

// The client and the same-screen program, each grabbed as it is first painted.
bool samePixels(const char *const programs[], const char *platform)
{
    QTemporaryDir dir;
    QImage images[2];
    const Program compared[2] = { Client, SameScreen };
    for (int i = 0; i < 2; ++i) {
        const QString file = dir.filePath(QString::number(i) + QStringLiteral(".png"));
        setenv("VELMORA_FIRSTPAINT_GRAB", qPrintable(file), 1);
        Run ignored;
        const bool ran = runOnce(programs[compared[i]], &ignored);
        unsetenv("VELMORA_FIRSTPAINT_GRAB");
        if (!ran || !images[i].load(file)) {
            std::fprintf(stderr, "%s: no picture from %s\n", platform, programs[compared[i]]);
            return false;
        }
        images[i] = images[i].convertToFormat(QImage::Format_ARGB32);
    }
    if (images[0] == images[1])
        return true;
    long differ = 0;
    if (images[0].size() == images[1].size()) {
        for (int y = 0; y < images[0].height(); ++y) {
            for (int x = 0; x < images[0].width(); ++x)
                differ += images[0].pixel(x, y) != images[1].pixel(x, y);
        }
    }
    std::fprintf(stderr,
                 "%s: the same-screen program is no yardstick: %ld pixels differ (%dx%d, %dx%d)\n",
                 platform, differ, images[0].width(), images[0].height(), images[1].width(),
                 images[1].height());
    return false;
}

bool measure(const char *const programs[], const char *platform, int runs)
{
    if (!samePixels(programs, platform))
        return false;
    QList<double> ms[Programs], msRatio[2];
    QList<long> rss[Programs];
    QList<double> rssRatio[2];
    // One round first, so that all three start with the libraries in the page cache.
    for (int round = -1; round < runs; ++round) {
        Run r[Programs];
        for (int k = 0; k < Programs; ++k) {
            const int p = (round + 1 + k) % Programs;
            if (!runOnce(programs[p], &r[p])) {
                std::fprintf(stderr, "%s: %s did not start, paint and exit cleanly\n", platform,
                             programs[p]);
                return false;
            }
        }
        if (round < 0)
            continue;
        for (int p = 0; p < Programs; ++p) {
            ms[p].append(r[p].ms);
            rss[p].append(r[p].maxRssKb);
        }
        for (int y = 0; y < 2; ++y) {
            const Program yardstick = y == 0 ? Bare : SameScreen;
            msRatio[y].append(r[Client].ms / r[yardstick].ms);
            rssRatio[y].append(double(r[Client].maxRssKb) / double(r[yardstick].maxRssKb));
        }
    }
    std::printf("startup_ms %s %.1f %.1f %.1f %.3f %.3f\n", platform, median(ms[Client]),
                median(ms[Bare]), median(ms[SameScreen]), median(msRatio[0]), median(msRatio[1]));
    std::printf("peak_rss_mib %s %.1f %.1f %.1f %.3f %.3f\n", platform,
                median(rss[Client]) / 1024.0, median(rss[Bare]) / 1024.0,
                median(rss[SameScreen]) / 1024.0, median(rssRatio[0]), median(rssRatio[1]));
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [COUNT >= 1]\n", argv[0]);
        return 2;
    }
    setenv("QT_FORCE_STDERR_LOGGING", "1", 1);
    const char *const programs[Programs] = { VELMORA_FIRSTPAINT, BARE_WINDOW, SAME_SCREEN };

    Xvfb xvfb;
    const QByteArray display = xvfb.start();
    if (display.isEmpty()) {
        std::fprintf(stderr, "no Xvfb (Debian package xvfb): measured offscreen only\n");
    } else {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("DISPLAY", display.constData(), 1);
        if (!measure(programs, "xvfb", runs))
            return 1;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
    return measure(programs, "offscreen", runs) ? 0 : 1;
}
