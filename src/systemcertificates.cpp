#include "systemcertificates.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>

SystemCertificates::SystemCertificates(QObject *parent) : QObject(parent) { }

SystemCertificates::~SystemCertificates()
{
    finish();
}

void SystemCertificates::load()
{
    if (loader || loaded)
        return;
    // The TLS backend's plugin is loaded here, in some milliseconds: loaded from another thread,
    // under Wine, it keeps the process from ending.
    QSslSocket::supportsSsl();
    // The first call of defaultConfiguration() reads, under Qt's lock, the system's CA
    // certificates into the default settings that every request copies.
    loader = QThread::create([] { QSslConfiguration::defaultConfiguration(); });
    connect(loader, &QThread::finished, this, [this] {
        loaded = true;
        emit ready();
    });
    loader->start();
}

bool SystemCertificates::isReady() const
{
    return loaded;
}

void SystemCertificates::finish()
{
    disconnect(this, &SystemCertificates::ready, nullptr, nullptr);
    if (!loader)
        return;
    loader->wait();
    delete loader;
    loader = nullptr;
    loaded = true;
}
