// Reads back the Windows resources of the program: icon group, version block and manifest. By
// default from src/velmora.rc compiled with the MinGW resource compiler; with VELMORA_WINRES_PE
// set to a built Velmora.exe, from that executable's resource section, where Windows finds them.

#include "testsupport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <QtEndian>

#include <algorithm>
#include <optional>

namespace {

// Resource types by ordinal.
constexpr quint16 rtIcon = 3;
constexpr quint16 rtVersion = 16;
constexpr quint16 rtGroupIcon = 14;
constexpr quint16 rtManifest = 24;

// A type or name in a .res header: an ordinal ("#24") or a string.
QString ordinal(quint16 id)
{
    // Both parsers and the tests write ids this way, so types and names compare as plain text
    // whichever source they came from: ordinal(24) gives "#24".
    return QStringLiteral("#%1").arg(id);
}

// One resource as both parsers deliver it. The language is not kept, and data holds just the
// resource's own bytes, without alignment padding.
struct Resource
{
    QString type;
    QString name;
    QByteArray data;
};

qsizetype align4(qsizetype pos)
{
    // Adds 3 and clears the two lowest bits: 5 becomes 8, while 8 stays 8.
    return (pos + 3) & ~qsizetype(3);
}

// Reads NUL-terminated UTF-16LE at pos, not past limit; moves pos behind the terminator.
std::optional<QString> utf16z(const QByteArray &buf, qsizetype &pos, qsizetype limit)
{
    QString s;
    // A unit is read only if both its bytes lie before limit. Running out before a terminator
    // yields nullopt, which is different from an empty string.
    while (pos + 2 <= limit) {
        const char16_t c = qFromLittleEndian<quint16>(buf.constData() + pos);
        pos += 2;
        if (c == 0)
            return s;
        s.append(QChar(c));
    }
    return std::nullopt;
}

std::optional<QString> typeOrName(const QByteArray &buf, qsizetype &pos, qsizetype limit)
{
    // Four bytes are what an ordinal takes, and also the shortest non-empty string: one character
    // and its terminator.
    if (pos + 4 > limit)
        return std::nullopt;
    // 0xffff is not a character, so as first word it marks an ordinal whose id is the next word.
    // Otherwise pos has not moved and the string is read from its first unit.
    if (qFromLittleEndian<quint16>(buf.constData() + pos) == 0xffff) {
        const quint16 id = qFromLittleEndian<quint16>(buf.constData() + pos + 2);
        pos += 4;
        return ordinal(id);
    }
    return utf16z(buf, pos, limit);
}

// A .res file is a run of DWORD-aligned records: DataSize, HeaderSize, TYPE, NAME, (align),
// DataVersion, MemoryFlags, LanguageId, Version, Characteristics, then the data.
std::optional<QList<Resource>> parseRes(const QByteArray &res)
{
    QList<Resource> out;
    qsizetype pos = 0;
    // Rounding up after the last record may put pos a little past the end, which also ends the
    // loop.
    while (pos < res.size()) {
        if (res.size() - pos < 8)
            return std::nullopt;
        const quint32 dataSize = qFromLittleEndian<quint32>(res.constData() + pos);
        const quint32 headerSize = qFromLittleEndian<quint32>(res.constData() + pos + 4);
        // The order of the tests matters: once headerSize is known to fit, the subtraction in the
        // last one cannot go below zero and wrap to a huge unsigned limit.
        if (headerSize < 8 || headerSize > quint32(res.size() - pos)
            || dataSize > quint32(res.size() - pos - headerSize))
            return std::nullopt;
        const qsizetype headerEnd = pos + headerSize;
        qsizetype p = pos + 8;
        const std::optional<QString> type = typeOrName(res, p, headerEnd);
        const std::optional<QString> name = type ? typeOrName(res, p, headerEnd) : std::nullopt;
        // The five fixed fields after the names take 4 + 2 + 2 + 4 + 4 = 16 bytes and must end
        // exactly at the header's end. With ordinals for type and name, p is 16 bytes into the
        // record and the header is 32 bytes long.
        if (!name || align4(p) + 16 != headerEnd)
            return std::nullopt;
        // The leading empty record only marks the file as 32-bit.
        if (!(dataSize == 0 && *type == ordinal(0)))
            out.append({ *type, *name, res.mid(headerEnd, dataSize) });
        // DataSize leaves out the padding before the next record: a 32-byte header with 5 bytes of
        // data ends at 37, and the next record starts at 40.
        pos = align4(headerEnd + dataSize);
    }
    return out;
}

// One node of a VS_VERSIONINFO tree: wLength, wValueLength, wType, szKey, padding, Value,
// padding, children.
struct VersionNode
{
    QString key;
    // 1 for text, 0 for binary; parseVersionNode() refuses other values. It decides the unit in
    // which wValueLength counts.
    quint16 type = 0;
    QByteArray value;
    QList<VersionNode> children;

