#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Keychain/SecretStore.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/Url/Url.hpp"

// The model of a compact, tabbed drive browser that reads a drive straight
// from the drive service: the drive connection kept in the application
// group's shared settings, the tabs, the folder trail, one folder screen and
// its state, and how a file is previewed. Everything here is a value or a
// pure function, except DriveSession's reading and writing of the stores.
namespace orvel::sync_model {

// The drive connection the application group's settings carry. The token is
// kept in the credential store, never in the settings.
struct DriveSession {
    struct ConfigKey {
        static constexpr std::string_view tokenExpiresAtMs = "ORVEL_DRIVE_TOKEN_EXPIRES_AT_MS";
    };

    platform::url::Url endpoint;
    std::string repo;
    std::string token;
    // When the token expires, milliseconds since 1970; absent when unknown.
    std::optional<std::int64_t> tokenExpiresAtMs;

    DriveSession(platform::url::Url endpoint, std::string repo, std::string token,
                 std::optional<std::int64_t> tokenExpiresAtMs = std::nullopt);

    // The endpoint's host, or its whole text when it has none (a file URL).
    std::string endpointDisplay() const;

    // A new plaintext client of this drive; without a session, one that keeps
    // nothing on disk, as the client makes itself.
    std::unique_ptr<ContentCloudClient> contentClient(
        std::shared_ptr<platform::http::HttpSession> session = nullptr) const;

    // The endpoint ("ORVEL_DRIVE_ENDPOINT"), the token (credential item
    // "ORVEL_DRIVE_TOKEN") and the repo ("ORVEL_DRIVE_REPO"), read in that
    // order, each a non-empty text (not trimmed); nothing as soon as one is
    // missing or empty, or when the endpoint is not an absolute URL. The
    // expiry: a stored integer; a stored double truncated toward zero when
    // finite and within the signed 64-bit range; a non-empty text of an
    // optional sign and decimal digits only that fits 64 bits; otherwise
    // absent. A bad expiry never rejects the session. A credential store that
    // cannot be read (KeychainError) gives nothing, as for ContentCloudClient;
    // a settings store that cannot be read (SettingsError) passes through.
    static std::optional<DriveSession> fromAppGroup(const platform::settings::SettingsStore& settings,
                                                    const platform::keychain::SecretStore& secrets);

    // Stores the endpoint's absolute text and the repo in the settings and
    // the token in the credential store, then removes any "ORVEL_DRIVE_TOKEN"
    // left in the settings, any "ORVEL_DRIVE_E2EE_RECIPIENT_PRIVATE_RAW", and
    // stores the expiry as a number or removes a stale one. Should the token
    // not be stored, the endpoint just written is removed again before the
    // KeychainError passes on, so an earlier token is never paired with the
    // new endpoint.
    static void publishToAppGroup(platform::settings::SettingsStore& settings,
                                  platform::keychain::SecretStore& secrets, const DriveSession& session);

    bool operator==(const DriveSession&) const = default;
};

// The strict decimal reading of an expiry text: an optional "+" or "-", then
// one or more of 0-9 and nothing else; nothing on any other character or an
// overflow of the signed 64-bit range.
std::optional<std::int64_t> parseDriveExpiryText(std::string_view text);

// One tab of the browser.
class OrvelMobileTab {
public:
    enum class Case { drive, activity, timeline, settings };

    constexpr OrvelMobileTab(Case c) noexcept : case_(c) {}  // NOLINT(google-explicit-constructor)
    static constexpr OrvelMobileTab drive() noexcept { return Case::drive; }
    static constexpr OrvelMobileTab activity() noexcept { return Case::activity; }
    static constexpr OrvelMobileTab timeline() noexcept { return Case::timeline; }
    static constexpr OrvelMobileTab settings() noexcept { return Case::settings; }

    // Every tab, in display order.
    static const std::array<OrvelMobileTab, 4> allCases;
    // The tab whose raw value is exactly `raw` (case-sensitive); nothing otherwise.
    static std::optional<OrvelMobileTab> fromRawValue(std::string_view raw) noexcept;

    constexpr Case tabCase() const noexcept { return case_; }
    std::string_view rawValue() const noexcept;
    std::string_view title() const noexcept;

    constexpr bool operator==(const OrvelMobileTab&) const = default;

private:
    Case case_;
};

// The selected tab.
struct OrvelMobileTabRouter {
    OrvelMobileTab selected;

    explicit OrvelMobileTabRouter(OrvelMobileTab selected) : selected(selected) {}
    void select(OrvelMobileTab tab) { selected = tab; }
    bool operator==(const OrvelMobileTabRouter&) const = default;
};

// One folder of the trail.
struct DriveBreadcrumb {
    std::string containerID;
    std::string title;

    const std::string& id() const noexcept { return containerID; }
    // The drive's root container with the given title.
    static DriveBreadcrumb root(std::string title);
    bool operator==(const DriveBreadcrumb&) const = default;
};

// What one folder screen shows.
struct DriveBrowserSnapshot {
    std::string containerID;
    std::vector<DriveBreadcrumb> breadcrumbs;  // from the root to this folder; never empty when constructed
    std::vector<ContentItem> items;
    std::optional<std::string> note;

    // An empty trail becomes [DriveBreadcrumb::root(Brand::productName())].
    DriveBrowserSnapshot(std::string containerID, std::vector<DriveBreadcrumb> breadcrumbs,
                         std::vector<ContentItem> items, std::optional<std::string> note);

