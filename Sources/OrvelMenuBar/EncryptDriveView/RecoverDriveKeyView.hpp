#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelMenuBar/EncryptDriveView/RecoveryImageScan.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Recovery/RecoverDriveFlow.hpp"
#include "Platform/Log/Logger.hpp"

class QKeyEvent;
class QLabel;
class QPushButton;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;
class RecoveryMaterialField;
class SyncStore;
struct RepoListViewEnvironment;
struct SetupPanelFactory;

// The screen that recovers an end-to-end encrypted Drive's key on this Mac
// from its recovery material: the recovery kit's text or the recovery words,
// typed or pasted into one field, or read from the QR code in an image file.
// The dropdown shows it as its key-recovery panel and the setup window in a
// sheet; each passes the Drive folder and the action that closes it.
//
// A thin view over its RecoverDriveFlow (made with the view, living as long
// as the view and any task still running for it): it shows the flow's step
// (entering, checking, failed, done), binds the field to the flow's
// material, reads QR images, and after a recovery lists the store's projects
// and encryption tiers again. The material is never kept by the view, and
// neither it nor a code read from an image is ever written to the log.
//
// Return is the default action of the screen shown: Recover (only while
// there is material) and Done. Tasks an action starts are never cancelled:
// they run to their end after the view is gone, and the Done task still
// calls the close action. Main thread only.
class RecoverDriveKeyView final : public QWidget {
public:
    // Where the view writes what happened (never the material, a code or a
    // worker's message); nothing without a logger.
    struct Options {
        std::optional<platform::log::Logger> log;
    };

    RecoverDriveKeyView(std::shared_ptr<SyncStore> store, std::string path, std::function<void()> onClose,
                        QWidget* parent = nullptr, Options options = {});
    ~RecoverDriveKeyView() override;
    RecoverDriveKeyView(const RecoverDriveKeyView&) = delete;
    RecoverDriveKeyView& operator=(const RecoverDriveKeyView&) = delete;

    const std::shared_ptr<SyncStore> store;
    const std::string path;
    const std::function<void()> onClose;
    const std::shared_ptr<sync_model::RecoverDriveFlow> flow;

    // The Recover action: the flow's recovery of the material (nothing
    // while it is blank), then, when it ended in `done`, the store refresh.
    // The view stays on its done screen. One recovery at a time: a press
    // made before the last one has ended, or away from the entry form,
    // sends nothing (the material would reach the worker twice, and the
    // second answer would replace the first).
    void recover();
    // The Done action: the store refresh, then the close action.
    void finish();
    // "Try again": back to the entry form.
    void tryAgain();
    // "Scan QR from image…": asks for an image file, then reads it away from
    // the main thread; its code replaces the material, and a notice tells
    // the outcome. One read at a time (the button waits meanwhile); a read
    // that ends after the view is gone, or once a recovery has started,
    // changes nothing.
    void scanImage();
    // Draws the flow's state now.
    void render();

    // Whether an image read is under way.
    bool isScanning() const noexcept { return scanning_; }

    QPushButton* backButton() const noexcept { return back_; }
    RecoveryMaterialField* materialField() const noexcept { return field_; }
    QPushButton* scanButton() const noexcept { return scan_; }
    QPushButton* recoverButton() const noexcept { return recover_; }
    QPushButton* tryAgainButton() const noexcept { return tryAgain_; }
    QPushButton* doneButton() const noexcept { return done_; }

    // The view's own texts.
    static constexpr std::string_view backTitle = "Back";
    static constexpr std::string_view enterTitle = "Recover with recovery key";
    static constexpr std::string_view enterIntro =
        "Paste the recovery kit, or type the words. Recovery isn't available on this Mac yet. What you type never "
        "leaves this Mac.";
    static constexpr std::string_view legacyNote =
        "A Drive encrypted before this version has no sealed recovery copy. This Mac can\u2019t make a kit for it, "
        "and a recovery key can\u2019t open it.";
    static constexpr std::string_view fieldPlaceholder = "Recovery kit";
    static constexpr std::string_view fieldSpoken = "Recovery kit";
    static constexpr std::string_view scanTitle = "Scan QR from image\u2026";
    static constexpr std::string_view scanSpoken = "Scan a recovery QR code from an image";
    static constexpr std::string_view recoverTitle = "Recover";
    static constexpr std::string_view recoverSpoken = "Recover this Drive";
    static constexpr std::string_view checkingText = "Checking the recovery key\u2026";
    static constexpr std::string_view checkingSpoken = "Checking the recovery key";
    static constexpr std::string_view failedTitle = "Recovery didn\u2019t open the Drive";
    static constexpr std::string_view tryAgainTitle = "Try again";
    static constexpr std::string_view doneTitle = "Recovery isn't available yet";
    static constexpr std::string_view doneText =
        "A device key was saved on this Mac. This Mac cannot write files, sync this Drive, or open files. Recovery "
        "isn't available yet.";
    static constexpr std::string_view doneButtonTitle = "Done";

    static constexpr std::string_view enterSymbol = "key";
    static constexpr std::string_view warningSymbol = "exclamationmark.triangle";
    static constexpr std::string_view backSymbol = "chevron.left";

    // The log of the application's views.
    static constexpr std::string_view logSubsystem = "com.vorne.orvel.app";
    static constexpr std::string_view logCategory = "drive-recovery";

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Parts;
    void materialEdited();
    // The outcome of an image read, back on the main thread.
    void scanned(const RecoveryImageScan::Result& result);
    void log(std::string_view message) const;

    const Options options_;
    // Flags this view's posted tasks: they do nothing once it is gone.
    const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<Parts> parts_;
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection stepChanges_;
    sync_model::ChangeConnection materialChanges_;
    sync_model::ChangeConnection noticeChanges_;
    // Edits of the field not yet stored in the flow: until they are, the
    // field is not given the flow's (older) material.
    int pendingEdits_ = 0;
    bool scanning_ = false;
    // A Recover pressed whose recovery has not ended yet.
    bool recovering_ = false;
    // The screen drawn last.
    std::optional<sync_model::RecoverDriveStep::Case> shownStep_;

    QPushButton* back_ = nullptr;
    RecoveryMaterialField* field_ = nullptr;
    QPushButton* scan_ = nullptr;
    QPushButton* recover_ = nullptr;
    QPushButton* tryAgain_ = nullptr;
    QPushButton* done_ = nullptr;
};

// Fills the dropdown's key-recovery panel (`recoverDriveKey`) with this view,
// and the drive-recovery control among the add controls of its main list and
// of its onboarding sheet (`recoverDrive`): a RecoverDriveControl, which
// shows nothing.
void installRecoverDriveKey(RepoListViewEnvironment& environment);
// Fills the setup window's recovery panel with this view, unless one is set.
void installRecoverDriveKey(SetupPanelFactory& panels);

}  // namespace orvel::orvel_menu_bar
