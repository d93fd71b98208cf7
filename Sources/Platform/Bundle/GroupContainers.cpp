#include "Platform/Bundle/GroupContainers.hpp"

#include <string>

namespace orvel::platform::bundle {

std::optional<std::filesystem::path> HomeGroupContainers::containerURL(std::string_view groupID) const {
    if (groupID.empty() || groupID == "." || groupID == "..") return std::nullopt;
    if (groupID.find('/') != std::string_view::npos || groupID.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return roots_.inHome("Library/Group Containers") / std::string(groupID);
}

}  // namespace orvel::platform::bundle
