#pragma once

#include "transport.h"

#include <QString>

#include <memory>

struct bio_method_st;
struct ssl_ctx_st;
struct ssl_st;

// What every TLS connection of the server shares: its certificate, its key and its rules. TLS
// 1.2 at the least, and for TLS 1.2 only key exchanges with forward secrecy and AEAD ciphers; no
// renegotiation, no compression, no session cache (tickets resume without server memory); ALPN
// takes "http/1.1" and refuses a client that offers only other protocols. Used on one thread.
class TlsContext final
{
    Q_DISABLE_COPY_MOVE(TlsContext)

public:
    // From PEM files: the certificate, with any intermediate ones after it, and its private key,
    // which must be unencrypted and the owner's alone (POSIX). Null on failure, with the reason
    // in error ("cannot use the key /path: ...").
    static std::shared_ptr<const TlsContext> fromFiles(const QString &certificateFile,
                                                       const QString &keyFile, QString *error);
    ~TlsContext();

private:
    friend class TlsTransport;
    TlsContext();

    ssl_ctx_st *context;
    bio_method_st *socketMethod; // OpenSSL reads and writes through the socket's Transport
};

// TLS over a connection's socket: the same calls as the socket's, with the application's bytes.
// The handshake is made as the first bytes are received; readable() and writable() come when
// the call that waited can go on, whatever TLS needs the socket for meanwhile. A client's
// close_notify, or the socket's end without one, ends what it sends. shutdownSending() sends the
// server's close_notify, then shuts the socket's sending side; from then on receive() only
// passes on the socket's bytes as they are, to be dropped, so that what the connection drains
// is counted on the wire. OpenSSL holds at most one record (16 KiB of data) each way, and only
// while it is part read or part written.
class TlsTransport final : public Transport
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TlsTransport)

public:
    // Takes socket over.
    TlsTransport(std::shared_ptr<const TlsContext> context, Transport *socket, QObject *parent);
    ~TlsTransport() override;

    qint64 receive(char *data, qint64 size) override;
    qint64 send(const char *data, qint64 size) override;
    void shutdownSending() override;
    void close() override;
    void watchReading(bool on) override;
    void watchWriting(bool on) override;

private:
    // SSL_get_error() for a call's result; anything but a wait or the end leaves the transport
    // broken.
    int outcome(int result);
    void socketReadable();
    void socketWritable();
    void sendCloseNotify();
    void watchSocket();

    std::shared_ptr<const TlsContext> context;
    Transport *socket;
    ssl_st *ssl = nullptr;
    bool reading = false; // what the connection watches for
    bool writing = false;
    bool readWaitsToWrite = false; // TLS must send before it can read on, or the other way
    bool writeWaitsToRead = false;
    bool closeNotifyDue = false; // shutdownSending() waits for room to send it
    bool shutDown = false; // close_notify sent, or not to be sent: raw bytes from here
    bool ended = false; // the client's close_notify or end came
    bool broken = false; // failed or closed: nothing more goes through
};
