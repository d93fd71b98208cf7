#include "OrvelDesign/OrvelColors.hpp"

#include <QApplication>
#include <QPalette>

namespace orvel::orvel_design {

QColor OrvelColors::systemGreen() { return QColor(0x34, 0xc7, 0x59); }
QColor OrvelColors::systemBlue() { return QColor(0x00, 0x7a, 0xff); }
QColor OrvelColors::systemTeal() { return QColor(0x30, 0xb0, 0xc7); }
QColor OrvelColors::systemOrange() { return QColor(0xff, 0x95, 0x00); }
QColor OrvelColors::systemRed() { return QColor(0xff, 0x3b, 0x30); }

QColor OrvelColors::secondaryLabel() {
    QColor text = QApplication::palette().color(QPalette::WindowText);
    text.setAlphaF(0.55f);
    return text;
}

QColor OrvelColors::status(sync_model::StatusColorHint hint) {
    switch (hint) {
        case sync_model::StatusColorHint::neutral: return systemGreen();
        case sync_model::StatusColorHint::info: return systemBlue();
        case sync_model::StatusColorHint::warning: return systemOrange();
        case sync_model::StatusColorHint::critical: return systemRed();
        case sync_model::StatusColorHint::muted: return secondaryLabel();
    }
    return secondaryLabel();
}

QColor OrvelColors::direction(sync_model::SyncDirection direction) {
    return direction == sync_model::SyncDirection::up ? systemTeal() : systemBlue();
}

QColor OrvelColors::conflict() { return systemRed(); }
QColor OrvelColors::onboardingDone() { return systemGreen(); }

QColor OrvelColors::menuBarTrack() {
    QColor track = secondaryLabel();
    track.setAlphaF(track.alphaF() * 0.35f);
    return track;
}

QColor OrvelColors::menuBarFill() { return systemBlue(); }

}  // namespace orvel::orvel_design
