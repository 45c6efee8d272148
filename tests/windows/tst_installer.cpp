// The Windows installer as a user meets it: Velmora-VERSION-win64.msi from scripts/windows.sh
// installed silently, per user, in a fresh Wine prefix, and looked at the way Windows shows it:
// the installed folder against the zip's, the Start-menu shortcut, the entry in the installed
// programs with its folder, size and icon, the program started from the shortcut's target, an older
// version replaced, and an uninstall that leaves nothing of the program. Packages broken on purpose
// show that each check catches what it is there for. The test runs in a network namespace of its
// own and Wine's menu builder is off, so nothing it starts reaches a network or the user's home.
// The packages built for the tests' https address are installed too, and their program registers
// against the development server over HTTPS.

#include "testca.h"
#include "testsupport.h"
#include "wholeprogram.h"
#include "wholeprogramtls.h"
#include "winetesting.h"
#include "xsession.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// One Wine command; the first in a prefix starts Wine's services. Generous for 2 loaded cores.
constexpr int stepTimeoutMs = 120000;
constexpr int windowTimeoutMs = 60000;

// Released packages carry it: a package with another would install beside them.
const QString upgradeCode = QStringLiteral("{2CF0CE80-EC66-4721-AAD5-86AD39CA0F6F}");

const QString deployDir = QStringLiteral(VELMORA_WINDOWS_DEPLOY_DIR);
const QString projectVersion = QStringLiteral(VELMORA_PROJECT_VERSION);

QString packagesDir()
{
    return QFileInfo(deployDir).path();
}

// The installer of the same version built for the tests' https address.
QString httpsInstaller()
{
    return QStringLiteral(VELMORA_WINDOWS_HTTPS_PACKAGES_DIR "/Velmora-%1-win64.msi")
            .arg(projectVersion);
}

// Windows Installer's registry keys spell a GUID with its first three groups reversed and the
// two digits of each later byte swapped.
QString packedGuid(const QString &guid)
{
    const QString hex = QString(guid).remove(QRegularExpression(QStringLiteral("[{}-]")));
    const auto reversed = [&hex](int from, int count) {
        QString part = hex.mid(from, count);
        std::reverse(part.begin(), part.end());
        return part;
    };
    QString packed = reversed(0, 8) + reversed(8, 4) + reversed(12, 4);
    for (int i = 16; i + 1 < hex.size(); i += 2)
        packed += QString(hex.at(i + 1)) + hex.at(i);
    return packed;
}

// The version just below major.minor.build, or an empty string for 0.0.0.
QString lowerVersion(const QString &version)
{
    QStringList fields = version.split(u'.');
    const int maxima[] = { 255, 255, 65535 };
    for (int i = int(fields.size()) - 1; i >= 0; --i) {
        const int value = fields.at(i).toInt();
        if (value > 0) {
            fields[i] = QString::number(value - 1);
            for (int j = i + 1; j < fields.size() && j < 3; ++j)
                fields[j] = QString::number(maxima[j]);
            return fields.join(u'.');
        }
    }
    return {};
}

// Relative path of every file under root with its SHA-256 (an empty one unless digests are
// asked for), and of every folder with an empty one; symbolic links (a prefix's drive letters)
// are neither followed nor listed.
enum class Contents { Digests, Names };
QMap<QString, QByteArray> tree(const QString &root, Contents contents)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(root,
                    QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System
                            | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        QByteArray digest;
        if (!it.fileInfo().isDir() && contents == Contents::Digests) {
            QFile file(path);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            if (file.open(QIODevice::ReadOnly))
                hash.addData(&file);
            digest = hash.result().toHex();
        }
        entries.insert(base.relativeFilePath(path), digest);
    }
    return entries;
}

QString listed(const QStringList &items)
{
    if (items.isEmpty())
        return QStringLiteral("none");
    constexpr int shown = 6;
    QString text = items.mid(0, shown).join(QStringLiteral(", "));
    if (items.size() > shown)
        text += QStringLiteral(" and %1 more").arg(items.size() - shown);
    return text;
}

// A Linux program run to its end, with both its streams in output; whether it succeeded.
bool run(const QString &program, const QStringList &args, QByteArray *output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool finished = p.waitForFinished(stepTimeoutMs);
    *output = p.readAll();
    if (!finished)
        *output += (program + QStringLiteral(" did not finish: ") + p.errorString()).toLocal8Bit();
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// What the window probe reports about an installation.
struct Installed
{
    struct Entry
    {
        QString hive, key, version, uninstall, location, size, icon, windowsInstaller;
    };
    struct Product
    {
        QString code, version, icon;
    };
    QString localAppData, shortcut, target, arguments, workdir, icon;
    QList<Entry> entries;
    QList<Product> products;
    QByteArray report;
};

struct WineRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out, err;
};

