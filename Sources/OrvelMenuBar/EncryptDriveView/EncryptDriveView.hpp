#pragma once

#include <QWidget>

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/RecoveryWordField.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Recovery/EncryptDriveFlow.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Workspace/DesktopWorkspace.hpp"
#include "Platform/Workspace/Pasteboard.hpp"

class QKeyEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QShowEvent;
class QToolButton;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;
class PasteBlockedTextField;
struct RepoListViewEnvironment;

// What the encrypt-drive view takes beside the store.
struct EncryptDriveViewEnvironment {
    // The clipboard "Copy kit" writes to (none: copying does nothing).
    std::shared_ptr<platform::workspace::Pasteboard> pasteboard;
    // The save dialog of the kit and the trash the Drive folder is cleared
    // into (none: the store's desktop).
    std::shared_ptr<platform::workspace::DesktopWorkspace> desktop;
    // The user's home: the credentials file that names the kit's account,
    // and the folders that are never cleared (empty: the process's HOME;
    // without an absolute one, the kit names the Drive folder and no folder
    // is cleared).
    std::filesystem::path home;
    // The secure random source of new phrases and of the word positions to
    // confirm (none: the system's).
    std::shared_ptr<platform::crypto::RandomSource> random;
    // Where the view notes failures it does not show in full. Never given a
    // phrase, a kit or a typed word.
    std::shared_ptr<platform::log::LogSink> log;
    // The owner a Drive folder must have to be cleared: the effective user.
    uid_t folderOwner = ::geteuid();
};

// The dropdown's panel that turns on end-to-end encryption for one Drive
// folder, over an EncryptDriveFlow made for it: it explains the step, shows
// the recovery key the worker prepared (or takes one the user types), copies
// the recovery kit to the clipboard or saves it as a PDF, asks for two words
// of the key, provisions, offers to clear a folder that is not empty (into
// the trash) and tells how it ended. The flow decides everything about keys
// and the worker; the view shows its state and keeps none of its own.
//
// The prepared recovery is given back when the view goes, that is when the
// dropdown leaves this panel (the panel is deleted), not when the popup is
// hidden: the user may click away to write the key down or save the kit.
// Work already started (provisioning, the store's refresh) runs to its end
// after the panel is gone. Main thread only.
class EncryptDriveView final : public QWidget {
public:
    EncryptDriveView(std::shared_ptr<SyncStore> store, std::string path, std::optional<std::string> repoID,
                     EncryptDriveViewEnvironment environment = {}, QWidget* parent = nullptr);
    ~EncryptDriveView() override;
    EncryptDriveView(const EncryptDriveView&) = delete;
    EncryptDriveView& operator=(const EncryptDriveView&) = delete;

    const std::shared_ptr<SyncStore> store;
    // The Drive folder to encrypt.
    const std::string path;
    // The project the overlay names, if any; not read.
    const std::optional<std::string> repoID;
    // Made once, for the life of the view.
    const std::shared_ptr<sync_model::EncryptDriveFlow> flow;

    // The actions of the controls.
    // Header "Back", "Cancel", "Done": back to the dropdown's list.
    void close();
    // "Turn on encryption" and the failure screen's "Back": a new key.
    void turnOn();
    // "Use this key": prepares the typed key.
    void useTypedKey();
    // "I’ll type my own": an empty key field in place of the shown key.
    void typeOwnKey();
    // "Copy kit": the kit to the clipboard, cleared a minute later.
    void copyKit();
    // "Save recovery kit (PDF)": asks where, then writes the kit there.
    void saveKit();
    // "Continue": provisions, then refreshes the store once done.
    void continueToProvision();
    // "Clear and encrypt": moves the folder's entries to the trash, then
    // prepares again (a refused preparation) or provisions (a refused
    // provisioning); refreshes the store once done.
    void clearAndEncrypt();

    // Draws the flow's state now.
    void render();

    // The screen shown, by the flow's step.
    QWidget* shownScreen() const;

