#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Permissions/PermissionState.hpp"

namespace orvel::sync_model {

// One row of the permission checklist, identified by `id`.
struct PermissionRow {
    // The action a row offers. Equality compares the case and the paths.
    class Fix {
    public:
        enum class Case { none, openExtensionsSettings, openLoginItemsSettings, moveStaleBundlesToTrash };

        static Fix none() { return Fix(Case::none, {}); }
        static Fix openExtensionsSettings() { return Fix(Case::openExtensionsSettings, {}); }
        static Fix openLoginItemsSettings() { return Fix(Case::openLoginItemsSettings, {}); }
        static Fix moveStaleBundlesToTrash(std::vector<std::string> paths) {
            return Fix(Case::moveStaleBundlesToTrash, std::move(paths));
        }

        Case fixCase() const noexcept { return case_; }
        // The full paths of moveStaleBundlesToTrash; empty otherwise.
        const std::vector<std::string>& paths() const noexcept { return paths_; }
        // "Open Settings", "Open Login Items", "Move to Trash"; nullopt for none.
        std::optional<std::string_view> actionTitle() const noexcept;

        friend bool operator==(const Fix&, const Fix&) = default;

    private:
        Fix(Case c, std::vector<std::string> paths) : case_(c), paths_(std::move(paths)) {}

        Case case_;
        std::vector<std::string> paths_;
    };

    std::string id;
    std::string title;
    PermissionState state;
    Fix fix;

    std::optional<std::string_view> actionTitle() const noexcept { return fix.actionTitle(); }
    std::string_view symbolName() const noexcept { return state.symbolName(); }
    // title + ": " + the state's spoken state + ". " + the state's detail.
    std::string accessibilityLabel() const;

    friend bool operator==(const PermissionRow&, const PermissionRow&) = default;
};

}  // namespace orvel::sync_model
