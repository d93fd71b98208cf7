#include "OrvelSyncModel/Presentation/DriveBrowser.hpp"

namespace orvel::sync_model {

// Kept apart from the rest of the browser model: only a caller that builds a
// client needs the client's code.
std::unique_ptr<ContentCloudClient> DriveSession::contentClient(
    std::shared_ptr<platform::http::HttpSession> session) const {
    return std::make_unique<ContentCloudClient>(endpoint, repo, token, std::move(session));
}

}  // namespace orvel::sync_model
