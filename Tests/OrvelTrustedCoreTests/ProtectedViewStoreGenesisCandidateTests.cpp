#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

// The first view of a genesis import through the authority: the base-less
// candidate of the claim's request, the authority's first decision on it
// bound to the staged relationship file, and a crash at every durable step
// of both calls, which the repeated call finishes.

namespace orvel::trusted_core::protected_view_store_genesis_candidate_tests {

namespace genesis = protected_view_store_genesis_import_test_support;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;

using test_support::TempTree;
using trusted_core::testing::openDescriptorCount;
using trusted_core::testing::outcomeOf;
using trusted_core::testing::setNoDumpFlag;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Failpoint = TrustedViewStoreFailpoint;
using Coordinate = TrustedProjectionViewCoordinate;
using Decision = TrustedProjectionAuthorityDecision;

const std::string kRelationshipName = "source-target-relationship.json";
const std::string kRelationshipText = R"({"relationship":"source-target","version":1})";
const std::string kMismatch = R"(conflict("genesis authority decision mismatch"))";
const std::string kCandidateMismatch = R"(conflict("genesis candidate mismatch"))";
const std::string kChanged = R"(corruptStore("changed genesis staging transaction"))";

using protected_view_store_test_support::coordinateOf;

// The transaction every preparation of the import's request is named by.
std::string genesisTransactionID() {
    internal::TransactionLocatorIdentity locator;
    locator.checkoutID = genesis::kGenesisCheckout;
    locator.requestID = genesis::kGenesisRequest;
    return locator.digest();
}

// The authority's first decision on a candidate, bound to `receiptHash`.
Decision genesisDecision(const TrustedPreparedProjectionCandidate& candidate, const std::string& receiptHash) {
    Decision decision;
    decision.authorityDecisionID = genesis::kGenesisRequest;
    decision.authoritySequence = 1;
    decision.authorityReceiptHash = receiptHash;
    decision.transactionID = candidate.publication.transactionID;
    decision.candidateDigest = candidate.candidateDigest;
    decision.authoritativeView = coordinateOf(candidate.publication.newView);
    decision.outcome = TrustedProjectionAuthorityOutcome::committed;
    return decision;
}

// The staged relationship file of the import, as the importer leaves it.
void stageRelationship(const Store& store, const std::string& text) {
    const fs::path transaction = genesis::stagingTransaction(store);
    makeDirectory(transaction.parent_path());
    makeDirectory(transaction);
    test_support::writeFile(transaction / kRelationshipName, text, 0400);
}

// Waits until the file-system clock has passed `time`, so that whatever
// changes an inode from now on gives it a later status-change time.
void waitForFileClockPast(const platform::files::FileTime& time) {
    for (int round = 0; round < 2000; ++round) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > time.seconds || (now.tv_sec == time.seconds && now.tv_nsec > time.nanoseconds)) return;
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    ADD_FAILURE() << "the file-system clock did not move";
}

platform::files::FileTime statusChangeTimeOf(const fs::path& path) {
    platform::files::FileStat record;
    EXPECT_EQ(platform::files::statAt(AT_FDCWD, path.c_str(), record), 0);
    return record.statusChangeTime;
}

TrustedPublishedPointer storedPointer(const fs::path& root) {
    return TrustedCanonical::decode<TrustedPublishedPointer>(test_support::readFile(root / "published-view.json"));
}

// A store with a claimed import and its imported generation sealed, the
// relationship file staged, and nothing published.
struct GenesisSeed {
    fs::path root;
    TrustedGenesisImportClaim claim;
    std::string generationID;
    std::string relationshipDigest = hashOf(kRelationshipText);
};

GenesisSeed seedGenesis(const fs::path& parent, const std::string& relationship = kRelationshipText) {
    GenesisSeed seed;
    seed.root = parent / "store";
    makeDirectory(parent);
    makeDirectory(seed.root);
    const Store store(genesis::genesisConfiguration(seed.root));
    const auto done = genesis::runImport(store, 3);
    seed.claim = done.claim;
    seed.generationID = done.generation.generationID;
    seed.relationshipDigest = hashOf(relationship);
    stageRelationship(store, relationship);
    return seed;
}

TrustedPreparedProjectionCandidate prepareOf(const Store& store, const GenesisSeed& seed) {
    return store.prepareGenesisProjectionCandidate(seed.claim.claimDigest, genesis::kGenesisTransaction,
                                                   genesis::kGenesisRequest, seed.generationID);
}

TrustedViewReceipt finalizeOf(const Store& store, const GenesisSeed& seed, const Decision& decision) {
    return store.finalizeGenesisProjection(seed.claim.claimDigest, genesis::kGenesisTransaction,
                                           genesis::kGenesisRequest, seed.relationshipDigest, decision);
}

