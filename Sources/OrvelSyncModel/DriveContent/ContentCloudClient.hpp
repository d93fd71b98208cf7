#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/DriveContent/ContentLimits.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Keychain/SecretStore.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/Url/Url.hpp"

namespace orvel::sync_model {

// A failure of the drive service's HTTP clients. No user text of its own.
class ContentCloudError : public std::runtime_error {
public:
    enum class Case {
        http,               // status, body: a status that is neither 2xx nor 401/403 (also the write refusal, 405)
        unauthorized,       // status: 401 or 403
        malformedResponse,  // message
        notFound,           // the identifier asked for
    };

    static ContentCloudError http(std::int64_t status, std::string body) {
        return {Case::http, status, std::move(body)};
    }
    static ContentCloudError unauthorized(std::int64_t status) { return {Case::unauthorized, status, {}}; }
    static ContentCloudError malformedResponse(std::string message) {
        return {Case::malformedResponse, 0, std::move(message)};
    }
    static ContentCloudError notFound(std::string id) { return {Case::notFound, 0, std::move(id)}; }

    Case errorCase() const noexcept { return case_; }
    // http and unauthorized; 0 otherwise.
    std::int64_t status() const noexcept { return status_; }
    // http: the body; malformedResponse: the message; notFound: the identifier.
    const std::string& text() const noexcept { return text_; }
    static const char* caseName(Case c) noexcept;

    friend bool operator==(const ContentCloudError& a, const ContentCloudError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_ && a.text_ == b.text_;
    }

private:
    ContentCloudError(Case c, std::int64_t status, std::string text);

    Case case_;
    std::int64_t status_;
    std::string text_;
};

// A folder listing together with the tree reply's head and note.
struct ContentCloudDirectoryListing {
    std::string container;
    ContentPage page;
    std::string head;
    std::optional<std::string> note;

