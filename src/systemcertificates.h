#pragma once

#include <QObject>

class QThread;

// Qt reads the system's trusted CA certificates the first time anything asks for its TLS
// settings, which an HTTPS request does on the GUI thread as it is posted; with Windows' store of
// some 150 roots that takes up to seconds under Wine. This reads them once, on a thread of its
// own, and says when they are in: a request that needs them waits for ready() instead of
// blocking the GUI thread on Qt's lock while they load.
class SystemCertificates final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SystemCertificates)

public:
    explicit SystemCertificates(QObject *parent = nullptr);
    ~SystemCertificates() override; // waits for a load under way

    // Starts reading them, unless it has begun already; ready() follows, on this object's thread.
    void load();
    bool isReady() const;
    // Waits for a load under way to end, and drops what waits for ready(), which will not come:
    // for the end of the event loop, after which nothing should be sent.
    void finish();

signals:
    void ready();

private:
    QThread *loader = nullptr;
    bool loaded = false;
};