using Failures = QMap<QString, QString>; // check → what it found

QByteArray described(const Failures &failures)
{
    QByteArray text;
    for (auto it = failures.cbegin(); it != failures.cend(); ++it)
        text += "\n  " + it.key().toUtf8() + ": " + it.value().toUtf8();
    return text;
}

// Wine 8.0's msi writes EstimatedSize 0 for every product (its RegisterProduct says FIXME), where
// Windows Installer writes the files' cost; the entry is out of a per-user package's reach (see
// scripts/windows-installer.py). That finding is expected to fail until Wine computes the size;
// any other size is a failure.
const QString wineSize = QStringLiteral("size, Wine's 0");
void verifyAllButWinesSize(Failures failures)
{
    const QString zero = failures.take(wineSize);
    QVERIFY2(failures.isEmpty(), described(failures).constData());
    if (!zero.isEmpty())
        qDebug("%s", qPrintable(zero));
    QEXPECT_FAIL("", "Wine's msi writes EstimatedSize 0", Continue);
    QVERIFY2(zero.isEmpty(), qPrintable(zero));
}

bool sameBytes(const QString &file, const QString &expected)
{
    QFile a(file);
    QFile b(expected);
    return a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly) && a.readAll() == b.readAll();
}

// A package broken on purpose: a file left out of its folder, or an edit of its description.
struct Breakage
{
    QString leftOut;
    QString pattern, replacement;
};

} // namespace

Q_DECLARE_METATYPE(Breakage)

class tst_Installer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void installsAndUninstallsCleanly();
    void replacesAnOlderVersion();
    void brokenPackageIsCaught_data();
    void brokenPackageIsCaught();
    void installedProgramRegistersOverHttps();

private:
    bool freshPrefix(QString *why);
    QProcessEnvironment environment() const;
    void prepare(QProcess &p) const;
    WineRun wine(const QStringList &args, int timeoutMs = stepTimeoutMs) const;
    void stopPrefix() const;
    QString unixPath(const QString &windowsPath) const;
    QMap<QString, QString> msiProperties(const QString &msi) const;
    QString makePackage(const QString &name, const QString &version,
                        const std::function<bool(const QString &folder)> &alter,
                        const Breakage &breakage);
    QString makeOlderPackage();
    bool install(const QString &msi, QString *why) const;
    Installed probe() const;
    QString checkFiles(const Installed &in) const;
    QString checkShortcut(const Installed &in) const;
    QString checkEntry(const Installed &in, const QMap<QString, QString> &package) const;
    QString checkSize(const Installed &in, const QString &msi) const;
    QString checkStart(const Installed &in) const;
    QString uninstall(const Installed &in, const QString &msi) const;
    QString checkClean(const QMap<QString, QByteArray> &before, const QStringList &codes) const;
    Failures tryPackage(const QString &msi, const QString &older = {});

    QTemporaryDir work;
    QString loader, probeExe, script, realMsi, zipFolder, templatePrefix, prefix;
    QString home; // Wine's HOME: its links to the user's folders point in here
    QMap<QString, QString> real; // the real package's properties
    std::unique_ptr<XServer> xserver;
    int prefixes = 0;
};

// The current prefix's, with Wine's HOME.
QProcessEnvironment tst_Installer::environment() const
{
    QProcessEnvironment env = wineEnvironment(prefix, xserver->displayName());
    env.insert(QStringLiteral("HOME"), home);
    return env;
}

// A Wine program (or the server) of the current prefix, reading nothing.
void tst_Installer::prepare(QProcess &p) const
{
    p.setProcessEnvironment(environment());
    p.setStandardInputFile(QProcess::nullDevice());
    p.setChildProcessModifier(dieWithParent);
}

WineRun tst_Installer::wine(const QStringList &args, int timeoutMs) const
{
    QProcess p;
    prepare(p);
    p.start(loader, args);
    WineRun r;
    r.finished = p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit;
    if (!r.finished) {
        p.kill();
        p.waitForFinished();
    }
    r.exitCode = p.exitCode();
    // A Windows console writes its line ends as CR LF.
    r.out = p.readAllStandardOutput().replace("\r\n", "\n");
    r.err = p.readAllStandardError();
    return r;
}