    // The first child with exactly this key, or null. The pointer goes into this node's own list,
    // so it is good only while the tree lives unchanged.
    const VersionNode *child(const QString &k) const
    {
        for (const VersionNode &c : children) {
            if (c.key == k)
                return &c;
        }
        return nullptr;
    }
    // Keys in the order they are stored, so a comparison with a list checks order and duplicates
    // as well as presence.
    QStringList childKeys() const
    {
        QStringList keys;
        for (const VersionNode &c : children)
            keys.append(c.key);
        return keys;
    }
    // A text value up to its terminator; windres and rc.exe differ on whether it is counted.
    QString text() const
    {
        QString s;
        // Takes whole 16-bit units only; an empty value gives an empty string.
        for (qsizetype i = 0; i + 1 < value.size(); i += 2) {
            const char16_t c = qFromLittleEndian<quint16>(value.constData() + i);
            if (c == 0)
                break;
            s.append(QChar(c));
        }
        return s;
    }
};

// Offsets are aligned relative to buf, which starts DWORD-aligned in the .res.
std::optional<VersionNode> parseVersionNode(const QByteArray &buf, qsizetype start, qsizetype limit)
{
    // The three length and type words take six bytes and must lie inside the parent before they
    // are read.
    if (start + 6 > limit)
        return std::nullopt;
    const quint16 length = qFromLittleEndian<quint16>(buf.constData() + start);
    const quint16 valueLength = qFromLittleEndian<quint16>(buf.constData() + start + 2);
    VersionNode node;
    node.type = qFromLittleEndian<quint16>(buf.constData() + start + 4);
    const qsizetype end = start + length;
    // The node has to end inside its parent. Refusing lengths under 6 also keeps the child loop
    // below moving, since a zero length would leave it at the same place for ever.
    if (length < 6 || end > limit || node.type > 1)
        return std::nullopt;
    qsizetype p = start + 6;
    const std::optional<QString> key = utf16z(buf, p, end);
    if (!key)
        return std::nullopt;
    node.key = *key;
    p = align4(p);
    // Text values count UTF-16 units, binary ones bytes.
    const qsizetype valueBytes = node.type == 1 ? 2 * qsizetype(valueLength) : valueLength;
    if (p + valueBytes > end)
        return std::nullopt;
    node.value = buf.mid(p, valueBytes);
    p = align4(p + valueBytes);
    // What is left of the node after its value is children, each parsed with this node's end as
    // its limit. One malformed child makes the whole tree fail.
    while (p < end) {
        std::optional<VersionNode> child = parseVersionNode(buf, p, end);
        if (!child)
            return std::nullopt;
        // A child's length does not include the padding behind it, so it is rounded up: a child of
        // 30 bytes at offset 40 ends at 70, and the next starts at 72. The length can be read
        // again without a check, as parsing the child has already done that.
        p = align4(p + qFromLittleEndian<quint16>(buf.constData() + p));
        node.children.append(std::move(*child));
    }
    return node;
}

// Little-endian reads that stay inside the buffer; a read past its end clears ok.
struct Reader
{
    // A reference, not a copy: the buffer must outlive the reader.
    const QByteArray &buf;
    // Once cleared it stays cleared, so a caller may do several reads and check once afterwards.
    // Until that check, a zero may be a failed read.
    bool ok = true;