    bool isEncryptedLocked() const;
    bool operator==(const ContentCloudDirectoryListing&) const = default;
};

// The parsed tree reply: every file path mapped to its content identifier.
struct DriveTreeReply {
    std::string head;
    std::map<std::string, std::string> tree;
    std::optional<std::string> note;
    bool operator==(const DriveTreeReply&) const = default;
};

// ---- Drive tree rules, shared by the plaintext and the encrypted client ----

// The direct children of `container` in a flat path tree: folders first, then
// files, each in ascending order of identifier.
std::vector<ContentItem> driveTreeListing(std::string_view container, std::string_view head,
                                          const std::map<std::string, std::string>& tree);
// The file or folder `id` names in the tree, or nothing.
std::optional<ContentItem> driveTreeItem(std::string_view id, std::string_view head,
                                         const std::map<std::string, std::string>& tree);
// The last "/"-separated non-empty piece; a path without one is its own.
std::string drivePathLastComponent(std::string_view path);
// True when a note says the drive is encrypted and locked here.
bool driveNoteIsEncryptedLocked(const std::optional<std::string>& note);

// The tree reply body: a JSON object with the text "head" (empty when it is
// missing or not text), the optional text "note" and the object "tree" of
// path -> content identifier texts. Throws ContentCloudError.malformedResponse
// ("tree is not a JSON object", "tree missing 'tree' map", "tree entry '<name>'
// is not a contentId string"). A body that repeats a key is not JSON here.
DriveTreeReply parseDriveTreeReply(std::string_view body);
// The head reply body: the text "head" and the integer "epoch" (a fraction
// truncated toward zero; missing, non-numeric or beyond 64 bits gives 0).
// Throws ContentCloudError.malformedResponse ("head is not a JSON object",
// "head missing 'head'").
std::pair<std::string, std::int64_t> parseDriveHeadReply(std::string_view body);

// ---- Requests to the drive service ----

// Percent-encodes one path segment: Unicode letters, marks and digits and
// "-._~" stay, everything else becomes "%XX" per UTF-8 byte. A segment made
// only of dots is encoded in full ("%2E%2E"), so ".." can never climb out of
// its place in the path. Ill-formed UTF-8 gives the text unchanged only when
// encoding yields nothing.
std::string drivePathSegment(std::string_view segment);

// "/api/drive/" + drivePathSegment(repo) + suffix.
std::string drivePath(std::string_view repo, std::string_view suffix);

// The named maxima of reply bodies, each the bound of what that reply
// carries. A reply that announces a longer body is refused before any of it
// is read, and one that grows past it is abandoned at that point, both with
// platform::http::HttpError bodyTooLarge.
struct DriveReplyLimits {
    // The plaintext drive's flat tree: every path and content identifier.
    static constexpr std::size_t treeBytes = std::size_t{256} << 20;
    static constexpr std::size_t headBytes = std::size_t{1} << 20;
    // The encrypted head: the signed authority (or legacy manifest) with an
    // entry of about 140 bytes per object, and the service's plain copy of
    // those entries; room for drives of over 100,000 objects.
    static constexpr std::size_t encryptedHeadBytes = std::size_t{32} << 20;
    // The head commit's envelope: the commit's tree (a path and a logical id
    // per file) encrypted and written as base64; as much room as the head.
    static constexpr std::size_t commitEnvelopeBytes = std::size_t{32} << 20;
    // A plaintext object: a file of the drive's content limit in its stored
    // form (the binary marker and base64).
    static constexpr std::size_t objectBytes =
        OrvelFileBytes::binaryPrefix.size() +
        static_cast<std::size_t>(ContentLimits::base64Length(ContentLimits::maximumContentsBytes));
    // Room for an envelope's fields beside its ciphertext: nonce, tag and a
    // recipient stanza (about 200 bytes) for each of thousands of recipients.
    static constexpr std::size_t envelopeFieldBytes = std::size_t{1} << 20;
    // A file object's envelope: that stored form encrypted (with its tag)
    // and written as base64, and the fields beside it. The signed format
    // records no file size, so the drive's content limit is the bound.
    static constexpr std::size_t envelopeBytes =
        static_cast<std::size_t>(ContentLimits::base64Length(objectBytes + 16)) + envelopeFieldBytes;
    static constexpr std::size_t errorBodyBytes = 256;
};

// One connection to the drive service: where it is, which drive, the bearer
// token and the session. Immutable; the token never appears in any error
// text or log line.
struct DriveConnection {
    platform::url::Url endpoint;
    std::string repo;
    std::string token;
    std::shared_ptr<platform::http::HttpSession> session;

    // Without a session a new one is made (nothing kept on disk, no locally
    // cached replies), so a connection always has one to send through.
    DriveConnection(platform::url::Url endpoint, std::string repo, std::string token,
                    std::shared_ptr<platform::http::HttpSession> session);

    // One GET of `path` resolved against the endpoint with "Authorization:
    // Bearer <token>" and "Accept: <accept>", timeout 60 s. Only https, or
    // http to a loopback host, may carry the token: any other address fails
    // with malformedResponse(badUrlMessage) before connecting. 2xx gives the
    // body; 401/403 unauthorized; any other status http(status, first 256
    // bytes as UTF-8 with U+FFFD for ill-formed sequences). Transport
    // failures (platform::http::HttpError) pass through.
    std::vector<std::uint8_t> requestData(const std::string& path, std::string_view accept,
                                          std::size_t maxBodyBytes,
                                          const std::optional<std::string>& badUrlMessage = std::nullopt) const;
    // The status alone, for the probe: the same address, header and status
    // rules, but every status is returned (the body of 2xx/404 is not read
    // beyond `maxBodyBytes`). Used by the encrypted head probe.
    // A request carrying `cancellation` fails with HttpError::cancelled once
    // it is cancelled.
    platform::http::HttpResponse requestResponse(
        const std::string& path, std::string_view accept, std::size_t maxBodyBytes, const std::string& badUrlMessage,
        std::shared_ptr<const platform::http::HttpCancellation> cancellation = nullptr) const;
};

// The first 256 bytes of a reply body as UTF-8, ill-formed sequences (and a
// character cut at byte 256) replaced by U+FFFD.
std::string driveErrorBodyText(const std::vector<std::uint8_t>& body);

// A read-only client of a plaintext drive on the drive service.
class ContentCloudClient final : public ContentClient {
public:
    struct ConfigKey {
        static constexpr std::string_view endpoint = "ORVEL_DRIVE_ENDPOINT";
        static constexpr std::string_view token = "ORVEL_DRIVE_TOKEN";
        static constexpr std::string_view repo = "ORVEL_DRIVE_REPO";
        static constexpr std::string_view e2eeRecipientPrivateRaw = "ORVEL_DRIVE_E2EE_RECIPIENT_PRIVATE_RAW";
    };
    static constexpr std::string_view readOnlyBody = "read-only: writes from the iOS drive are M5 (docs/56 \xC2\xA7" "3)";

