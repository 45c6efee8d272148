#include "testca.h"

#include <QFile>
#include <QProcess>

namespace {

const QStringList newKey = { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes" };
const QString days = QStringLiteral("2");

} // namespace

TestCa::TestCa(const QString &commonName)
{
    if (!dir.isValid()) {
        failure = QStringLiteral("no temporary folder: ") + dir.errorString();
        return;
    }
    openssl(QStringList { "req", "-x509", "-new" } + newKey
            + QStringList { "-keyout", "ca.key", "-out", "ca.pem", "-days", days, "-subj",
                            "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE",
                            "-addext", "keyUsage=critical,keyCertSign,cRLSign" });
}

QSslCertificate TestCa::certificate() const
{
    const QList<QSslCertificate> read = QSslCertificate::fromPath(certificateFile());
    return read.isEmpty() ? QSslCertificate() : read.constFirst();
}

TestCa::Issued TestCa::issue(const QString &name, const QString &subjectAltNames)
{
    if (!isValid())
        return {};
    QFile extensions(dir.filePath(name + ".ext"));
    if (!extensions.open(QIODevice::WriteOnly)) {
        failure = extensions.errorString();
        return {};
    }
    extensions.write("basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName="
                     + subjectAltNames.toLatin1() + '\n');
    extensions.close();
    const Issued issued { dir.filePath(name + ".pem"), dir.filePath(name + ".key") };
    if (!openssl(QStringList { "req", "-new" } + newKey
                 + QStringList { "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                                 "/CN=" + name })
        || !openssl({ "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-days", days, "-extfile", name + ".ext", "-out",
                      name + ".pem" }))
        return {};
    // Whatever the umask, as a server's key should be.
    QFile::setPermissions(issued.keyFile, QFile::ReadOwner | QFile::WriteOwner);
    return issued;
}

bool TestCa::openssl(const QStringList &arguments)
{
    if (!isValid())
        return false;
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral("openssl"), arguments);
    const bool finished = process.waitForFinished(30000);
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    const bool ran = finished && process.exitStatus() == QProcess::NormalExit;
    failure = QStringLiteral("openssl %1 failed: %2")
                      .arg(arguments.join(' '),
                           ran ? QString::fromLocal8Bit(process.readAllStandardError()).trimmed()
                               : process.errorString());
    return false;
}