    template<typename T>
    T at(qsizetype pos)
    {
        if (pos < 0 || pos + qsizetype(sizeof(T)) > buf.size()) {
            ok = false;
            return T(0);
        }
        return qFromLittleEndian<T>(buf.constData() + pos);
    }
};

// What the tests need of an executable; the resources have the same form as those parseRes()
// returns.
struct PeImage
{
    quint16 machine = 0;
    quint16 subsystem = 0;
    QList<Resource> resources;
};

// A PE32+ image: the COFF and optional headers, then the resource directory (data directory 2),
// a tree of type, name and language levels whose leaves point at the data by RVA.
std::optional<PeImage> parsePe(const QByteArray &pe)
{
    Reader r { pe };
    // The DOS header keeps the file offset of the PE signature at 0x3c.
    const qsizetype header = r.at<quint32>(0x3c);
    // The length is given because the signature contains NULs. If header lies past the end, mid()
    // returns fewer bytes and the comparison fails.
    if (!r.ok || pe.mid(header, 4) != QByteArray("PE\0\0", 4))
        return std::nullopt;
    PeImage image;
    image.machine = r.at<quint16>(header + 4);
    const int sections = r.at<quint16>(header + 6);
    // Four bytes of signature and 20 of COFF header come first. The section table follows the
    // optional header, whose size is itself a COFF field.
    const qsizetype optional = header + 24;
    const qsizetype sectionTable = optional + r.at<quint16>(header + 20);
    // 0x20b marks PE32+, on which the offsets below depend. The count of data directories must be
    // at least 3 for number 2 to exist.
    if (r.at<quint16>(optional) != 0x20b || r.at<quint32>(optional + 108) < 3)
        return std::nullopt;
    image.subsystem = r.at<quint16>(optional + 68);
    // The data directories start at offset 112 with 8 bytes each, so number 2 is at 128; its first
    // DWORD is the RVA.
    const quint32 rsrcRva = r.at<quint32>(optional + 112 + 2 * 8);

    // Turns an address in the loaded image into an offset in the file, through the section that
    // contains it, or -1 if none does. With a section at RVA 0x5000 stored at 0x3200, RVA 0x5010
    // becomes 0x3210.
    const auto fileOffset = [&](quint32 rva) -> qsizetype {
        for (int i = 0; i < sections; ++i) {
            const qsizetype s = sectionTable + 40 * i;
            const quint32 va = r.at<quint32>(s + 12);
            const quint32 span = std::max(r.at<quint32>(s + 8), r.at<quint32>(s + 16));
            // Testing rva >= va first keeps the unsigned difference from wrapping.
            if (rva >= va && rva - va < span)
                return qsizetype(rva - va) + r.at<quint32>(s + 20);
        }
        return -1;
    };
    const qsizetype base = fileOffset(rsrcRva);
    // An RVA of zero means that the image has no resource directory.
    if (!r.ok || rsrcRva == 0 || base < 0)
        return std::nullopt;

    // With the top bit set, the rest of the field is an offset from the start of the resource
    // directory to a string that begins with its length in units and has no terminator. Otherwise
    // the low 16 bits are the id.
    const auto entryName = [&](quint32 field) {
        if (!(field & 0x80000000u))
            return ordinal(quint16(field));
        const qsizetype at = base + (field & 0x7fffffffu);
        QString name;
        for (int i = 0, n = r.at<quint16>(at); i < n && r.ok; ++i)
            name.append(QChar(r.at<quint16>(at + 2 + 2 * i)));
        return name;
    };
    // Each level: a 16-byte header whose last two words count the named and numbered entries,
    // then 8-byte entries of name and offset; the offset's top bit marks a subdirectory.
    const auto entries = [&](quint32 directory) {
        QList<std::pair<quint32, quint32>> list;
        const qsizetype at = base + directory;
        const int n = r.at<quint16>(at + 12) + r.at<quint16>(at + 14);
        // Stopping at the first failed read keeps a false count from filling the list with zeros.
        for (int i = 0; i < n && r.ok; ++i)
            list.append({ r.at<quint32>(at + 16 + 8 * i), r.at<quint32>(at + 20 + 8 * i) });
        return list;
    };
    constexpr quint32 subdirectory = 0x80000000u;
    // Offsets in the tree count from base, the start of the resource directory. Types and names
    // must lead to subdirectories and languages to leaves; any other shape is refused.
    for (const auto &[typeField, typeDir] : entries(0)) {
        if (!(typeDir & subdirectory))
            return std::nullopt;
        for (const auto &[nameField, nameDir] : entries(typeDir & ~subdirectory)) {
            if (!(nameDir & subdirectory))
                return std::nullopt;
            // Each language adds an entry of its own, so a resource present in two languages is
            // listed twice and resourceList() fails.
            for (const auto &[language, leaf] : entries(nameDir & ~subdirectory)) {
                Q_UNUSED(language);
                if (leaf & subdirectory)
                    return std::nullopt;
                // Unlike the tree's offsets, the address in a leaf is an RVA of the image and has
                // to go through the section table.
                const qsizetype data = fileOffset(r.at<quint32>(base + leaf));
                const quint32 size = r.at<quint32>(base + leaf + 4);
                // Needed because mid() would silently shorten data that runs past the end of the
                // file.
                if (data < 0 || data + size > pe.size())
                    return std::nullopt;
                image.resources.append(
                        { entryName(typeField), entryName(nameField), pe.mid(data, size) });
            }
        }
    }
    // A failed read in the walk gives zeros and shortened lists, which could pass for a small but
    // valid tree; only this check tells them apart.
    if (!r.ok)
        return std::nullopt;
    return image;
}

// The path configured at build time wins over one found in PATH. The result is empty if there is
// neither, which compileScript() reports.
QString windresPath()
{
    const QString configured = QStringLiteral(VELMORA_WINDRES);
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::findExecutable("x86_64-w64-mingw32-windres");
}

} // namespace

