#include "OrvelMenuBar/RepoListView/ActiveTransfersSection.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>


#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelType;

namespace {

constexpr int transferLineSpacing = 4;
constexpr int transferItemSpacing = 6;

}  // namespace

ActiveTransferLine::ActiveTransferLine(sm::RepoStatus repo, sm::UnixTime now, QWidget* parent)
    : QWidget(parent), repo_(std::move(repo)) {
    setObjectName(QStringLiteral("activeTransfer"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(transferItemSpacing);

    // Its symbol changes only with the direction: a tick draws it again only
    // then.
    symbol_ = makeRowSymbol(this);
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);

    // The project's name comes from the worker: a long one wraps within the
    // line instead of widening the dropdown or being cut.
    name_ = makeWrappingLabel(this, OrvelType::body());
    layout->addWidget(name_, 0, Qt::AlignVCenter);

    text_ = makePlainLabel(this);
    text_->setFont(OrvelType::caption());
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, OrvelColors::secondaryLabel());
    text_->setPalette(palette);
    layout->addWidget(text_, 0, Qt::AlignVCenter);
    layout->addStretch(1);

    setAccessibleRole(*this, QAccessible::StaticText, true);
    redrawActivity(now);
}

void ActiveTransferLine::setRepo(sm::RepoStatus repo, sm::UnixTime now) {
    repo_ = std::move(repo);
    redrawActivity(now);
}

std::optional<std::chrono::seconds> ActiveTransferLine::activityRedrawPeriod() const {
    return std::chrono::seconds(1);
}

void ActiveTransferLine::redrawActivity(sm::UnixTime now) {
    std::optional<sm::SyncActivity::Presentation> presentation;
    if (repo_.activity && repo_.activity->direction) presentation = repo_.activity->presentation(now);
    if (!presentation) {
        setAccessibleName(QString());
        setVisible(false);
        return;
    }
    showRowSymbol(*symbol_, presentation->symbolName, OrvelColors::direction(*repo_.activity->direction));
    const QString name = utf8(repo_.name);
    // Unchanged texts are not set again: a tick redraws only what moved.
    if (name_->text() != name) name_->setText(name);
    const QString text = utf8(presentation->text);
    if (text_->text() != text) text_->setText(text);
    setAccessibleName(name + QStringLiteral(": ") + utf8(presentation->accessibilityLabel));
    // Shown again only inside its section: a line without a parent would
    // become a window of its own.
    if (isHidden() && parentWidget()) setVisible(true);
}

ActiveTransfersSection::ActiveTransfersSection(std::shared_ptr<SyncStore> store, ActivityTicker* ticker,
                                               QWidget* parent)
    : QWidget(parent), store(std::move(store)), ticker_(ticker) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(transferLineSpacing);
    // Room below the last line keeps the lines at the top, each as wide as
    // the section and as tall as its name needs at that width (a stack
    // aligned to the top would take its preferred height and cut a name
    // that wraps).
    layout->addStretch(1);
    if (this->store) {
        renderRequest_ = std::make_unique<CoalescedRedraw>(this->store->runtime().main, [this] { render(); });
        storeChanges_ = renderRequest_->observe(this->store->objectWillChange);
    }
    render();
}

ActiveTransfersSection::~ActiveTransfersSection() {
    storeChanges_.reset();
}

std::vector<sm::RepoStatus> ActiveTransfersSection::transferring(const std::vector<sm::RepoStatus>& repos) {
    std::vector<sm::RepoStatus> selected;
    for (const sm::RepoStatus& repo : repos) {
        if (repo.activity && repo.activity->direction) selected.push_back(repo);
    }
    return selected;
}

sm::UnixTime ActiveTransfersSection::now() const {
    if (!store) return sm::UnixTime{0};
    return sm::UnixTime{static_cast<double>(store->runtime().clock->wallMillis()) / 1000.0};
}

void ActiveTransfersSection::render() {
    const std::vector<sm::RepoStatus> selected = store ? transferring(*store->repos) : std::vector<sm::RepoStatus>{};
    const sm::UnixTime time = now();

    const std::vector<ActiveTransferLine*> gone = keepRowsByKey(
        lines_, selected, [](const sm::RepoStatus& repo) { return repo.repoID; },
        [&](const sm::RepoStatus& repo) {
            auto* line = new ActiveTransferLine(repo, time, this);
            ++linesMade_;
            if (ticker_) ticker_->add(*line);
            return line;
        },
        [&](ActiveTransferLine* line, const sm::RepoStatus& repo) { line->setRepo(repo, time); });
    // Lines of projects no longer transferring go, and with them their
    // place in the ticker.
    for (ActiveTransferLine* line : gone) delete line;

    std::vector<QWidget*> ordered;
    for (auto& [key, line] : lines_) ordered.push_back(line);
    placeRowsInOrder(*static_cast<QVBoxLayout*>(this->layout()), ordered);
    // No line takes no room: the section hides. It shows again (when placed
    // in a parent) as soon as a project transfers.
    if (lines_.empty() && !collapsed_) {
        collapsed_ = true;
        setVisible(false);
    } else if (!lines_.empty() && collapsed_) {
        collapsed_ = false;
        if (parentWidget()) setVisible(true);
    }
}

std::vector<ActiveTransferLine*> ActiveTransfersSection::lines() const {
    std::vector<ActiveTransferLine*> shown;
    shown.reserve(lines_.size());
    for (const auto& [key, line] : lines_) shown.push_back(line);
    return shown;
}

}  // namespace orvel::orvel_menu_bar
