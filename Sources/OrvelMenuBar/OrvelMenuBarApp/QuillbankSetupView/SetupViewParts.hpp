#pragma once

#include <QPointer>
#include <QWidget>

#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"

class QDialog;
class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QWidget;

namespace orvel::orvel_menu_bar {

class PermissionsSectionView;

// A symbol beside a text that wraps: the labels of the notices.
struct SetupSymbolLabel {
    QWidget* row = nullptr;
    QLabel* symbol = nullptr;
    QLabel* text = nullptr;
};
// The widget of one status row. Assistive technology sees it as one element,
// named by its accessible name, whose symbol, title and value are not
// elements of their own.
class SetupStatusRowWidget final : public QWidget {
public:
    explicit SetupStatusRowWidget(QWidget* parent = nullptr);
};

// A row of the status stack.
struct SetupStatusRow {
    QWidget* row = nullptr;
    QLabel* symbol = nullptr;
    QLabel* title = nullptr;
    QLabel* value = nullptr;
};

// The widgets of the setup window that change with its fields. Built once;
// the redraw only changes their texts, images and visibility.
struct QuillbankSetupView::Parts {
    QLabel* productName = nullptr;
    QLabel* subtitle = nullptr;

    SetupStatusRow app;
    SetupStatusRow account;
    SetupStatusRow drive;
    SetupStatusRow version;

    QWidget* trustedSection = nullptr;
    QWidget* trustedRow = nullptr;
    QLabel* trustedSymbol = nullptr;
    QLabel* trustedText = nullptr;
    QPushButton* trustedAction = nullptr;
    QPushButton* trustedApproval = nullptr;

    QWidget* migrationSection = nullptr;
    SetupSymbolLabel migration;
    QWidget* setupSection = nullptr;
    // Holds setupSection, scrolling it within the window's height.
    QScrollArea* setupScroll = nullptr;
    PermissionsSectionView* permissions = nullptr;
    QWidget* teamsPanel = nullptr;

    SetupSymbolLabel notice;

    QLabel* compatibilityDisabled = nullptr;
    QPushButton* openDrive = nullptr;
    QPushButton* reconnect = nullptr;
    QPushButton* signIn = nullptr;
    QPushButton* refresh = nullptr;
    QPushButton* update = nullptr;

    QPointer<QMessageBox> prompt;
    QPointer<QDialog> recoverySheet;
    std::string recoverySheetPath;
};

}  // namespace orvel::orvel_menu_bar
