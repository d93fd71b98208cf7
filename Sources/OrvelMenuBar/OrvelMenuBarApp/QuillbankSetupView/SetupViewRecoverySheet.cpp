#include <QDialog>
#include <QVBoxLayout>

#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/SetupViewParts.hpp"

namespace orvel::orvel_menu_bar {

// The drive-key recovery panel, in a window-modal dialog of this window while
// `recoverPath` is present. Closing it in any way ends `recoverPath`.
void QuillbankSetupView::renderRecoverySheet() {
    QDialog* open = parts_->recoverySheet;
    if (open && (!recoverPath || *recoverPath != parts_->recoverySheetPath)) {
        parts_->recoverySheet = nullptr;
        open->close();
        open->deleteLater();
        open = nullptr;
    }
    if (!recoverPath || open || !env_.panels.recoverDriveKey) return;

    auto* sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("recover-drive-key-sheet"));
    auto* layout = new QVBoxLayout(sheet);
    // The panel pads itself: the sheet adds no margin around it.
    layout->setContentsMargins(0, 0, 0, 0);
    const auto close = [weak = alive(), this] {
        if (!weak.lock()) return;
        recoverPath.reset();
        fieldsChanged();
    };
    if (QWidget* panel = env_.panels.recoverDriveKey(store, *recoverPath, close, sheet)) layout->addWidget(panel);
    parts_->recoverySheet = sheet;
    parts_->recoverySheetPath = *recoverPath;
    connect(sheet, &QDialog::finished, this, [this, sheet](int) {
        if (parts_->recoverySheet != sheet) return;
        parts_->recoverySheet = nullptr;
        sheet->deleteLater();
        recoverPath.reset();
        fieldsChanged();
    });
    sheet->open();
}

}  // namespace orvel::orvel_menu_bar
