/*
 * Builds a tray icon and its menu once, in the constructor, from the values OrvelMenuBarApp holds
 * at that moment; later changes to them do not reach the menu. The QApplication must exist first,
 * since its style and quit slot are used here.
 */
#include "Quillbank/Shell/TrayShell.hpp"

#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QTimer>

#include <string>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "Quillbank/Shell/ShellEvents.hpp"

namespace orvel::quillbank {

using orvel_menu_bar::OrvelMenuBarApp;

namespace {

QIcon trayIcon() {
    QPixmap pixmap(22, 22);
    pixmap.fill(QColor(0x2f, 0x6f, 0xeb));
    return QIcon(pixmap);
}

}  // namespace

TrayShell::TrayShell(const ShellEvents& events) : events_(events), menu_(std::make_unique<QMenu>()) {
    if (OrvelMenuBarApp::launchNotice) {
        QAction* notice = menu_->addAction(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning),
                                           QString::fromStdString(*OrvelMenuBarApp::launchNotice));
        notice->setEnabled(false);
    }
    if (OrvelMenuBarApp::isDemo) {
        menu_->addAction(QStringLiteral("Demo"))->setEnabled(false);
    }
    menu_->addSeparator();
    connect(menu_->addAction(QStringLiteral("Quit")), &QAction::triggered, qApp, &QCoreApplication::quit);
    tray_.setIcon(trayIcon());
    tray_.setToolTip(QStringLiteral("Quillbank"));
    tray_.setContextMenu(menu_.get());
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click is handled here; the context-menu request is served by
        // setContextMenu.
        if (reason == QSystemTrayIcon::Trigger) {
            raisePopup();
        }
    });
}

// Defined here because QMenu is only forward-declared in the header, and unique_ptr needs the
// complete type to delete it.
TrayShell::~TrayShell() = default;

void TrayShell::show() {
    tray_.show();
    // A zero timer fires from the event loop, and not at all if this object is destroyed first.
    QTimer::singleShot(0, this, [this] { events_.write("tray-shown pid=" + std::to_string(::getpid())); });
}

void TrayShell::raisePopup() {
    menu_->popup(QCursor::pos());
    events_.write("activated");
}

}  // namespace orvel::quillbank
