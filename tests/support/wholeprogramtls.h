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

#include <functional>

class HttpsFixture;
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

// From the login screen, by keyboard: to the registration screen, every field but the code
// filled in, and "获取", after which the tip must turn green; then the code that codeFor reads from
// the development server's console for the address, and "确认": green again. Each step within
// stepTimeoutMs.
QByteArray registerByKeyboard(const XServer &server, WholeProgram &program, const Account &account,
                              const std::function<QString(const QString &email)> &codeFor,
                              int stepTimeoutMs);

// From the login screen, by keyboard: "获取" for an address, against a server that shows a
// certificate the program must refuse. The tip must turn red, and it counts as a refusal only if
// the server saw the program's connection, received no byte of a request, and the program's
// debug line names one of errors: a server that never started, or one the program never
// reached, fails.
QByteArray refusedCodeRequest(const XServer &server, WholeProgram &program,
                              const HttpsFixture &fixture, const QList<int> &errors,
                              int stepTimeoutMs);
