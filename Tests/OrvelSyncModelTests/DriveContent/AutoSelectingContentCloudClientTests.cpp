/*
 * Tests a client that, when it holds a recipient key, probes the drive's encrypted head address
 * and then passes the operation to either an encrypted or a plaintext client. The fixture's
 * loopback server offers an encrypted drive and a plaintext tree side by side with different
 * contents, so a listing shows which client answered, and the recorded paths show what it cost. An
 * encrypted answer is remembered, while a plaintext answer or a failure is asked for again. The
 * concurrent tests hold the server's replies, wait until the expected number of operations is
 * counted as awaiting the probe, and then release them or destroy the client.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/DriveContent/AutoSelectingContentCloudClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TestSupport/EncryptedDriveFixtures.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::auto_selecting_content_cloud_client_tests {
namespace {

namespace enc = test_support::encrypted_drive;
using platform::crypto::Bytes;
using platform::json::Json;
using test_support::HttpReply;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;

constexpr const char* token = "tok-auto-7c1e-never-shown";
constexpr const char* repo = "repo-1";
const std::string headPath = "/api/drive/repo-1/e2ee/head";
const std::string treePath = "/api/drive/repo-1/tree";
const std::string root(ContentItem::rootContainerIdentifier);

class AutoSelectingContentCloudClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One nested and one top-level file, so the encrypted root lists the folder "a" and
        // "c.txt", while the plaintext tree below has just "top.txt".
        drive = enc::buildDrive({{"a/b.txt", "bee"}, {"c.txt", "sea"}});
        // The probe and the encrypted client's own head request use the same address and get this
        // same reply. That is why the tests count one head request more than there are operations
        // when a probe took place.
        const std::string headText = Json{{"headCtId", drive.commitObject.ctId},
                                          {"epoch", 3},
                                          {"authority", drive.authority.encode()},
                                          {"signerPublicDer", enc::signerSpki()}}
                                         .dump();
        // Kept in a member and not routed yet: each test decides through driveIsEncrypted() or
        // answerProbe() what the probe finds, and can change it midway.
        encryptedHead = [headText](const RecordedRequest&) { return HttpReply::json(headText); };
        auto serveEnvelope = [this](const enc::SealedObject& object) {
            // The envelope is encoded once and captured by value, so the handler needs nothing
            // from the loop's object when a request arrives later.
            const std::string text = object.envelope.encode().dump();
            server.route("GET", "/api/drive/repo-1/e2ee/object/" + object.ctId,
                         [text](const RecordedRequest&) { return HttpReply::json(text); });
        };
        serveEnvelope(drive.commitObject);
        for (const auto& [path, object] : drive.files) serveEnvelope(object);
        const std::string treeText =
            Json{{"head", "plain-head"}, {"tree", {{"top.txt", Sha256::hex(platform::crypto::toBytes("top"))}}}}
                .dump();
        // Served even when the drive counts as encrypted. A client that chose wrongly would get a
        // valid listing with "top.txt", which the tests notice, and not a mere error.
        server.route("GET", treePath, [treeText](const RecordedRequest&) { return HttpReply::json(treeText); });
    }

    // Routing the same path again replaces the earlier handler, which lets a test turn a failing
    // or plaintext drive into an encrypted one while a client lives.
    void answerProbe(int status, std::string body = "") {
        server.route("GET", headPath, [status, body](const RecordedRequest&) { return HttpReply::text(status, body); });
    }
    void driveIsEncrypted() { server.route("GET", headPath, encryptedHead); }

    // Returned by pointer so that a test can pick the moment of destruction. Without a key the
    // client gets an empty optional and has no encrypted side at all.
    std::unique_ptr<AutoSelectingContentCloudClient> client(bool withKey = true) const {
        std::optional<Bytes> key;
        if (withKey) key = enc::recipientPrivateRaw();
        return std::make_unique<AutoSelectingContentCloudClient>(*platform::url::Url::parse(server.baseUrl()), repo,
                                                                 token, key, std::vector{enc::signerSpki()});
    }

    // Counts the requests recorded since the last clearRequests(), not since the server started.
    std::size_t countOf(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& request : server.requests()) n += request.path == path ? 1 : 0;
        return n;
    }
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : server.requests()) paths.push_back(request.path);
        return paths;
    }

    // What the root of the encrypted drive must look like. Both items carry the commit object's id
    // as their version; the folder has no content id, and the file has its logical id.
    ContentPage encryptedRootPage() const {
        const std::string& head = drive.commitObject.ctId;
        return {{ContentItem{"a", root, "a", std::nullopt, 0, head, true, true},
                 ContentItem{"c.txt", root, "c.txt", drive.files.at("c.txt").logicalId, 0, head, false, false}},
                std::nullopt,
                std::nullopt,
                std::nullopt};
    }

    LoopbackHttpServer server;
    enc::EncryptedDrive drive;
    LoopbackHttpServer::Handler encryptedHead;
};

TEST_F(AutoSelectingContentCloudClientTest, WithoutAKeyThereIsNeverAProbe) {
    driveIsEncrypted();
    auto c = client(false);
    EXPECT_FALSE(c->hasEncryptedClient());
    const ContentPage page = c->enumerate(root, std::nullopt);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].version, "plain-head");
    c->item("top.txt");
    // Two operations, two tree requests and no head request, although the server would have
    // reported an encrypted drive.
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{treePath, treePath}));
    EXPECT_EQ(c->probesStarted(), 0u);
}

TEST_F(AutoSelectingContentCloudClientTest, ConcurrentFirstOperationsShareOneProbeAndRememberEncryption) {
    driveIsEncrypted();
    auto c = client();
    ASSERT_TRUE(c->hasEncryptedClient());

    // Replies are held before the first thread starts. Otherwise the probe could be answered
    // early, its result would be remembered, and later callers would not wait at all, so the count
    // of waiting operations would fall short of ten.
    server.holdReplies();
    constexpr std::size_t callers = 10;
    // Sized in advance, with one slot for each thread, so the threads need no lock. The slots are
    // read after the joins.
    std::vector<std::optional<ContentPage>> pages(callers);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] { pages[i] = c->enumerate(root, std::nullopt); });
    }
    ASSERT_TRUE(server.waitForRequests(1));
    // Every caller is waiting on the probe before the service answers it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline turns a caller that never arrives into a failed check below instead of an
    // endless loop.
    while (c->operationsAwaitingProbe() < callers && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(c->operationsAwaitingProbe(), callers);
    // Ten operations are waiting, yet the server has seen one request: they share the probe.
    EXPECT_EQ(server.requestCount(), 1u);
    server.releaseReplies();
    for (auto& thread : threads) thread.join();

    for (const auto& page : pages) EXPECT_EQ(page, encryptedRootPage());
    EXPECT_EQ(c->probesStarted(), 1u);
    // One probe, then each operation's own head and head commit object.
    EXPECT_EQ(countOf(headPath), 1 + callers);
    EXPECT_EQ(countOf("/api/drive/repo-1/e2ee/object/" + drive.commitObject.ctId), callers);
    EXPECT_EQ(countOf(treePath), 0u);

    server.clearRequests();
    EXPECT_EQ(c->fetch(drive.files.at("c.txt").logicalId).bytes, platform::crypto::toBytes("sea"));
    // This one is the encrypted client's own head request. A second one would mean that the drive
    // had been probed again.
    EXPECT_EQ(countOf(headPath), 1u);
    EXPECT_EQ(c->probesStarted(), 1u);
}

TEST_F(AutoSelectingContentCloudClientTest, PlaintextAnswerIsNotRemembered) {
    answerProbe(404);
    auto c = client();
    EXPECT_EQ(c->enumerate(root, std::nullopt).items.at(0).identifier, "top.txt");
    EXPECT_EQ(c->enumerate(root, std::nullopt).items.at(0).identifier, "top.txt");
    // Each operation repeats the pair of probe and tree, so a plaintext answer holds for one
    // operation. Remembering it would keep the client from noticing a drive that is encrypted
    // later.
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{headPath, treePath, headPath, treePath}));

    // The drive becomes encrypted: the next operation's probe finds it.
    driveIsEncrypted();
    EXPECT_EQ(c->enumerate(root, std::nullopt), encryptedRootPage());
    // Two probes answered with 404 and the one that found the encrypted head.
    EXPECT_EQ(c->probesStarted(), 3u);
}

TEST_F(AutoSelectingContentCloudClientTest, ProbeFailuresFailTheOperationAndAreRetried) {
    // The two-byte character occupies bytes 256 and 257, so a cut after 256 bytes leaves its first
    // byte alone. The expected text has the replacement character in that place and none of the
    // trailing letters.
    const std::string cut = std::string(255, 'x') + "\xC3\xA9" + std::string(100, 'y');
    struct Case {
        int status;
        std::string body;
        ContentCloudError expected;
    };
    // A 404 is absent here because it is an answer, meaning plaintext, and not a failure. The 302
    // shows that a redirect counts as an error.
    const std::vector<Case> cases = {
        {403, "forbidden", ContentCloudError::unauthorized(403)},
        {401, "", ContentCloudError::unauthorized(401)},
        {500, cut, ContentCloudError::http(500, std::string(255, 'x') + "\xEF\xBF\xBD")},
        {302, "moved", ContentCloudError::http(302, "moved")},
    };
    for (const auto& k : cases) {
        server.clearRequests();
        answerProbe(k.status, k.body);
        auto c = client();
        EXPECT_EQ(testing::thrownError<ContentCloudError>([&] { c->enumerate(root, std::nullopt); }), k.expected) << k.status;
        EXPECT_EQ(testing::thrownError<ContentCloudError>([&] { c->item("top.txt"); }), k.expected) << k.status;
        // Both operations probed for themselves and neither went on to the tree: a failed probe
        // must not be taken for a plaintext drive.
        EXPECT_EQ(requestedPaths(), (std::vector<std::string>{headPath, headPath})) << k.status;

        driveIsEncrypted();
        EXPECT_EQ(c->enumerate(root, std::nullopt), encryptedRootPage()) << k.status;
        // The same client made two failed probes and then a successful one, so a failure does not
        // stick.
        EXPECT_EQ(c->probesStarted(), 3u) << k.status;
    }
}

TEST_F(AutoSelectingContentCloudClientTest, AFailedProbeFailsEveryWaiterAndIsForgotten) {
    answerProbe(403, "forbidden");
    auto c = client();
    server.holdReplies();
    constexpr std::size_t callers = 5;
    std::vector<std::optional<ContentCloudError>> errors(callers);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < callers; ++i) {
        // thrownError catches inside the thread and hands the error back as a value, which is
        // stored in this caller's own slot.
        threads.emplace_back([&, i] { errors[i] = testing::thrownError<ContentCloudError>([&] { c->item("top.txt"); }); });
    }
    ASSERT_TRUE(server.waitForRequests(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c->operationsAwaitingProbe() < callers && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(c->operationsAwaitingProbe(), callers);
    server.releaseReplies();
    for (auto& thread : threads) thread.join();

    for (const auto& error : errors) EXPECT_EQ(error, ContentCloudError::unauthorized(403));
    // Five callers failed on the strength of one request.
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{headPath});
    // The next operation starts a second probe. Its 404 selects the plaintext client, which finds
    // the file in the tree.
    answerProbe(404);
    EXPECT_EQ(c->item("top.txt").identifier, "top.txt");
    EXPECT_EQ(c->probesStarted(), 2u);
}

TEST_F(AutoSelectingContentCloudClientTest, TheClientGoesAwayAsSoonAsItsOperationsReturn) {
    // Each wave: callers wait on one held probe; the moment they all have
    // their answer the client is destroyed, while the probe's worker may
    // still be finishing its task. The destructor joins that worker: no
    // use of a destroyed client, no wait beyond the probe.
    struct Wave {
        int status;
        // The identifier that each caller should see first in its listing, or empty where the
        // probe fails.
        std::string firstId;
    };
    // Covers a plaintext answer, an encrypted one and a failure, then plaintext again, so that the
    // three ways of finishing a probe are each followed by destruction.
    const std::vector<Wave> waves{{404, "top.txt"}, {200, "a"}, {403, ""}, {404, "top.txt"}};
    for (const auto& wave : waves) {
        server.clearRequests();
        if (wave.status == 200) {
            driveIsEncrypted();
        } else {
            answerProbe(wave.status, "none");
        }
        auto c = client();
        server.holdReplies();
        constexpr std::size_t callers = 4;
        std::vector<std::string> firstIds(callers);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < callers; ++i) {
            threads.emplace_back([&, i] {
                // An exception that left the thread's function would end the whole process. The
                // failure becomes an empty string, which is what the 403 wave expects.
                try {
                    firstIds[i] = c->enumerate(root, std::nullopt).items.at(0).identifier;
                } catch (const ContentCloudError&) {
                    firstIds[i] = "";
                }
            });
        }
        ASSERT_TRUE(server.waitForRequests(1));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (c->operationsAwaitingProbe() < callers && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(c->operationsAwaitingProbe(), callers) << wave.status;
        server.releaseReplies();
        for (auto& thread : threads) thread.join();
        // Read before the reset, since the client no longer exists afterwards.
        EXPECT_EQ(c->probesStarted(), 1u) << wave.status;
        c.reset();
        for (const auto& id : firstIds) EXPECT_EQ(id, wave.firstId) << wave.status;
        // With status 200 the four callers add their own head requests to the probe, giving 5. In
        // the other waves the probe is the only one.
        EXPECT_EQ(countOf(headPath), wave.status == 200 ? 1 + callers : 1u) << wave.status;
    }
    // A client that never probed has no worker to stop.
    auto idle = client();
    idle.reset();
}

// A client destroyed while its probe still waits for the service cancels
// the probe: the destructor does not wait for the reply (held here until
// the end), and the operation still waiting fails as cancelled.
TEST_F(AutoSelectingContentCloudClientTest, DestroyingTheClientCancelsAProbeTheServiceHolds) {
    driveIsEncrypted();
    server.holdReplies();
    auto c = client();
    // The thread uses a plain pointer because the main thread resets the unique_ptr while the
    // operation is still running. Reading that unique_ptr from both threads would be a data race.
    AutoSelectingContentCloudClient* const operating = c.get();
    std::optional<platform::http::HttpError> failure;
    std::thread caller([&] {
        failure = testing::thrownError<platform::http::HttpError>([&] { operating->item("c.txt"); });
    });
    ASSERT_TRUE(server.waitForRequests(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c->operationsAwaitingProbe() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // The client may be destroyed only once the operation is known to be waiting. Earlier, the
    // thread could still be about to call into an object that is gone.
    ASSERT_EQ(c->operationsAwaitingProbe(), 1u);
    c.reset();
    caller.join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->errorCase(), platform::http::HttpError::Case::cancelled);
    // The cancelled probe is the sole request: the operation does not continue to either drive
    // afterwards.
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{headPath});
    server.releaseReplies();
}

TEST(AutoSelectingContentCloudClient, ProbeAddressAndTransportFailuresReachTheOperation) {
    // Builds a client with a key, so that its first operation has to probe the given endpoint.
    const auto make = [](const char* endpoint) {
        return std::make_unique<AutoSelectingContentCloudClient>(*platform::url::Url::parse(endpoint), repo, token,
                                                                 enc::recipientPrivateRaw());
    };
    // The token is never sent in the clear to another machine.
    auto elsewhere = make("http://example.invalid/base");
    // Plain http to a host that is not loopback is refused with the probe's own message.
    EXPECT_EQ(testing::thrownError<ContentCloudError>([&] { elsewhere->enumerate(root, std::nullopt); }),
              ContentCloudError::malformedResponse("bad url for encrypted head probe"));
    auto unreachable = make("http://127.0.0.1:1");
    // The transport's error reaches the caller in its own type, not wrapped in a
    // ContentCloudError, and its text must not hold the token.
    const auto transport = testing::thrownError<platform::http::HttpError>([&] { unreachable->item("x"); });
    ASSERT_TRUE(transport);
    EXPECT_EQ(std::string(transport->what()).find(token), std::string::npos);
    // A probe counts as started even if no connection came about.
    EXPECT_EQ(unreachable->probesStarted(), 1u);
}

TEST_F(AutoSelectingContentCloudClientTest, VersionBoundFetchNeverProbes) {
    driveIsEncrypted();
    for (bool withKey : {true, false}) {
        auto c = client(withKey);
        // The two refusals differ: an empty version is reported as missing, while a given one
        // fails for want of bound metadata. Both come before any probe, with or without a key.
        EXPECT_EQ(testing::thrownError<ContentClientError>([&] { c->fetch("id", ""); }), ContentClientError::missingFetchVersion());
        EXPECT_EQ(testing::thrownError<ContentClientError>([&] { c->fetch("id", "v1"); }),
                  ContentClientError::missingBoundMetadata());
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AutoSelectingContentCloudClientTest, WritesGoToTheSelectedClientsRefusal) {
    const Bytes bytes = platform::crypto::toBytes("x");
    answerProbe(404);
    auto plain = client();
    EXPECT_EQ(testing::thrownError<ContentCloudError>([&] { plain->create("p", "f", bytes); }),
              ContentCloudError::http(405, std::string(ContentCloudClient::readOnlyBody)));
    EXPECT_EQ(testing::thrownError<ContentCloudError>([&] { plain->createReceipt("p", {}, "f", bytes, {}, true); }),
              ContentCloudError::http(405, std::string(ContentCloudClient::readOnlyBody)));
    // Two writes cost two probes, because the plaintext answer is not remembered. The seven writes
    // on the encrypted drive below share one.
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{headPath, headPath}));

    driveIsEncrypted();
    auto encrypted = client();
    // The expected body is the encrypted client's constant, so the refusal has to come from the
    // client that the probe selected.
    const auto refusal = ContentCloudError::http(405, std::string(EncryptedContentCloudClient::readOnlyBody));
    const std::vector<std::function<void()>> writes = {
        [&] { encrypted->create("p", "f", bytes); },
        [&] { encrypted->create("p", "f", bytes, std::string("id"), false); },
        [&] { encrypted->modify("i", "v", bytes); },
        [&] { encrypted->rename("i", "v", "p", "n"); },
        [&] { encrypted->deleteItem("i", "v"); },
        [&] { encrypted->deleteReceipt("i", "v", true); },
        [&] { encrypted->deleteReceipt("i", "v", std::string("h"), true); },
    };
    for (const auto& write : writes) EXPECT_EQ(testing::thrownError<ContentCloudError>(write), refusal);
    EXPECT_EQ(encrypted->probesStarted(), 1u);
}

// A settings store that remembers which keys were read.
class RecordingSettings final : public platform::settings::SettingsStore {
public:
    std::optional<platform::settings::SettingValue> value(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        // Noted before the lookup, so asking for a key that is absent is recorded too. Writes are
        // not recorded, which lets the test store the raw key without marking it as read.
        read_.emplace_back(key);
        return inner_.value(key);
    }
    void set(std::string_view key, platform::settings::SettingValue value) override {
        inner_.set(key, std::move(value));
    }
    void remove(std::string_view key) override { inner_.remove(key); }
    std::vector<std::string> keysRead() const {
        std::lock_guard lock(mutex_);
        return read_;
    }

private:
    platform::settings::InMemorySettingsStore inner_;
    // Mutable because value() is const but still has to lock and to add to the list.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> read_;
};

TEST_F(AutoSelectingContentCloudClientTest, SelectedFromAppGroupNeverReadsTheKeyNorProbes) {
    driveIsEncrypted();
    RecordingSettings settings;
    platform::keychain::InMemorySecretStore secrets;
    settings.setString(ContentCloudClient::ConfigKey::endpoint, server.baseUrl());
    settings.setString(ContentCloudClient::ConfigKey::repo, repo);
    // A usable key really is in the settings, so its absence from the keys read is down to the
    // client and not to an empty store.
    settings.setString(ContentCloudClient::ConfigKey::e2eeRecipientPrivateRaw,
                       platform::encoding::base64Encode(enc::recipientPrivateRaw()));

    // Endpoint and repo are set, but the token is not yet in the secret store, so no client is
    // made.
    EXPECT_EQ(ContentCloudClient::selectedFromAppGroup(settings, secrets), nullptr);
    secrets.replace(ContentCloudClient::ConfigKey::token, token);
    const auto selected = ContentCloudClient::selectedFromAppGroup(settings, secrets);
    ASSERT_NE(selected, nullptr);
    // The selected client is of the auto-selecting type but was given no key, and therefore goes
    // straight to the tree.
    const auto* automatic = dynamic_cast<const AutoSelectingContentCloudClient*>(selected.get());
    ASSERT_NE(automatic, nullptr);
    EXPECT_FALSE(automatic->hasEncryptedClient());

    EXPECT_EQ(selected->enumerate(root, std::nullopt).items.at(0).version, "plain-head");
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{treePath});
    for (const auto& key : settings.keysRead()) EXPECT_NE(key, ContentCloudClient::ConfigKey::e2eeRecipientPrivateRaw);
}

TEST(RawPrivateKeyStorePolicy, OnlyADebugBuildStoresTheRawKey) {
    for (bool debugBuild : {true, false}) {
        EXPECT_EQ(RawPrivateKeyStorePolicy::storesRawPrivateKey(debugBuild), debugBuild);
    }
}

}  // namespace
}  // namespace orvel::sync_model::auto_selecting_content_cloud_client_tests
