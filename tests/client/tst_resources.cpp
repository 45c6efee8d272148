// The built-in resource bundle (style sheet and mascot) and the committed icon file.

#include "testsupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QResource>
#include <QSet>
#include <QStringList>
#include <QTest>
#include <QtEndian>

#include <optional>

namespace {

const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);

struct PngChunk
{
    QByteArray type;
    QByteArray data;
};

quint32 crc32(const QByteArray &bytes)
{
    quint32 c = 0xffffffffu;
    for (const char ch : bytes) {
        c ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Splits a PNG into its chunks; nullopt when the signature, a length or a CRC is wrong, or when
// anything follows IEND.
std::optional<QList<PngChunk>> pngChunks(const QByteArray &png)
{
    if (!png.startsWith(pngSignature))
        return std::nullopt;
    QList<PngChunk> chunks;
    qsizetype pos = pngSignature.size();
    while (pos < png.size()) {
        if (png.size() - pos < 12)
            return std::nullopt;
        const quint32 length = qFromBigEndian<quint32>(png.constData() + pos);
        if (length > quint32(png.size() - pos - 12))
            return std::nullopt;
        const QByteArray typeAndData = png.mid(pos + 4, 4 + length);
        if (crc32(typeAndData) != qFromBigEndian<quint32>(png.constData() + pos + 8 + length))
            return std::nullopt;
        chunks.append({ typeAndData.left(4), typeAndData.mid(4) });
        pos += 12 + length;
        if (chunks.constLast().type == "IEND")
            return pos == png.size() ? std::optional(chunks) : std::nullopt;
    }
    return std::nullopt;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The one image of a single-image .ico, as its directory entry places it; empty if out of bounds.
QByteArray icoImage(const QByteArray &ico)
{
    if (ico.size() < 22)
        return {};
    const quint32 bytes = qFromLittleEndian<quint32>(ico.constData() + 14);
    const quint32 offset = qFromLittleEndian<quint32>(ico.constData() + 18);
    if (offset > quint32(ico.size()) || bytes > quint32(ico.size()) - offset)
        return {};
    return ico.mid(offset, bytes);
}

// Every file below ":/", whoever registered it.
QSet<QString> allResourceFiles()
{
    QSet<QString> files;
    QDirIterator it(":/", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(it.next());
    return files;
}

// Taken by main before anything else, as the program's own main reads the style sheet first.
bool styleSheetBeforeMain = false;

} // namespace

class tst_Resources : public QObject
{
    Q_OBJECT

private slots:
    void registeredBeforeMain();
    void styleSheetBytes();
    void mascotPixels();
    void pngLayout_data();
    void pngLayout();
    void iconFile();
    void storedUncompressed_data();
    void storedUncompressed();
    void directoryListing_data();
    void directoryListing();
    void bundleHoldsOnlyOurFiles();
};

void tst_Resources::registeredBeforeMain()
{
    QVERIFY(styleSheetBeforeMain);
}

void tst_Resources::styleSheetBytes()
{
    // Written out here rather than read from the source tree, so a converted or edited copy in
    // either place shows up.
    const QByteArray expected("QDialog#LoginDialog{\r\n"
                              "background-color:rgb(255,255,255)\r\n"
                              "}\r\n"
                              "\r\n"
                              "#err_tip[state = 'normal']{\r\n"
                              "    color:green;\r\n"
                              "}\r\n"
                              "\r\n"
                              "#err_tip[state = 'err']{\r\n"
                              "    color:red;\r\n"
                              "}");
    QCOMPARE(expected.size(), 157);

    QFile file(":/style/stylesheet.qss");
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    QCOMPARE(file.readAll(), expected);
}

void tst_Resources::mascotPixels()
{
    const QImage image(":/res/ice.png");
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(200, 200));
    QVERIFY(image.hasAlphaChannel());

    for (const QPoint corner : { QPoint(0, 0), QPoint(199, 0), QPoint(0, 199), QPoint(199, 199) })
        QCOMPARE(qAlpha(image.pixel(corner)), 0);
    QCOMPARE(qAlpha(image.pixel(100, 100)), 255);

    // Drawn with anti-aliasing: the outline blends into the transparent background.
    int partial = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int a = qAlpha(image.pixel(x, y));
            partial += a > 0 && a < 255;
        }
    }
    QVERIFY2(partial > 100, qPrintable(QString::number(partial)));
}

void tst_Resources::pngLayout_data()
{
    QTest::addColumn<QByteArray>("png");
    QTest::addColumn<int>("size");

    QFile bundled(":/res/ice.png");
    QVERIFY(bundled.open(QIODevice::ReadOnly));
    QTest::newRow("ice.png in the bundle") << bundled.readAll() << 200;
    QTest::newRow("image in velmora.ico") << icoImage(readFile(VELMORA_ICO_PATH)) << 64;
}

