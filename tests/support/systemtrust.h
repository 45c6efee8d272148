#pragma once

// A CA of a test's own trusted as one of the system's, on Linux, by this process and everything
// it starts, while the object lives. Qt's OpenSSL backend reads no variable that would name
// another store, only a fixed list of folders; so a folder holding the system's CAs and this one,
// laid out as Debian lays out /etc/ssl/certs (a file each, their hash links, the bundle), is
// mounted over /etc/ssl/certs. Only in a mount namespace of the process's own, made for the test
// (runInPrivateNetwork, testsupport.h) or the benchmark, whose mounts reach no other process:
// in the machine's it refuses.

#include <QString>
#include <QTemporaryDir>

class SystemTrust final
{
    Q_DISABLE_COPY_MOVE(SystemTrust)

public:
    // Trusts the CA in the PEM file caFile; isActive() tells whether that worked.
    explicit SystemTrust(const QString &caFile);
    // Takes the mount away: the system's CAs alone again.
    ~SystemTrust();

    bool isActive() const { return mounted; }
    // Why not: the step that failed and the system's words.
    QString errorString() const { return failure; }

private:
    QByteArray ownNamespaceFault() const;
    bool layOut(const QString &caFile);

    QTemporaryDir dir;
    QString failure;
    bool mounted = false;
};
