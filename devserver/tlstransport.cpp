#include "tlstransport.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include <sys/stat.h>

namespace {

// OpenSSL's bytes go through the socket's own calls: its non-blocking reads and writes, and
// its writes without SIGPIPE.
Transport *socketOf(BIO *bio)
{
    return static_cast<Transport *>(BIO_get_data(bio));
}

int socketWrite(BIO *bio, const char *data, size_t size, size_t *written)
{
    BIO_clear_retry_flags(bio);
    const qint64 n = socketOf(bio)->send(data, qint64(size));
    if (n > 0) {
        *written = size_t(n);
        return 1;
    }
    if (n == 0)
        BIO_set_retry_write(bio);
    return 0;
}

int socketRead(BIO *bio, char *data, size_t size, size_t *read)
{
    BIO_clear_retry_flags(bio);
    const qint64 n = socketOf(bio)->receive(data, qint64(size));
    if (n > 0) {
        *read = size_t(n);
        return 1;
    }
    if (n == Transport::nothingNow)
        BIO_set_retry_read(bio);
    else if (n == 0) // the end, which OpenSSL tells from a broken connection by BIO_eof()
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return 0;
}

long socketControl(BIO *bio, int command, long, void *)
{
    switch (command) {
    case BIO_CTRL_FLUSH: // nothing is held back
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
        return 0;
    }
}

// The server speaks HTTP/1.1 only: a client that offers ALPN without it means to speak
// something else, and is refused (no_application_protocol) rather than misread.
int selectHttp11(SSL *, const unsigned char **out, unsigned char *outSize, const unsigned char *in,
                 unsigned int inSize, void *)
{
    static constexpr char http11[] = "http/1.1";
    constexpr unsigned int http11Size = sizeof(http11) - 1;
    for (unsigned int at = 0; at < inSize;) {
        const unsigned int size = in[at];
        if (size == http11Size && at + 1 + size <= inSize
            && memcmp(in + at + 1, http11, http11Size) == 0) {
            *out = in + at + 1;
            *outSize = static_cast<unsigned char>(size);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + size;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// OpenSSL's reason for the last failure, in parentheses, or nothing.
QString opensslReason()
{
    const unsigned long e = ERR_peek_last_error();
    const char *reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return reason ? QStringLiteral(" (%1)").arg(QString::fromLatin1(reason)) : QString();
}

bool readAll(QFile &file, QByteArray *bytes, QString *error)
{
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *error = file.errorString();
        return false;
    }
    *bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

TlsContext::TlsContext()
    : context(SSL_CTX_new(TLS_server_method())),
      socketMethod(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora socket"))
{
    if (!context || !socketMethod)
        return;
    BIO_meth_set_write_ex(socketMethod, socketWrite);
    BIO_meth_set_read_ex(socketMethod, socketRead);
    BIO_meth_set_ctrl(socketMethod, socketControl);

    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // TLS 1.3's suites are all of that kind already.
    SSL_CTX_set_cipher_list(context, "ECDHE+AESGCM:ECDHE+CHACHA20");
    SSL_CTX_set_options(context,
                        SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION
                                | SSL_OP_CIPHER_SERVER_PREFERENCE
                                // The framing alone says where a request ends: a bare end cuts
                                // nothing that could pass for whole, and is taken as over TCP.
                                | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Sessions resume by ticket, which the client keeps; none is kept here.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // Writes go as far as the socket takes them, from a reply buffer that may have grown since;
    // an idle connection gives its record buffers back.
    SSL_CTX_set_mode(context,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
                             | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_alpn_select_cb(context, selectHttp11, nullptr);
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(context);
    BIO_meth_free(socketMethod);
}

std::shared_ptr<const TlsContext> TlsContext::fromFiles(const QString &certificateFile,
                                                        const QString &keyFile, QString *error)
{
    const auto fail = [error](const char *what, const QString &path, const QString &why) {
        *error = QStringLiteral("cannot use the %1 %2: %3").arg(QLatin1String(what), path, why);
        return nullptr;
    };
    std::shared_ptr<TlsContext> tls(new TlsContext);
    if (!tls->context || !tls->socketMethod)
        return fail("certificate", certificateFile, QStringLiteral("no TLS") + opensslReason());

    QFile certificate(certificateFile);
    QByteArray pem;
    QString why;
    if (!readAll(certificate, &pem, &why))
        return fail("certificate", certificateFile, why);
    BIO *chain = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509 *leaf = PEM_read_bio_X509_AUX(chain, nullptr, nullptr, nullptr);
    const bool used = leaf && SSL_CTX_use_certificate(tls->context, leaf) == 1;
    X509_free(leaf);
    if (!used) {
        BIO_free(chain);
        return fail("certificate", certificateFile,
                    QStringLiteral("it holds no PEM certificate") + opensslReason());
    }
    // The intermediate certificates, if any, up to the end of the file.
    while (X509 *intermediate = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(tls->context, intermediate) != 1) {
            X509_free(intermediate);
            break;
        }
    }
    BIO_free(chain);
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE)
        return fail("certificate", certificateFile,
                    QStringLiteral("a certificate after the first cannot be read")
                            + opensslReason());
    ERR_clear_error();

    QFile key(keyFile);
    if (!readAll(key, &pem, &why))
        return fail("key", keyFile, why);
    // Whoever can read the key can pose as this server; checked on the file that was read.
    struct stat status
    {
    };
    if (::fstat(key.handle(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        OPENSSL_cleanse(pem.data(), size_t(pem.size()));
        return fail("key", keyFile,
                    QStringLiteral("others may read or write it (mode %1): it is the server's "
                                   "private key (chmod 600 it)")
                            .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    BIO *keyBytes = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    bool askedForPassphrase = false;
    EVP_PKEY *privateKey = PEM_read_bio_PrivateKey(
            keyBytes, nullptr,
            [](char *, int, int, void *asked) {
                *static_cast<bool *>(asked) = true;
                return 0;
            },
            &askedForPassphrase);
    BIO_free(keyBytes);
    OPENSSL_cleanse(pem.data(), size_t(pem.size()));
    if (!privateKey) {
        if (askedForPassphrase) {
            ERR_clear_error();
            return fail("key", keyFile,
                        QStringLiteral("it is encrypted, and the server cannot ask for its "
                                       "passphrase (openssl pkey -in KEY -out PLAIN decrypts it)"));
        }
        return fail("key", keyFile,
                    QStringLiteral("it holds no PEM private key") + opensslReason());
    }
    const bool matches = SSL_CTX_use_PrivateKey(tls->context, privateKey) == 1
            && SSL_CTX_check_private_key(tls->context) == 1;
    EVP_PKEY_free(privateKey);
    if (!matches) {
        ERR_clear_error();
        return fail("key", keyFile,
                    QStringLiteral("it does not match the certificate %1").arg(certificateFile));
    }
    return tls;
}

TlsTransport::TlsTransport(std::shared_ptr<const TlsContext> shared, Transport *socket,
                           QObject *parent)
    : Transport(parent), context(std::move(shared)), socket(socket)
{
    socket->setParent(this);
    connect(socket, &Transport::readable, this, &TlsTransport::socketReadable);
    connect(socket, &Transport::writable, this, &TlsTransport::socketWritable);
    ssl = SSL_new(context->context);
    BIO *bio = BIO_new(context->socketMethod);
    if (!ssl || !bio) {
        BIO_free(bio);
        broken = true; // the first receive() says so
        return;
    }
    BIO_set_data(bio, socket);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
}

TlsTransport::~TlsTransport()
{
    close();
}

qint64 TlsTransport::receive(char *data, qint64 size)
{
    if (!ssl || broken)
        return failed;
    // What comes after the server's close_notify is dropped: no need to decrypt it.
    if (shutDown || closeNotifyDue)
        return socket->receive(data, size);
    if (ended)
        return 0;
    ERR_clear_error(); // as SSL_get_error() needs
    size_t n = 0;
    const int error = outcome(SSL_read_ex(ssl, data, size_t(size), &n));
    readWaitsToWrite = error == SSL_ERROR_WANT_WRITE;
    watchSocket();
    if (error == SSL_ERROR_NONE)
        return qint64(n);
    if (error == SSL_ERROR_ZERO_RETURN)
        ended = true;
    return ended ? 0 : broken ? failed : nothingNow;
}

qint64 TlsTransport::send(const char *data, qint64 size)
{
    if (!ssl || broken || shutDown)
        return failed;
    if (size == 0)
        return 0;
    ERR_clear_error();
    size_t n = 0;
    const int error = outcome(SSL_write_ex(ssl, data, size_t(size), &n));
    writeWaitsToRead = error == SSL_ERROR_WANT_READ;
    watchSocket();
    if (error == SSL_ERROR_NONE)
        return qint64(n);
    if (error == SSL_ERROR_ZERO_RETURN) // not for a write: the socket is gone
        broken = true;
    return broken ? failed : 0;
}

int TlsTransport::outcome(int result)
{
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
    switch (error) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_ZERO_RETURN:
        return error;
    default: // a failed handshake (plain HTTP, say), a bad record, a broken socket
        ERR_clear_error();
        broken = true;
        return error;
    }
}

void TlsTransport::shutdownSending()
{
    if (!ssl || shutDown || closeNotifyDue)
        return;
    // A handshake never finished has no session to close.
    if (broken || !SSL_is_init_finished(ssl)) {
        shutDown = true;
        socket->shutdownSending();
        watchSocket();
        return;
    }
    closeNotifyDue = true;
    sendCloseNotify();
}

void TlsTransport::sendCloseNotify()
{
    ERR_clear_error();
    const int result = SSL_shutdown(ssl);
    if (result < 0 && SSL_get_error(ssl, result) == SSL_ERROR_WANT_WRITE) {
        watchSocket(); // again once the socket has room
        return;
    }
    ERR_clear_error();
    closeNotifyDue = false;
    shutDown = true;
    readWaitsToWrite = false;
    writeWaitsToRead = false;
    socket->shutdownSending();
    watchSocket();
}

void TlsTransport::close()
{
    SSL_free(ssl);
    ssl = nullptr;
    broken = true;
    closeNotifyDue = false;
    socket->close();
}

void TlsTransport::watchReading(bool on)
{
    reading = on;
    watchSocket();
    // Data OpenSSL holds already will not make the socket readable.
    if (on && ssl && !broken && !shutDown && SSL_pending(ssl) > 0) {
        QMetaObject::invokeMethod(
                this,
                [this]() {
                    if (reading)
                        emit readable();
                },
                Qt::QueuedConnection);
    }
}

void TlsTransport::watchWriting(bool on)
{
    writing = on;
    watchSocket();
}

void TlsTransport::watchSocket()
{
    if (!ssl)
        return;
    socket->watchReading((reading && !readWaitsToWrite) || (writing && writeWaitsToRead));
    socket->watchWriting((writing && !writeWaitsToRead) || (reading && readWaitsToWrite)
                         || closeNotifyDue);
}

void TlsTransport::socketReadable()
{
    if (ssl && writing && writeWaitsToRead)
        emit writable();
    if (ssl && reading && !readWaitsToWrite)
        emit readable();
}

void TlsTransport::socketWritable()
{
    if (ssl && closeNotifyDue)
        sendCloseNotify();
    if (ssl && reading && readWaitsToWrite)
        emit readable();
    if (ssl && writing && !writeWaitsToRead)
        emit writable();
}
