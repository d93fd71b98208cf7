/*
 * Builds the sheet's widgets once in the constructor and afterwards only updates them. Everything
 * goes through render: it reads showOnboarding from the store, refreshes the texts, symbols and
 * step rows while the flag is set, and begins or ends the panel's modality when the flag and the
 * sheet disagree. Store changes reach it through a coalesced redraw, while the footer button,
 * which Escape also clicks, clears the flag and renders at once. Step rows live on between
 * redraws, matched by step identifier.
 */
#include "OrvelMenuBar/RepoListView/OnboardingSheet.hpp"

#include <QAccessible>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/AddProjectControls.hpp"
#include "OrvelMenuBar/RepoListView/PanelModality.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "OrvelMenuBar/RepoListView/SecondaryText.hpp"
#include "OrvelSyncModel/Brand.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelType;

namespace {

constexpr int onboardingRowSpacing = 10;

// A step's or a status's symbol, at the top beside a text that wraps.
QLabel* makeOnboardingSymbol(QWidget* parent, const char* name) { return makeRowSymbol(parent, name, Qt::AlignHCenter | Qt::AlignTop); }

QFrame* makeOnboardingDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    // A divider is drawing only and has nothing to read out.
    hideFromAccessibility(*line);
    return line;
}

// A caption in the secondary style that wraps instead of being cut.
QLabel* makeOnboardingCaption(QWidget* parent, const QString& text = QString()) {
    QLabel* label = makeSecondaryLabel(parent, OrvelType::caption());
    label->setText(text);
    return label;
}

void setSemibold(QLabel* label, bool semibold) {
    // Starts from the body font each time, so switching back and forth leaves nothing behind from
    // the earlier weight.
    QFont font = OrvelType::body();
    font.setWeight(semibold ? QFont::DemiBold : QFont::Normal);
    if (label->font() != font) label->setFont(font);
}

}  // namespace

std::string OnboardingSheet::headerText() { return "Get started with " + sm::Brand::productName(); }

std::string OnboardingSheet::introText() {
    return "Three steps. " + sm::Brand::productName() +
           " watches your project and versions every change automatically \u2014 no commits, no staging.";
}

std::string OnboardingSheet::driveSymbol(bool driveFound) {
    return driveFound ? "externaldrive.fill.badge.checkmark" : "externaldrive.badge.questionmark";
}

std::string OnboardingSheet::buttonTitle(bool complete) { return complete ? "Done" : "Maybe later"; }

std::string OnboardingSheet::buttonAccessibilityLabel(bool complete) {
    return complete ? "Finish onboarding" : "Dismiss onboarding for now";
}

std::string OnboardingSheet::stepAccessibilityLabel(const sm::OnboardingChecklist::Step& step) {
    return step.accessibilityLabel() + ". " + step.detail;
}

