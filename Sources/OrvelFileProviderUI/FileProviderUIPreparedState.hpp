#pragma once

#include <optional>
#include <string>

namespace orvel::orvel_file_provider_ui {

// What the action's sheet shows.
struct FileProviderUIPreparedState {
    // The kind of sheet. Conflict resolution is not offered, so there is one.
    enum class Status { unavailable };

    Status status = Status::unavailable;
    // The first line, in bold.
    std::string title;
    // The explanation.
    std::string detail;
    // The chosen item's identifier, shown when present.
    std::optional<std::string> itemID;

    static FileProviderUIPreparedState unavailable(std::string title, std::string detail,
                                                   std::optional<std::string> itemID) {
        return {Status::unavailable, std::move(title), std::move(detail), std::move(itemID)};
    }

    friend bool operator==(const FileProviderUIPreparedState&, const FileProviderUIPreparedState&) = default;
};

}  // namespace orvel::orvel_file_provider_ui
