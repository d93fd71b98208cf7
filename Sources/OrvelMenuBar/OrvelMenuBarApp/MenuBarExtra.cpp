#include "OrvelMenuBar/OrvelMenuBarApp/MenuBarExtra.hpp"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <utility>

#include "OrvelDesign/OrvelQuickAction.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using sync_model::Brand;

constexpr int dropdownWidth = 360;
constexpr int dropdownInset = 12;

sync_model::DaemonConnectionNotice connectionNotice(const SyncStore& store) {
    const bool unreachable = store.daemonUnreachable.value();
    // The restart question is asked only while the worker is unreachable.
    const bool restartPending =
        unreachable && OrvelMenuBarApp::upgradeRestartPending && OrvelMenuBarApp::upgradeRestartPending();
    return sync_model::DaemonConnectionNoticeReducer::notice(unreachable, restartPending);
}

// The dropdown's stand-in: the header line and one line per project with
// its state, each one accessibility element.
class ProjectListStandIn final : public QWidget {
public:
    ProjectListStandIn(std::shared_ptr<SyncStore> store, QWidget* parent) : QWidget(parent), store_(std::move(store)) {
        setObjectName(QStringLiteral("dropdown"));
        setFixedWidth(dropdownWidth);
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(dropdownInset, dropdownInset, dropdownInset, dropdownInset);
        layout_->setSpacing(6);
        changes_ = redraw_.observe(store_->objectWillChange);
        rebuild();
    }

private:
    void rebuild() {
        while (QLayoutItem* item = layout_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        auto* header = new QLabel(QString::fromStdString(MenuBarExtra::headerLine(*store_)), this);
        header->setTextFormat(Qt::PlainText);
        header->setFont(orvel_design::OrvelType::headline());
        header->setAccessibleName(header->text());
        layout_->addWidget(header);
        header->show();
        for (const auto& repo : store_->repos.value()) {
            const auto presentation = repo.state.presentation();
            const QString line = utf8(repo.name + " \xE2\x80\x94 " + presentation.text);
            // Project names come from the worker: shown as written, never as markup.
            auto* row = new QLabel(line, this);
            row->setTextFormat(Qt::PlainText);
            row->setFont(orvel_design::OrvelType::body());
            row->setWordWrap(true);
            row->setAccessibleName(utf8(repo.name + ": " + presentation.accessibilityLabel));
            layout_->addWidget(row);
            row->show();
        }
    }

    std::shared_ptr<SyncStore> store_;
    QVBoxLayout* layout_ = nullptr;
    CoalescedRedraw redraw_{store_->runtime().main, [this] { rebuild(); }};
    sync_model::ChangeConnection changes_;
};

QScreen* screenUnder(const QPoint& point) {
    QScreen* screen = QGuiApplication::screenAt(point);
    return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

// The rows of the available area below and above the icon, and which of the
// two the popup takes: the side with more room (below on a tie).
struct IconSides {
    int firstBelow;
    int roomBelow;
    int lastAbove;
    int roomAbove;
    bool below() const { return roomBelow >= roomAbove; }
    int room() const { return std::max(0, below() ? roomBelow : roomAbove); }
};

IconSides sidesOf(const QRect& icon, const QRect& available) {
    IconSides sides{};
    sides.firstBelow = std::max(icon.bottom() + 1, available.top());
    sides.roomBelow = available.bottom() - sides.firstBelow + 1;
    sides.lastAbove = std::min(icon.top() - 1, available.bottom());
    sides.roomAbove = sides.lastAbove - available.top() + 1;
    return sides;
}

// Without the icon's place: the tray's edge is the one a panel takes from
// the screen (the available area stops short of it), else the one nearer
// the pointer.
bool trayAtTop(const QRect& screen, const QRect& available, const QPoint& cursor) {
    const bool panelAbove = available.top() > screen.top();
    const bool panelBelow = available.bottom() < screen.bottom();
    if (panelAbove != panelBelow) return panelAbove;
    return cursor.y() < available.center().y();
}

bool trayAtLeft(const QRect& screen, const QRect& available, const QPoint& cursor) {
    const bool panelLeft = available.left() > screen.left();
    const bool panelRight = available.right() < screen.right();
    if (panelLeft != panelRight) return panelLeft;
    return cursor.x() < available.center().x();
}

bool known(const QRect& icon) { return icon.isValid() && !icon.isEmpty(); }

}  // namespace

int MenuBarExtra::popupRoom(const QRect& icon, const QRect& available) {
    if (!available.isValid()) return 0;
    return known(icon) ? sidesOf(icon, available).room() : available.height();
}

QRect MenuBarExtra::popupGeometry(const QRect& icon, const QRect& screen, const QRect& available,
                                  const QSize& content, const QPoint& cursor) {
    if (!available.isValid()) return QRect(QPoint(0, 0), content);
    const int width = content.width();
    const int height = std::max(1, std::min(content.height(), popupRoom(icon, available)));
    const int rightmost = std::max(available.left(), available.right() - width + 1);
    if (!known(icon)) {
        const int x = trayAtLeft(screen, available, cursor) ? available.left() : rightmost;
        const int y = trayAtTop(screen, available, cursor) ? available.top() : available.bottom() - height + 1;
        return QRect(x, y, width, height);
    }
    const IconSides sides = sidesOf(icon, available);
    const int x = std::clamp(icon.center().x() - width / 2, available.left(), rightmost);
    const int y = sides.below() ? sides.firstBelow : sides.lastAbove - height + 1;
    return QRect(x, y, width, height);
}

// The dropdown's window: as large as its content, but never taller than the
// room beside the icon, and put back in place next to the icon whenever
// that size changes, so a dropdown that grows above a tray at the bottom of
// the screen stays on it and off the tray.
class MenuBarExtra::Popup final : public QWidget {
public:
    explicit Popup(const MenuBarExtra& extra) : QWidget(nullptr, Qt::Popup), extra_(extra) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // The size is set here, from the content's height at its width: a
        // layout's own fixed size follows the size hints, which leave out
        // how far the wrapped texts reach.
        layout->setSizeConstraint(QLayout::SetNoConstraint);
    }

