/*
 * Builds the two stacked controls for bringing in a project and keeps them in step with the store.
 * A store change goes through the CoalescedRedraw to render(), which enables the add control and
 * shows its busy indicator according to `addingRepo`. A click on that control runs chooseAndAdd(),
 * which asks for a folder and queues the add on the store, whose change then comes back through
 * render(). The buttons paint only their highlight themselves; child labels show the symbol and
 * the title.
 */
#include "OrvelMenuBar/RepoListView/AddProjectControls.hpp"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QProgressBar>
#include <QVBoxLayout>

#include <utility>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelType;

constexpr int addProjectSymbolPoints = 16;
constexpr int rowMargin = 3;
constexpr int addProjectProgressWidth = 36;
constexpr int addProjectProgressHeight = 6;

}  // namespace

AddProjectButton::AddProjectButton(const QString& title, const QString& symbol, const QString& a11y,
                                   bool withProgress, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
    // paintEvent() does not draw this text; the title label below shows it.
    setText(title);
    setAccessibleName(a11y);
    setAccessibleRole(*this, QAccessible::Button, true);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(rowMargin, rowMargin, rowMargin, rowMargin);
    row->setSpacing(spacing);

    // The labels take no mouse events of their own, so a click anywhere in
    // the row reaches the button.
    symbolLabel_ = makeRowSymbol(this, "symbol");
    symbolLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(symbolLabel_, 0, Qt::AlignVCenter);

    title_ = makePlainLabel(this, title);
    title_->setObjectName(QStringLiteral("title"));
    title_->setFont(OrvelType::body());
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addStretch(1);

    if (withProgress) {
        progress_ = new QProgressBar(this);
        progress_->setObjectName(QStringLiteral("progress"));
        // An equal minimum and maximum of 0 makes Qt show a moving busy bar instead of a
        // percentage.
        progress_->setRange(0, 0);
        progress_->setTextVisible(false);
        progress_->setFixedSize(addProjectProgressWidth, addProjectProgressHeight);
        progress_->setAttribute(Qt::WA_TransparentForMouseEvents);
        progress_->hide();
        row->addWidget(progress_, 0, Qt::AlignVCenter);
    }
    drawSymbol();
}

void AddProjectButton::drawSymbol() {
    // Enabled maps to the Active group even in an inactive window, so the symbol dims only when
    // the control is disabled.
    const QColor color = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    showRowSymbol(*symbolLabel_, symbol_.toStdString(), color, addProjectSymbolPoints);
}

// QAbstractButton does not measure child widgets, so the hint comes from the layout. With the
// Fixed vertical policy this is also the height of the row.
QSize AddProjectButton::sizeHint() const { return layout()->sizeHint(); }

void AddProjectButton::changeEvent(QEvent* event) {
    // The symbol is drawn in a given colour, so unlike the title label it does not follow a
    // palette or enabled change until it is drawn again.
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) drawSymbol();
    QAbstractButton::changeEvent(event);
}

void AddProjectButton::paintEvent(QPaintEvent* /*event*/) {
    // Borderless: only the hover, press and focus feedback.
    if (isEnabled() && (underMouse() || isDown() || hasFocus())) {
        QPainter painter(this);
        QColor highlight = palette().color(QPalette::Highlight);
        // A pressed control gets a 25 % tint, a hovered or focused one 12 %; pressed wins when
        // both hold.
        highlight.setAlphaF(isDown() ? 0.25f : 0.12f);
        painter.fillRect(rect(), highlight);
    }
}

std::string AddProjectControls::addMessage() {
    return "Choose a project folder to version with " + sync_model::Brand::productName() + ".";
}

AddProjectControls::AddProjectControls(std::shared_ptr<SyncStore> store, bool compact, QWidget* parent)
    : QWidget(parent), store(std::move(store)), compact_(compact) {
    setObjectName(QStringLiteral("add-project-controls"));
    setAccessibleRole(*this, QAccessible::Grouping, false);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(compact ? compactSpacing : regularSpacing);

    add_ = new AddProjectButton(QStringLiteral("Add a project\u2026"), QStringLiteral("folder.badge.plus"),
                                QStringLiteral("Add a project from a folder on this Mac"), true, this);
    add_->setObjectName(QStringLiteral("add-project"));
    clone_ = new AddProjectButton(QStringLiteral("Clone from Quillbank\u2026"),
                                  QStringLiteral("square.and.arrow.down.on.square"),
                                  QStringLiteral("Clone a project from Quillbank into a folder on this Mac"), false,
                                  this);
    clone_->setObjectName(QStringLiteral("clone-project"));
    stack->addWidget(add_);
    stack->addWidget(clone_);

    QObject::connect(add_, &QAbstractButton::clicked, this, [this] { chooseAndAdd(); });
    // The clone control has no action: no worker method clones yet.

    if (this->store) {
        // The constructor's parameter `store` was moved from in the initialiser list and is now
        // null, hence `this->store` in this body.
        renderRequest_ = std::make_unique<CoalescedRedraw>(this->store->runtime().main, [this] { render(); });
        storeChanges_ = renderRequest_->observe(this->store->objectWillChange);
    }
    render();
}

AddProjectControls::~AddProjectControls() {
    // The connection goes before the request it notifies, so a store change cannot reach a request
    // that is already destroyed.
    storeChanges_.reset();
    renderRequest_.reset();
}

void AddProjectControls::render() {
    // Without a store `adding` is false, yet the add control stays disabled, because the next line
    // asks for the store as well.
    const bool adding = store && *store->addingRepo;
    add_->setEnabled(store && !adding);
    clone_->setEnabled(false);
    if (add_->progress()) add_->progress()->setVisible(adding);
}

void AddProjectControls::chooseAndAdd() {
    // The folder dialog runs an event loop of its own: the dropdown may close
    // or redraw meanwhile and take these controls with it, so nothing of
    // this object is touched once it returns; the add goes on in the store.
    const std::shared_ptr<SyncStore> keep = store;
    // Asks the store itself rather than the button, whose enabled state is only as recent as the
    // last render().
    if (!keep || *keep->addingRepo) return;
    const std::shared_ptr<platform::workspace::DesktopWorkspace> desktop = keep->runtime().desktop;
    if (!desktop) return;
    const std::optional<std::string> chosen = chooseDirectory(*desktop, addPrompt, addMessage());
    // No value means no folder was chosen; an empty path is treated the same way and starts no
    // add.
    if (!chosen || chosen->empty()) return;
    // The closure owns a copy of the path and gets the store as its argument, so it needs neither
    // `this` nor the local `chosen` when it runs.
    keep->onMain([path = *chosen](SyncStore& later) { later.addRepo(path); });
}

}  // namespace orvel::orvel_menu_bar
