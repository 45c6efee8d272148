#pragma once

// The whole program built for the tests' https address, run against a server of the test's own
// on that address's port, in the test's own network namespace: the Linux build of
// tests/wholeprogram and the Windows packages of tests/windows. The test makes its own CA
// (testca.h) and trusts it for its own processes only: on Linux in its mount namespace
// (systemtrust.h), under Wine in a prefix of its own (the window probe's trust-root); nothing in
// the program changes. The steps drive the registration screen by keyboard and read its tip from
// the window, as a person would, and say what went wrong, or nothing (VERIFY_STEP).

#include <QByteArray>
#include <QList>
#include <QString>

class TestCa;
class WholeProgram;
class XServer;

// The address the https builds are for (VELMORA_HTTPS_SERVER_URL), and its port.
QString httpsServerUrl();
quint16 httpsServerPort();

// A _data() table of the certificates the program must refuse: the columns "certificate" (a
// name TestCa::made() takes) and "errors" (the TLS errors one of which its debug line names).
void refusedCertificatesTable();

struct Account
{
    QString user;
    QString email; // in lower case, as the development server writes it on its console
    QString password;
};

#ifdef DEVSERVER_EXECUTABLE
// The development server, started over HTTPS on the address's port with the CA's certificate for
// localhost and an account file of its own; then, from the login screen, by keyboard: to the
// registration screen, every field but the code filled in, and "获取", after which the tip must
// turn green; the code from the server's console, and "确认": green again; and the account must
// be stored. Each step within stepTimeoutMs.
QByteArray registerWithDevServer(const XServer &server, WholeProgram &program, const TestCa &ca,
                                 const Account &account, int stepTimeoutMs);
#endif

// A server started on the address's port with the CA's certificate of this name (TestCa::made),
// which the program must refuse; then, from the login screen, by keyboard: "获取" for an address.
// The tip must turn red, and it counts as a refusal only if the server saw the program's
// connection, received no byte of a request, and the program's debug line names one of errors: a
// server that never started, or one the program never reached, fails.
QByteArray refusedCodeRequest(const XServer &server, WholeProgram &program, const TestCa &ca,
                              const QString &certificate, const QList<int> &errors,
                              int stepTimeoutMs);
