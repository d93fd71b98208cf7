/*
 * Drives view leases end to end on a store in a temporary directory and checks returned records,
 * error texts and the files left on disk. The fixture opens the store with a fixed clock and
 * adjustable limits, publishes a view, then acquires leases on it by ordinal. An acquired lease is
 * a file under leases/active, its release leaves a tombstone under leases/released, and the ledger
 * records a floor and a high water ordinal that together decide how later requests are answered.
 * Refusals run mostly as case tables through outcomeOf, which yields "ok" or the error text, and
 * many tables sit between two snapshots to prove that nothing was written. A test that changes
 * limits has to reopen the store, because they are handed over at opening, which is also when
 * reconciliation and compaction run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedLeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// View leases: acquisition and its replays, release, compaction of the
// tombstones into the ledger's floor, the count, the lease-scoped reads, and
// every refusal of a bad argument or a damaged lease area.

namespace orvel::trusted_core::protected_view_store_leases_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;

// Part of the digest in every lease ID and stored in the ledger, so the store and the expected
// records must use the same value.
const std::string kCheckout = "checkout-1";
// The clock is frozen at this value, which lets a whole expected lease, time included, be built
// with make and compared for equality.
constexpr std::int64_t kNow = Store::canonicalVectorMilliseconds;
const std::string kHolder = "holder-1";

// Request IDs follow from the ordinal alone, so a lease ID can be recomputed later without keeping
// the lease: ordinal 7 gives "lease-request-7".
std::string requestFor(std::uint64_t ordinal) { return "lease-request-" + std::to_string(ordinal); }
std::string releaseFor(std::uint64_t ordinal) { return "release-request-" + std::to_string(ordinal); }
// Relative to the store root. A lease and its tombstone share the file name and differ in the
// directory, so an interrupted release can leave both files for one ID.
std::string activeName(const std::string& leaseID) { return "leases/active/" + leaseID + ".json"; }
std::string releasedName(const std::string& leaseID) { return "leases/released/" + leaseID + ".json"; }

// Members are destroyed in reverse order of declaration, so the store goes before the tree its
// files live in. Tests change limits and then call reopen; a plain assignment to limits does not
// reach a store that is already open.
class ProtectedViewStoreLeasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirectory(root());
        store.emplace(open());
    }

    // One level below the temporary tree, so a test can put other stores, a pristine copy or a
    // staging directory beside it without their showing up in a snapshot of the root.
    fs::path root() const { return tree / "store"; }

    // Builds a separate store on the same root from the limits as they are at the call. Tests of a
    // refused opening call it directly, so the error reaches outcomeOf and the store member is
    // left alone.
    Store open() const {
        Store::Configuration configuration;
        configuration.root = root();
        configuration.checkoutID = kCheckout;
        configuration.limits = limits;
        configuration.now = [] { return kNow; };
        return Store(std::move(configuration));
    }
    // The old store is destroyed first; emplace(open()) alone would construct the second one while
    // the first was still alive. If the opening throws, the member stays empty, and the test must
    // not use it until another opening succeeds.
    void reopen() {
        store.reset();
        store.emplace(open());
    }

    // Needs an open store: after store.reset() there is nothing to ask.
    const std::string& rootID() const { return store->authoritativeRootLogicalID(); }

    // The root with "docs/" holding the given files (name, content) and an
    // empty "empty/"; published through an empty overlay after the current
    // view.
    TrustedViewReceipt publish(const std::vector<std::pair<std::string, std::string>>& files,
                               const std::string& commit = "first") {
        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        input.semanticCommitID = hashOf(commit);
        // The root entry has no parent and an empty name, and both directories name the root as
        // their parent. The three use metadata numbers 2, 3 and 4.
        input.entries = {Entry::directory(rootID(), std::nullopt, "", meta(2)),
                         Entry::directory(idOf("docs"), rootID(), "docs", meta(3)),
                         Entry::directory(idOf("empty"), rootID(), "empty", meta(4))};
        // File numbers start at 10, clear of the 2, 3 and 4 given to the directories, and rise by
        // one for each file.
        std::uint64_t inode = 10;
        for (const auto& [name, content] : files) {
            // The logical ID comes from the name and not from the content, so "a.txt" keeps its ID
            // when a later view gives it other bytes. The tests of old views beside new ones
            // depend on that.
            input.entries.push_back(Entry::file(idOf(name), idOf("docs"), name, bytesOf(content), meta(inode++, 0644)));
        }
        const auto generation = store->prepareGeneration(input);
        const auto route = Internals::buildOverlayRoute(*store, generation.generationID, {});
        // Read before the new view is persisted, since it is needed twice: as the new view's
        // parent and as the previous value when the pointer is replaced. On a first publication
        // both get nullopt.
        const auto parent = store->currentView();
        const std::optional<std::string> parentHash =
            parent ? std::optional(parent->viewHash) : std::optional<std::string>();
        const auto view = Internals::persistView(*store, generation.generationID, route, parentHash);
        // The view is persisted before the pointer moves to it, so the pointer does not name a
        // view that has yet to be written.
        Internals::replacePublishedPointer(*store, parentHash, view.viewHash);
        return view;
    }

    // Fixes the holder and derives the request ID from the ordinal, so repeating a call with the
    // same arguments is an exact replay. Cases with another holder or request ID call
    // acquireViewLease directly.
    TrustedViewLease acquire(std::uint64_t ordinal, const std::string& viewHash) const {
        return store->acquireViewLease(requestFor(ordinal), ordinal, kHolder, viewHash);
    }
    // Computed without asking the store, so it can also name a lease that was not acquired, as the
    // leaseNotFound cases need.
    std::string leaseIDOf(std::uint64_t ordinal) const {
        return TrustedViewLease::leaseIDFor(kCheckout, requestFor(ordinal), ordinal);
    }
    TrustedLeaseLedger ledger() const { return Internals::readLeaseLedger(*store); }
    std::vector<std::string> released() const { return test_support::namesIn(root() / "leases" / "released"); }
    std::vector<std::string> active() const { return test_support::namesIn(root() / "leases" / "active"); }

    TempTree tree;
    TrustedViewStoreLimits limits = TrustedViewStoreLimits::canonicalVector();
    // Optional so that a test can close the store, alter its files and open it again over the
    // altered state.
    std::optional<Store> store;
};

// --- Ledger and lease area at opening -------------------------------------------------------------

TEST_F(ProtectedViewStoreLeasesTest, TheFirstOpeningWritesAnEmptyPrivateLedger) {
    // The ledger is rewritten as ordinals advance and has mode 0600, whereas lease and tombstone
    // files are immutable and have mode 0400.
    const fs::path url = root() / "leases" / "ledger.json";
    EXPECT_EQ(test_support::permissionsOf(url), 0600u);
    const auto stored = TrustedCanonical::decode<TrustedLeaseLedger>(test_support::readFile(url));
    // The two numbers are the floor and then the high water ordinal; both start at 0, and since 0
    // is no valid request ordinal, ordinal 1 is free.
    EXPECT_EQ(stored, TrustedLeaseLedger::make(kCheckout, 0, 0));
    EXPECT_EQ(test_support::namesIn(root() / "leases"),
              (std::vector<std::string>{"active", "ledger.json", "released"}));

    // A second opening reads it back and writes nothing.
    const auto before = snapshot(root());
    reopen();
    EXPECT_EQ(snapshot(root()), before);
}

// The area holds exactly three names: active, ledger.json and released. One stray makes four,
// which is still listed and then refused as an unexpected inventory; two make five, which already
// exceeds what the listing takes, so the error is a different one.
TEST_F(ProtectedViewStoreLeasesTest, AnythingElseInTheLeaseAreaFailsTheOpening) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> plant;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"stray file", [](const fs::path& leases) { test_support::writeFile(leases / "stray", "x", 0600); },
         R"(corruptStore("unexpected directory inventory"))"},
        {"stray directory", [](const fs::path& leases) { makeDirectory(leases / "pending"); },
         R"(corruptStore("unexpected directory inventory"))"},
        {"two strays", [](const fs::path& leases) {
             test_support::writeFile(leases / "a", "x", 0600);
             test_support::writeFile(leases / "b", "x", 0600);
         },
         R"(limitExceeded("directory entries"))"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        // Each case gets a store of its own, in a directory named after the label, so no stray
        // carries over. The first opening lays out the lease area, plant adds to it, and the
        // second opening must fail.
        const fs::path other = tree / entry.label;
        makeDirectory(other);
        (void)Store(other, kCheckout);
        entry.plant(other / "leases");
        EXPECT_EQ(outcomeOf([&] { (void)Store(other, kCheckout); }), entry.expected);
    }
}

// Each case breaks one rule while the rest of the record stays valid where it can, yet all share
// one error text. The case with a leading space decodes to a good record, but its bytes differ
// from the canonical encoding, and that alone is enough for a refusal.
TEST_F(ProtectedViewStoreLeasesTest, ADamagedLedgerFailsTheOpening) {
    struct Case {
        const char* label;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"another checkout", TrustedCanonical::encode(TrustedLeaseLedger::make("checkout-2", 0, 0))},
        {"wrong hash",
         [] {
             auto ledger = TrustedLeaseLedger::make(kCheckout, 0, 0);
             // Changed after make computed the hash, so the stored hash still covers a high water
             // of 0.
             ledger.highWaterOrdinal = 4;
             return TrustedCanonical::encode(ledger);
         }()},
        {"floor above high water",
         [] {
             // Floor 5 over high water 4. The hash is then computed over these very values, so it
             // matches and the order of the two is what gets refused.
             TrustedLeaseLedger ledger{1, kCheckout, 5, 4, {}};
             ledger.ledgerHash = ledger.computedLedgerHash();
             return TrustedCanonical::encode(ledger);
         }()},
        {"version 2",
         [] {
             // The hash is recomputed here as well, which leaves the version as the one thing
             // wrong.
             TrustedLeaseLedger ledger{2, kCheckout, 0, 0, {}};
             ledger.ledgerHash = ledger.computedLedgerHash();
             return TrustedCanonical::encode(ledger);
         }()},
        {"not canonical", " " + TrustedCanonical::encode(TrustedLeaseLedger::make(kCheckout, 0, 0))},
        {"not a record", "{}"},
    };
    const fs::path url = root() / "leases" / "ledger.json";
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        // Closed before the file is replaced, so the next opening is what reads the planted bytes.
        // Each case overwrites the whole ledger, so nothing needs restoring between them.
        store.reset();
        test_support::writeFile(url, entry.bytes, 0600);
        EXPECT_EQ(outcomeOf([&] { (void)open(); }), R"(corruptStore("lease ledger"))");
    }
    // The same bytes in a file of the wrong mode are refused too.
    test_support::writeFile(url, TrustedCanonical::encode(TrustedLeaseLedger::make(kCheckout, 0, 0)), 0644);
    EXPECT_EQ(outcomeOf([&] { (void)open(); }), R"(corruptStore("lease ledger"))");
}

// The writer refuses floor 3 over high water 2 before touching the file, as the unchanged ledger
// shows. Equality is allowed: 2 and 2 means that every ordinal issued so far lies at or below the
// floor.
TEST_F(ProtectedViewStoreLeasesTest, TheLedgerIsNeverWrittenWithItsFloorAboveItsHighWater) {
    EXPECT_EQ(outcomeOf([&] { Internals::writeLeaseLedger(*store, 3, 2); }),
              R"(corruptStore("lease ledger order"))");
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 0));
    EXPECT_EQ(Internals::writeLeaseLedger(*store, 2, 2), TrustedLeaseLedger::make(kCheckout, 2, 2));
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 2, 2));
}

// --- Lease IDs -------------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreLeasesTest, TheLeaseIDIsTheOrdinalAHyphenAndTheLocatorDigest) {
    // The ordinal stands in clear before the hyphen, so it can be read from an ID without opening
    // the lease file.
    const std::string id = leaseIDOf(42);
    EXPECT_TRUE(std::regex_match(id, std::regex("42-[0-9a-f]{64}"))) << id;
    // Rebuilds the digest input by hand, independently of leaseIDFor. Holder and view hash are not
    // in it, so a request repeated with another holder leads to the same ID, and the store can
    // compare it with the stored lease and report a mismatch.
    const std::string locator = TrustedCanonical::encodeJson(
        Json{{"version", 1}, {"checkoutId", kCheckout}, {"requestId", requestFor(42)}, {"requestOrdinal", 42}});
    EXPECT_EQ(id, "42-" + hashOf(locator));
    EXPECT_EQ(TrustedViewLease::leaseOrdinal(id), 42u);
    // Another checkout or request gives another ID for the same ordinal.
    EXPECT_NE(TrustedViewLease::leaseIDFor("checkout-2", requestFor(42), 42), id);
    EXPECT_NE(TrustedViewLease::leaseIDFor(kCheckout, requestFor(43), 42), id);
}

// The ordinal part is judged before the digest, and the two have separate error texts.
// 18446744073709551615 is the largest unsigned 64-bit value and passes; one more overflows and is
// refused, not wrapped. Leading zeros are refused, so an ordinal has one spelling and a lease one
// file name.
TEST_F(ProtectedViewStoreLeasesTest, ALeaseIDParsesOnlyAsAPositiveOrdinalAndALowercaseDigest) {
    const std::string digest = hashOf("digest");
    struct Case {
        std::string id;
        std::string expected;  // the ordinal, or the error
    };
    // An ID is split at its first hyphen. In the case with two hyphens the ordinal is therefore 1
    // and the rest is a hyphen and 63 hex digits: the right length of 64, but not a digest.
    const std::vector<Case> cases{
        {"1-" + digest, "1"},
        {"18446744073709551615-" + digest, "18446744073709551615"},
        {"18446744073709551616-" + digest, R"(invalidInput("lease id"))"},
        {"99999999999999999999-" + digest, R"(invalidInput("lease id"))"},
        {"0-" + digest, R"(invalidInput("lease id"))"},
        {"01-" + digest, R"(invalidInput("lease id"))"},
        {"00-" + digest, R"(invalidInput("lease id"))"},
        {"-" + digest, R"(invalidInput("lease id"))"},
        {"+1-" + digest, R"(invalidInput("lease id"))"},
        {"1a-" + digest, R"(invalidInput("lease id"))"},
        {digest, R"(invalidInput("lease id"))"},
        {"", R"(invalidInput("lease id"))"},
        {"1/2-" + digest, R"(invalidInput("lease id"))"},
        {std::string(40, '1') + "-" + digest, R"(invalidInput("lease id"))"},
        {"1-" + digest.substr(1), R"(invalidInput("lease id digest"))"},
        {"1-" + digest + "0", R"(invalidInput("lease id digest"))"},
        {"1-" + std::string(64, 'A'), R"(invalidInput("lease id digest"))"},
        {"1--" + digest.substr(1), R"(invalidInput("lease id digest"))"},
        {"1-", R"(invalidInput("lease id digest"))"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.id);
        std::string outcome;
        // The ordinal is stored only if the call returns; an error leaves outcome empty. The
        // comparison below picks the number on "ok" and the error text otherwise.
        const std::string error =
            outcomeOf([&] { outcome = std::to_string(TrustedViewLease::leaseOrdinal(entry.id)); });
        EXPECT_EQ(error == "ok" ? outcome : error, entry.expected);
    }
}

// --- Acquisition ---------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreLeasesTest, AcquiringPublishesTheLeaseAndRaisesTheHighWater) {
    // One acquisition has to show up in four places that agree: the returned record, the file's
    // canonical bytes, the ledger and the count for the view.
    const auto view = publish({{"a.txt", "alpha"}});
    const auto lease = acquire(1, view.viewHash);
    EXPECT_EQ(lease, TrustedViewLease::make(kCheckout, requestFor(1), 1, kHolder, view.viewHash, kNow));
    EXPECT_EQ(lease.leaseID, leaseIDOf(1));
    const fs::path file = root() / activeName(lease.leaseID);
    EXPECT_EQ(test_support::permissionsOf(file), 0400u);
    EXPECT_EQ(test_support::readFile(file), TrustedCanonical::encode(lease));
    // Acquiring raises the high water from 0 to 1 and leaves the floor alone; the floor moves in
    // compaction.
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 1));
    EXPECT_EQ(store->activeLeaseCount(view.viewHash), 1);
    // A well-formed hash that no lease names counts as 0 and is no error; a malformed one is
    // refused.
    EXPECT_EQ(store->activeLeaseCount(hashOf("other view")), 0);
}

TEST_F(ProtectedViewStoreLeasesTest, TheSameRequestReturnsTheSameLeaseAndAnyOtherFieldIsAMismatch) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto first = acquire(1, view.viewHash);
    // Taken after the first acquisition, so the comparison proves that the replay added no file
    // and did not rewrite the ledger.
    const auto before = snapshot(root());
    EXPECT_EQ(acquire(1, view.viewHash), first);
    EXPECT_EQ(snapshot(root()), before);

    // Moves the published pointer, so the "other view" case asks for the view that is current. Its
    // refusal must then come from the comparison with the stored lease, not from the check of the
    // published view.
    const auto newer = publish({{"a.txt", "alpha"}, {"b.txt", "beta"}}, "second");
    struct Case {
        const char* label;
        std::string holder;
        std::string viewHash;
    };
    const std::vector<Case> cases{
        {"other holder", "holder-2", view.viewHash},
        {"other view", kHolder, newer.viewHash},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf([&] { store->acquireViewLease(requestFor(1), 1, entry.holder, entry.viewHash); }),
                  "requestReplayMismatch");
    }
    // The replay of a lease on a view no longer published still returns it.
    EXPECT_EQ(acquire(1, view.viewHash), first);
}

// Starting at 5 shows that gaps are allowed. With the high water at 5, ordinals 3 and 1 are
// refused although no lease used them; 6 passes and raises the mark, after which 6 under another
// request ID is refused. The floor is still 0, so the error is a mismatch and not an expired
// replay. The cases share one store and depend on their order.
TEST_F(ProtectedViewStoreLeasesTest, OrdinalsMustGrowFromRequestToRequest) {
    const auto view = publish({{"a.txt", "alpha"}});
    acquire(5, view.viewHash);
    struct Case {
        std::string requestID;
        std::uint64_t ordinal;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"new request", 3, "requestReplayMismatch"},
        {"new request", 5, "requestReplayMismatch"},
        {"new request", 1, "requestReplayMismatch"},
        {"newest request", 6, "ok"},
        {"new request", 6, "requestReplayMismatch"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.requestID + " " + std::to_string(entry.ordinal));
        EXPECT_EQ(outcomeOf([&] { store->acquireViewLease(entry.requestID, entry.ordinal, kHolder, view.viewHash); }),
                  entry.expected);
    }
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 6));
    // Leases 5 and 6; the refused requests left no file behind.
    EXPECT_EQ(active().size(), 2u);
}

TEST_F(ProtectedViewStoreLeasesTest, BadAcquisitionArgumentsAreRefusedBeforeAnythingIsWritten) {
    const auto view = publish({{"a.txt", "alpha"}});
    struct Case {
        const char* label;
        std::string requestID;
        std::uint64_t ordinal;
        std::string holder;
        std::string viewHash;
        std::string expected;
    };
    // The same digits in upper case. A hash is compared and used as text, so only the lower-case
    // spelling is accepted.
    const std::string upper = [&] {
        std::string text = view.viewHash;
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();
    // Each case spoils one argument and keeps the others valid. A well-formed hash that is not the
    // published one is a conflict, not invalid input, since the caller may merely hold a view that
    // has since been replaced.
    const std::vector<Case> cases{
        {"empty request", "", 1, kHolder, view.viewHash, R"(invalidInput("lease request id"))"},
        {"blank-edged request", " r", 1, kHolder, view.viewHash, R"(invalidInput("lease request id"))"},
        {"long request", std::string(513, 'r'), 1, kHolder, view.viewHash, R"(invalidInput("lease request id"))"},
        {"empty holder", "r", 1, "", view.viewHash, R"(invalidInput("lease holder id"))"},
        {"control in holder", "r", 1, "a\nb", view.viewHash, R"(invalidInput("lease holder id"))"},
        {"upper-case view", "r", 1, kHolder, upper, R"(invalidInput("lease view hash"))"},
        {"short view", "r", 1, kHolder, view.viewHash.substr(1), R"(invalidInput("lease view hash"))"},
        {"ordinal 0", "r", 0, kHolder, view.viewHash, R"(invalidInput("lease request ordinal"))"},
        {"view not published", "r", 1, kHolder, hashOf("elsewhere"), R"(conflict("published view moved"))"},
    };
    // Covers the whole store, so a refused call that raised the high water without leaving a lease
    // file would be noticed as well.
    const auto before = snapshot(root());
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf([&] { store->acquireViewLease(entry.requestID, entry.ordinal, entry.holder,
                                                          entry.viewHash); }),
                  entry.expected);
    }
    EXPECT_EQ(snapshot(root()), before);
    // A 512-character request ID is still a token.
    EXPECT_EQ(outcomeOf([&] { store->acquireViewLease(std::string(512, 'r'), 1, kHolder, view.viewHash); }), "ok");
}

// With no pointer at all the refusal concerns the published view itself, unlike the conflict given
// when a different view is current. The ledger stays at 0, so ordinal 1 is not used up.
TEST_F(ProtectedViewStoreLeasesTest, WithoutAPublishedViewNothingCanBeLeased) {
    EXPECT_EQ(outcomeOf([&] { acquire(1, hashOf("view")); }), R"(invalidInput("published view"))");
    EXPECT_TRUE(active().empty());
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 0));
}

TEST_F(ProtectedViewStoreLeasesTest, ActiveLeasesAreBoundedByTheLimit) {
    // Set before the reopening and before any lease exists, so the store counts against 3 from the
    // first acquisition.
    limits.maximumLeases = 3;
    reopen();
    const auto view = publish({{"a.txt", "alpha"}});
    for (std::uint64_t ordinal = 1; ordinal <= 3; ++ordinal) acquire(ordinal, view.viewHash);
    EXPECT_EQ(outcomeOf([&] { acquire(4, view.viewHash); }), R"(limitExceeded("active leases"))");
    // The refused acquisition did not consume ordinal 4. Had the high water risen to 4, the retry
    // further down would be a mismatch instead of "ok".
    EXPECT_EQ(ledger().highWaterOrdinal, 3u);
    // A replay of a held lease is no new lease.
    EXPECT_EQ(outcomeOf([&] { acquire(3, view.viewHash); }), "ok");
    // Once one is released, a new one fits.
    store->releaseViewLease(leaseIDOf(1), releaseFor(1));
    EXPECT_EQ(outcomeOf([&] { acquire(4, view.viewHash); }), "ok");

    // More active files than the listing allows fail the listing itself.
    limits.maximumLeases = 2;
    // Leases 2, 3 and 4 are active here, one more than the limit of 2. The opening throws, so the
    // fixture is left without a store.
    EXPECT_EQ(outcomeOf([&] { reopen(); }), R"(limitExceeded("directory entries"))");
}

TEST_F(ProtectedViewStoreLeasesTest, MoreTombstonesThanACompactionLeavesFailTheListing) {
    const auto view = publish({{"a.txt", "alpha"}});
    for (std::uint64_t ordinal = 1; ordinal <= 4; ++ordinal) acquire(ordinal, view.viewHash);
    for (std::uint64_t ordinal = 1; ordinal <= 4; ++ordinal) {
        store->releaseViewLease(leaseIDOf(ordinal), releaseFor(ordinal));
    }
    // One more than the limit is what a stopped compaction leaves; two more
    // is more than any listing of the released leases takes.
    limits.maximumLeaseTombstones = 3;
    // Opening compacts: the lowest ordinal is forgotten and the floor rises to 1, which leaves
    // tombstones 2, 3 and 4.
    reopen();
    EXPECT_EQ(released().size(), 3u);
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 1, 4));
    store.reset();
    // Three tombstones against a limit of 1: the listing takes at most 1 + 1 = 2, so the opening
    // fails before it can compact anything.
    limits.maximumLeaseTombstones = 1;
    EXPECT_EQ(outcomeOf([&] { reopen(); }), R"(limitExceeded("directory entries"))");
}

// Ordinal 1 has just an active file and ordinal 2 just a tombstone, so the two refusals cover both
// directories. Ordinal 3 is above both and free.
TEST_F(ProtectedViewStoreLeasesTest, TheOrdinalCheckSeesHeldAndReleasedLeases) {
    const auto view = publish({{"a.txt", "alpha"}});
    acquire(1, view.viewHash);
    acquire(2, view.viewHash);
    store->releaseViewLease(leaseIDOf(2), releaseFor(2));
    struct Case {
        std::uint64_t ordinal;
        std::string expected;
    };
    for (const auto& entry : std::vector<Case>{{1, "requestReplayMismatch"},
                                                {2, "requestReplayMismatch"},
                                                {3, "ok"}}) {
        SCOPED_TRACE(entry.ordinal);
        EXPECT_EQ(outcomeOf([&] { Internals::ensureLeaseOrdinalUnused(*store, entry.ordinal); }), entry.expected);
    }
}

// --- Release and compaction ------------------------------------------------------------------------

TEST_F(ProtectedViewStoreLeasesTest, ReleasingTurnsTheLeaseIntoATombstone) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto lease = acquire(1, view.viewHash);
    store->releaseViewLease(lease.leaseID, releaseFor(1));
    EXPECT_FALSE(isPresent(root() / activeName(lease.leaseID)));
    const fs::path file = root() / releasedName(lease.leaseID);
    EXPECT_EQ(test_support::permissionsOf(file), 0400u);
    // The tombstone carries the full lease along with the release request ID. That is what lets
    // the store tell an exact replay from a mismatch once the active file is gone.
    EXPECT_EQ(test_support::readFile(file),
              TrustedCanonical::encode(TrustedLeaseTombstone::make(lease, releaseFor(1))));
    EXPECT_EQ(store->activeLeaseCount(view.viewHash), 0);
    // A release moves neither number: the floor stays at 0 while the tombstone is kept, and the
    // high water still counts the released ordinal.
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 1));

    // A repeated release with the same request ID succeeds and changes
    // nothing; another release request ID is a mismatch.
    const auto before = snapshot(root());
    EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(lease.leaseID, releaseFor(1)); }), "ok");
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(lease.leaseID, "another release"); }),
              "requestReplayMismatch");
    // The released lease is not acquired again, nor read through.
    EXPECT_EQ(outcomeOf([&] { acquire(1, view.viewHash); }), "leaseInactive");
    // The stored fields are compared before the state is reported: the exact request learns that
    // its lease is inactive, while one with another holder gets a mismatch.
    EXPECT_EQ(outcomeOf([&] { store->acquireViewLease(requestFor(1), 1, "holder-2", view.viewHash); }),
              "requestReplayMismatch");
    EXPECT_EQ(outcomeOf([&] { store->enumerate(lease.leaseID, rootID()); }), "leaseInactive");
}

// With room for two tombstones, the third release leaves 1, 2 and 3. The lowest is dropped and the
// floor rises to 1, so the ledger ends at floor 1 and high water 3.
TEST_F(ProtectedViewStoreLeasesTest, TombstonesBeyondTheLimitAreForgottenBelowTheFloor) {
    limits.maximumLeaseTombstones = 2;
    reopen();
    const auto view = publish({{"a.txt", "alpha"}});
    for (std::uint64_t ordinal = 1; ordinal <= 3; ++ordinal) acquire(ordinal, view.viewHash);
    for (std::uint64_t ordinal = 1; ordinal <= 3; ++ordinal) {
        store->releaseViewLease(leaseIDOf(ordinal), releaseFor(ordinal));
    }

    EXPECT_EQ(released(), (std::vector<std::string>{leaseIDOf(2) + ".json", leaseIDOf(3) + ".json"}));
    EXPECT_TRUE(active().empty());
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 1, 3));

    // The forgotten lease: acquiring it is expired, releasing it again is a
    // silent success, reading through it is inactive.
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string expected;
    };
    const std::string forgotten = leaseIDOf(1);
    // Once a tombstone is gone its request IDs are gone too. Acquiring ordinal 1 is therefore
    // expired under whatever request ID, and releasing it under another request succeeds, where a
    // remembered tombstone would give a mismatch. Ordinal 9 is above the floor, so its absence is
    // proof that it was not issued.
    const std::vector<Case> cases{
        {"acquire", [&] { acquire(1, view.viewHash); }, "leaseReplayExpired"},
        {"acquire under a new request", [&] { store->acquireViewLease("new", 1, kHolder, view.viewHash); },
         "leaseReplayExpired"},
        {"release", [&] { store->releaseViewLease(forgotten, releaseFor(1)); }, "ok"},
        {"release under another request", [&] { store->releaseViewLease(forgotten, "other"); }, "ok"},
        {"read", [&] { store->read(forgotten, idOf("a.txt"), 0, 5); }, "leaseInactive"},
        {"lookup", [&] { store->lookup(forgotten, rootID(), "docs"); }, "leaseInactive"},
        {"released, still remembered", [&] { store->read(leaseIDOf(2), idOf("a.txt"), 0, 5); }, "leaseInactive"},
        {"never issued above the floor", [&] { store->releaseViewLease(leaseIDOf(9), "r"); }, "leaseNotFound"},
        {"read never issued", [&] { store->read(leaseIDOf(9), idOf("a.txt"), 0, 5); }, "leaseNotFound"},
    };
    // The releases that report "ok" are inside this comparison too: success below the floor writes
    // no tombstone and does not move the ledger.
    const auto before = snapshot(root());
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf(entry.call), entry.expected);
    }
    EXPECT_EQ(snapshot(root()), before);
}

// A lease ID at or below the floor that names no forgotten lease, while a
// held lease has its ordinal, is no lease: releasing it must not report
// success while the held lease stays active.
TEST_F(ProtectedViewStoreLeasesTest, ReleasingAnUnissuedIDAtAHeldOrdinalBelowTheFloorIsNotFound) {
    limits.maximumLeaseTombstones = 2;
    reopen();
    const auto view = publish({{"a.txt", "alpha"}});
    // Lease 1 stays held while 2, 3 and 4 are released. Two tombstones may remain, 3 and 4, so the
    // floor rises to 2, past the held lease. A floor thus does not say that everything below it
    // was released.
    for (std::uint64_t ordinal = 1; ordinal <= 4; ++ordinal) acquire(ordinal, view.viewHash);
    for (std::uint64_t ordinal = 2; ordinal <= 4; ++ordinal) {
        store->releaseViewLease(leaseIDOf(ordinal), releaseFor(ordinal));
    }
    // Asserted, not just expected, because each case below depends on which side of floor 2 its
    // ordinal falls.
    ASSERT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 2, 4));

    struct Case {
        const char* label;
        std::string leaseID;
        std::string expected;
    };
    // Ordinal 3 is above the floor, so a foreign digest there is simply not found. At ordinal 2
    // nothing is remembered and nothing is held, so a foreign digest cannot be told from the
    // forgotten lease and gets the same "ok". At ordinal 1 the held lease settles it: another
    // digest is not found.
    const std::vector<Case> cases{
        {"held ordinal, other digest", "1-" + hashOf("another digest"), "leaseNotFound"},
        {"held ordinal, other checkout", TrustedViewLease::leaseIDFor("checkout-2", requestFor(1), 1), "leaseNotFound"},
        {"remembered tombstone's ordinal, other digest", "3-" + hashOf("another digest"), "leaseNotFound"},
        {"forgotten ordinal, other digest", "2-" + hashOf("another digest"), "ok"},
        {"forgotten lease", leaseIDOf(2), "ok"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(entry.leaseID, "release-other"); }), entry.expected);
    }
    EXPECT_EQ(active(), std::vector<std::string>{leaseIDOf(1) + ".json"});
    EXPECT_EQ(store->activeLeaseCount(view.viewHash), 1);
    // The held lease still reads normally although its ordinal lies below the floor: an active
    // file counts for more than the floor does.
    EXPECT_EQ(store->lookup(leaseIDOf(1), rootID(), "docs").logicalID, idOf("docs"));
}

TEST_F(ProtectedViewStoreLeasesTest, BadReleaseArgumentsAreRefused) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto lease = acquire(1, view.viewHash);
    struct Case {
        const char* label;
        std::string leaseID;
        std::string requestID;
        std::string expected;
    };
    // The ID is parsed before any lease is searched, so a malformed one gives invalid input and a
    // well-formed unknown one leaseNotFound. A good ID with a bad release request is refused on
    // the request, and lease 1 stays active.
    const std::vector<Case> cases{
        {"malformed id", "lease-1", "r", R"(invalidInput("lease id"))"},
        {"upper-case digest", "1-" + std::string(64, 'F'), "r", R"(invalidInput("lease id digest"))"},
        {"empty release request", lease.leaseID, "", R"(invalidInput("release request id"))"},
        {"long release request", lease.leaseID, std::string(513, 'r'), R"(invalidInput("release request id"))"},
        {"never issued", leaseIDOf(7), "r", "leaseNotFound"},
    };
    const auto before = snapshot(root());
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(entry.leaseID, entry.requestID); }), entry.expected);
    }
    EXPECT_EQ(snapshot(root()), before);
    // The count checks its hash as well, so a mistyped hash does not pass for a view with no
    // leases.
    EXPECT_EQ(outcomeOf([&] { store->activeLeaseCount("ABC"); }), R"(invalidInput("view hash"))");
}

// --- While a genesis import is pending -------------------------------------------------------------

// From the claim until the acknowledgement no lease is acquired or released,
// whatever the arguments, and nothing is written; once the import is
// acknowledged, its view is leased and released as any other.
TEST_F(ProtectedViewStoreLeasesTest, WhileAGenesisImportIsPendingLeasesAreNeitherAcquiredNorReleased) {
    namespace genesis = protected_view_store_genesis_import_test_support;
    makeDirectory(tree / "staging");
    // Runs once right after the claim and once with the view published, and expects the same
    // conflict both times. Ordinal 0, the empty holder and the malformed ID would each give
    // invalid input otherwise, so the pending import must be checked before the arguments.
    const auto refuseEveryLeaseCall = [&](const std::string& viewHash) {
        struct Case {
            const char* label;
            std::function<void()> call;
        };
        const std::vector<Case> cases{
            {"acquire", [&] { acquire(1, viewHash); }},
            {"acquire with ordinal 0", [&] { acquire(0, viewHash); }},
            {"acquire with an empty holder", [&] { store->acquireViewLease(requestFor(1), 1, "", viewHash); }},
            {"acquire with a bad view hash", [&] { acquire(1, "ABC"); }},
            {"release of an ID never issued", [&] { store->releaseViewLease(leaseIDOf(1), releaseFor(1)); }},
            {"release of a malformed ID", [&] { store->releaseViewLease("lease-1", releaseFor(1)); }},
            {"release with an empty request", [&] { store->releaseViewLease(leaseIDOf(1), ""); }},
        };
        const auto before = snapshot(root());
        for (const auto& entry : cases) {
            SCOPED_TRACE(entry.label);
            EXPECT_EQ(outcomeOf(entry.call), R"(conflict("genesis import is pending"))");
        }
        EXPECT_EQ(snapshot(root()), before);
        // The high water is still 0 after the refused attempts, so ordinal 1 can be acquired once
        // the import is acknowledged.
        EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 0));
    };

    // The claim starts the pending state. The steps after it build on each other: the object is
    // imported under the claim digest, the generation is prepared from it, its view is published
    // and then bound, and the staging and the acknowledgement close the import.
    const auto claim = genesis::claimImport(*store);
    {
        SCOPED_TRACE("claimed");
        refuseEveryLeaseCall(hashOf("no view yet"));
    }
    genesis::importNotesObject(*store, claim.claimDigest);
    const auto generation = store->prepareImportedGeneration(genesis::importedInput(claim.claimDigest));
    const auto view = genesis::publishFirstView(*store, generation.generationID);
    (void)genesis::bind(*store, genesis::bindArguments(*store, claim.claimDigest, view));
    {
        // The imported view is published, so only the pending import refuses.
        SCOPED_TRACE("bound");
        refuseEveryLeaseCall(view.viewHash);
    }
    genesis::stageImported(*store, store->genesisImportedAuthorization());
    (void)store->acknowledgeGenesisImport();

    // The same ordinal and request ID that were refused twice above now succeed.
    const auto lease = acquire(1, view.viewHash);
    EXPECT_EQ(lease.viewHash, view.viewHash);
    EXPECT_EQ(store->read(lease.leaseID, idOf("notes"), 0, 100), bytesOf(genesis::kNotesText));
    store->releaseViewLease(lease.leaseID, releaseFor(1));
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 1));
    EXPECT_EQ(store->activeLeaseCount(view.viewHash), 0);
}

// --- Damaged lease area ------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreLeasesTest, ADamagedLeaseOrTombstoneFailsReconciliationAndEveryCount) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto held = acquire(1, view.viewHash);
    const auto gone = acquire(2, view.viewHash);
    store->releaseViewLease(gone.leaseID, releaseFor(2));
    // Closed before copying, so the pristine tree is a store at rest: lease 1 active, lease 2 as a
    // tombstone, high water 2.
    store.reset();
    const fs::path pristine = tree / "pristine";
    fs::copy(root(), pristine, fs::copy_options::recursive);

    // Seals an altered lease with a matching hash, so the hash check passes and the altered field
    // itself has to be caught. The ID is left as it was.
    const auto rehashed = [&](TrustedViewLease lease) {
        lease.leaseHash = lease.computedLeaseHash();
        return lease;
    };
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> damage;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"active file without .json",
         [&](const fs::path& r) { test_support::writeFile(r / "leases/active" / held.leaseID, "x", 0400); },
         R"(corruptStore("lease filename"))"},
        {"tombstone without .json",
         [&](const fs::path& r) { test_support::writeFile(r / "leases/released/stray.txt", "x", 0400); },
         R"(corruptStore("lease tombstone filename"))"},
        {"lease under another lease's name",
         [&](const fs::path& r) {
             // The file's content is untouched; it is just found under the ID of lease 3, so the
             // ID inside no longer agrees with the name.
             fs::rename(r / activeName(held.leaseID), r / activeName(leaseIDOf(3)));
         },
         R"(corruptStore("lease receipt"))"},
        {"lease of another checkout",
         [&](const fs::path& r) {
             auto lease = held;
             lease.checkoutID = "checkout-2";
             test_support::writeFile(r / activeName(held.leaseID), TrustedCanonical::encode(rehashed(lease)), 0400);
         },
         R"(corruptStore("lease receipt"))"},
        {"lease with a stale hash",
         [&](const fs::path& r) {
             auto lease = held;
             // Left without a new hash on purpose: the ID does not cover the holder, so the stale
             // hash is what gives the change away.
             lease.holderID = "holder-2";
             test_support::writeFile(r / activeName(held.leaseID), TrustedCanonical::encode(lease), 0400);
         },
         R"(corruptStore("lease receipt"))"},
        {"lease of ordinal other than its ID's",
         [&](const fs::path& r) {
             auto lease = held;
             // The lease ID still begins with "1-", so the record contradicts its own ID even
             // though its hash is right.
             lease.requestOrdinal = 7;
             test_support::writeFile(r / activeName(held.leaseID), TrustedCanonical::encode(rehashed(lease)), 0400);
         },
         R"(corruptStore("lease receipt"))"},
        {"lease of version 2",
         [&](const fs::path& r) {
             auto lease = held;
             lease.version = 2;
             test_support::writeFile(r / activeName(held.leaseID), TrustedCanonical::encode(rehashed(lease)), 0400);
         },
         R"(corruptStore("lease receipt"))"},
        {"lease of a view that is gone",
         [&](const fs::path& r) {
             auto lease = held;
             // The ID does not cover the view hash and the lease hash is recomputed, so the lease
             // is consistent in itself. The damage shows only when reconciliation goes on to read
             // the view it names.
             lease.viewHash = hashOf("missing view");
             test_support::writeFile(r / activeName(held.leaseID), TrustedCanonical::encode(rehashed(lease)), 0400);
         },
         // The view reader's own refusal of a view file that is not there.
         R"(corruptStore("invalid regular file"))"},
        {"tombstone with a stale hash",
         [&](const fs::path& r) {
             auto tombstone = TrustedLeaseTombstone::make(gone, releaseFor(2));
             // Altered after make computed the hash, so the tombstone's own hash is stale while
             // the lease inside it is intact.
             tombstone.releaseRequestID = "other";
             test_support::writeFile(r / releasedName(gone.leaseID), TrustedCanonical::encode(tombstone), 0400);
         },
         R"(corruptStore("lease tombstone"))"},
        {"tombstone of version 2",
         [&](const fs::path& r) {
             auto tombstone = TrustedLeaseTombstone::make(gone, releaseFor(2));
             tombstone.version = 2;
             // The hash is recomputed over the new version, which leaves the version as the one
             // fault.
             tombstone.tombstoneHash = tombstone.computedTombstoneHash();
             test_support::writeFile(r / releasedName(gone.leaseID), TrustedCanonical::encode(tombstone), 0400);
         },
         R"(corruptStore("lease tombstone"))"},
        {"tombstone of another lease",
         [&](const fs::path& r) {
             // A valid tombstone of lease 1 stored under the name of lease 2. The error names the
             // lease receipt, because it is the lease inside that does not belong to the file
             // name.
             const auto tombstone = TrustedLeaseTombstone::make(held, releaseFor(2));
             test_support::writeFile(r / releasedName(gone.leaseID), TrustedCanonical::encode(tombstone), 0400);
         },
         R"(corruptStore("lease receipt"))"},
        {"tombstone of another holder beside the active file",
         [&](const fs::path& r) {
             auto lease = held;
             lease.holderID = "holder-2";
             // Lease and tombstone are each valid and carry the same ID, but the holders differ.
             // Had they matched, the opening would have taken this for an interrupted release and
             // finished it; two different leases under one ID must stop it instead.
             const auto tombstone = TrustedLeaseTombstone::make(rehashed(lease), releaseFor(1));
             test_support::writeFile(r / releasedName(held.leaseID), TrustedCanonical::encode(tombstone), 0400);
         },
         R"(corruptStore("active lease tombstone mismatch"))"},
        {"writable lease file",
         [&](const fs::path& r) { ::chmod((r / activeName(held.leaseID)).c_str(), 0600); },
         R"(corruptStore("invalid immutable mode"))"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        // The tree is rebuilt for each case, as damage would otherwise pile up and an earlier
        // fault could hide a later one. File modes matter as well: a lease that came back writable
        // would fail for its mode before its content.
        fs::remove_all(root());
        fs::copy(pristine, root(), fs::copy_options::recursive);
        entry.damage(root());
        EXPECT_EQ(outcomeOf([&] { (void)open(); }), entry.expected);
    }

    // The count reads every lease too: a damaged one fails it whole.
    fs::remove_all(root());
    fs::copy(pristine, root(), fs::copy_options::recursive);
    // This opening sees the pristine files and succeeds. The damage follows while the store is
    // open, so the count and the read have to find it themselves and cannot lean on
    // reconciliation.
    reopen();
    auto lease = held;
    lease.holderID = "holder-2";
    ::chmod((root() / activeName(held.leaseID)).c_str(), 0600);
    test_support::writeFile(root() / activeName(held.leaseID), TrustedCanonical::encode(lease), 0400);
    EXPECT_EQ(outcomeOf([&] { store->activeLeaseCount(view.viewHash); }), R"(corruptStore("lease receipt"))");
    EXPECT_EQ(outcomeOf([&] { store->read(held.leaseID, idOf("a.txt"), 0, 1); }), R"(corruptStore("lease receipt"))");
}

TEST_F(ProtectedViewStoreLeasesTest, ReconciliationFinishesAReleaseAndRaisesTheHighWater) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto first = acquire(1, view.viewHash);
    const auto second = acquire(2, view.viewHash);
    store.reset();
    // A release that stopped after its tombstone, an acquisition that
    // stopped before the ledger: the ledger forgot lease 2.
    test_support::writeFile(root() / releasedName(first.leaseID),
                            TrustedCanonical::encode(TrustedLeaseTombstone::make(first, releaseFor(1))), 0400);
    // The high water is put back to 1 although lease 2 has an active file. Left that way, ordinal
    // 2 would look unused to the next request.
    test_support::writeFile(root() / "leases/ledger.json",
                            TrustedCanonical::encode(TrustedLeaseLedger::make(kCheckout, 0, 1)), 0600);

    // The opening repairs both: the active file of lease 1 goes because a matching tombstone
    // exists, and the high water rises from 1 to 2, the highest ordinal found on disk.
    reopen();
    EXPECT_EQ(active(), std::vector<std::string>{second.leaseID + ".json"});
    EXPECT_EQ(released(), std::vector<std::string>{first.leaseID + ".json"});
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 0, 2));
    EXPECT_EQ(store->activeLeaseCount(view.viewHash), 1);
    const auto before = snapshot(root());
    // Reconciling a settled store returns the same ledger and writes nothing, so it can be
    // repeated.
    EXPECT_EQ(Internals::reconcileLeaseLedger(*store), TrustedLeaseLedger::make(kCheckout, 0, 2));
    EXPECT_EQ(snapshot(root()), before);
}

// A compaction that stopped after its floor was durable left the tombstone
// the floor already covers; the next compaction removes it and keeps the floor.
TEST_F(ProtectedViewStoreLeasesTest, ACompactionStoppedAfterItsFloorIsFinishedByTheNextOne) {
    // Room for all three tombstones, so none is compacted during the releases and the floor is
    // still 0 afterwards.
    limits.maximumLeaseTombstones = 3;
    reopen();
    const auto view = publish({{"a.txt", "alpha"}});
    for (std::uint64_t ordinal = 1; ordinal <= 3; ++ordinal) acquire(ordinal, view.viewHash);
    for (std::uint64_t ordinal = 1; ordinal <= 3; ++ordinal) {
        store->releaseViewLease(leaseIDOf(ordinal), releaseFor(ordinal));
    }
    // Puts floor 1 in the ledger while the tombstone of lease 1 is still there, the state between
    // the two steps of a compaction. The floor goes first because a tombstone removed without it
    // would leave the store with no memory of that lease.
    Internals::writeLeaseLedger(*store, 1, 3);
    ASSERT_EQ(released().size(), 3u);

    // Three tombstones are one over the new limit, which a listing still accepts, so the opening
    // can compact. Removing number 1 is enough to reach 2, and the floor that already covers it
    // stays at 1.
    limits.maximumLeaseTombstones = 2;
    reopen();
    EXPECT_EQ(released(), (std::vector<std::string>{leaseIDOf(2) + ".json", leaseIDOf(3) + ".json"}));
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 1, 3));
    EXPECT_EQ(outcomeOf([&] { acquire(1, view.viewHash); }), "leaseReplayExpired");
    EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(leaseIDOf(1), releaseFor(1)); }), "ok");
    // Lease 2 still has its tombstone, so this is an exact replay, unlike lease 1 above, which
    // succeeds because the floor covers it. Neither moves the ledger.
    EXPECT_EQ(outcomeOf([&] { store->releaseViewLease(leaseIDOf(2), releaseFor(2)); }), "ok");
    EXPECT_EQ(ledger(), TrustedLeaseLedger::make(kCheckout, 1, 3));
}

// --- Lease-scoped reads -------------------------------------------------------------------------------

TEST_F(ProtectedViewStoreLeasesTest, TheLeasedTreeStaysWhileNewerViewsArePublished) {
    // Two spellings of "é" (composed, and "e" with a combining acute) are
    // distinct siblings that compare equal, so their logical IDs order them.
    const std::string composed = "\xC3\xA9";
    const std::string decomposed = "e\xCC\x81";
    // Given out of order, so the sorted listing below cannot come from the order of insertion.
    const auto view = publish(
        {{"b.txt", "beta"}, {decomposed, "decomposed"}, {"a.txt", "alpha"}, {composed, "composed"}, {"Z.txt", "zed"}});
    const auto lease = acquire(1, view.viewHash);
    // Replaces the whole of "docs": a.txt has the same ID but new content, later.txt is new and
    // the other names are gone. What follows must still show the first view.
    publish({{"a.txt", "changed"}, {"later.txt", "later"}}, "second");

    std::vector<std::string> names;
    for (const auto& record : store->enumerate(lease.leaseID, idOf("docs"))) names.push_back(record.name);
    // Which of the two IDs is smaller depends on their values, so the expected order is worked out
    // here by the same rule instead of being written down.
    const bool composedFirst = idOf(composed) < idOf(decomposed);
    // "Z.txt" comes before "a.txt", since an upper-case letter sorts ahead of the lower-case ones
    // and case is not folded.
    EXPECT_EQ(names, (std::vector<std::string>{"Z.txt", "a.txt", "b.txt", composedFirst ? composed : decomposed,
                                               composedFirst ? decomposed : composed}));

    const auto a = store->lookup(lease.leaseID, idOf("docs"), "a.txt");
    EXPECT_EQ(a.logicalID, idOf("a.txt"));
    EXPECT_EQ(a.parentLogicalID, std::optional(idOf("docs")));
    EXPECT_EQ(a.kind, TrustedNodeKind::file);
    EXPECT_EQ(a.size, 5);
    EXPECT_EQ(a.contentDigest, std::optional(hashOf("alpha")));
    // The newer view holds "changed" under this same ID, so getting "alpha" proves that the read
    // goes through the leased view. The length of 100 is cut to the 5 bytes there are.
    EXPECT_EQ(store->read(lease.leaseID, idOf("a.txt"), 0, 100), bytesOf("alpha"));
    // Names are looked up as spelled.
    EXPECT_EQ(store->lookup(lease.leaseID, idOf("docs"), decomposed).logicalID, idOf(decomposed));

    struct Case {
        const char* label;
        std::function<void()> call;
        std::string expected;
    };
    // A node ID is just looked up, so text that is no ID at all gives nodeNotFound and not invalid
    // input. A node that exists but has the wrong kind gives notDirectory or notFile, depending on
    // the call.
    const std::vector<Case> cases{
        {"name only in a newer view", [&] { store->lookup(lease.leaseID, idOf("docs"), "later.txt"); },
         "nodeNotFound"},
        {"unknown parent", [&] { store->lookup(lease.leaseID, idOf("nowhere"), "a.txt"); }, "nodeNotFound"},
        {"parent is a file", [&] { store->lookup(lease.leaseID, idOf("a.txt"), "x"); }, "notDirectory"},
        {"enumerate a file", [&] { store->enumerate(lease.leaseID, idOf("a.txt")); }, "notDirectory"},
        {"enumerate unknown", [&] { store->enumerate(lease.leaseID, "not an id"); }, "nodeNotFound"},
        {"read a directory", [&] { store->read(lease.leaseID, idOf("docs"), 0, 1); }, "notFile"},
        {"read unknown", [&] { store->read(lease.leaseID, "not an id", 0, 1); }, "nodeNotFound"},
        {"read a file only in a newer view", [&] { store->read(lease.leaseID, idOf("later.txt"), 0, 1); },
         "nodeNotFound"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf(entry.call), entry.expected);
    }
    // A directory without children gives an empty list, not an error.
    EXPECT_TRUE(store->enumerate(lease.leaseID, idOf("empty")).empty());
    std::vector<std::string> top;
    for (const auto& record : store->enumerate(lease.leaseID, rootID())) top.push_back(record.name);
    EXPECT_EQ(top, (std::vector<std::string>{"docs", "empty"}));
}

TEST_F(ProtectedViewStoreLeasesTest, ReadsReturnTheRequestedRangeOfTheLeasedContent) {
    const auto view = publish({{"a.txt", "0123456789"}});
    const auto lease = acquire(1, view.viewHash);
    struct Case {
        std::int64_t offset;
        std::int64_t length;
        std::string expected;
    };
    // The range is cut at the end of the content: offset 8 with length 100 leaves the 2 bytes
    // "89". An offset at the end (10) or past it (50), like a length of 0, gives no bytes and no
    // error.
    const std::vector<Case> cases{
        {0, 10, "0123456789"}, {0, 4, "0123"}, {3, 4, "3456"}, {8, 100, "89"},
        {9, 1, "9"},           {10, 1, ""},    {50, 5, ""},    {4, 0, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::to_string(entry.offset) + "+" + std::to_string(entry.length));
        EXPECT_EQ(store->read(lease.leaseID, idOf("a.txt"), entry.offset, entry.length), bytesOf(entry.expected));
    }
}

TEST_F(ProtectedViewStoreLeasesTest, TheReadRangeIsJudgedBeforeTheLease) {
    // One byte over the limit, paired below with a read of exactly the limit, which passes the
    // range check.
    const std::int64_t tooLong = limits.maximumReadBytes + 1;
    struct Case {
        const char* label;
        std::string leaseID;
        std::int64_t offset;
        std::int64_t length;
        std::string expected;
    };
    // No view is published and no lease exists, so each outcome shows which check came first: a
    // negative offset or length, then the length limit, then the form of the lease ID, and last
    // whether the lease exists. The largest allowed length gets through to leaseNotFound.
    const std::vector<Case> cases{
        {"negative offset, no lease", leaseIDOf(1), -1, 1, R"(invalidInput("read range"))"},
        {"negative length, no lease", leaseIDOf(1), 0, -1, R"(invalidInput("read range"))"},
        {"too long, no lease", leaseIDOf(1), 0, tooLong, R"(limitExceeded("read length"))"},
        {"too long, malformed ID", "not a lease", 0, tooLong, R"(limitExceeded("read length"))"},
        {"negative beats too long", leaseIDOf(1), -1, tooLong, R"(invalidInput("read range"))"},
        {"the largest length, no lease", leaseIDOf(1), 0, limits.maximumReadBytes, "leaseNotFound"},
        {"malformed ID", "not a lease", 0, 1, R"(invalidInput("lease id"))"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf([&] { store->read(entry.leaseID, idOf("a.txt"), entry.offset, entry.length); }),
                  entry.expected);
    }
}

// The arguments of the count and of a lease-scoped read are judged inside
// the store lock: a lock file that is not as required stops every call,
// whatever its arguments, before anything else is looked at.
TEST_F(ProtectedViewStoreLeasesTest, ALockFileNotAsRequiredStopsTheReadsBeforeTheirArguments) {
    const auto view = publish({{"a.txt", "alpha"}});
    const auto lease = acquire(1, view.viewHash);
    // Written while the store is open, so the refusals show that the lock file is examined on
    // every call and not just at opening.
    test_support::writeFile(root() / "store.lock", "x", 0600);
    // A system error name, unlike the store's own errors such as invalidInput or corruptStore.
    const std::string refused = "EIO";
    // A call with good arguments has to fail first; otherwise the table would say nothing about
    // what the lock check precedes.
    ASSERT_EQ(outcomeOf([&] { store->activeLeaseCount(view.viewHash); }), refused);
    struct Case {
        const char* label;
        std::function<void()> call;
    };
    // With a good lock file the first two would give invalid input, the third a length limit, and
    // the last three would succeed. Getting one and the same refusal from all six places the lock
    // ahead of every argument check.
    const std::vector<Case> cases{
        {"count of a bad view hash", [&] { store->activeLeaseCount("ABC"); }},
        {"read of a negative range", [&] { store->read(lease.leaseID, idOf("a.txt"), -1, 1); }},
        {"read too long", [&] { store->read(lease.leaseID, idOf("a.txt"), 0, limits.maximumReadBytes + 1); }},
        {"read", [&] { store->read(lease.leaseID, idOf("a.txt"), 0, 1); }},
        {"lookup", [&] { store->lookup(lease.leaseID, idOf("docs"), "a.txt"); }},
        {"enumerate", [&] { store->enumerate(lease.leaseID, idOf("docs")); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(outcomeOf(entry.call), refused);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_leases_tests
