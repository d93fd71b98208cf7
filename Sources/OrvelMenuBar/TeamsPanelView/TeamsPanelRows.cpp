/*
 * Draws the teams panel's rows and labels and keeps their colours and texts current. Colours are
 * kept on the widgets as tokens in dynamic properties, so one walk over a widget tree can resolve
 * them afresh and redraw texts, symbols and icons. Outside names go through a label that holds the
 * full text apart from the broken or shortened text it shows, and refits when its text, width or
 * font changes. The error, failure and folder rows are built once in their constructors and filled
 * by later calls that leave unchanged texts alone.
 */
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelRows.hpp"

#include <QApplication>
#include <QEvent>
#include <QMetaObject>
#include <QFontMetrics>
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
#include <QTextLayout>
#include <QTextOption>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>
#include <vector>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSpacing.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/SecondaryText.hpp"
#include "OrvelMenuBar/TeamsPanelView/TeamsPanelCopy.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelColor;
using orvel_design::OrvelColors;
using orvel_design::OrvelSpacing;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;

namespace {

constexpr int teamRowSpacing = static_cast<int>(OrvelSpacing::s);
constexpr int nameSpacing = static_cast<int>(OrvelSpacing::xs);
constexpr int badgeSpacing = static_cast<int>(OrvelSpacing::xxs);
constexpr int teamRowLineSpacing = static_cast<int>(OrvelSpacing::hairline);
constexpr int teamRowSymbolPoints = 14;
constexpr int teamRowBadgePoints = 11;
constexpr int teamRowProgressSide = 8;

// The dynamic properties that keep a widget's tokens.
constexpr const char* colorTokenProperty = "colorToken";
constexpr const char* symbolTokenProperty = "symbolToken";
constexpr const char* iconTokenProperty = "iconToken";

QString fixedText(std::string_view fixed) { return utf8(fixed); }

// The role is stored, not the resolved colour, so the colour can be worked out again later.
// tokenFrom is the inverse, and the two must agree on the int form.
QVariant tokenValue(OrvelColor token) { return static_cast<int>(token.role()); }

std::optional<OrvelColor> tokenFrom(const QVariant& value) {
    // Validity marks a missing token, not the number, so a role whose value is 0 still comes back
    // as a token.
    if (!value.isValid()) return std::nullopt;
    return OrvelColor(static_cast<OrvelColor::Role>(value.toInt()));
}

// Starts from the widget's own palette so that its other roles survive. The palette receives a
// plain colour that does not follow the token by itself, which is why reapplyColorTokens calls
// this again.
void paintTexts(QWidget& widget, OrvelColor token) {
    const QColor color = token.resolved();
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget.setPalette(palette);
}

// Reads the symbol's name and size back from the label's properties, so both must be set before
// the first call. The pixmap is rendered for the label's present device pixel ratio.
void drawTeamsSymbol(QLabel& label, OrvelColor token) {
    const QString symbol = label.property("symbolName").toString();
    const int points = label.property("symbolPoints").toInt();
    label.setPixmap(QPixmap::fromImage(
        SymbolImages::image(symbol.toStdString(), points, token.resolved(), label.devicePixelRatioF())));
}

void drawIcon(QAbstractButton& button) {
    const std::string symbol = button.property("symbolName").toString().toStdString();
    const auto token = tokenFrom(button.property(iconTokenProperty));
    // Without a token the icon is asked for with an invalid QColor, which stands for "no colour
    // given".
    button.setIcon(SymbolImages::icon(symbol, token ? token->resolved() : QColor()));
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
                // Accepting the event and returning true together end its journey: the field emits
                // no returnPressed, and the key does not climb to a parent, where a dialog would
                // press its default button. Other keys, and all events but key presses, go on as
                // usual.
                event->accept();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

void setColorToken(QWidget& widget, OrvelColor token) {
    // Both steps belong together: the property lets reapplyColorTokens find the widget later, and
    // the painting makes the colour show now. A colour set only through the palette would not be
    // renewed.
    widget.setProperty(colorTokenProperty, tokenValue(token));
    paintTexts(widget, token);
}

std::optional<OrvelColor> colorTokenOf(const QWidget& widget) { return tokenFrom(widget.property(colorTokenProperty)); }

QLabel* makeTeamsSecondaryLabel(QWidget* parent, const QFont& font, bool wraps) {
    QLabel* label = makeSecondaryLabel(parent, font, wraps);
    setColorToken(*label, OrvelColors::secondaryText);
    return label;
}

QLabel* makeTeamsSymbol(QWidget* parent, std::string_view symbol, OrvelColor token, int points, int width) {
    auto* label = new QLabel(parent);
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignCenter);
    hideFromAccessibility(*label);
    // The three properties come before the drawing, which reads the name and size from them. The
    // token is kept under its own key, so that a label can carry a text colour and a symbol colour
    // independently.
    label->setProperty("symbolName", fixedText(symbol));
    label->setProperty("symbolPoints", points);
    label->setProperty(symbolTokenProperty, tokenValue(token));
    drawTeamsSymbol(*label, token);
    return label;
}

std::optional<OrvelColor> symbolTokenOf(const QLabel& label) { return tokenFrom(label.property(symbolTokenProperty)); }

void setTeamsIcon(QAbstractButton& button, std::string_view symbol, std::optional<OrvelColor> token) {
    button.setProperty("symbolName", fixedText(symbol));
    // An invalid QVariant removes a dynamic property, so passing no token also clears one set
    // earlier. reapplyColorTokens then leaves this button's icon alone.
    button.setProperty(iconTokenProperty, token ? tokenValue(*token) : QVariant());
    drawIcon(button);
}

void reapplyColorTokens(QWidget& root) {
    // findChildren searches all levels below the root but does not return the root itself, so the
    // list starts with it.
    std::vector<QWidget*> widgets{&root};
    for (QWidget* child : root.findChildren<QWidget*>()) widgets.push_back(child);
    for (QWidget* widget : widgets) {
        // The three checks are independent because one widget may hold more than one kind of
        // token, such as a button with both a text colour and an icon colour. Widgets without
        // tokens are left untouched.
        if (const auto token = colorTokenOf(*widget)) paintTexts(*widget, *token);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (const auto token = symbolTokenOf(*label)) drawTeamsSymbol(*label, *token);
        }
        if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->property(iconTokenProperty).isValid()) {
            drawIcon(*button);
        }
    }
}

