// Draws the mascot and writes the two committed image files: res/ice.png (200 x 200) and
// res/velmora.ico (one 64 x 64 PNG-stored image). Run by hand when the drawing changes:
//   velmora-artwork <source>/src/res

#include <QBuffer>
#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSaveFile>
#include <QtEndian>

#include <cstdio>
#include <optional>

namespace {

const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);

// All coordinates are on a 100 x 100 grid, so the same drawing serves every size.
void drawMascot(QPainter &p, int size)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 100.0, size / 100.0);

    const QColor ink(0x1d, 0x2b, 0x45);
    const QColor outline(0x2f, 0x6f, 0x9c);
    const QPen outlinePen(outline, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

    // Feet first, so the body overlaps them.
    p.setPen(outlinePen);
    p.setBrush(QColor(0x7c, 0xc3, 0xea));
    p.drawEllipse(QPointF(36, 88), 9, 4.5);
    p.drawEllipse(QPointF(64, 88), 9, 4.5);

    // A round body with a frosty curl on top, outlined as one shape.
    QPainterPath body;
    body.moveTo(50, 15);
    body.cubicTo(74, 15, 89, 35, 89, 58);
    body.cubicTo(89, 79, 72, 89, 50, 89);
    body.cubicTo(28, 89, 11, 79, 11, 58);
    body.cubicTo(11, 35, 26, 15, 50, 15);
    QPainterPath curl;
    curl.moveTo(42, 18);
    curl.quadTo(45, 6, 58, 4);
    curl.quadTo(52, 10, 57, 18);
    curl.closeSubpath();
    QRadialGradient ice(QPointF(40, 36), 60, QPointF(36, 30));
    ice.setColorAt(0.0, QColor(0xf4, 0xfc, 0xff));
    ice.setColorAt(0.45, QColor(0xaa, 0xde, 0xf7));
    ice.setColorAt(1.0, QColor(0x58, 0xac, 0xdf));
    p.setBrush(ice);
    p.drawPath(body.united(curl).simplified());

    p.setPen(Qt::NoPen);

    // Gloss on the upper left, where the light comes from.
    p.setBrush(QColor(255, 255, 255, 180));
    p.save();
    p.translate(30, 32);
    p.rotate(-35);
    p.drawEllipse(QPointF(0, 0), 8, 4.5);
    p.restore();
    p.drawEllipse(QPointF(22, 44), 2, 2);

    // Cheeks.
    p.setBrush(QColor(0xff, 0x8f, 0xb0, 150));
    p.drawEllipse(QPointF(26, 65), 6.5, 4);
    p.drawEllipse(QPointF(74, 65), 6.5, 4);

    // Eyes, each with a big and a small catch light.
    for (const qreal x : { 37.0, 63.0 }) {
        p.setBrush(ink);
        p.drawEllipse(QPointF(x, 54), 5.5, 7);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(x - 1.8, 51), 2.2, 2.2);
        p.drawEllipse(QPointF(x + 1.9, 57.5), 1.0, 1.0);
    }

    // A small smile.
    QPainterPath smile;
    smile.moveTo(44.5, 63);
    smile.quadTo(50, 69, 55.5, 63);
    p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(smile);

    // A four-pointed sparkle beside the curl.
    QPainterPath sparkle;
    const QPointF c(80, 17);
    sparkle.moveTo(c + QPointF(0, -7));
    sparkle.quadTo(c, c + QPointF(7, 0));
    sparkle.quadTo(c, c + QPointF(0, 7));
    sparkle.quadTo(c, c + QPointF(-7, 0));
    sparkle.quadTo(c, c + QPointF(0, -7));
    p.setPen(QPen(outline, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xd8, 0xf3, 0xff));
    p.drawPath(sparkle);
}

QImage renderMascot(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        drawMascot(p, size);
    }
    // Straight alpha for an RGBA PNG. QImage ignores a zero resolution, so the writer always adds
    // pHYs; minimalPng() drops it.
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Keeps only IHDR, IDAT and IEND, and insists on 8-bit RGBA, not interlaced, of the given size.
std::optional<QByteArray> minimalPng(const QByteArray &png, int size)
{
    if (!png.startsWith(pngSignature))
        return std::nullopt;
    QByteArray out = pngSignature;
    qsizetype pos = pngSignature.size();
    bool headerOk = false;
    bool ended = false;
    while (!ended && pos + 12 <= png.size()) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + pos);
        if (length > quint32(png.size() - pos - 12))
            return std::nullopt;
        const QByteArray type = png.mid(pos + 4, 4);
        const char *data = png.constData() + pos + 8;
        if (type == "IHDR") {
            headerOk = length == 13 && qFromBigEndian<quint32>(data) == quint32(size)
                    && qFromBigEndian<quint32>(data + 4) == quint32(size) && data[8] == 8
                    && data[9] == 6 && data[12] == 0;
        } else if (type == "IEND") {
            ended = true;
        } else if (type != "IDAT") {
            // An unknown critical chunk would change the picture; ancillary ones just go.
            if (!(type.at(0) & 0x20))
                return std::nullopt;
            std::fprintf(stderr, "dropping %s chunk\n", type.constData());
            pos += 12 + length;
            continue;
        }
        out += png.mid(pos, 12 + length);
        pos += 12 + length;
    }
    if (!headerOk || !ended)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> mascotPng(int size)
{
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(renderMascot(size)))
        return std::nullopt;
    return minimalPng(encoded, size);
}

// ICONDIR, one ICONDIRENTRY, then the PNG itself.
QByteArray singleImageIco(const QByteArray &png, int size)
{
    QByteArray ico(22, '\0');
    char *d = ico.data();
    qToLittleEndian<quint16>(0, d);
    qToLittleEndian<quint16>(1, d + 2); // icon, not cursor
    qToLittleEndian<quint16>(1, d + 4); // image count
    d[6] = char(size); // 256 would be stored as 0
    d[7] = char(size);
    d[8] = 0; // no palette
    d[9] = 0;
    qToLittleEndian<quint16>(1, d + 10); // planes
    qToLittleEndian<quint16>(32, d + 12); // bits per pixel
    qToLittleEndian<quint32>(quint32(png.size()), d + 14);
    qToLittleEndian<quint32>(22, d + 18);
    return ico + png;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path),
                     qPrintable(file.errorString()));
        return false;
    }
    std::printf("wrote %s (%lld bytes)\n", qPrintable(path), static_cast<long long>(bytes.size()));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Draws the mascot into ice.png and velmora.ico.");
    parser.addHelpOption();
    parser.addPositionalArgument("outdir", "Directory to write ice.png and velmora.ico into.");
    parser.process(app);
    if (parser.positionalArguments().size() != 1)
        parser.showHelp(2);

    const QDir outDir(parser.positionalArguments().constFirst());
    if (!outDir.exists()) {
        std::fprintf(stderr, "no such directory: %s\n", qPrintable(outDir.path()));
        return 1;
    }

    const std::optional<QByteArray> large = mascotPng(200);
    const std::optional<QByteArray> small = mascotPng(64);
    if (!large || !small) {
        std::fprintf(stderr, "the PNG writer did not produce 8-bit RGBA\n");
        return 1;
    }
    const bool ok = writeFile(outDir.filePath("ice.png"), *large)
            && writeFile(outDir.filePath("velmora.ico"), singleImageIco(*small, 64));
    return ok ? 0 : 1;
}