    // The content's width, and its height at that width within the room.
    void fit() {
        QLayout* content = layout();
        content->activate();
        QSize size = content->totalSizeHint();
        if (content->hasHeightForWidth()) size.setHeight(content->totalHeightForWidth(size.width()));
        const int room = extra_.availableHeight();
        if (room > 0) size.setHeight(std::min(size.height(), room));
        // Fixed: nothing else (an adjustSize() with its cap at two thirds of
        // the screen) sizes it otherwise.
        if (size.isValid() && (size != minimumSize() || size != maximumSize())) setFixedSize(size);
    }

    // Puts the popup next to the icon, now and after each change of size.
    void place() {
        placed_ = true;
        move(extra_.dropdownGeometry(size()).topLeft());
    }

protected:
    bool event(QEvent* event) override {
        const bool handled = QWidget::event(event);
        // Posted whenever the content's size may have changed.
        if (event->type() == QEvent::LayoutRequest) fit();
        return handled;
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (placed_) move(extra_.dropdownGeometry(size()).topLeft());
    }
    void mousePressEvent(QMouseEvent* event) override {
        // A press on the icon while the popup is open closes it (a popup
        // closes on any press outside itself), and is not handed on to the
        // icon as well, which would open it again at once.
        const QPoint at = event->globalPosition().toPoint();
        if (!rect().contains(event->position().toPoint()) && extra_.iconGeometry().contains(at)) {
            setAttribute(Qt::WA_NoMouseReplay);
        }
        QWidget::mousePressEvent(event);
    }

private:
    const MenuBarExtra& extra_;
    bool placed_ = false;
};

std::string MenuBarExtra::headerLine(const SyncStore& store) {
    return Brand::productName() + " \xE2\x80\x94 " +
           connectionNotice(store).headerSummary(store.aggregate.value().summaryLine());
}