// The field owns the filter, which is deleted with it. Each call installs a further filter, so one
// call per field is enough.
void keepReturnInField(QLineEdit& field) { field.installEventFilter(new ReturnKeeper(&field)); }

void setLabelText(QLabel& label, const QString& value) {
    // Setting the text makes a QLabel update its geometry and repaint, so an equal value is
    // skipped.
    if (label.text() != value) label.setText(value);
}

// MARK: name label

TeamsNameLabel::TeamsNameLabel(Fit fit, QWidget* parent) : QLabel(parent), fit_(fit) {
    // Outside text: never markup, never a link.
    setTextFormat(Qt::PlainText);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setWordWrap(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Layouts ask for heightForWidth only when the size policy says so. The two cutting fits stay
    // on one line, and their height does not depend on the width.
    policy.setHeightForWidth(fit_ == Fit::wrap);
    setSizePolicy(policy);
}

void TeamsNameLabel::setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    // The accessible name carries the whole text, so a name cut on screen is still read in full.
    if (accessibleName() != full_) setAccessibleName(full_);
    refit();
    updateGeometry();
}

// Breaks the full text into the lines that fit the width. refit draws these lines and
// heightForWidth counts them, so the drawn text and the reserved height come from the same breaks.
// An empty text gives one empty line, and a trailing line break adds another.
QStringList TeamsNameLabel::lines(int width) const {
    QStringList shown;
    // A line break of the text itself starts a line; each paragraph wraps
    // between words, or anywhere in a word wider than the line.
    for (const QString& paragraph : full_.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        bool any = false;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // Before the first layout the width can be zero, or negative once margins are taken
            // off. It is raised to 1, at which words break between characters.
            line.setLineWidth(std::max(1, width));
            QString part = paragraph.mid(line.textStart(), line.textLength());
            // The blanks a line was broken after draw nothing.
            while (!part.isEmpty() && part.back().isSpace() &&
                   line.textStart() + line.textLength() < paragraph.size()) {
                part.chop(1);
            }
            shown.append(part);
            any = true;
        }
        layout.endLayout();
        // Each paragraph adds at least one entry, so an empty one still takes up a line.
        if (!any) shown.append(QString());
    }
    return shown;
}

int TeamsNameLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics(font());
    const qsizetype count =
        fit_ == Fit::wrap ? std::max<qsizetype>(1, lines(width - margins.left() - margins.right()).size()) : 1;
    // The first line takes its full text height and each further one adds the line spacing. Three
    // lines with a text height of 16 and a spacing of 15 need 2 * 15 + 16 = 46, plus the margins.
    return static_cast<int>(count - 1) * metrics.lineSpacing() + orvel_design::textLineHeight(metrics) +
           margins.top() + margins.bottom();
}

QSize TeamsNameLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    // The text adds nothing to the minimum width, so a layout can squeeze the label below its text
    // and let refit cut or wrap it. The height never goes below one line.
    return {margins.left() + margins.right(),
            orvel_design::textLineHeight(QFontMetrics(font())) + margins.top() + margins.bottom()};
}

QSize TeamsNameLabel::sizeHint() const {
    // As wide as the text unbroken; wrapping, as high as the lines it takes
    // at the width it was given last.
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString& paragraph : full_.split(QLatin1Char('\n'))) {
        widest = std::max(widest, metrics.horizontalAdvance(paragraph));
    }
    const QMargins margins = contentsMargins();
    // The added pixel keeps the hint slightly wider than the measured text.
    const int width = widest + margins.left() + margins.right() + 1;
    // With 300 wanted and 120 given last, the hint keeps the width of 300 but takes its height
    // from the lines needed at 120. Before the first resize there is no given width, and the
    // wanted one serves for both.
    const int laidOut = givenWidth_ > 0 ? std::min(width, givenWidth_) : width;
    return {width, heightForWidth(laidOut)};
}

void TeamsNameLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // Measured at the old width, before the next line overwrites it. On the first resize it is -1,
    // which no real height equals, so a wrapping label then posts an update.
    const int before = givenWidth_ > 0 ? heightForWidth(givenWidth_) : -1;
    givenWidth_ = width();
    refit();
    // More or fewer lines at the new width: the layouts around ask again,
    // once the pass that gave the width has ended.
    if (fit_ == Fit::wrap && heightForWidth(givenWidth_) != before && !geometryPosted_) {
        // The flag folds several resizes into one queued update. It is cleared before
        // updateGeometry, so a resize that follows from the update can post again. The label is
        // the context object of the call, so the call is dropped if the label is deleted first.
        geometryPosted_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                geometryPosted_ = false;
                updateGeometry();
            },
            Qt::QueuedConnection);
    }
}

void TeamsNameLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new font changes both the line breaks and the measures, so the shown text and the size
    // hints are worked out again. Setting the font after the text therefore works too.
    if (event->type() == QEvent::FontChange) {
        refit();
        updateGeometry();
    }
}

