// Texts from outside the program on their way to the screen, on arbitrary
// bytes (ill-formed UTF-8 included): the one UTF-8 conversion, button texts
// (every "&" doubled and nothing else changed), plain labels (plain text,
// shown as given), elision in the middle and at the end at the widths the
// dropdown uses, and the sentences the list and panels build around a
// project, file, review or checkpoint name (settings confirmation,
// stop-watching, setting row and row action labels, search hit texts, the
// deleted-file field and restore labels, the review decisions, the undo
// title), including a project row drawn for the name.
//
// The wrapping label of the panels lays the text out at those widths too: it
// keeps the text as given, never asks for more than a dozen characters'
// width at its narrowest, and takes some height for any text.
//
// Every Qt string must be well-formed UTF-16 (so it converts back to
// well-formed UTF-8), hold no U+009C STRING TERMINATOR (Qt draws a text only
// up to one) and keep each well-formed stretch of the input between them, in
// order; a sentence built from well-formed input is itself well-formed and
// holds the input unchanged.

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QString>
#include <QToolButton>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/ConflictResolverView.hpp"
#include "OrvelMenuBar/RepoListView/RecoverView.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBar/RepoListView/RepoSettingsView.hpp"
#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "OrvelMenuBar/RepoListView/ReviewsView.hpp"
#include "OrvelMenuBar/RepoListView/SearchView.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelSyncModel/Presentation/RepoRowsAndOnboarding.hpp"
#include "OrvelSyncModel/Presentation/ItemConflict.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"

namespace {

namespace menu = orvel::orvel_menu_bar;
namespace sm = orvel::sync_model;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_outside_text: %s\ninput (%zu bytes):", what, input.size());
    for (const unsigned char byte : input) std::fprintf(stderr, " %02x", byte);
    std::fprintf(stderr, "\n");
    std::abort();
}

