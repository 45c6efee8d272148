#pragma once

#include <QString>

#include <cstdio>
#include <cstdlib>

// A broken invariant: say which and let libFuzzer keep the input.
[[noreturn]] inline void fail(const char *what, const QString &detail)
{
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.toUtf8().constData());
    std::abort();
}