    // The texts of the screens.
    static constexpr std::string_view backTitle = "Back";
    static constexpr std::string_view backSpoken = "Back to repo list";
    static constexpr std::string_view introTitle = "Encrypt this Drive";
    static constexpr std::string_view introText =
        "Encrypt this Drive \u00b7 end-to-end. The server stores only ciphertext \u2014 no one but your Macs can read "
        "your files.";
    static constexpr std::string_view legacyText =
        "A Drive encrypted before this version has no sealed recovery copy. This Mac can\u2019t make a kit for it, "
        "and a recovery key can\u2019t open it.";
    static constexpr std::string_view turnOnTitle = "Turn on encryption";
    static constexpr std::string_view turnOnSpoken = "Turn on encryption for this Drive";
    static constexpr std::string_view provisioningText = "Encrypting Drive\u2026";
    static constexpr std::string_view provisioningSpoken = "Encrypting Drive";
    static constexpr std::string_view keyTitle = "Recovery key";
    static constexpr std::string_view keepKeyText =
        "Keep this key. It will be required for recovery. Recovery isn't available on this Mac yet.";
    static constexpr std::string_view wordsAloneText =
        "The words alone are not a recovery kit. Keep the kit with the key. Recovery isn't available on this Mac "
        "yet.";
    static constexpr std::string_view keyPlaceholder = "Recovery key";
    static constexpr std::string_view keySpoken = "Recovery key";
    static constexpr std::string_view useKeyTitle = "Use this key";
    static constexpr std::string_view useKeySpoken = "Use this recovery key";
    static constexpr std::string_view copyTitle = "Copy kit";
    static constexpr std::string_view copySpoken = "Copy recovery kit";
    static constexpr std::string_view saveTitle = "Save recovery kit (PDF)";
    static constexpr std::string_view saveSpoken = "Save recovery kit as a PDF";
    static constexpr std::string_view advancedTitle = "Advanced";
    static constexpr std::string_view advancedText =
        "A key you type is sealed with the same protection. It needs a capital letter, a lowercase letter, and a "
        "space or symbol, and at least 12 characters.";
    static constexpr std::string_view typeOwnTitle = "I\u2019ll type my own";
    static constexpr std::string_view typeOwnSpoken = "Type my own recovery key";
    static constexpr std::string_view continueTitle = "Continue";
    static constexpr std::string_view continueSpoken = "Continue after confirming the recovery key";
    static constexpr std::string_view startFreshTitle = "Start fresh to encrypt";
    static constexpr std::string_view startFreshText =
        "Encrypting starts this Drive fresh \u2014 files currently in it will be cleared (they\u2019re not lost from "
        "other Macs if already synced). Continue?";
    static constexpr std::string_view clearTitle = "Clear and encrypt";
    static constexpr std::string_view clearSpoken = "Clear this Drive folder and encrypt it";
    static constexpr std::string_view cancelTitle = "Cancel";
    static constexpr std::string_view doneTitle = "Your Drive is encrypted";
    static constexpr std::string_view doneText =
        "This Mac unlocks automatically via Keychain. The macOS Keychain \u201cAlways Allow\u201d prompt may appear "
        "once.";
    static constexpr std::string_view doneButtonTitle = "Done";
    static constexpr std::string_view failedTitle = "Encryption didn\u2019t finish";

    // The label of the word field at 1-based `position`: "Word <n>".
    static std::string wordLabel(std::int64_t position);

    // The log's subsystem and category.
    static constexpr std::string_view logSubsystem = "com.vorne.orvel.app";
    static constexpr std::string_view logCategory = "encrypt-drive";

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeScreen(const char* name);
    void buildIntro();
    void buildProvisioning();
    void buildRecoveryKey();
    void buildStartFresh();
    void buildDone();
    void buildFailed();
    void renderRecoveryKey();
    // Gives the keyboard to the shown screen's first control: its default
    // button, the field to type in, or the header's "Back" where the screen
    // has no control, so that Return and Space keep reaching this panel.
    void focusShownScreen();
    // The button Return presses on the shown screen (none: Return does
    // nothing there).
    QPushButton* defaultButton() const;
    platform::workspace::DesktopWorkspace* desktop() const;

    const EncryptDriveViewEnvironment environment_;
    const platform::log::Logger logger_;
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    std::vector<sync_model::ChangeConnection> flowChanges_;

    QPushButton* back_ = nullptr;
    QWidget* intro_ = nullptr;
    QWidget* provisioning_ = nullptr;
    QWidget* recoveryKey_ = nullptr;
    QWidget* startFresh_ = nullptr;
    QWidget* done_ = nullptr;
    QWidget* failed_ = nullptr;
    std::vector<QWidget*> screens_;
    // The step whose screen was drawn last (none before the first drawing).
    std::optional<sync_model::EncryptDriveStep::Case> shownStep_;
    bool shownOnce_ = false;

    QPushButton* turnOn_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* keyText_ = nullptr;
    QLineEdit* customKey_ = nullptr;
    QPushButton* useKey_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* saveNotice_ = nullptr;
    QLabel* prompt_ = nullptr;
    std::optional<RecoveryWordField> firstWord_;
    std::optional<RecoveryWordField> secondWord_;
    PasteBlockedTextField* firstField_ = nullptr;
    PasteBlockedTextField* secondField_ = nullptr;
    QToolButton* advanced_ = nullptr;
    QWidget* advancedContent_ = nullptr;
    QPushButton* typeOwn_ = nullptr;
    QPushButton* continue_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* doneButton_ = nullptr;
    QLabel* failedMessage_ = nullptr;
    QPushButton* failedBack_ = nullptr;
};

// Fills the dropdown's encrypt-drive panel maker: an EncryptDriveView of the
// overlay's folder in `environment`.
void installEncryptDrive(RepoListViewEnvironment& dropdown, EncryptDriveViewEnvironment environment);

}  // namespace orvel::orvel_menu_bar