// The parameter has the member's name and is empty once moved from, so the body and its handlers
// have to say this->store. The store may be null: the sheet is then built but never presented.
OnboardingSheet::OnboardingSheet(std::shared_ptr<SyncStore> store, Environment environment, QWidget* panel)
    : QWidget(panel), store(std::move(store)), environment_(std::move(environment)) {
    setObjectName(QStringLiteral("onboarding-sheet"));
    // A child widget paints no background of its own by default, and the panel's content would
    // show through the sheet.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    setAccessibleRole(*this, QAccessible::Dialog, false);
    setAccessibleName(utf8(headerText()));
    // Hidden explicitly, since Qt otherwise shows a child together with its parent, and the sheet
    // must wait for render to present it.
    hide();

    // The content scrolls when the dropdown cannot give the sheet its whole
    // height (a short screen): every text keeps its lines and the button
    // stays within reach.
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("onboarding-scroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The body takes the width of the viewport, so the texts wrap to it; with the horizontal bar
    // off, only the height can scroll.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setBackgroundRole(QPalette::Window);
    body_ = new QWidget(scroll_);
    body_->setObjectName(QStringLiteral("onboarding-body"));
    auto* stack = new QVBoxLayout(body_);
    stack->setContentsMargins(inset, inset, inset, inset);
    stack->setSpacing(itemSpacing);

    // 1. The header.
    auto* header = new QHBoxLayout();
    header->setSpacing(6);
    QLabel* sparkles = makeOnboardingSymbol(body_, "header-symbol");
    sparkles->setAlignment(Qt::AlignCenter);
    showRowSymbol(*sparkles, "sparkles", palette().color(QPalette::WindowText));
    QLabel* title = makePlainLabel(body_, utf8(headerText()));
    title->setObjectName(QStringLiteral("header"));
    title->setFont(OrvelType::headline());
    title->setWordWrap(true);
    header->addWidget(sparkles, 0, Qt::AlignVCenter);
    header->addWidget(title, 1, Qt::AlignVCenter);
    stack->addLayout(header);

    // 2. The introduction.
    QLabel* intro = makeOnboardingCaption(body_, utf8(introText()));
    intro->setObjectName(QStringLiteral("intro"));
    stack->addWidget(intro);

    // 3. The drive line.
    auto* drive = new QHBoxLayout();
    drive->setSpacing(6);
    // The symbol and the text of this line stay empty until renderContent fills them, before the
    // sheet is first presented.
    driveSymbolLabel_ = makeOnboardingSymbol(body_, "drive-symbol");
    driveText_ = makeOnboardingCaption(body_);
    driveText_->setObjectName(QStringLiteral("drive"));
    drive->addWidget(driveSymbolLabel_, 0, Qt::AlignTop);
    drive->addWidget(driveText_, 1);
    stack->addLayout(drive);

    // 4 and 5. The checklist.
    stack->addWidget(makeOnboardingDivider(body_));
    // The rows live in a box of their own, so assistive tools read them
    // in place, between the drive line and the controls.
    stepsBox_ = new QWidget(body_);
    stepsBox_->setObjectName(QStringLiteral("onboarding-steps"));
    setAccessibleRole(*stepsBox_, QAccessible::List, false);
    stepsLayout_ = new QVBoxLayout(stepsBox_);
    stepsLayout_->setContentsMargins(0, 0, 0, 0);
    stepsLayout_->setSpacing(itemSpacing);
    stack->addWidget(stepsBox_);

    // 6. The drive and add controls, while the first step is open.
    addSection_ = new QWidget(body_);
    addSection_->setObjectName(QStringLiteral("onboarding-add"));
    setAccessibleRole(*addSection_, QAccessible::Grouping, false);
    auto* addLayout = new QVBoxLayout(addSection_);
    addLayout->setContentsMargins(0, 0, 0, 0);
    addLayout->setSpacing(itemSpacing);
    // This divider belongs to the section and not to the body, so it disappears together with the
    // controls below it.
    addLayout->addWidget(makeOnboardingDivider(addSection_));
    // Both the function and the widget it returns may be empty; the section then simply goes
    // without that control. A returned widget is expected to be a child of addSection_, which it
    // is handed as parent.
    if (environment_.encryptNewDrive) {
        if (QWidget* control = environment_.encryptNewDrive(this->store, addSection_)) addLayout->addWidget(control);
    }
    if (environment_.recoverDrive) {
        if (QWidget* control = environment_.recoverDrive(this->store, addSection_)) addLayout->addWidget(control);
    }
    addControls_ = new AddProjectControls(this->store, false, addSection_);
    addLayout->addWidget(addControls_);
    stack->addWidget(addSection_);

    // 7 and 8. The footer.
    stack->addWidget(makeOnboardingDivider(body_));
    auto* footer = new QHBoxLayout();
    completeStatus_ = new QWidget(body_);
    completeStatus_->setObjectName(QStringLiteral("complete-status"));
    // One element: the text says it all, the seal is drawing only.
    setAccessibleRole(*completeStatus_, QAccessible::StaticText, true);
    completeStatus_->setAccessibleName(QStringLiteral("You're all set"));
    auto* status = new QHBoxLayout(completeStatus_);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(6);
    QLabel* seal = makeOnboardingSymbol(completeStatus_, "complete-symbol");
    seal->setAlignment(Qt::AlignCenter);
    showRowSymbol(*seal, "checkmark.seal.fill", OrvelColors::secondaryLabel());
    QLabel* allSet = makeOnboardingCaption(completeStatus_, QStringLiteral("You're all set"));
    allSet->setObjectName(QStringLiteral("complete-text"));
    // Undoes the wrapping of the caption style, so the status stays on one line beside the button.
    allSet->setWordWrap(false);
    status->addWidget(seal, 0, Qt::AlignVCenter);
    status->addWidget(allSet, 0, Qt::AlignVCenter);
    footer->addWidget(completeStatus_, 0, Qt::AlignVCenter);
    footer->addStretch(1);
    button_ = new QPushButton(body_);
    button_->setObjectName(QStringLiteral("onboarding-dismiss"));
    button_->setAutoDefault(false);
    footer->addWidget(button_, 0, Qt::AlignVCenter);
    stack->addLayout(footer);
    stack->addStretch(1);
    // Set only now that the body has its layout, as QScrollArea requires; the scroll area owns the
    // body from here on.
    scroll_->setWidget(body_);
    frame->addWidget(scroll_);

    // Renders directly as well as changing the store, so the sheet is dismissed within the click
    // instead of at the next coalesced redraw. That redraw then finds the sheet inactive and
    // returns early.
    QObject::connect(button_, &QPushButton::clicked, this, [this] {
        if (this->store) this->store->showOnboarding.set(false);
        render();
    });

    // Has to exist before the first render, which uses modality_ without checking it.
    modality_ = std::make_unique<PanelModality>(this, panel);
    if (this->store) {
        renderRequest_ = std::make_unique<CoalescedRedraw>(this->store->runtime().main, [this] { render(); });
        storeChanges_ = renderRequest_->observe(this->store->objectWillChange);
    }
    // Presents at once if the flag is already set. onLayoutChange cannot have been assigned yet,
    // so the panel hears nothing of this first presentation and has to ask for isPresented and
    // idealHeight itself.
    render();
}

OnboardingSheet::~OnboardingSheet() {
    // Taken down from the source inwards: first the connection that requests redraws, then the
    // request that calls render, and last the modality that render uses.
    storeChanges_.reset();
    renderRequest_.reset();
    modality_.reset();
}

// Also false before the constructor has made the modality and after the destructor has dropped it.
bool OnboardingSheet::isPresented() const noexcept { return modality_ && modality_->isActive(); }

int OnboardingSheet::idealHeight(int width) const {
    QLayout* stack = body_->layout();
    // Brings the layout up to date first, so that texts or rows changed just before are counted.
    // The result includes the body's inset margins, and the outer frame adds nothing to it.
    stack->activate();
    return stack->hasHeightForWidth() ? stack->totalHeightForWidth(width) : stack->totalSizeHint().height();
}

// Four cases: flag clear and inactive does nothing, not even the callback; flag clear and active
// dismisses; flag set and inactive fills the sheet and presents it; flag set and active only
// refreshes it. The last three end in onLayoutChange.
void OnboardingSheet::render() {
    const bool shown = store && *store->showOnboarding;
    if (!shown) {
        if (!modality_->isActive()) return;
        modality_->end();
    } else {
        // Filled before it is presented, so the sheet never appears with empty or outdated texts.
        renderContent();
        if (!modality_->isActive()) present();
    }
    // What the sheet needs of the panel may have changed.
    if (onLayoutChange) onLayoutChange();
}

void OnboardingSheet::present() {
    modality_->begin();
    // With the focus inside the sheet, keys that the focused child leaves unhandled travel up to
    // keyPressEvent, which is how Escape arrives.
    button_->setFocus(Qt::OtherFocusReason);
}

// Needs a store; render calls it only after checking for one. Texts and symbols are compared
// before they are set, so a redraw without changes leaves those labels alone.
void OnboardingSheet::renderContent() {
    // An empty home counts as no drive, without looking for a folder.
    const bool driveFound = !environment_.home.empty() && driveMountFolderURL(environment_.home).has_value();
    // Everything below draws from this checklist, which carries the drive flag just looked up, so
    // the drive line, the steps and the footer agree with each other.
    const sm::OnboardingChecklist checklist = store->onboarding->withFinderDriveAvailable(driveFound);

    const QString driveText = utf8(checklist.finderDriveStatusDetail());
    if (driveText_->text() != driveText) driveText_->setText(driveText);
    const std::string symbol = driveSymbol(driveFound);
    // The name starts out empty, so the first pass always draws the symbol.
    if (driveSymbolName_ != symbol) {
        driveSymbolName_ = symbol;
        showRowSymbol(*driveSymbolLabel_, symbol, OrvelColors::secondaryLabel());
    }

    renderSteps(checklist.steps);

    const auto current = checklist.currentStep();
    // Hidden as well when there is no current step.
    addSection_->setVisible(current && current->id == "add");

    const bool complete = checklist.isComplete();
    completeStatus_->setVisible(complete);
    const QString title = utf8(buttonTitle(complete));
    if (button_->text() != title) button_->setText(title);
    button_->setAccessibleName(utf8(buttonAccessibilityLabel(complete)));
}

// Makes an empty row: renderSteps fills in the texts and the symbol and puts the widget into the
// layout. The widgets belong to stepsBox_, and StepRow holds plain pointers, so copying a row does
// not copy its widgets.
OnboardingSheet::StepRow OnboardingSheet::makeRow(const std::string& id) {
    StepRow row;
    row.id = id;
    row.widget = new QWidget(stepsBox_);
    row.widget->setObjectName(QStringLiteral("step"));
    setAccessibleRole(*row.widget, QAccessible::ListItem, true);
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(onboardingRowSpacing);
    row.symbol = makeOnboardingSymbol(row.widget, "symbol");
    line->addWidget(row.symbol, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    row.title = makePlainLabel(row.widget);
    row.title->setObjectName(QStringLiteral("title"));
    row.title->setWordWrap(true);
    row.detail = makeOnboardingCaption(row.widget);
    row.detail->setObjectName(QStringLiteral("detail"));
    texts->addWidget(row.title);
    texts->addWidget(row.detail);
    line->addLayout(texts, 1);
    return row;
}

// Reuses the rows whose identifier is still there, makes the new ones and deletes the rest. With
// rows a, b, c and steps b, d, b, row b is kept, d is made, the second b is skipped, and a and c
// are deleted.
void OnboardingSheet::renderSteps(const std::vector<sm::OnboardingChecklist::Step>& steps) {
    std::vector<StepRow> next;
    next.reserve(steps.size());
    for (const auto& step : steps) {
        // Rows are keyed by the step's identifier; a repeated one is drawn once.
        if (std::any_of(next.begin(), next.end(), [&](const StepRow& row) { return row.id == step.id; })) continue;
        auto found = std::find_if(rows_.begin(), rows_.end(), [&](const StepRow& row) { return row.id == step.id; });
        StepRow row;
        if (found != rows_.end()) {
            row = *found;
            // Taking each reused row out leaves in rows_ just those whose step is gone, which the
            // loop after this one deletes.
            rows_.erase(found);
        } else {
            row = makeRow(step.id);
        }
        const QString title = utf8(step.title);
        if (row.title->text() != title) row.title->setText(title);
        // An open step stands out in semibold; a finished one falls back to the normal weight.
        setSemibold(row.title, !step.done);
        const QString detail = utf8(step.detail);
        if (row.detail->text() != detail) row.detail->setText(detail);
        const std::string symbol = step.done ? "checkmark.circle.fill" : "circle";
        // Comparing the name is enough for the colour too, since both follow from step.done. A new
        // row has no name yet and is therefore drawn.
        if (row.symbolName != symbol) {
            row.symbolName = symbol;
            showRowSymbol(*row.symbol, symbol, step.done ? OrvelColors::onboardingDone() : OrvelColors::secondaryLabel());
        }
        const QString name = utf8(stepAccessibilityLabel(step));
        if (row.widget->accessibleName() != name) row.widget->setAccessibleName(name);
        next.push_back(row);
    }
    // Deleting a widget also takes it out of its layout and deletes its labels with it.
    for (const StepRow& gone : rows_) delete gone.widget;
    rows_ = std::move(next);
    // The checklist's order.
    for (const StepRow& row : rows_) stepsLayout_->removeWidget(row.widget);
    // addWidget appends, so with every row taken out first, adding them in turn gives the
    // checklist's order even when kept rows have moved.
    for (const StepRow& row : rows_) {
        stepsLayout_->addWidget(row.widget);
        // A new widget counts as hidden until it is shown, and a layout gives hidden widgets no
        // room. The onLayoutChange call at the end of the same render may ask for idealHeight,
        // which would then miss the row.
        row.widget->show();
    }
}

void OnboardingSheet::keyPressEvent(QKeyEvent* event) {
    // Escape is the footer button's, whichever child has the focus.
    if (isPresented() && event->key() == Qt::Key_Escape &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // Goes through the button so that Escape and a click share one handler. Escape from a
        // keypad counts too, but with Shift or another modifier it takes the default path below.
        button_->click();
        // Accepted, so the key does not travel on to the panel: a popup closes on Escape by
        // default, and only the sheet should go.
        event->accept();
        return;
    }
    // The default handler ignores keys it has no use for, which passes them on to the parent.
    QWidget::keyPressEvent(event);
}

}  // namespace orvel::orvel_menu_bar
