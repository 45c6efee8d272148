/*
 * Puts TLS under the scripted server: each accepted descriptor becomes a QSslSocket queued as a
 * pending connection, so parsing and answering stay with the base class. One configuration, built
 * in the constructor, is applied to every socket. loadIdentity() produces the chain and key that
 * the constructor takes.
 */
#include "httpsfixture.h"

#include <QFile>
#include <QSslSocket>

HttpsFixture::HttpsFixture(const QList<QSslCertificate> &chain, const QSslKey &key, QObject *parent)
    : HttpFixture(parent), configuration(QSslConfiguration::defaultConfiguration())
{
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setAllowedNextProtocols(
            { QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1 });
}

QString HttpsFixture::baseUrl() const
{
    return urlFor(QStringLiteral("127.0.0.1"));
}

QString HttpsFixture::urlFor(const QString &host) const
{
    // Before the server listens serverPort() is 0, so a URL built then ends in ":0".
    return QStringLiteral("https://%1:%2").arg(host).arg(serverPort());
}

QByteArrayList HttpsFixture::negotiatedProtocols() const
{
    return negotiated;
}

void HttpsFixture::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Must come before startServerEncryption(), since the handshake takes its certificate, key and
    // ALPN list from here.
    socket->setSslConfiguration(configuration);
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        negotiated.append(socket->sslConfiguration().nextNegotiatedProtocol());
    });
    // HttpFixture takes it from here and reads what it decrypts; a refused handshake ends in an
    // error that closes the connection.
    addPendingConnection(socket);
    socket->startServerEncryption();
}

ServerIdentity loadIdentity(const QString &certificateFile, const QString &keyFile)
{
    ServerIdentity identity;
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = file.readAll();
    // The tests' shared key is RSA, a CA's own issues are EC.
    for (const QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Ec }) {
        // Decoding PEM under the wrong algorithm yields a null key, which sends the loop on to the
        // next one.
        identity.key = QSslKey(pem, algorithm);
        if (!identity.key.isNull())
            break;
    }
    identity.chain = QSslCertificate::fromPath(certificateFile);
    // A file holding two certificates is refused like an unreadable one, and the key already read
    // is dropped with it.
    if (identity.key.isNull() || identity.chain.size() != 1)
        return {};
    return identity;
}
