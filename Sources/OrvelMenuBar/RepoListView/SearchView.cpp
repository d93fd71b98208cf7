#include "OrvelMenuBar/RepoListView/SearchView.hpp"

#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"

#include <QAccessible>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>
#include <variant>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelSyncModel/Presentation/DesktopSurfaceReducer.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelColors;
using orvel_design::OrvelType;
using sync_model::DesktopSurfaceReducer;
using sync_model::OmniHit;

constexpr int searchPanelSpacing = 10;
constexpr int searchHitLineSpacing = 1;
constexpr int searchHitSymbolSpacing = 6;


// A caption in the secondary style that wraps instead of being cut, inside a
// word too where one is wider than the panel.
QLabel* makeSearchCaption(QWidget* parent) { return makeWrappingSecondaryLabel(parent, OrvelType::caption()); }

}  // namespace

// One hit: the verification symbol and title, under them the summary with its
// verification note. One accessibility element, named by its sentence.
class SearchView::HitRow final : public QWidget {
public:
    explicit HitRow(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("hitRow"));
        auto* lines = new QVBoxLayout(this);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(searchHitLineSpacing);
        auto* top = new QHBoxLayout;
        top->setContentsMargins(0, 0, 0, 0);
        top->setSpacing(searchHitSymbolSpacing);
        symbol_ = makeRowSymbol(this, "symbol");
        top->addWidget(symbol_, 0, Qt::AlignVCenter);
        // A title is often a long path: it wraps rather than being cut.
        title_ = makeWrappingLabel(this, OrvelType::body());
        title_->setObjectName(QStringLiteral("hitTitle"));
        top->addWidget(title_, 1, Qt::AlignVCenter);
        lines->addLayout(top);
        detail_ = makeSearchCaption(this);
        detail_->setObjectName(QStringLiteral("hitDetail"));
        lines->addWidget(detail_);
        setAccessibleRole(*this, QAccessible::ListItem, true);
    }

    void present(const OmniHit& hit) {
        showRowSymbol(*symbol_, hit.verified ? "checkmark.seal.fill" : "questionmark.diamond",
                      OrvelColors::secondaryLabel());
        const QString title = utf8(hit.title);
        if (title_->text() != title) title_->setText(title);
        const QString detail = utf8(SearchView::hitDetail(hit));
        if (detail_->text() != detail) detail_->setText(detail);
        const QString name = utf8(SearchView::hitAccessibleName(hit));
        if (accessibleName() != name) setAccessibleName(name);
    }

private:
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
};

SearchView::SearchView(std::shared_ptr<SyncStore> storeIn, std::string repoIDIn, QWidget* parent)
    : QWidget(parent), store(std::move(storeIn)), repoID(std::move(repoIDIn)) {
    setObjectName(QStringLiteral("searchView"));
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(searchPanelSpacing);

    header_ = new OverlayHeader(title(), "magnifyingglass", OverlayHeader::backToList(store), this);
    stack->addWidget(header_);

    auto* searchRow = new QHBoxLayout;
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("query"));
    field_->setPlaceholderText(utf8(fieldPlaceholder));
    field_->setAccessibleName(utf8(fieldPlaceholder));
    // Return in the field is not the field's: it reaches the panel, whose
    // default action searches.
    searchRow->addWidget(field_, 1, Qt::AlignVCenter);
    searchButton_ = new QPushButton(utf8(searchButtonTitle), this);
    searchButton_->setObjectName(QStringLiteral("search"));
    searchButton_->setDefault(true);
    connect(searchButton_, &QPushButton::clicked, this, [this] { startSearch(); });
    searchRow->addWidget(searchButton_, 0, Qt::AlignVCenter);
    stack->addLayout(searchRow);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    hideFromAccessibility(*divider);
    stack->addWidget(divider);

    message_ = makeSearchCaption(this);
    message_->setObjectName(QStringLiteral("message"));
    stack->addWidget(message_);

    hitList_ = new QWidget(this);
    hitList_->setObjectName(QStringLiteral("hits"));
    hitLayout_ = new QVBoxLayout(hitList_);
    hitLayout_->setContentsMargins(0, 0, 0, 0);
    hitLayout_->setSpacing(searchPanelSpacing);
    setAccessibleRole(*hitList_, QAccessible::List, false);
    stack->addWidget(hitList_);
    // Room below the last item keeps the items at the top, each as wide as
    // the panel and as tall as its texts need at that width (a stack aligned
    // to the top would take its preferred height and squeeze wrapped texts).
    stack->addStretch(1);

    setTabOrder(header_->backButton(), field_);
    setTabOrder(field_, searchButton_);

    storeChanges_ = store->objectWillChange.subscribe([this] { fieldsChanged(); });
    render();
}