// Ends everything running in the prefix; the server writes the registry files as it goes.
void tst_Installer::stopPrefix() const
{
    stopWinePrefix(loader, environment(), stepTimeoutMs);
}

QString tst_Installer::unixPath(const QString &windowsPath) const
{
    if (windowsPath.size() < 3 || windowsPath.at(1) != u':' || windowsPath.at(2) != u'\\')
        return {};
    QString rest = windowsPath.mid(3);
    rest.replace(u'\\', u'/');
    if (windowsPath.at(0).toUpper() == u'Z')
        return u'/' + rest;
    if (windowsPath.at(0).toUpper() == u'C')
        return prefix + QStringLiteral("/drive_c/") + rest;
    return {};
}

QMap<QString, QString> tst_Installer::msiProperties(const QString &msi) const
{
    QByteArray table;
    QMap<QString, QString> properties;
    if (!run(QStringLiteral("msiinfo"),
             { QStringLiteral("export"), msi, QStringLiteral("Property") }, &table))
        return properties;
    for (const QByteArray &line : table.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split('\t');
        if (fields.size() == 2)
            properties.insert(QString::fromUtf8(fields.at(0)), QString::fromUtf8(fields.at(1)));
    }
    return properties;
}

// A package made by the project's script from a copy of the zip's folder, which alter may
// change first; breakage leaves a file out or edits the description before it is built.
QString tst_Installer::makePackage(const QString &name, const QString &version,
                                   const std::function<bool(const QString &folder)> &alter,
                                   const Breakage &breakage)
{
    const QString root = work.filePath(QStringLiteral("packages/") + name);
    const QString folder = root + QStringLiteral("/Velmora");
    const QString msi = root + QStringLiteral("/Velmora.msi");
    QByteArray output;
    QDir(root).removeRecursively();
    if (!QDir().mkpath(root)
        || !run(QStringLiteral("cp"), { QStringLiteral("-a"), zipFolder, folder }, &output)) {
        qWarning("cannot copy the zip's folder: %s", output.constData());
        return {};
    }
    if ((alter && !alter(folder))
        || (!breakage.leftOut.isEmpty() && !QFile::remove(folder + u'/' + breakage.leftOut))) {
        qWarning("cannot change the copy of the zip's folder for %s", qPrintable(name));
        return {};
    }
    const QString python = QStringLiteral("/usr/bin/python3");
    if (breakage.pattern.isEmpty()) {
        if (!run(python, { script, QStringLiteral("make"), folder, version, msi }, &output)) {
            qWarning("the package script failed: %s", output.constData());
            return {};
        }
        return msi;
    }
    if (!run(python, { script, QStringLiteral("describe"), folder, version }, &output)) {
        qWarning("the package script failed: %s", output.constData());
        return {};
    }
    const QString description = QString::fromUtf8(output);
    const QString edited =
            QString(description)
                    .replace(QRegularExpression(breakage.pattern), breakage.replacement);
    QFile wxs(root + QStringLiteral("/Velmora.wxs"));
    if (edited == description || !wxs.open(QIODevice::WriteOnly)
        || wxs.write(edited.toUtf8()) != edited.toUtf8().size()) {
        qWarning("the edit /%s/ found nothing to change, or cannot be saved",
                 qPrintable(breakage.pattern));
        return {};
    }
    wxs.close();
    if (!run(python, { script, QStringLiteral("build"), wxs.fileName(), folder, msi }, &output)) {
        qWarning("the package script failed: %s", output.constData());
        return {};
    }
    return msi;
}

// The version before: another Velmora.exe with the same version block (which never changes),
// and a file that the newer version no longer has.
QString tst_Installer::makeOlderPackage()
{
    const QString version = lowerVersion(real.value(QStringLiteral("ProductVersion")));
    if (version.isEmpty()) {
        qWarning("the installer's version %s has none below it",
                 qPrintable(real.value(QStringLiteral("ProductVersion"))));
        return {};
    }
    return makePackage(QStringLiteral("older"), version,
                       [](const QString &folder) {
                           QFile exe(folder + QStringLiteral("/Velmora.exe"));
                           QFile gone(folder + QStringLiteral("/gone/leftover.txt"));
                           return exe.open(QIODevice::Append) && exe.write("an older build") > 0
                                   && QDir(folder).mkdir(QStringLiteral("gone"))
                                   && gone.open(QIODevice::WriteOnly) && gone.write("old\n") > 0;
                       },
                       {});
}

