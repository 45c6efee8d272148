// Start-up to the first painted window, and peak resident memory, of the client against a bare
// Qt program with the same window. Both run offscreen, alternately, many times; the figures are
// medians. Time runs from just before the process is spawned to the first paint (the probe linked
// into both prints the monotonic clock then); memory is the child's peak RSS from wait4().
//   bench_startup [RUNS]

#include <QByteArray>
#include <QList>
#include <QtGlobal>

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

template<typename T>
T median(QList<T> v)
{
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [COUNT >= 1]\n", argv[0]);
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_FORCE_STDERR_LOGGING", "1", 1);
    const char *programs[] = { VELMORA_FIRSTPAINT, BARE_WINDOW };
    QList<double> ms[2];
    QList<long> rss[2];
    // One of each first, so that both start with the libraries in the page cache.
    for (int i = -1; i < runs; ++i) {
        for (int p = 0; p < 2; ++p) {
            Run r;
            if (!runOnce(programs[p], &r)) {
                std::fprintf(stderr, "%s did not start, paint and exit cleanly\n", programs[p]);
                return 1;
            }
            if (i >= 0) {
                ms[p].append(r.ms);
                rss[p].append(r.maxRssKb);
            }
        }
    }
    const double t0 = median(ms[0]), t1 = median(ms[1]);
    const long m0 = median(rss[0]), m1 = median(rss[1]);
    std::printf("startup_ms %.1f %.1f %.3f\n", t0, t1, t0 / t1);
    std::printf("peak_rss_mib %.1f %.1f %.3f\n", m0 / 1024.0, m1 / 1024.0, double(m0) / double(m1));
    return 0;
}
