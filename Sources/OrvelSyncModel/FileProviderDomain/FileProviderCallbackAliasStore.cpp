#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"

#include <algorithm>

namespace orvel::sync_model {

bool FileProviderCallbackAliasStore::isPrivateCallbackID(std::string_view text) {
    std::string_view digits;
    if (text.starts_with(fileIDPrefix)) {
        digits = text.substr(fileIDPrefix.size());
    } else if (text.starts_with(docIDPrefix)) {
        digits = text.substr(docIDPrefix.size());
    } else {
        return false;
    }
    if (!digits.ends_with(')')) return false;
    digits.remove_suffix(1);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace orvel::sync_model
