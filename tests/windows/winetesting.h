#pragma once

// What the Linux-side Windows tests share to run a program under Wine: the loader, the
// environment of a private prefix, and the Windows build started in one.

#include "wholeprogram.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

// Debian's wine64 loader, or an empty string when Wine is missing.
QString wineLoader();

// This process's environment for a Wine program in prefix, on X display (":N"): Wine's own
// diagnostics off, and no menu builder (it would write menu entries, MIME types and icons into
// the user's home), .NET or HTML engine.
QProcessEnvironment wineEnvironment(const QString &prefix, const QByteArray &display);

// A copy of the prefix from (whose server has stopped) at to, sharing its blocks where the file
// system can. What went wrong, or nothing.
QByteArray copyWinePrefix(const QString &from, const QString &to, int timeoutMs);

// Ends everything running in the prefix of environment (a prefix's, as above) and waits, within
// timeoutMs, for its server to go; the server writes the registry files as it goes.
void stopWinePrefix(const QString &loader, const QProcessEnvironment &environment, int timeoutMs);

// The Windows build, executable (a Windows or a Linux path), through loader in environment (a
// prefix's, as above), with its log lines on standard error, where the checks read them, rather
// than on the Windows debugger channel.
ProgramStart wineStart(const QString &loader, const QString &executable,
                       const QProcessEnvironment &environment);

// The CA in the PEM file caFile added to the root store of environment's prefix by the window
// probe (probe, velmora-winprobe.exe), as Wine's Schannel trusts no CA from Qt's settings: the
// prefix's programs trust it from then on, and no one else's. What went wrong, or nothing.
QByteArray trustInPrefix(const QString &loader, const QString &probe,
                         const QProcessEnvironment &environment, const QString &caFile);
