#include "httpmgr.h"

#include "certificatenames.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>

namespace {

bool isHttps(const QUrl &url)
{
    return url.scheme() == QLatin1String("https");
}

} // namespace

HttpMgr::HttpMgr()
{
    connect(this, &HttpMgr::sig_http_finish, this, &HttpMgr::slot_http_finish);
    // The registration body carries the password: a redirect may not take it to another host,
    // port or scheme, and a refused redirect ends the reply with an error.
    network_manager.setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    // The manager goes with the statics, after the application object; the access manager's
    // network thread must not outlive the application, or work handed to it then crashes.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, &network_manager,
                &QNetworkAccessManager::clearConnectionCache);
        connect(app, &QCoreApplication::aboutToQuit, &system_certificates,
                &SystemCertificates::finish);
    }
    // Built for an HTTPS service: the certificates are read from the start, so that they are in
    // by the time the user first asks for something.
    if (isHttps(QUrl(server_base_url)))
        system_certificates.load();
}

HttpMgr::~HttpMgr() = default;

void HttpMgr::PostHttpReq(QUrl url, QJsonObject json, ReqId req_id, Modules mod)
{
    const QByteArray data = QJsonDocument(json).toJson(QJsonDocument::Indented);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setHeader(QNetworkRequest::ContentLengthHeader, QByteArray::number(data.length()));

    if (isHttps(url)) {
        // Over HTTP/2 Qt reports the handshake to the first request of a connection only, and
        // sends the others over it unchecked; over HTTP/1.1 each connection's first request sees
        // it (below), and a connection refused there is closed.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        if (!system_certificates.isReady()) {
            // Posted now, it would wait for them on Qt's lock, on this thread. Until it is sent
            // the request keeps the manager alive, as its reply's handler will.
            system_certificates.load();
            auto self = shared_from_this();
            connect(
                    &system_certificates, &SystemCertificates::ready, this,
                    [self, request, data, req_id, mod] { self->send(request, data, req_id, mod); },
                    Qt::SingleShotConnection);
            return;
        }
    }
    send(request, data, req_id, mod);
}

void HttpMgr::send(const QNetworkRequest &request, const QByteArray &data, ReqId req_id,
                   Modules mod)
{
    // The handler keeps the manager alive until the reply is gone.
    auto self = shared_from_this();
    QNetworkReply *reply = network_manager.post(request, data);
    // An oversized reply is stopped as soon as it shows, rather than held whole; the abort ends
    // the transfer and finishes the reply with an error. Nothing is read from the reply before
    // it finishes, so what it holds is all that has come in. Qt's network thread stops reading
    // once the reply holds one byte past the cap: the abort reaches that thread as a posted
    // event, which on Windows waits while the thread still has socket messages to handle, and a
    // fast sender would keep it busy for as long as it sends.
    reply->setReadBufferSize(max_reply_bytes + 1);
    const auto refuseOversized = [reply] {
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() <= max_reply_bytes
            && reply->bytesAvailable() <= max_reply_bytes)
            return;
        qDebug() << "reply refused: more than" << max_reply_bytes << "bytes";
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, refuseOversized);
    connect(reply, &QNetworkReply::readyRead, reply, refuseOversized);

    // Qt has checked the chain, the dates and the name, but takes a name found only in the
    // subject's common name. Its network thread waits for this before it writes the request, and
    // the abort reaches that thread first, so a refused server gets nothing of the request.
    auto tlsRefusal = std::make_shared<QString>();
    connect(reply, &QNetworkReply::encrypted, reply, [reply, tlsRefusal] {
        const QSslCertificate peer = reply->sslConfiguration().peerCertificate();
        if (certificateNamesHost(peer, reply->url().host()))
            return;
        *tlsRefusal = QSslError(QSslError::HostNameMismatch, peer).errorString();
        reply->abort();
    });
    connect(
            reply, &QNetworkReply::finished, reply,
            [reply, self, req_id, mod, tlsRefusal]() {
                if (reply->error() != QNetworkReply::NoError) {
                    // The body of an error status is not passed on.
                    qDebug() << (tlsRefusal->isEmpty() ? reply->errorString() : *tlsRefusal);
                    emit self->sig_http_finish(req_id, QString(), CODE_NET_ERROR, mod);
                } else {
                    emit self->sig_http_finish(req_id, QString::fromUtf8(reply->readAll()), CODE_OK,
                                               mod);
                }
                reply->deleteLater();
            },
            Qt::DirectConnection);
}

void HttpMgr::slot_http_finish(ReqId id, QString res, ErrorCodes err, Modules mod)
{
    if (mod == MOD_REGISTER)
        emit sig_reg_mod_finish(id, res, err);
}
