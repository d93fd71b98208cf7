#include "OrvelMenuBar/PermissionsView/PermissionsSectionView.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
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

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelColors;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;

// A widget of the section that announces a role of its own (the header, a
// row) and, for a leaf, speaks as one element whose children are not
// announced apart (the checking row).
class SectionAccessible final : public QAccessibleWidget {
public:
    SectionAccessible(QWidget* widget, QAccessible::Role role, bool leaf)
        : QAccessibleWidget(widget, role), leaf_(leaf) {}

    int childCount() const override { return leaf_ ? 0 : QAccessibleWidget::childCount(); }
    QAccessibleInterface* child(int index) const override {
        return leaf_ ? nullptr : QAccessibleWidget::child(index);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return leaf_ ? -1 : QAccessibleWidget::indexOfChild(child);
    }

private:
    bool leaf_;
};

// Registered before anything asks for the widget's interface, so it is the
// one the accessibility tree gives for the widget; it goes with the widget.
void setAccessibleRole(QWidget& widget, QAccessible::Role role, bool leaf) {
    QAccessible::registerAccessibleInterface(new SectionAccessible(&widget, role, leaf));
}

QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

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

// A state symbol in the 22-wide column, hidden from accessibility.
QLabel* makeSymbol(std::string_view symbol, QWidget* parent) {
    auto* label = new QLabel(parent);
    const int points = 16;
    const QColor color = parent->palette().color(QPalette::WindowText);
    QPixmap pixmap =
        QPixmap::fromImage(SymbolImages::image(symbol, points, color, parent->devicePixelRatioF()));
    label->setPixmap(pixmap);
    label->setFixedWidth(PermissionsSectionView::symbolColumnWidth);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setAccessibleName(QString());
    label->setFocusPolicy(Qt::NoFocus);
    label->setObjectName(QStringLiteral("symbol"));
    label->setProperty("symbolName", text(symbol));
    return label;
}

}  // namespace

PermissionsSectionView::PermissionsSectionView(OnFix onFix, QWidget* parent)
    : QWidget(parent), onFix_(std::move(onFix)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(10);

    titleLabel_ = new QLabel(text(title), this);
    titleLabel_->setFont(subheadlineSemibold());
    titleLabel_->setAccessibleName(text(title));
    setAccessibleRole(*titleLabel_, QAccessible::Heading, true);
    layout_->addWidget(titleLabel_, 0, Qt::AlignLeft);
    render();
}

PermissionsSectionView::~PermissionsSectionView() = default;

void PermissionsSectionView::setReport(const std::optional<sync_model::PermissionsReport>& report) {
    report_ = report;
    render();
}

void PermissionsSectionView::render() {
    if (rows_) {
        layout_->removeWidget(rows_);
        rows_->hide();
        // A fix button whose action replaced the report is still on the
        // stack: its rows go once the event loop is back.
        if (fixesRunning_ > 0) {
            rows_->deleteLater();
        } else {
            delete rows_;
        }
        rows_ = nullptr;
    }

    rows_ = new QWidget(this);
    auto* rowsLayout = new QVBoxLayout(rows_);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(10);
    if (!report_) {
        rowsLayout->addWidget(makeCheckingRow(rows_));
    } else {
        for (const auto& row : report_->rows) rowsLayout->addWidget(makeReportRow(row, rows_));
    }
    layout_->addWidget(rows_);
    rows_->show();
}

QWidget* PermissionsSectionView::makeCheckingRow(QWidget* parent) const {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("checkingRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(makeSymbol(checkingSymbol, row), 0, Qt::AlignVCenter);
    auto* label = new QLabel(text(checkingText), row);
    setTextColor(*label, OrvelColors::secondaryLabel());
    layout->addWidget(label, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    row->setAccessibleName(text(checkingAccessibilityLabel));
    setAccessibleRole(*row, QAccessible::StaticText, true);
    return row;
}

QWidget* PermissionsSectionView::makeReportRow(const sync_model::PermissionRow& permission, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QString::fromStdString(permission.id));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(makeSymbol(permission.symbolName(), row), 0, Qt::AlignTop);

    auto* texts = new QWidget(row);
    auto* textsLayout = new QVBoxLayout(texts);
    textsLayout->setContentsMargins(0, 0, 0, 0);
    textsLayout->setSpacing(2);
    auto* titleText = new QLabel(QString::fromStdString(permission.title), texts);
    titleText->setObjectName(QStringLiteral("title"));
    titleText->setWordWrap(true);
    textsLayout->addWidget(titleText);
    auto* detail = new QLabel(QString::fromStdString(permission.state.detail()), texts);
    detail->setObjectName(QStringLiteral("detail"));
    detail->setFont(OrvelType::caption());
    setTextColor(*detail, OrvelColors::secondaryLabel());
    detail->setWordWrap(true);
    textsLayout->addWidget(detail);
    // The texts take the width the button leaves, so a fix button stands at
    // the trailing edge and a row without one ends with its texts.
    layout->addWidget(texts, 1, Qt::AlignTop);
    if (const auto actionTitle = permission.actionTitle()) {
        auto* button = new QPushButton(text(*actionTitle), row);
        button->setObjectName(QStringLiteral("fix"));
        button->setFont(OrvelType::caption());
        connect(button, &QPushButton::clicked, this, [this, fix = permission.fix] { this->fix(fix); });
        layout->addWidget(button, 0, Qt::AlignTop);
    }
    row->setAccessibleName(QString::fromStdString(permission.accessibilityLabel()));
    setAccessibleRole(*row, QAccessible::Grouping, false);
    return row;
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