MenuBarExtra::MenuBarExtra(std::shared_ptr<SyncStore> store, Environment environment)
    : store_(std::move(store)),
      environment_(std::move(environment)),
      menu_(std::make_unique<QMenu>()),
      tray_(std::make_unique<QSystemTrayIcon>()) {
    header_ = menu_->addAction(QString());
    QObject::connect(header_, &QAction::triggered, menu_.get(), [this] { showDropdown(); });
    menu_->addSeparator();
    QAction* panel = menu_->addAction(
        orvel_design::SymbolImages::icon(orvel_design::symbol(orvel_design::OrvelQuickAction::panel)),
        QString::fromStdString(orvel_design::title(orvel_design::OrvelQuickAction::panel)));
    QObject::connect(panel, &QAction::triggered, menu_.get(), [this] {
        if (environment_.openSetupWindow) environment_.openSetupWindow();
    });
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QString::fromStdString("Quit " + Brand::productName()));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, menu_.get(), [this] {
        if (environment_.quit) environment_.quit();
    });
    // The header follows the store; it is also read afresh as the menu opens,
    // since the restart question is asked only then.
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { redrawMenu(); });
    menuRedraw_ = std::make_unique<CoalescedRedraw>(store_->runtime().main, [this] { redrawMenu(); });
    storeChanges_ = menuRedraw_->observe(store_->objectWillChange);
    redrawMenu();

    tray_->setContextMenu(menu_.get());
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         const bool open = popup_ && popup_->isVisible();
                         // The icon opens the dropdown and closes it again
                         // (where a click on it reaches it while the popup
                         // is open). A click soon after the one before it
                         // comes as a double click: on a closed dropdown it
                         // is a click all the same.
                         if (reason == QSystemTrayIcon::Trigger && open) {
                             hideDropdown();
                         } else if (reason == QSystemTrayIcon::Trigger ||
                                    (reason == QSystemTrayIcon::DoubleClick && !open)) {
                             showDropdown();
                         }
                     });
    label_ = std::make_unique<MenuBarIconLabel>(
        store_, environment_.icon, [tray = tray_.get()](const QIcon& icon, const std::string& accessibilityLabel) {
            tray->setIcon(icon);
            tray->setToolTip(QString::fromStdString(accessibilityLabel));
        });
}

MenuBarExtra::~MenuBarExtra() {
    storeChanges_.reset();
    label_.reset();
    popup_.reset();
    tray_.reset();
    menu_.reset();
}

void MenuBarExtra::redrawMenu() {
    header_->setText(QString::fromStdString(headerLine(*store_)));
    header_->setIcon(orvel_design::SymbolImages::icon(store_->aggregate.value().presentation().symbolName));
}

void MenuBarExtra::show() { tray_->show(); }

void MenuBarExtra::showDropdown() {
    shownAt_ = QCursor::pos();
    if (!popup_) {
        popup_ = std::make_unique<Popup>(*this);
        popup_->setObjectName(QStringLiteral("dropdown-popup"));
        popup_->setWindowTitle(QString::fromStdString(Brand::productName()));
        QWidget* content = nullptr;
        if (environment_.dropdown) {
            content = environment_.dropdown(store_, popup_.get());
        } else {
            content = new ProjectListStandIn(store_, popup_.get());
            // Command-Q of the stand-in, which has no key handling of its own.
            auto* quit = new QAction(popup_.get());
            quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
            quit->setShortcutContext(Qt::WindowShortcut);
            QObject::connect(quit, &QAction::triggered, popup_.get(), [this] {
                if (environment_.quit) environment_.quit();
            });
            popup_->addAction(quit);
        }
        if (content != nullptr) {
            popup_->layout()->addWidget(content);
            // A popup gives its keys to its focus widget, else keeps them:
            // the content gets them, and passes on those it does not take.
            // A control the content gave the focus itself (the button of a
            // sheet already over it) keeps it.
            if (popup_->focusWidget() == nullptr) content->setFocus(Qt::PopupFocusReason);
        }
    }
    popup_->fit();
    popup_->place();
    popup_->show();
    popup_->raise();
    popup_->activateWindow();
    store_->start();
}

void MenuBarExtra::hideDropdown() {
    if (popup_) popup_->hide();
}

QRect MenuBarExtra::iconGeometry() const {
    const QRect icon = tray_->geometry();
    return known(icon) ? icon : QRect();
}

QRect MenuBarExtra::dropdownGeometry(const QSize& content) const {
    const QRect icon = iconGeometry();
    const QPoint cursor = trayHint();
    const QScreen* screen = screenUnder(icon.isValid() ? icon.center() : cursor);
    if (screen == nullptr) return QRect(cursor, content);
    return popupGeometry(icon, screen->geometry(), screen->availableGeometry(), content, cursor);
}

int MenuBarExtra::availableHeight() const {
    const QRect icon = iconGeometry();
    const QScreen* screen = screenUnder(icon.isValid() ? icon.center() : trayHint());
    return screen != nullptr ? popupRoom(icon, screen->availableGeometry()) : 0;
}

QPoint MenuBarExtra::trayHint() const { return popup_ && popup_->isVisible() ? shownAt_ : QCursor::pos(); }

QSystemTrayIcon& MenuBarExtra::trayIcon() { return *tray_; }

QMenu& MenuBarExtra::contextMenu() { return *menu_; }

QWidget* MenuBarExtra::dropdownWindow() const { return popup_.get(); }

}  // namespace orvel::orvel_menu_bar