// The end state of a finalized genesis candidate: committed, its pending
// entry gone, the first pointer on its view, and the import still open.
void expectFinalized(const Store& store, const GenesisSeed& seed, const Decision& decision) {
    const fs::path directory = seed.root / "transactions" / decision.transactionID;
    EXPECT_TRUE(isPresent(directory / "COMMITTED"));
    EXPECT_FALSE(isPresent(directory / "ABORTED"));
    EXPECT_FALSE(isPresent(seed.root / "transactions" / "pending" / decision.transactionID));
    const std::string pointerText = test_support::readFile(seed.root / "published-view.json");
    EXPECT_EQ(pointerText.find("previousViewHash"), std::string::npos) << pointerText;
    const auto pointer = storedPointer(seed.root);
    EXPECT_EQ(pointer.sequence, 1);
    EXPECT_EQ(pointer.viewHash, decision.authoritativeView.viewHash);
    EXPECT_EQ(pointer.previousViewHash, std::nullopt);
    EXPECT_EQ(store.currentView()->viewHash, decision.authoritativeView.viewHash);
    EXPECT_TRUE(Internals::validatedGenesisImportIsPending(store));
    EXPECT_TRUE(temporariesBelow(seed.root).empty());
}

class ProtectedViewStoreGenesisCandidateTest : public ::testing::Test {
protected:
    void SetUp() override {
        seed = seedGenesis(tree / "genesis");
        store.emplace(genesis::genesisConfiguration(seed.root));
    }

    fs::path stagingTransaction() const { return genesis::stagingTransaction(*store); }
    fs::path relationshipFile() const { return stagingTransaction() / kRelationshipName; }
    TrustedPreparedProjectionCandidate prepare() const { return prepareOf(*store, seed); }

    TempTree tree;
    GenesisSeed seed;
    std::optional<Store> store;
};

TEST_F(ProtectedViewStoreGenesisCandidateTest, TheFirstDecisionPublishesSequenceOneAndLeavesTheImportOpen) {
    const auto candidate = prepare();
    EXPECT_EQ(candidate.publication.transactionID, genesisTransactionID()) << "named by the request, not the claim";
    EXPECT_EQ(candidate.publication.requestID, genesis::kGenesisRequest);
    EXPECT_EQ(candidate.publication.oldViewHash, std::nullopt);
    EXPECT_EQ(candidate.publication.newView.parentViewHash, std::nullopt);
    EXPECT_EQ(candidate.publication.newView.generationID, seed.generationID);
    EXPECT_EQ(candidate.publication.newRoute.overlay.operationCount, 0);
    internal::PublicationRequestIdentity request;
    request.requestID = genesis::kGenesisRequest;
    request.targetGenerationID = seed.generationID;
    EXPECT_EQ(Internals::readTransaction(*store, candidate.publication.transactionID).requestHash, request.digest());
    EXPECT_FALSE(store->currentView().has_value());

    // The same request and target give the same candidate without writing.
    const auto before = snapshot(seed.root);
    EXPECT_EQ(prepare(), candidate);
    EXPECT_EQ(snapshot(seed.root), before);

    const Decision decision = genesisDecision(candidate, seed.relationshipDigest);
    const auto view = finalizeOf(*store, seed, decision);
    EXPECT_EQ(view, Internals::readAndVerifyView(*store, candidate.publication.newView.viewHash));
    expectFinalized(*store, seed, decision);

    // The same decision again finds everything done and changes nothing;
    // the request still replays its candidate.
    const std::string pointer = test_support::readFile(seed.root / "published-view.json");
    EXPECT_EQ(finalizeOf(*store, seed, decision), view);
    EXPECT_EQ(test_support::readFile(seed.root / "published-view.json"), pointer);
    expectFinalized(*store, seed, decision);
    EXPECT_EQ(prepare(), candidate);

    // The import then binds the published view and closes as always; the
    // genesis methods refuse from then on.
    auto arguments = genesis::bindArguments(*store, seed.claim.claimDigest, coordinateOf(view));
    arguments.relationshipEnvelopeDigest = seed.relationshipDigest;
    static_cast<void>(genesis::bind(*store, arguments));
    genesis::stageImported(*store, store->genesisImportedAuthorization());
    static_cast<void>(store->acknowledgeGenesisImport());
    EXPECT_FALSE(Internals::validatedGenesisImportIsPending(*store));
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(prepare()); }), R"(conflict("genesis import is not pending"))");
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(finalizeOf(*store, seed, decision)); }),
              R"(conflict("genesis import is not pending"))");
}

