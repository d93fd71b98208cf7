/*
 * Shows one enrollment flow as a panel with two faces, one for the joining Mac and one for the
 * holder, of which the flow's role picks the visible one. User input goes one way: clicks and
 * edits call the flow. The flow's values come back through subscriptions that ask for a coalesced
 * redraw, and render then sets the widgets from the flow's current state. Counters of writes still
 * under way keep a redraw from undoing what the user has just typed or chosen. Operations hold the
 * flow themselves, so they can outlast the panel.
 */
#include "OrvelMenuBar/EncryptDriveView/AddThisMacView.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextOption>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"

namespace orvel::orvel_menu_bar {

namespace {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelType;
using TextStyle = OrvelType::Style;
using Pasteboard = platform::workspace::Pasteboard;

// Shared by the symbol rows and the role picker's row, so a change moves both.
constexpr int addMacSymbolSpacing = 6;

using widget_helpers::makeStack;

// Decides only whether a button is enabled: a field holding just spaces or line breaks counts as
// empty. The pasted text itself goes to the flow untrimmed.
bool isBlank(const std::string& value) { return sm::trimWhitespaceAndNewlines(value).empty(); }

// A single-line field for a code pasted from the other Mac.
QLineEdit* makeCodeField(QWidget* parent, std::string_view placeholder, std::string_view spoken, const char* name) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    field->setPlaceholderText(utf8(placeholder));
    // Set apart from the placeholder, which disappears from view once the field holds text.
    field->setAccessibleName(utf8(spoken));
    field->setFrame(true);
    setTextStyle(*field, TextStyle::monoCaption);
    return field;
}

using widget_helpers::makeButton;

}  // namespace

// A text beside its symbol, one element named by the text, which wraps.
class AddThisMacView::SymbolText final : public QWidget {
public:
    SymbolText(std::string_view symbol, TextStyle style, bool secondary, const char* name, QWidget* parent)
        : QWidget(parent) {
        setObjectName(QString::fromLatin1(name));
        // The row speaks as one element, so setText must keep its accessible name equal to the
        // label's text.
        setAccessibleRole(*this, QAccessible::StaticText, true);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(addMacSymbolSpacing);
        const QFont& font = OrvelType::font(style);
        symbol_ = new SymbolLabel(symbol, OrvelColors::primaryText, symbolPointsFor(font), 0, this);
        // A secondary label is secondary as a whole, its symbol too.
        if (secondary) symbol_->useSecondaryStyle();
        row->addWidget(symbol_, 0, Qt::AlignTop);
        // The label takes the spare width and wraps, while the symbol stays level with its first
        // line.
        label_ = makeWrappingLabel(this, font);
        label_->setObjectName(QStringLiteral("text"));
        if (secondary) {
            setSecondaryTextStyle(*label_, style);
        } else {
            setTextStyle(*label_, style);
        }
        row->addWidget(label_, 1);
    }

    void setText(const QString& shown) {
        // Redraws come often with the same text; skipping equal values spares a new layout and,
        // below, a repeated name change for assistive technologies.
        if (label_->text() != shown) label_->setText(shown);
        if (accessibleName() != shown) setAccessibleName(shown);
    }

    SymbolLabel* symbol() const noexcept { return symbol_; }
    QLabel* label() const noexcept { return label_; }

private:
    SymbolLabel* symbol_ = nullptr;
    QLabel* label_ = nullptr;
};

