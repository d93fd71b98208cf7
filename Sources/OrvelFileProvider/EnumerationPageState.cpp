/*
 * Writes and reads the page tokens that carry a listing's position from one page request to the
 * next. encodePageToken puts the worker's cursor and any scan identity into a prefixed JSON body,
 * and decodePageState takes them out again when the host returns the page. No state is kept here:
 * a scan lives on only because each token repeats its identity. Anything unreadable under a known
 * prefix restarts the listing instead of failing.
 */
#include "OrvelFileProvider/EnumerationPageState.hpp"

#include "OrvelSyncModel/Utf8Repair.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::file_provider {

using platform::json::JsonView;

// A cursor "a/b" without a scan gives {"version":2,"daemonCursor":"a\/b"}.
std::string EncodedEnumerationPage::encoded() const {
    // The platform encoder's defaults: "/" written as "\/", non-ASCII text
    // as it is.
    platform::json::CanonicalJsonOptions options;
    options.escapeSlash = true;
    // Each member begins with a comma, so it can only follow the version, which is written first
    // and is never left out.
    const auto member = [&](std::string& out, const char* key, const std::string& value) {
        out += ',';
        out += platform::json::quoteString(key, options);
        out += ':';
        out += platform::json::quoteString(value, options);
    };
    std::string out = "{\"version\":" + std::to_string(version);
    member(out, "daemonCursor", daemonCursor);
    if (reprojectionToken) member(out, "reprojectionToken", *reprojectionToken);
    if (reprojectionScanID) member(out, "reprojectionScanID", *reprojectionScanID);
    out += '}';
    return out;
}

// Checks the shape only; decodeCurrentToken judges the version, the cursor and the pairing of the
// scan fields.
std::optional<EncodedEnumerationPage> EncodedEnumerationPage::decode(std::string_view json) noexcept {
    try {
        const platform::json::Json document = platform::json::parseStrict(json);
        const JsonView root(document);
        if (!root.isObject()) return std::nullopt;
        EncodedEnumerationPage page;
        page.version = root.at("version").asInt64();
        page.daemonCursor = root.at("daemonCursor").asString();
        if (auto token = root.find("reprojectionToken")) page.reprojectionToken = token->asString();
        if (auto scan = root.find("reprojectionScanID")) page.reprojectionScanID = scan->asString();
        return page;
    } catch (...) {
        // Any text that is not such an object: the caller starts the listing again.
        return std::nullopt;
    }
}

namespace {

bool startsWith(std::string_view bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

EnumerationPageState decodeCurrentToken(std::string_view body) {
    const auto page = EncodedEnumerationPage::decode(body);
    // The last test rejects half a scan identity: a body with a token but no scan identifier
    // restarts the listing, which keeps the both-or-neither rule of EnumerationPageState.
    if (!page || page->version != EncodedEnumerationPage::currentVersion || page->daemonCursor.empty() ||
        page->reprojectionToken.has_value() != page->reprojectionScanID.has_value()) {
        return {};
    }
    return {page->daemonCursor, page->reprojectionToken, page->reprojectionScanID};
}

}  // namespace

EnumerationPageState decodePageState(std::string_view page, const std::optional<std::string>& activeReprojectionToken,
                                     platform::crypto::RandomSource& random) {
    // The active token is consulted for an initial page alone. Later pages keep the identity in
    // their own token, even if the active one has changed since the scan began.
    if (platform::file_provider::InitialPage::isInitial(page)) {
        EnumerationPageState state;
        if (activeReprojectionToken) {
            state.reprojectionToken = activeReprojectionToken;
            state.reprojectionScanID = platform::crypto::Uuid::random(random).lowercase();
        }
        return state;
    }
    if (startsWith(page, legacyPageTokenPrefix)) {
        return {};
    }
    if (startsWith(page, pageTokenPrefix)) {
        return decodeCurrentToken(page.substr(pageTokenPrefix.size()));
    }
    // Without a prefix, the bytes "abc" become the cursor "abc" with no scan identity.
    std::string cursor = sync_model::repairUtf8(std::string(page));
    if (cursor.empty()) return {};
    return {std::move(cursor), std::nullopt, std::nullopt};
}

platform::file_provider::FileProviderPage encodePageToken(const std::string& cursor,
                                                          const std::optional<std::string>& reprojectionToken,
                                                          const std::optional<std::string>& reprojectionScanID) {
    const EncodedEnumerationPage page{EncodedEnumerationPage::currentVersion, cursor, reprojectionToken,
                                      reprojectionScanID};
    // Quoting throws on ill-formed UTF-8 in the cursor or in either scan field. The bare cursor
    // then drops the scan identity, and decodePageState reads it back as an ordinary listing.
    try {
        std::string token(pageTokenPrefix);
        token += page.encoded();
        return token;
    } catch (const platform::json::JsonError&) {
        return cursor;
    }
}

}  // namespace orvel::file_provider
