#pragma once

#include <string_view>

namespace orvel::sync_model {

// What the drive knows about File Provider identifiers across processes: the
// aliases of private callback identifiers, the stable receipts and the staged
// authoritative import, kept in one JSON file in the main app-group container.
struct FileProviderCallbackAliasStore {
    FileProviderCallbackAliasStore() = delete;

    static constexpr std::string_view fileIDPrefix = "__fp/fs/fileID(";
    static constexpr std::string_view docIDPrefix = "__fp/fs/docID(";

    // "__fp/fs/fileID(" or "__fp/fs/docID(", one or more ASCII digits, ")".
    static bool isPrivateCallbackID(std::string_view text);
};

}  // namespace orvel::sync_model