void tst_Resources::pngLayout()
{
    QFETCH(QByteArray, png);
    QFETCH(int, size);

    const std::optional<QList<PngChunk>> chunks = pngChunks(png);
    QVERIFY2(chunks, "not a well-formed PNG");

    // IHDR, one or more IDAT, IEND: no resolution, text, gamma or colour-space chunks.
    QByteArrayList types;
    for (const PngChunk &chunk : *chunks) {
        if (types.isEmpty() || chunk.type != "IDAT" || types.constLast() != "IDAT")
            types.append(chunk.type);
    }
    QCOMPARE(types, QByteArrayList({ "IHDR", "IDAT", "IEND" }));

    const QByteArray ihdr = chunks->constFirst().data;
    QCOMPARE(ihdr.size(), 13);
    QCOMPARE(qFromBigEndian<quint32>(ihdr.constData()), quint32(size));
    QCOMPARE(qFromBigEndian<quint32>(ihdr.constData() + 4), quint32(size));
    QCOMPARE(int(ihdr.at(8)), 8); // bits per channel
    QCOMPARE(int(ihdr.at(9)), 6); // RGBA
    QCOMPARE(int(ihdr.at(10)), 0); // deflate
    QCOMPARE(int(ihdr.at(11)), 0); // adaptive filtering
    QCOMPARE(int(ihdr.at(12)), 0); // not interlaced

    const QImage image = QImage::fromData(png, "PNG");
    QCOMPARE(image.size(), QSize(size, size));
    QVERIFY(image.hasAlphaChannel());
}

void tst_Resources::iconFile()
{
    const QByteArray ico = readFile(VELMORA_ICO_PATH);
    QVERIFY2(ico.size() > 22, VELMORA_ICO_PATH);
    const char *d = ico.constData();

    QCOMPARE(qFromLittleEndian<quint16>(d), quint16(0));
    QCOMPARE(qFromLittleEndian<quint16>(d + 2), quint16(1)); // icon, not cursor
    QCOMPARE(qFromLittleEndian<quint16>(d + 4), quint16(1)); // one image

    QCOMPARE(quint8(d[6]), quint8(64));
    QCOMPARE(quint8(d[7]), quint8(64));
    QCOMPARE(quint8(d[8]), quint8(0)); // no palette
    QCOMPARE(quint8(d[9]), quint8(0));
    QCOMPARE(qFromLittleEndian<quint16>(d + 10), quint16(1)); // planes
    QCOMPARE(qFromLittleEndian<quint16>(d + 12), quint16(32)); // bits per pixel

    // The image follows the one directory entry directly and runs to the end of the file.
    QCOMPARE(qFromLittleEndian<quint32>(d + 18), quint32(22));
    QCOMPARE(qFromLittleEndian<quint32>(d + 14), quint32(ico.size() - 22));
    QVERIFY(icoImage(ico).startsWith(pngSignature));
}

void tst_Resources::storedUncompressed_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("style sheet") << ":/style/stylesheet.qss";
    QTest::newRow("mascot") << ":/res/ice.png";
}

void tst_Resources::storedUncompressed()
{
    QFETCH(QString, path);
    const QResource resource(path);
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
}

void tst_Resources::directoryListing_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow(":/res") << ":/res" << QStringList { "ice.png" };
    QTest::newRow(":/style") << ":/style" << QStringList { "stylesheet.qss" };
}

void tst_Resources::directoryListing()
{
    QFETCH(QString, dir);
    QFETCH(QStringList, entries);
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), entries);
}

void tst_Resources::bundleHoldsOnlyOurFiles()
{
    const QStringList top = QDir(":/").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QVERIFY2(top.contains("res"), qPrintable(top.join(' ')));
    QVERIFY2(top.contains("style"), qPrintable(top.join(' ')));

    // Qt registers bundles of its own under ":/", so tell ours apart by taking it away for a
    // moment and seeing what goes with it.
    const QSet<QString> all = allResourceFiles();
    Q_CLEANUP_RESOURCE(resources);
    const QSet<QString> withoutOurs = allResourceFiles();
    Q_INIT_RESOURCE(resources);
    QCOMPARE(allResourceFiles(), all);

    const QSet<QString> ours = all - withoutOurs;
    QCOMPARE(ours, QSet<QString>({ ":/res/ice.png", ":/style/stylesheet.qss" }));
}

int main(int argc, char *argv[])
{
    styleSheetBeforeMain = QFile::exists(QStringLiteral(":/style/stylesheet.qss"));
    QCoreApplication app(argc, argv);
    tst_Resources test;
    QTEST_SET_MAIN_SOURCE_PATH
    return exitCodeForCTest(QTest::qExec(&test, argc, argv));
}

#include "tst_resources.moc"
