#include "OrvelMenuBar/PermissionsView/PermissionsSectionView.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelColors;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;

using widget_helpers::fromUtf8Text;

// The section title's style: a step below the body size, semibold.
QFont subheadlineSemibold() {
    QFont font = OrvelType::body();
    const double body = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    font.setPointSizeF(std::max(7.0, body - 1.0));
    font.setWeight(QFont::DemiBold);
    return font;
}

void setTextColor(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget.setPalette(palette);
}

// Draws `symbol` in a symbol label (again only when it changed), in the
// text colour of `palette` (by default the row's).
void setPermissionSymbol(QLabel& label, std::string_view symbol, const QPalette* palette = nullptr) {
    if (label.property("symbolName").toString() == fromUtf8Text(symbol)) return;
    const int points = 16;
    const QColor color = (palette ? *palette : label.parentWidget()->palette()).color(QPalette::WindowText);
    label.setPixmap(QPixmap::fromImage(SymbolImages::image(symbol, points, color, label.devicePixelRatioF())));
    label.setProperty("symbolName", fromUtf8Text(symbol));
}

// A state symbol in the 22-wide column, hidden from accessibility.
QLabel* makePermissionSymbol(std::string_view symbol, QWidget* parent) {
    auto* label = new QLabel(parent);
    hideFromAccessibility(*label);
    label->setFixedWidth(PermissionsSectionView::symbolColumnWidth);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setObjectName(QStringLiteral("symbol"));
    setPermissionSymbol(*label, symbol);
    return label;
}

}  // namespace

// One permission's row: its state symbol, its title over its state's
// detail, and the fix button when the row has a fix. The row is one
// accessibility element named by the row's label, holding its texts and
// its button.
class PermissionsSectionView::ReportRow final : public QWidget {
public:
    ReportRow(const sync_model::PermissionRow& permission, PermissionsSectionView& section)
        : QWidget(&section), section_(section), id_(permission.id) {
        setObjectName(QString::fromStdString(id_));
        layout_ = new QHBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(10);
        symbol_ = makePermissionSymbol(permission.symbolName(), this);
        layout_->addWidget(symbol_, 0, Qt::AlignTop);

        // The texts take the width the button leaves, so a fix button stands
        // at the trailing edge and a row without one ends with its texts.
        auto* texts = new QVBoxLayout();
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(2);
        title_ = new QLabel(this);
        title_->setObjectName(QStringLiteral("title"));
        // Details carry outside texts (a registration error): never markup.
        title_->setTextFormat(Qt::PlainText);
        title_->setWordWrap(true);
        texts->addWidget(title_);
        detail_ = new QLabel(this);
        detail_->setObjectName(QStringLiteral("detail"));
        detail_->setTextFormat(Qt::PlainText);
        detail_->setFont(OrvelType::caption());
        setTextColor(*detail_, OrvelColors::secondaryLabel());
        detail_->setWordWrap(true);
        texts->addWidget(detail_);
        layout_->addLayout(texts, 1);
        setAccessibleRole(*this, QAccessible::Grouping, false);
        present(permission);
    }

    const std::string& id() const { return id_; }

    // Shows `permission` (a row of the same id), changing only what differs.
    void present(const sync_model::PermissionRow& permission) {
        setPermissionSymbol(*symbol_, permission.symbolName());
        setTextIfChanged(*title_, fromUtf8Text(permission.title));
        setTextIfChanged(*detail_, fromUtf8Text(permission.state.detail()));
        const QString name = fromUtf8Text(permission.accessibilityLabel());
        if (accessibleName() != name) setAccessibleName(name);

        const auto actionTitle = permission.actionTitle();
        if (!actionTitle) {
            if (button_) {
                layout_->removeWidget(button_);
                section_.discard(button_);
                button_ = nullptr;
            }
            return;
        }
        if (!button_) {
            button_ = new QPushButton(this);
            button_->setObjectName(QStringLiteral("fix"));
            button_->setFont(OrvelType::caption());
            // The fix of the report shown when it is clicked.
            connect(button_, &QPushButton::clicked, &section_, [section = &section_, id = id_] { section->fixRow(id); });
            layout_->addWidget(button_, 0, Qt::AlignTop);
        }
        setTextIfChanged(*button_, fromUtf8Text(*actionTitle));
    }

private:
    static void setTextIfChanged(QPushButton& button, const QString& value) {
        if (button.text() != value) button.setText(value);
    }
    static void setTextIfChanged(QLabel& label, const QString& value) {
        if (label.text() != value) label.setText(value);
    }

    PermissionsSectionView& section_;
    const std::string id_;
    QHBoxLayout* layout_ = nullptr;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* button_ = nullptr;
};

