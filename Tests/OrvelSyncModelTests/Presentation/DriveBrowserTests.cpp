#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"
#include "OrvelSyncModel/Presentation/DriveBrowser.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Keychain/SecretStore.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/Url/Url.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"

namespace orvel::sync_model::drive_browser_tests {
namespace {

using platform::keychain::InMemorySecretStore;
using platform::keychain::KeychainError;
using platform::keychain::SecretStore;
using platform::settings::InMemorySettingsStore;
using platform::settings::SettingValue;
using platform::url::Url;

constexpr const char* kEndpointKey = "ORVEL_DRIVE_ENDPOINT";
constexpr const char* kRepoKey = "ORVEL_DRIVE_REPO";
constexpr const char* kTokenKey = "ORVEL_DRIVE_TOKEN";
constexpr const char* kRawKey = "ORVEL_DRIVE_E2EE_RECIPIENT_PRIVATE_RAW";
constexpr const char* kExpiryKey = "ORVEL_DRIVE_TOKEN_EXPIRES_AT_MS";
constexpr const char* kToken = "tok-9f2c-secret";

const std::string kRoot(ContentItem::rootContainerIdentifier);

Url url(const std::string& text) {
    auto parsed = Url::parse(text);
    if (!parsed) throw std::runtime_error("test URL does not parse: " + text);
    return *parsed;
}

// Stores that write down every call, in order.
class RecordingSettings final : public platform::settings::SettingsStore {
public:
    std::optional<SettingValue> value(std::string_view key) const override {
        log->push_back("settings.value " + std::string(key));
        return inner.value(key);
    }
    void set(std::string_view key, SettingValue value) override {
        log->push_back("settings.set " + std::string(key));
        inner.set(key, std::move(value));
    }
    void remove(std::string_view key) override {
        log->push_back("settings.remove " + std::string(key));
        inner.remove(key);
    }
    InMemorySettingsStore inner;
    std::vector<std::string>* log = nullptr;
};

class RecordingSecrets final : public SecretStore {
public:
    std::optional<std::string> read(std::string_view name) const override {
        log->push_back("secrets.read " + std::string(name));
        return inner.read(name);
    }
    void replace(std::string_view name, std::string_view secret) override {
        log->push_back("secrets.replace " + std::string(name));
        if (refuse) throw KeychainError(KeychainError::Case::locked, "the keyring is locked");
        inner.replace(name, secret);
    }
    void remove(std::string_view name) override {
        log->push_back("secrets.remove " + std::string(name));
        inner.remove(name);
    }
    InMemorySecretStore inner;
    std::vector<std::string>* log = nullptr;
    bool refuse = false;
};

struct Stores {
    std::vector<std::string> log;
    RecordingSettings settings;
    RecordingSecrets secrets;
    Stores() {
        settings.log = &log;
        secrets.log = &log;
    }
    void configure(std::optional<SettingValue> endpoint, std::optional<std::string> token,
                   std::optional<SettingValue> repo) {
        if (endpoint) settings.inner.set(kEndpointKey, *endpoint);
        if (token) secrets.inner.replace(kTokenKey, *token);
        if (repo) settings.inner.set(kRepoKey, *repo);
    }
};

// ---- Reading the session ----

struct MissingPart {
    const char* title;
    std::optional<SettingValue> endpoint;
    std::optional<std::string> token;
    std::optional<SettingValue> repo;
    std::vector<std::string> reads;  // the calls made before giving up
};

void PrintTo(const MissingPart& c, std::ostream* out) { *out << c.title; }

class DriveSessionFromAppGroupMissing : public ::testing::TestWithParam<MissingPart> {};

TEST_P(DriveSessionFromAppGroupMissing, GivesNothingAndStopsAtTheFirstGap) {
    Stores stores;
    stores.configure(GetParam().endpoint, GetParam().token, GetParam().repo);
    EXPECT_EQ(DriveSession::fromAppGroup(stores.settings, stores.secrets), std::nullopt);
    EXPECT_EQ(stores.log, GetParam().reads);
}

const SettingValue kEndpoint{std::string("https://drive.example.com/base/")};
const SettingValue kRepo{std::string("notes")};
const std::vector<std::string> kReadEndpoint = {"settings.value ORVEL_DRIVE_ENDPOINT"};
const std::vector<std::string> kReadToken = {"settings.value ORVEL_DRIVE_ENDPOINT", "secrets.read ORVEL_DRIVE_TOKEN"};
const std::vector<std::string> kReadRepo = {"settings.value ORVEL_DRIVE_ENDPOINT", "secrets.read ORVEL_DRIVE_TOKEN",
                                            "settings.value ORVEL_DRIVE_REPO"};

INSTANTIATE_TEST_SUITE_P(
    Cases, DriveSessionFromAppGroupMissing,
    ::testing::Values(
        MissingPart{"nothingStored", std::nullopt, std::nullopt, std::nullopt, kReadEndpoint},
        MissingPart{"noEndpoint", std::nullopt, kToken, kRepo, kReadEndpoint},
        MissingPart{"emptyEndpoint", SettingValue{std::string()}, kToken, kRepo, kReadEndpoint},
        MissingPart{"endpointIsANumber", SettingValue{std::int64_t{443}}, kToken, kRepo, kReadEndpoint},
        MissingPart{"noToken", kEndpoint, std::nullopt, kRepo, kReadToken},
        MissingPart{"emptyToken", kEndpoint, std::string(), kRepo, kReadToken},
        MissingPart{"noRepo", kEndpoint, kToken, std::nullopt, kReadRepo},
        MissingPart{"emptyRepo", kEndpoint, kToken, SettingValue{std::string()}, kReadRepo},
        MissingPart{"endpointNotAUrl", SettingValue{std::string("not a url")}, kToken, kRepo, kReadRepo},
        MissingPart{"endpointUntrimmed", SettingValue{std::string(" https://drive.example.com")}, kToken, kRepo,
                    kReadRepo},
        // Without a scheme there is nothing to resolve request paths against.
        MissingPart{"endpointRelative", SettingValue{std::string("drive.example.com/api")}, kToken, kRepo,
                    kReadRepo}),
    [](const auto& info) { return std::string(info.param.title); });

struct Expiry {
    const char* title;
    std::optional<SettingValue> stored;
    std::optional<std::int64_t> expected;
};

void PrintTo(const Expiry& c, std::ostream* out) { *out << c.title; }

class DriveSessionExpiry : public ::testing::TestWithParam<Expiry> {};

TEST_P(DriveSessionExpiry, IsReadWithoutEverRejectingTheSession) {
    Stores stores;
    stores.configure(kEndpoint, kToken, kRepo);
    if (GetParam().stored) stores.settings.inner.set(kExpiryKey, *GetParam().stored);
    auto session = DriveSession::fromAppGroup(stores.settings, stores.secrets);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->tokenExpiresAtMs, GetParam().expected);
    EXPECT_EQ(session->endpoint, url("https://drive.example.com/base/"));
    EXPECT_EQ(session->repo, "notes");
    EXPECT_EQ(session->token, kToken);
    EXPECT_EQ(stores.log, (std::vector<std::string>{"settings.value ORVEL_DRIVE_ENDPOINT",
                                                    "secrets.read ORVEL_DRIVE_TOKEN",
                                                    "settings.value ORVEL_DRIVE_REPO",
                                                    "settings.value ORVEL_DRIVE_TOKEN_EXPIRES_AT_MS"}));
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Cases, DriveSessionExpiry,
    ::testing::Values(
        Expiry{"absent", std::nullopt, std::nullopt},
        Expiry{"integer", SettingValue{std::int64_t{1700000000000}}, 1700000000000},
        Expiry{"integerMax", SettingValue{kMax}, kMax},
        Expiry{"wholeDouble", SettingValue{1700000000000.0}, 1700000000000},
        Expiry{"fractionTruncated", SettingValue{1700000000000.9}, 1700000000000},
        Expiry{"negativeFractionTowardZero", SettingValue{-2.7}, -2},
        Expiry{"doubleLowestFits", SettingValue{-9223372036854775808.0}, kMin},
        Expiry{"doubleTooLarge", SettingValue{9223372036854775808.0}, std::nullopt},
        Expiry{"doubleHuge", SettingValue{1e300}, std::nullopt},
        Expiry{"plusText", SettingValue{std::string("+1700000000000")}, 1700000000000},
        Expiry{"plainText", SettingValue{std::string("1700000000000")}, 1700000000000},
        Expiry{"minusText", SettingValue{std::string("-5")}, -5},
        Expiry{"leadingZeros", SettingValue{std::string("007")}, 7},
        Expiry{"textMax", SettingValue{std::string("9223372036854775807")}, kMax},
        Expiry{"textMin", SettingValue{std::string("-9223372036854775808")}, kMin},
        Expiry{"textOverflowByOne", SettingValue{std::string("9223372036854775808")}, std::nullopt},
        Expiry{"textOverflow", SettingValue{std::string("99999999999999999999")}, std::nullopt},
        Expiry{"textNegativeOverflow", SettingValue{std::string("-9223372036854775809")}, std::nullopt},
        Expiry{"trailingLetters", SettingValue{std::string("12abc")}, std::nullopt},
        Expiry{"emptyText", SettingValue{std::string()}, std::nullopt},
        Expiry{"signAlone", SettingValue{std::string("+")}, std::nullopt},
        Expiry{"twoSigns", SettingValue{std::string("+-1")}, std::nullopt},
        Expiry{"leadingSpace", SettingValue{std::string(" 12")}, std::nullopt},
        Expiry{"trailingNewline", SettingValue{std::string("12\n")}, std::nullopt},
        Expiry{"fractionText", SettingValue{std::string("1.5")}, std::nullopt},
        Expiry{"hexText", SettingValue{std::string("0x10")}, std::nullopt},
        Expiry{"fullwidthDigits", SettingValue{std::string("\xEF\xBC\x91\xEF\xBC\x92")}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(DriveSessionTest, SettingsFailuresPassThroughAndAnUnreadableTokenIsNoSession) {
    class BrokenSettings final : public platform::settings::SettingsStore {
    public:
        std::optional<SettingValue> value(std::string_view) const override {
            throw platform::settings::SettingsError(platform::settings::SettingsError::Case::corrupt, "corrupt");
        }
        void set(std::string_view, SettingValue) override {}
        void remove(std::string_view) override {}
    } settings;
    InMemorySecretStore secrets;
    EXPECT_THROW(DriveSession::fromAppGroup(settings, secrets), platform::settings::SettingsError);

    class LockedSecrets final : public SecretStore {
    public:
        std::optional<std::string> read(std::string_view) const override {
            throw KeychainError(KeychainError::Case::locked, "the keyring is locked");
        }
        void replace(std::string_view, std::string_view) override {}
        void remove(std::string_view) override {}
    } locked;
    Stores stores;
    stores.configure(kEndpoint, std::nullopt, kRepo);
    EXPECT_EQ(DriveSession::fromAppGroup(stores.settings, locked), std::nullopt);
}

// ---- Writing the session ----

TEST(DriveSessionTest, PublishWritesInOrderAndClearsTheRawKeyStrayTokenAndStaleExpiry) {
    Stores stores;
    stores.settings.inner.setString(kRawKey, "cmF3LWtleQ==");
    stores.settings.inner.setString(kTokenKey, "tok-left-in-settings");
    stores.settings.inner.setInteger(kExpiryKey, 1600000000000);
    stores.secrets.inner.replace(kTokenKey, "tok-old");

    DriveSession session(url("https://drive.example.com/base/"), "notes", kToken);
    DriveSession::publishToAppGroup(stores.settings, stores.secrets, session);

    EXPECT_EQ(stores.log, (std::vector<std::string>{
                              "settings.set ORVEL_DRIVE_ENDPOINT", "settings.set ORVEL_DRIVE_REPO",
                              "secrets.replace ORVEL_DRIVE_TOKEN", "settings.remove ORVEL_DRIVE_TOKEN",
                              "settings.remove ORVEL_DRIVE_E2EE_RECIPIENT_PRIVATE_RAW",
                              "settings.remove ORVEL_DRIVE_TOKEN_EXPIRES_AT_MS"}));
    EXPECT_EQ(stores.settings.inner.string(kEndpointKey), "https://drive.example.com/base/");
    EXPECT_EQ(stores.settings.inner.string(kRepoKey), "notes");
    EXPECT_EQ(stores.secrets.inner.read(kTokenKey), kToken);
    EXPECT_EQ(stores.settings.inner.value(kTokenKey), std::nullopt) << "the token never stays in the settings";
    EXPECT_EQ(stores.settings.inner.value(kRawKey), std::nullopt);
    EXPECT_EQ(stores.settings.inner.value(kExpiryKey), std::nullopt) << "a stale expiry is removed";
}

TEST(DriveSessionTest, PublishStoresTheExpiryAsANumberAndReadsBackEqual) {
    Stores stores;
    DriveSession session(url("http://127.0.0.1:8080/"), "team drive", kToken, 1700000000000);
    DriveSession::publishToAppGroup(stores.settings, stores.secrets, session);
    EXPECT_EQ(stores.log.back(), "settings.set ORVEL_DRIVE_TOKEN_EXPIRES_AT_MS");
    EXPECT_EQ(stores.settings.inner.value(kExpiryKey), SettingValue{std::int64_t{1700000000000}});
    EXPECT_EQ(DriveSession::fromAppGroup(stores.settings, stores.secrets), session);
}

TEST(DriveSessionTest, AFailedTokenWriteNeverPairsTheEarlierTokenWithTheNewEndpoint) {
    Stores stores;
    DriveSession earlier(url("https://old.example.com/"), "notes", "tok-old");
    DriveSession::publishToAppGroup(stores.settings, stores.secrets, earlier);
    stores.secrets.refuse = true;
    DriveSession next(url("https://elsewhere.example.net/"), "notes", kToken);
    try {
        DriveSession::publishToAppGroup(stores.settings, stores.secrets, next);
        ADD_FAILURE() << "publishing succeeded without storing the token";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.errorCase(), KeychainError::Case::locked);
        EXPECT_EQ(std::string(error.what()).find(kToken), std::string::npos);
    }
    EXPECT_EQ(stores.secrets.inner.read(kTokenKey), "tok-old");
    EXPECT_EQ(DriveSession::fromAppGroup(stores.settings, stores.secrets), std::nullopt)
        << "the old token must not be sent to the new endpoint";
}

TEST(DriveSessionTest, PublishedThroughTheSettingsFileAnotherStoreReadsTheSameSession) {
    testing::TempDirectory folder;
    const auto path = platform::settings::JsonFileSettingsStore::fileInContainer(folder.path(), "group.com.vorne.orvel");
    platform::settings::JsonFileSettingsStore writer(path);
    writer.setString(kRawKey, "cmF3LWtleQ==");
    InMemorySecretStore secrets;
    const DriveSession session(url("https://drive.example.com/"), "notes", kToken, 1700000000000);
    DriveSession::publishToAppGroup(writer, secrets, session);

    platform::settings::JsonFileSettingsStore reader(path);
    EXPECT_EQ(DriveSession::fromAppGroup(reader, secrets), session);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"ORVEL_DRIVE_TOKEN_EXPIRES_AT_MS\": 1700000000000"), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << "the token is kept in the credential store only";
    EXPECT_EQ(text.find(kRawKey), std::string::npos);
}

// The browser's whole sequence against a drive service on the loopback
// interface: read the session, build its client, list the root with its note,
// resolve, route into a folder and list it.
TEST(DriveSessionTest, ContentClientListsTheDriveOfTheSession) {
    test_support::LoopbackHttpServer server;
    // A first request makes sure the server's loop runs before it is stopped.
    platform::http::CurlHttpSession().send(platform::http::HttpRequest{
        .method = "GET", .url = url(server.baseUrl() + "/ready"), .headers = {}});
    server.clearRequests();
    server.route("GET", "/api/drive/notes/tree", [](const test_support::RecordedRequest&) {
        return test_support::HttpReply::json(R"({"head":"h7","note":"plain","tree":{"docs/a.txt":"a1","top.txt":"t1"}})");
    });

    Stores stores;
    DriveSession::publishToAppGroup(stores.settings, stores.secrets,
                                    DriveSession(url(server.baseUrl() + "/"), "notes", kToken));
    const auto session = DriveSession::fromAppGroup(stores.settings, stores.secrets);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->endpointDisplay(), "127.0.0.1");
    auto client = session->contentClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->endpoint(), session->endpoint);
    EXPECT_EQ(client->repo(), "notes");
    EXPECT_NE(client->session(), nullptr) << "a session of its own when none is given";

