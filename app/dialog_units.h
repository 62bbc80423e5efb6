#pragma once

#include <QFontMetrics>
#include <QRect>
#include <QSize>

namespace vantrel {

// A position and size in dialog units: a quarter of the font's average
// character width across, an eighth of its height down. The average is taken
// over the alphabet, as the platform the layout was drawn on takes it; a
// font's own declared average is often narrower than its text, and labels
// laid out with it get cut.
struct DluRect {
    int x, y, w, h;
};

class DialogUnits {
public:
    explicit DialogUnits(const QFontMetrics& metrics)
        : charWidth_(alphabetAverage(metrics)), charHeight_(metrics.height()) {}

    int toX(int units) const { return (units * charWidth_ + 2) / 4; }
    int toY(int units) const { return (units * charHeight_ + 4) / 8; }
    QRect toPixels(DluRect r) const { return {toX(r.x), toY(r.y), toX(r.w), toY(r.h)}; }
    QSize toPixels(int w, int h) const { return {toX(w), toY(h)}; }

private:
    static int alphabetAverage(const QFontMetrics& metrics) {
        const int width = metrics.horizontalAdvance(
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        return (width / 26 + 1) / 2;
    }

    int charWidth_;
    int charHeight_;
};

}  // namespace vantrel
