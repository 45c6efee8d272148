#pragma once

#include <QObject>

class QSocketNotifier;

// How a connection's bytes come in and go out, without blocking: each call does what can be
// done at once, and readable() and writable() say when more can be done, while they are
// watched for. Plain TCP here; an encrypted transport goes behind the same calls.
class Transport : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Transport)

public:
    // What receive() and send() give besides a count of bytes.
    static constexpr qint64 nothingNow = -1; // come back on readable() or writable()
    static constexpr qint64 failed = -2; // the connection is broken: close it

    using QObject::QObject;
    ~Transport() override = default;

    // Bytes read into data, 0 at the end of what the client sends (it shut its sending side,
    // and may still read), or one of the values above.
    virtual qint64 receive(char *data, qint64 size) = 0;
    // Bytes taken from data (0: none now), or failed.
    virtual qint64 send(const char *data, qint64 size) = 0;
    // The client reads the end after what was sent; it may still send.
    virtual void shutdownSending() = 0;
    // No more of either; the connection's resources are given back at once.
    virtual void close() = 0;
    virtual void watchReading(bool on) = 0;
    virtual void watchWriting(bool on) = 0;

signals:
    void readable();
    void writable();
};

// A connected TCP socket of the system's (POSIX), taken over from accept().
class SocketTransport final : public Transport
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SocketTransport)

public:
    SocketTransport(int descriptor, QObject *parent);
    ~SocketTransport() override;

    qint64 receive(char *data, qint64 size) override;
    qint64 send(const char *data, qint64 size) override;
    void shutdownSending() override;
    void close() override;
    void watchReading(bool on) override;
    void watchWriting(bool on) override;

private:
    int fd;
    QSocketNotifier *reading;
    QSocketNotifier *writing;
};
