/*
 * Runs Wine's tools as child processes for tests that work in a prefix of their own. The
 * environment built here carries the prefix and display, and the other helpers take it as a
 * parameter, so one loader and one environment must be passed through a whole test. Helpers that
 * can fail return a message, with an empty one meaning success. A prefix has to be stopped before
 * it is copied, since its server writes the registry files on leaving.
 */
#include "winetesting.h"

#include "xsession.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

QString wineLoader()
{
    // Debian's wine64 package keeps its loader out of PATH.
    for (const QString &candidate : { QStringLiteral("/usr/lib/wine/wine64"),
                                      QStandardPaths::findExecutable(QStringLiteral("wine64")) }) {
        // findExecutable gives an empty string when PATH has no wine64, and the fixed path wins
        // when both exist.
        if (!candidate.isEmpty() && QFileInfo(candidate).isExecutable())
            return candidate;
    }
    return {};
}

QProcessEnvironment wineEnvironment(const QString &prefix, const QByteArray &display)
{
    // Starting from the inherited environment keeps PATH and HOME, while each insert replaces a
    // value the caller's shell may have set, such as its own WINEPREFIX.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    env.insert(QStringLiteral("WINEPREFIX"), prefix);
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // The names before the equals sign share the empty value after it, which disables all three.
    env.insert(QStringLiteral("WINEDLLOVERRIDES"),
               QStringLiteral("winemenubuilder.exe,mscoree,mshtml="));
    return env;
}

void stopWinePrefix(const QString &loader, const QProcessEnvironment &environment, int timeoutMs)
{
    // The server is taken from the loader's own directory, so that both come from the same Wine
    // installation.
    const QString server = QFileInfo(loader).dir().filePath(QStringLiteral("wineserver"));
    // The order matters: -k tells the server to end, then -w blocks until it has gone.
    for (const QString &option : { QStringLiteral("-k"), QStringLiteral("-w") }) {
        QProcess p;
        p.setProcessEnvironment(environment);
        p.setStandardInputFile(QProcess::nullDevice());
        p.setChildProcessModifier(dieWithParent);
        p.start(server, { option });
        p.waitForFinished(timeoutMs);
    }
}

ProgramStart wineStart(const QString &loader, const QString &executable,
                       const QProcessEnvironment &environment)
{
    ProgramStart start;
    start.program = loader;
    start.arguments = QStringList { executable };
    start.environment = environment;
    // Wine keeps QT_* to itself but hands this one on as QT_FORCE_STDERR_LOGGING.
    start.environment.insert(QStringLiteral("WINEQT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    return start;
}

// The probe is a Windows program, so /tmp/ca.pem reaches it as Z:\tmp\ca.pem.
QByteArray trustInPrefix(const QString &loader, const QString &probe,
                         const QProcessEnvironment &environment, const QString &caFile)
{
    QProcess p;
    p.setProcessEnvironment(environment);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setChildProcessModifier(dieWithParent);
    p.setProcessChannelMode(QProcess::MergedChannels);
    // A path on Wine's drive for the machine's root.
    p.start(loader,
            { probe, QStringLiteral("trust-root"),
              QStringLiteral("Z:") + QString(caFile).replace(u'/', u'\\') });
    const bool finished = p.waitForFinished(120000);
    const QByteArray said = p.readAll();
    // A timeout or failed start, a crash, a non-zero exit code or a missing confirmation each
    // count as failure.
    if (finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0
        && said.contains("trusted"))
        return {};
    return "the window probe could not trust " + caFile.toUtf8() + " in the prefix: " + said
            + p.errorString().toUtf8();
}

// The target must not exist yet, or cp would put the copy inside it under the source's name.
QByteArray copyWinePrefix(const QString &from, const QString &to, int timeoutMs)
{
    QProcess copy;
    copy.start(QStringLiteral("cp"),
               { QStringLiteral("-a"), QStringLiteral("--reflink=auto"), from, to });
    // False means cp did not start or ran out of time, which errorString explains; a cp that ran
    // and failed explains itself on standard error below.
    if (!copy.waitForFinished(timeoutMs))
        return "cannot copy the Wine prefix " + from.toUtf8() + ": " + copy.errorString().toUtf8();
    if (copy.exitStatus() != QProcess::NormalExit || copy.exitCode() != 0)
        return "cannot copy the Wine prefix " + from.toUtf8() + ": " + copy.readAllStandardError();
    return {};
}
