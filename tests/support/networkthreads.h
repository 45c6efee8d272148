#pragma once

// Qt's network threads in this process, for the child programs that make TLS requests. Linux
// lists a process's threads by name in /proc; Qt names its threads for the system there, and on
// Windows only in MSVC debug builds (under Wine /proc is Linux's, not the program's), so
// elsewhere nothing is counted and nothing waited for.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QString>
#include <QThread>

#ifdef Q_OS_LINUX
inline int networkThreads()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    int n = 0;
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QNetworkAccess"))
            ++n;
    }
    return n;
}
#endif

// A thread that has finished its work can still be listed for a moment while the system ends
// it, so give it up to two seconds to go; one that still runs its event loop stays listed all
// that time.
inline void waitForNetworkThreadsToGo()
{
#ifdef Q_OS_LINUX
    const QDeadlineTimer deadline(2000);
    while (networkThreads() > 0 && !deadline.hasExpired())
        QThread::msleep(1);
#endif
}

// After a TLS exchange, before main returns: the network thread, which the quit has ended, may
// still be freeing OpenSSL's state for it (Qt 6.4 detaches its threads), and what is not freed
// by the time OpenSSL cleans up at exit is lost, which the sanitizers report as a leak.
inline int endAfterTls(int code)
{
    waitForNetworkThreadsToGo();
    return code;
}