    // The last crumb's title; the product name when the trail is empty.
    std::string title() const;
    bool isRoot() const noexcept;
    bool operator==(const DriveBrowserSnapshot&) const = default;
};

// The screen's state: every case carries the snapshot; empty, locked and
// failed also carry the message shown.
class DriveBrowserState {
public:
    enum class Case { idle, loading, loaded, empty, locked, failed };

    static DriveBrowserState idle(DriveBrowserSnapshot snapshot) { return {Case::idle, std::move(snapshot), {}}; }
    static DriveBrowserState loading(DriveBrowserSnapshot snapshot) {
        return {Case::loading, std::move(snapshot), {}};
    }
    static DriveBrowserState loaded(DriveBrowserSnapshot snapshot) { return {Case::loaded, std::move(snapshot), {}}; }
    static DriveBrowserState empty(DriveBrowserSnapshot snapshot, std::string message) {
        return {Case::empty, std::move(snapshot), std::move(message)};
    }
    static DriveBrowserState locked(DriveBrowserSnapshot snapshot, std::string message) {
        return {Case::locked, std::move(snapshot), std::move(message)};
    }
    static DriveBrowserState failed(DriveBrowserSnapshot snapshot, std::string message) {
        return {Case::failed, std::move(snapshot), std::move(message)};
    }

    Case stateCase() const noexcept { return case_; }
    const DriveBrowserSnapshot& snapshot() const noexcept { return snapshot_; }
    // The message of empty, locked and failed; nothing for the other cases.
    const std::optional<std::string>& message() const noexcept { return message_; }

    bool operator==(const DriveBrowserState&) const = default;

private:
    DriveBrowserState(Case c, DriveBrowserSnapshot snapshot, std::optional<std::string> message)
        : case_(c), snapshot_(std::move(snapshot)), message_(std::move(message)) {}

    Case case_;
    DriveBrowserSnapshot snapshot_;
    std::optional<std::string> message_;
};

// The folder and trail to list next.
struct DriveRoute {
    std::string containerID;
    std::vector<DriveBreadcrumb> breadcrumbs;
    bool operator==(const DriveRoute&) const = default;
};

// The screen's transitions and texts. The three state operations neither
// change nor read the receiver; the two routes read its trail.
struct DriveBrowserViewModel {
    DriveBrowserState state;

    explicit DriveBrowserViewModel(DriveBrowserState state) : state(std::move(state)) {}
    const DriveBrowserSnapshot& snapshot() const noexcept { return state.snapshot(); }

    // loading, with no items and no note.
    DriveBrowserViewModel loading(const std::string& containerID,
                                  const std::vector<DriveBreadcrumb>& breadcrumbs) const;
    // loaded when the page has items (its next-page token unused); else
    // locked when the note says so; else empty ("This drive is empty." at
    // the root, "This folder is empty." elsewhere).
    DriveBrowserViewModel resolved(const std::string& containerID, const std::vector<DriveBreadcrumb>& breadcrumbs,
                                   const ContentPage& page, const std::optional<std::string>& note) const;
    // failed with errorMessage(error), no items and no note.
    DriveBrowserViewModel failed(const std::string& containerID, const std::vector<DriveBreadcrumb>& breadcrumbs,
                                 const std::exception& error) const;
    DriveBrowserViewModel failed(const std::string& containerID, const std::vector<DriveBreadcrumb>& breadcrumbs,
                                 std::exception_ptr error) const;

    // A folder: its identifier and the trail extended by its crumb; a file: nothing.
    std::optional<DriveRoute> route(const ContentItem& item) const;
    // The crumb's folder and the trail cut after the first crumb equal to it,
    // or the crumb alone when the trail has none.
    DriveRoute route(const DriveBreadcrumb& crumb) const;

    static bool isEncryptedLocked(const std::optional<std::string>& note);
    static std::string lockedMessage(const std::optional<std::string>& note);
    // The text of a drive whose head is signed by a key this device does
    // not trust (OrvelE2EEError untrustedSigner).
    static constexpr std::string_view untrustedSignerMessage =
        "This drive\u2019s head is signed by a key this device does not trust.";
    // The text of a head older than the newest this device verified for the
    // drive (OrvelE2EEError staleHead).
    static constexpr std::string_view staleHeadMessage = "This drive\u2019s server sent an older version.";
    // The user text of a failure.
    static std::string errorMessage(const std::exception& error);
    static std::string errorMessage(std::exception_ptr error);

    bool operator==(const DriveBrowserViewModel&) const = default;
};

// How a file is previewed.
class DrivePreviewKind {
public:
    enum class Case { folder, image, video, audio, pdf, text, quickLook };

    constexpr DrivePreviewKind(Case c) noexcept : case_(c) {}  // NOLINT(google-explicit-constructor)

    static const std::array<DrivePreviewKind, 7> allCases;
    static std::optional<DrivePreviewKind> fromRawValue(std::string_view raw) noexcept;

    constexpr Case kindCase() const noexcept { return case_; }
    std::string_view rawValue() const noexcept;

    static DrivePreviewKind classify(std::string_view filename, bool isDirectory);
    static DrivePreviewKind classify(const ContentItem& item);

    constexpr bool operator==(const DrivePreviewKind&) const = default;

private:
    Case case_;
};

// The path extension of a file name: the text after the last "." of its last
// path component; empty when there is none, when the component starts with
// its only dot (".gitignore") or ends with a dot.
std::string drivePathExtension(std::string_view filename);

}  // namespace orvel::sync_model

template <>
struct std::hash<orvel::sync_model::OrvelMobileTab> {
    std::size_t operator()(orvel::sync_model::OrvelMobileTab tab) const noexcept {
        return std::hash<std::string_view>{}(tab.rawValue());
    }
};