TEST_F(ProtectedViewStoreGenesisCandidateTest, APreparationMustNameTheOpenImportsClaimAndRequest) {
    std::string upper = seed.claim.claimDigest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"claim digest of 63 characters",
         [&] {
             store->prepareGenesisProjectionCandidate(seed.claim.claimDigest.substr(1), genesis::kGenesisTransaction,
                                                      genesis::kGenesisRequest, seed.generationID);
         },
         R"(invalidInput("genesis claim digest"))"},
        {"claim digest in upper case",
         [&] {
             store->prepareGenesisProjectionCandidate(upper, genesis::kGenesisTransaction, genesis::kGenesisRequest,
                                                      seed.generationID);
         },
         R"(invalidInput("genesis claim digest"))"},
        {"another claim's digest",
         [&] {
             store->prepareGenesisProjectionCandidate(hashOf("other claim"), genesis::kGenesisTransaction,
                                                      genesis::kGenesisRequest, seed.generationID);
         },
         R"(conflict("genesis claim mismatch"))"},
        {"another staging transaction",
         [&] {
             store->prepareGenesisProjectionCandidate(seed.claim.claimDigest, "genesis-transaction-2",
                                                      genesis::kGenesisRequest, seed.generationID);
         },
         R"(conflict("genesis request mismatch"))"},
        {"another request",
         [&] {
             store->prepareGenesisProjectionCandidate(seed.claim.claimDigest, genesis::kGenesisTransaction,
                                                      "genesis-request-2", seed.generationID);
         },
         R"(conflict("genesis request mismatch"))"},
        {"the ordinary preparation inside the import",
         [&] { store->prepareProjectionCandidate(genesis::kGenesisRequest, std::nullopt, seed.generationID); },
         R"(conflict("genesis import is pending"))"},
    };
    const auto before = snapshot(seed.root);
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf(c.call), c.expected) << c.label;
        EXPECT_EQ(snapshot(seed.root), before) << c.label << ": nothing is written";
    }

    // Outside an import neither method runs.
    makeDirectory(tree / "plain" / "store");
    const Store plain(genesis::genesisConfiguration(tree / "plain" / "store"));
    const auto candidate = prepare();
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(prepareOf(plain, seed)); }),
              R"(conflict("genesis import is not pending"))");
    EXPECT_EQ(outcomeOf([&] {
                  static_cast<void>(finalizeOf(plain, seed, genesisDecision(candidate, seed.relationshipDigest)));
              }),
              R"(conflict("genesis import is not pending"))");
}

