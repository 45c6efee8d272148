/*
 * Runs a shell script and then the openssl command as child processes in one temporary folder, so
 * certificates and keys are plain files that one step leaves for the next. The failure text
 * doubles as the state: while it is empty the object is valid, and once a step sets it, issue()
 * and openssl() start nothing more, which keeps the first error. The free functions list the TLS
 * errors expected for each bad certificate and look for their texts in a logged line.
 */
#include "testca.h"

#include <QFile>
#include <QProcess>
#include <QSslError>

#include <algorithm>

namespace {

// -nodes leaves the key unencrypted; otherwise openssl would ask for a passphrase, which nobody
// here can type.
const QStringList newKey = { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes" };
const QString days = QStringLiteral("2");

} // namespace

TestCa::TestCa()
{
    if (!dir.isValid()) {
        failure = QStringLiteral("no temporary folder: ") + dir.errorString();
        return;
    }
    run(QStringLiteral("sh"), { QStringLiteral(VELMORA_TLS_CERTIFICATES_SCRIPT), dir.path() });
}

QSslCertificate TestCa::certificate() const
{
    const QList<QSslCertificate> read = QSslCertificate::fromPath(certificateFile());
    return read.isEmpty() ? QSslCertificate() : read.constFirst();
}

TestCa::Issued TestCa::made(const QString &name) const
{
    // Only builds paths: a name without a file goes unnoticed until the file is opened.
    return { dir.filePath(name + ".pem"), dir.filePath(QStringLiteral("server.key")) };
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
    // The extensions go to the signing step in a file, since by default x509 -req does not copy
    // them from the request. The file must be closed before openssl reads it.
    extensions.write("basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName="
                     + subjectAltNames.toLatin1() + '\n');
    extensions.close();
    const Issued issued { dir.filePath(name + ".pem"), dir.filePath(name + ".key") };
    // First a key and a request, then the CA's signature on it, tried only if the first step
    // succeeded. The relative names work because run() starts openssl in the folder.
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
    return isValid() && run(QStringLiteral("openssl"), arguments);
}

bool TestCa::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(program, arguments);
    const bool finished = process.waitForFinished(30000);
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    const bool ran = finished && process.exitStatus() == QProcess::NormalExit;
    // One arg() call fills all three places at once, so a %1 in an argument or in the program's
    // output stays as it is.
    failure = QStringLiteral("%1 %2 failed: %3")
                      .arg(program, arguments.join(' '),
                           ran ? QString::fromLocal8Bit(process.readAllStandardError()).trimmed()
                               : process.errorString());
    return false;
}

QList<RefusedCertificate> refusedCertificates()
{
    return {
        { "expired", QStringLiteral("expired"), { QSslError::CertificateExpired } },
        { "another host name", QStringLiteral("otherhost"), { QSslError::HostNameMismatch } },
        { "self-signed",
          QStringLiteral("selfsigned"),
          { QSslError::SelfSignedCertificate, QSslError::CertificateUntrusted } },
        { "untrusted issuer",
          QStringLiteral("untrusted"),
          { QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToGetIssuerCertificate,
            QSslError::CertificateUntrusted } },
    };
}

bool namesOneOf(const QString &line, const QList<int> &errors)
{
    return std::any_of(errors.cbegin(), errors.cend(), [&line](int error) {
        return line.contains(QSslError(QSslError::SslError(error)).errorString());
    });
}
