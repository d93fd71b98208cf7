#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelSyncModel/Teams/TeamManaging.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Url/Url.hpp"

namespace orvel::sync_model {

// The coordinator's team API over HTTP: every operation is one request with
// the bearer token and one reply; nothing is retried, cached or remembered.
// The token goes only to a coordinator TrustedCoordinatorEndpoint accepts:
// a request to any other address is refused unsent, as a URL that cannot be
// formed.
// The fields never change after construction, so one client serves any
// number of concurrent calls. Failures throw TeamManagementError, whose
// texts never hold the token.
class TeamManagementClient final : public TeamManaging {
public:
    // Every request's time-out.
    static constexpr std::chrono::seconds requestTimeout{60};
    // The longest reply body read; a longer one fails the call with
    // `transport`.
    static constexpr std::size_t replyByteLimit = std::size_t{16} << 20;
    // How much of a refused reply's body an `httpError` carries.
    static constexpr std::size_t errorBodyBytes = 256;

    // Nothing is validated or contacted. No session: a new session of its
    // own (nothing kept on disk, no reply served from a cache).
    TeamManagementClient(platform::url::Url baseURL, std::string token,
                         std::shared_ptr<platform::http::HttpSession> session = nullptr,
                         std::size_t maxReplyBytes = replyByteLimit);

    // A client for the coordinator and token of the credentials file at
    // `envFile` (CoordinatorCredentials::load); throws
    // TeamManagementError::notConfigured when the file cannot be read or
    // yields no credentials. The token read stays with the client: a later
    // change of the file needs a new client.
    static std::shared_ptr<TeamManagementClient> fromCoordinatorEnv(
        const std::filesystem::path& envFile, std::shared_ptr<platform::http::HttpSession> session = nullptr);

    const platform::url::Url& baseURL() const noexcept { return baseURL_; }

    TeamsOverview listTeams() override;
    std::string createTeam(const std::string& name) override;
    std::string createFolder(const std::string& teamId, const std::string& name) override;
    std::vector<FolderMember> members(const std::string& folderId) override;
    std::string invite(const std::string& folderId, const std::string& email, FolderRole role) override;
    void changeRole(const std::string& folderId, const std::string& accountId, FolderRole role) override;
    void revokeGrant(const std::string& folderId, const std::string& accountId) override;

private:
    using BodyMembers = std::vector<std::pair<std::string, std::string>>;

    // Sends one request and returns the body of a 2xx reply; throws
    // TeamManagementError for everything else.
    std::vector<std::uint8_t> perform(std::string_view method, const std::string& path,
                                      const std::optional<BodyMembers>& body) const;

    platform::url::Url baseURL_;
    std::string token_;
    std::shared_ptr<platform::http::HttpSession> session_;
    std::size_t maxReplyBytes_;
};

}  // namespace orvel::sync_model