// Every refusal of the finalization comes before its first write. A decision
// that does not fit the claim, the request or the digest is refused before
// the staged file is even opened: those rows run with the file removed.
TEST_F(ProtectedViewStoreGenesisCandidateTest, AFinalizationThatDoesNotMatchWritesNothing) {
    const auto candidate = prepare();
    const Decision good = genesisDecision(candidate, seed.relationshipDigest);
    // A prepared publication of another request, without a base, on the
    // candidate's own view and route.
    const auto foreign =
        Internals::persistPreparedTransaction(*store, TrustedTransactionKind::publication, "other-request",
                                              hashOf("other-request"), std::nullopt, candidate.publication.newView,
                                              candidate.publication.newRoute, std::nullopt);
    const std::string foreignDigest =
        projectionCandidateDigest(foreign, candidate.publication.newView, candidate.publication.newRoute);
    // A view that verifies but is not the candidate's.
    const auto otherView = Internals::persistView(*store, seed.generationID, candidate.publication.newRoute,
                                                  candidate.publication.newView.viewHash);

    struct Arguments {
        std::string claimDigest;
        std::string transactionID = genesis::kGenesisTransaction;
        std::string requestID = genesis::kGenesisRequest;
        std::string relationshipDigest;
        Decision decision;
    };
    struct Case {
        const char* label;
        std::function<void(Arguments&)> change;
        std::string expected;
        bool withoutRelationship = false;
        bool needsRoot = false;
    };
    const fs::path t = stagingTransaction();
    const fs::path r = relationshipFile();
    const std::vector<Case> cases = {
        {"authority sequence 2", [](Arguments& a) { a.decision.authoritySequence = 2; }, kMismatch, true},
        {"authority sequence 0", [](Arguments& a) { a.decision.authoritySequence = 0; }, kMismatch, true},
        {"decision ID other than the request", [](Arguments& a) { a.decision.authorityDecisionID = "decision-1"; },
         kMismatch, true},
        {"an expected view", [&](Arguments& a) { a.decision.expectedView = good.authoritativeView; }, kMismatch,
         true},
        {"an aborted decision", [](Arguments& a) { a.decision.outcome = TrustedProjectionAuthorityOutcome::aborted; },
         kMismatch, true},
        {"receipt hash other than the relationship digest",
         [](Arguments& a) { a.decision.authorityReceiptHash = hashOf("other receipt"); }, kMismatch, true},
        {"another staging transaction", [](Arguments& a) { a.transactionID = "genesis-transaction-2"; }, kMismatch,
         true},
        {"another request, decided as such",
         [](Arguments& a) {
             a.requestID = "genesis-request-2";
             a.decision.authorityDecisionID = "genesis-request-2";
         },
         kMismatch, true},
        {"claim digest malformed", [](Arguments& a) { a.claimDigest = "claim"; },
         R"(invalidInput("genesis claim digest"))", true},
        {"another claim", [](Arguments& a) { a.claimDigest = hashOf("other claim"); },
         R"(conflict("genesis claim mismatch"))", true},
        {"relationship digest malformed",
         [](Arguments& a) {
             a.relationshipDigest = "RELATIONSHIP";
             a.decision.authorityReceiptHash = "RELATIONSHIP";
         },
         R"(invalidInput("migration relationship digest"))", true},
        {"relationship file changed by one byte",
         [&](Arguments&) {
             std::string changed = kRelationshipText;
             changed.back() = ']';
             ::unlink(r.c_str());
             test_support::writeFile(r, changed, 0400);
         },
         R"(conflict("genesis relationship envelope mismatch"))"},
        {"relationship digest of other bytes, decided as such",
         [](Arguments& a) {
             a.relationshipDigest = hashOf("other relationship");
             a.decision.authorityReceiptHash = a.relationshipDigest;
         },
         R"(conflict("genesis relationship envelope mismatch"))"},
        {"relationship file absent", [](Arguments&) {}, R"(conflict("genesis relationship is not durable"))", true},
        {"relationship file a symbolic link",
         [&](Arguments&) {
             fs::rename(r, t / "relationship.real");
             fs::create_symlink("relationship.real", r);
         },
         R"(conflict("genesis relationship is not durable"))"},
        {"relationship file of mode 0600", [&](Arguments&) { ::chmod(r.c_str(), 0600); },
         R"(corruptStore("invalid immutable descriptor"))"},
        {"relationship file a FIFO",
         [&](Arguments&) {
             fs::remove(r);
             ASSERT_EQ(::mkfifo(r.c_str(), 0400), 0);
         },
         R"(corruptStore("invalid immutable descriptor"))"},
        {"relationship file a directory",
         [&](Arguments&) {
             fs::remove(r);
             makeDirectory(r);
         },
         R"(corruptStore("invalid immutable descriptor"))"},
        {"relationship file with two links", [&](Arguments&) { fs::create_hard_link(r, t / "relationship.second"); },
         R"(corruptStore("invalid immutable descriptor"))"},
        {"relationship file with an ACL",
         [&](Arguments&) {
             ASSERT_EQ(test_support::addExtendedAcl(r), 0);
             ::chmod(r.c_str(), 0400);
         },
         R"(corruptStore("authority ACL"))"},
        {"staging transaction absent", [&](Arguments&) { fs::remove_all(t); },
         R"(corruptStore("missing genesis staging transaction"))"},
        {"staging transaction a symbolic link",
         [&](Arguments&) {
             fs::rename(t, t.parent_path() / "elsewhere");
             fs::create_symlink("elsewhere", t);
         },
         R"(corruptStore("missing genesis staging transaction"))"},
        {"staging transaction of mode 0750", [&](Arguments&) { ::chmod(t.c_str(), 0750); },
         R"(corruptStore("genesis staging transaction"))"},
        {"staging transaction with an ACL",
         [&](Arguments&) {
             ASSERT_EQ(test_support::addExtendedAcl(t), 0);
             ::chmod(t.c_str(), 0700);
         },
         R"(corruptStore("authority ACL"))"},
        {"staging transaction with an inode flag", [&](Arguments&) { ASSERT_TRUE(setNoDumpFlag(t)); },
         R"(corruptStore("genesis staging transaction"))"},
        {"relationship file with an inode flag", [&](Arguments&) { ASSERT_TRUE(setNoDumpFlag(r)); },
         R"(corruptStore("invalid immutable descriptor"))"},
        {"staging transaction with an attribute",
         [&](Arguments&) { ASSERT_EQ(test_support::setAttribute(t, "user.origin", "x"), 0); }, "EIO"},
        {"staging transaction of another owner", [&](Arguments&) { ASSERT_EQ(::chown(t.c_str(), 65534, 0), 0); },
         R"(corruptStore("genesis staging transaction"))", false, true},
        {"relationship file of another group", [&](Arguments&) { ASSERT_EQ(::chown(r.c_str(), 0, 65534), 0); },
         R"(corruptStore("invalid immutable descriptor"))", false, true},
        {"another candidate digest", [](Arguments& a) { a.decision.candidateDigest = hashOf("other candidate"); },
         kCandidateMismatch},
        {"a publication of another request",
         [&](Arguments& a) {
             a.decision.transactionID = foreign.transactionID;
             a.decision.candidateDigest = foreignDigest;
         },
         kCandidateMismatch},
        {"an authoritative view other than the candidate's",
         [&](Arguments& a) { a.decision.authoritativeView = coordinateOf(otherView); },
         R"(conflict("projection authority candidate mismatch"))"},
        {"a transaction that does not exist", [](Arguments& a) { a.decision.transactionID = hashOf("absent"); },
         "transactionNotFound"},
        // Transactions are named by digests: an ID of another shape names
        // none, whatever lies at the path it spells.
        {"a transaction ID that is a path", [](Arguments& a) { a.decision.transactionID = "../../genesis"; },
         "transactionNotFound"},
        {"a transaction ID that is no digest", [](Arguments& a) { a.decision.transactionID = "missing-transaction"; },
         "transactionNotFound"},
        {"the pending index's name", [](Arguments& a) { a.decision.transactionID = "pending"; },
         "transactionNotFound"},
        {"the transaction's ID in upper case",
         [&](Arguments& a) {
             for (auto& c : a.decision.transactionID) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
         },
         "transactionNotFound"},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !test_support::runningAsRoot()) continue;
        fs::remove_all(t);
        fs::remove_all(t.parent_path() / "elsewhere");
        stageRelationship(*store, kRelationshipText);
        Arguments arguments{seed.claim.claimDigest, genesis::kGenesisTransaction, genesis::kGenesisRequest,
                            seed.relationshipDigest, good};
        if (c.withoutRelationship) fs::remove(r);
        c.change(arguments);
        const auto before = snapshot(seed.root);
        EXPECT_EQ(outcomeOf([&] {
                      static_cast<void>(store->finalizeGenesisProjection(arguments.claimDigest, arguments.transactionID,
                                                                         arguments.requestID,
                                                                         arguments.relationshipDigest,
                                                                         arguments.decision));
                  }),
                  c.expected)
            << c.label;
        EXPECT_EQ(snapshot(seed.root), before) << c.label << ": nothing is written";
        EXPECT_FALSE(store->currentView().has_value()) << c.label;
        ::chmod(t.c_str(), 0700);
    }

    fs::remove_all(t);
    stageRelationship(*store, kRelationshipText);
    EXPECT_EQ(outcomeOf([&] { static_cast<void>(finalizeOf(*store, seed, good)); }), "ok");
    expectFinalized(*store, seed, good);
}