bool tst_Installer::install(const QString &msi, QString *why) const
{
    const WineRun r = wine({ QStringLiteral("msiexec"), QStringLiteral("/i"),
                             QStringLiteral("Z:") + QString(msi).replace(u'/', u'\\'),
                             QStringLiteral("/qn") });
    if (r.finished && r.exitCode == 0)
        return true;
    *why = QStringLiteral("msiexec /i %1 /qn: exit code %2, %3")
                   .arg(msi)
                   .arg(r.exitCode)
                   .arg(QString::fromLocal8Bit(r.out + r.err));
    return false;
}

Installed tst_Installer::probe() const
{
    Installed in;
    const WineRun r = wine({ probeExe, QStringLiteral("installed"), upgradeCode });
    in.report = r.out + r.err;
    for (const QByteArray &line : r.out.split('\n')) {
        const int space = line.indexOf(' ');
        const QByteArray key = line.left(space);
        const QString value = QString::fromUtf8(line.mid(space + 1));
        const QStringList fields = value.split(u'\t');
        if (key == "localappdata")
            in.localAppData = value;
        else if (key == "shortcut")
            in.shortcut = value;
        else if (key == "shortcut-target")
            in.target = value;
        else if (key == "shortcut-arguments")
            in.arguments = value;
        else if (key == "shortcut-workdir")
            in.workdir = value;
        else if (key == "shortcut-icon")
            in.icon = fields.constFirst();
        else if (key == "entry" && fields.size() == 8)
            in.entries.append({ fields.at(0), fields.at(1), fields.at(2), fields.at(3),
                                fields.at(4), fields.at(5), fields.at(6), fields.at(7) });
        else if (key == "product" && fields.size() == 3)
            in.products.append({ fields.at(0), fields.at(1), fields.at(2) });
    }
    return in;
}

QString tst_Installer::checkFiles(const Installed &in) const
{
    if (in.localAppData.isEmpty())
        return QStringLiteral("the probe found no local application data folder: ")
                + QString::fromLocal8Bit(in.report);
    const QString installed = unixPath(in.localAppData + QStringLiteral("\\Programs\\Velmora"));
    const QMap<QString, QByteArray> want = tree(zipFolder, Contents::Digests);
    const QMap<QString, QByteArray> have = tree(installed, Contents::Digests);
    QStringList missing, extra, different;
    for (auto it = want.cbegin(); it != want.cend(); ++it) {
        if (!have.contains(it.key()))
            missing.append(it.key());
        else if (have.value(it.key()) != it.value())
            different.append(it.key());
    }
    for (auto it = have.cbegin(); it != have.cend(); ++it) {
        if (!want.contains(it.key()))
            extra.append(it.key());
    }
    if (missing.isEmpty() && extra.isEmpty() && different.isEmpty())
        return {};
    return QStringLiteral("%1 against the zip's folder: missing %2; not in the zip %3; "
                          "different %4")
            .arg(installed, listed(missing), listed(extra), listed(different));
}

QString tst_Installer::checkShortcut(const Installed &in) const
{
    const QString file = unixPath(in.shortcut);
    QFile link(file);
    if (file.isEmpty() || !link.open(QIODevice::ReadOnly))
        return QStringLiteral("no Start-menu shortcut Velmora: ")
                + QString::fromLocal8Bit(in.report);
    // A shell link: its header size, then the shell link class.
    const QByteArray header = QByteArray::fromHex("4c0000000114020000000000c000000000000046");
    if (!link.read(header.size()).startsWith(header))
        return file + QStringLiteral(" is not a shell link");
    const QString exe = in.localAppData + QStringLiteral("\\Programs\\Velmora\\Velmora.exe");
    QStringList wrong;
    if (in.target.compare(exe, Qt::CaseInsensitive) != 0)
        wrong << QStringLiteral("its target is '%1', not '%2'").arg(in.target, exe);
    if (!in.arguments.isEmpty())
        wrong << QStringLiteral("it passes '%1'").arg(in.arguments);
    // No icon of its own shows the target's, the one in Velmora.exe.
    if (!in.icon.isEmpty() && in.icon.compare(exe, Qt::CaseInsensitive) != 0)
        wrong << QStringLiteral("its icon comes from '%1'").arg(in.icon);
    if (QDir::cleanPath(unixPath(in.workdir)) != QFileInfo(unixPath(exe)).path())
        wrong << QStringLiteral("it starts in '%1'").arg(in.workdir);
    return wrong.isEmpty() ? QString()
                           : file + QStringLiteral(": ") + wrong.join(QStringLiteral("; "));
}