// initTestCase() fills the three members once, from the executable or from the compiled script,
// and the test functions only read them. They therefore do not depend on each other's order or on
// the source.
class tst_WinResources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void resourceList();
    void iconGroup();
    void fixedFileInfo();
    void stringTableLayout();
    void versionStrings_data();
    void versionStrings();
    void translation();
    void manifestAttributes_data();
    void manifestAttributes();
    void manifestNamespaces_data();
    void manifestNamespaces();

private:
    void readExecutable(const QString &path);
    void compileScript();
    const Resource *find(quint16 type, const QString &name) const;
    const VersionNode *stringTable() const;

    QList<Resource> m_resources;
    std::optional<VersionNode> m_version;
    // Element path such as "assembly/dependency/dependentAssembly" -> each such element's
    // namespace and attributes.
    QMultiHash<QString, std::pair<QString, QXmlStreamAttributes>> m_manifest;
};

// The first match, or null. The pointer goes into m_resources, which must not change while it is
// in use.
const Resource *tst_WinResources::find(quint16 type, const QString &name) const
{
    for (const Resource &r : m_resources) {
        if (r.type == ordinal(type) && r.name == name)
            return &r;
    }
    return nullptr;
}

const VersionNode *tst_WinResources::stringTable() const
{
    const VersionNode *info = m_version ? m_version->child("StringFileInfo") : nullptr;
    // The key is language and code page in hexadecimal: 0409 is US English and 04b0 is 1200,
    // UTF-16. translation() checks the same pair as numbers.
    return info ? info->child("040904b0") : nullptr;
}

void tst_WinResources::initTestCase()
{
    const QString exe = qEnvironmentVariable("VELMORA_WINRES_PE");
    if (!exe.isEmpty())
        readExecutable(exe);
    else
        compileScript();
    // A failed QVERIFY in a helper returns from the helper only, so the failure has to be asked
    // for here before going on.
    if (QTest::currentTestFailed())
        return;

    // If the resource is missing or malformed, m_version stays empty and the tests that use it
    // fail on their own.
    if (const Resource *version = find(rtVersion, ordinal(1)))
        m_version = parseVersionNode(version->data, 0, version->data.size());

    if (const Resource *manifest = find(rtManifest, ordinal(1))) {
        QXmlStreamReader xml(manifest->data);
        // The names of the elements open at this point. A start tag appends its name before the
        // joined path is stored and an end tag removes it, so siblings get the same parent path.
        QStringList path;
        while (!xml.atEnd()) {
            const QXmlStreamReader::TokenType token = xml.readNext();
            if (token == QXmlStreamReader::StartElement) {
                path.append(xml.name().toString());
                m_manifest.insert(path.join('/'),
                                  { xml.namespaceUri().toString(), xml.attributes() });
            } else if (token == QXmlStreamReader::EndElement) {
                path.removeLast();
            }
        }
        // The loop also ends at a syntax error, with only the elements before it stored.
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    }
}

