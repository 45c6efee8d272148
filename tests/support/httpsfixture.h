#pragma once

// The scripted HTTP server behind TLS, for the client's HTTPS tests.

#include "httpfixture.h"

#include <QByteArrayList>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

// Every connection is a QSslSocket that shows one certificate chain, and what it decrypts is
// served as HttpFixture serves plain requests; connectionCount() counts the connections, whether
// their handshakes end or not, and bytesReceived() the decrypted bytes. Like a service, it offers
// HTTP/2 before HTTP/1.1 by ALPN, although it speaks HTTP/1.1 only. It asks for no client
// certificate.
// A server's certificate chain (one certificate) and its key, RSA or EC, read from PEM files;
// both empty when either cannot be read.
struct ServerIdentity
{
    QList<QSslCertificate> chain;
    QSslKey key;
};
ServerIdentity loadIdentity(const QString &certificateFile, const QString &keyFile);

class HttpsFixture final : public HttpFixture
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpsFixture)

public:
    HttpsFixture(const QList<QSslCertificate> &chain, const QSslKey &key,
                 QObject *parent = nullptr);

    QString baseUrl() const override; // "https://127.0.0.1:<port>"
    QString urlFor(const QString &host) const; // "https://<host>:<port>"
    // The protocol that ALPN chose for each connection whose handshake ended, empty for none.
    QByteArrayList negotiatedProtocols() const;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslConfiguration configuration;
    QByteArrayList negotiated;
};