// The relationship file is read whole up to 524288 bytes; a byte more is
// refused by the bounded read, and the decision bound to it is not applied.
TEST_F(ProtectedViewStoreGenesisCandidateTest, TheRelationshipFileIsReadUpToItsBound) {
    const auto candidate = prepare();
    const std::string largest(524288, 'r');
    const std::string tooLarge(524289, 'r');

    stageRelationship(*store, tooLarge);
    const auto before = snapshot(seed.root);
    EXPECT_EQ(outcomeOf([&] { Internals::readExpectedGenesisRelationshipData(*store, seed.claim); }),
              R"(corruptStore("invalid immutable descriptor"))");
    EXPECT_EQ(outcomeOf([&] {
                  store->finalizeGenesisProjection(seed.claim.claimDigest, genesis::kGenesisTransaction,
                                                   genesis::kGenesisRequest, hashOf(tooLarge),
                                                   genesisDecision(candidate, hashOf(tooLarge)));
              }),
              R"(corruptStore("invalid immutable descriptor"))");
    EXPECT_EQ(snapshot(seed.root), before);

    ::unlink(relationshipFile().c_str());
    stageRelationship(*store, largest);
    const Bytes read = Internals::readExpectedGenesisRelationshipData(*store, seed.claim);
    EXPECT_EQ(std::string(read.begin(), read.end()), largest);
    const Decision decision = genesisDecision(candidate, hashOf(largest));
    EXPECT_EQ(outcomeOf([&] {
                  store->finalizeGenesisProjection(seed.claim.claimDigest, genesis::kGenesisTransaction,
                                                   genesis::kGenesisRequest, hashOf(largest), decision);
              }),
              "ok");
    expectFinalized(*store, seed, decision);
}