// A code created on this Mac: its title, the code in a text the user can
// select and scroll but not change, and "Copy".
class AddThisMacView::CodeBlock final : public QWidget {
public:
    CodeBlock(std::string_view codeTitle, AddThisMacView& view, const char* name, QWidget* parent)
        : QWidget(parent), title_(codeTitle) {
        setObjectName(QString::fromLatin1(name));
        auto* stack = makeStack(this, codeSpacing);
        titleLabel_ = makeSecondaryCaption(this, TextStyle::caption, "code-title", false);
        titleLabel_->setText(utf8(codeTitle));
        stack->addWidget(titleLabel_);

        code_ = new QPlainTextEdit(this);
        code_->setObjectName(QStringLiteral("code"));
        code_->setReadOnly(true);
        code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Without this, Tab would be taken by the text box and keyboard users could not move on to
        // the copy button.
        code_->setTabChangesFocus(true);
        // A code may have no spaces to break at, so lines break at any character instead of
        // running off to the side.
        code_->setWordWrapMode(QTextOption::WrapAnywhere);
        // A code longer than the box scrolls inside it.
        code_->setFixedHeight(codeMinimumHeight);
        code_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setTextStyle(*code_, TextStyle::monoCaption);
        stack->addWidget(code_);

        copy_ = makeButton(this, copyTitle, "copy");
        copy_->setAccessibleName(utf8(copyAccessibleName(codeTitle)));
        // Copies shown_, the code exactly as the flow gave it, and not the box's text, in which
        // characters that cannot be drawn may have been replaced. Capturing view by reference
        // holds because the block sits inside one of the view's own panels and is deleted with it.
        connect(copy_, &QPushButton::clicked, this, [this, &view] { view.copyCode(shown_); });
        stack->addWidget(copy_, 0, Qt::AlignLeft);
    }

    void setCode(const std::string& code) {
        // setPlainText drops the selection and the scroll position, so a redraw with an unchanged
        // code must not reach it. An empty code on the first render also stops here; the block is
        // hidden then.
        if (code == shown_) return;
        shown_ = code;
        code_->setPlainText(utf8(code));
        code_->setAccessibleName(utf8(codeAccessibleName(title_, code)));
    }

    const std::string& code() const noexcept { return shown_; }
    QLabel* titleLabel() const noexcept { return titleLabel_; }
    QPlainTextEdit* codeText() const noexcept { return code_; }
    QPushButton* copyButton() const noexcept { return copy_; }

private:
    std::string title_;
    // The last code given to setCode, both the value to compare with and the source for copying.
    std::string shown_;
    QLabel* titleLabel_ = nullptr;
    QPlainTextEdit* code_ = nullptr;
    QPushButton* copy_ = nullptr;
};