    ContentCloudClient(platform::url::Url endpoint, std::string repo, std::string token,
                       std::shared_ptr<platform::http::HttpSession> session = nullptr);

    const platform::url::Url& endpoint() const noexcept { return connection_.endpoint; }
    const std::string& repo() const noexcept { return connection_.repo; }
    const std::shared_ptr<platform::http::HttpSession>& session() const noexcept { return connection_.session; }
    const DriveConnection& connection() const noexcept { return connection_; }

    // Endpoint and repo from the settings, the token from the credential
    // store; nothing unless all three are non-empty and the endpoint parses.
    static std::unique_ptr<ContentCloudClient> fromAppGroup(const platform::settings::SettingsStore& settings,
                                                            const platform::keychain::SecretStore& secrets,
                                                            std::shared_ptr<platform::http::HttpSession> session =
                                                                nullptr);
    // Stores endpoint and repo (settings) and the token (credential store),
    // removes any token left in the settings and any raw recipient key. The
    // raw key argument is stored nowhere. When the credential store refuses
    // the token, the endpoint just written is removed again and the
    // KeychainError passes on.
    static void publishToAppGroup(platform::settings::SettingsStore& settings, platform::keychain::SecretStore& secrets,
                                  const platform::url::Url& endpoint, const std::string& repo,
                                  const std::string& token,
                                  const std::optional<std::string>& e2eeRecipientPrivateRawB64 = std::nullopt);
    // An auto-selecting client without a recipient key (see
    // AutoSelectingContentCloudClient); nothing as fromAppGroup.
    static std::shared_ptr<ContentClient> selectedFromAppGroup(
        const platform::settings::SettingsStore& settings, const platform::keychain::SecretStore& secrets,
        std::shared_ptr<platform::http::HttpSession> session = nullptr);

    ContentPage enumerate(const std::string& container, const OptionalText& page) override;
    ContentChanges changesSince(const std::string& since) override;
    ContentItem item(const std::string& id) override;
    ContentBytes fetch(const std::string& id) override;
    using ContentClient::fetch;
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes) override;
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes,
                       const OptionalText& logicalID, bool isDirectory) override;
    ContentCreateReceipt createReceipt(const std::string& parent, const OptionalText& parentBaseVersion,
                                       const std::string& filename, const Bytes& bytes, const OptionalText& logicalID,
                                       bool isDirectory) override;
    ContentItem modify(const std::string& id, const std::string& baseVersion, const Bytes& bytes) override;
    ContentItem rename(const std::string& id, const std::string& baseVersion, const std::string& newParent,
                       const std::string& newFilename) override;
    std::string deleteItem(const std::string& id, const std::string& baseVersion) override;
    ContentDeleteReceipt deleteReceipt(const std::string& id, const std::string& baseVersion, bool recursive) override;
    ContentDeleteReceipt deleteReceipt(const std::string& id, const std::string& baseVersion,
                                       const OptionalText& historicalBaseVersion, bool recursive) override;

    // One tree request serves the listing and its head and note.
    ContentCloudDirectoryListing enumerateWithMetadata(const std::string& container, const OptionalText& page);
    // (head, epoch) from the head request.
    std::pair<std::string, std::int64_t> head();
    // The tree request alone.
    DriveTreeReply fetchTree();

private:
    DriveConnection connection_;
};

}  // namespace orvel::sync_model