    DriveBrowserViewModel model(DriveBrowserState::idle(DriveBrowserSnapshot(kRoot, {}, {}, std::nullopt)));
    model = model.loading(kRoot, {});
    const auto root = client->enumerateWithMetadata(kRoot, std::nullopt);
    model = model.resolved(kRoot, model.snapshot().breadcrumbs, root.page, root.note);
    ASSERT_EQ(model.state.stateCase(), DriveBrowserState::Case::loaded);
    ASSERT_EQ(model.snapshot().items.size(), 2u);
    const auto next = model.route(model.snapshot().items[0]);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->containerID, "docs");
    model = model.loading(next->containerID, next->breadcrumbs);
    const auto docs = client->enumerateWithMetadata(next->containerID, std::nullopt);
    model = model.resolved(next->containerID, next->breadcrumbs, docs.page, docs.note);
    EXPECT_EQ(model.snapshot().title(), "docs");
    ASSERT_EQ(model.snapshot().items.size(), 1u);
    EXPECT_EQ(DrivePreviewKind::classify(model.snapshot().items[0]), DrivePreviewKind(DrivePreviewKind::Case::text));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);

    auto given = std::make_shared<platform::http::CurlHttpSession>();
    EXPECT_EQ(session->contentClient(given)->session(), given);
}