void tst_WinResources::readExecutable(const QString &path)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path + ": " + file.errorString()));
    const std::optional<PeImage> image = parsePe(file.readAll());
    QVERIFY2(image, qPrintable(path + ": not a PE32+ image with a resource section"));
    QCOMPARE(image->machine, quint16(0x8664)); // x86-64
    // 2 is the Windows GUI subsystem: no console window opens beside the program's.
    QCOMPARE(image->subsystem, quint16(2));
    m_resources = image->resources;
}

void tst_WinResources::compileScript()
{
    // The test command installs the resource compiler, so its absence is a failure.
    const QString windres = windresPath();
    QVERIFY2(!windres.isEmpty() && QFileInfo(windres).isExecutable(),
             "x86_64-w64-mingw32-windres not found (binutils-mingw-w64-x86-64)");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString resPath = dir.filePath("velmora.res");
    QStringList args;
    // Without the MinGW compiler installed, windres needs a plain C preprocessor named.
    if (!QStringLiteral(VELMORA_CPP).isEmpty())
        args << QStringLiteral("--preprocessor=" VELMORA_CPP);
    args << "-J"
         << "rc"
         << "-O"
         << "res"
         << "-i" << VELMORA_RC_PATH << "-o" << resPath;

    QProcess proc;
    // Run elsewhere than the source tree, as a build does: file names in the script must
    // resolve against the script's own directory.
    proc.setWorkingDirectory(dir.path());
    proc.start(windres, args);
    // False on a timeout and also if the program could not be started; errorString() tells which.
    QVERIFY2(proc.waitForFinished(60000), qPrintable(proc.errorString()));
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    QVERIFY2(proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0,
             proc.readAllStandardError().constData());

    QFile resFile(resPath);
    QVERIFY(resFile.open(QIODevice::ReadOnly));
    const std::optional<QList<Resource>> resources = parseRes(resFile.readAll());
    QVERIFY2(resources, "malformed .res");
    m_resources = *resources;
}

void tst_WinResources::resourceList()
{
    // Catches a type written by name the compiler did not know (a string type "RT_MANIFEST"),
    // a renamed icon group, or leftovers.
    QStringList listed;
    for (const Resource &r : std::as_const(m_resources))
        listed.append(r.type + ' ' + r.name);
    // Both lists are sorted because the order of the resources is of no interest; a missing, extra
    // or doubled one still shows.
    listed.sort();
    QStringList expected {
        ordinal(rtGroupIcon) + " IDI_ICON1",
        ordinal(rtVersion) + " #1",
        ordinal(rtManifest) + " #1",
        ordinal(rtIcon) + " #1",
    };
    expected.sort();
    QCOMPARE(listed, expected);
}

