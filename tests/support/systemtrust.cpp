#include "systemtrust.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <unistd.h>

namespace {

const char systemCertificates[] = "/etc/ssl/certs";

QByteArray namespaceOf(const QByteArray &process)
{
    char id[64] = {};
    const QByteArray link = "/proc/" + process + "/ns/mnt";
    return ::readlink(link.constData(), id, sizeof id - 1) > 0 ? QByteArray(id) : QByteArray();
}

} // namespace

SystemTrust::SystemTrust(const QString &caFile)
{
    const QByteArray fault = ownNamespaceFault();
    if (!fault.isEmpty()) {
        failure = QString::fromUtf8(fault);
        return;
    }
    if (!dir.isValid()) {
        failure = QStringLiteral("no temporary folder: ") + dir.errorString();
        return;
    }
    if (!layOut(caFile))
        return;
    if (::mount(QFile::encodeName(dir.path()).constData(), systemCertificates, nullptr, MS_BIND,
                nullptr)
        != 0) {
        failure = QStringLiteral("mount --bind %1 %2: %3")
                          .arg(dir.path(), QLatin1String(systemCertificates),
                               QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    mounted = true;
}

SystemTrust::~SystemTrust()
{
    if (mounted)
        ::umount2(systemCertificates, MNT_DETACH);
}

// A mount in the machine's namespace would change what every program on it trusts. The machine's
// is init's, which a sandbox may keep from root too; then the parent's stands for it, as the
// test's and the benchmark's own namespaces are made after they start.
QByteArray SystemTrust::ownNamespaceFault() const
{
    const QByteArray own = namespaceOf("self");
    QByteArray outside = namespaceOf("1");
    if (outside.isEmpty())
        outside = namespaceOf(QByteArray::number(::getppid()));
    if (own.isEmpty())
        return "cannot read this process's mount namespace";
    if (own == outside)
        return "this process is in the mount namespace of the machine or of its parent (" + own
                + "): a CA is trusted only in one of the test's own";
    // Only root could mount in the machine's.
    if (outside.isEmpty() && ::geteuid() == 0)
        return "cannot tell this process's mount namespace from the machine's";
    return {};
}

// The system's CAs and this one, as Debian lays them out: one file each, their hash links, and
// the bundle.
bool SystemTrust::layOut(const QString &caFile)
{
    const QDir system(QString::fromLatin1(systemCertificates));
    const QStringList names =
            system.entryList({ QStringLiteral("*.pem"), QStringLiteral("*.crt") }, QDir::Files);
    if (names.isEmpty()) {
        failure = QStringLiteral("no CA certificates in ") + QLatin1String(systemCertificates);
        return false;
    }
    for (const QString &name : names) {
        // What the links point to: a relative link would point into the folder mounted over.
        if (!QFile::copy(system.filePath(name), dir.filePath(name))) {
            failure = QStringLiteral("cannot copy ") + system.filePath(name);
            return false;
        }
    }
    QFile own(caFile);
    QFile bundle(dir.filePath(QStringLiteral("ca-certificates.crt")));
    if (!own.open(QIODevice::ReadOnly) || !bundle.open(QIODevice::Append)
        || bundle.write(own.readAll()) <= 0 || !bundle.flush()
        || !QFile::copy(caFile, dir.filePath(QStringLiteral("velmora-test-ca.pem")))) {
        failure = QStringLiteral("cannot add %1 beside the system's CAs").arg(caFile);
        return false;
    }
    QProcess rehash;
    rehash.setProcessChannelMode(QProcess::MergedChannels);
    rehash.start(QStringLiteral("openssl"), { QStringLiteral("rehash"), dir.path() });
    if (!rehash.waitForFinished(60000) || rehash.exitStatus() != QProcess::NormalExit
        || rehash.exitCode() != 0) {
        failure = QStringLiteral("openssl rehash %1 failed: %2%3")
                          .arg(dir.path(), QString::fromLocal8Bit(rehash.readAll()),
                               rehash.errorString());
        return false;
    }
    return true;
}