QString tst_Installer::checkEntry(const Installed &in, const QMap<QString, QString> &package) const
{
    const QString code = package.value(QStringLiteral("ProductCode"));
    const QString version = package.value(QStringLiteral("ProductVersion"));
    QStringList wrong;
    if (in.entries.size() != 1)
        wrong << QStringLiteral("%1 entries named Velmora in the installed programs")
                         .arg(in.entries.size());
    else if (in.entries.constFirst().version != version
             || !in.entries.constFirst().uninstall.contains(code, Qt::CaseInsensitive))
        wrong << QStringLiteral("the entry shows version %1 and uninstalls with '%2'")
                         .arg(in.entries.constFirst().version, in.entries.constFirst().uninstall);
    const Installed::Entry entry = in.entries.value(0);
    const QString folder = in.localAppData + QStringLiteral("\\Programs\\Velmora");
    if (in.entries.size() == 1 && !in.localAppData.isEmpty()
        && QDir::cleanPath(unixPath(entry.location)) != unixPath(folder))
        wrong << QStringLiteral("the entry shows the program in '%1', not '%2'")
                         .arg(entry.location, folder);
    // The installed programs show DisplayIcon when there is one (Wine's shows nothing else), and
    // for an entry of Windows Installer's, the icon it registered for the product.
    const QString exe = folder + QStringLiteral("\\Velmora.exe");
    const QString iconFile = entry.icon.section(u',', 0, 0);
    if (in.entries.size() == 1 && !entry.icon.isEmpty()
        && iconFile.compare(exe, Qt::CaseInsensitive) != 0
        && !sameBytes(unixPath(iconFile), QStringLiteral(VELMORA_ICO_PATH)))
        wrong << QStringLiteral("the entry's DisplayIcon '%1' is neither %2 nor velmora.ico")
                         .arg(entry.icon, exe);
    if (in.entries.size() == 1 && entry.icon.isEmpty() && entry.windowsInstaller != u'1')
        wrong << QStringLiteral("the entry has no DisplayIcon and is not Windows Installer's");
    if (in.products.size() != 1 || in.products.constFirst().code != code
        || in.products.constFirst().version != version) {
        QStringList products;
        for (const Installed::Product &p : in.products)
            products << p.code + u' ' + p.version;
        wrong << QStringLiteral("Windows Installer relates %1 to the upgrade code, not %2 %3")
                         .arg(products.isEmpty() ? QStringLiteral("nothing") : listed(products),
                              code, version);
    } else if (!sameBytes(unixPath(in.products.constFirst().icon),
                          QStringLiteral(VELMORA_ICO_PATH))) {
        wrong << QStringLiteral("the product's icon '%1' is not velmora.ico")
                         .arg(in.products.constFirst().icon);
    }
    return wrong.isEmpty()
            ? QString()
            : wrong.join(QStringLiteral("; ")) + u'\n' + QString::fromLocal8Bit(in.report);
}

// The entry counts KB. Windows Installer counts the installed files' costs, each file in whole
// clusters, and the package it keeps, so the size lies between the files' bytes and that.
QString tst_Installer::checkSize(const Installed &in, const QString &msi) const
{
    if (in.entries.size() != 1 || in.localAppData.isEmpty())
        return QStringLiteral("no one entry to read a size from");
    constexpr qint64 cluster = 4096;
    qint64 bytes = 0;
    qint64 clusters = 0;
    QDirIterator it(unixPath(in.localAppData + QStringLiteral("\\Programs\\Velmora")),
                    QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        bytes += it.fileInfo().size();
        clusters += (it.fileInfo().size() + cluster - 1) / cluster;
    }
    const qint64 least = (bytes + 1023) / 1024;
    const qint64 most = (clusters * cluster + QFileInfo(msi).size() + cluster) / 1024;
    bool ok = false;
    const qint64 shown = in.entries.constFirst().size.toLongLong(&ok);
    if (ok && shown >= least && shown <= most)
        return {};
    return QStringLiteral("the entry's EstimatedSize is '%1'; the installed files take %2 KB "
                          "(%3 KB in whole clusters with the package)")
            .arg(in.entries.constFirst().size)
            .arg(least)
            .arg(most);
}