// Derives the drawn text from full_ and the present width, never from the text already shown, so a
// label that grows wider gets back what was cut. full_ itself stays as it was.
void TeamsNameLabel::refit() {
    const int width = contentsRect().width();
    QString shown;
    if (fit_ == Fit::wrap) {
        shown = lines(width).join(QLatin1Char('\n'));
    } else {
        QString oneLine = full_;
        // A cut name is drawn on one line, so its line breaks become spaces before it is measured
        // and shortened.
        oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
        shown = orvel_design::elidedText(QFontMetrics(font()), oneLine,
                                         fit_ == Fit::cutAtEnd ? Qt::ElideRight : Qt::ElideMiddle, std::max(0, width));
    }
    // Without this check each refit would set the text again and make the layouts ask for the size
    // anew, even when nothing had changed.
    if (text() != shown) setText(shown);
}

// MARK: progress row

TeamsProgressRow::TeamsProgressRow(std::string_view message, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(teamRowSpacing);
    auto* indicator = new QProgressBar(this);
    indicator->setObjectName(QStringLiteral("progress-indicator"));
    // An equal minimum and maximum of 0 puts a QProgressBar into its busy state, which shows
    // activity without a percentage.
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(teamRowProgressSide * 3, teamRowProgressSide);
    // The bar is hidden from assistive tools, and the row itself carries the message as its
    // accessible name.
    hideFromAccessibility(*indicator);
    layout->addWidget(indicator, 0, Qt::AlignVCenter);
    message_ = makeTeamsSecondaryLabel(this, OrvelType::caption());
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
    layout->setSpacing(teamRowSpacing);
    auto* symbol = makeTeamsSymbol(this, OrvelSymbols::attention, OrvelColors::critical, teamRowBadgePoints, teamRowBadgePoints + 2);
    symbol->setObjectName(QStringLiteral("error-symbol"));
    // Aligned to the top so that the symbol stays beside the first line when a long message wraps.
    layout->addWidget(symbol, 0, Qt::AlignTop);
    message_ = makePlainLabel(this);
    message_->setObjectName(QStringLiteral("error-message"));
    message_->setFont(OrvelType::caption());
    message_->setWordWrap(true);
    setColorToken(*message_, OrvelColors::critical);
    layout->addWidget(message_, 1);
    setAccessibleRole(*this, QAccessible::StaticText, true);
}

void TeamsErrorLabel::setMessage(const std::string& message) {
    const QString shown = utf8(message);
    setLabelText(*message_, shown);
    // The name is set on the row, not on the inner label, since the row is what takes the static
    // text role.
    if (accessibleName() != shown) setAccessibleName(shown);
}

// MARK: failure row

TeamsFailureRow::TeamsFailureRow(std::function<void()> retry, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(teamRowSpacing);
    error_ = new TeamsErrorLabel(this);
    error_->setObjectName(QStringLiteral("failure-message"));
    layout->addWidget(error_, 1, Qt::AlignTop);
    retry_ = new QPushButton(fixedText(TeamsPanelCopy::retry), this);
    retry_->setObjectName(QStringLiteral("retry"));
    // In a dialog an auto-default button can be pressed by Return, so this is turned off.
    retry_->setAutoDefault(false);
    layout->addWidget(retry_, 0, Qt::AlignTop);
    // The callback is moved into the connection and lives as long as that does. An empty one makes
    // a click do nothing.
    connect(retry_, &QPushButton::clicked, this, [retry = std::move(retry)] {
        if (retry) retry();
    });
    setAccessibleRole(*this, QAccessible::Grouping, false);
}

void TeamsFailureRow::present(const std::string& message, bool busy) {
    error_->setMessage(message);
    // Retry cannot be clicked while busy is true. Each call sets this anew, so the caller must
    // present the row again once the work ends.
    retry_->setEnabled(!busy);
}

// MARK: folder row

