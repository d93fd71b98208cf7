/*
 * Joins a home folder and plistRelativePath, which must stay relative because an absolute right
 * side would replace home.
 */
#include "OrvelSyncModel/Launch/DaemonLoginItem.hpp"

namespace orvel::sync_model {

std::filesystem::path DaemonLoginItem::plistURL(const std::filesystem::path& home) {
    return home / std::filesystem::path(plistRelativePath);
}

}  // namespace orvel::sync_model
