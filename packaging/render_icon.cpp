// Writes the window's own icon into an icon theme tree, one PNG per size the
// window draws it at, so that menus and docks show the same picture as the
// title bar. Runs at build time on the offscreen platform.

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QSize>
#include <QString>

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

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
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