SearchView::~SearchView() = default;

std::string SearchView::query() const { return field_->text().toStdString(); }

void SearchView::startSearch() {
    store->runtime().main->post([weak = std::weak_ptr<bool>(alive_), this] {
        if (!weak.lock()) return;
        store->search(repoID, query());
    });
}

std::string SearchView::hitDetail(const OmniHit& hit) {
    return hit.summary + (hit.verified ? " \u00b7 verified" : " \u00b7 UNVERIFIED \u2014 verify before trust");
}

std::string SearchView::hitAccessibleName(const OmniHit& hit) {
    return hit.title + ": " + hit.summary + ". " +
           (hit.verified ? "Provenance verified." : "Unverified \u2014 verify before trust.");
}

void SearchView::fieldsChanged() {
    if (!renderRequest_) renderRequest_ = std::make_unique<CoalescedRedraw>(store->runtime().main, [this] { render(); });
    renderRequest_->request();
}

void SearchView::keyPressEvent(QKeyEvent* event) {
    // Return that no control takes (the field passes it on, "Back" does not
    // take it) is the default action, "Search"'s.
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (returnKey && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        startSearch();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

std::string SearchView::title() const {
    const auto known = store->repo(repoID);
    return std::string(titlePrefix) + (known ? known->name : repoID);
}

void SearchView::render() {
    header_->setTitle(title());

    using Render = DesktopSurfaceReducer::SearchRender;
    const Render::Value& render = store->searchRender->value;
    if (const auto* hits = std::get_if<Render::Hits>(&render)) {
        renderHits(hits->hits);
        message_->hide();
        hitList_->show();
        return;
    }
    renderHits({});
    hitList_->hide();
    if (const auto* none = std::get_if<Render::None>(&render)) {
        showMessage(DesktopSurfaceReducer::noSearchResults(none->query));
    } else if (const auto* fallback = std::get_if<Render::WebFallback>(&render)) {
        showMessage(fallback->text);
    } else if (const auto* unavailable = std::get_if<Render::Unavailable>(&render)) {
        showMessage(unavailable->text);
    } else {
        showMessage(std::string(DesktopSurfaceReducer::searchPrompt));
    }
}

void SearchView::showMessage(const std::string& message) {
    const QString shown = utf8(message);
    if (message_->text() != shown) message_->setText(shown);
    message_->show();
}

void SearchView::renderHits(const std::vector<OmniHit>& hits) {
    // Rows are kept by their hit's `id`: a hit still listed keeps its row,
    // which is only told the new texts and moved into place.
    std::vector<std::pair<std::string, HitRow*>> unused = std::move(rows_);
    rows_.clear();
    for (const OmniHit& hit : hits) {
        auto found = std::find_if(unused.begin(), unused.end(), [&](const auto& row) { return row.first == hit.id; });
        HitRow* row = nullptr;
        if (found != unused.end()) {
            row = found->second;
            unused.erase(found);
        } else {
            row = new HitRow(hitList_);
        }
        row->present(hit);
        rows_.emplace_back(hit.id, row);
    }
    for (auto& [id, row] : unused) delete row;
    std::vector<QWidget*> ordered;
    for (auto& [id, row] : rows_) ordered.push_back(row);
    placeRowsInOrder(*hitLayout_, ordered);
}

}  // namespace orvel::orvel_menu_bar
