#include "OrvelMenuBar/TeamsPanelView/TeamsPanelRows.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QVBoxLayout>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/SecondaryText.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelCopy.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;

namespace {

constexpr int rowSpacing = 6;
constexpr int symbolPoints = 14;
constexpr int badgePoints = 11;
constexpr int progressSide = 8;

QString fixedText(std::string_view fixed) { return utf8(fixed); }

void setColor(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget.setPalette(palette);
}

void drawSymbol(QLabel& label, std::string_view symbol, const QColor& color, int points) {
    label.setPixmap(QPixmap::fromImage(SymbolImages::image(symbol, points, color, label.devicePixelRatioF())));
    label.setProperty("symbolName", fixedText(symbol));
    label.setProperty("symbolColor", color);
}

// Swallows Return and Enter before the field sees them.
class ReturnKeeper final : public QObject {
public:
    explicit ReturnKeeper(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                event->accept();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

QLabel* makeTeamsSymbol(QWidget* parent, std::string_view symbol, const QColor& color, int points, int width) {
    auto* label = new QLabel(parent);
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignCenter);
    hideFromAccessibility(*label);
    drawSymbol(*label, symbol, color, points);
    return label;
}

void keepReturnInField(QLineEdit& field) { field.installEventFilter(new ReturnKeeper(&field)); }

void setLabelText(QLabel& label, const QString& value) {
    if (label.text() != value) label.setText(value);
}

// MARK: progress row

TeamsProgressRow::TeamsProgressRow(std::string_view message, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(rowSpacing);
    auto* indicator = new QProgressBar(this);
    indicator->setObjectName(QStringLiteral("progress-indicator"));
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(progressSide * 3, progressSide);
    hideFromAccessibility(*indicator);
    layout->addWidget(indicator, 0, Qt::AlignVCenter);
    message_ = makeSecondaryLabel(this, OrvelType::caption());
    message_->setObjectName(QStringLiteral("progress-message"));
    message_->setText(fixedText(message));
    layout->addWidget(message_, 1, Qt::AlignVCenter);
    setAccessibleRole(*this, QAccessible::StaticText, true);
    setAccessibleName(fixedText(message));
}

// MARK: error label

TeamsErrorLabel::TeamsErrorLabel(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(rowSpacing);
    auto* symbol = makeTeamsSymbol(this, OrvelSymbols::warning, OrvelColors::systemRed(), badgePoints, badgePoints + 2);
    symbol->setObjectName(QStringLiteral("error-symbol"));
    layout->addWidget(symbol, 0, Qt::AlignTop);
    message_ = makePlainLabel(this);
    message_->setObjectName(QStringLiteral("error-message"));
    message_->setFont(OrvelType::caption());
    message_->setWordWrap(true);
    setColor(*message_, OrvelColors::systemRed());
    layout->addWidget(message_, 1);
    setAccessibleRole(*this, QAccessible::StaticText, true);
}

void TeamsErrorLabel::setMessage(const std::string& message) {
    const QString shown = utf8(message);
    setLabelText(*message_, shown);
    if (accessibleName() != shown) setAccessibleName(shown);
}

// MARK: failure row

TeamsFailureRow::TeamsFailureRow(std::function<void()> retry, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(rowSpacing);
    error_ = new TeamsErrorLabel(this);
    error_->setObjectName(QStringLiteral("failure-message"));
    layout->addWidget(error_, 1, Qt::AlignTop);
    retry_ = new QPushButton(fixedText(TeamsPanelCopy::retry), this);
    retry_->setObjectName(QStringLiteral("retry"));
    retry_->setAutoDefault(false);
    layout->addWidget(retry_, 0, Qt::AlignTop);
    connect(retry_, &QPushButton::clicked, this, [retry = std::move(retry)] {
        if (retry) retry();
    });
    setAccessibleRole(*this, QAccessible::Grouping, false);
}

void TeamsFailureRow::present(const std::string& message, bool busy) {
    error_->setMessage(message);
    retry_->setEnabled(!busy);
}

// MARK: folder row

TeamsFolderRow::TeamsFolderRow(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("folder-row"));
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(rowSpacing);

    symbol_ = makeTeamsSymbol(this, OrvelSymbols::folder, OrvelColors::systemBlue(), symbolPoints);
    symbol_->setObjectName(QStringLiteral("folder-symbol"));
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);

    auto* lines = new QVBoxLayout;
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(1);
    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(4);
    name_ = makePlainLabel(this);
    name_->setObjectName(QStringLiteral("folder-name"));
    name_->setFont(OrvelType::body());
    top->addWidget(name_, 0, Qt::AlignVCenter);
    // The "Shared" badge: its symbol and title, both in the secondary
    // text colour.
    auto* badge = new QHBoxLayout;
    badge->setContentsMargins(0, 0, 0, 0);
    badge->setSpacing(2);
    sharedSymbol_ =
        makeTeamsSymbol(this, "person.2", OrvelColors::secondaryLabel(), badgePoints, badgePoints + 2);
    sharedSymbol_->setObjectName(QStringLiteral("shared-symbol"));
    badge->addWidget(sharedSymbol_, 0, Qt::AlignVCenter);
    shared_ = makePlainLabel(this, fixedText(TeamsPanelCopy::shared));
    shared_->setObjectName(QStringLiteral("shared"));
    shared_->setFont(OrvelType::caption2());
    setColor(*shared_, OrvelColors::secondaryLabel());
    badge->addWidget(shared_, 0, Qt::AlignVCenter);
    top->addLayout(badge);
    top->addStretch(1);
    lines->addLayout(top);
    subtitle_ = makeSecondaryLabel(this, OrvelType::caption(), false);
    subtitle_->setObjectName(QStringLiteral("folder-subtitle"));
    lines->addWidget(subtitle_);
    layout->addLayout(lines, 1);

    chevron_ = makeTeamsSymbol(this, "chevron.right", OrvelColors::secondaryLabel(), badgePoints, badgePoints + 2);
    chevron_->setObjectName(QStringLiteral("chevron"));
    chevron_->hide();
    layout->addWidget(chevron_, 0, Qt::AlignVCenter);

    // Clicks anywhere on the row, its labels included, are the row's.
    for (QLabel* label : findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleSelectableButton(*this);
}

void TeamsFolderRow::present(const sm::SharedFolderSummary& folder, bool selected) {
    folderId_ = folder.folderId;
    if (drawn_ && shown_ == folder && selected_ == selected) return;
    drawn_ = true;
    shown_ = folder;
    const bool selectionChanged = selected_ != selected;
    selected_ = selected;
    setLabelText(*name_, utf8(folder.name));
    setLabelText(*subtitle_, utf8(TeamsPanelCopy::folderSubtitle(folder)));
    const QString label = utf8(TeamsPanelCopy::folderLabel(folder));
    if (accessibleName() != label) setAccessibleName(label);
    chevron_->setVisible(selected);
    setAccessibleSelected(*this, selected);
    if (selectionChanged) update();
}

void TeamsFolderRow::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    if (selected_) {
        QColor fill = OrvelColors::systemBlue();
        fill.setAlphaF(static_cast<float>(selectedOpacity));
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(shape, fill);
    }
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

}  // namespace orvel::orvel_menu_bar