// Started the way the shell opens the shortcut: its target, in its working folder.
QString tst_Installer::checkStart(const Installed &in) const
{
    if (in.target.isEmpty())
        return QStringLiteral("the shortcut has no target to start");
    WholeProgram program(*xserver);
    ProgramStart start = wineStart(loader, in.target, environment());
    start.workingDirectory = unixPath(in.workdir);
    const QByteArray up = program.launch(start, windowTimeoutMs);
    if (!up.isEmpty())
        return in.target + QStringLiteral(": ") + QString::fromLocal8Bit(up);
    QStringList wrong;
    const QSize size = xserver->x().size(program.window());
    const WineRun asked = wine({ probeExe, QStringLiteral("window") });
    if (size != QSize(300, 500) || !asked.out.contains("title Velmora\n")
        || !asked.out.contains("client 300x500\n"))
        wrong << QStringLiteral("the window is %1 x %2; Windows says: %3")
                         .arg(size.width())
                         .arg(size.height())
                         .arg(QString::fromLocal8Bit(asked.out));
    const QByteArray exit = program.closeAndCheckExit(windowTimeoutMs);
    if (!exit.isEmpty())
        wrong << QString::fromLocal8Bit(exit);
    return wrong.join(QStringLiteral("; "));
}

// Through the installed programs' entry, as a user would; with the package when there is none.
QString tst_Installer::uninstall(const Installed &in, const QString &msi) const
{
    QStringList command = { QStringLiteral("msiexec"), QStringLiteral("/x"),
                            QStringLiteral("Z:") + QString(msi).replace(u'/', u'\\') };
    if (!in.entries.isEmpty())
        command = QProcess::splitCommand(in.entries.constFirst().uninstall);
    const WineRun r = wine(command << QStringLiteral("/qn"));
    if (r.finished && r.exitCode == 0)
        return {};
    return QStringLiteral("%1: exit code %2, %3")
            .arg(command.join(u' '))
            .arg(r.exitCode)
            .arg(QString::fromLocal8Bit(r.out + r.err));
}

// Nothing of the program may be left: no new file, no new folder but the installer service's
// own (its cache of packages and icons), no registry line naming the program or its products.
QString tst_Installer::checkClean(const QMap<QString, QByteArray> &before,
                                  const QStringList &codes) const
{
    QStringList left;
    const QMap<QString, QByteArray> after = tree(prefix, Contents::Names);
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const bool serviceFolder = QFileInfo(prefix + u'/' + it.key()).isDir()
                && (it.key() == QStringLiteral("drive_c/windows/Installer")
                    || it.key().endsWith(QStringLiteral("/AppData/Roaming/Microsoft/Installer")));
        if (!before.contains(it.key()) && !serviceFolder)
            left << it.key();
    }
    QStringList names = { QStringLiteral("velmora") };
    for (const QString &code : codes)
        names << QString(code).remove(u'{').remove(u'}') << packedGuid(code);
    names << packedGuid(upgradeCode);
    for (const QString &hive : { QStringLiteral("system.reg"), QStringLiteral("user.reg"),
                                 QStringLiteral("userdef.reg") }) {
        QFile file(prefix + u'/' + hive);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return QStringLiteral("cannot read ") + file.fileName();
        QString key;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith('['))
                key = QString::fromUtf8(line.left(line.lastIndexOf(']') + 1));
            for (const QString &name : names) {
                if (QString::fromUtf8(line).contains(name, Qt::CaseInsensitive)) {
                    left << hive + u' '
                                    + (line.startsWith('[') ? key
                                                            : key + u' ' + QString::fromUtf8(line));
                    break;
                }
            }
        }
    }
    return left.isEmpty() ? QString() : QStringLiteral("left after uninstalling: ") + listed(left);
}

// The current prefix becomes a new copy of the fresh one.
bool tst_Installer::freshPrefix(QString *why)
{
    prefix = work.filePath(QStringLiteral("prefix-%1").arg(++prefixes));
    *why = QString::fromUtf8(copyWinePrefix(templatePrefix, prefix, stepTimeoutMs));
    return why->isEmpty();
}

