#pragma once

// A certificate authority of a test's own, made when the test runs with the openssl command
// line, in a temporary folder that goes with it, and the server certificates it issues. A test
// trusts it for itself only: its certificate goes into the test's own TLS configuration, and
// nowhere else. Keys are EC P-256 (quick to make), certificates valid for two days.

#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TestCa final
{
    Q_DISABLE_COPY_MOVE(TestCa)

public:
    // Makes the CA, with this common name; isValid() tells whether that worked.
    explicit TestCa(const QString &commonName = QStringLiteral("Velmora test CA"));
    ~TestCa() = default;

    bool isValid() const { return failure.isEmpty(); }
    // What failed first: the openssl command and what it said.
    QString errorString() const { return failure; }
    QString folder() const { return dir.path(); }
    // The CA's certificate, as a PEM file and as Qt reads it.
    QString certificateFile() const { return dir.filePath(QStringLiteral("ca.pem")); }
    QSslCertificate certificate() const;

    struct Issued
    {
        QString certificateFile;
        QString keyFile; // the owner's alone (mode 0600)
    };
    // A server certificate with its key, as name.pem and name.key in the folder, for these
    // subject alternative names in openssl's form; empty paths on failure.
    Issued issue(const QString &name,
                 const QString &subjectAltNames = QStringLiteral("DNS:localhost,IP:127.0.0.1"));
    // The openssl command line with these arguments, in the folder, for anything else a test
    // needs made; false on failure, with errorString().
    bool openssl(const QStringList &arguments);

private:
    QTemporaryDir dir;
    QString failure;
};