// The length of the well-formed UTF-8 sequence at the start of `bytes`
// (Unicode's table of well-formed byte sequences), or 0.
std::size_t wellFormedAt(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto in = [&](std::size_t i, unsigned lo, unsigned hi) { return i < bytes.size() && at(i) >= lo && at(i) <= hi; };
    const unsigned lead = at(0);
    if (lead <= 0x7F) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (lead == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (lead == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (lead == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (lead >= 0xF1 && lead <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (lead == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

// U+009C STRING TERMINATOR: Qt draws a text only up to it, so the
// conversion shows it replaced, as it shows ill-formed bytes.
bool isStringTerminatorAt(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xC2 &&
           static_cast<unsigned char>(bytes[1]) == 0x9C;
}

// The maximal well-formed stretches of `bytes` without a string terminator,
// in order: what the conversion keeps as it is.
std::vector<std::string_view> shownStretches(std::string_view bytes) {
    std::vector<std::string_view> stretches;
    std::size_t begin = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = wellFormedAt(bytes.substr(i));
        if (isStringTerminatorAt(bytes.substr(i))) {
            if (i > begin) stretches.push_back(bytes.substr(begin, i - begin));
            i += 2;
            begin = i;
            continue;
        }
        if (length > 0) {
            i += length;
            continue;
        }
        if (i > begin) stretches.push_back(bytes.substr(begin, i - begin));
        begin = ++i;
    }
    if (i > begin) stretches.push_back(bytes.substr(begin, i - begin));
    return stretches;
}

bool isWellFormed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = wellFormedAt(bytes.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// A text from outside with what the checks ask of it worked out once: the
// stretches the conversion keeps and whether it is well-formed as a whole.
struct OutsideInput {
    explicit OutsideInput(std::string_view text)
        : bytes(text), stretches(shownStretches(text)), wellFormed(isWellFormed(text)) {}
    std::string_view bytes;
    std::vector<std::string_view> stretches;
    bool wellFormed;
};

// No lone surrogate.
bool isWellFormed(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate()) return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

// `shown` is well-formed, holds no string terminator (which would hide the
// rest) and holds every stretch of `input` the conversion keeps, in order.
void checkKeeps(const QString& shown, const OutsideInput& input, const char* what) {
    if (!isWellFormed(shown)) finding(what, input.bytes);
    if (shown.contains(QChar(0x9C))) finding("a string terminator reached the screen", input.bytes);
    const QByteArray bytes = shown.toUtf8();
    const std::string_view out(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    std::size_t from = 0;
    for (const std::string_view stretch : input.stretches) {
        const std::size_t found = out.find(stretch, from);
        if (found == std::string_view::npos) finding(what, input.bytes);
        from = found + stretch.size();
    }
}

// A sentence around the input: on screen it keeps the input's well-formed
// stretches; from well-formed input it is well-formed and holds the input.
void checkSentence(const std::string& sentence, const OutsideInput& input, const char* what) {
    checkKeeps(menu::utf8(sentence), input, what);
    if (input.wellFormed && (!isWellFormed(sentence) || sentence.find(input.bytes) == std::string::npos)) {
        finding(what, input.bytes);
    }
}

qsizetype count(const QString& text, QChar c) {
    return text.count(c);
}

void checkButtonText(const QString& converted, std::string_view input) {
    const QString fromBytes = menu::buttonText(input);
    if (fromBytes != menu::buttonText(converted)) finding("buttonText differs for bytes and string", input);
    if (count(fromBytes, QLatin1Char('&')) != 2 * count(converted, QLatin1Char('&'))) {
        finding("buttonText did not double every &", input);
    }
    QString undoubled = fromBytes;
    undoubled.replace(QStringLiteral("&&"), QStringLiteral("&"));
    if (undoubled != converted) finding("buttonText changed more than the &", input);
    // A button shows it without a shortcut. One button serves the whole
    // run: its shortcut follows its text alone, and the text is taken away
    // again, so the next input meets it as new.
    static QToolButton button;
    button.setText(fromBytes);
    if (!button.shortcut().isEmpty()) finding("a button text made a shortcut", input);
    button.setText(QString());
}

void checkPlainLabel(const QString& converted, std::string_view input) {
    const std::unique_ptr<QLabel> label(menu::makePlainLabel(nullptr, converted));
    if (label->textFormat() != Qt::PlainText) finding("label not plain text", input);
    if (label->text() != converted) finding("label text changed", input);
    if (label->openExternalLinks() || label->textInteractionFlags() != Qt::NoTextInteraction) {
        finding("label reacts to its text", input);
    }
}

void checkElision(const QString& converted, std::string_view input) {
    static const QFontMetrics body(orvel::orvel_design::OrvelType::body());
    static const QString ellipsis(QChar(0x2026));
    for (const int width : {0, 24, 120, 344}) {
        for (const Qt::TextElideMode mode : {Qt::ElideMiddle, Qt::ElideRight}) {
            const QString shown = orvel::orvel_design::elidedText(body, converted, mode, width);
            if (!isWellFormed(shown)) finding("elision cut a character", input);
            if (shown != converted && !shown.isEmpty() && !shown.contains(ellipsis)) {
                finding("elided text without an ellipsis", input);
            }
        }
    }
}

void checkSentences(const OutsideInput& input) {
    const std::string name(input.bytes);
    checkSentence(menu::RepoSettingsView::confirmationText(name), input, "confirmationText");
    checkSentence(menu::RepoSettingsView::confirmationAccessibilityLabel(name), input,
                  "confirmationAccessibilityLabel");
    checkSentence(menu::RepoSettingsView::stopWatchingAccessibilityLabel(name), input,
                  "stopWatchingAccessibilityLabel");
    checkSentence(menu::RepoSettingsView::confirmButtonAccessibilityLabel(name), input,
                  "confirmButtonAccessibilityLabel");
    checkSentence(menu::RepoSettingsView::cancelButtonAccessibilityLabel(name), input,
                  "cancelButtonAccessibilityLabel");
    checkSentence(menu::RepoSettingsView::settingAccessibilityLabel("Watched dirs", name), input,
                  "settingAccessibilityLabel");
    checkSentence(menu::RepoSettingsView::watchedDirsValue({name, "src"}), input, "watchedDirsValue");
    checkSentence(menu::RecoverView::fieldAccessibleName(name), input, "fieldAccessibleName");
    checkSentence(menu::RecoverView::restoreAccessibleName(name), input, "restoreAccessibleName");
    checkSentence(menu::ReviewsView::approveAccessibleName(name), input, "approveAccessibleName");
    checkSentence(menu::ReviewsView::requestChangesAccessibleName(name), input, "requestChangesAccessibleName");
    const sm::ReviewSummary review{name, name, name, name, false};
    checkSentence(menu::ReviewsView::rowAccessibleName(review), input, "review rowAccessibleName");
    checkSentence(sm::RestoreCopy::undoTitle(name), input, "undoTitle");
    for (const sm::RepoRowAction action : sm::RepoRowAction::allCases) {
        checkSentence(action.accessibilityLabel(name), input, "row action label");
    }
    for (const bool verified : {false, true}) {
        const sm::OmniHit hit{name, name, name, verified};
        checkSentence(menu::SearchView::hitDetail(hit), input, "hitDetail");
        checkSentence(menu::SearchView::hitAccessibleName(hit), input, "hitAccessibleName");
    }
}

// The sentences of the conflict and deleted-file panels and of their restore
// confirmation, with the input as every text from outside they carry.
void checkPanelSentences(const OutsideInput& input) {
    const std::string text(input.bytes);
    sm::ConflictSide side;
    side.summary = text;
    side.provenance.deviceName = text;
    side.provenance.runID = text;
    checkSentence(menu::ConflictResolverView::sideAccessibleName("Yours", side), input, "sideAccessibleName");
    const auto prior = sm::ConflictResolutionOption::restorePriorVersion(text, text);
    checkSentence(menu::ConflictResolverView::optionAccessibleName(prior, text), input, "optionAccessibleName");
    checkSentence(menu::ConflictResolverView::optionAccessibleName(sm::ConflictResolutionOption::keepMine(), text),
                  input, "optionAccessibleName keep mine");

    if (text != menu::RecoverView::renamedReason) {
        checkSentence(menu::RecoverView::reasonLabel(text), input, "reasonLabel");
    }
    if (!text.empty()) checkSentence(menu::RecoverView::emptyResultText(text), input, "emptyResultText");
    // A deleted file is named by its file name (a trailing "/" dropped), or
    // by its whole path when another listed path ends in the same name:
    // always a part of its path.
    sm::GhostHit hit;
    hit.path = text;
    sm::GhostHit namesake = hit;
    namesake.path = "other/" + text;
    for (const auto& among : {std::vector<sm::GhostHit>{hit}, std::vector<sm::GhostHit>{hit, namesake}}) {
        const std::string name = menu::RecoverView::displayName(hit, among);
        if (text.find(name) == std::string::npos) finding("displayName is not a part of the path", input.bytes);
        if (input.wellFormed && !isWellFormed(name)) finding("displayName cut a character", input.bytes);
        const OutsideInput shownName(name);
        checkKeeps(menu::utf8(name), shownName, "displayName lost text");

        sm::RestoreIntent intent;
        intent.repoID = "repo";
        intent.targetSnapshotID = "commit";
        intent.targetLabel = name;
        intent.presentCheckpointName = "before-restore";
        intent.selection = sm::RestoreSelection::deletedFile(text);
        intent.confirmationName = name;
        const auto phase = sm::RestorePhase::confirming(intent, "before it was deleted");
        checkSentence(menu::RestoreConfirmation::title(phase), shownName, "confirmation title");
        checkKeeps(menu::utf8(menu::RestoreConfirmation::message(phase)), OutsideInput(""), "confirmation message");
    }
}

// The panels' wrapping label for the text: shown as given, laid out at the
// widths the dropdown uses without asking for more width than a dozen
// characters, and with a height.
void checkWrappingLabel(const QString& converted, std::string_view input) {
    menu::WrappingLabel label(nullptr, converted);
    label.setFont(orvel::orvel_design::OrvelType::caption());
    if (label.text() != converted || label.textFormat() != Qt::PlainText) finding("wrapping label changed", input);
    const int average = QFontMetrics(label.font()).averageCharWidth();
    if (label.minimumSizeHint().width() > average * menu::WrappingLabel::widestUnbrokenWord) {
        finding("wrapping label asks for more than a dozen characters", input);
    }
    if (label.sizeHint().width() > average * menu::WrappingLabel::widestLine) {
        finding("wrapping label prefers more than a line of eighty", input);
    }
    for (const int width : {344, 120, 24, 1}) {
        if (!converted.isEmpty() && label.heightForWidth(width) <= 0) finding("wrapping label has no height", input);
    }
    label.resize(120, label.heightForWidth(120));
    (void)label.grab();
}

// A project row for the name: its name line shows the name converted, and
// the row and every button are read with it.
void checkRow(const QString& converted, const OutsideInput& input) {
    sm::RepoStatus repo;
    repo.repoID = "repo";
    repo.name = std::string(input.bytes);
    repo.state = sm::RepoSyncState::conflict(2);
    menu::RepoRow row(repo, {}, {}, {}, {}, sm::UnixTime{0});
    if (row.nameLabel()->text() != converted) finding("row name changed", input.bytes);
    checkKeeps(row.accessibleName(), input, "row label");
    for (const QToolButton* button : row.actionButtons()) checkKeeps(button->accessibleName(), input, "button label");
}

QApplication& application() {
    static int argc = 1;
    static char name[] = "fuzz_outside_text";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

}  // namespace

// fontconfig keeps the patterns of the fonts that text layout falls back to
// for as long as the process runs.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    application();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const OutsideInput input(bytes);
    const QString converted = menu::utf8(bytes);
    checkKeeps(converted, input, "utf8 lost or broke text");
    checkButtonText(converted, bytes);
    checkPlainLabel(converted, bytes);
    checkSentences(input);
    checkPanelSentences(input);
    // Text layout is the slow part: long inputs add nothing there.
    if (size <= 512) {
        checkElision(converted, bytes);
        checkRow(converted, input);
        checkWrappingLabel(converted, bytes);
    }
    return 0;
}
