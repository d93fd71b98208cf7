#include "OrvelSyncModel/Teams/TeamManagementClient.hpp"

#include <algorithm>
#include <initializer_list>

#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"
#include "OrvelSyncModel/Teams/CoordinatorCredentials.hpp"
#include "OrvelSyncModel/Teams/TeamManagementError.hpp"
#include "OrvelSyncModel/Teams/TeamReplyReaders.hpp"
#include "OrvelSyncModel/Utf8Repair.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Url/PercentEncoding.hpp"

namespace orvel::sync_model {

namespace {

namespace http = platform::http;
namespace url = platform::url;

// A folder or account identifier as one path segment. Should encoding fail
// (ill-formed UTF-8), the identifier is used as given and the URL then
// cannot be formed.
std::string encodedSegment(const std::string& identifier) {
    auto encoded = url::percentEncodeKeepingAlphanumerics(identifier);
    return encoded ? std::move(*encoded) : identifier;
}

[[noreturn]] void refuseUrl(const std::string& path) {
    // The path may hold the bytes of an identifier that is no UTF-8.
    throw TeamManagementError::malformedResponse(repairUtf8("bad url for path " + path));
}

// An empty, "." or ".." identifier would make its segment vanish or climb
// out of the folder's path once dot segments are removed ("/api/folders/.."
// + "/members" is "/api/members"): such a path is refused before anything
// is sent.
void requireUsableSegments(const std::string& path, std::initializer_list<const std::string*> identifiers) {
    for (const std::string* identifier : identifiers) {
        if (identifier->empty() || *identifier == "." || *identifier == "..") refuseUrl(path);
    }
}

std::string folderPath(const std::string& folderId, std::string_view rest) {
    return "/api/folders/" + encodedSegment(folderId) + std::string(rest);
}

std::string grantPath(const std::string& folderId, const std::string& accountId) {
    return folderPath(folderId, "/grants/") + encodedSegment(accountId);
}

std::string bodyText(const std::vector<std::pair<std::string, std::string>>& members) {
    platform::json::Json object = platform::json::Json::object();
    for (const auto& [key, value] : members) object[key] = value;
    platform::json::CanonicalJsonOptions options;
    options.keyOrder = platform::json::KeyOrder::platformSorted;
    return platform::json::writeCanonical(object, options);
}

// The reply body as the readers take it, without a copy.
std::string_view textOf(const std::vector<std::uint8_t>& body) {
    return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

bool isSuccess(std::int64_t status) { return status >= 200 && status <= 299; }

std::string errorBody(const std::vector<std::uint8_t>& body) {
    const std::size_t length = std::min(body.size(), TeamManagementClient::errorBodyBytes);
    return repairUtf8(std::string(reinterpret_cast<const char*>(body.data()), length));
}

}  // namespace

TeamManagementClient::TeamManagementClient(url::Url baseURL, std::string token,
                                           std::shared_ptr<http::HttpSession> session, std::size_t maxReplyBytes)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      session_(session ? std::move(session) : http::makeDefaultHttpSession()),
      maxReplyBytes_(maxReplyBytes) {}

std::shared_ptr<TeamManagementClient> TeamManagementClient::fromCoordinatorEnv(
    const std::filesystem::path& envFile, std::shared_ptr<http::HttpSession> session) {
    auto credentials = CoordinatorCredentials::load(envFile);
    if (!credentials) throw TeamManagementError::notConfigured();
    return std::make_shared<TeamManagementClient>(std::move(credentials->baseURL), std::move(credentials->token),
                                                  std::move(session));
}

std::vector<std::uint8_t> TeamManagementClient::perform(std::string_view method, const std::string& path,
                                          const std::optional<BodyMembers>& body) const {
    // Non-ASCII letters, marks and numbers kept in the path travel as the
    // escapes of their UTF-8 bytes. The path starts with "/", so it replaces
    // the base's path, query and fragment; it holds no dot segment, so
    // resolving leaves it as it is.
    const auto reference = url::percentEncodeNonAscii(path);
    if (!reference) refuseUrl(path);
    const auto target = baseURL_.resolve(*reference);
    if (!target || target->path() != *reference) refuseUrl(path);
    // The token never travels in the clear over the network.
    if (!TrustedCoordinatorEndpoint::accepts(*target)) refuseUrl(path);

    http::HttpRequest request{.method = std::string(method), .url = *target};
    request.timeout = requestTimeout;
    request.maxBodyBytes = maxReplyBytes_;
    request.headers.emplace_back("Authorization", "Bearer " + token_);
    request.headers.emplace_back("Accept", "application/json");
    if (body) {
        std::string text;
        try {
            text = bodyText(*body);
        } catch (const platform::json::JsonError&) {
            // A name or address that is no UTF-8 cannot travel as JSON.
            throw TeamManagementError::malformedResponse(repairUtf8("bad body for path " + path));
        }
        request.body.assign(text.begin(), text.end());
        request.headers.emplace_back("Content-Type", "application/json");
    }

    http::HttpResponse response;
    try {
        response = session_->send(request);
    } catch (const http::HttpError& e) {
        throw TeamManagementError::transport(e.localizedDescription());
    } catch (const std::exception& e) {
        throw TeamManagementError::transport(e.what());
    }

    const std::int64_t status = response.status;
    if (status < 100 || status > 999) {
        throw TeamManagementError::malformedResponse(repairUtf8("non-HTTP response for " + path));
    }
    if (isSuccess(status)) return std::move(response.body);
    if (status == 401) throw TeamManagementError::notAuthorized();
    if (status == 403) throw TeamManagementError::notPermitted();
    throw TeamManagementError::httpError(status, errorBody(response.body));
}

TeamsOverview TeamManagementClient::listTeams() {
    return TeamReplyReaders::overview(textOf(perform("GET", "/api/teams", std::nullopt)));
}

std::string TeamManagementClient::createTeam(const std::string& name) {
    return TeamReplyReaders::identifier(textOf(perform("POST", "/api/teams", BodyMembers{{"name", name}})), "teamId");
}

std::string TeamManagementClient::createFolder(const std::string& teamId, const std::string& name) {
    const BodyMembers body{{"name", name}, {"teamId", teamId}};
    return TeamReplyReaders::identifier(textOf(perform("POST", "/api/folders", body)), "folderId");
}

std::vector<FolderMember> TeamManagementClient::members(const std::string& folderId) {
    const auto path = folderPath(folderId, "/members");
    requireUsableSegments(path, {&folderId});
    return TeamReplyReaders::members(textOf(perform("GET", path, std::nullopt)));
}

std::string TeamManagementClient::invite(const std::string& folderId, const std::string& email, FolderRole role) {
    const auto path = folderPath(folderId, "/invites");
    requireUsableSegments(path, {&folderId});
    const BodyMembers body{{"email", email}, {"role", std::string(rawValue(role))}};
    return TeamReplyReaders::identifier(textOf(perform("POST", path, body)), "token");
}

void TeamManagementClient::changeRole(const std::string& folderId, const std::string& accountId, FolderRole role) {
    const auto path = grantPath(folderId, accountId);
    requireUsableSegments(path, {&folderId, &accountId});
    TeamReplyReaders::acknowledgement(textOf(perform("PATCH", path, BodyMembers{{"role", std::string(rawValue(role))}})));
}

void TeamManagementClient::revokeGrant(const std::string& folderId, const std::string& accountId) {
    const auto path = grantPath(folderId, accountId);
    requireUsableSegments(path, {&folderId, &accountId});
    TeamReplyReaders::acknowledgement(textOf(perform("DELETE", path, std::nullopt)));
}

}  // namespace orvel::sync_model
