/*
 * Runs EncryptedContentCloudClient against a loopback HTTP server that serves encrypted drives
 * built by the fixtures, and fixes what the client accepts, which error it throws and how many
 * requests it makes first. The client reads the head, checks its signature against the pinned keys
 * and its plain fields against the signed body, then reads the head commit, checks that its
 * content hashes to the signed id, and lists or fetches from its tree.
 * EncryptedContentCloudClientTest serves a good drive in SetUp, and its tests change a route or a
 * reply field. NewestHeadTest adds two later heads, linked by authority id, and a settings store
 * that remembers the newest verified one. Recorded request paths show how far the client got
 * before it refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/Presentation/DriveBrowser.hpp"
#include "OrvelSyncModel/DriveContent/EncryptedContentCloudClient.hpp"
#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/Hex.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Json/JsonError.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "TestSupport/EncryptedDriveFixtures.hpp"
#include "TestSupport/LoopbackHttpServer.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::encrypted_content_cloud_client_tests {
namespace {

namespace enc = test_support::encrypted_drive;
using platform::crypto::Bytes;
using platform::json::Json;
using test_support::HttpReply;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;

// A distinctive text, so that finding it in an error message cannot be chance.
constexpr const char* token = "tok-4f1d2c9e-never-shown";
constexpr const char* repo = "repo-1";
// The repo name is written out in this path and in `objectPath`, so a change to `repo` has to be
// made in both as well.
const std::string headPath = "/api/drive/repo-1/e2ee/head";

std::string objectPath(const std::string& ctId) { return "/api/drive/repo-1/e2ee/object/" + ctId; }

// Runs `body` and returns the exception of type E it throws, if that is what
// Everything an exception says about itself.
std::string describe(const std::function<void()>& body) {
    // Handlers are tried in order, so std::exception stands last; placed earlier it would take the
    // types derived from it and lose their extra fields.
    try {
        body();
    } catch (const ContentCloudError& e) {
        return std::string(e.what()) + "|" + e.text();
    } catch (const OrvelE2EEError& e) {
        return std::string(e.what()) + "|" + e.text() + "|" + e.secondText();
    } catch (const ContentClientError& e) {
        return std::string(e.what()) + "|" + e.expected() + "|" + e.actual();
    } catch (const std::exception& e) {
        return e.what();
    }
    // Marks a body that did not throw. The test on error texts relies on this exact value to
    // notice an operation that succeeded.
    return "<returned>";
}

::testing::AssertionResult bindingFails(const std::function<void()>& body, const std::string& text) {
    auto error = testing::thrownError<OrvelE2EEError>(body);
    if (error && *error == OrvelE2EEError::manifestBinding(text)) return ::testing::AssertionSuccess();
    // `describe` runs `body` a second time to report what it threw, so a failing check sends its
    // requests twice, and `body` has to be repeatable.
    return ::testing::AssertionFailure() << "got " << describe(body) << ", want manifestBinding(" << text << ")";
}

// A head signed under a key this device does not trust: its own error case,
// never a binding failure.
::testing::AssertionResult untrustedSignerFails(const std::function<void()>& body, const std::string& keyId) {
    auto error = testing::thrownError<OrvelE2EEError>(body);
    // The key id is the one the head's signature names, not the id of a pinned key. The fixed
    // wording is compared as well.
    if (error && *error == OrvelE2EEError::untrustedSigner(keyId) &&
        error->text() == OrvelE2EEError::untrustedSignerText) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << describe(body) << ", want untrustedSigner(" << keyId << ")";
}

// An Ed25519 key that is not pinned anywhere, with its SPKI text.
struct Attacker {
    platform::crypto::ed25519::PrivateKey secret{};
    std::string spki;

    Attacker() {
        // A constant fill gives the same key, key id and signatures in each run.
        secret.fill(0x5a);
        const auto publicKey = platform::crypto::ed25519::publicKeyFor(secret);
        // The SPKI form of an Ed25519 key is a fixed DER prefix followed by the raw public key, so
        // joining the two is enough and no DER writer is needed.
        Bytes der(std::begin(OrvelSPKI::ed25519Prefix), std::end(OrvelSPKI::ed25519Prefix));
        der.insert(der.end(), publicKey.begin(), publicKey.end());
        spki = platform::encoding::base64Encode(der);
    }

    // Signs any body with this key under whatever key id the caller passes. The id is not part of
    // the signed message, which lets a test claim the id of a pinned key.
    OrvelSignedEncryptedHeadAuthority sign(const OrvelEncryptedHeadAuthorityBody& body, std::string keyId) const {
        // The signature covers the canonical JSON form, so signer and verifier have to produce the
        // same bytes from the same body.
        const Bytes message = OrvelCanonicalJSON::canonicalData(body.jsonObject());
        const auto signature = platform::crypto::ed25519::sign(secret, message);
        return {body, platform::encoding::base64Encode(signature), std::move(keyId)};
    }
};

class EncryptedContentCloudClientTest : public ::testing::Test {
protected:
    // Besides running before each test, this is called again inside one test to put the good
    // routes back, so it must stay repeatable. The drive has one file in a folder and one at the
    // top, which gives both kinds of item in a root listing.
    void SetUp() override {
        drive = enc::buildDrive({{"a/b.txt", "bee"}, {"c.txt", "sea"}});
        serveDrive(drive);
        serveHead(authorityHead(drive));
    }

    // The head reply of a drive with its head authority and every plain
    // projection field.
    static Json authorityHead(const enc::EncryptedDrive& d) {
        // Only "authority" is signed. The other fields repeat parts of it in plain form or add to
        // it, and the tests edit or erase them one by one to see which are checked.
        return Json{{"headCtId", d.commitObject.ctId},
                    {"epoch", 7},
                    {"authority", d.authority.encode()},
                    {"entries", d.entries},
                    {"scopeId", d.scopeId},
                    {"commitId", d.commit.id},
                    {"signerPublicDer", enc::signerSpki()}};
    }

    void serveHead(const Json& head) {
        // The reply is turned into text here and captured by value, so later edits to the caller's
        // Json do not reach the server. To change the reply a test calls this again, which
        // replaces the route.
        const std::string text = head.dump();
        server.route("GET", headPath, [text](const RecordedRequest&) { return HttpReply::json(text); });
    }

    // The caller chooses the ct id and thereby the path; nothing here ties it to the envelope's
    // content.
    void serveEnvelope(const std::string& ctId, const OrvelSecretEnvelope& envelope) {
        const std::string text = envelope.encode().dump();
        server.route("GET", objectPath(ctId), [text](const RecordedRequest&) { return HttpReply::json(text); });
    }

    void serveDrive(const enc::EncryptedDrive& d) {
        serveEnvelope(d.commitObject.ctId, d.commitObject.envelope);
        for (const auto& [path, object] : d.files) serveEnvelope(object.ctId, object.envelope);
    }

    // Each call builds a new client, so nothing held in one client carries over to the next. The
    // defaults are the pair that works: the signer's key pinned and the recipient's private key.
    std::unique_ptr<EncryptedContentCloudClient> client(std::vector<std::string> pinned = {enc::signerSpki()},
                                                        Bytes key = enc::recipientPrivateRaw()) const {
        return std::make_unique<EncryptedContentCloudClient>(*platform::url::Url::parse(server.baseUrl()), repo, token,
                                                             std::move(key), std::move(pinned));
    }

    // Paths in order of arrival since the last `clearRequests`. Comparing the full list proves
    // both what was requested and that nothing else was.
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : server.requests()) paths.push_back(request.path);
        return paths;
    }

    // GoogleTest makes a new fixture object for each test, so routes and recorded requests do not
    // leak from one test to another.
    LoopbackHttpServer server;
    enc::EncryptedDrive drive;
};

TEST_F(EncryptedContentCloudClientTest, ListsTheRootOfTheVerifiedCommitWithTwoAuthenticatedRequests) {
    const ContentPage page = client()->enumerate(std::string(ContentItem::rootContainerIdentifier), std::nullopt);

    const std::string root(ContentItem::rootContainerIdentifier);
    // Items carry the ct id of the commit object as their version, whereas a file's content id is
    // its logical id. The two kinds of id must not be swapped.
    const std::string& head = drive.commitObject.ctId;
    const std::string l2 = drive.files.at("c.txt").logicalId;
    EXPECT_EQ(page, (ContentPage{{ContentItem{"a", root, "a", std::nullopt, 0, head, true, true},
                                  ContentItem{"c.txt", root, "c.txt", l2, 0, head, false, false}},
                                 std::nullopt, std::nullopt, std::nullopt}));

    const auto requests = server.requests();
    // Stops the test here if the count is wrong, because the next lines index into the list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, headPath);
    EXPECT_EQ(requests[1].path, objectPath(drive.commitObject.ctId));
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + token);
        EXPECT_EQ(request.header("Accept"), "application/json");
    }
}

TEST_F(EncryptedContentCloudClientTest, ItemsComeFromTheVerifiedTree) {
    auto c = client();
    // The parent of "a/b.txt" is the folder "a", an id that appears nowhere in the drive's file
    // map.
    EXPECT_EQ(c->item("a/b.txt"), (ContentItem{"a/b.txt", "a", "b.txt", drive.files.at("a/b.txt").logicalId, 0,
                                               drive.commitObject.ctId, false, false}));
    // A trailing slash is accepted in the request but does not appear in the returned id.
    EXPECT_EQ(c->item("a/").identifier, "a");
    EXPECT_EQ(testing::thrownError<ContentCloudError>([&] { c->item("missing.txt"); }), ContentCloudError::notFound("missing.txt"));
}

TEST_F(EncryptedContentCloudClientTest, RootItemNeedsNoRequestEvenUnreachableWithAWrongKey) {
    const std::string root(ContentItem::rootContainerIdentifier);
    // The root is its own parent, is named after the product and has an empty version, because no
    // head has been read that could supply one.
    const ContentItem expected{root, root, Brand::productName(), std::nullopt, 0, "", true, true};

    // With nothing pinned and a wrong private key, verifying or decrypting anything would fail, so
    // success shows that neither happens.
    EXPECT_EQ(client({}, Bytes(32, 0x01))->item(root), expected);
    EncryptedContentCloudClient unreachable(*platform::url::Url::parse("http://127.0.0.1:1"), repo, token,
                                            Bytes(32, 0x01), {});
    EXPECT_EQ(unreachable.item(root), expected);
    // This count covers the client aimed at the loopback server; the other client shows the same
    // by succeeding without a server to answer it.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(EncryptedContentCloudClientTest, TheTokenGoesOnlyOverHttpsOrToThisMachine) {
    // The refusal names the request path and leaves out the endpoint.
    const std::string headRefusal = "bad url for path " + headPath;
    // Both scheme and host matter: plain HTTP to another host is refused, and so are the other
    // schemes, even when one of them points at this machine.
    const std::vector<std::string> refused{"http://example.invalid", "http://10.1.2.3:" + std::to_string(server.port()),
                                           "file:///srv/drive", "ftp://127.0.0.1/"};
    for (const auto& endpoint : refused) {
        EncryptedContentCloudClient c(*platform::url::Url::parse(endpoint), repo, token, enc::recipientPrivateRaw(),
                                      {enc::signerSpki()});
        // All four operations begin with the head, so they fail with the head's path. The lambdas
        // hold `c` by reference, which is why the list is built anew for each endpoint.
        const std::vector<std::function<void()>> operations{
            [&] { c.enumerate("", std::nullopt); },
            [&] { c.item("c.txt"); },
            [&] { c.fetch(drive.files.at("c.txt").logicalId); },
            [&] { c.encryptedHead(); },
        };
        for (const auto& operation : operations) {
            EXPECT_EQ(testing::thrownError<ContentCloudError>(operation), ContentCloudError::malformedResponse(headRefusal))
                << endpoint;
        }
        // The object request takes the same step with its own path.
        const std::string object = objectPath("ct-1");
        // Sent through the connection directly, because the operations above stop at the head and
        // never come to an object request.
        EXPECT_EQ(testing::thrownError<ContentCloudError>([&] {
                      c.connection().requestData(object, "application/json", DriveReplyLimits::envelopeBytes);
                  }),
                  ContentCloudError::malformedResponse("bad url for path " + object))
            << endpoint;
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(EncryptedContentCloudClientTest, EncryptedHeadGivesTheVerifiedCommit) {
    // The result is a tuple of head ct id, epoch and commit; later tests take the commit alone
    // with std::get<2>.
    const auto [headCtId, epoch, commit] = client()->encryptedHead();
    EXPECT_EQ(headCtId, drive.commitObject.ctId);
    EXPECT_EQ(epoch, 7);
    EXPECT_EQ(commit, drive.commit);
}

TEST_F(EncryptedContentCloudClientTest, HeadReplyThatDoesNotDecodeFailsInTheJsonReader) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
    };
    // The decoding is strict: an epoch of 7.9 is refused, whereas `parseDriveHeadReply` cuts it to
    // 7, and a missing epoch is not read as 0.
    const std::vector<Case> cases = {
        {"fractional epoch", [](Json& h) { h["epoch"] = 7.9; }},
        {"missing epoch", [](Json& h) { h.erase("epoch"); }},
        {"missing headCtId", [](Json& h) { h.erase("headCtId"); }},
        {"entries not a text map", [](Json& h) { h["entries"] = Json{{"x", 1}}; }},
    };
    for (const auto& c : cases) {
        Json head = authorityHead(drive);
        c.edit(head);
        serveHead(head);
        server.clearRequests();
        EXPECT_TRUE(testing::thrownError<platform::json::JsonError>([&] { client()->encryptedHead(); })) << c.name;
        // The single request is the head itself, so decoding fails before an object is asked for.
        EXPECT_EQ(server.requestCount(), 1u) << c.name;
    }
}

// The reply's own signer key is never used, so a reply without it (or with
// a key of another type) serves as well.
TEST_F(EncryptedContentCloudClientTest, AReplyWithoutTheSignerKeyIsServed) {
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
        {"absent", [](Json& h) { h.erase("signerPublicDer"); }},
        {"null", [](Json& h) { h["signerPublicDer"] = nullptr; }},
        {"a number", [](Json& h) { h["signerPublicDer"] = 7; }},
    };
    for (const auto& [name, edit] : cases) {
        Json head = authorityHead(drive);
        edit(head);
        serveHead(head);
        // The full verified commit comes back, so the signature was checked with the pinned key
        // and not with anything from this field.
        EXPECT_EQ(std::get<2>(client()->encryptedHead()), drive.commit) << name;
    }
}

TEST_F(EncryptedContentCloudClientTest, AuthorityIsUsedWhenBothAreSentAndNeitherFailsBeforeAnyObjectRequest) {
    // A manifest that would fail (it lacks the head's ct id) is ignored next
    // to an authority.
    OrvelStorageManifest lacking = drive.manifest.manifest;
    // Removes the head commit's entry but signs the result properly, so the missing entry is the
    // only thing that could make this manifest fail.
    lacking.entries.erase(drive.commitObject.logicalId);
    Json both = authorityHead(drive);
    both["manifest"] = enc::signManifest(lacking).encode();
    serveHead(both);
    EXPECT_EQ(std::get<2>(client()->encryptedHead()), drive.commit);

    Json neither = authorityHead(drive);
    neither.erase("authority");
    serveHead(neither);
    server.clearRequests();
    EXPECT_TRUE(bindingFails([&] { client()->encryptedHead(); },
                             "head response has neither authority nor legacy manifest"));
    // The head is the only path requested: with no signed statement to check, the commit is never
    // asked for.
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{headPath});
}

TEST_F(EncryptedContentCloudClientTest, ProjectionThatDisagreesWithTheSignedBodyIsRefused) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
    };
    // Each case changes one plain field and leaves the signed authority as it was. The entries
    // have to match in both directions, so one missing, one altered and one added are all refused.
    const std::vector<Case> cases = {
        {"commitId", [](Json& h) { h["commitId"] = "other-commit"; }},
        {"scopeId", [](Json& h) { h["scopeId"] = "scope-2"; }},
        {"entries missing one", [&](Json& h) { h["entries"].erase(drive.files.at("c.txt").logicalId); }},
        {"entries with another ct id", [&](Json& h) { h["entries"][drive.files.at("c.txt").logicalId] = "f00d"; }},
        {"entries with one more", [](Json& h) { h["entries"]["extra"] = "beef"; }},
        {"head ct id", [](Json& h) { h["headCtId"] = std::string(64, 'a'); }},
    };
    for (const auto& c : cases) {
        Json head = authorityHead(drive);
        c.edit(head);
        serveHead(head);
        server.clearRequests();
        // One message serves all the mismatches and does not say which field differed; the case
        // name in the output tells them apart.
        EXPECT_TRUE(bindingFails([&] { client()->encryptedHead(); }, "server authority projection mismatch"))
            << c.name;
        EXPECT_EQ(requestedPaths(), std::vector<std::string>{headPath}) << c.name;
    }
}

TEST_F(EncryptedContentCloudClientTest, AbsentProjectionFieldsAreNotChecked) {
    // A plain field is compared only when the reply has it. Leaving it out loses nothing, since
    // the signed body holds the value that counts.
    for (const char* absent : {"commitId", "scopeId", "entries"}) {
        Json head = authorityHead(drive);
        head.erase(absent);
        serveHead(head);
        EXPECT_EQ(std::get<2>(client()->encryptedHead()), drive.commit) << absent;
    }
    Json bare = authorityHead(drive);
    bare.erase("commitId");
    bare.erase("scopeId");
    // A null map of entries is treated like an absent one, not like an empty map, which would
    // disagree with the signed entries.
    bare["entries"] = nullptr;
    serveHead(bare);
    EXPECT_EQ(std::get<2>(client()->encryptedHead()), drive.commit);
}

TEST_F(EncryptedContentCloudClientTest, LegacyManifestServesWhenThereIsNoAuthority) {
    Json legacy = authorityHead(drive);
    legacy.erase("authority");
    legacy["manifest"] = drive.manifest.encode();
    serveHead(legacy);
    // Listing "a" needs the commit's tree, so this goes through the manifest to the head commit
    // and not merely through the head reply.
    const ContentPage page = client()->enumerate("a", std::nullopt);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].identifier, "a/b.txt");

    OrvelStorageManifest lacking = drive.manifest.manifest;
    // The manifest loses the entry of the head commit and is then signed again, so it is the
    // lookup of the head ct id that fails and not the signature.
    lacking.entries.erase(drive.commitObject.logicalId);
    legacy["manifest"] = enc::signManifest(lacking).encode();
    serveHead(legacy);
    server.clearRequests();
    EXPECT_TRUE(bindingFails([&] { client()->encryptedHead(); }, "head ct_id missing from legacy manifest"));
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{headPath});
}

TEST_F(EncryptedContentCloudClientTest, UnpinnedSignerIsRefusedBeforeAnyObjectRequest) {
    Json legacy = authorityHead(drive);
    legacy.erase("authority");
    legacy["manifest"] = drive.manifest.encode();

    struct Case {
        const char* name;
        Json head;
        std::vector<std::string> pinned;
    };
    // Both forms of head are tried with nothing pinned and with the wrong keys pinned. The
    // recipient's own key is among the wrong ones: being able to decrypt for a key gives it no
    // right to sign.
    const std::vector<Case> cases = {
        {"authority, nothing pinned", authorityHead(drive), {}},
        {"authority, another key pinned", authorityHead(drive), {Attacker().spki}},
        {"manifest, nothing pinned", legacy, {}},
        {"manifest, another key pinned", legacy, {enc::recipientSpki(), Attacker().spki}},
    };
    for (const auto& c : cases) {
        serveHead(c.head);
        server.clearRequests();
        EXPECT_TRUE(untrustedSignerFails([&] { client(c.pinned)->enumerate("", std::nullopt); }, enc::signerKeyId()))
            << c.name;
        // The refusal comes from the head alone, before the client asks for the commit.
        EXPECT_EQ(requestedPaths(), std::vector<std::string>{headPath}) << c.name;
    }
    // The pinned key is found among others.
    serveHead(authorityHead(drive));
    // The matching key stands second in the list, so the search has to go past a key that does not
    // match.
    EXPECT_EQ(std::get<2>(client({Attacker().spki, enc::signerSpki()})->encryptedHead()), drive.commit);
}

TEST_F(EncryptedContentCloudClientTest, TheKeyTheServiceNamesIsNeverTrusted) {
    const Attacker attacker;
    OrvelEncryptedHeadAuthorityBody body = drive.authorityBody;

    // Signed by the attacker under its own key id, its key in the reply.
    Json own = authorityHead(drive);
    // The signature is valid for the key that made it and the id is honest, so the missing pin is
    // the only ground for refusal. Offering the key in "signerPublicDer" does not change that.
    own["authority"] = attacker.sign(body, orvelKeyId(attacker.spki)).encode();
    own["signerPublicDer"] = attacker.spki;
    serveHead(own);
    EXPECT_TRUE(untrustedSignerFails([&] { client()->encryptedHead(); }, orvelKeyId(attacker.spki)));

    // Signed by the attacker while naming the pinned key's id.
    Json borrowed = own;
    // The borrowed id gets past the search for a pinned key, but the signature is then checked
    // with that pinned key and fails. The error is therefore signatureInvalid and not
    // untrustedSigner.
    borrowed["authority"] = attacker.sign(body, enc::signerKeyId()).encode();
    serveHead(borrowed);
    server.clearRequests();
    EXPECT_EQ(testing::thrownError<OrvelE2EEError>([&] { client()->encryptedHead(); }), OrvelE2EEError::signatureInvalid());
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{headPath});
}

TEST_F(EncryptedContentCloudClientTest, HeadCommitMustReAddressToTheSignedCommitId) {
    // The authority names a commit id that the decrypted commit does not carry.
    OrvelEncryptedHeadAuthorityBody otherId = drive.authorityBody;
    // A well-formed id of 64 characters that belongs to no commit here, put into a body that is
    // then properly signed.
    otherId.commit_id = std::string(64, 'c');
    Json head = authorityHead(drive);
    head["authority"] = enc::signAuthority(otherId).encode();
    // The plain commit id would no longer agree with the changed body and would end the test with
    // a projection mismatch before the commit is read.
    head.erase("commitId");
    serveHead(head);
    EXPECT_TRUE(bindingFails([&] { client()->encryptedHead(); }, "head commit failed logical re-address"));

    // A commit that carries the signed id but does not hash to it.
    OrvelCommit forged = drive.commit;
    // Dropping a file changes the content that is hashed, while the id field keeps its old value,
    // so the commit claims the signed id without matching it.
    forged.tree.erase("c.txt");
    const enc::SealedObject sealed = enc::sealStoredString(forged.encode().dump(), drive.scopeId);
    OrvelEncryptedHeadAuthorityBody forgedBody = drive.authorityBody;
    // The new object has its own logical id and ct id. The signed body, its entries, the plain
    // head fields and the served envelope are all changed to fit, so only recomputing the commit
    // id can expose the difference.
    forgedBody.commit_object = {sealed.logicalId, sealed.ctId};
    forgedBody.entries.erase(drive.commitObject.logicalId);
    forgedBody.entries[sealed.logicalId] = sealed.ctId;
    Json forgedHead = authorityHead(drive);
    forgedHead["headCtId"] = sealed.ctId;
    forgedHead["authority"] = enc::signAuthority(forgedBody).encode();
    forgedHead["entries"] = forgedBody.entries;
    serveHead(forgedHead);
    serveEnvelope(sealed.ctId, sealed.envelope);
    EXPECT_TRUE(bindingFails([&] { client()->encryptedHead(); }, "head commit failed logical re-address"));
}

TEST_F(EncryptedContentCloudClientTest, EveryTreeObjectNeedsACtId) {
    const std::string missing = drive.files.at("c.txt").logicalId;
    OrvelEncryptedHeadAuthorityBody body = drive.authorityBody;
    // The same entry is removed from the signed body and from the plain copy, so the two still
    // agree and the projection check passes. The gap appears only when the commit's tree is
    // compared with the entries.
    body.entries.erase(missing);
    Json head = authorityHead(drive);
    head["authority"] = enc::signAuthority(body).encode();
    head["entries"] = body.entries;
    serveHead(head);
    // One object without a ct id refuses the whole head, not just a later fetch of that file. The
    // error names the logical id.
    EXPECT_TRUE(bindingFails([&] { client()->encryptedHead(); }, "head authority missing ct_id for " + missing));
}

TEST_F(EncryptedContentCloudClientTest, FetchReturnsTheLogicalBytesOfTextAndBinaryFiles) {
    // The bytes include a zero and values that are not valid UTF-8, so they cannot be stored as
    // plain text.
    const Bytes binary = {0x00, 0xff, 0x10, 0x0a, 0x80, 0x7f};
    // A binary file is stored as a marker prefix followed by its base64 text. The fetch has to
    // undo both and return the raw bytes.
    const std::string stored = std::string(OrvelFileBytes::binaryPrefix) + platform::encoding::base64Encode(binary);
    // The whole drive is rebuilt, so its objects and its head have to be served again; the routes
    // from SetUp belong to the earlier commit.
    drive = enc::buildDrive({{"a/b.txt", "bee"}, {"c.txt", "sea"}, {"pic.bin", stored}});
    serveDrive(drive);
    serveHead(authorityHead(drive));
    auto c = client();

    const std::string textId = drive.files.at("a/b.txt").logicalId;
    EXPECT_EQ(c->fetch(textId), (ContentBytes{textId, platform::crypto::toBytes("bee"), std::nullopt}));

    const std::string binaryId = drive.files.at("pic.bin").logicalId;
    // The logical id is the SHA-256 of the decoded bytes and not of the stored text with its
    // prefix.
    EXPECT_EQ(binaryId, Sha256::hex(binary));
    server.clearRequests();
    EXPECT_EQ(c->fetch(binaryId), (ContentBytes{binaryId, binary, std::nullopt}));
    // The client has already read this head and commit for the first fetch, yet it asks for both
    // again: a fetch costs three requests and always follows the current head.
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{headPath, objectPath(drive.commitObject.ctId),
                                                          objectPath(drive.files.at("pic.bin").ctId)}));
}

TEST_F(EncryptedContentCloudClientTest, FetchFailures) {
    const std::string id = drive.files.at("c.txt").logicalId;
    const std::string ct = drive.files.at("c.txt").ctId;
    auto c = client();

    EXPECT_EQ(testing::thrownError<ContentCloudError>([&] { c->fetch("not-an-entry"); }), ContentCloudError::notFound("not-an-entry"));
    // An id outside the verified tree is refused once the commit has been read, without an object
    // request for it.
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{headPath, objectPath(drive.commitObject.ctId)}));

    struct Case {
        int status;
        std::string body;
        ContentCloudError expected;
    };
    // A 404 on an object becomes notFound with the logical id the caller passed, and the reply's
    // own text is dropped. Other failures keep their status.
    const std::vector<Case> cases = {
        {404, "gone", ContentCloudError::notFound(id)},
        {500, "boom", ContentCloudError::http(500, "boom")},
        {401, "", ContentCloudError::unauthorized(401)},
    };
    for (const auto& k : cases) {
        // `k` is captured by value, so the handler keeps its own copy of the status and the body.
        server.route("GET", objectPath(ct), [k](const RecordedRequest&) { return HttpReply::text(k.status, k.body); });
        EXPECT_EQ(testing::thrownError<ContentCloudError>([&] { c->fetch(id); }), k.expected) << k.status;
    }
    // A 404 on the head itself stays an HTTP failure.
    server.route("GET", headPath, [](const RecordedRequest&) { return HttpReply::text(404, "no head"); });
    // Here the 404 concerns the drive and not one item, so it is not turned into notFound for the
    // id.
    EXPECT_EQ(testing::thrownError<ContentCloudError>([&] { c->fetch(id); }), ContentCloudError::http(404, "no head"));
}

// Each reply has the bound of what it carries: a head or the head commit a
// few tens of MiB, a file object what a file of the drive's content limit
// becomes once encrypted. A reply that announces more is refused before its
// body is read (here the server would send only a few bytes of it).
TEST_F(EncryptedContentCloudClientTest, EachReplyIsBoundedByWhatItCarries) {
    // 32 << 20 is 33,554,432 bytes, or 32 MiB. Being static, these checks break the build and not
    // a test run when a limit is raised too far.
    static_assert(DriveReplyLimits::encryptedHeadBytes <= std::size_t{32} << 20);
    static_assert(DriveReplyLimits::commitEnvelopeBytes <= std::size_t{32} << 20);
    // The largest file fits its envelope: stored form, tag, base64.
    static_assert(DriveReplyLimits::envelopeBytes >=
                  ContentLimits::base64Length(OrvelFileBytes::binaryPrefix.size() +
                                              ContentLimits::base64Length(ContentLimits::maximumContentsBytes) + 16));
    // 2 << 30 is 2^31, which does not fit a 32-bit int, so the shift is done in std::size_t. The
    // bound therefore stays within what a signed 32-bit length can hold.
    static_assert(DriveReplyLimits::envelopeBytes < std::size_t{2} << 30);

    const std::string fileId = drive.files.at("c.txt").logicalId;
    struct Case {
        const char* name;
        std::string path;
        std::size_t announced;
        std::function<void(EncryptedContentCloudClient&)> operation;
    };
    // Each case announces one byte more than its own limit, the smallest size that has to be
    // refused. The commit and the file object come from the same kind of path but have different
    // limits.
    const std::vector<Case> cases = {
        {"head", headPath, DriveReplyLimits::encryptedHeadBytes + 1,
         [](EncryptedContentCloudClient& c) { c.enumerate("", std::nullopt); }},
        {"head commit", objectPath(drive.commitObject.ctId), DriveReplyLimits::commitEnvelopeBytes + 1,
         [](EncryptedContentCloudClient& c) { c.enumerate("", std::nullopt); }},
        {"file object", objectPath(drive.files.at("c.txt").ctId), DriveReplyLimits::envelopeBytes + 1,
         [&](EncryptedContentCloudClient& c) { c.fetch(fileId); }},
    };
    for (const auto& c : cases) {
        // Restores the routes that the previous case replaced. Without this the oversized head of
        // the first case would still be served, and the later cases would fail on it before they
        // came to their own reply.
        SetUp();
        // `c` is held by reference, which works because the requests of a case are made while
        // `cases` is still alive.
        server.route("GET", c.path, [&c](const RecordedRequest&) {
            HttpReply reply = HttpReply::json("{}");
            // Sets only the announced length; the body remains two bytes. The refusal therefore
            // has to come from the header and not from counting received bytes.
            reply.contentLength = c.announced;
            return reply;
        });
        const auto error = testing::thrownError<platform::http::HttpError>([&] { c.operation(*client()); });
        // GoogleTest evaluates the streamed message only on failure, so the second run of the
        // operation does not happen when the case passes.
        ASSERT_TRUE(error) << c.name << ": " << describe([&] { c.operation(*client()); });
        EXPECT_EQ(error->errorCase(), platform::http::HttpError::Case::bodyTooLarge) << c.name;
    }
}

// ---- The newest verified head ----

// A later head of a drive: its own files, its authority naming `earlier`'s.
enc::EncryptedDrive after(const enc::EncryptedDrive& earlier, const std::map<std::string, std::string>& files) {
    // Builds the drive first and links it afterwards. The link is part of the signed body, so the
    // authority has to be signed again, and its object id is final only then. Heads must therefore
    // be built oldest first: the third can name the second only once the second is linked.
    enc::EncryptedDrive later = enc::buildDrive(files);
    later.authorityBody.previous_authority = earlier.authority.objectId();
    later.authority = enc::signAuthority(later.authorityBody);
    return later;
}

::testing::AssertionResult staleFails(const std::function<void()>& body, const std::string& headId,
                                      const std::string& newestId) {
    // As with the checks above, a mismatch runs `body` once more for its message.
    auto error = testing::thrownError<OrvelE2EEError>(body);
    if (error && *error == OrvelE2EEError::staleHead(headId, newestId)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << describe(body) << ", want staleHead";
}

class NewestHeadTest : public EncryptedContentCloudClientTest {
protected:
    // Forms the chain drive, second, third, each naming the one before it. Commits and files of
    // all three are served from the start, but no authority is, so a test that needs one fetched
    // by id has to call `serveAuthority`.
    void SetUp() override {
        EncryptedContentCloudClientTest::SetUp();
        second = after(drive, {{"second.txt", "two"}});
        third = after(second, {{"third.txt", "three"}});
        serveDrive(second);
        serveDrive(third);
    }
    // Serves `d` as the drive's head.
    void headIs(const enc::EncryptedDrive& d) { serveHead(authorityHead(d)); }
    // Serves `d`'s authority as the object its id names.
    void serveAuthority(const enc::EncryptedDrive& d) {
        // An authority is fetched from the same object path as an envelope, but it is served as
        // plain signed JSON.
        const std::string text = d.authority.encode().dump();
        server.route("GET", objectPath(d.authority.objectId()),
                     [text](const RecordedRequest&) { return HttpReply::json(text); });
    }
    // Clients given the same store share the record of the newest verified head; a client with a
    // fresh store starts without one.
    std::unique_ptr<EncryptedContentCloudClient> clientWith(std::shared_ptr<platform::settings::SettingsStore> settings) {
        return std::make_unique<EncryptedContentCloudClient>(*platform::url::Url::parse(server.baseUrl()), repo, token,
                                                             enc::recipientPrivateRaw(),
                                                             std::vector{enc::signerSpki()}, nullptr, settings);
    }
    // The three drives have different first names ("a", "second.txt", "third.txt"), so this one
    // value tells which head was served. `at` throws on an empty page and does not read past its
    // end.
    std::string firstName(EncryptedContentCloudClient& c) {
        return c.enumerate(std::string(ContentItem::rootContainerIdentifier), std::nullopt).items.at(0).filename;
    }

    std::shared_ptr<platform::settings::InMemorySettingsStore> settings =
        std::make_shared<platform::settings::InMemorySettingsStore>();
    enc::EncryptedDrive second;
    enc::EncryptedDrive third;
};

// A head older than the newest one verified is refused, however well it is
// signed; the same head again, and every head after it, are taken.
TEST_F(NewestHeadTest, AnOlderSignedHeadIsRefusedAndLaterOnesTaken) {
    auto c = clientWith(settings);
    // The URL has an extra path here, yet the key is the one the client writes under, so the path
    // of the endpoint plays no part in the key.
    const std::string key = EncryptedContentCloudClient::newestVerifiedHeadKey(
        *platform::url::Url::parse(server.baseUrl() + "/any/path"), repo);
    EXPECT_TRUE(key.starts_with(EncryptedContentCloudClient::newestVerifiedHeadKeyPrefix));

    headIs(drive);
    EXPECT_EQ(firstName(*c), "a");  // the first head of a drive: its signature alone
    // What is stored is the id of the signed authority, not the ct id of the commit.
    EXPECT_EQ(settings->string(key), drive.authority.objectId());
    EXPECT_EQ(firstName(*c), "a");  // the same head again
    headIs(second);
    EXPECT_EQ(firstName(*c), "second.txt");
    EXPECT_EQ(settings->string(key), second.authority.objectId());

    headIs(drive);
    server.clearRequests();
    EXPECT_TRUE(staleFails([&] { c->enumerate("", std::nullopt); }, drive.authority.objectId(),
                           second.authority.objectId()));
    EXPECT_TRUE(staleFails([&] { c->fetch(drive.files.at("c.txt").logicalId); }, drive.authority.objectId(),
                           second.authority.objectId()));
    // Two refused calls make two head requests and nothing more.
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{headPath, headPath}));  // nothing of the old head read
    // A refusal leaves the record where it was; were it moved back, the old head would be taken on
    // the next try.
    EXPECT_EQ(settings->string(key), second.authority.objectId());
    EXPECT_EQ(DriveBrowserViewModel::errorMessage(
                  OrvelE2EEError::staleHead(drive.authority.objectId(), second.authority.objectId())),
              "This drive\u2019s server sent an older version.");

    headIs(third);
    // No authority has to be fetched for this step, because the third names the second directly
    // and the second is the recorded one.
    EXPECT_EQ(firstName(*c), "third.txt");
    EXPECT_EQ(settings->string(key), third.authority.objectId());
}

// A head several steps on is taken when every authority between is served
// by its id and verifies; a way back that cannot be proven is refused.
TEST_F(NewestHeadTest, TheWayBackIsFetchedAndProvenAuthorityByAuthority) {
    // Records the first head, so that serving the third leaves a gap of one authority that the
    // client has to bridge.
    headIs(drive);
    EXPECT_EQ(firstName(*clientWith(settings)), "a");

    struct Case {
        const char* name;
        std::function<void()> serveBetween;
        bool taken;
    };
    const Attacker attacker;
    // The order matters. Routes stay in place between cases, so "not served" has to come before
    // any that adds one. The accepted case stands last, because it moves the record on to the
    // third head, after which the refusals could no longer occur.
    const std::vector<Case> cases = {
        {"not served", [] {}, false},
        {"another authority under its id",
         [&] {
             // Correctly signed, but its content belongs to another id, so the client has to
             // compare the id of what it receives with the one it asked for.
             const std::string text = third.authority.encode().dump();
             server.route("GET", objectPath(second.authority.objectId()),
                          [text](const RecordedRequest&) { return HttpReply::json(text); });
         },
         false},
        {"signed by another key",
         [&] {
             // The body and the key id are the right ones and only the signing key is wrong, so
             // the authorities on the way back need their signatures checked too.
             const std::string text = attacker.sign(second.authorityBody, enc::signerKeyId()).encode().dump();
             server.route("GET", objectPath(second.authority.objectId()),
                          [text](const RecordedRequest&) { return HttpReply::json(text); });
         },
         false},
        {"not an authority",
         [&] {
             server.route("GET", objectPath(second.authority.objectId()),
                          [](const RecordedRequest&) { return HttpReply::json("{}"); });
         },
         false},
        {"served and signed", [&] { serveAuthority(second); }, true},
    };
    for (const auto& c : cases) {
        c.serveBetween();
        headIs(third);
        // A new client over the same store, so the only thing kept from one case to the next is
        // the stored record.
        auto client = clientWith(settings);
        if (c.taken) {
            EXPECT_EQ(firstName(*client), "third.txt") << c.name;
        } else {
            // All the failed ways back give the same error, with the recorded head still the first
            // one. None of the earlier cases has moved it.
            EXPECT_TRUE(staleFails([&] { firstName(*client); }, third.authority.objectId(),
                                   drive.authority.objectId()))
                << c.name;
        }
    }
}

// The newest head lives in the app group's settings file (mode 0600), so a
// client made later, in this process or another, keeps to it; a device that
// never verified the drive trusts a head's signature alone.
TEST_F(NewestHeadTest, TheNewestHeadIsKeptInTheSettingsFile) {
    testing::TempDirectory folder;
    // The path is worked out once, and each client below opens a store of its own on it. The
    // record can pass between them only through the file.
    const auto path = platform::settings::JsonFileSettingsStore::fileInContainer(folder.path(), "group.com.vorne.orvel");
    headIs(second);
    EXPECT_EQ(firstName(*clientWith(std::make_shared<platform::settings::JsonFileSettingsStore>(path))), "second.txt");
    // The mask keeps the permission bits, and the comparison is exact, so any access for group or
    // others fails it, as does an execute bit.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    headIs(drive);
    EXPECT_TRUE(staleFails([&] { firstName(*clientWith(std::make_shared<platform::settings::JsonFileSettingsStore>(path))); },
                           drive.authority.objectId(), second.authority.objectId()));
    // A store without a record accepts the old head, which shows that the refusal above came from
    // the stored value and not from the head itself.
    EXPECT_EQ(firstName(*clientWith(std::make_shared<platform::settings::InMemorySettingsStore>())), "a");
}

// A legacy manifest names no authority: once an authority of the drive was
// verified, a head without one is refused as older.
TEST_F(NewestHeadTest, ALegacyHeadAfterAnAuthorityIsRefused) {
    Json legacy = authorityHead(drive);
    legacy.erase("authority");
    legacy["manifest"] = drive.manifest.encode();
    serveHead(legacy);
    auto c = clientWith(settings);
    EXPECT_EQ(firstName(*c), "a");  // nothing verified yet
    // A legacy head leaves nothing behind that would stop the first authority from being taken.
    headIs(drive);
    EXPECT_EQ(firstName(*c), "a");
    serveHead(legacy);
    // With no authority there is no authority id to report, so the error carries the head's ct id
    // in its place.
    EXPECT_TRUE(staleFails([&] { firstName(*c); }, drive.commitObject.ctId, drive.authority.objectId()));
}

TEST_F(EncryptedContentCloudClientTest, WritesAreRefusedWithoutARequestEvenUnreachable) {
    EncryptedContentCloudClient unreachable(*platform::url::Url::parse("http://127.0.0.1:1"), repo, token,
                                            enc::recipientPrivateRaw(), {enc::signerSpki()});
    auto local = client();
    const Bytes bytes = platform::crypto::toBytes("x");
    // The calls go through the ContentClient interface, with arguments that choose between the
    // overloads, so both forms of `create` and of `deleteReceipt` are covered.
    const std::vector<std::pair<const char*, std::function<void(ContentClient&)>>> writes = {
        {"create", [&](ContentClient& c) { c.create("p", "f", bytes); }},
        {"create with id", [&](ContentClient& c) { c.create("p", "f", bytes, std::string("id"), true); }},
        {"createReceipt", [&](ContentClient& c) { c.createReceipt("p", std::string("v"), "f", bytes, {}, false); }},
        {"modify", [&](ContentClient& c) { c.modify("i", "v", bytes); }},
        {"rename", [&](ContentClient& c) { c.rename("i", "v", "p", "n"); }},
        {"delete", [&](ContentClient& c) { c.deleteItem("i", "v"); }},
        {"deleteReceipt", [&](ContentClient& c) { c.deleteReceipt("i", "v", true); }},
        {"deleteReceipt historical", [&](ContentClient& c) { c.deleteReceipt("i", "v", std::string("h"), false); }},
    };
    // The 405 is made by the client itself; no server has sent it.
    const auto refusal = ContentCloudError::http(405, "read-only: encrypted HTTP drive writes are not implemented");
    // The casts give the two pointers one common type, which the braced list needs in order to be
    // iterated.
    for (auto* c : {static_cast<ContentClient*>(&unreachable), static_cast<ContentClient*>(local.get())}) {
        for (const auto& [name, write] : writes) {
            EXPECT_EQ(testing::thrownError<ContentCloudError>([&] { write(*c); }), refusal) << name;
        }
        // The form of `fetch` that takes a version is refused as well, unlike the one with an id
        // alone that the tests above use. An empty version and a given one are told apart by their
        // errors.
        EXPECT_EQ(testing::thrownError<ContentClientError>([&] { c->fetch("i", ""); }), ContentClientError::missingFetchVersion());
        EXPECT_EQ(testing::thrownError<ContentClientError>([&] { c->fetch("i", "v"); }), ContentClientError::missingBoundMetadata());
        // The anchor passed in comes back unchanged with two empty lists, and no head is read to
        // produce it.
        EXPECT_EQ(c->changesSince("e-9"), (ContentChanges{{}, {}, "e-9", true}));
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(EncryptedContentCloudClientTest, NoErrorTextCarriesTheTokenOrTheKey) {
    const Bytes key = enc::recipientPrivateRaw();
    // The key is looked for as hex, as base64 and as raw bytes, since an error text could hold it
    // in any of these forms.
    const std::vector<std::string> secrets = {token, platform::encoding::hexLower(key),
                                              platform::encoding::base64Encode(key), platform::crypto::toString(key)};
    const std::string id = drive.files.at("c.txt").logicalId;
    std::vector<std::string> texts;

    server.route("GET", objectPath(drive.files.at("c.txt").ctId),
                 [](const RecordedRequest&) { return HttpReply::text(500, "internal error"); });
    // The texts come from different stages: an HTTP error on an object, a signer that is not
    // pinned, a wrong private key, an HTTP error on the head, a refused endpoint and a failed
    // connection.
    texts.push_back(describe([&] { client()->fetch(id); }));
    texts.push_back(describe([&] { client({})->enumerate("", std::nullopt); }));
    texts.push_back(describe([&] { client({enc::signerSpki()}, Bytes(32, 0x07))->enumerate("", std::nullopt); }));
    // The calls above need the good head, so this route may be replaced only after them.
    server.route("GET", headPath, [](const RecordedRequest&) { return HttpReply::text(403, "no"); });
    texts.push_back(describe([&] { client()->enumerate("", std::nullopt); }));
    EncryptedContentCloudClient elsewhere(*platform::url::Url::parse("http://example.invalid"), repo, token, key, {});
    texts.push_back(describe([&] { elsewhere.enumerate("", std::nullopt); }));
    EncryptedContentCloudClient unreachable(*platform::url::Url::parse("http://127.0.0.1:1"), repo, token, key, {});
    texts.push_back(describe([&] { unreachable.fetch(id); }));

    for (const auto& text : texts) {
        // An operation that returned would have no error text, and the search below would pass
        // without having tested anything.
        EXPECT_NE(text, "<returned>");
        for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
}

TEST(DigestHexPairs, AreTheLowerCaseHexOfEachByte) {
    const Bytes abc = platform::encoding::hexDecode(
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto pairs = digestHexPairs(abc);
    // One pair for each byte of a 32-byte SHA-256 digest.
    ASSERT_EQ(pairs.size(), 32u);
    std::string joined;
    for (const auto& pair : pairs) {
        EXPECT_EQ(pair.size(), 2u);
        joined += pair;
    }
    // The bytes decoded above are the digest of "abc", so the joined pairs must equal the hex text
    // that Sha256 gives for it.
    EXPECT_EQ(joined, Sha256::hex(platform::crypto::toBytes("abc")));
    // Small values keep their leading zero, so 0x0a is "0a" and a pair is two characters long.
    EXPECT_EQ(digestHexPairs(Bytes{0x0a, 0xff, 0x00}), (std::vector<std::string>{"0a", "ff", "00"}));
}

}  // namespace
}  // namespace orvel::sync_model::encrypted_content_cloud_client_tests
