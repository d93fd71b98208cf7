#include "OrvelDesign/OrvelType.hpp"

#include <QApplication>
#include <QFontDatabase>

#include <algorithm>

namespace orvel::orvel_design {

namespace {

QFont sized(QFont font, double points) {
    font.setPointSizeF(points);
    return font;
}

double bodyPoints() {
    const double points = QApplication::font().pointSizeF();
    return points > 0 ? points : 10.0;
}

}  // namespace

const QFont& OrvelType::headline() {
    static const QFont font = [] {
        QFont f = QApplication::font();
        f.setWeight(QFont::DemiBold);
        return f;
    }();
    return font;
}

const QFont& OrvelType::body() {
    static const QFont font = QApplication::font();
    return font;
}

const QFont& OrvelType::caption() {
    static const QFont font = sized(QApplication::font(), std::max(7.0, bodyPoints() - 1.5));
    return font;
}

const QFont& OrvelType::caption2() {
    static const QFont font = sized(QApplication::font(), std::max(6.5, bodyPoints() - 2.5));
    return font;
}

const QFont& OrvelType::monospacedCaption() {
    static const QFont font = [] {
        // The platform's fixed font is not always flagged as such (the
        // offscreen platform's is a plain family name): ask for fixed pitch
        // too, so font matching falls back to a monospaced family.
        QFont f = sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), caption().pointSizeF());
        f.setStyleHint(QFont::Monospace);
        f.setFixedPitch(true);
        return f;
    }();
    return font;
}

}  // namespace orvel::orvel_design
