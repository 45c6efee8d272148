/*
 * Moves bytes through a non-blocking POSIX socket, with one notifier per direction to relay
 * readiness as signals. A caller that gets nothing from receive() or send() turns on the matching
 * watch and tries again on the signal. Once close() has set fd to -1, transfers fail and the other
 * calls do nothing.
 */
#include "transport.h"

#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool wouldBlock()
{
    // An interrupted call broke nothing, so EINTR counts as a wait too.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

} // namespace

SocketTransport::SocketTransport(int descriptor, QObject *parent)
    : Transport(parent),
      fd(descriptor),
      reading(new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Read, this)),
      writing(new QSocketNotifier(qintptr(descriptor), QSocketNotifier::Write, this))
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Every reply goes out whole in one write: nothing to gain from holding a piece back.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Notifiers start enabled; an idle socket nearly always has room, so the write one would fire
    // continually.
    reading->setEnabled(false);
    writing->setEnabled(false);
    connect(reading, &QSocketNotifier::activated, this, &Transport::readable);
    connect(writing, &QSocketNotifier::activated, this, &Transport::writable);
}

SocketTransport::~SocketTransport()
{
    close();
}

qint64 SocketTransport::receive(char *data, qint64 size)
{
    if (fd < 0)
        return failed;
    const ssize_t n = ::recv(fd, data, size_t(size), 0);
    if (n >= 0)
        return n;
    return wouldBlock() ? nothingNow : failed;
}

qint64 SocketTransport::send(const char *data, qint64 size)
{
    if (fd < 0)
        return failed;
    // A client gone must not end the server with SIGPIPE.
    const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
    if (n >= 0)
        return n;
    return wouldBlock() ? 0 : failed;
}

void SocketTransport::shutdownSending()
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_WR);
}

void SocketTransport::close()
{
    if (fd < 0)
        return;
    // Before the descriptor is closed: the system may reuse its number for another connection.
    reading->setEnabled(false);
    writing->setEnabled(false);
    ::close(fd);
    fd = -1;
}

void SocketTransport::watchReading(bool on)
{
    // After close() the notifier still holds the old number, so it must stay off.
    if (fd >= 0 && reading->isEnabled() != on)
        reading->setEnabled(on);
}

void SocketTransport::watchWriting(bool on)
{
    if (fd >= 0 && writing->isEnabled() != on)
        writing->setEnabled(on);
}
