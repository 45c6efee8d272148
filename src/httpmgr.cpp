#include "httpmgr.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>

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
    }
}

HttpMgr::~HttpMgr() = default;

void HttpMgr::PostHttpReq(QUrl url, QJsonObject json, ReqId req_id, Modules mod)
{
    const QByteArray data = QJsonDocument(json).toJson(QJsonDocument::Indented);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setHeader(QNetworkRequest::ContentLengthHeader, QByteArray::number(data.length()));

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
    connect(
            reply, &QNetworkReply::finished, reply,
            [reply, self, req_id, mod]() {
                if (reply->error() != QNetworkReply::NoError) {
                    // The body of an error status is not passed on.
                    qDebug() << reply->errorString();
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
