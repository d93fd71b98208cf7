/*
 * Reads a plaintext drive over HTTP and refuses writes without contacting the service. Listings
 * and item lookups download the whole tree each time and derive their answer from that one reply,
 * with nothing cached between calls. A fetch asks for an object by the same identifier its bytes
 * are then verified against. Loading a stored connection needs the endpoint first, and publishing
 * relies on that to disable a half-written one.
 */
#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"

namespace orvel::sync_model {
namespace {

constexpr std::string_view jsonContentType = "application/json";
constexpr std::string_view octetStream = "application/octet-stream";

// The view borrows the vector's memory, so callers keep the body in a named local until parsing
// has returned.
std::string_view asText(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Being noreturn, it lets the write overrides below omit a return value.
[[noreturn]] void refuseWrite() { throw ContentCloudError::http(405, std::string(ContentCloudClient::readOnlyBody)); }

}  // namespace

ContentCloudClient::ContentCloudClient(platform::url::Url endpoint, std::string repo, std::string token,
                                       std::shared_ptr<platform::http::HttpSession> session)
    : connection_{std::move(endpoint), std::move(repo), std::move(token),
                  session ? std::move(session) : platform::http::makeDefaultHttpSession()} {}

std::unique_ptr<ContentCloudClient> ContentCloudClient::fromAppGroup(
    const platform::settings::SettingsStore& settings, const platform::keychain::SecretStore& secrets,
    std::shared_ptr<platform::http::HttpSession> session) {
    const auto endpointText = settings.string(ConfigKey::endpoint);
    // Checked before the credential store is touched, so removing the endpoint alone is enough to
    // disable a stored connection.
    if (!endpointText || endpointText->empty()) return nullptr;
    std::optional<std::string> token;
    // Only a KeychainError is turned into "no connection"; an exception of another type still
    // reaches the caller.
    try {
        token = secrets.read(ConfigKey::token);
    } catch (const platform::keychain::KeychainError&) {
        return nullptr;  // an unreachable credential store holds no usable token
    }
    if (!token || token->empty()) return nullptr;
    auto repo = settings.string(ConfigKey::repo);
    if (!repo || repo->empty()) return nullptr;
    auto endpoint = platform::url::Url::parse(*endpointText);
    if (!endpoint) return nullptr;
    return std::make_unique<ContentCloudClient>(std::move(*endpoint), std::move(*repo), std::move(*token),
                                                std::move(session));
}

void ContentCloudClient::publishToAppGroup(platform::settings::SettingsStore& settings,
                                           platform::keychain::SecretStore& secrets,
                                           const platform::url::Url& endpoint, const std::string& repo,
                                           const std::string& token,
                                           const std::optional<std::string>& /*e2eeRecipientPrivateRawB64*/) {
    settings.setString(ConfigKey::endpoint, endpoint.absoluteString());
    settings.setString(ConfigKey::repo, repo);
    try {
        secrets.replace(ConfigKey::token, token);
    } catch (...) {
        // The credential store still holds the earlier token: without the
        // new endpoint no connection is read, so that token never goes to a
        // service it was not issued for.
        try {
            // If this removal fails as well, its error is dropped so that the caller receives the
            // credential store's failure.
            settings.remove(ConfigKey::endpoint);
        } catch (...) {
        }
        throw;
    }
    // Reached only once the credential store has accepted the token; a refused publish leaves both
    // of these entries as they were.
    settings.remove(ConfigKey::token);
    settings.remove(ConfigKey::e2eeRecipientPrivateRaw);
}

DriveTreeReply ContentCloudClient::fetchTree() {
    const auto body = connection_.requestData(drivePath(connection_.repo, "/tree"), jsonContentType, DriveReplyLimits::treeBytes);
    return parseDriveTreeReply(asText(body));
}

ContentPage ContentCloudClient::enumerate(const std::string& container, const OptionalText& page) {
    return enumerateWithMetadata(container, page).page;
}

// The page argument is ignored: the full set of direct children comes back in one page.
ContentCloudDirectoryListing ContentCloudClient::enumerateWithMetadata(const std::string& container,
                                                                       const OptionalText& /*page*/) {
    auto reply = fetchTree();
    ContentCloudDirectoryListing listing;
    listing.container = container;
    // Must run before the next line, which moves the head out of the reply that this call still
    // reads.
    listing.page.items = driveTreeListing(container, reply.head, reply.tree);
    listing.head = std::move(reply.head);
    listing.note = std::move(reply.note);
    return listing;
}

// Makes no request, so the answer does not depend on the drive's current head, and `since` is
// handed back unchanged.
ContentChanges ContentCloudClient::changesSince(const std::string& since) {
    return ContentChanges{{}, {}, since, true};
}

ContentItem ContentCloudClient::item(const std::string& id) {
    // The root is answered locally, so it resolves even when the service is unreachable. It is its
    // own parent, so code that climbs through parents has to stop at this identifier.
    if (id == ContentItem::rootContainerIdentifier) {
        ContentItem root;
        root.identifier = std::string(ContentItem::rootContainerIdentifier);
        root.parent = std::string(ContentItem::rootContainerIdentifier);
        root.filename = Brand::productName();
        root.isDownloaded = true;
        root.isDirectory = true;
        return root;
    }
    const auto reply = fetchTree();
    auto found = driveTreeItem(id, reply.head, reply.tree);
    if (!found) throw ContentCloudError::notFound(id);
    return std::move(*found);
}

ContentBytes ContentCloudClient::fetch(const std::string& id) {
    std::vector<std::uint8_t> body;
    try {
        // The identifier is encoded as a single path segment: "a/b" is requested as "a%2Fb" and
        // cannot add a level to the path.
        body = connection_.requestData(drivePath(connection_.repo, "/object/" + drivePathSegment(id)), octetStream,
                                       DriveReplyLimits::objectBytes);
    } catch (const ContentCloudError& e) {
        // A 404 becomes notFound carrying the requested identifier, while a 500, for example, is
        // rethrown with its status and body intact.
        if (e.errorCase() == ContentCloudError::Case::http && e.status() == 404) throw ContentCloudError::notFound(id);
        throw;
    }
    // The requested identifier doubles as the expected digest. Bytes that hash to something else
    // raise ContentClientError, not ContentCloudError, so callers have two error types to handle.
    return ContentBytes{id, verifiedLogicalBytes(std::move(body), id), std::nullopt};
}

std::pair<std::string, std::int64_t> ContentCloudClient::head() {
    // Asks for the head without the tree, with a body limit of 1 << 20 = 1,048,576 bytes against
    // the tree's 268,435,456.
    const auto body = connection_.requestData(drivePath(connection_.repo, "/head"), jsonContentType, DriveReplyLimits::headBytes);
    return parseDriveHeadReply(asText(body));
}

ContentItem ContentCloudClient::create(const std::string&, const std::string&, const Bytes&) { refuseWrite(); }

// The inherited default would end in the three-argument create and be refused there; overriding it
// refuses at once with the same 405.
ContentItem ContentCloudClient::create(const std::string&, const std::string&, const Bytes&, const OptionalText&,
                                       bool) {
    refuseWrite();
}

ContentCreateReceipt ContentCloudClient::createReceipt(const std::string&, const OptionalText&, const std::string&,
                                                       const Bytes&, const OptionalText&, bool) {
    refuseWrite();
}

ContentItem ContentCloudClient::modify(const std::string&, const std::string&, const Bytes&) { refuseWrite(); }

ContentItem ContentCloudClient::rename(const std::string&, const std::string&, const std::string&,
                                       const std::string&) {
    refuseWrite();
}

std::string ContentCloudClient::deleteItem(const std::string&, const std::string&) { refuseWrite(); }

ContentDeleteReceipt ContentCloudClient::deleteReceipt(const std::string&, const std::string&, bool) {
    refuseWrite();
}

// Overridden like the shorter form, so the refusal does not depend on how the base class chains
// its delete defaults.
ContentDeleteReceipt ContentCloudClient::deleteReceipt(const std::string&, const std::string&, const OptionalText&,
                                                       bool) {
    refuseWrite();
}

}  // namespace orvel::sync_model