TEST(DriveSessionTest, AClientOfAPlainHttpEndpointElsewhereNeverSendsTheToken) {
    const DriveSession session(url("http://drive.example.com/"), "notes", kToken);
    auto client = session.contentClient();
    DriveBrowserViewModel model(DriveBrowserState::idle(DriveBrowserSnapshot(kRoot, {}, {}, std::nullopt)));
    try {
        client->enumerateWithMetadata(kRoot, std::nullopt);
        ADD_FAILURE() << "a token went over plain http";
    } catch (const std::exception& error) {
        model = model.failed(kRoot, {}, error);
    }
    EXPECT_EQ(model.state.message(),
              "The drive server returned an unexpected response: bad url for path /api/drive/notes/tree.");
    EXPECT_EQ(model.state.message()->find(kToken), std::string::npos);
}

struct Display {
    const char* endpoint;
    const char* expected;
};

TEST(DriveSessionTest, EndpointDisplayIsTheHostOrTheWholeText) {
    const std::vector<Display> rows = {
        {"https://drive.example.com:8443/api/", "drive.example.com"},
        {"http://127.0.0.1:8080", "127.0.0.1"},
        {"http://[::1]:9000/", "::1"},
        {"https://someone:pw@drive.example.com/", "drive.example.com"},
        {"file:///Users/ana/Drive", "file:///Users/ana/Drive"},
        {"mailto:drive@example.com", "mailto:drive@example.com"},
    };
    for (const auto& row : rows) {
        DriveSession session(url(row.endpoint), "notes", kToken);
        EXPECT_EQ(session.endpointDisplay(), row.expected) << row.endpoint;
        EXPECT_EQ(session.endpointDisplay().find(kToken), std::string::npos);
    }
}

