/*
 * Loads and stores the drive session, builds the states of the drive browser and sorts files into
 * preview kinds. A session is split over two stores: the token lives in the secret store, while
 * endpoint, repo and expiry live in the settings, so publishToAppGroup and fromAppGroup must agree
 * on the keys. The view model functions are const and return a new model for a loading, resolved
 * or failed container. The route functions extend or cut the current snapshot's trail and give the
 * container and trail that those calls take.
 */
#include "OrvelSyncModel/Presentation/DriveBrowser.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"

namespace orvel::sync_model {

namespace {

using Key = ContentCloudClient::ConfigKey;

// A present, non-empty text under `key`; a number or an empty text is nothing.
std::optional<std::string> nonEmptyText(const platform::settings::SettingsStore& settings, std::string_view key) {
    auto text = settings.string(key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// Accepts the expiry as an integer, a floating-point number or a decimal text, since the settings
// can hold any of these. An unusable value counts as no expiry and does not make the session
// unreadable.
std::optional<std::int64_t> expiryOf(const platform::settings::SettingsStore& settings) {
    const auto stored = settings.value(DriveSession::ConfigKey::tokenExpiresAtMs);
    if (!stored) return std::nullopt;
    if (const auto* integer = std::get_if<std::int64_t>(&*stored)) return *integer;
    if (const auto* number = std::get_if<double>(&*stored)) {
        // [-2^63, 2^63): the doubles whose truncation fits 64 bits.
        constexpr double limit = 9223372036854775808.0;
        // Casting NaN, an infinity or an out-of-range double to an integer is undefined behaviour,
        // so these are turned away first. The upper bound is exclusive because 2^63 is one more
        // than INT64_MAX. A fraction is cut toward zero: 1500.9 gives 1500.
        if (!std::isfinite(*number) || *number < -limit || *number >= limit) return std::nullopt;
        return static_cast<std::int64_t>(*number);
    }
    const auto& text = std::get<std::string>(*stored);
    if (text.empty()) return std::nullopt;
    return parseDriveExpiryText(text);
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

// Changes only A to Z and does not depend on the locale. Bytes of multi-byte UTF-8 characters pass
// through unchanged.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = asciiLower(c);
    return lower;
}

bool isEmptyOfItems(const ContentPage& page) { return page.items.empty(); }

}  // namespace

// ---- DriveSession ----

DriveSession::DriveSession(platform::url::Url endpoint, std::string repo, std::string token,
                           std::optional<std::int64_t> tokenExpiresAtMs)
    : endpoint(std::move(endpoint)), repo(std::move(repo)), token(std::move(token)),
      tokenExpiresAtMs(tokenExpiresAtMs) {}

// Prefers the bare host, without scheme or path, and falls back to the full address when the URL
// has no host.
std::string DriveSession::endpointDisplay() const {
    if (endpoint.host()) return *endpoint.host();
    return endpoint.absoluteString();
}

// Takes an optional sign followed by decimal digits only; spaces, fractions and values outside 64
// bits give nothing. So "+15" gives 15, while "15 " and "1.5" are refused.
std::optional<std::int64_t> parseDriveExpiryText(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // An empty text or a lone sign has no digits and must not be read as 0.
    if (at == text.size()) return std::nullopt;
    // Accumulated as a negative number, which reaches INT64_MIN.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks before multiplying, because signed overflow is undefined. Division truncates
        // toward zero, which gives the exact limit for each digit: with value at
        // -922337203685477580 a next digit 8 passes and gives INT64_MIN, while 9 makes the limit
        // -922337203685477579 and is refused.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is out of
    // range and negating it would overflow.
    if (value == lowest) return std::nullopt;
    return -value;
}

// Gives a session only when endpoint, token and repo are all present and non-empty and the
// endpoint parses. The expiry is optional and is not compared with the clock here, so a session
// past its expiry is still returned. Errors from the secret store other than KeychainError reach
// the caller.
std::optional<DriveSession> DriveSession::fromAppGroup(const platform::settings::SettingsStore& settings,
                                                       const platform::keychain::SecretStore& secrets) {
    auto endpointText = nonEmptyText(settings, Key::endpoint);
    if (!endpointText) return std::nullopt;
    std::optional<std::string> token;
    try {
        token = secrets.read(Key::token);
    } catch (const platform::keychain::KeychainError&) {
        return std::nullopt;  // an unreachable credential store holds no usable token, as for the cloud client
    }
    if (!token || token->empty()) return std::nullopt;
    auto repo = nonEmptyText(settings, Key::repo);
    if (!repo) return std::nullopt;
    auto endpoint = platform::url::Url::parse(*endpointText);
    if (!endpoint) return std::nullopt;
    return DriveSession(std::move(*endpoint), std::move(*repo), std::move(*token), expiryOf(settings));
}

// Writes the settings first, then the token, and tidies up only after the token is stored. A
// failure while replacing the token withdraws the endpoint and is passed on to the caller.
void DriveSession::publishToAppGroup(platform::settings::SettingsStore& settings,
                                     platform::keychain::SecretStore& secrets, const DriveSession& session) {
    settings.setString(Key::endpoint, session.endpoint.absoluteString());
    settings.setString(Key::repo, session.repo);
    try {
        secrets.replace(Key::token, session.token);
    } catch (...) {
        // The token in the credential store is still the earlier one: without
        // an endpoint no session is read, so it never goes to the new one.
        try {
            // Removing the endpoint alone is enough, as fromAppGroup gives up without it; the new
            // repo may stay behind. An error from this removal is swallowed so that the caller
            // sees the original one.
            settings.remove(Key::endpoint);
        } catch (...) {
        }
        // The inner handler has ended by now, so this rethrows the secret store's exception.
        throw;
    }
    // The settings must not keep a token or private key beside the secret store. This runs only
    // after the replacement has succeeded.
    settings.remove(Key::token);
    settings.remove(Key::e2eeRecipientPrivateRaw);
    if (session.tokenExpiresAtMs) {
        settings.setInteger(ConfigKey::tokenExpiresAtMs, *session.tokenExpiresAtMs);
    } else {
        // Without this the expiry of an earlier session would be read back together with the new
        // token.
        settings.remove(ConfigKey::tokenExpiresAtMs);
    }
}

// ---- Tabs ----

const std::array<OrvelMobileTab, 4> OrvelMobileTab::allCases = {
    OrvelMobileTab::drive(),
    OrvelMobileTab::activity(),
    OrvelMobileTab::timeline(),
    OrvelMobileTab::settings(),
};

// Compares exactly, including case, against the entries of allCases. A new tab therefore needs an
// entry there as well as in rawValue, or its text is never recognised.
std::optional<OrvelMobileTab> OrvelMobileTab::fromRawValue(std::string_view raw) noexcept {
    for (const auto tab : allCases) {
        if (tab.rawValue() == raw) return tab;
    }
    return std::nullopt;
}

std::string_view OrvelMobileTab::rawValue() const noexcept {
    switch (case_) {
        case Case::drive: return "drive";
        case Case::activity: return "activity";
        case Case::timeline: return "timeline";
        case Case::settings: return "settings";
    }
    return "drive";
}

std::string_view OrvelMobileTab::title() const noexcept {
    switch (case_) {
        case Case::drive: return "Drive";
        case Case::activity: return "Activity";
        case Case::timeline: return "Timeline";
        case Case::settings: return "Settings";
    }
    return "Drive";
}

// ---- Trail and snapshot ----

DriveBreadcrumb DriveBreadcrumb::root(std::string title) {
    return DriveBreadcrumb{std::string(ContentItem::rootContainerIdentifier), std::move(title)};
}

DriveBrowserSnapshot::DriveBrowserSnapshot(std::string containerID, std::vector<DriveBreadcrumb> breadcrumbs,
                                           std::vector<ContentItem> items, std::optional<std::string> note)
    : containerID(std::move(containerID)), breadcrumbs(std::move(breadcrumbs)), items(std::move(items)),
      note(std::move(note)) {
    // Ensures that a new snapshot has at least one crumb. The member must be named through this,
    // because the plain name means the parameter, which has already been moved from.
    if (this->breadcrumbs.empty()) this->breadcrumbs.push_back(DriveBreadcrumb::root(Brand::productName()));
}

std::string DriveBrowserSnapshot::title() const {
    // The constructor rules out an empty trail, so this matters only if the trail is emptied
    // afterwards; calling back() on an empty vector is undefined.
    if (breadcrumbs.empty()) return Brand::productName();
    return breadcrumbs.back().title;
}

bool DriveBrowserSnapshot::isRoot() const noexcept { return containerID == ContentItem::rootContainerIdentifier; }

// ---- View model ----

DriveBrowserViewModel DriveBrowserViewModel::loading(const std::string& containerID,
                                                     const std::vector<DriveBreadcrumb>& breadcrumbs) const {
    // Starts with no items and no note, so nothing from the previous container appears under the
    // new trail.
    return DriveBrowserViewModel(
        DriveBrowserState::loading(DriveBrowserSnapshot(containerID, breadcrumbs, {}, std::nullopt)));
}

DriveBrowserViewModel DriveBrowserViewModel::resolved(const std::string& containerID,
                                                      const std::vector<DriveBreadcrumb>& breadcrumbs,
                                                      const ContentPage& page,
                                                      const std::optional<std::string>& note) const {
    DriveBrowserSnapshot snapshot(containerID, breadcrumbs, page.items, note);
    // Items take precedence over the note: a page with items is shown as loaded even if the note
    // reads as locked, and the note stays available in the snapshot.
    if (!isEmptyOfItems(page)) return DriveBrowserViewModel(DriveBrowserState::loaded(std::move(snapshot)));
    if (isEncryptedLocked(note)) {
        // An empty page has two meanings, and the lock must be tested before the folder is called
        // empty. The message is built from the parameter, not from the snapshot, which is moved in
        // the same call.
        return DriveBrowserViewModel(DriveBrowserState::locked(std::move(snapshot), lockedMessage(note)));
    }
    std::string message = containerID == ContentItem::rootContainerIdentifier ? "This drive is empty."
                                                                               : "This folder is empty.";
    return DriveBrowserViewModel(DriveBrowserState::empty(std::move(snapshot), std::move(message)));
}

DriveBrowserViewModel DriveBrowserViewModel::failed(const std::string& containerID,
                                                    const std::vector<DriveBreadcrumb>& breadcrumbs,
                                                    const std::exception& error) const {
    // The failed state keeps the container and trail, so the user still sees where the load went
    // wrong, but carries no items.
    return DriveBrowserViewModel(DriveBrowserState::failed(
        DriveBrowserSnapshot(containerID, breadcrumbs, {}, std::nullopt), errorMessage(error)));
}

DriveBrowserViewModel DriveBrowserViewModel::failed(const std::string& containerID,
                                                    const std::vector<DriveBreadcrumb>& breadcrumbs,
                                                    std::exception_ptr error) const {
    return DriveBrowserViewModel(DriveBrowserState::failed(
        DriveBrowserSnapshot(containerID, breadcrumbs, {}, std::nullopt), errorMessage(std::move(error))));
}

// Only directories can be opened. The trail is a copy with the item appended, so this model stays
// unchanged until the caller loads the route.
std::optional<DriveRoute> DriveBrowserViewModel::route(const ContentItem& item) const {
    if (!item.isDirectory) return std::nullopt;
    std::vector<DriveBreadcrumb> trail = snapshot().breadcrumbs;
    trail.push_back(DriveBreadcrumb{item.identifier, item.filename});
    return DriveRoute{item.identifier, std::move(trail)};
}

DriveRoute DriveBrowserViewModel::route(const DriveBreadcrumb& crumb) const {
    const auto& trail = snapshot().breadcrumbs;
    for (std::size_t i = 0; i < trail.size(); ++i) {
        if (trail[i] == crumb) {
            // The end iterator is exclusive, so i + 1 keeps the chosen crumb and drops those after
            // it. In a trail of root, A and B, choosing A matches at i = 1 and leaves root and A.
            return DriveRoute{crumb.containerID, std::vector<DriveBreadcrumb>(trail.begin(), trail.begin() + i + 1)};
        }
    }
    // A crumb that is not in the current trail still leads somewhere: its own container, with
    // itself as the whole trail.
    return DriveRoute{crumb.containerID, {crumb}};
}

bool DriveBrowserViewModel::isEncryptedLocked(const std::optional<std::string>& note) {
    return driveNoteIsEncryptedLocked(note);
}

std::string DriveBrowserViewModel::lockedMessage(const std::optional<std::string>& note) {
    // Trimming only decides whether the note says anything; the message then uses the note as it
    // came, with its spaces. A note of blanks alone gets the general sentence below.
    if (note && !trimWhitespaceAndNewlines(*note).empty()) return "This drive head is locked: " + *note;
    return "This drive head is encrypted and this device is not a key-holder.";
}

// Tries the known error types in turn and words each for the user; whatever is not handled falls
// through to the exception's own text. The argument must be a reference to the original exception,
// since a copy as std::exception would defeat the casts.
std::string DriveBrowserViewModel::errorMessage(const std::exception& error) {
    if (const auto* cloud = dynamic_cast<const ContentCloudError*>(&error)) {
        switch (cloud->errorCase()) {
            case ContentCloudError::Case::unauthorized:
                return "Your drive token was rejected (HTTP " + decimal(cloud->status()) + "). Sign in again.";
            case ContentCloudError::Case::malformedResponse:
                return "The drive server returned an unexpected response: " + cloud->text() + ".";
            case ContentCloudError::Case::notFound:
                return "That drive item was not found: " + cloud->text() + ".";
            case ContentCloudError::Case::http:
                return "The drive server returned HTTP " + decimal(cloud->status()) + ".";
        }
    }
    // Only a failed verification has a special wording here. Other content client errors go on to
    // the general description.
    if (const auto* content = dynamic_cast<const ContentClientError*>(&error);
        content != nullptr && content->errorCase() == ContentClientError::Case::verifyFailed) {
        return "The downloaded bytes did not match their content id. Expected " + content->expected() + ", got " +
               content->actual() + ".";
    }
    if (const auto* format = dynamic_cast<const OrvelE2EEError*>(&error)) {
        if (format->errorCase() == OrvelE2EEError::Case::untrustedSigner) return std::string(untrustedSignerMessage);
        if (format->errorCase() == OrvelE2EEError::Case::staleHead) return std::string(staleHeadMessage);
    }
    if (const auto* network = dynamic_cast<const platform::http::HttpError*>(&error)) {
        return "Network error: " + network->localizedDescription();
    }
    // The last resort is the text of what(), and a fixed sentence if that is empty, so the message
    // is never blank.
    std::string description = error.what();
    if (description.empty()) return "The drive could not be loaded.";
    return description;
}

// Unwraps the pointer and hands a std::exception to the overload above. A null pointer, or a
// thrown object of another type, reaches the fixed sentence at the end.
std::string DriveBrowserViewModel::errorMessage(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return errorMessage(thrown);
    } catch (...) {
    }
    return "The drive could not be loaded.";
}

// ---- Preview kind ----

const std::array<DrivePreviewKind, 7> DrivePreviewKind::allCases = {
    DrivePreviewKind(Case::folder), DrivePreviewKind(Case::image), DrivePreviewKind(Case::video),
    DrivePreviewKind(Case::audio),  DrivePreviewKind(Case::pdf),   DrivePreviewKind(Case::text),
    DrivePreviewKind(Case::quickLook),
};

// As with the tabs, only kinds listed in allCases can be found, and the match is exact:
// "quickLook" is known, "quicklook" is not.
std::optional<DrivePreviewKind> DrivePreviewKind::fromRawValue(std::string_view raw) noexcept {
    for (const auto kind : allCases) {
        if (kind.rawValue() == raw) return kind;
    }
    return std::nullopt;
}

std::string_view DrivePreviewKind::rawValue() const noexcept {
    switch (case_) {
        case Case::folder: return "folder";
        case Case::image: return "image";
        case Case::video: return "video";
        case Case::audio: return "audio";
        case Case::pdf: return "pdf";
        case Case::text: return "text";
        case Case::quickLook: return "quickLook";
    }
    return "quickLook";
}

// Returns the part after the last dot of the last path component, without the dot and in its
// original case: "archive.tar.gz" gives "gz".
std::string drivePathExtension(std::string_view filename) {
    const std::string component = lastPathComponent(filename);
    const auto dot = component.rfind('.');
    // A leading dot marks a hidden file and not an extension, so ".gitignore" gives nothing; a
    // trailing dot as in "notes." gives nothing either.
    if (dot == std::string::npos || dot == 0 || dot + 1 == component.size()) return {};
    if (component.find('/') != std::string::npos) return {};  // "/" alone
    return component.substr(dot + 1);
}

DrivePreviewKind DrivePreviewKind::classify(std::string_view filename, bool isDirectory) {
    using Set = std::set<std::string, std::less<>>;
    static const Set images = {"png", "jpg", "jpeg", "gif", "heic", "heif", "webp", "tif", "tiff", "bmp"};
    static const Set videos = {"mov", "mp4", "m4v", "avi", "mpeg", "mpg"};
    static const Set audio = {"mp3", "m4a", "aac", "wav", "aiff", "flac"};
    static const Set texts = {"txt",  "text", "md",  "markdown", "json", "jsonl", "yaml", "yml", "toml",
                              "xml",  "html", "css", "js",       "jsx",  "ts",    "tsx",  "swift", "py",
                              "rb",   "go",   "rs",  "java",     "c",    "h",     "cpp",  "hpp", "m",
                              "mm",   "sh",   "zsh", "bash",     "env",  "log",   "csv",  "tsv", "sql"};
    static const Set textNames = {"readme", "license", "makefile", "dockerfile", ".gitignore", ".env"};

    // Directories are settled before the name is looked at, so a folder called "photos.png" is
    // still a folder.
    if (isDirectory) return Case::folder;
    // The sets hold lower-case entries only, so the name is lowered once for both the extension
    // and the whole-name lookup: "IMG.JPG" is found as "jpg".
    const std::string lower = lowerCased(filename);
    const std::string extension = drivePathExtension(lower);
    if (images.count(extension) != 0) return Case::image;
    if (videos.count(extension) != 0) return Case::video;
    if (audio.count(extension) != 0) return Case::audio;
    if (extension == "pdf") return Case::pdf;
    if (texts.count(extension) != 0) return Case::text;
    // Catches names that have no extension by comparing the whole lowered name. ".env" is
    // recognised here, while "prod.env" has already matched by its extension.
    if (textNames.count(lower) != 0) return Case::text;
    // Everything unrecognised ends here, including names without an extension, so each name gets
    // some kind.
    return Case::quickLook;
}

DrivePreviewKind DrivePreviewKind::classify(const ContentItem& item) {
    return classify(item.filename, item.isDirectory);
}

}  // namespace orvel::sync_model
