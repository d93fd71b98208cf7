#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Published.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QShortcut;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;

class OverlayHeader;
class SyncStore;

// The dropdown's panel of one project's settings and trust state: whether it
// is watched, its encryption tier and watched folders, its secret-broker
// status, and stopping to watch it after a confirmation drawn inside the
// panel. It keeps no data but the confirmation flag: everything else is the
// store's, re-read on the store's changes (one redraw per turn of the main
// executor), with every part updated in place.
class RepoSettingsView : public QWidget {
public:
    RepoSettingsView(std::shared_ptr<SyncStore> store, std::string repoID, QWidget* parent = nullptr);
    ~RepoSettingsView() override;

    const std::shared_ptr<SyncStore> store;
    const std::string repoID;

    // True while the stop-watching confirmation is shown.
    bool confirmingRemove() const { return confirmingRemove_; }

    // The project's listed name, else its identifier.
    std::string displayName() const;

    // The header's title: "Settings & trust — " and the display name.
    std::string title() const;

    // The panel's header: its back button and title.
    OverlayHeader* header() const noexcept { return header_; }

    static constexpr std::string_view titlePrefix = "Settings & trust \u2014 ";
    static constexpr std::string_view titleSymbol = "gearshape";
    static constexpr std::string_view loadingText = "Loading settings\u2026";
    static constexpr std::string_view stopWatchingProjectText = "Stop watching this project\u2026";
    static constexpr std::string_view stopWatchingText = "Stop watching";
    static constexpr std::string_view cancelText = "Cancel";
    static constexpr std::string_view errorSymbol = "exclamationmark.bubble";
    // The width of the column the row symbols stand in.
    static constexpr int symbolColumnWidth = 18;

    // "Stop watching “name”? Your files stay on disk …" with the product name.
    static std::string confirmationText(std::string_view name);
    static std::string confirmationAccessibilityLabel(std::string_view name);
    static std::string stopWatchingAccessibilityLabel(std::string_view name);
    static std::string confirmButtonAccessibilityLabel(std::string_view name);
    static std::string cancelButtonAccessibilityLabel(std::string_view name);
    // A setting row as assistive technologies read it: "label: value".
    static std::string settingAccessibilityLabel(std::string_view label, std::string_view value);
    // The watched directories as their row shows them, in the given order.
    static std::string watchedDirsValue(const std::vector<std::string>& dirs);

private:
    struct SettingRow;

    void buildLayout();
    std::unique_ptr<SettingRow> makeSettingRow(const char* objectName);
    // Posts one redraw for however many store changes come before it runs.
    void storeChanged();
    // Brings every part to the store's fields and the confirmation flag.
    void render();
    void setConfirming(bool confirming);
    void confirmStopWatching();

    bool confirmingRemove_ = false;
    // Escape as "Cancel": enabled only while the confirmation shows.
    QShortcut* cancelShortcut_ = nullptr;
    // One render per turn of the main thread, made at the first request.
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;

    OverlayHeader* header_ = nullptr;

    std::unique_ptr<SettingRow> watchingRow_;
    std::unique_ptr<SettingRow> encryptionRow_;
    std::unique_ptr<SettingRow> dirsRow_;
    QLabel* noticeLabel_ = nullptr;
    QLabel* loadingLabel_ = nullptr;

    std::unique_ptr<SettingRow> brokerRow_;
    QLabel* brokerDetail_ = nullptr;
    QLabel* brokerCaption_ = nullptr;

    QPushButton* stopWatchingProjectButton_ = nullptr;
    QWidget* confirmation_ = nullptr;
    QLabel* confirmationLabel_ = nullptr;
    QPushButton* stopWatchingButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QProgressBar* progress_ = nullptr;

    QWidget* errorRow_ = nullptr;
    QLabel* errorLabel_ = nullptr;
};

}  // namespace orvel::orvel_menu_bar