// The staging transaction directory stays open by descriptor while its file
// is read; another directory put in its place meanwhile voids the read.
TEST_F(ProtectedViewStoreGenesisCandidateTest, AStagingDirectoryReplacedWhileTheFileIsReadIsRefused) {
    ASSERT_EQ(outcomeOf([&] { Internals::readExpectedGenesisRelationshipData(*store, seed.claim); }), "ok");
    const std::size_t descriptors = openDescriptorCount();
    const fs::path t = stagingTransaction();
    const fs::path staging = t.parent_path();
    // An identical directory beside the staged one, ready to take its place.
    const auto prepareReplacement = [&] {
        makeDirectory(staging / "replacement");
        test_support::writeFile(staging / "replacement" / kRelationshipName, kRelationshipText, 0400);
        waitForFileClockPast(statusChangeTimeOf(t));
    };
    struct Case {
        const char* label;
        std::function<void()> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nothing changes", [] {}, "ok"},
        {"an identical directory renamed over it",
         [&] {
             prepareReplacement();
             fs::rename(t, staging / "aside");
             fs::rename(staging / "replacement", t);
         },
         kChanged},
        {"exchanged with an identical directory",
         [&] {
             prepareReplacement();
             ASSERT_EQ(platform::files::renameExchange(AT_FDCWD, (staging / "replacement").c_str(), AT_FDCWD,
                                                       t.c_str()),
                       0);
         },
         kChanged},
        {"moved away and back",
         [&] {
             waitForFileClockPast(statusChangeTimeOf(t));
             fs::rename(t, staging / "aside");
             fs::rename(staging / "aside", t);
         },
         kChanged},
        // Only the staging authority's final revalidation sees the chain
        // above the staging root.
        {"the staging root's parent loosened", [&] { ::chmod(staging.parent_path().c_str(), 0750); },
         R"(corruptStore("genesis staging ancestry"))"},
    };
    for (const auto& c : cases) {
        fs::remove_all(t);
        fs::remove_all(staging / "aside");
        fs::remove_all(staging / "replacement");
        stageRelationship(*store, kRelationshipText);
        EXPECT_EQ(outcomeOf([&] { Internals::readExpectedGenesisRelationshipData(*store, seed.claim, c.change); }),
                  c.expected)
            << c.label;
        EXPECT_EQ(openDescriptorCount(), descriptors) << c.label << ": every descriptor opened is closed";
        ::chmod(staging.parent_path().c_str(), 0700);
    }
    EXPECT_EQ(outcomeOf([&] { Internals::readExpectedGenesisRelationshipData(*store, seed.claim); }), "ok");
}

// A claim's transaction ID is only a token; below the staging root it must
// be one path component, or the reader would open a directory outside the
// staging area. Such an ID is refused before anything is opened, even with
// a relationship file lying where it leads.
TEST_F(ProtectedViewStoreGenesisCandidateTest, AStagingTransactionThatIsNoPathComponentIsRefusedBeforeItIsOpened) {
    const fs::path staging = stagingTransaction().parent_path();
    test_support::writeFile(staging.parent_path() / kRelationshipName, kRelationshipText, 0400);
    makeDirectory(staging / "a");
    test_support::writeFile(staging / "a" / kRelationshipName, kRelationshipText, 0400);
    const auto claimOf = [](const std::string& transactionID) {
        return TrustedGenesisImportClaim::make(genesis::kGenesisCheckout, transactionID, genesis::kGenesisRequest,
                                               hashOf("source authorization"), hashOf("source inventory"), 2,
                                               hashOf("source metadata"), 2);
    };
    const std::vector<std::string> ids = {"..", ".", "a/.", "../staging/a", "txn 1", std::string(129, 'a')};
    for (const auto& id : ids) {
        EXPECT_EQ(outcomeOf([&] { Internals::readExpectedGenesisRelationshipData(*store, claimOf(id)); }),
                  R"(invalidInput("genesis staging transaction"))")
            << id;
    }
    EXPECT_EQ(Internals::retainedGenesisStagingAuthority(*store), nullptr) << "the staging area was not opened";
    EXPECT_EQ(outcomeOf([&] { Internals::readExpectedGenesisRelationshipData(*store, claimOf("a")); }), "ok");
}

// The TrustedCore store has no staging area, so it has no relationship file
// to read.
TEST(ProtectedViewStoreGenesisCandidateProductionTest, AStoreWithoutStagingAreaHasNoRelationship) {
    if (!test_support::runningAsRoot()) GTEST_SKIP() << "the production stores need euid 0";
    TempTree tree;
    const genesis::ProductionGenesisMachine production(tree / "system");
    const Store store = Store::production(genesis::kGenesisCheckout, TrustedViewStoreLimits::production(),
                                          production.machine());
    ASSERT_FALSE(store.genesisStagingRoot().has_value());
    const auto claim = TrustedGenesisImportClaim::make(genesis::kGenesisCheckout, genesis::kGenesisTransaction,
                                                       genesis::kGenesisRequest, hashOf("source authorization"),
                                                       hashOf("source inventory"), 2, hashOf("source metadata"), 2);
    const auto before = snapshot(production.system);
    EXPECT_EQ(outcomeOf([&] { Internals::readExpectedGenesisRelationshipData(store, claim); }), "unsupportedStore");
    EXPECT_EQ(snapshot(production.system), before);
}

