// Runs a command in a network namespace of its own with only loopback in it, up: the same one
// the QtTest programs enter (runInPrivateNetwork), for the tests that are scripts or Python.
//   privatenetwork COMMAND [ARGUMENT...]
// Where no namespace can be made, the command runs as it is, in the machine's network, with
// VELMORA_NO_PRIVATE_NETWORK holding unshare's words on why, so that what needs port 8082 skips
// with them. A namespace that holds more than loopback, or has it down, fails (exit code 1).

#include "testsupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    runInPrivateNetwork(argv);
    if (privateNetworkMissing().isEmpty()) {
        const QByteArray fault = privateNetworkFault();
        if (!fault.isEmpty()) {
            std::fprintf(stderr, "privatenetwork: %s\n", fault.constData());
            return 1;
        }
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "privatenetwork: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