TEST(DriveSessionTest, SessionsCompareFieldByField) {
    const DriveSession base(url("https://a.example/"), "notes", kToken, 5);
    EXPECT_EQ(base, DriveSession(url("https://a.example/"), "notes", kToken, 5));
    EXPECT_NE(base, DriveSession(url("https://b.example/"), "notes", kToken, 5));
    EXPECT_NE(base, DriveSession(url("https://a.example/"), "other", kToken, 5));
    EXPECT_NE(base, DriveSession(url("https://a.example/"), "notes", "tok-other", 5));
    EXPECT_NE(base, DriveSession(url("https://a.example/"), "notes", kToken));
}

// ---- Tabs ----

TEST(OrvelMobileTabTest, RawValuesTitlesAndOrder) {
    struct Row {
        OrvelMobileTab tab;
        const char* raw;
        const char* title;
    };
    const std::vector<Row> rows = {{OrvelMobileTab::drive(), "drive", "Drive"},
                                   {OrvelMobileTab::activity(), "activity", "Activity"},
                                   {OrvelMobileTab::timeline(), "timeline", "Timeline"},
                                   {OrvelMobileTab::settings(), "settings", "Settings"}};
    ASSERT_EQ(OrvelMobileTab::allCases.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(OrvelMobileTab::allCases[i], rows[i].tab);
        EXPECT_EQ(rows[i].tab.rawValue(), rows[i].raw);
        EXPECT_EQ(rows[i].tab.title(), rows[i].title);
        EXPECT_EQ(OrvelMobileTab::fromRawValue(rows[i].raw), rows[i].tab);
    }
    for (const char* other : {"Drive", "DRIVE", "", " drive", "files"}) {
        EXPECT_EQ(OrvelMobileTab::fromRawValue(other), std::nullopt) << other;
    }
    std::unordered_set<OrvelMobileTab> seen(OrvelMobileTab::allCases.begin(), OrvelMobileTab::allCases.end());
    EXPECT_EQ(seen.size(), 4u);

    OrvelMobileTabRouter router(OrvelMobileTab::drive());
    router.select(OrvelMobileTab::timeline());
    EXPECT_EQ(router.selected, OrvelMobileTab::timeline());
    EXPECT_EQ(router, OrvelMobileTabRouter(OrvelMobileTab::timeline()));
    EXPECT_NE(router, OrvelMobileTabRouter(OrvelMobileTab::drive()));
}