PermissionsSectionView::PermissionsSectionView(OnFix onFix, QWidget* parent)
    : QWidget(parent), onFix_(std::move(onFix)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(10);

    titleLabel_ = new QLabel(fromUtf8Text(title), this);
    titleLabel_->setFont(subheadlineSemibold());
    titleLabel_->setAccessibleName(fromUtf8Text(title));
    setAccessibleRole(*titleLabel_, QAccessible::Heading, true);
    layout_->addWidget(titleLabel_, 0, Qt::AlignLeft);
    render();
}

PermissionsSectionView::~PermissionsSectionView() = default;

void PermissionsSectionView::setReport(const std::optional<sync_model::PermissionsReport>& report) {
    // The window hands its report on every redraw: the same one changes
    // nothing, so no button goes from under the pointer or the focus.
    if (report == report_) return;
    report_ = report;
    render();
}

void PermissionsSectionView::render() {
    if (!report_) {
        for (ReportRow* row : rows_) {
            layout_->removeWidget(row);
            discard(row);
        }
        rows_.clear();
        if (!checkingRow_) {
            checkingRow_ = makeCheckingRow();
            layout_->addWidget(checkingRow_);
            checkingRow_->show();
        }
        return;
    }
    if (checkingRow_) {
        layout_->removeWidget(checkingRow_);
        discard(checkingRow_);
        checkingRow_ = nullptr;
    }

    // The rows of the report in its order: the ones already shown (same id)
    // updated in place, the others new; rows no longer in the report go.
    std::vector<ReportRow*> kept;
    kept.reserve(report_->rows.size());
    for (const auto& permission : report_->rows) {
        const auto shown = std::find_if(rows_.begin(), rows_.end(),
                                         [&](const ReportRow* row) { return row && row->id() == permission.id; });
        if (shown != rows_.end()) {
            (*shown)->present(permission);
            kept.push_back(*shown);
            *shown = nullptr;
        } else {
            kept.push_back(new ReportRow(permission, *this));
        }
    }
    for (ReportRow* gone : rows_) {
        if (!gone) continue;
        layout_->removeWidget(gone);
        discard(gone);
    }
    rows_ = std::move(kept);
    // Below the title, in the report's order; a row already in place stays.
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        ReportRow* row = rows_[index];
        const int position = static_cast<int>(index) + 1;
        if (layout_->indexOf(row) == position) continue;
        layout_->removeWidget(row);
        layout_->insertWidget(position, row);
        row->show();
    }
    // Assistive tools read the rows in the order of the section's children:
    // raising each in turn puts them in the report's order (they never
    // overlap, so nothing on screen changes).
    for (ReportRow* row : rows_) row->raise();
}

QWidget* PermissionsSectionView::makeCheckingRow() {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("checkingRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(makePermissionSymbol(checkingSymbol, row), 0, Qt::AlignVCenter);
    auto* label = new QLabel(fromUtf8Text(checkingText), row);
    setTextColor(*label, OrvelColors::secondaryLabel());
    layout->addWidget(label, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    row->setAccessibleName(fromUtf8Text(checkingAccessibilityLabel));
    setAccessibleRole(*row, QAccessible::StaticText, true);
    return row;
}

void PermissionsSectionView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    // The rows stay across reports, so their symbols are drawn again here,
    // in the section's new colours (the rows get them only after it).
    const QPalette colours = palette();
    for (QLabel* symbol : findChildren<QLabel*>(QStringLiteral("symbol"))) {
        const QString name = symbol->property("symbolName").toString();
        symbol->setProperty("symbolName", QVariant());
        setPermissionSymbol(*symbol, name.toStdString(), &colours);
    }
}

void PermissionsSectionView::discard(QWidget* widget) const {
    widget->hide();
    // A fix button whose action changed the report is still on the stack.
    if (fixesRunning_ > 0) {
        widget->deleteLater();
    } else {
        delete widget;
    }
}

void PermissionsSectionView::fixRow(const std::string& id) {
    if (!report_) return;
    const auto row = std::find_if(report_->rows.begin(), report_->rows.end(),
                                  [&](const sync_model::PermissionRow& candidate) { return candidate.id == id; });
    if (row == report_->rows.end()) return;
    // A copy: the fix may replace the report it comes from.
    const sync_model::PermissionRow::Fix chosen = row->fix;
    fix(chosen);
}

void PermissionsSectionView::fix(const sync_model::PermissionRow::Fix& fix) {
    if (!onFix_) return;
    ++fixesRunning_;
    struct Done {
        int& running;
        ~Done() { --running; }
    } done{fixesRunning_};
    onFix_(fix);
}

}  // namespace orvel::orvel_menu_bar