// --- Crashes ---------------------------------------------------------------------------------

// Runs `call` on a store of the seed in a forked child that _exits at the
// first failpoint `stopsAt` accepts, given the point and how many passed
// before it, after writing the point's name to `reached`.
void crashInChild(const GenesisSeed& seed, const fs::path& reached,
                  const std::function<bool(Failpoint, std::size_t)>& stopsAt,
                  const std::function<void(const Store&)>& call) {
    const int status = test_support::runInCrashingChild([&] {
        std::size_t passed = 0;
        const Store store(genesis::genesisConfiguration(seed.root, [&](Failpoint point) {
            if (!stopsAt(point, passed++)) return;
            test_support::writeFile(reached, std::string(rawValue(point)));
            ::_exit(test_support::kCrashedStatus);
        }));
        call(store);
    });
    ASSERT_EQ(status, test_support::kCrashedStatus);
}

enum class Call { prepare, finalize };

struct CrashRow {
    Call call;
    Failpoint point;
    const char* what;
};

// The durable steps of both calls, each call's in the order it passes them.
const std::vector<CrashRow>& crashRows() {
    static const std::vector<CrashRow> rows{
        {Call::prepare, Failpoint::beforeImmutableWrite, "overlay events"},
        {Call::prepare, Failpoint::afterOverlayWALDurable, "overlay events"},
        {Call::prepare, Failpoint::beforeImmutableWrite, "overlay checkpoint"},
        {Call::prepare, Failpoint::afterOverlayCheckpointDurable, "overlay seal"},
        {Call::prepare, Failpoint::beforeImmutableWrite, "route"},
        {Call::prepare, Failpoint::beforeImmutableWrite, "view"},
        {Call::prepare, Failpoint::beforeImmutableWrite, "pending entry"},
        {Call::prepare, Failpoint::afterPendingTransactionDurable, "pending entry"},
        {Call::prepare, Failpoint::beforeImmutableWrite, "transaction record"},
        {Call::prepare, Failpoint::afterTransactionRecordDurable, "transaction record"},
        {Call::prepare, Failpoint::afterPreparedTransactionDurable, "transaction marker"},
        {Call::finalize, Failpoint::afterCommittedMarkerDurable, "commit marker"},
        {Call::finalize, Failpoint::beforePublishedPointerReplace, "pointer"},
        {Call::finalize, Failpoint::afterMutableStateTemporaryDurable, "pointer"},
        {Call::finalize, Failpoint::afterPublishedPointerDurable, "pointer"},
    };
    return rows;
}

// The position of a row among its call's steps.
std::size_t stepIndex(std::size_t row) {
    std::size_t index = 0;
    for (std::size_t earlier = 0; earlier < row; ++earlier) {
        if (crashRows()[earlier].call == crashRows()[row].call) ++index;
    }
    return index;
}

std::vector<Failpoint> pointsOf(Call call) {
    std::vector<Failpoint> points;
    for (const auto& row : crashRows()) {
        if (row.call == call) points.push_back(row.point);
    }
    return points;
}

TEST(ProtectedViewStoreGenesisCandidateCrashTest, BothCallsPassTheListedFailpointsInOrder) {
    TempTree tree;
    const GenesisSeed seed = seedGenesis(tree / "clean");
    std::vector<Failpoint> passed;
    const Store store(
        genesis::genesisConfiguration(seed.root, [&passed](Failpoint point) { passed.push_back(point); }));
    const auto candidate = prepareOf(store, seed);
    EXPECT_EQ(passed, pointsOf(Call::prepare));
    passed.clear();
    static_cast<void>(prepareOf(store, seed));
    EXPECT_TRUE(passed.empty()) << "a replay passes none";
    static_cast<void>(finalizeOf(store, seed, genesisDecision(candidate, seed.relationshipDigest)));
    EXPECT_EQ(passed, pointsOf(Call::finalize));
}