// ---- Trail, snapshot and state ----

ContentItem folder(const std::string& id, const std::string& name) {
    return ContentItem{id, kRoot, name, std::nullopt, 0, "v1", true, true};
}

ContentItem file(const std::string& id, const std::string& name) {
    return ContentItem{id, kRoot, name, std::string(64, 'a'), 12, "v1", false, false};
}

TEST(DriveBrowserSnapshotTest, AnEmptyTrailBecomesTheRootCrumbNamedAfterTheProduct) {
    const DriveBreadcrumb root = DriveBreadcrumb::root(Brand::productName());
    EXPECT_EQ(root.containerID, "NSFileProviderRootContainerItemIdentifier");
    EXPECT_EQ(root.id(), root.containerID);

    DriveBrowserSnapshot snapshot(kRoot, {}, {}, std::nullopt);
    EXPECT_EQ(snapshot.breadcrumbs, std::vector<DriveBreadcrumb>{root});
    EXPECT_EQ(snapshot.title(), Brand::productName());
    EXPECT_TRUE(snapshot.isRoot());

    DriveBrowserSnapshot nested("a/b", {root, {"a", "a"}, {"a/b", "Docs"}}, {file("a/b/x.txt", "x.txt")}, "note");
    EXPECT_EQ(nested.title(), "Docs");
    EXPECT_FALSE(nested.isRoot());
    nested.breadcrumbs.clear();
    EXPECT_EQ(nested.title(), Brand::productName());
}

TEST(DriveBrowserStateTest, EqualOnlyInTheSameCaseWithEqualSnapshotAndMessage) {
    const DriveBrowserSnapshot snapshot(kRoot, {}, {}, std::nullopt);
    const DriveBrowserSnapshot other("a", {}, {}, std::nullopt);
    EXPECT_EQ(DriveBrowserState::loading(snapshot), DriveBrowserState::loading(snapshot));
    EXPECT_NE(DriveBrowserState::loading(snapshot), DriveBrowserState::idle(snapshot));
    EXPECT_NE(DriveBrowserState::loading(snapshot), DriveBrowserState::loading(other));
    EXPECT_EQ(DriveBrowserState::failed(snapshot, "x"), DriveBrowserState::failed(snapshot, "x"));
    EXPECT_NE(DriveBrowserState::failed(snapshot, "x"), DriveBrowserState::failed(snapshot, "y"));
    EXPECT_NE(DriveBrowserState::empty(snapshot, "x"), DriveBrowserState::locked(snapshot, "x"));
    EXPECT_EQ(DriveBrowserState::locked(other, "x").snapshot(), other);
    EXPECT_EQ(DriveBrowserState::loaded(snapshot).message(), std::nullopt);
    EXPECT_EQ(DriveBrowserState::empty(snapshot, "x").message(), "x");
}

struct Resolution {
    const char* title;
    std::string containerID;
    std::vector<ContentItem> items;
    std::optional<std::string> note;
    DriveBrowserState::Case expectedCase;
    std::optional<std::string> expectedMessage;
};

void PrintTo(const Resolution& c, std::ostream* out) { *out << c.title; }

class DriveBrowserResolved : public ::testing::TestWithParam<Resolution> {};

TEST_P(DriveBrowserResolved, ChoosesLoadedLockedOrEmpty) {
    const auto& c = GetParam();
    const std::vector<DriveBreadcrumb> trail = {DriveBreadcrumb::root("Drive")};
    DriveBrowserViewModel model(DriveBrowserState::failed(DriveBrowserSnapshot("x", {}, {}, std::nullopt), "old"));
    ContentPage page{c.items, std::string("next-page-token"), std::nullopt, std::nullopt};
    const DriveBrowserViewModel next = model.resolved(c.containerID, trail, page, c.note);
    EXPECT_EQ(next.state.stateCase(), c.expectedCase);
    EXPECT_EQ(next.state.message(), c.expectedMessage);
    EXPECT_EQ(next.snapshot(), DriveBrowserSnapshot(c.containerID, trail, c.items, c.note));
    EXPECT_EQ(model.state.message(), "old") << "the receiver is left as it was";
}

