#include "OrvelMenuBar/RepoListView/ReviewsView.hpp"

#include "OrvelSyncModel/DirectionalIsolation.hpp"

#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include <string_view>
#include <type_traits>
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

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelType;

struct ReviewsView::Row {
    QWidget* widget = nullptr;
    QLabel* symbol = nullptr;
    QLabel* title = nullptr;
    QLabel* state = nullptr;
    QPushButton* approve = nullptr;
    QPushButton* requestChanges = nullptr;
    QFrame* divider = nullptr;
    std::string reviewId;
    sm::ReviewSummary shown;
    bool drawn = false;

    ~Row() {
        delete widget;
        delete divider;
    }
};

ReviewsView::ReviewsView(std::shared_ptr<SyncStore> store, std::string repoID, QWidget* parent)
    : QWidget(parent), store(std::move(store)), repoID(std::move(repoID)) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);

    header_ = new OverlayHeader(title(), "checkmark.seal", OverlayHeader::backToList(this->store), this);
    layout->addWidget(header_);

    notice_ = makeWrappingSecondaryLabel(this, OrvelType::caption());
    notice_->setObjectName(QStringLiteral("notice"));
    layout->addWidget(notice_);

    // The rows are the view's own children (no container element between
    // them and the panel); this layout only places them.
    listLayout_ = new QVBoxLayout();
    listLayout_->setSpacing(10);
    layout->addLayout(listLayout_);
    // Room below the last item keeps the items at the top, each as wide as
    // the panel and as tall as its texts need at that width (a stack aligned
    // to the top would take its preferred height and squeeze wrapped texts).
    layout->addStretch(1);

    if (this->store) {
        storeChanges_ = this->store->objectWillChange.subscribe([this] { fieldsChanged(); });
    }
    render();
}

ReviewsView::~ReviewsView() {
    storeChanges_.reset();
    rows_.clear();
}

void ReviewsView::fieldsChanged() {
    // The store announces a change before it makes it: draw once, on a later
    // turn of the main executor, whatever the number of changes until then.
    if (!store) return;
    if (!renderRequest_) renderRequest_ = std::make_unique<CoalescedRedraw>(store->runtime().main, [this] { render(); });
    renderRequest_->request();
}

std::string ReviewsView::title() const {
    std::string name = repoID;
    if (store) {
        if (const auto repo = store->repo(repoID)) name = repo->name;
    }
    return "Reviews \u2014 " + sync_model::DirectionalIsolation::isolated(name);
}

std::string ReviewsView::rowAccessibleName(const sm::ReviewSummary& review) {
    return review.title + ", " + review.state;
}

std::string ReviewsView::approveAccessibleName(std::string_view title) { return "Approve " + std::string(title); }

std::string ReviewsView::requestChangesAccessibleName(std::string_view title) {
    return "Request changes on " + std::string(title);
}

void ReviewsView::render() {
    header_->setTitle(title());

    using Render = sm::DesktopSurfaceReducer::ReviewsRender;
    const Render render = store ? *store->reviewsRender : Render::pending();
    std::optional<std::string> notice;
    std::vector<sm::ReviewSummary> reviews;
    std::visit(
        [&](const auto& value) {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, Render::Pending>) {
                notice = std::string(sm::DesktopSurfaceReducer::reviewsPending);
            } else if constexpr (std::is_same_v<Case, Render::List>) {
                if (value.reviews.empty()) notice = std::string(sm::DesktopSurfaceReducer::emptyReviews);
                reviews = value.reviews;
            } else {
                notice = value.text;
            }
        },
        render.value);
    notice_->setText(notice ? utf8(*notice) : QString());
    notice_->setVisible(notice.has_value());
    renderRows(reviews);
}

void ReviewsView::renderRows(const std::vector<sm::ReviewSummary>& reviews) {
    // The rows of reviews no longer listed go at the end of the statement.
    keepRowsByKey(
        rows_, reviews, [](const sm::ReviewSummary& review) { return review.reviewId; },
        [this](const sm::ReviewSummary& review) {
            std::unique_ptr<Row> row = makeRow();
            updateRow(*row, review);
            return row;
        },
        [this](std::unique_ptr<Row>& row, const sm::ReviewSummary& review) { updateRow(*row, review); });

    // Tab goes from the back button through the rows' buttons in the order
    // shown, however the rows were moved.
    QWidget* previous = header_->backButton();
    for (auto& [key, row] : rows_) {
        for (QWidget* button : {row->approve, row->requestChanges}) {
            QWidget::setTabOrder(previous, button);
            previous = button;
        }
    }

    // Order the layout as the store lists the reviews; a row already in its
    // place is left alone. Raising puts the rows last among the view's
    // children in the same order, which is the order a screen reader reads.
    int index = 0;
    for (auto& [key, row] : rows_) {
        for (QWidget* widget : {row->widget, static_cast<QWidget*>(row->divider)}) {
            if (listLayout_->indexOf(widget) != index) {
                listLayout_->removeWidget(widget);
                listLayout_->insertWidget(index, widget);
            }
            widget->raise();
            ++index;
        }
    }
}