TeamsFolderRow::TeamsFolderRow(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("folder-row"));
    setFocusPolicy(Qt::StrongFocus);
    // A plain button: drawn on the window, not as a button face, so its
    // texts take the window's text roles (and their tokens).
    setBackgroundRole(QPalette::Window);
    setForegroundRole(QPalette::WindowText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(teamRowSpacing);

    symbol_ = makeTeamsSymbol(this, OrvelSymbols::folder, OrvelColors::accent, teamRowSymbolPoints);
    symbol_->setObjectName(QStringLiteral("folder-symbol"));
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);

    auto* lines = new QVBoxLayout;
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(teamRowLineSpacing);
    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(nameSpacing);
    name_ = new TeamsNameLabel(TeamsNameLabel::Fit::cutAtEnd, this);
    name_->setObjectName(QStringLiteral("folder-name"));
    name_->setFont(OrvelType::body());
    top->addWidget(name_, 0, Qt::AlignVCenter);
    // The "Shared" badge: its symbol and title, both in the secondary
    // text colour.
    auto* badge = new QHBoxLayout;
    badge->setContentsMargins(0, 0, 0, 0);
    badge->setSpacing(badgeSpacing);
    sharedSymbol_ =
        makeTeamsSymbol(this, OrvelSymbols::teams, OrvelColors::secondaryText, teamRowBadgePoints, teamRowBadgePoints + 2);
    sharedSymbol_->setObjectName(QStringLiteral("shared-symbol"));
    badge->addWidget(sharedSymbol_, 0, Qt::AlignVCenter);
    shared_ = makePlainLabel(this, fixedText(TeamsPanelCopy::shared));
    shared_->setObjectName(QStringLiteral("shared"));
    shared_->setFont(OrvelType::caption2());
    setColorToken(*shared_, OrvelColors::secondaryText);
    badge->addWidget(shared_, 0, Qt::AlignVCenter);
    top->addLayout(badge);
    // The stretch takes the spare width, so the badge stays next to a short name instead of moving
    // to the far edge. When space is tight, the name gives way and is cut at its end.
    top->addStretch(1);
    lines->addLayout(top);
    subtitle_ = makeTeamsSecondaryLabel(this, OrvelType::caption(), false);
    subtitle_->setObjectName(QStringLiteral("folder-subtitle"));
    lines->addWidget(subtitle_);
    layout->addLayout(lines, 1);

    chevron_ = makeTeamsSymbol(this, "chevron.right", OrvelColors::secondaryText, teamRowBadgePoints, teamRowBadgePoints + 2);
    chevron_->setObjectName(QStringLiteral("chevron"));
    chevron_->hide();
    layout->addWidget(chevron_, 0, Qt::AlignVCenter);

    // Clicks anywhere on the row, its labels included, are the row's.
    for (QLabel* label : findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleSelectableButton(*this);
}

void TeamsFolderRow::present(const sm::SharedFolderSummary& folder, bool selected) {
    folderId_ = folder.folderId;
    // drawn_ covers the first call, when the values to show may equal the initial ones and the row
    // would otherwise stay unfilled. folderId_ is set before this return, so it is current in
    // either case.
    if (drawn_ && shown_ == folder && selected_ == selected) return;
    drawn_ = true;
    shown_ = folder;
    // Compared before selected_ is overwritten.
    const bool selectionChanged = selected_ != selected;
    selected_ = selected;
    name_->setFullText(utf8(folder.name));
    setLabelText(*subtitle_, utf8(TeamsPanelCopy::folderSubtitle(folder)));
    const QString label = utf8(TeamsPanelCopy::folderLabel(folder));
    if (accessibleName() != label) setAccessibleName(label);
    chevron_->setVisible(selected);
    setAccessibleSelected(*this, selected);
    // The labels repaint themselves when their texts change. The row paints only the selection
    // fill and the focus frame, so it needs a repaint of its own when the selection changes.
    if (selectionChanged) update();
}

// Paints what lies behind the child labels: a translucent rounded fill in the accent colour when
// selected, and the style's focus frame when the row has the keyboard focus. An unselected row
// without focus draws nothing here. The accent is resolved at each paint, so this fill needs no
// stored token.
void TeamsFolderRow::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    if (selected_) {
        QColor fill = OrvelColors::accent.resolved(palette());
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