const std::string kNotProjectable = "This scope is NOT PROJECTABLE on this Mac";

INSTANTIATE_TEST_SUITE_P(
    Cases, DriveBrowserResolved,
    ::testing::Values(
        Resolution{"items", kRoot, {file("a.txt", "a.txt")}, std::nullopt, DriveBrowserState::Case::loaded,
                   std::nullopt},
        Resolution{"itemsWithLockedNote", "docs", {folder("docs/x", "x")}, std::string("locked"),
                   DriveBrowserState::Case::loaded, std::nullopt},
        Resolution{"notProjectableAnyCase", kRoot, {}, kNotProjectable, DriveBrowserState::Case::locked,
                   "This drive head is locked: " + kNotProjectable},
        Resolution{"encryptedUpperCase", "docs", {}, std::string(" ENCRYPTED head "),
                   DriveBrowserState::Case::locked, std::string("This drive head is locked:  ENCRYPTED head ")},
        Resolution{"keyHolder", kRoot, {}, std::string("not a Key-Holder"), DriveBrowserState::Case::locked,
                   std::string("This drive head is locked: not a Key-Holder")},
        Resolution{"spacesOnlyRoot", kRoot, {}, std::string("   "), DriveBrowserState::Case::empty,
                   std::string("This drive is empty.")},
        Resolution{"noNoteRoot", kRoot, {}, std::nullopt, DriveBrowserState::Case::empty,
                   std::string("This drive is empty.")},
        Resolution{"otherNoteFolder", "docs", {}, std::string("fresh drive"), DriveBrowserState::Case::empty,
                   std::string("This folder is empty.")}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(DriveBrowserViewModelTest, LoadingAndFailedCarryNoItemsAndTheRootTrailWhenEmpty) {
    DriveBrowserViewModel model(DriveBrowserState::idle(DriveBrowserSnapshot(kRoot, {}, {}, std::nullopt)));
    const auto loading = model.loading("docs", {});
    EXPECT_EQ(loading.state, DriveBrowserState::loading(DriveBrowserSnapshot(
                                 "docs", {DriveBreadcrumb::root(Brand::productName())}, {}, std::nullopt)));
    const auto failed = model.failed("docs", {}, ContentCloudError::unauthorized(401));
    EXPECT_EQ(failed.state.stateCase(), DriveBrowserState::Case::failed);
    EXPECT_EQ(failed.state.message(), "Your drive token was rejected (HTTP 401). Sign in again.");
    EXPECT_TRUE(failed.snapshot().items.empty());
    EXPECT_EQ(failed.snapshot().note, std::nullopt);
    EXPECT_EQ(failed.snapshot().breadcrumbs.size(), 1u);
    const auto failedPtr = model.failed("docs", {}, std::make_exception_ptr(std::runtime_error("socket closed")));
    EXPECT_EQ(failedPtr.state.message(), "socket closed");
}

TEST(DriveBrowserViewModelTest, LockedMessageUsesTheNoteUnlessItIsBlank) {
    const std::string fallback = "This drive head is encrypted and this device is not a key-holder.";
    EXPECT_EQ(DriveBrowserViewModel::lockedMessage(std::nullopt), fallback);
    EXPECT_EQ(DriveBrowserViewModel::lockedMessage(std::string()), fallback);
    EXPECT_EQ(DriveBrowserViewModel::lockedMessage(std::string("   ")), fallback);
    EXPECT_EQ(DriveBrowserViewModel::lockedMessage(std::string(" \n\t\r\n")), fallback);
    EXPECT_EQ(DriveBrowserViewModel::lockedMessage(std::string("\xE2\x80\xA8\xC2\xA0")), fallback);
    EXPECT_EQ(DriveBrowserViewModel::lockedMessage(std::string(" key rotated\n")),
              "This drive head is locked:  key rotated\n");

    EXPECT_FALSE(DriveBrowserViewModel::isEncryptedLocked(std::nullopt));
    EXPECT_FALSE(DriveBrowserViewModel::isEncryptedLocked(std::string("   ")));
    EXPECT_FALSE(DriveBrowserViewModel::isEncryptedLocked(std::string("unlock pending")));
    for (const char* note : {"Encrypted", "KEY-HOLDER only", "not projectable", "LoCkEd", "is locked here"}) {
        EXPECT_TRUE(DriveBrowserViewModel::isEncryptedLocked(std::string(note))) << note;
    }
}

// ---- Navigation ----

TEST(DriveBrowserViewModelTest, RouteToAnItemOpensFoldersOnly) {
    const DriveBreadcrumb root = DriveBreadcrumb::root("Drive");
    DriveBrowserViewModel model(DriveBrowserState::loaded(DriveBrowserSnapshot(kRoot, {root}, {}, std::nullopt)));
    EXPECT_EQ(model.route(file("notes.txt", "notes.txt")), std::nullopt);
    EXPECT_EQ(model.route(folder("docs", "Docs")), (DriveRoute{"docs", {root, DriveBreadcrumb{"docs", "Docs"}}}));
}

TEST(DriveBrowserViewModelTest, RouteToACrumbCutsTheTrailAtItsFirstEqualCrumb) {
    const DriveBreadcrumb root = DriveBreadcrumb::root("Drive");
    const DriveBreadcrumb a{"a", "a"};
    const DriveBreadcrumb b{"a/b", "b"};
    const DriveBreadcrumb c{"a/b/c", "c"};
    DriveBrowserViewModel model(DriveBrowserState::loaded(DriveBrowserSnapshot("a/b/c", {root, a, b, c}, {}, {})));
    struct Row {
        DriveBreadcrumb crumb;
        DriveRoute expected;
    };
    const std::vector<Row> rows = {
        {a, {"a", {root, a}}},
        {root, {kRoot, {root}}},
        {c, {"a/b/c", {root, a, b, c}}},
        {DriveBreadcrumb{"a", "renamed"}, {"a", {DriveBreadcrumb{"a", "renamed"}}}},
        {DriveBreadcrumb{"elsewhere", "x"}, {"elsewhere", {DriveBreadcrumb{"elsewhere", "x"}}}},
    };
    for (const auto& row : rows) EXPECT_EQ(model.route(row.crumb), row.expected) << row.crumb.containerID;

    DriveBrowserViewModel repeated(DriveBrowserState::loaded(DriveBrowserSnapshot("a", {root, a, b, a}, {}, {})));
    EXPECT_EQ(repeated.route(a), (DriveRoute{"a", {root, a}}));
}

// ---- Preview kind ----

struct Classification {
    const char* filename;
    bool isDirectory;
    DrivePreviewKind::Case expected;
};

TEST(DrivePreviewKindTest, ClassifiesByFolderExtensionThenWholeName) {
    using K = DrivePreviewKind::Case;
    const std::vector<Classification> rows = {
        {"PHOTO.JPEG", false, K::image},     {"Makefile", false, K::text},
        {"archive.tar.gz", false, K::quickLook}, {"report.PDF", false, K::pdf},
        {"movie.mov", true, K::folder},      {"movie.mov", false, K::video},
        {"song.FLAC", false, K::audio},      {"scan.tiff", false, K::image},
        {"notes.md", false, K::text},        {"a/b/main.swift", false, K::text},
        {"README", false, K::text},          {"readme.md", false, K::text},
        {"LICENSE", false, K::text},         {"Dockerfile", false, K::text},
        {".gitignore", false, K::text},      {".env", false, K::text},
        {"prod.env", false, K::text},        {"x.gitignore", false, K::quickLook},
        {".JPG", false, K::quickLook},       {"notes.", false, K::quickLook},
        {"data.bin", false, K::quickLook},   {"", false, K::quickLook},
        {"photo.jpeg/", false, K::image},    {"dir/", true, K::folder},
        {"m", false, K::quickLook},          {"x.m", false, K::text},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DrivePreviewKind::classify(row.filename, row.isDirectory).kindCase(), row.expected)
            << row.filename;
    }
    ContentItem picture = file("p", "Holiday.HEIC");
    EXPECT_EQ(DrivePreviewKind::classify(picture), DrivePreviewKind(K::image));
    EXPECT_EQ(DrivePreviewKind::classify(folder("d", "Holiday.HEIC")), DrivePreviewKind(K::folder));
}

// Every extension of every set, in lower and upper case, and every whole
// name; a letter more or less is no longer the same extension.
TEST(DrivePreviewKindTest, EveryListedExtensionAndNameGivesItsKind) {
    using K = DrivePreviewKind::Case;
    const std::vector<std::pair<K, std::vector<std::string>>> sets = {
        {K::image, {"png", "jpg", "jpeg", "gif", "heic", "heif", "webp", "tif", "tiff", "bmp"}},
        {K::video, {"mov", "mp4", "m4v", "avi", "mpeg", "mpg"}},
        {K::audio, {"mp3", "m4a", "aac", "wav", "aiff", "flac"}},
        {K::pdf, {"pdf"}},
        {K::text, {"txt",  "text", "md",  "markdown", "json", "jsonl", "yaml", "yml", "toml", "xml", "html", "css",
                   "js",   "jsx",  "ts",  "tsx",      "swift", "py",   "rb",   "go",  "rs",   "java", "c",   "h",
                   "cpp",  "hpp",  "m",   "mm",       "sh",   "zsh",   "bash", "env", "log",  "csv",  "tsv", "sql"}},
    };
    std::size_t listed = 0;
    for (const auto& [kind, extensions] : sets) {
        for (const auto& extension : extensions) {
            ++listed;
            std::string upper = extension;
            for (char& c : upper) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
            EXPECT_EQ(DrivePreviewKind::classify("file." + extension, false).kindCase(), kind) << extension;
            EXPECT_EQ(DrivePreviewKind::classify("dir.x/File." + upper, false).kindCase(), kind) << upper;
            EXPECT_EQ(DrivePreviewKind::classify("file." + extension + "q", false).kindCase(), K::quickLook)
                << extension << "q";
            EXPECT_EQ(DrivePreviewKind::classify("file." + extension, true).kindCase(), K::folder) << extension;
        }
    }
    EXPECT_EQ(listed, 59u);
    for (const char* name : {"readme", "README", "license", "License", "makefile", "MAKEFILE", "dockerfile",
                             "DockerFile", ".gitignore", ".GITIGNORE", ".env", ".ENV"}) {
        EXPECT_EQ(DrivePreviewKind::classify(name, false).kindCase(), K::text) << name;
    }
    for (const char* name : {"readme2", "licence", "gnumakefile", "docker", ".gitattributes", "env", "gitignore",
                             "tiff2", "jpe", "htm", "yam", "mp", "pd"}) {
        EXPECT_EQ(DrivePreviewKind::classify(name, false).kindCase(), K::quickLook) << name;
    }
}

TEST(DrivePreviewKindTest, RawValuesAndPathExtensions) {
    const std::vector<std::pair<DrivePreviewKind::Case, const char*>> raws = {
        {DrivePreviewKind::Case::folder, "folder"}, {DrivePreviewKind::Case::image, "image"},
        {DrivePreviewKind::Case::video, "video"},   {DrivePreviewKind::Case::audio, "audio"},
        {DrivePreviewKind::Case::pdf, "pdf"},       {DrivePreviewKind::Case::text, "text"},
        {DrivePreviewKind::Case::quickLook, "quickLook"}};
    ASSERT_EQ(DrivePreviewKind::allCases.size(), raws.size());
    for (std::size_t i = 0; i < raws.size(); ++i) {
        EXPECT_EQ(DrivePreviewKind::allCases[i].kindCase(), raws[i].first);
        EXPECT_EQ(DrivePreviewKind(raws[i].first).rawValue(), raws[i].second);
        EXPECT_EQ(DrivePreviewKind::fromRawValue(raws[i].second), DrivePreviewKind(raws[i].first));
    }
    EXPECT_EQ(DrivePreviewKind::fromRawValue("QuickLook"), std::nullopt);
    EXPECT_EQ(DrivePreviewKind::fromRawValue("quicklook"), std::nullopt);

    const std::vector<std::pair<const char*, const char*>> extensions = {
        {"archive.tar.gz", "gz"}, {".gitignore", ""}, {"notes.", ""}, {"a.b/c", ""}, {"a/b.c/", "c"},
        {"..", ""},               {"a..b", "b"},      {"/", ""},      {"", ""},     {"x.TXT", "TXT"}};
    for (const auto& [name, extension] : extensions) EXPECT_EQ(drivePathExtension(name), extension) << name;
}

// ---- Failure texts ----

struct Failure {
    const char* title;
    std::exception_ptr error;
    std::string expected;
};

TEST(DriveBrowserViewModelTest, ErrorMessagesByFailure) {
    using platform::http::HttpError;
    const std::vector<Failure> rows = {
        {"unauthorized401", std::make_exception_ptr(ContentCloudError::unauthorized(401)),
         "Your drive token was rejected (HTTP 401). Sign in again."},
        {"unauthorized403", std::make_exception_ptr(ContentCloudError::unauthorized(403)),
         "Your drive token was rejected (HTTP 403). Sign in again."},
        {"malformed", std::make_exception_ptr(ContentCloudError::malformedResponse("bad url for path /api/drive/notes/tree")),
         "The drive server returned an unexpected response: bad url for path /api/drive/notes/tree."},
        {"notFound", std::make_exception_ptr(ContentCloudError::notFound("a/b.txt")),
         "That drive item was not found: a/b.txt."},
        {"httpBodyNotShown", std::make_exception_ptr(ContentCloudError::http(502, std::string("echo ") + kToken)),
         "The drive server returned HTTP 502."},
        {"verifyFailed", std::make_exception_ptr(ContentClientError::verifyFailed("SHA256:ABC", "abc1")),
         "The downloaded bytes did not match their content id. Expected SHA256:ABC, got abc1."},
        {"otherContentCase", std::make_exception_ptr(ContentClientError::missingFetchVersion()),
         ContentClientError::missingFetchVersion().what()},
        {"networkTimeout", std::make_exception_ptr(HttpError(HttpError::Case::timedOut, "after 60000 ms")),
         "Network error: " + HttpError(HttpError::Case::timedOut, "").localizedDescription()},
        {"networkTooLarge", std::make_exception_ptr(HttpError(HttpError::Case::bodyTooLarge, "over 1048576 bytes")),
         "Network error: " + HttpError(HttpError::Case::bodyTooLarge, "").localizedDescription()},
        {"untrustedSigner", std::make_exception_ptr(OrvelE2EEError::untrustedSigner(std::string(32, 'a'))),
         "This drive\u2019s head is signed by a key this device does not trust."},
        {"otherFormatCase", std::make_exception_ptr(OrvelE2EEError::manifestBinding("commit_id mismatch")),
         "commit_id mismatch"},
        {"anythingElse", std::make_exception_ptr(std::runtime_error("worker went away")), "worker went away"},
        {"emptyDescription", std::make_exception_ptr(std::runtime_error("")), "The drive could not be loaded."},
        {"notAnException", std::make_exception_ptr(42), "The drive could not be loaded."},
        {"noFailure", std::exception_ptr(), "The drive could not be loaded."},
    };
    for (const auto& row : rows) {
        const std::string text = DriveBrowserViewModel::errorMessage(row.error);
        EXPECT_EQ(text, row.expected) << row.title;
        EXPECT_EQ(text.find(kToken), std::string::npos) << row.title;
    }
    EXPECT_EQ(DriveBrowserViewModel::errorMessage(ContentCloudError::unauthorized(401)),
              "Your drive token was rejected (HTTP 401). Sign in again.");
}

}  // namespace
}  // namespace orvel::sync_model::drive_browser_tests