// Installs the package silently (after the older one, when given) in a new copy of the fresh
// prefix, checks everything, uninstalls, and says which checks failed and why.
Failures tst_Installer::tryPackage(const QString &msi, const QString &older)
{
    Failures failed;
    const auto note = [&failed](const QString &check, const QString &finding) {
        if (!finding.isEmpty())
            failed[check] += (failed.contains(check) ? QStringLiteral("; ") : QString()) + finding;
    };
    QString why;
    if (!freshPrefix(&why)) {
        failed[QStringLiteral("prefix")] = why;
        return failed;
    }
    const QMap<QString, QByteArray> before = tree(prefix, Contents::Names);
    const QMap<QString, QString> package = msiProperties(msi);
    QStringList codes = { package.value(QStringLiteral("ProductCode")) };
    if (!older.isEmpty()) {
        codes << msiProperties(older).value(QStringLiteral("ProductCode"));
        if (!install(older, &why))
            note(QStringLiteral("upgrade"), QStringLiteral("the older package: ") + why);
    }
    if (!install(msi, &why)) {
        note(QStringLiteral("install"), why);
    } else {
        const Installed in = probe();
        note(QStringLiteral("files"), checkFiles(in));
        note(QStringLiteral("shortcut"), checkShortcut(in));
        note(older.isEmpty() ? QStringLiteral("entry") : QStringLiteral("upgrade"),
             checkEntry(in, package));
        // Kept apart when it is Wine's 0: see verifyAllButWinesSize.
        note(in.entries.value(0).size == u'0' ? wineSize : QStringLiteral("size"),
             checkSize(in, msi));
        note(QStringLiteral("start"), checkStart(in));
        note(QStringLiteral("clean"), uninstall(in, msi));
    }
    stopPrefix();
    note(QStringLiteral("clean"), checkClean(before, codes));
    QDir(prefix).removeRecursively();
    return failed;
}

void tst_Installer::initTestCase()
{
    REQUIRE_PRIVATE_NETWORK();
    QVERIFY(work.isValid());
    realMsi = packagesDir() + QStringLiteral("/Velmora-%1-win64.msi").arg(projectVersion);
    const QString zip = packagesDir() + QStringLiteral("/Velmora-%1-win64.zip").arg(projectVersion);
    probeExe = packagesDir() + QStringLiteral("/velmora-winprobe.exe");
    script = QStringLiteral(VELMORA_INSTALLER_SCRIPT);
    for (const QString &file : { realMsi, zip, probeExe })
        QVERIFY2(QFileInfo::exists(file), qPrintable(file + " is missing; run scripts/windows.sh"));
    loader = wineLoader();
    QVERIFY2(!loader.isEmpty(), "no Wine loader (Debian package wine64)");
    for (const char *tool : { "msiinfo", "unzip", "wixl" }) {
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                 qPrintable(QStringLiteral("%1 is missing (Debian packages msitools, unzip, wixl)")
                                    .arg(QString::fromLatin1(tool))));
    }

    // The package carries the project's version and the upgrade code of every release.
    real = msiProperties(realMsi);
    QCOMPARE(real.value(QStringLiteral("ProductVersion")), projectVersion);
    QCOMPARE(real.value(QStringLiteral("UpgradeCode")), upgradeCode);

    QByteArray output;
    QVERIFY2(run(QStringLiteral("unzip"),
                 { QStringLiteral("-q"), zip, QStringLiteral("-d"),
                   work.filePath(QStringLiteral("zip")) },
                 &output),
             output.constData());
    zipFolder = work.filePath(QStringLiteral("zip/Velmora-") + projectVersion);
    QVERIFY(QFileInfo::exists(zipFolder + QStringLiteral("/Velmora.exe")));

    home = work.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    xserver = std::make_unique<XServer>();
    QVERIFY2(xserver->start(windowTimeoutMs), qPrintable(xserver->errorString()));

    // Made once, in this namespace; each package gets a copy of it.
    templatePrefix = prefix = work.filePath(QStringLiteral("template"));
    const WineRun boot = wine({ QStringLiteral("wineboot"), QStringLiteral("--init") }, 300000);
    QVERIFY2(boot.finished && boot.exitCode == 0, boot.err.constData());
    stopPrefix();
}

void tst_Installer::cleanupTestCase()
{
    if (xserver && !prefix.isEmpty())
        stopPrefix();
    xserver.reset();
}

void tst_Installer::installsAndUninstallsCleanly()
{
    verifyAllButWinesSize(tryPackage(realMsi));
}

void tst_Installer::replacesAnOlderVersion()
{
    const QString older = makeOlderPackage();
    QVERIFY(!older.isEmpty());
    verifyAllButWinesSize(tryPackage(realMsi, older));
}

