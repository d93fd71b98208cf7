/*
 * Drives the read operations of the authority's data plane (lookup, attributes, enumerate,
 * statistics, synchronize) against a live volume and checks their replies, refusals and journal
 * entries. Most tests build a request from a session, send it through the volume and decode the
 * payload or catch the failure; a few helpers and the cursor cache are called directly. A session
 * stays bound to the view it was mounted on, so tests that need newer content publish first and
 * then mount another session. A request's seed text gives it its identity: sending the same
 * request again is how replay is tested, and fresh reads therefore need seeds of their own. The
 * cursor cache may only save work, so its tests repeat the same listings with it switched off and
 * compare bytes. Later fixtures add a directory longer than one projection page and a child
 * process that dies in the middle of journalling.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeEnumerationCursorCache.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmissionTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryPage.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeStatistics.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedDurabilityReceipt.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_core_service::composed_reads_tests {
namespace {

using namespace native_authority_test_support;
using trusted_core::protected_view_store_test_support::idOf;
using trusted_core::protected_view_store_test_support::meta;
using unified_projection_coordinator_test_support::commitOnly;
using Cache = TrustedNativeEnumerationCursorCache;
using Node = trusted_ipc::TrustedVolumeNode;
using Page = trusted_ipc::TrustedDirectoryPage;
using TestAccess = TrustedNativeUnifiedProtectedCoreAuthorityTestAccess;
namespace admission = trusted_core::protected_view_store_admission_test_support;

template <typename Record>
Record decoded(const Reply& reply) {
    return trusted_ipc::TrustedXPCVolumeWireCodec::decode<Record>(reply.payload());
}

// Publishes, through the backend's own coordinator, the published view with
// one more file `name` (inode `inode`) in /docs; answers the new view.
TrustedUnifiedPublishedView publishFileInDocs(NativeAuthorityVolume& volume, const std::string& name,
                                              std::uint64_t inode) {
    // State, coordinate and commit base are all taken from the view published at the time of the
    // call, so calls stack: publishing gamma.txt and then delta.txt gives a view that holds both.
    const auto state = admission::publishedState(volume.view());
    auto request = admission::createRequest(state, "create-" + name, idOf(name), kDocsID, name, std::string("x"));
    request.metadata = meta(inode, 0644);
    // The new file also changes its directory, so /docs joins the preconditions at the version
    // just read from the same state.
    request.preconditions.push_back({kDocsID, admission::versionOf(state, kDocsID)});
    const auto prepared =
        volume.view().prepareProjectionMutation(request, trusted_core::protected_view_store_test_support::coordinateOf(state.view));
    return commitOnly(*volume.authority().governedProjectionCoordinator(), "test-create-" + name, prepared.candidate,
                      volume.store().publishedView())
        .view;
}

// Publishes the published view with /docs/alpha.txt holding `text`.
TrustedUnifiedPublishedView publishAlphaChange(NativeAuthorityVolume& volume, const std::string& text) {
    // The text becomes part of both the request and the commit identifier, so calls with different
    // text carry different identifiers.
    const auto state = admission::publishedState(volume.view());
    auto request = admission::modifyRequest(state, "modify-alpha-" + text, kAlphaID, text);
    // The current metadata is carried over, so alpha.txt keeps its inode and mode and the new view
    // differs from the old one through its content.
    request.metadata = state.nodes.at(kAlphaID).metadata;
    const auto prepared =
        volume.view().prepareProjectionMutation(request, trusted_core::protected_view_store_test_support::coordinateOf(state.view));
    return commitOnly(*volume.authority().governedProjectionCoordinator(), "test-modify-alpha-" + text,
                      prepared.candidate, volume.store().publishedView())
        .view;
}

// The default limit of 4 holds the whole of /docs in the small volume on one page. The large
// suite's pagesFrom also relies on it, because it takes a page with fewer than 4 entries to be the
// last; change the two together.
trusted_ipc::TrustedEnumeratePayload enumeration(const std::string& directory, std::uint64_t cookie,
                                                 std::optional<std::uint64_t> verifier, std::int64_t limit = 4) {
    return {directory, cookie, verifier, limit};
}

// GoogleTest builds a new fixture for each test, so every test starts with its own volume, journal
// and cursor cache and may publish or disable the cache without affecting the others.
class NativeAuthorityComposedReadsTest : public ::testing::Test {
protected:
    Reply send(const Request& request) const { return volume.send(session, request); }
    Request lookup(const std::string& parent, const std::string& name, const std::string& seed) const {
        return volume.request(session, Operation::lookup, trusted_ipc::TrustedLookupPayload{parent, name}, seed);
    }
    Request attributes(const std::string& handle, const std::string& seed) const {
        return volume.request(session, Operation::attributes, trusted_ipc::TrustedAttributesPayload{handle}, seed);
    }
    // Takes the session as an argument, unlike the helpers above, because the enumeration tests
    // list the same directory through an older and a newer session.
    Request list(const NativeAuthoritySession& of, const trusted_ipc::TrustedEnumeratePayload& payload,
                 const std::string& seed) const {
        return volume.request(of, Operation::enumerate, payload, seed);
    }
    // The verifier is computed from the view hash and the directory alone. Two sessions on the
    // same view therefore expect the same value, and a publish changes it for sessions mounted
    // afterwards.
    std::uint64_t verifierOf(const std::string& viewHash, const std::string& directory = kDocsID) const {
        return Authority::directoryVerifier(viewHash, directory);
    }

    NativeAuthorityVolume volume;
    // Must stay below volume: members are initialised in declaration order, and this initialiser
    // calls mountSession() on it. The session is bound to the view published at that moment, and
    // later publishes in a test do not move it.
    NativeAuthoritySession session = volume.mountSession();
};

// --- Lookups and attributes -------------------------------------------------------------------------

// Every node is the projection's record in the session's scope: the root
// reports its own inode as parent inode and no parent handle, directories
// mode 0o700 and files 0o600 whatever their metadata records.
TEST_F(NativeAuthorityComposedReadsTest, LookupAndAttributesAnswerWireNodesOfTheBoundView) {
    struct Row {
        const char* what;
        Request request;
        std::string handle;
        std::uint64_t inode;
        std::uint64_t parentInode;
        std::optional<std::string> parentHandle;
        trusted_ipc::TrustedVolumeNodeKind kind;
        std::uint32_t mode;
        std::uint64_t size;
    };
    using Kind = trusted_ipc::TrustedVolumeNodeKind;
    const std::vector<Row> rows = {
        {"root attributes", attributes(kRootID, "a-root"), kRootID, kRootInode, kRootInode, std::nullopt,
         Kind::directory, 0700, 0},
        {"docs lookup", lookup(kRootID, "docs", "l-docs"), kDocsID, kDocsInode, kRootInode, kRootID, Kind::directory,
         0700, 0},
        {"alpha lookup", lookup(kDocsID, "alpha.txt", "l-alpha"), kAlphaID, kAlphaInode, kDocsInode, kDocsID,
         Kind::file, 0600, 14},
        {"readme attributes", attributes(kReadmeID, "a-readme"), kReadmeID, kReadmeInode, kRootInode, kRootID,
         Kind::file, 0600, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Reply reply = send(row.request);
        EXPECT_TRUE(reply.ok());
        EXPECT_FALSE(reply.error());
        EXPECT_EQ(reply.message(), row.request.operation());
        // Each row has its own seed, so each answer must come from a first evaluation and not from
        // the journal.
        EXPECT_FALSE(reply.fields().replayed);
        const auto node = decoded<Node>(reply);
        EXPECT_EQ(node.handleID, row.handle);
        EXPECT_EQ(node.inode, row.inode);
        EXPECT_EQ(node.parentInode, row.parentInode);
        EXPECT_EQ(node.parentHandleID, row.parentHandle);
        EXPECT_EQ(node.kind, row.kind);
        EXPECT_EQ(node.mode, row.mode);
        EXPECT_EQ(node.size, row.size);
        EXPECT_EQ(node.sessionID, "session-1");
        EXPECT_EQ(node.mountID, session.scope.mountID);
        EXPECT_EQ(node.leaseID, session.scope.leaseID);
        EXPECT_EQ(node.viewHash, session.scope.viewHash);
        EXPECT_EQ(node.generationID, session.scope.generationID);
        EXPECT_EQ(node.createdMilliseconds, 1000);
        EXPECT_EQ(node.modifiedMilliseconds, 2000);
        // A content digest is present for files and absent for directories.
        EXPECT_EQ(node.contentDigest.has_value(), row.kind == Kind::file);
    }
}

// Refusals of the reads, each with an empty message, and none journalled:
// the retry of a refused request is evaluated afresh.
TEST_F(NativeAuthorityComposedReadsTest, RefusedReadsJournalNothing) {
    NativeAuthoritySession stale = session;
    // Only the lease differs from the real session; mount, view and generation still match, so the
    // staleLease answer can come from nothing but the lease.
    stale.scope.leaseID = "lease-not-held";
    struct Row {
        const char* what;
        // Held as a function so that the request is built inside the loop, under the row's trace.
        // It is built once per row and then sent twice, which gives both attempts the same request
        // ID.
        std::function<Request()> request;
        ErrorCode code;
    };
    const std::vector<Row> rows = {
        {"missing child", [&] { return lookup(kDocsID, "gamma.txt", "r-missing"); }, ErrorCode::noEntry},
        {"parent is a file", [&] { return lookup(kAlphaID, "x", "r-file-parent"); }, ErrorCode::notDirectory},
        {"missing handle", [&] { return attributes(idOf("nothing"), "r-nothing"); }, ErrorCode::noEntry},
        {"no scope",
         [&] {
             return volume.request(std::nullopt, Operation::lookup, trusted_ipc::TrustedLookupPayload{kDocsID, "a"},
                                   "r-no-scope");
         },
         ErrorCode::staleLease},
        {"scope's lease not held",
         [&] {
             return volume.request(stale, Operation::attributes, trusted_ipc::TrustedAttributesPayload{kDocsID},
                                   "r-stale");
         },
         ErrorCode::staleLease},
        {"payload of another operation",
         [&] {
             return volume.request(session, Operation::lookup, trusted_ipc::TrustedAttributesPayload{kDocsID},
                                   "r-payload");
         },
         ErrorCode::integrityFailure},
        {"enumerating a file", [&] { return list(session, enumeration(kAlphaID, 0, std::nullopt), "r-enum-file"); },
         ErrorCode::notDirectory},
    };
    // Taken after the session was mounted, so decisions journalled by the setup are already in it
    // and any difference at the end would come from the refused reads.
    const auto before = volume.decisionIDs();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Request request = row.request();
        // Had the first refusal been journalled, the second attempt would find a decision under
        // the same request ID; the same code both times and an unchanged decision list show that
        // it was not.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto failure = dataPlaneFailure([&] { static_cast<void>(send(request)); });
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->code(), row.code);
            EXPECT_EQ(failure->message(), "");
        }
    }
    EXPECT_EQ(volume.decisionIDs(), before);
}

// A retried lookup gets its first answer, replayed, although the node it
// named has changed since; a new request sees the change.
TEST_F(NativeAuthorityComposedReadsTest, RetriedLookupIsAnsweredFromItsJournalledReply) {
    const Request request = lookup(kDocsID, "alpha.txt", "retried");
    const Reply first = send(request);
    // A successful read is journalled under an identifier made of the operation's wire name and
    // the request ID, and that identifier is what a retry is matched by.
    EXPECT_EQ(volume.decisionIDs().back(), "xpc-view.lookup-" + request.requestID());

    publishAlphaChange(volume, "changed");
    // The original session still reads the older view, so the change can only be seen through a
    // session mounted after the publish.
    const auto fresh = volume.mountSession('c');
    const auto changed =
        decoded<Node>(volume.send(fresh, volume.request(fresh, Operation::lookup,
                                                        trusted_ipc::TrustedLookupPayload{kDocsID, "alpha.txt"},
                                                        "after-change")));
    // A precondition for the rest of the test: if the item version had stayed the same, an equal
    // payload on the retry would say nothing about which view answered.
    ASSERT_NE(changed.itemVersion, decoded<Node>(first).itemVersion);

    // Counted after the fresh lookup, which adds a decision of its own. An unchanged count below
    // therefore belongs to the retry alone.
    const auto decisions = volume.decisionIDs().size();
    const Reply retried = send(request);
    EXPECT_TRUE(retried.ok());
    // This flag is the decisive check. The old session's view has not changed, so evaluating the
    // lookup again would also give the first payload; only the flag shows that the answer came
    // from the journal.
    EXPECT_TRUE(retried.fields().replayed);
    EXPECT_EQ(retried.message(), "view.lookup");
    EXPECT_EQ(retried.payload(), first.payload());
    EXPECT_EQ(volume.decisionIDs().size(), decisions);
}

// --- Enumeration ----------------------------------------------------------------------------------------

// The cookie rules over /docs (alpha.txt, beta.txt) of the bound view.
TEST_F(NativeAuthorityComposedReadsTest, EnumerationCookiesAndVerifiers) {
    const std::uint64_t verifier = verifierOf(session.scope.viewHash);
    // Published after the fixture's session was mounted, so that session goes on listing two names
    // while the newer one lists three: alpha.txt, beta.txt and gamma.txt.
    publishFileInDocs(volume, "gamma.txt", 40);
    const auto newer = volume.mountSession('c');
    const std::uint64_t newerVerifier = verifierOf(newer.scope.viewHash);
    // The two rows that present the other view's verifier can only be refused if the verifiers
    // differ, so this has to hold before the table is run.
    ASSERT_NE(newerVerifier, verifier);

    struct Row {
        const char* what;
        NativeAuthoritySession of;
        trusted_ipc::TrustedEnumeratePayload payload;
        std::optional<std::vector<std::string>> names;  // absent: refused
        // The cookie the page starts from, which is the number of entries before it. For the newer
        // view at cookie 2 the page holds gamma.txt, and its nextCookie must be 2 + 0 + 1 = 3.
        std::uint64_t firstCookie = 0;
    };
    using Names = std::vector<std::string>;
    // A cookie counts the entries already passed. In the two-entry view, 2 is the end and gives an
    // empty page, while 3 is refused. A verifier is optional at any cookie, but one that is given
    // must match the session's view, even at cookie 0.
    const std::vector<Row> rows = {
        {"first page", session, enumeration(kDocsID, 0, std::nullopt), Names{"alpha.txt", "beta.txt"}},
        {"first page with its verifier", session, enumeration(kDocsID, 0, verifier), Names{"alpha.txt", "beta.txt"}},
        {"limit one", session, enumeration(kDocsID, 0, verifier, 1), Names{"alpha.txt"}},
        {"second entry", session, enumeration(kDocsID, 1, verifier), Names{"beta.txt"}, 1},
        {"absent verifier at a later cookie", session, enumeration(kDocsID, 1, std::nullopt), Names{"beta.txt"}, 1},
        {"cookie at the end", session, enumeration(kDocsID, 2, verifier), Names{}},
        {"cookie past the end", session, enumeration(kDocsID, 3, verifier), std::nullopt},
        {"cookie past the generation bound", session, enumeration(kDocsID, 1025, std::nullopt), std::nullopt},
        {"verifier of the newer view", session, enumeration(kDocsID, 0, newerVerifier), std::nullopt},
        {"verifier of the older view", newer, enumeration(kDocsID, 1, verifier), std::nullopt},
        {"newer view with its verifier", newer, enumeration(kDocsID, 2, newerVerifier), Names{"gamma.txt"}, 2},
        {"root", session, enumeration(kRootID, 0, std::nullopt), Names{"docs", "readme.txt"}},
    };
    // Several rows repeat a directory, cookie or verifier. The running number keeps their request
    // IDs apart, so no row is answered from the journal entry of an earlier one.
    int seed = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Request request = list(row.of, row.payload, "enum-" + std::to_string(seed++));
        if (!row.names) {
            const auto failure = dataPlaneFailure([&] { static_cast<void>(volume.send(row.of, request)); });
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->code(), ErrorCode::invalidDirectoryCookie);
            EXPECT_EQ(failure->message(), "");
            continue;
        }
        const Page page = decoded<Page>(volume.send(row.of, request));
        // The page carries the verifier of the session's own view even when the request gave none,
        // and this is how a caller that starts without one obtains it for the next page.
        EXPECT_EQ(page.verifier, verifierOf(row.of.scope.viewHash, row.payload.directoryHandleID));
        ASSERT_EQ(page.entries.size(), row.names->size());
        for (std::size_t i = 0; i < page.entries.size(); ++i) {
            EXPECT_EQ(page.entries[i].node.name, (*row.names)[i]);
            EXPECT_EQ(page.entries[i].nextCookie, row.firstCookie + i + 1);
            EXPECT_EQ(page.entries[i].node.parentHandleID, row.payload.directoryHandleID);
            EXPECT_EQ(page.entries[i].node.viewHash, row.of.scope.viewHash);
        }
    }
}

// A page's nodes are the nodes lookups answer for the same entries.
TEST_F(NativeAuthorityComposedReadsTest, EnumeratedNodesEqualTheirLookups) {
    const Page page = decoded<Page>(send(list(session, enumeration(kRootID, 0, std::nullopt), "enum-root")));
    ASSERT_EQ(page.entries.size(), 2U);
    // The whole node is compared, so any field that enumeration filled differently from a lookup
    // would show here, not just the name or the handle.
    EXPECT_EQ(page.entries[0].node, decoded<Node>(send(lookup(kRootID, "docs", "l-docs"))));
    EXPECT_EQ(page.entries[1].node, decoded<Node>(send(lookup(kRootID, "readme.txt", "l-readme"))));
}

// The cursor cache changes no answer: the same pages, refusals and cookies
// with it and without it, across views, and past a stale position.
TEST_F(NativeAuthorityComposedReadsTest, CursorCacheChangesNoAnswer) {
    const auto cache = volume.authority().enumerationCursorCache();
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->enabled());
    // The newer view ends up with four entries, listed as alpha.txt, beta.txt, delta.txt and
    // gamma.txt. Cookie 4 is therefore its end and 5 is past it, while for the older view these
    // are 2 and 3.
    publishFileInDocs(volume, "gamma.txt", 40);
    publishFileInDocs(volume, "delta.txt", 41);
    const auto newer = volume.mountSession('c');

    // Pages of one entry: every cookie 1..n is remembered for the older view.
    struct Probe {
        const NativeAuthoritySession* of;
        std::uint64_t cookie;
        std::optional<std::uint64_t> verifier;
        std::int64_t limit;
    };
    const std::uint64_t older = verifierOf(session.scope.viewHash);
    const std::uint64_t newest = verifierOf(newer.scope.viewHash);
    // The order matters, since a page leaves behind the position for the next cookie: probe 0
    // returns alpha.txt and leaves cookie 1, from which probe 1 reads beta.txt. Later probes mix
    // views and verifiers at the same cookies, where a position kept for one view must not serve
    // the other. The checks at the end refer to probes by index, so add new ones at the end.
    const std::vector<Probe> probes = {
        {&session, 0, std::nullopt, 1}, {&session, 1, older, 1}, {&session, 2, older, 1},
        {&session, 3, older, 1},        {&newer, 1, std::nullopt, 1}, {&newer, 2, newest, 4},
        {&newer, 4, newest, 4},         {&newer, 5, newest, 4},       {&newer, 2, older, 4},
        {&session, 2, newest, 4},       {&session, 1, older, 4},
    };
    // Each probe's answer: the payload or the failure code.
    const auto run = [&](const std::string& seed) {
        std::vector<std::string> answers;
        int index = 0;
        for (const auto& probe : probes) {
            const Request request =
                list(*probe.of, enumeration(kDocsID, probe.cookie, probe.verifier, probe.limit),
                     seed + std::to_string(index++));
            try {
                answers.push_back(textOf(volume.send(*probe.of, request).payload()));
            } catch (const Failure& failure) {
                // A refusal is turned into text so that pages and refusals fit in one list and one
                // comparison covers both. The message is appended as well, so a refusal with a
                // message that is not empty would fail the exact matches below.
                answers.push_back("refused " + std::string(trusted_ipc::wireText(failure.code())) + failure.message());
            }
        }
        return answers;
    };
    const auto cached = run("cached-");
    // Without at least one hit, the comparison between the cached and the uncached run would hold
    // trivially.
    EXPECT_GT(cache->counters().hits, 0U);
    // A position the projection no longer takes (here: one naming no entry)
    // is dropped and the page read from the start.
    const trusted_core::TrustedProjectionViewCoordinate olderView{
        session.scope.viewHash, session.scope.generationID, volume.store().protectedView(session.scope.viewHash)->routeHash};
    // The verifier is the right one for the older view, so nothing about the key gives the
    // position away. The name zzz sorts after beta.txt: a page at cookie 1 that followed this
    // cursor would come back empty where beta.txt is due.
    cache->remember(olderView, kDocsID, 1, older,
                    trusted_core::TrustedProjectionEnumerationCursor::after(session.scope.viewHash, kDocsID, "zzz",
                                                                            idOf("zzz")));
    const auto afterStale = run("stale-");
    // Switching the cache off also empties it, which the size check below relies on.
    cache->setEnabled(false);
    const auto uncached = run("uncached-");
    EXPECT_EQ(cached, uncached);
    EXPECT_EQ(afterStale, uncached);
    EXPECT_EQ(cache->size(), 0U);
    // Equal runs could still be equally wrong, so some answers are pinned. rfind with position 0
    // returns 0 only for text that begins with the word, so this says that the first probe was
    // answered with a page.
    EXPECT_NE(uncached[0].rfind("refused", 0), 0U);
    // Probe 2 asks the older view for cookie 2, which is its end: an empty page that still carries
    // the view's verifier.
    EXPECT_EQ(uncached[2], textOf(trusted_ipc::TrustedXPCVolumeWireCodec::encode(Page{{}, older})));
    // Cookie 3 is one past the older view's two entries. Probe 7 below does the same with cookie 5
    // over four entries, and probe 8 brings the older verifier to the newer view.
    EXPECT_EQ(uncached[3], "refused invalid-directory-cookie");
    EXPECT_EQ(uncached[7], "refused invalid-directory-cookie");
    EXPECT_EQ(uncached[8], "refused invalid-directory-cookie");
}

// Sessions listing at once share the cache; each gets the pages it would
// get alone without it.
TEST(NativeAuthorityComposedReads, ConcurrentListingsShareTheCursorCache) {
    NativeAuthorityOptions options;
    // Six extra files beside alpha.txt and beta.txt make eight entries in /docs.
    options.extraFiles = 6;
    NativeAuthorityVolume volume(options);
    // Nothing is published between the mounts, so the sessions share one view and one verifier.
    // Cache positions are keyed by view, directory and cookie and not by session, so one session
    // can continue from a position another one left.
    const std::vector<NativeAuthoritySession> sessions = {volume.mountSession('c'), volume.mountSession('d'),
                                                          volume.mountSession('e')};
    // /docs one entry a page, from cookie 0 to the empty page at the end.
    const auto listing = [&](const NativeAuthoritySession& of, const std::string& seed) {
        std::vector<Bytes> pages;
        // Cookies 0 to 7 each return one entry and cookie 8 the empty page at the end, which makes
        // the nine pages expected below.
        for (std::uint64_t cookie = 0; cookie <= 8; ++cookie) {
            pages.push_back(
                volume.send(of, volume.request(of, Operation::enumerate,
                                               enumeration(kDocsID, cookie, Authority::directoryVerifier(
                                                                                of.scope.viewHash, kDocsID),
                                                           1),
                                               seed + std::to_string(cookie)))
                    .payload());
        }
        return pages;
    };
    // Sized before the threads start. Each thread writes only the element at its own index and the
    // vector never grows meanwhile, so the results need no lock; they are read after the joins.
    std::vector<std::vector<Bytes>> together(sessions.size());
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            threads.emplace_back([&, i] {
                // An exception that leaves a thread's function ends the whole process through
                // std::terminate. Clearing the result turns it into an ordinary failure of the
                // comparison and of the size check.
                try {
                    together[i] = listing(sessions[i], "together-" + std::to_string(i) + "-");
                } catch (...) {
                    together[i].clear();  // found wanting below
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    EXPECT_GT(volume.authority().enumerationCursorCache()->counters().hits, 0U);
    // Switched off before the reference listings, so that each of them is read without any
    // remembered position. They use other seeds than the threads did, so they are not replays
    // either.
    volume.authority().enumerationCursorCache()->setEnabled(false);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(together[i], listing(sessions[i], "alone-" + std::to_string(i) + "-"));
        EXPECT_EQ(together[i].size(), 9U);
    }
}

// --- Statistics and synchronize ---------------------------------------------------------------------------

TEST_F(NativeAuthorityComposedReadsTest, StatisticsReportTheViewAgainstTheGenerationBound) {
    const trusted_ipc::TrustedAccessPayload payload{{"session-1", session.scope.mountID, session.scope.leaseID,
                                                     session.scope.viewHash, session.scope.generationID}};
    const Reply reply = send(volume.request(session, Operation::statistics, payload, "stats"));
    EXPECT_EQ(reply.message(), "view.statistics");
    EXPECT_EQ(volume.decisionIDs().back(), "xpc-view.statistics-" + volume.requestID("stats"));
    const auto statistics = decoded<trusted_ipc::TrustedVolumeStatistics>(reply);
    const auto capacity = volume.view().projectionStorageCapacity();
    EXPECT_EQ(statistics.totalBytes, capacity.totalBytes);
    EXPECT_LE(statistics.availableBytes, statistics.totalBytes);
    // Checked against the reply's own numbers and not against the second capacity reading, whose
    // total alone is compared.
    EXPECT_EQ(statistics.usedBytes, statistics.totalBytes - statistics.availableBytes);
    EXPECT_EQ(statistics.totalFiles, 1024U);
    // The five nodes in use are the root, docs, alpha.txt, beta.txt and readme.txt; directories
    // count as files here, and so does the root.
    EXPECT_EQ(statistics.freeFiles, 1024U - 5U);
}

// The durability receipt seals the journal head the store holds.
TEST_F(NativeAuthorityComposedReadsTest, SynchronizeSealsTheJournalHead) {
    // Read before the request is sent, so the receipt is compared with the head that synchronize
    // found, whatever the request itself may add to the journal.
    const auto head = volume.store().preflight();
    const Reply reply =
        send(volume.request(session, Operation::synchronize, trusted_ipc::TrustedSynchronizePayload{true}, "sync"));
    EXPECT_EQ(reply.message(), "overlay.synchronize");
    const auto receipt = decoded<trusted_ipc::TrustedDurabilityReceipt>(reply);
    // Stops the test before the cast below, where a negative sequence would wrap round to a huge
    // unsigned number.
    ASSERT_GE(head.journalSequence, 1);
    EXPECT_EQ(receipt, trusted_ipc::TrustedDurabilityReceipt::sealing(
                           static_cast<std::uint64_t>(head.journalSequence), head.journalHeadHash));
}

// --- The handler's prologue ----------------------------------------------------------------------------------

// An operation the handler does not serve is refused once the bound view and
// the replay lookup passed.
TEST_F(NativeAuthorityComposedReadsTest, OperationOutsideTheReadsIsUnavailable) {
    const Request request =
        volume.request(session, Operation::create, trusted_ipc::TrustedLookupPayload{kDocsID, "new.txt"}, "create");
    const auto failure = dataPlaneFailure([&] {
        // Calls the handler directly with the operation as a separate argument, so the request
        // reaches it without going through the public entry point. The lookup payload does not
        // matter: the answer is unavailable and not the integrityFailure that a mismatched payload
        // gets for an operation that is served.
        static_cast<void>(TestAccess::composedDataPlane(volume.authority(), request, Operation::create, session.peer));
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::unavailable);
    EXPECT_EQ(failure->message(), "");
}

TEST(NativeAuthorityComposedReads, BackendWithoutProjectionIsUnavailable) {
    NativeAuthorityVolume volume;
    // Mounted through the complete backend, so the session and its lease are real and the second
    // backend lacks nothing but the projection. That backend's clock refers to the volume, which
    // must therefore be declared first and outlive it.
    const auto session = volume.mountSession();
    // A second backend over the same store, without a projection, whose
    // activation check passes.
    Authority bare(volume.storePointer(), nullptr, [&] { return volume.now.load(); },
                   [](const TrustedUnifiedCommitPreflightReceipt&) {});
    const auto failure = dataPlaneFailure([&] {
        static_cast<void>(bare.dataPlane(
            volume.request(session, Operation::attributes, trusted_ipc::TrustedAttributesPayload{kRootID}, "a"),
            session.peer));
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::unavailable);
    EXPECT_EQ(failure->message(), "");
}

// --- A directory past one projection page ------------------------------------------------------------------------

// A volume whose /docs holds 1030 entries: alpha.txt, beta.txt and
// file-00000.txt to file-01027.txt (listed in that order), in a view store
// whose generation bound is the volume's node count, 1033.
constexpr int kLargeExtraFiles = 1028;
// The extra files plus alpha.txt and beta.txt, six more than the 1024 entries of one projection
// page, so the listing has to go on into a second page.
constexpr std::uint64_t kLargeDocsEntries = 1030;
// The three nodes outside the listing are the root, docs itself and readme.txt.
constexpr std::uint64_t kLargeNodes = kLargeDocsEntries + 3;

NativeAuthorityOptions largeVolumeOptions() {
    NativeAuthorityOptions options;
    options.extraFiles = kLargeExtraFiles;
    trusted_core::TrustedViewStoreLimits limits = trusted_core::TrustedViewStoreLimits::canonicalVector();
    // The bound is raised to exactly the number of nodes. The small volume reports a bound of
    // 1024, which these 1033 nodes would exceed, and an exact fit is also what the test for a full
    // view needs.
    limits.maximumGenerationEntries = static_cast<std::int64_t>(kLargeNodes);
    options.viewLimits = limits;
    return options;
}

// All tests here share one volume and so one journal and one cache. A new test must use seeds that
// no other test of the suite uses, must not publish, and must leave the cache enabled.
class NativeAuthorityComposedReadsLargeTest : public ::testing::Test {
protected:
    // Building the large generation is slow: one volume serves the suite,
    // whose tests only read.
    static void SetUpTestSuite() {
        shared = new NativeAuthorityVolume(largeVolumeOptions());
        sharedSession = new NativeAuthoritySession(shared->mountSession());
    }
    static void TearDownTestSuite() {
        // The session goes first because it was made from the volume, the reverse of the order in
        // SetUpTestSuite.
        delete sharedSession;
        delete shared;
        sharedSession = nullptr;
        shared = nullptr;
    }
    Reply send(const Request& request) const { return volume.send(session, request); }

    // The pages from `cookie` on, four entries each, until one comes back
    // short; each page's payload bytes, or the refusal's code.
    std::vector<std::string> pagesFrom(std::uint64_t cookie, const std::string& seed) const {
        std::vector<std::string> pages;
        // Absent for the first page only. Each later request sends back the verifier of the page
        // before it, so a change of view in the middle of a listing would be refused instead of
        // mixing two views.
        std::optional<std::uint64_t> verifier;
        for (int index = 0;; ++index) {
            const Reply reply =
                send(volume.request(session, Operation::enumerate, enumeration(kDocsID, cookie, verifier),
                                    seed + "-" + std::to_string(index)));
            pages.push_back(textOf(reply.payload()));
            const Page page = decoded<Page>(reply);
            verifier = page.verifier;
            // If the remaining entries are a multiple of four, the last full page is followed by
            // an empty one, which is short as well and ends the loop.
            if (page.entries.size() < 4) return pages;
            cookie = page.entries.back().nextCookie;
        }
    }

    static inline NativeAuthorityVolume* shared = nullptr;
    static inline NativeAuthoritySession* sharedSession = nullptr;
    // Bound when GoogleTest constructs the fixture object, which happens after SetUpTestSuite has
    // filled both pointers.
    NativeAuthorityVolume& volume = *shared;
    const NativeAuthoritySession& session = *sharedSession;
};

// From cookie 1016 to the end, four at a time: the entries past the first
// projection page of 1024 come through the projection cursor, each once in
// listing order with consecutive cookies, and the pages are byte for byte
// those read without the cache.
TEST_F(NativeAuthorityComposedReadsLargeTest, PagesPastOneProjectionPageAreTheSameWithoutTheCache) {
    const auto cache = volume.authority().enumerationCursorCache();
    // The counters run on across the suite, so only the difference from here on is meaningful.
    const auto hitsBefore = cache->counters().hits;
    const auto cached = pagesFrom(1016, "cached");
    // The 14 entries from cookie 1016 come as pages of 4, 4, 4 and 2. Nothing is remembered for
    // 1016, while 1020, 1024 and 1028 were each left by the page before: four pages, three hits.
    // Another test that left a position at 1016 would break this count.
    EXPECT_EQ(cache->counters().hits - hitsBefore, cached.size() - 1);
    cache->setEnabled(false);
    const auto uncached = pagesFrom(1016, "uncached");
    // The cache belongs to the shared volume, so it is switched on again for the other tests.
    // Switching it off has emptied it.
    cache->setEnabled(true);
    EXPECT_EQ(cached, uncached);

    std::vector<std::string> names;
    // The first entry read stands at position 1016, and its nextCookie is one more.
    std::uint64_t expectedCookie = 1017;
    for (const auto& text : uncached) {
        for (const auto& entry : trusted_ipc::TrustedXPCVolumeWireCodec::decode<Page>(text).entries) {
            names.push_back(entry.node.name);
            EXPECT_EQ(entry.nextCookie, expectedCookie++);
            EXPECT_EQ(entry.node.parentInode, kDocsInode);
            EXPECT_EQ(entry.node.mode, 0600U);
        }
    }
    // 1030 - 1016 = 14 names. A skipped or repeated entry at the projection page boundary would
    // change this number or the cookie sequence above.
    ASSERT_EQ(names.size(), kLargeDocsEntries - 1016);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // alpha.txt and beta.txt take positions 0 and 1, so the file numbered k stands at position k +
    // 2: position 1016 is file-01014.txt and the last position, 1029, is file-01027.txt.
    EXPECT_EQ(names.front(), "file-01014.txt");
    EXPECT_EQ(names.back(), "file-01027.txt");
}

// A page straddling the projection's page boundary, asked for first with
// nothing remembered, then at the end and one past it.
TEST_F(NativeAuthorityComposedReadsLargeTest, PageAcrossTheProjectionPageBoundaryAndTheEnd) {
    const Page page = decoded<Page>(send(volume.request(session, Operation::enumerate,
                                                        enumeration(kDocsID, 1022, std::nullopt), "straddle")));
    // The page covers positions 1022 to 1025, two entries on each side of the boundary at 1024, so
    // it has to be put together from two projection pages and still come back full.
    ASSERT_EQ(page.entries.size(), 4U);
    EXPECT_EQ(page.entries[0].node.name, "file-01020.txt");
    EXPECT_EQ(page.entries[3].node.name, "file-01023.txt");
    // Extra files have inode 100 plus their number, so the right inode shows that the entry past
    // the boundary carries its own record and not a neighbour's.
    EXPECT_EQ(page.entries[3].node.inode, 100U + 1023U);
    EXPECT_EQ(page.entries[3].nextCookie, 1026U);

    // Cookie 1030 equals the number of entries and gives an empty page; 1031 is refused, the same
    // rule as in the small directory but now reached beyond the first projection page.
    const Page end = decoded<Page>(send(volume.request(
        session, Operation::enumerate, enumeration(kDocsID, kLargeDocsEntries, page.verifier), "at-end")));
    EXPECT_TRUE(end.entries.empty());
    const auto failure = dataPlaneFailure([&] {
        static_cast<void>(send(volume.request(session, Operation::enumerate,
                                              enumeration(kDocsID, kLargeDocsEntries + 1, page.verifier),
                                              "past-end")));
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::invalidDirectoryCookie);
}

// A view holding as many nodes as the generation bound has no free file
// left; the count never goes below 0.
TEST_F(NativeAuthorityComposedReadsLargeTest, FullViewHasNoFreeFiles) {
    const trusted_ipc::TrustedAccessPayload payload{{"session-1", session.scope.mountID, session.scope.leaseID,
                                                     session.scope.viewHash, session.scope.generationID}};
    const auto statistics = decoded<trusted_ipc::TrustedVolumeStatistics>(
        send(volume.request(session, Operation::statistics, payload, "stats")));
    EXPECT_EQ(statistics.totalFiles, kLargeNodes);
    // 1033 allowed less 1033 in use.
    EXPECT_EQ(statistics.freeFiles, 0U);
}

// --- Crashes -------------------------------------------------------------------------------------------------

// A lookup whose process ends at a journal fault point: after both stores
// are opened again, its retry gets the first answer, and the journal holds
// its decision once.
TEST(NativeAuthorityComposedReadsCrash, RetriedLookupAnswersOnceAfterEveryFaultPoint) {
    using F = TrustedUnifiedAuthorityFailpoint;
    // The two exit codes tell a child that stopped at the fault point from one that ran to the end
    // without reaching it. The second case has to fail the test, since nothing would have been
    // interrupted.
    constexpr int kStopped = 42;
    constexpr int kFinished = 7;
    // Armed only in the child, after the fork.
    struct Trap {
        bool armed = false;
        F point = F::afterCapacityReserved;
    };
    // The points run from the capacity reservation through the decision file, the journal and the
    // head to the root. At the early ones the child dies before its decision is complete on disk,
    // at the late ones after it.
    for (const F point : {F::afterCapacityReserved, F::afterDecisionFileSynced, F::afterDecisionRenamed,
                          F::afterJournalSynced, F::afterHeadFileSynced, F::afterHeadRenamed, F::afterRootSynced}) {
        SCOPED_TRACE(std::string(text(point)));
        const auto trap = std::make_shared<Trap>();
        NativeAuthorityOptions options;
        // The handler shares the trap through the pointer, so it can be armed after the volume has
        // been built. _exit runs no destructors and flushes no buffers, which leaves the files as
        // a sudden end of the process would.
        options.authorityFaults = [trap](F reached) {
            if (trap->armed && reached == trap->point) ::_exit(kStopped);
        };
        NativeAuthorityVolume volume(options);
        // Mounted while the trap is still unarmed, so journal writes made by the setup pass the
        // same points without stopping.
        const auto session = volume.mountSession();
        // Built before the fork so that child and parent send the same request ID; otherwise the
        // parent's send would not be a retry.
        const Request request =
            volume.request(session, Operation::lookup, trusted_ipc::TrustedLookupPayload{kDocsID, "beta.txt"}, "crash");

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // After the fork the child has its own copy of memory, so arming the trap here leaves
            // the parent's handler unarmed for the sends that follow.
            trap->armed = true;
            trap->point = point;
            // Nothing may escape from the child into GoogleTest, which would then run the rest of
            // the tests a second time. A failed send therefore also ends in the exit below, and
            // the parent reports it as the wrong code.
            try {
                static_cast<void>(volume.send(session, request));
            } catch (...) {
            }
            ::_exit(kFinished);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit code, so this must hold before the code is read.
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), kStopped);

        // The child's writes reached only the files. The parent's open stores date from before the
        // fork and must be opened again to see them.
        volume.reopen();
        // Whether this answer is a replay depends on how far the child got, so that is not checked
        // here. The second send must be a replay in either case, because the first one has
        // completed.
        const Reply retried = volume.send(session, request);
        const Reply again = volume.send(session, request);
        EXPECT_TRUE(again.fields().replayed);
        EXPECT_EQ(retried.payload(), again.payload());
        const auto node = decoded<Node>(retried);
        EXPECT_EQ(node.handleID, kBetaID);
        EXPECT_EQ(node.inode, kBetaInode);
        const auto decisions = volume.decisionIDs();
        // One entry and not two: at the late points the retry must find the child's decision
        // instead of adding another, and at the early points it must add the one that is missing.
        EXPECT_EQ(std::count(decisions.begin(), decisions.end(), "xpc-view.lookup-" + request.requestID()), 1);
    }
}

// --- The shared helpers ------------------------------------------------------------------------------------------

TEST(NativeAuthorityComposedReads, DirectoryVerifierIsTheDigestPrefixOfViewAndDirectory) {
    const std::string view(64, 'a');
    const std::string digest = platform::crypto::Sha256::hex("directory-v2:" + view + ":root");
    // Sixteen hexadecimal digits are 64 bits, so the first quarter of the digest fills the
    // verifier exactly and stoull cannot overflow.
    EXPECT_EQ(Authority::directoryVerifier(view, "root"), std::stoull(digest.substr(0, 16), nullptr, 16));
    // The check above repeats the formula; the literal pins its result, so a change to the hashed
    // text shows even if both sides were changed alike.
    EXPECT_EQ(Authority::directoryVerifier(view, "root"), 0x68783db8119a043bULL);
    EXPECT_NE(Authority::directoryVerifier(view, "docs"), Authority::directoryVerifier(view, "root"));
    EXPECT_NE(Authority::directoryVerifier(std::string(64, 'b'), "root"), Authority::directoryVerifier(view, "root"));
}

// The answer is the current time if there is no previous time or the previous one is earlier, and
// otherwise the previous time plus one, so times strictly increase even when the clock stands
// still or goes back: previous 1000 at clock 500 gives 1001. A previous time at the largest value
// has no successor and is refused.
TEST(NativeAuthorityComposedReads, ModificationTimeSuccessor) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    using Case = TrustedUnifiedAuthorityError::Case;
    struct Row {
        std::optional<std::int64_t> previous;
        std::int64_t now;
        std::optional<std::int64_t> answer;  // absent: refused with `refusal`
        // Serves the rows that refuse because of the previous time, a negative or the largest one.
        // Rows with a negative clock name invalidDecision instead, and that also wins when a valid
        // previous time is given.
        Case refusal = Case::capacityUnavailable;
    };
    const std::vector<Row> rows = {
        {1000, 500, 1001},
        {std::nullopt, 500, 500},
        {std::nullopt, 0, 0},
        {500, 1000, 1000},
        {1000, 1000, 1001},
        {largest - 1, 0, largest},
        {std::nullopt, -1, std::nullopt, Case::invalidDecision},
        {1000, -1, std::nullopt, Case::invalidDecision},
        {-1, 500, std::nullopt},
        {largest, 500, std::nullopt},
    };
    for (const auto& row : rows) {
        // The -99 only marks an absent previous time in the trace. It is a value no row uses,
        // whereas -1 is a real case in the table.
        SCOPED_TRACE(testing::Message() << row.previous.value_or(-99) << " " << row.now);
        if (row.answer) {
            EXPECT_EQ(TrustedProtectedTimestamp::successor(row.previous, row.now), *row.answer);
            continue;
        }
        try {
            static_cast<void>(TrustedProtectedTimestamp::successor(row.previous, row.now));
            // Reached only if the call returned. ADD_FAILURE records the failure without throwing,
            // so the remaining rows still run.
            ADD_FAILURE() << "passed";
        } catch (const TrustedUnifiedAuthorityError& error) {
            EXPECT_EQ(error.errorCase(), row.refusal);
            if (row.refusal == Case::invalidDecision) {
                EXPECT_EQ(error.detail(), "trusted modification time");
            }
        }
    }
}

TEST(NativeAuthorityComposedReads, SuccessorLeaseIdentifier) {
    const std::string mountID = trusted_ipc::TrustedWireMountID::minted(repeated('1')).rawValue();
    const std::string requestID = trusted_ipc::TrustedWireRequestID::minted(kAuthorityNow, "lease").rawValue();
    const auto lease = trusted_ipc::TrustedWireLeaseID::minted(trusted_ipc::TrustedWireRequestID::validating(requestID),
                                                               trusted_ipc::TrustedWireMountID::validating(mountID),
                                                               repeated('2'));
    // The string version must give what the typed minting gives for the same predecessor, mount
    // and view hash. The view hash differs from the one the first lease was minted with, as it
    // does when a lease moves on to a newer view.
    EXPECT_EQ(Authority::wireSuccessorLeaseID(lease.rawValue(), mountID, repeated('3')),
              trusted_ipc::TrustedWireLeaseID::mintedSuccessor(
                  lease, trusted_ipc::TrustedWireMountID::validating(mountID), repeated('3')));
    struct Row {
        const char* what;
        std::string predecessor;
        std::string mount;
        std::string viewHash;
        ErrorCode code;
    };
    // Each row spoils one argument and keeps the other two valid, so the code can be traced to
    // that argument. Malformed identifiers count as invalid arguments, a malformed view hash as an
    // integrity failure.
    const std::vector<Row> rows = {
        {"mount", lease.rawValue(), "not a mount", repeated('3'), ErrorCode::invalidArgument},
        {"predecessor", "not a lease", mountID, repeated('3'), ErrorCode::invalidArgument},
        {"view hash", lease.rawValue(), mountID, "not a hash", ErrorCode::integrityFailure},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto failure = dataPlaneFailure(
            [&] { static_cast<void>(Authority::wireSuccessorLeaseID(row.predecessor, row.mount, row.viewHash)); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), row.code);
        EXPECT_EQ(failure->message(), "");
    }
}

// --- The cursor cache itself ---------------------------------------------------------------------------------------

trusted_core::TrustedProjectionEnumerationCursor cursorAfter(const std::string& name) {
    // The identifier is derived from the name, so cursors for different names compare unequal and
    // a lookup that returned the wrong position would be noticed.
    return trusted_core::TrustedProjectionEnumerationCursor::after(repeated('a'), kDocsID, name, idOf(name));
}

TEST(NativeAuthorityEnumerationCursorCache, RemembersBoundedPositionsUnderTheirVerifier) {
    const Coordinate view{repeated('a'), repeated('b'), repeated('c')};
    // Differs from the first view in its last part alone, which shows that the whole coordinate is
    // the key and not just the view hash.
    const Coordinate other{repeated('a'), repeated('b'), repeated('d')};
    Cache cache(2);
    // Cookie 0 is the start of a listing and needs no position, so nothing is stored for it.
    cache.remember(view, kDocsID, 0, 7, cursorAfter("zero"));
    EXPECT_EQ(cache.size(), 0U);
    cache.remember(view, kDocsID, 4, 7, cursorAfter("four"));
    cache.remember(view, kDocsID, 8, 7, cursorAfter("eight"));
    EXPECT_EQ(cache.find(view, kDocsID, 4, 7), cursorAfter("four"));
    // A wrong verifier is a miss but does not remove the position: cookie 4 is still found with
    // verifier 7 further down.
    EXPECT_EQ(cache.find(view, kDocsID, 4, 8), std::nullopt);
    EXPECT_EQ(cache.find(other, kDocsID, 4, 7), std::nullopt);
    EXPECT_EQ(cache.find(view, kRootID, 4, 7), std::nullopt);
    // Four was used last: twelve pushes eight out.
    cache.remember(view, kDocsID, 12, 7, cursorAfter("twelve"));
    EXPECT_EQ(cache.size(), 2U);
    EXPECT_EQ(cache.find(view, kDocsID, 8, 7), std::nullopt);
    EXPECT_EQ(cache.find(view, kDocsID, 4, 7), cursorAfter("four"));
    // Takes no verifier: the position is dropped for that view, directory and cookie whatever
    // verifier it was stored with.
    cache.forget(view, kDocsID, 4);
    EXPECT_EQ(cache.find(view, kDocsID, 4, 7), std::nullopt);
    // Two hits, both for cookie 4, and five misses: the wrong verifier, the other view, the other
    // directory, the evicted cookie 8 and the forgotten cookie 4. Any find added above changes
    // these numbers.
    EXPECT_EQ(cache.counters(), (Cache::Counters{2, 5}));
    cache.setEnabled(false);
    EXPECT_EQ(cache.size(), 0U);
    // A disabled cache also ignores new positions, so a listing that goes on calling remember
    // leaves nothing behind.
    cache.remember(view, kDocsID, 4, 7, cursorAfter("four"));
    EXPECT_EQ(cache.find(view, kDocsID, 4, 7), std::nullopt);
}

}  // namespace
}  // namespace orvel::trusted_core_service::composed_reads_tests
