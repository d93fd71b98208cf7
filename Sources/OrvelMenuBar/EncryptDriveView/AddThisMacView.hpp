#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <string_view>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Recovery/AddThisMacFlow.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "Platform/Workspace/Pasteboard.hpp"

class QAbstractButton;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;
class OverlayHeader;
struct RepoListViewEnvironment;

// The dropdown's panel through which another Mac joins an encrypted Drive by
// two codes carried by hand. On the joining Mac the user creates a request
// code, and later pastes the grant code the holder Mac made from it and
// finishes; on the holder Mac the user pastes the request code and creates
// the grant code. A role picker chooses the side. The exchange is the work
// of the panel's AddThisMacFlow, made with the panel and kept as long as it
// or one of its started operations lives: the panel shows the flow's codes,
// step and pasted texts, writes the pasted texts and the role into the flow,
// copies a code to the clipboard and refreshes the store's projects and
// encryption tiers once this Mac has joined. The codes live in the flow
// only; they are never logged.
class AddThisMacView final : public QWidget {
public:
    // `pasteboard` takes the copied codes (none: "Copy" does nothing).
    AddThisMacView(std::shared_ptr<SyncStore> store, sync_model::RepoStatus repo,
                   std::shared_ptr<platform::workspace::Pasteboard> pasteboard, QWidget* parent = nullptr);
    ~AddThisMacView() override;
    AddThisMacView(const AddThisMacView&) = delete;
    AddThisMacView& operator=(const AddThisMacView&) = delete;

    const std::shared_ptr<SyncStore> store;
    const sync_model::RepoStatus repo;
    // Over the project's folder and the store's worker client.
    const std::shared_ptr<sync_model::AddThisMacFlow> flow;

    // Draws the flow's state now (it is drawn once per turn of the main
    // thread after each change anyway).
    void render();

    // The buttons' actions. Each starts one flow operation; nothing stops a
    // second press from starting a second one.
    void createRequestCode();
    // Nothing while the pasted request code is blank.
    void createGrantCode();
    // Nothing while the pasted grant code is blank. Once this Mac has joined,
    // the store lists the projects again (reconnecting when that fails) and
    // reads the encryption tiers; a failed finish refreshes nothing.
    void finishEnrollment();
    void chooseRole(sync_model::AddThisMacRole role);
    // Replaces the whole clipboard with `code` as plain text; it is not
    // cleared later.
    void copyCode(const std::string& code);

    static constexpr std::string_view title = "Add another Mac";
    static constexpr std::string_view titleSymbol = "laptopcomputer.and.arrow.down";
    static constexpr std::string_view roleTitle = "Enrollment role";
    static constexpr std::string_view joiningRoleTitle = "Joining Mac";
    static constexpr std::string_view holderRoleTitle = "Holder Mac";
    static constexpr std::string_view joiningIntro = "Add this Mac to your encrypted Drive";
    static constexpr std::string_view createRequestTitle = "Create request code";
    static constexpr std::string_view createRequestSpoken = "Create enrollment request code";
    static constexpr std::string_view requestCodeTitle = "Request code";
    static constexpr std::string_view grantCodeTitle = "Grant code";
    static constexpr std::string_view pasteGrantSpoken = "Paste grant code";
    static constexpr std::string_view pasteRequestSpoken = "Paste request code";
    static constexpr std::string_view finishTitle = "Finish enrollment";
    static constexpr std::string_view createGrantTitle = "Create grant code";
    static constexpr std::string_view finishedText = "This Mac is now part of your encrypted Drive";
    static constexpr std::string_view finishedSymbol = "checkmark.seal.fill";
    static constexpr std::string_view failureSymbol = "exclamationmark.bubble";
    static constexpr std::string_view copyTitle = "Copy";
    static constexpr int padding = 16;
    static constexpr int spacing = 12;
    static constexpr int codeSpacing = 4;
    static constexpr int codeMinimumHeight = 68;

    // What assistive technologies read for a code block's text and its
    // "Copy".
    static std::string codeAccessibleName(std::string_view codeTitle, std::string_view code);
    static std::string copyAccessibleName(std::string_view codeTitle);

    // One code with its title and "Copy".
    class CodeBlock;
    // A text beside its symbol, read as one element.
    class SymbolText;

    OverlayHeader* header() const noexcept { return header_; }
    QWidget* rolePicker() const noexcept { return rolePicker_; }
    QAbstractButton* joiningSegment() const noexcept { return joiningSegment_; }
    QAbstractButton* holderSegment() const noexcept { return holderSegment_; }
    QWidget* joiningPanel() const noexcept { return joiningPanel_; }
    QWidget* holderPanel() const noexcept { return holderPanel_; }
    QPushButton* createRequestButton() const noexcept { return createRequest_; }
    // The code blocks (title, code, "Copy") and the symbol texts.
    QWidget* requestCodeBlock() const noexcept;
    QLineEdit* grantField() const noexcept { return grantField_; }
    QPushButton* finishButton() const noexcept { return finish_; }
    QWidget* finishedLabel() const noexcept;
    QLineEdit* requestField() const noexcept { return requestField_; }
    QPushButton* createGrantButton() const noexcept { return createGrant_; }
    QWidget* grantCodeBlock() const noexcept;
    QWidget* failureLabel() const noexcept;

protected:
    // Return runs the shown panel's default action while it is enabled:
    // "Finish enrollment" on the joining Mac, "Create grant code" on the
    // holder Mac.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // A pasted text from a field to the flow; the field is not drawn from the
    // flow again while such writes are on their way.
    void writePasted(QLineEdit& field, bool grant);
    void syncField(QLineEdit& field, const std::string& value) const;

    std::shared_ptr<platform::workspace::Pasteboard> pasteboard_;
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection roleChanges_;
    sync_model::ChangeConnection stepChanges_;
    sync_model::ChangeConnection requestChanges_;
    sync_model::ChangeConnection grantChanges_;
    sync_model::ChangeConnection pastedRequestChanges_;
    sync_model::ChangeConnection pastedGrantChanges_;
    // Writes made here that the flow has not applied yet.
    std::shared_ptr<int> pendingRoleWrites_ = std::make_shared<int>(0);
    std::shared_ptr<int> pendingRequestWrites_ = std::make_shared<int>(0);
    std::shared_ptr<int> pendingGrantWrites_ = std::make_shared<int>(0);

    OverlayHeader* header_ = nullptr;
    QWidget* rolePicker_ = nullptr;
    QAbstractButton* joiningSegment_ = nullptr;
    QAbstractButton* holderSegment_ = nullptr;
    QWidget* joiningPanel_ = nullptr;
    QPushButton* createRequest_ = nullptr;
    CodeBlock* requestBlock_ = nullptr;
    QLineEdit* grantField_ = nullptr;
    QPushButton* finish_ = nullptr;
    SymbolText* finished_ = nullptr;
    QWidget* holderPanel_ = nullptr;
    QLineEdit* requestField_ = nullptr;
    QPushButton* createGrant_ = nullptr;
    CodeBlock* grantBlock_ = nullptr;
    SymbolText* failure_ = nullptr;
};

// Makes the dropdown show an AddThisMacView for its add-this-Mac panel,
// copying codes to `pasteboard`.
void installAddThisMacView(RepoListViewEnvironment& environment,
                           std::shared_ptr<platform::workspace::Pasteboard> pasteboard);

}  // namespace orvel::orvel_menu_bar