std::unique_ptr<ReviewsView::Row> ReviewsView::makeRow() {
    ++rowsMade_;
    auto row = std::make_unique<Row>();
    Row* const self = row.get();
    row->widget = new QWidget(this);
    row->widget->setObjectName(QStringLiteral("review"));
    auto* rowLayout = new QVBoxLayout(row->widget);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(4);

    // The row's widgets are all children of the row, so that the row is the
    // one element that holds them; the layouts only place them.
    auto* lineLayout = new QHBoxLayout();
    lineLayout->setSpacing(6);
    row->symbol = makeRowSymbol(row->widget, "symbol");
    // Title and state come from the worker: they wrap, inside a word too
    // where one is wider than the row, instead of being cut.
    row->title = makeWrappingLabel(row->widget, OrvelType::body());
    row->title->setObjectName(QStringLiteral("reviewTitle"));
    row->state = makeWrappingSecondaryLabel(row->widget, OrvelType::caption());
    row->state->setObjectName(QStringLiteral("state"));
    lineLayout->addWidget(row->symbol, 0, Qt::AlignVCenter);
    lineLayout->addWidget(row->title, 1, Qt::AlignVCenter);
    lineLayout->addWidget(row->state, 0, Qt::AlignVCenter);
    rowLayout->addLayout(lineLayout);

    auto* buttonsLayout = new QHBoxLayout();
    row->approve = new QPushButton(QStringLiteral("Approve"), row->widget);
    row->approve->setObjectName(QStringLiteral("approve"));
    row->requestChanges = new QPushButton(QStringLiteral("Request changes"), row->widget);
    row->requestChanges->setObjectName(QStringLiteral("requestChanges"));
    for (QPushButton* button : {row->approve, row->requestChanges}) {
        button->setFont(OrvelType::caption());
        buttonsLayout->addWidget(button, 0, Qt::AlignVCenter);
    }
    buttonsLayout->addStretch(1);
    rowLayout->addLayout(buttonsLayout);
    setAccessibleRole(*row->widget, QAccessible::Grouping, false);

    // Every click sends its own decision, also while another is under way.
    auto decide = [this, self](sm::ReviewDecision decision) {
        if (store) store->submitReview(repoID, self->reviewId, decision);
    };
    QObject::connect(row->approve, &QPushButton::clicked, row->approve,
                     [decide] { decide(sm::ReviewDecision::approve); });
    QObject::connect(row->requestChanges, &QPushButton::clicked, row->requestChanges,
                     [decide] { decide(sm::ReviewDecision::requestChanges); });

    row->divider = new QFrame(this);
    row->divider->setObjectName(QStringLiteral("divider"));
    row->divider->setFrameShape(QFrame::HLine);
    row->divider->setFrameShadow(QFrame::Sunken);
    hideFromAccessibility(*row->divider);
    return row;
}

void ReviewsView::updateRow(Row& row, const sm::ReviewSummary& review) {
    row.reviewId = review.reviewId;
    if (row.drawn && row.shown == review) return;
    row.drawn = true;
    row.shown = review;

    showRowSymbol(*row.symbol, review.gateSatisfied ? "checkmark.circle" : "circle.dashed",
                  row.symbol->palette().color(QPalette::WindowText));
    const QString title = utf8(review.title);
    row.title->setText(title);
    row.state->setText(utf8(review.state));
    row.widget->setAccessibleName(utf8(rowAccessibleName(review)));
    row.approve->setAccessibleName(utf8(approveAccessibleName(review.title)));
    row.requestChanges->setAccessibleName(utf8(requestChangesAccessibleName(review.title)));
    const bool decides = sm::DesktopSurfaceReducer::reviewAllowsDecision(review.state);
    row.approve->setVisible(decides);
    row.requestChanges->setVisible(decides);
}

}  // namespace orvel::orvel_menu_bar
