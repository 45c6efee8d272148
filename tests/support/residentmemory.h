#pragma once

// The process's memory, for the tests and benchmarks that bound or report it.

#include <QByteArray>
#include <QFile>

#include <cstddef>

#ifdef Q_OS_LINUX
#  include <malloc.h>
#endif

// Memory figures say nothing about the program under AddressSanitizer, which keeps freed blocks
// aside and adds its own; the tests that bound memory only check what they do there.
#if defined(__SANITIZE_ADDRESS__)
#  define VELMORA_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define VELMORA_ASAN 1
#  endif
#endif
#if defined(Q_OS_LINUX) && !defined(VELMORA_ASAN)
constexpr bool memoryFigures = true;
#else
constexpr bool memoryFigures = false;
#endif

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

// Bytes the process has taken from the heap and not given back (Linux; 0 elsewhere).
inline size_t heapInUse()
{
#ifdef Q_OS_LINUX
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    return 0;
#endif
}