// A forked child runs the call and _exits at one failpoint; the parent
// reopens the store and repeats the call, which replays or completes, then
// goes on with the import's road to the first published view.
TEST(ProtectedViewStoreGenesisCandidateCrashTest, ACrashAtEveryStepIsFinishedByRepeatingTheCall) {
    TempTree tree;
    for (std::size_t index = 0; index < crashRows().size(); ++index) {
        const CrashRow& row = crashRows()[index];
        const std::size_t crashAt = stepIndex(index);
        const std::string label = std::string(row.call == Call::prepare ? "prepare" : "finalize") + " at " +
                                  std::string(rawValue(row.point)) + " (" + row.what + ")";
        SCOPED_TRACE(label);
        const GenesisSeed seed = seedGenesis(tree / ("crash-" + std::to_string(index)));
        const fs::path reached = tree / ("reached-" + std::to_string(index));
        std::optional<TrustedPreparedProjectionCandidate> prepared;
        if (row.call == Call::finalize) {
            const Store store(genesis::genesisConfiguration(seed.root));
            prepared = prepareOf(store, seed);
        }

        crashInChild(
            seed, reached, [&](Failpoint, std::size_t passed) { return passed == crashAt; },
            [&](const Store& store) {
                if (row.call == Call::prepare) {
                    static_cast<void>(prepareOf(store, seed));
                } else {
                    static_cast<void>(finalizeOf(store, seed, genesisDecision(*prepared, seed.relationshipDigest)));
                }
            });
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        EXPECT_EQ(test_support::readFile(reached), std::string(rawValue(row.point)));

        const Store store(genesis::genesisConfiguration(seed.root));
        EXPECT_TRUE(temporariesBelow(seed.root).empty()) << "the open sweeps what the crash left";
        TrustedPreparedProjectionCandidate candidate;
        if (row.call == Call::prepare) {
            ASSERT_EQ(outcomeOf([&] { candidate = prepareOf(store, seed); }), "ok");
            const auto before = snapshot(seed.root);
            EXPECT_EQ(prepareOf(store, seed), candidate) << "and the next one replays";
            EXPECT_EQ(snapshot(seed.root), before);
            const auto listed = store.pendingProjectionCandidates();
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].candidateDigest, candidate.candidateDigest);
            EXPECT_EQ(listed[0].oldView, std::nullopt);
        } else {
            candidate = *prepared;
        }
        const Decision decision = genesisDecision(candidate, seed.relationshipDigest);
        ASSERT_EQ(outcomeOf([&] { static_cast<void>(finalizeOf(store, seed, decision)); }), "ok");
        expectFinalized(store, seed, decision);
        const std::string pointer = test_support::readFile(seed.root / "published-view.json");
        ASSERT_EQ(outcomeOf([&] { static_cast<void>(finalizeOf(store, seed, decision)); }), "ok");
        EXPECT_EQ(test_support::readFile(seed.root / "published-view.json"), pointer);
        EXPECT_EQ(store.verifyProjection(decision.authoritativeView).verifiedObjectCount, 1);
    }
}

// A crash left the candidate's record without "PREPARED"; the retry removes
// it first, and a crash during that removal is finished by the next retry.
TEST(ProtectedViewStoreGenesisCandidateCrashTest, ACrashWhileAnInterruptedPreparationIsRemovedIsFinishedToo) {
    TempTree tree;
    const std::vector<Failpoint> points = {Failpoint::afterUnpreparedPendingRemoved,
                                           Failpoint::afterUnpreparedRecordRemoved,
                                           Failpoint::afterUnpreparedDirectoryRemoved};
    for (std::size_t index = 0; index < points.size(); ++index) {
        SCOPED_TRACE(std::string(rawValue(points[index])));
        const GenesisSeed seed = seedGenesis(tree / ("crash-" + std::to_string(index)));
        const fs::path reached = tree / ("reached-" + std::to_string(index));
        const auto prepare = [&](const Store& store) { static_cast<void>(prepareOf(store, seed)); };
        const auto atRecord = [](Failpoint point, std::size_t) {
            return point == Failpoint::afterTransactionRecordDurable;
        };
        crashInChild(seed, reached, atRecord, prepare);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const fs::path directory = seed.root / "transactions" / genesisTransactionID();
        ASSERT_TRUE(isPresent(directory / "record.json"));
        ASSERT_FALSE(isPresent(directory / "PREPARED"));

        crashInChild(
            seed, reached, [&](Failpoint point, std::size_t) { return point == points[index]; }, prepare);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        EXPECT_EQ(test_support::readFile(reached), std::string(rawValue(points[index])));

        const Store store(genesis::genesisConfiguration(seed.root));
        TrustedPreparedProjectionCandidate candidate;
        ASSERT_EQ(outcomeOf([&] { candidate = prepareOf(store, seed); }), "ok");
        ASSERT_EQ(store.pendingProjectionCandidates().size(), 1u);
        const Decision decision = genesisDecision(candidate, seed.relationshipDigest);
        ASSERT_EQ(outcomeOf([&] { static_cast<void>(finalizeOf(store, seed, decision)); }), "ok");
        expectFinalized(store, seed, decision);
    }
}

}  // namespace orvel::trusted_core::protected_view_store_genesis_candidate_tests
