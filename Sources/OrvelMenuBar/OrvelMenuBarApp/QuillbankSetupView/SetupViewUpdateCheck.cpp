/*
 * Runs the update check and shows its result as version text, a download action and a prompt. A
 * check fetches on the background executor, returns to the main executor and ends in finishCheck,
 * which alone stores the answer and clears the checking flag. The prompt box follows
 * `updatePrompt`: rendering opens, updates or closes it, and the user closing the box clears that
 * field in turn.
 */
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/SetupViewParts.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/UpdateCheck.hpp"
#include "OrvelSyncModel/ApiBase.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// Version "1.4" with build "212" reads "1.4 (212)".
std::string displayVersion(const QuillbankAvailableUpdate& update) {
    return update.version + " (" + update.build + ")";
}

}  // namespace

// A known update wins over a running check, so checking again does not replace its text with
// "Checking".
std::string QuillbankSetupView::versionText() const {
    if (availableUpdate) return "Update " + displayVersion(*availableUpdate);
    if (isCheckingForUpdate) return "Checking";
    return currentShortVersion(env_.bundle) + " (" + currentBuildVersion(env_.bundle) + ")";
}

// A call made during a check completes at once, before that check has an answer, and its
// `showPrompt` is not carried over.
void QuillbankSetupView::checkForUpdate(bool showPrompt, Completion done) {
    if (isCheckingForUpdate) {
        if (done) done();
        return;
    }
    isCheckingForUpdate = true;
    fieldsChanged();
    const auto base = sync_model::ApiBase::fromBundle(env_.bundle);
    if (!env_.fetchAvailableUpdate || !env_.background) {
        // With nothing to fetch with, the check counts as answered with no update, which clears
        // one known earlier.
        finishCheck(std::nullopt, false, showPrompt, done);
        return;
    }
    // The task copies what it needs from `env_` and uses `this` only back on the main executor,
    // once the weak reference shows the view still exists. If the view is gone, `done` is not
    // called.
    env_.background->post([fetch = env_.fetchAvailableUpdate, base, main = env_.main, weak = alive(), this,
                           showPrompt, done = std::move(done)]() mutable {
        std::optional<QuillbankAvailableUpdate> answer;
        bool failed = false;
        try {
            answer = fetch(base);
        } catch (...) {
            // A transport or manifest error (or anything else the request
            // throws: nothing may escape a background task): the check ends
            // with what was known before, and shows nothing.
            failed = true;
        }
        main->post([weak, this, answer = std::move(answer), failed, showPrompt, done = std::move(done)] {
            if (weak.lock()) finishCheck(answer, failed, showPrompt, done);
        });
    });
}

void QuillbankSetupView::finishCheck(std::optional<QuillbankAvailableUpdate> answer, bool failed, bool showPrompt,
                                     const Completion& done) {
    if (!failed) {
        // Copied here because the prompt below may move from `answer`. An empty answer clears the
        // known update but leaves an open prompt alone.
        availableUpdate = answer;
        if (showPrompt && answer) updatePrompt = std::move(answer);
    }
    isCheckingForUpdate = false;
    fieldsChanged();
    if (done) done();
}

void QuillbankSetupView::startUpdateOrDownload() {
    if (availableUpdate) {
        if (env_.desktop) env_.desktop->openURL(availableUpdate->downloadURL);
        return;
    }
    postMain([this] { checkForUpdate(true); });
}

void QuillbankSetupView::downloadFromUpdatePrompt() {
    // The address lives in `updatePrompt`, so it must be opened before the dismissal resets it.
    if (updatePrompt && env_.desktop) env_.desktop->openURL(updatePrompt->downloadURL);
    dismissUpdatePrompt();
}

void QuillbankSetupView::dismissUpdatePrompt() {
    updatePrompt.reset();
    fieldsChanged();
}

// The prompt is a window-modal message box, open while `updatePrompt` is
// present; however it closes, the prompt ends.
void QuillbankSetupView::renderUpdatePrompt() {
    if (!updatePrompt) {
        if (QMessageBox* box = parts_->prompt) {
            // Cleared before close(), which emits `finished`: the handler then sees a different
            // pointer and returns instead of dismissing a second time.
            parts_->prompt = nullptr;
            box->close();
            box->deleteLater();
        }
        return;
    }
    const QString message = utf8(sync_model::QuillbankUpdatePromptCopy::message(displayVersion(*updatePrompt)));
    if (QMessageBox* box = parts_->prompt) {
        box->setText(message);
        return;
    }
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("update-prompt"));
    box->setWindowTitle(QStringLiteral("Quillbank update available"));
    // The version and build come from the downloaded manifest: shown as
    // written, never as markup, and nothing in them can be a link.
    box->setTextFormat(Qt::PlainText);
    // The label is looked up by the object name Qt gives it internally, so a null result is
    // tolerated.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        label->setOpenExternalLinks(false);
        label->setTextInteractionFlags(Qt::NoTextInteraction);
    }
    box->setText(message);
    box->setIcon(QMessageBox::Information);
    QPushButton* download = box->addButton(QStringLiteral("Download Update"), QMessageBox::AcceptRole);
    QPushButton* later = box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box->setDefaultButton(download);
    // Escape or the window's close button thus counts as "Later".
    box->setEscapeButton(later);
    parts_->prompt = box;
    connect(box, &QMessageBox::finished, this, [this, box, download](int) {
        if (parts_->prompt != box) return;
        // Forgotten before the prompt field is reset, so a later render finds no box to close.
        // deleteLater() waits for the event loop, which keeps `box` valid for clickedButton()
        // below.
        parts_->prompt = nullptr;
        box->deleteLater();
        if (box->clickedButton() == download) {
            downloadFromUpdatePrompt();
        } else {
            dismissUpdatePrompt();
        }
    });
    // Returns at once, unlike exec(); the choice arrives through `finished`.
    box->open();
}

}  // namespace orvel::orvel_menu_bar
