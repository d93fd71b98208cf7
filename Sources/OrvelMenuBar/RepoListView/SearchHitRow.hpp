#pragma once

#include <QAbstractButton>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Presentation/DropdownSearch.hpp"

class QLabel;

namespace orvel::orvel_menu_bar {

// One hit of the dropdown's search field: its symbol and texts, and its
// action. A drive path is shown selected in the file manager, a deleted file
// opens its project's deleted-file panel already searching for it; a content
// hit only shows its provenance and takes no click. The whole row is the
// click target of the clickable kinds.
class SearchHitRow final : public QAbstractButton {
public:
    // Where the drive's folder is now, asked at each click; none when there
    // is no drive folder.
    using DriveFolderLookup = std::function<std::optional<std::filesystem::path>()>;

    SearchHitRow(std::shared_ptr<SyncStore> store, sync_model::DropdownSearchHit hit, DriveFolderLookup driveFolder,
                 QWidget* parent = nullptr);
    ~SearchHitRow() override;
    SearchHitRow(const SearchHitRow&) = delete;
    SearchHitRow& operator=(const SearchHitRow&) = delete;

    const std::shared_ptr<SyncStore> store;

    const sync_model::DropdownSearchHit& hit() const noexcept { return hit_; }
    // Shows `hit` instead, a hit with the same `id` as published again.
    void present(sync_model::DropdownSearchHit hit);
    // Whether a click does something (drive paths and deleted files).
    bool isActionable() const noexcept;
    // The row's action, as a click runs it.
    void runAction();

    // The symbol the row leads with.
    static std::string_view symbolName(const sync_model::DropdownSearchHit& hit);
    // The second line of a content hit.
    static std::string omniDetail(const sync_model::OmniHit& hit);
    // The row's one accessibility sentence.
    static std::string accessibleLabel(const SyncStore& store, const sync_model::DropdownSearchHit& hit);

    static constexpr std::string_view deletionRecordCaption = "Historical deletion record";

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void revealDrivePath(const std::string& path) const;
    void openDeletedFile(const std::string& repoID, const std::string& path) const;
    void refresh();

    sync_model::DropdownSearchHit hit_;
    DriveFolderLookup driveFolder_;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
};

}  // namespace orvel::orvel_menu_bar
