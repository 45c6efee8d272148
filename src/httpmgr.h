#pragma once

#include "global.h"
#include "singleton.h"
#include "systemcertificates.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkRequest;

// The process's one HTTP client: posts JSON bodies and reports each finished exchange, tagged
// with its request id, to the module that asked.
class HttpMgr final : public QObject,
                      public Singleton<HttpMgr>,
                      public std::enable_shared_from_this<HttpMgr>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpMgr)

public:
    ~HttpMgr() override;

    // The replies are small JSON objects; a body past this many bytes is refused as a network
    // error, and the transfer stops there.
    static constexpr qint64 max_reply_bytes = 1024 * 1024;

    void PostHttpReq(QUrl url, QJsonObject json, ReqId req_id, Modules mod);

signals:
    void sig_http_finish(ReqId id, QString res, ErrorCodes err, Modules mod);
    void sig_reg_mod_finish(ReqId id, QString res, ErrorCodes err);

public slots:
    void slot_http_finish(ReqId id, QString res, ErrorCodes err, Modules mod);

private:
    friend class Singleton<HttpMgr>;
    HttpMgr();

    void send(const QNetworkRequest &request, const QByteArray &data, ReqId req_id, Modules mod);

    QNetworkAccessManager network_manager;
    // Read once before the first HTTPS request is sent; see systemcertificates.h.
    SystemCertificates system_certificates;
};