// The store must not be null, as its client and runtime are used at once. The flow is made from
// the members store and repo, not from the parameters, which have been moved from by then; the
// class must therefore declare both members before flow.
AddThisMacView::AddThisMacView(std::shared_ptr<SyncStore> storeIn, sm::RepoStatus repoIn,
                               std::shared_ptr<Pasteboard> pasteboard, QWidget* parent)
    : QWidget(parent),
      store(std::move(storeIn)),
      repo(std::move(repoIn)),
      flow(sm::AddThisMacFlow::create(repo.localPath, store->client, store->runtime().main,
                                      store->runtime().background)),
      pasteboard_(std::move(pasteboard)) {
    setObjectName(QStringLiteral("add-this-mac"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(padding, padding, padding, padding);
    stack->setSpacing(spacing);

    // The back row, then the title with its symbol.
    header_ = new OverlayHeader(std::string(title), std::string(titleSymbol), OverlayHeader::backToList(store), this);
    setTextStyle(*header_->titleLabel(), TextStyle::headline);
    // The back row and the title are two items of the panel's stack, as far
    // apart as the others.
    header_->layout()->setSpacing(spacing);
    stack->addWidget(header_);

    // The role picker: its title, then the two segments in one row.
    rolePicker_ = new QWidget(this);
    rolePicker_->setObjectName(QStringLiteral("enrollment-role"));
    setAccessibleRole(*rolePicker_, QAccessible::Grouping, false);
    rolePicker_->setAccessibleName(utf8(roleTitle));
    auto* pickerRow = new QHBoxLayout(rolePicker_);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(addMacSymbolSpacing);
    QLabel* pickerTitle = makePlainLabel(rolePicker_, utf8(roleTitle));
    pickerTitle->setObjectName(QStringLiteral("role-title"));
    setTextStyle(*pickerTitle, TextStyle::body);
    // The group carries the title for assistive technologies.
    hideFromAccessibility(*pickerTitle);
    pickerRow->addWidget(pickerTitle, 0, Qt::AlignVCenter);
    auto* segments = new QHBoxLayout;
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    // Captures by reference but is called only inside this constructor; the click handler copies
    // role, so it stays valid afterwards.
    const auto makeSegment = [&](std::string_view segmentTitle, const char* name, sm::AddThisMacRole role) {
        QPushButton* segment = makeButton(rolePicker_, segmentTitle, name);
        // Checkable and exclusive: one radio button of the group each.
        segment->setCheckable(true);
        // Exclusivity works among buttons with the same parent, so both segments must be children
        // of rolePicker_.
        segment->setAutoExclusive(true);
        connect(segment, &QPushButton::clicked, this, [this, role] { chooseRole(role); });
        segments->addWidget(segment, 1);
        return segment;
    };
    joiningSegment_ = makeSegment(joiningRoleTitle, "joining-role", sm::AddThisMacRole::joining);
    holderSegment_ = makeSegment(holderRoleTitle, "holder-role", sm::AddThisMacRole::holder);
    pickerRow->addLayout(segments, 1);
    stack->addWidget(rolePicker_);

    // The joining Mac's panel.
    joiningPanel_ = new QWidget(this);
    joiningPanel_->setObjectName(QStringLiteral("joining-panel"));
    auto* joining = makeStack(joiningPanel_, spacing);
    QLabel* intro = makeWrappingLabel(joiningPanel_, OrvelType::body());
    intro->setObjectName(QStringLiteral("joining-intro"));
    setTextStyle(*intro, TextStyle::body);
    intro->setText(utf8(joiningIntro));
    joining->addWidget(intro);
    createRequest_ = makeButton(joiningPanel_, createRequestTitle, "create-request");
    createRequest_->setAccessibleName(utf8(createRequestSpoken));
    connect(createRequest_, &QPushButton::clicked, this, [this] { createRequestCode(); });
    joining->addWidget(createRequest_, 0, Qt::AlignLeft);
    requestBlock_ = new CodeBlock(requestCodeTitle, *this, "request-code", joiningPanel_);
    joining->addWidget(requestBlock_);
    grantField_ = makeCodeField(joiningPanel_, grantCodeTitle, pasteGrantSpoken, "grant-field");
    // textEdited fires for the user's edits only, not for setText, so syncField can set the field
    // in a redraw without writing the value back to the flow.
    connect(grantField_, &QLineEdit::textEdited, this, [this] { writePasted(*grantField_, true); });
    joining->addWidget(grantField_);
    finish_ = makeButton(joiningPanel_, finishTitle, "finish-enrollment");
    // Outside a QDialog this does not bring Return from other widgets to the button; keyPressEvent
    // does that by role. The holder's button is marked in the same way.
    finish_->setDefault(true);
    connect(finish_, &QPushButton::clicked, this, [this] { finishEnrollment(); });
    joining->addWidget(finish_, 0, Qt::AlignLeft);
    finished_ = new SymbolText(finishedSymbol, TextStyle::caption, false, "finished", joiningPanel_);
    // The text is fixed, so render only shows or hides this row.
    finished_->setText(utf8(finishedText));
    joining->addWidget(finished_);
    stack->addWidget(joiningPanel_);

    // The holder Mac's panel.
    holderPanel_ = new QWidget(this);
    holderPanel_->setObjectName(QStringLiteral("holder-panel"));
    auto* holder = makeStack(holderPanel_, spacing);
    requestField_ = makeCodeField(holderPanel_, requestCodeTitle, pasteRequestSpoken, "request-field");
    connect(requestField_, &QLineEdit::textEdited, this, [this] { writePasted(*requestField_, false); });
    holder->addWidget(requestField_);
    createGrant_ = makeButton(holderPanel_, createGrantTitle, "create-grant");
    createGrant_->setDefault(true);
    connect(createGrant_, &QPushButton::clicked, this, [this] { createGrantCode(); });
    holder->addWidget(createGrant_, 0, Qt::AlignLeft);
    grantBlock_ = new CodeBlock(grantCodeTitle, *this, "grant-code", holderPanel_);
    holder->addWidget(grantBlock_);
    stack->addWidget(holderPanel_);

    // The last failure, under either panel.
    failure_ = new SymbolText(failureSymbol, TextStyle::caption, true, "failure", this);
    stack->addWidget(failure_);
    // Room below the last item keeps the items at the top, each as tall as
    // its texts need at the panel's width.
    stack->addStretch(1);

    // Created before the subscriptions, whose callbacks dereference it. Several values changing
    // together can then share one redraw.
    renderRequest_ = std::make_unique<CoalescedRedraw>(store->runtime().main, [this] { render(); });
    const auto request = [this](const auto&) { renderRequest_->request(); };
    roleChanges_ = flow->role().subscribe(request);
    stepChanges_ = flow->step().subscribe(request);
    requestChanges_ = flow->requestToken().subscribe(request);
    grantChanges_ = flow->grantToken().subscribe(request);
    pastedRequestChanges_ = flow->pastedRequestToken().subscribe(request);
    pastedGrantChanges_ = flow->pastedGrantToken().subscribe(request);
    // Drawn directly the first time, so that the right role panel is chosen and empty blocks are
    // hidden before the widget is shown.
    render();
}

AddThisMacView::~AddThisMacView() {
    // The subscriptions end first, because their callbacks use renderRequest_, which goes last.
    // Doing it here keeps this order independent of how the members are declared, and no redraw is
    // requested while the child widgets are being deleted.
    roleChanges_.reset();
    stepChanges_.reset();
    requestChanges_.reset();
    grantChanges_.reset();
    pastedRequestChanges_.reset();
    pastedGrantChanges_.reset();
    renderRequest_.reset();
}

// These accessors are defined here because the nested classes are complete only in this file, and
// turning their pointers into QWidget pointers needs the full types.
QWidget* AddThisMacView::requestCodeBlock() const noexcept { return requestBlock_; }
QWidget* AddThisMacView::grantCodeBlock() const noexcept { return grantBlock_; }
QWidget* AddThisMacView::finishedLabel() const noexcept { return finished_; }
QWidget* AddThisMacView::failureLabel() const noexcept { return failure_; }

// A title "T" and a code "abc" give "T: abc", so the code itself is spoken with its title.
std::string AddThisMacView::codeAccessibleName(std::string_view codeTitle, std::string_view code) {
    return std::string(codeTitle) + ": " + std::string(code);
}

std::string AddThisMacView::copyAccessibleName(std::string_view codeTitle) {
    return std::string(copyTitle) + " " + std::string(codeTitle);
}

// Sets the field only on a real difference, since setText moves the cursor to the end and clears
// the selection and the undo history.
void AddThisMacView::syncField(QLineEdit& field, const std::string& value) const {
    // Compared in the flow's terms: the shown text replaces what cannot be
    // drawn, and a pasted text holding it must not be set back.
    if (field.text().toStdString() != value) field.setText(utf8ForEditing(value));
}

// Reads the flow's state afresh and derives the widgets from it, so it can run at any time and any
// number of times, and one run can stand for many changes.
void AddThisMacView::render() {
    const bool joining = flow->role().value() == sm::AddThisMacRole::joining;
    // While a role write is under way the flow may still hold the old role, and setting the
    // segments from it would flip the user's click back.
    if (*pendingRoleWrites_ == 0) {
        // Qt refuses to uncheck the checked button of an exclusive group, so the switch is made by
        // the call that passes true: it unchecks the other segment, whichever of the two lines
        // that is.
        joiningSegment_->setChecked(joining);
        holderSegment_->setChecked(!joining);
    }
    joiningPanel_->setVisible(joining);
    holderPanel_->setVisible(!joining);

    const sm::AddThisMacStep& step = flow->step().value();

    // Joining: the request code, then what the grant code needs.
    const std::string& requestCode = flow->requestToken().value();
    // Until a request code exists there is nothing a grant could answer, so the grant field and
    // the finish button stay hidden with the code block.
    const bool hasRequest = !requestCode.empty();
    requestBlock_->setCode(requestCode);
    requestBlock_->setVisible(hasRequest);
    // Left alone while an edit is on its way. After typing "a" and then "ab" the flow may still
    // hold "a", and copying that back would lose the "b".
    if (*pendingGrantWrites_ == 0) syncField(*grantField_, flow->pastedGrantToken().value());
    grantField_->setVisible(hasRequest);
    finish_->setVisible(hasRequest);
    // Tests the flow's value and not the field's, so the button becomes enabled once the pasted
    // text has reached the flow that will use it.
    finish_->setEnabled(!isBlank(flow->pastedGrantToken().value()));
    // Finished and failed are kinds of the same step, so the two rows never show together.
    finished_->setVisible(step.kind == sm::AddThisMacStep::Case::finished);

    // Holder: the pasted request, then the grant code.
    if (*pendingRequestWrites_ == 0) syncField(*requestField_, flow->pastedRequestToken().value());
    createGrant_->setEnabled(!isBlank(flow->pastedRequestToken().value()));
    const std::string& grantCode = flow->grantToken().value();
    grantBlock_->setCode(grantCode);
    grantBlock_->setVisible(!grantCode.empty());

    const bool failed = step.kind == sm::AddThisMacStep::Case::failed;
    // The step's value is read as a message only in the failed case; otherwise the hidden row
    // simply keeps its last text.
    if (failed) failure_->setText(utf8(step.value));
    failure_->setVisible(failed);
}

void AddThisMacView::writePasted(QLineEdit& field, bool grant) {
    // The counter is shared and not reached through this, so the completion below can still lower
    // it after the panel has been deleted. It is a plain int, so completions must run on the
    // thread that renders.
    const std::shared_ptr<int> pending = grant ? pendingGrantWrites_ : pendingRequestWrites_;
    // Raised before the flow is called, so that a redraw caused by the write itself already finds
    // it above zero. Two quick edits make it 2, and the field is synchronised again only after
    // both have been applied.
    ++*pending;
    std::string value = field.text().toStdString();
    auto applied = [pending] { --*pending; };
    if (grant) {
        flow->setPastedGrantToken(std::move(value), std::move(applied));
    } else {
        flow->setPastedRequestToken(std::move(value), std::move(applied));
    }
}

void AddThisMacView::chooseRole(sm::AddThisMacRole role) {
    // Qt has already checked the clicked segment; the count protects that choice from redraws
    // until the flow has taken the role.
    ++*pendingRoleWrites_;
    flow->setRole(role, [pending = pendingRoleWrites_] { --*pending; });
}

void AddThisMacView::createRequestCode() {
    // The operation holds the flow until it ends, also once this panel has
    // closed.
    flow->createRequest([keep = flow] {});
}

// The completion is empty apart from holding the flow: the grant code or the failure reaches the
// panel through the subscriptions.
void AddThisMacView::createGrantCode() { flow->createGrant([keep = flow] {}); }

void AddThisMacView::finishEnrollment() {
    // Captures no this, so it can run after the panel has closed. The flow is held strongly until
    // the end, the store only weakly, so a pending enrollment does not keep the store alive.
    flow->finish([keep = flow, weakStore = std::weak_ptr<SyncStore>(store)] {
        // The completion also arrives here with other outcomes, such as a failure, which leave the
        // store's list as it is.
        if (keep->step().value().kind != sm::AddThisMacStep::Case::finished) return;
        // The projects again (or a reconnect when listing fails), then the
        // encryption tiers.
        if (const auto live = weakStore.lock()) live->refreshRepos();
    });
}

void AddThisMacView::copyCode(const std::string& code) {
    // Without a pasteboard, copying quietly does nothing.
    if (!pasteboard_) return;
    pasteboard_->setContents({{std::string(Pasteboard::plainTextType), code}});
}

// Return pressed in one of the single-line fields arrives here too, as QLineEdit lets the key
// travel on to its parent. The role decides which action it stands for.
void AddThisMacView::keyPressEvent(QKeyEvent* event) {
    // A modified Return (Shift, Control, …) is no default action.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        if (flow->role().value() == sm::AddThisMacRole::joining) {
            // The finish button is hidden until a request code exists, and Return must not do what
            // the button cannot. isVisibleTo asks about visibility relative to this panel,
            // whatever the state of its ancestors.
            if (finish_->isVisibleTo(this) && finish_->isEnabled()) finishEnrollment();
        } else if (createGrant_->isEnabled()) {
            createGrantCode();
        }
        // Accepted even when no action was possible, so that the key does not go on to a parent
        // and trigger something there.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void installAddThisMacView(RepoListViewEnvironment& environment, std::shared_ptr<Pasteboard> pasteboard) {
    // The stored factory keeps the pasteboard and hands a shared copy to each panel it makes,
    // while the store and the project come with each call.
    environment.addThisMac = [pasteboard = std::move(pasteboard)](std::shared_ptr<SyncStore> store,
                                                                   sm::RepoStatus repo, QWidget* parent) -> QWidget* {
        // Ownership follows Qt: the parent deletes the panel, and with a null parent the caller
        // has to.
        return new AddThisMacView(std::move(store), std::move(repo), pasteboard, parent);
    };
}

}  // namespace orvel::orvel_menu_bar
