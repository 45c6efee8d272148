#pragma once

// A certificate authority of a test's own, made when the test runs, in a temporary folder that
// goes with it: tlscertificates.sh makes the CA and a server certificate for each way a server
// can be right or wrong (the script says which), and the CA issues more on request. A test
// trusts it for itself only: in its own TLS configuration, or as a system's CA in a mount
// namespace (systemtrust.h) or a Wine prefix of its own.

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TestCa final
{
    Q_DISABLE_COPY_MOVE(TestCa)

public:
    // Makes the CA and the script's certificates; isValid() tells whether that worked.
    TestCa();
    ~TestCa() = default;

    bool isValid() const { return failure.isEmpty(); }
    // What failed first: the command and what it said.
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
    // One of the script's server certificates ("good", "expired", ...) with the key they share.
    Issued made(const QString &name) const;
    // A server certificate with a key of its own (EC P-256, quick to make), as name.pem and
    // name.key in the folder, for these subject alternative names in openssl's form, valid for
    // two days; empty paths on failure.
    Issued issue(const QString &name,
                 const QString &subjectAltNames = QStringLiteral("DNS:localhost,IP:127.0.0.1"));
    // The openssl command line with these arguments, in the folder, for anything else a test
    // needs made; false on failure, with errorString().
    bool openssl(const QStringList &arguments);

private:
    bool run(const QString &program, const QStringList &arguments);

    QTemporaryDir dir;
    QString failure;
};

// The script's certificates that a client must refuse from a server it reaches as localhost or
// 127.0.0.1, one way each, with the TLS errors whose text its debug line may carry for it:
// OpenSSL (Linux) and Schannel (Windows) name some refusals differently.
struct RefusedCertificate
{
    const char *row; // a name for a row of a test's table
    QString certificate; // the script's name for it
    QList<int> errors; // QSslError::SslError
};
QList<RefusedCertificate> refusedCertificates();

// Whether the line holds the text of one of these TLS errors.
bool namesOneOf(const QString &line, const QList<int> &errors);
