#pragma once

// The process's resident memory, for the tests and benchmarks that bound or report it.

#include <QByteArray>
#include <QFile>

// In MiB, from /proc (Linux); -1 where it cannot be read.
inline double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}