void tst_WinResources::iconGroup()
{
    const Resource *group = find(rtGroupIcon, "IDI_ICON1");
    QVERIFY(group);
    // GRPICONDIR, then 14-byte entries that name RT_ICON resources by id.
    const QByteArray &g = group->data;
    // A 6-byte header and one entry: the group holds exactly one image.
    QCOMPARE(g.size(), 6 + 14);
    // The header's words are a reserved zero, the type, 1 for icons, and the number of images.
    QCOMPARE(qFromLittleEndian<quint16>(g.constData()), quint16(0));
    QCOMPARE(qFromLittleEndian<quint16>(g.constData() + 2), quint16(1));
    QCOMPARE(qFromLittleEndian<quint16>(g.constData() + 4), quint16(1));
    const char *e = g.constData() + 6;
    QCOMPARE(quint8(e[0]), quint8(64));
    QCOMPARE(quint8(e[1]), quint8(64));
    // The number of palette colours, zero for an image without a palette.
    QCOMPARE(quint8(e[2]), quint8(0));
    QCOMPARE(qFromLittleEndian<quint16>(e + 4), quint16(1)); // planes
    QCOMPARE(qFromLittleEndian<quint16>(e + 6), quint16(32)); // bits per pixel
    const quint32 bytes = qFromLittleEndian<quint32>(e + 8);
    const quint16 id = qFromLittleEndian<quint16>(e + 12);

    // Follows the id in the group, as Windows does, instead of assuming that the icon is number 1.
    const Resource *icon = find(rtIcon, ordinal(id));
    QVERIFY2(icon, qPrintable(ordinal(id)));
    QCOMPARE(quint32(icon->data.size()), bytes);
    QVERIFY(icon->data.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage image = QImage::fromData(icon->data, "PNG");
    QCOMPARE(image.size(), QSize(64, 64));
    QVERIFY(image.hasAlphaChannel());

    // The very image committed in the .ico, after its 22-byte header and directory entry.
    QFile ico(QFileInfo(VELMORA_RC_PATH).dir().filePath("res/velmora.ico"));
    QVERIFY(ico.open(QIODevice::ReadOnly));
    // In the file the header takes 6 bytes and the entry 16, two more than in the resource,
    // because it ends in a 4-byte file offset instead of a 2-byte id. Skipping 22 is right for a
    // single image only.
    QCOMPARE(icon->data, ico.readAll().mid(22));
}

void tst_WinResources::fixedFileInfo()
{
    QVERIFY2(m_version, "no parsable RT_VERSION #1");
    QCOMPARE(m_version->key, "VS_VERSION_INFO");
    QCOMPARE(m_version->type, quint16(0));
    // VS_FIXEDFILEINFO: 13 DWORDs.
    QCOMPARE(m_version->value.size(), 52);
    quint32 f[13];
    for (int i = 0; i < 13; ++i)
        f[i] = qFromLittleEndian<quint32>(m_version->value.constData() + 4 * i);
    QCOMPARE(f[0], 0xfeef04bdu); // signature
    QCOMPARE(f[1], 0x00010000u); // structure version
    QCOMPARE(f[2], 0u); // file version 0.0
    QCOMPARE(f[3], 0u); // .0.0
    QCOMPARE(f[4], 0u); // product version 0.0
    QCOMPARE(f[5], 0u); // .0.0
    QCOMPARE(f[6], 0x3fu); // flags mask
    QCOMPARE(f[7], 0u); // flags: release, not a private or special build
    QCOMPARE(f[8], 0x40004u); // Windows NT, 32-bit API
    QCOMPARE(f[9], 1u); // application
    QCOMPARE(f[10], 0u);
}

void tst_WinResources::stringTableLayout()
{
    QVERIFY(m_version);
    QCOMPARE(m_version->childKeys(), QStringList({ "StringFileInfo", "VarFileInfo" }));
    // The comparison before this one returns on failure, so the child is known to exist here; this
    // one in turn does the same for stringTable() below.
    QCOMPARE(m_version->child("StringFileInfo")->childKeys(), QStringList { "040904b0" });
    QCOMPARE(stringTable()->childKeys(),
             QStringList({ "Comments", "CompanyName", "FileDescription", "FileVersion",
                           "InternalName", "LegalCopyright", "LegalTrademarks", "OriginalFilename",
                           "ProductName", "ProductVersion" }));
}

void tst_WinResources::versionStrings_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("FileVersion") << "FileVersion"
                                 << "0.0.0.0";
    QTest::newRow("ProductVersion") << "ProductVersion"
                                    << "0.0.0.0";
    QTest::newRow("OriginalFilename") << "OriginalFilename"
                                      << "Velmora.exe";
    QTest::newRow("ProductName") << "ProductName"
                                 << "Velmora";
    // These keys must be present with an empty value: versionStrings() fails for a key that is
    // missing.
    for (const char *empty : { "Comments", "CompanyName", "FileDescription", "InternalName",
                               "LegalCopyright", "LegalTrademarks" })
        QTest::newRow(empty) << empty << "";
}

