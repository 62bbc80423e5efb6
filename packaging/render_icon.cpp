// Writes the window's own icon into an icon theme tree, one PNG per size the
// window draws it at, so that menus and docks show the same picture as the
// title bar. Runs at build time on the offscreen platform.
// With --ico FILE it writes the same pictures as one Windows icon file
// instead: the Windows window's icon resource (app/win32/vantrel.ico, remade
// with `cmake --build build --target vantrel_windows_icon`).

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QSize>
#include <QString>

#include <QFile>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "app/app_icon.h"

namespace {

// The theme every desktop falls back to; freedesktop.org names its folders by size.
constexpr char kThemeName[] = "hicolor";
constexpr char kIconName[] = "vantrel";
// Taken by the theme as-is: no scaling for high-density screens.
constexpr qreal kDevicePixelRatio = 1.0;

int fail(const QString& message) {
    std::fprintf(stderr, "vantrel_render_icon: %s\n", message.toLocal8Bit().constData());
    return 1;
}

void put16(QByteArray& out, std::uint16_t v) {
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>(v >> 8));
}

void put32(QByteArray& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// One true-colour picture as an icon resource holds it: a bitmap header of
// twice the height, the colour rows bottom-up, then the transparency mask.
QByteArray iconImage(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width();
    const int h = image.height();
    const int maskRow = ((w + 31) / 32) * 4;
    QByteArray out;
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(w));
    put32(out, static_cast<std::uint32_t>(h * 2));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(w * h * 4 + maskRow * h));
    for (int i = 0; i < 4; ++i) put32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            out.append(static_cast<char>(qBlue(row[x])));
            out.append(static_cast<char>(qGreen(row[x])));
            out.append(static_cast<char>(qRed(row[x])));
            out.append(static_cast<char>(qAlpha(row[x])));
        }
    }
    for (int y = h - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        QByteArray bits(maskRow, '\0');
        for (int x = 0; x < w; ++x)
            if (qAlpha(row[x]) == 0)
                bits[x / 8] = static_cast<char>(bits[x / 8] | (0x80 >> (x % 8)));
        out.append(bits);
    }
    return out;
}

int writeIco(const QIcon& icon, const QString& path) {
    QList<QSize> sizes = icon.availableSizes();
    std::sort(sizes.begin(), sizes.end(),
              [](const QSize& a, const QSize& b) { return a.width() > b.width(); });
    QList<QByteArray> images;
    for (const QSize& size : sizes)
        images << iconImage(icon.pixmap(size, kDevicePixelRatio).toImage());
    QByteArray out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (int i = 0; i < images.size(); ++i) {
        out.append(static_cast<char>(sizes[i].width() >= 256 ? 0 : sizes[i].width()));
        out.append(static_cast<char>(sizes[i].height() >= 256 ? 0 : sizes[i].height()));
        out.append('\0');
        out.append('\0');
        put16(out, 1);
        put16(out, 32);
        put32(out, static_cast<std::uint32_t>(images[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const QByteArray& image : images) out.append(image);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size())
        return fail(QStringLiteral("cannot write %1").arg(path));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--ico"))
        return writeIco(vantrel::appIcon(), arguments.at(2));
    if (arguments.size() != 2) return fail(QStringLiteral("usage: vantrel_render_icon OUTPUT_DIR"));

    const QDir root(arguments.at(1));
    const QIcon icon = vantrel::appIcon();
    const QList<QSize> sizes = icon.availableSizes();
    if (sizes.isEmpty()) return fail(QStringLiteral("the application icon has no pictures"));

    for (const QSize& size : sizes) {
        const QString folder = QStringLiteral("%1/%2x%3/apps")
                                   .arg(QLatin1String(kThemeName))
                                   .arg(size.width())
                                   .arg(size.height());
        if (!root.mkpath(folder)) return fail(QStringLiteral("cannot make %1").arg(folder));
        const QImage image = icon.pixmap(size, kDevicePixelRatio).toImage();
        // The theme looks for a picture of exactly the folder's size.
        if (image.size() != size) {
            return fail(QStringLiteral("the %1x%2 picture came out %3x%4")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(image.width())
                            .arg(image.height()));
        }
        const QString file = root.filePath(folder + QLatin1Char('/') + QLatin1String(kIconName) +
                                           QStringLiteral(".png"));
        if (!image.save(file, "PNG")) return fail(QStringLiteral("cannot write %1").arg(file));
    }
    return 0;
}