void tst_Installer::brokenPackageIsCaught_data()
{
    QTest::addColumn<Breakage>("breakage");
    QTest::addColumn<bool>("overOlder");
    QTest::addColumn<QString>("check");
    QTest::newRow("a file left out")
            << Breakage { QStringLiteral("styles/qwindowsvistastyle.dll"), {}, {} } << false
            << QStringLiteral("files");
    QTest::newRow("a wrong shortcut target")
            << Breakage { {},
                          QStringLiteral(R"(Target="\[INSTALLDIR\]Velmora.exe")"),
                          QStringLiteral(R"(Target="[INSTALLDIR]Qt6Core.dll")") }
            << false << QStringLiteral("shortcut");
    QTest::newRow("hidden from the installed programs")
            << Breakage { {},
                          QStringLiteral(R"((<Property Id="ARPNOREPAIR"[^>]*>))"),
                          QStringLiteral(R"(\1<Property Id="ARPSYSTEMCOMPONENT" Value="1" />)") }
            << false << QStringLiteral("entry");
    QTest::newRow("no install location in the entry")
            << Breakage { {}, QStringLiteral(R"(<Custom Action="SetInstallLocation"[^>]*>)"), {} }
            << false << QStringLiteral("entry");
    QTest::newRow("no icon for the entry")
            << Breakage { {}, QStringLiteral(R"(<Property Id="ARPPRODUCTICON"[^>]*>)"), {} }
            << false << QStringLiteral("entry");
    QTest::newRow("a library the program loads left out")
            << Breakage { QStringLiteral("Qt6Widgets.dll"), {}, {} } << false
            << QStringLiteral("start");
    QTest::newRow("no major upgrade") << Breakage { {}, QStringLiteral("<MajorUpgrade [^>]*>"), {} }
                                      << true << QStringLiteral("upgrade");
    // Windows Installer keeps no record of a component without a GUID, so never removes it.
    QTest::newRow("a component without a GUID")
            << Breakage { {},
                          QStringLiteral(R"((<Component Id="Folder_platforms" Guid=")[^"]*")"),
                          QStringLiteral(R"(\1")") }
            << false << QStringLiteral("clean");
}

void tst_Installer::brokenPackageIsCaught()
{
    QFETCH(Breakage, breakage);
    QFETCH(bool, overOlder);
    QFETCH(QString, check);
    const QString older = overOlder ? makeOlderPackage() : QString();
    QVERIFY(!overOlder || !older.isEmpty());
    const QString broken =
            makePackage(QStringLiteral("broken"), real.value(QStringLiteral("ProductVersion")),
                        nullptr, breakage);
    QVERIFY(!broken.isEmpty());
    const Failures failures = tryPackage(broken, older);
    QVERIFY2(failures.contains(check),
             ("the check '" + check.toUtf8() + "' passed; found:" + described(failures))
                     .constData());
    qDebug("caught by '%s':%s", qPrintable(check),
           described({ { check, failures.value(check) } }).constData());
    QDir(work.filePath(QStringLiteral("packages"))).removeRecursively();
}

// The installer built for https, in a fresh prefix that trusts the test's CA: the installed
// program, started as the shortcut starts it, makes a whole registration against the development
// server over HTTPS, with its green tips and the account stored.
void tst_Installer::installedProgramRegistersOverHttps()
{
#ifndef DEVSERVER_EXECUTABLE
    QSKIP("built without the development server");
#else
    const QString msi = httpsInstaller();
    QVERIFY2(QFileInfo::exists(msi),
             qPrintable(msi + " is missing; CTest's windows_https_packages makes it"));
    TestCa ca;
    QVERIFY2(ca.isValid(), qPrintable(ca.errorString()));
    QString why;
    QVERIFY2(freshPrefix(&why), qPrintable(why));
    const auto removePrefix = qScopeGuard([this] {
        stopPrefix();
        QDir(prefix).removeRecursively();
    });
    VERIFY_STEP(trustInPrefix(loader, probeExe, environment(), ca.certificateFile()));
    QVERIFY2(install(msi, &why), qPrintable(why));
    const Installed in = probe();
    QVERIFY2(!in.target.isEmpty(), in.report.constData());

    WholeProgram program(*xserver);
    ProgramStart start = wineStart(loader, in.target, environment());
    start.workingDirectory = unixPath(in.workdir);
    VERIFY_STEP(program.launch(start, windowTimeoutMs));
    const Account account { QStringLiteral("grace"), QStringLiteral("grace@example.com"),
                            QStringLiteral("Gr4ce-pw") };
    VERIFY_STEP(registerWithDevServer(*xserver, program, ca, account, windowTimeoutMs));
    VERIFY_STEP(program.closeAndCheckExit(windowTimeoutMs));
#endif
}

VELMORA_PRIVATE_NETWORK_TEST_GUILESS_MAIN(tst_Installer)

#include "tst_installer.moc"