void tst_WinResources::versionStrings()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QVERIFY(stringTable());
    const VersionNode *entry = stringTable()->child(key);
    QVERIFY2(entry, qPrintable(key));
    QCOMPARE(entry->type, quint16(1)); // text
    QVERIFY(entry->children.isEmpty());
    QCOMPARE(entry->text(), value);
}

void tst_WinResources::translation()
{
    QVERIFY(m_version);
    const VersionNode *vars = m_version->child("VarFileInfo");
    QVERIFY(vars);
    // Also ensures that child() below does not return null.
    QCOMPARE(vars->childKeys(), QStringList { "Translation" });
    const VersionNode *translation = vars->child("Translation");
    QCOMPARE(translation->type, quint16(0)); // binary
    QCOMPARE(translation->value.size(), 4);
    QCOMPARE(qFromLittleEndian<quint16>(translation->value.constData()), quint16(0x0409));
    // 1200 is 0x04b0, the second half of the string table's key "040904b0".
    QCOMPARE(qFromLittleEndian<quint16>(translation->value.constData() + 2), quint16(1200));
}

void tst_WinResources::manifestAttributes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<QString>("value");

    // Paths as initTestCase() builds them, from the root element down, by local names without
    // namespace prefixes.
    const QString level("assembly/trustInfo/security/requestedPrivileges/requestedExecutionLevel");
    const QString controls("assembly/dependency/dependentAssembly/assemblyIdentity");
    const auto row = [](const QString &path, const char *attribute, const char *value) {
        // The attribute doubles as the row's name, which works while no attribute is listed twice.
        QTest::newRow(attribute) << path << QString(attribute) << QString(value);
    };
    row("assembly", "manifestVersion", "1.0");
    row(level, "level", "asInvoker");
    row(level, "uiAccess", "false");
    row(controls, "type", "win32");
    row(controls, "name", "Microsoft.Windows.Common-Controls");
    row(controls, "version", "6.0.0.0");
    row(controls, "processorArchitecture", "*");
    row(controls, "publicKeyToken", "6595b64144ccf1df");
    row(controls, "language", "*");
}

void tst_WinResources::manifestAttributes()
{
    QFETCH(QString, path);
    QFETCH(QString, attribute);
    QFETCH(QString, value);
    const auto elements = m_manifest.values(path);
    // Exactly one, since with a repeated element it would be unclear which of them the values
    // belong to. A missing manifest gives 0 and fails here too.
    QCOMPARE(elements.size(), 1);
    const QXmlStreamAttributes &attributes = elements.constFirst().second;
    // value() returns an empty string for a missing attribute, so presence is checked separately
    // to give a clear message.
    QVERIFY2(attributes.hasAttribute(attribute), qPrintable(attribute));
    QCOMPARE(attributes.value(attribute).toString(), value);
}

void tst_WinResources::manifestNamespaces_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("ns");
    QTest::newRow("assembly") << "assembly"
                              << "urn:schemas-microsoft-com:asm.v1";
    QTest::newRow("trustInfo") << "assembly/trustInfo"
                               << "urn:schemas-microsoft-com:asm.v3";
    QTest::newRow("requestedExecutionLevel")
            << "assembly/trustInfo/security/requestedPrivileges/requestedExecutionLevel"
            << "urn:schemas-microsoft-com:asm.v3";
    // The row checks the assemblyIdentity inside dependentAssembly, the element that names the
    // common controls.
    QTest::newRow("dependentAssembly") << "assembly/dependency/dependentAssembly/assemblyIdentity"
                                       << "urn:schemas-microsoft-com:asm.v1";
}

// Windows ignores elements outside the namespaces it expects, silently.
void tst_WinResources::manifestNamespaces()
{
    QFETCH(QString, path);
    QFETCH(QString, ns);
    const auto elements = m_manifest.values(path);
    QCOMPARE(elements.size(), 1);
    QCOMPARE(elements.constFirst().first, ns);
}

VELMORA_TEST_GUILESS_MAIN(tst_WinResources)
#include "tst_winresources.moc"
