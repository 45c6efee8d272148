/*
 * Finds a Wine loader, prepares an environment for one prefix and display, and combines both with
 * an executable into a start description. Nothing is launched here: wineStart() only fills in a
 * ProgramStart, normally from the results of the other two functions.
 */
#include "winetesting.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

QString wineLoader()
{
    // Debian's wine64 package keeps its loader out of PATH.
    for (const QString &candidate : { QStringLiteral("/usr/lib/wine/wine64"),
                                      QStandardPaths::findExecutable(QStringLiteral("wine64")) }) {
        // findExecutable() gives an empty string when PATH has no wine64. The fixed path comes
        // first, so it wins when both exist.
        if (!candidate.isEmpty() && QFileInfo(candidate).isExecutable())
            return candidate;
    }
    return {};
}

QProcessEnvironment wineEnvironment(const QString &prefix, const QByteArray &display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    env.insert(QStringLiteral("WINEPREFIX"), prefix);
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // The names before the equals sign share one empty load order, which disables them.
    env.insert(QStringLiteral("WINEDLLOVERRIDES"),
               QStringLiteral("winemenubuilder.exe,mscoree,mshtml="));
    return env;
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
