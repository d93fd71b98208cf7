/*
 * Tests how a reprojection moves through marker files in the control container while receipts are
 * gathered in the alias store of the group container. The path is request, claim, prepare, alias
 * reset, activate, stage pages, promote, complete; a token written at preparation ties the later
 * steps together. Each changing step needs the exclusive lease, and shared leases are refused
 * while the reprojection is pending. The first tests check single transitions and injected file
 * errors. The last one kills a child process at successive points and requires later rounds to
 * reach the same final state.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DurableFileTesting.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/LeaseTesting.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::sync_model::reprojection_tests {
namespace {

namespace fs = std::filesystem;
using platform::files::PosixError;
using testing::contentOf;
using test_support::ForkedChild;
using testing::LeaseContainers;
using testing::modeOf;
using testing::plantFile;
using testing::thrownBy;
using Mutation = FileProviderMutationLease;
using Refresh = ProjectionRefreshRequest;
using AliasStore = FileProviderCallbackAliasStore;
using AliasCase = FileProviderCallbackAliasError::Case;
using RequestCase = ProjectionRefreshRequestError::Case;
using Preparation = Mutation::ReprojectionPreparation;

// Both constants have the same lowercase UUID shape, so refusing kOtherToken tests a mismatch with
// the stored token, not a format error.
constexpr const char* kToken = "3f2b8c1a-9d4e-4f60-8a7b-1c2d3e4f5a6b";
constexpr const char* kOtherToken = "00000000-0000-4000-8000-000000000000";

// Builds a well-formed identifier: item('a') is "item:" followed by 64 times the letter a.
// Distinct digits give distinct receipts.
std::string item(char digit) { return "item:" + std::string(64, digit); }

// Empty when the body throws no such error, so an unexpected success fails the comparison with an
// expected case.
std::optional<RequestCase> requestErrorOf(const std::function<void()>& body) {
    auto error = thrownBy<ProjectionRefreshRequestError>(body);
    if (!error) return std::nullopt;
    return error->errorCase();
}

std::optional<AliasCase> aliasErrorOf(const std::function<void()>& body) {
    auto error = thrownBy<FileProviderCallbackAliasError>(body);
    if (!error) return std::nullopt;
    return error->errorCase();
}

// GoogleTest constructs the fixture anew for each test, so markers do not carry over between
// tests.
struct ReprojectionFixture : ::testing::Test {
    LeaseContainers containers;
    Mutation exclusive() const { return Mutation::acquireExclusive(containers.controlURL, containers.environment()); }
    std::optional<std::string> content(std::string_view marker) const { return contentOf(containers.marker(marker)); }
};

TEST_F(ReprojectionFixture, PrepareWritesANewTokenAndTheInFlightMarker) {
    // The lease is a temporary and ends with this statement, which lets the later call in this
    // test acquire the exclusive lease again.
    Preparation first = exclusive().prepareReprojection();
    EXPECT_TRUE(first.needsAliasReset);
    // Decoding returns the token unchanged only if it is well formed, so this checks the format
    // without knowing the generated value.
    EXPECT_EQ(Refresh::decodeReprojectionToken(first.token), first.token);
    EXPECT_EQ(content(Refresh::preparingName), first.token);
    EXPECT_EQ(modeOf(containers.marker(Refresh::preparingName)), 0600u);
    EXPECT_TRUE(fs::is_directory(containers.marker(Refresh::inFlightName)));
    EXPECT_FALSE(containers.hasMarker(Refresh::activeName));

    // Prepared to prepared: the same token, and the alias store is reset again.
    EXPECT_EQ(exclusive().prepareReprojection(), first);
}

// When both markers exist the active one wins: its token is returned and the other token is
// discarded.
TEST_F(ReprojectionFixture, PrepareWithAnActiveMarkerResumesItAndDropsALeftoverPreparingMarker) {
    plantFile(containers.marker(Refresh::activeName), kToken);
    plantFile(containers.marker(Refresh::preparingName), kOtherToken);
    auto lease = exclusive();
    // The false tells the caller to skip both the alias reset and the activation, as runExtension
    // does, and to go straight on to staging.
    EXPECT_EQ(lease.prepareReprojection(), (Preparation{kToken, false}));
    EXPECT_FALSE(containers.hasMarker(Refresh::preparingName));
    // The interrupted completion's in-flight marker is made again.
    EXPECT_TRUE(fs::is_directory(containers.marker(Refresh::inFlightName)));
    EXPECT_EQ(content(Refresh::activeName), kToken);
}

// The match is strict: a single trailing newline makes the marker invalid. Preparation then throws
// and leaves the file as it was, instead of replacing it with a new token.
TEST_F(ReprojectionFixture, PrepareRefusesAMarkerThatIsNotAToken) {
    for (std::string_view marker : {Refresh::preparingName, Refresh::activeName}) {
        // Separate containers for each marker, otherwise the bad preparing marker of the first
        // pass would still be there when the active one is tested.
        LeaseContainers local;
        plantFile(local.marker(marker), std::string(kToken) + "\n");
        auto lease = Mutation::acquireExclusive(local.controlURL, local.environment());
        EXPECT_EQ(requestErrorOf([&] { lease.prepareReprojection(); }), RequestCase::invalidReprojectionToken)
            << marker;
        EXPECT_EQ(contentOf(local.marker(marker)), std::string(kToken) + "\n") << marker;
    }
}

TEST_F(ReprojectionFixture, PrepareThrowsFileErrorsUnchanged) {
    auto files = testing::RecordingFileManager([](DurableFileStep step, DurableStepMoment moment, const fs::path&) {
        // Fails before the temporary file is written, so the marker can't have appeared under its
        // final name.
        if (step == DurableFileStep::writeTemporary && moment == DurableStepMoment::before) throw PosixError(ENOSPC);
    });
    auto lease = Mutation::acquireExclusive(containers.controlURL, containers.environment(files.manager()));
    // The original PosixError with its code must come through, so that a full disk is not mistaken
    // for an invalid token.
    const auto error = thrownBy<PosixError>([&] { lease.prepareReprojection(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ENOSPC);
    EXPECT_FALSE(containers.hasMarker(Refresh::preparingName));
}

TEST_F(ReprojectionFixture, Activate) {
    auto lease = exclusive();
    // Nothing has been prepared, so even a well-formed token has no marker to match.
    EXPECT_EQ(requestErrorOf([&] { lease.activateReprojection(kToken); }), RequestCase::invalidReprojectionToken);

    const Preparation prepared = lease.prepareReprojection();
    // A refused activation changes nothing: the preparing marker keeps its token and the right one
    // can still be activated.
    EXPECT_EQ(requestErrorOf([&] { lease.activateReprojection(kOtherToken); }),
              RequestCase::invalidReprojectionToken);
    EXPECT_EQ(content(Refresh::preparingName), prepared.token);
    EXPECT_FALSE(containers.hasMarker(Refresh::activeName));

    // Activation moves the token from the preparing marker to the active one; from here on staging
    // and promotion accept it.
    lease.activateReprojection(prepared.token);
    EXPECT_FALSE(containers.hasMarker(Refresh::preparingName));
    EXPECT_EQ(content(Refresh::activeName), prepared.token);
    EXPECT_EQ(Refresh::activeReprojectionToken(containers.controlURL), prepared.token);

    // Active to active: a repeated activation changes nothing, another token is refused.
    EXPECT_NO_THROW(lease.activateReprojection(prepared.token));
    EXPECT_EQ(requestErrorOf([&] { lease.activateReprojection(kOtherToken); }),
              RequestCase::invalidReprojectionToken);
    // Preparing after activation resumes the same token without a reset, so the state can't fall
    // back from active to prepared.
    EXPECT_EQ(lease.prepareReprojection(), (Preparation{prepared.token, false}));

    // A leftover preparing marker goes with a repeated activation.
    plantFile(containers.marker(Refresh::preparingName), prepared.token);
    lease.activateReprojection(prepared.token);
    EXPECT_FALSE(containers.hasMarker(Refresh::preparingName));
}

// A token that is not active yields false, which callers treat as "start another round", while bad
// arguments under the active token throw.
TEST_F(ReprojectionFixture, StagingAndPromotionChecksTheActiveTokenFirst) {
    auto lease = exclusive();
    // The other texts are empty too, yet the result is false and not malformedStore, so the token
    // check runs before argument validation. An absent active marker must also not count as equal
    // to an empty token.
    EXPECT_FALSE(lease.stageAuthoritativeReceipts({}, "", "", "", "", true, containers.groupURL));
    EXPECT_FALSE(lease.promoteAuthoritativeReceipts("", "", "", "", containers.groupURL));
    const Preparation prepared = lease.prepareReprojection();
    // Prepared is not active yet.
    EXPECT_FALSE(lease.stageAuthoritativeReceipts({{item('a'), "r1"}}, prepared.token, "scan", "gen", "anchor", true,
                                                  containers.groupURL));
    lease.activateReprojection(prepared.token);
    EXPECT_FALSE(lease.stageAuthoritativeReceipts({{item('a'), "r1"}}, kOtherToken, "scan", "gen", "anchor", true,
                                                  containers.groupURL));
    // None of the refused calls may leave a partial import behind.
    EXPECT_FALSE(AliasStore::loadStore(containers.groupURL).authoritativeImport);
}

TEST_F(ReprojectionFixture, StagingRefusesEmptyTextsAndInvalidReceiptsWithoutStagingAny) {
    auto lease = exclusive();
    const std::string token = lease.prepareReprojection().token;
    // Without an active token the cases below would return false before reaching the validation
    // they are meant to test.
    lease.activateReprojection(token);
    struct Case {
        const char* name;
        Mutation::ReceiptMap receipts;
        std::string scan, generation, anchor;
    };
    // Two cases pair a valid receipt with an invalid one. The valid one must not be stored either,
    // so the whole page has to be checked before anything is written.
    const std::vector<Case> cases = {
        {"empty scan", {{item('a'), "r1"}}, "", "gen", "anchor"},
        {"empty generation", {{item('a'), "r1"}}, "scan", "", "anchor"},
        {"empty sync anchor", {{item('a'), "r1"}}, "scan", "gen", ""},
        {"invalid identifier", {{item('a'), "r1"}, {"item:ABC", "r2"}}, "scan", "gen", "anchor"},
        {"private callback identifier", {{"__fp/fs/fileID(12)", "r1"}}, "scan", "gen", "anchor"},
        {"empty revision", {{item('a'), "r1"}, {item('b'), ""}}, "scan", "gen", "anchor"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(aliasErrorOf([&] {
                      lease.stageAuthoritativeReceipts(c.receipts, token, c.scan, c.generation, c.anchor, true,
                                                       containers.groupURL);
                  }),
                  AliasCase::malformedStore)
            << c.name;
        EXPECT_FALSE(AliasStore::loadStore(containers.groupURL).authoritativeImport) << c.name;
    }
    // Promotion applies the same rule to its own texts, here with an empty generation.
    EXPECT_EQ(aliasErrorOf([&] { lease.promoteAuthoritativeReceipts(token, "scan", "", "anchor", containers.groupURL); }),
              AliasCase::malformedStore);
    // A mount identifier is a stable identifier too.
    EXPECT_TRUE(lease.stageAuthoritativeReceipts({{"mount:Drive/notes", "r9"}}, token, "scan", "gen", "anchor", true,
                                                 containers.groupURL));
}

// Runs every step in its intended order and checks that the markers are gone, the receipts are
// promoted and shared leases are granted again.
TEST_F(ReprojectionFixture, TheWholeReprojectionPromotesTheReceiptsAndReopensMutations) {
    Refresh::request(containers.controlURL);
    ASSERT_TRUE(Refresh::claim(containers.controlURL));
    {
        // The inner scope ends this lease before the shared one is requested at the end of the
        // test.
        auto lease = exclusive();
        const Preparation prepared = lease.prepareReprojection();
        ASSERT_TRUE(prepared.needsAliasReset);
        // The reset belongs between preparation and activation. Once the token is active,
        // preparation no longer asks for a reset.
        AliasStore::reset(containers.groupURL);
        lease.activateReprojection(prepared.token);
        // A request written while the claim is in flight stays until completion.
        Refresh::request(containers.controlURL);
        // The flag true marks the first page of an import, and the false below continues it. The
        // promoted map has to hold a, b and c, so the second page adds to the first.
        EXPECT_TRUE(lease.stageAuthoritativeReceipts({{item('a'), "r1"}, {item('b'), "r2"}}, prepared.token,
                                                     "scan-1", "gen-1", "anchor-1", true, containers.groupURL));
        EXPECT_TRUE(lease.stageAuthoritativeReceipts({{item('c'), "r3"}}, prepared.token, "scan-1", "gen-1",
                                                     "anchor-1", false, containers.groupURL));
        EXPECT_TRUE(
            lease.promoteAuthoritativeReceipts(prepared.token, "scan-1", "gen-1", "anchor-1", containers.groupURL));
        // A foreign token completes nothing and leaves the gate closed. After the real completion
        // the same token is refused as well, since its active marker is gone.
        EXPECT_FALSE(lease.completeReprojection(kOtherToken));
        EXPECT_TRUE(containers.hasMarker(Refresh::activeName));
        EXPECT_TRUE(lease.completeReprojection(prepared.token));
        EXPECT_FALSE(lease.completeReprojection(prepared.token));
    }
    // The list includes the request made while the claim was in flight, which this completion has
    // to absorb.
    for (std::string_view marker : {Refresh::markerName, Refresh::inFlightName, Refresh::preparingName,
                                    Refresh::activeName}) {
        EXPECT_FALSE(containers.hasMarker(marker)) << marker;
    }
    const auto store = AliasStore::loadStore(containers.groupURL);
    // Promotion ends the import: the staged receipts move to stableReceipts and no import remains
    // open.
    EXPECT_FALSE(store.authoritativeImport);
    ASSERT_TRUE(store.stableReceipts);
    EXPECT_EQ(*store.stableReceipts,
              (std::map<std::string, std::string>{{item('a'), "r1"}, {item('b'), "r2"}, {item('c'), "r3"}}));
    EXPECT_NO_THROW(Mutation::acquireShared(containers.controlURL));
}

// Completion needs the in-flight marker as well as the active token. If the marker is missing, the
// call restores it and returns false, so the reprojection stays pending and can be completed by a
// later call.
TEST_F(ReprojectionFixture, CompletionWithoutAClaimKeepsTheReprojectionAndMakesTheClaimAgain) {
    plantFile(containers.marker(Refresh::activeName), kToken);
    auto lease = exclusive();
    EXPECT_FALSE(lease.completeReprojection(kToken));
    EXPECT_TRUE(fs::is_directory(containers.marker(Refresh::inFlightName)));
    EXPECT_EQ(content(Refresh::activeName), kToken);
}

// A failed removal must not open the gate early, so the active marker has to outlast the removal
// of the preparing one.
TEST_F(ReprojectionFixture, CompletionWhoseRemovalFailsKeepsTheActiveMarker) {
    plantFile(containers.marker(Refresh::activeName), kToken);
    plantFile(containers.marker(Refresh::preparingName), kToken);
    fs::create_directory(containers.marker(Refresh::inFlightName));
    const fs::path preparing = containers.marker(Refresh::preparingName);
    auto files = testing::RecordingFileManager([&](DurableFileStep step, DurableStepMoment moment, const fs::path& p) {
        // Limited to the preparing marker, so any other file step runs normally and the outcome
        // can be traced to this one failure.
        if (step == DurableFileStep::remove && moment == DurableStepMoment::before && p == preparing) {
            throw PosixError(EIO);
        }
    });
    {
        auto lease = Mutation::acquireExclusive(containers.controlURL, containers.environment(files.manager()));
        // The injected EIO does not escape: completion reports it as false, unlike preparation,
        // which lets file errors through.
        EXPECT_FALSE(lease.completeReprojection(kToken));
    }
    EXPECT_EQ(content(Refresh::activeName), kToken);
    EXPECT_TRUE(fs::is_directory(containers.marker(Refresh::inFlightName)));
    // The exclusive lease has already ended with its scope, so this refusal comes from the pending
    // reprojection and not from lock contention.
    const auto refused = thrownBy<FileProviderMutationLeaseError>([&] { Mutation::acquireShared(containers.controlURL); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCase(), FileProviderMutationLeaseError::Case::reprojectionPending);
}

TEST_F(ReprojectionFixture, EveryReprojectionOperationNeedsTheExclusiveLease) {
    plantFile(containers.marker(Refresh::activeName), kToken);
    fs::create_directory(containers.marker(Refresh::inFlightName));
    // The marker refuses shared leases; take one before it appears.
    fs::rename(containers.marker(Refresh::activeName), containers.temp / "aside");
    // Taken while the active marker is moved aside and kept when it returns, which gives a shared
    // lease alongside a pending reprojection.
    auto shared = Mutation::acquireShared(containers.controlURL, containers.environment());
    fs::rename(containers.temp / "aside", containers.marker(Refresh::activeName));
    EXPECT_FALSE(shared.exclusive());
    // Token, claim and receipts are all well formed, so the kind of lease is the only reason left
    // for a refusal.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"prepare", [&] { shared.prepareReprojection(); }},
        {"activate", [&] { shared.activateReprojection(kToken); }},
        {"stage",
         [&] {
             shared.stageAuthoritativeReceipts({{item('a'), "r"}}, kToken, "s", "g", "a", true, containers.groupURL);
         }},
        {"promote", [&] { shared.promoteAuthoritativeReceipts(kToken, "s", "g", "a", containers.groupURL); }},
        {"complete", [&] { shared.completeReprojection(kToken); }},
    };
    for (const auto& [name, operation] : operations) {
        const auto error = thrownBy<FileProviderMutationLeaseError>(operation);
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->errorCase(), FileProviderMutationLeaseError::Case::exclusiveLeaseRequired) << name;
    }
    // The refusal comes before any side effect: both markers and the alias store are as they were.
    EXPECT_EQ(content(Refresh::activeName), kToken);
    EXPECT_TRUE(fs::is_directory(containers.marker(Refresh::inFlightName)));
    EXPECT_FALSE(AliasStore::loadStore(containers.groupURL).authoritativeImport);
}

// ---------------------------------------------------------------------------
// A reprojection that dies at any point resumes and completes.

// Thrown (in the dying process: turned into _exit) at the chosen kill point.
struct KillPoint {};

// Counts kill points: the high-level steps of the extension's reprojection
// and every durable file step of its marker changes, before and after.
struct KillSwitch {
    // The counter starts at 0 and only grows, so -1 is not reached and the run goes through to its
    // end.
    int killAt = -1;  // never
    int reached = 0;
    void point() {
        // Compares before incrementing, so killAt 0 dies at the first point and killAt 3 at the
        // fourth. _exit skips destructors and exit handlers, so no cleanup code can tidy up the
        // state left on disk. Status 42 keeps a planned death apart from the role's own results 0
        // and 1.
        if (reached++ == killAt) ::_exit(42);
    }
};

// Only nothingToDo and completed end the work; after any of the others another round is needed.
enum class Enumeration { nothingToDo, syncAnchorExpired, reprojectionPending, completed, gateRetained };

// Two pages make it possible to die with the import half staged, which a single page could not
// show.
const std::vector<Mutation::ReceiptMap> kPages = {
    {{item('a'), "r1"}, {item('b'), "r2"}},
    {{item('c'), "r3"}},
};

// One round of the extension: the working-set change enumeration that finds
// the claim or the pending reprojection, prepares (resetting the alias store
// when needed) and activates it; then the full working-set enumeration that
// stages every page, promotes and completes.
Enumeration runExtension(const Refresh::ContainerURL& controlURL, const Refresh::ContainerURL& groupURL,
                         KillSwitch& kill) {
    // The hook ignores which step it is given and counts every call, so the marker changes add
    // kill points without being listed here.
    DurableFileManager files(trusted_durability::TrustedDurabilityBarrier::system(),
                             [&](DurableFileStep, DurableStepMoment, const fs::path&) { kill.point(); });
    const auto environment = [&] {
        // Each lease gets a fresh source with the same seed. Runs then repeat the same random
        // values, so a given killAt means the same step from one child to the next.
        return Mutation::Environment{std::make_shared<platform::crypto::SeededRandomSource>(7), files};
    };
    // Either sign is enough to continue: a claim can exist before any token does, and a
    // reprojection can be pending after its claim is gone.
    if (!Refresh::isClaimed(controlURL) && !Refresh::isReprojectionPending(controlURL)) {
        return Enumeration::nothingToDo;
    }
    {
        auto lease = Mutation::acquireExclusive(controlURL, environment());
        kill.point();
        const Preparation prepared = lease.prepareReprojection();
        kill.point();
        // Dying after the reset but before activation is harmless, because a prepared token asks
        // for the reset again. In the opposite order a death in between would leave an active
        // token, and the next round would skip the reset and keep old entries.
        if (prepared.needsAliasReset) {
            AliasStore::reset(groupURL);
            kill.point();
            lease.activateReprojection(prepared.token);
            kill.point();
        }
    }
    // The system enumerates the working set again from the start.
    const auto token = Refresh::activeReprojectionToken(controlURL);
    // Read back from disk instead of taken from the preparation, as the full enumeration is a
    // separate pass that knows only what was stored.
    if (!token) return Enumeration::syncAnchorExpired;
    for (std::size_t page = 0; page < kPages.size(); ++page) {
        // Each page takes its own lease, so the lock is free between pages. A resumed round begins
        // at page 0 again, whose true flag starts the import over.
        auto lease = Mutation::acquireExclusive(controlURL, environment());
        if (!lease.stageAuthoritativeReceipts(kPages[page], *token, "scan-1", "gen-1", "anchor-1", page == 0,
                                              groupURL)) {
            return Enumeration::reprojectionPending;
        }
        kill.point();
    }
    auto lease = Mutation::acquireExclusive(controlURL, environment());
    if (!lease.promoteAuthoritativeReceipts(*token, "scan-1", "gen-1", "anchor-1", groupURL)) {
        return Enumeration::reprojectionPending;
    }
    kill.point();
    // A false result means the markers were kept and the gate is still closed. A kill at the point
    // after this call leaves nothing to resume, even though the child did not exit normally.
    const bool completed = lease.completeReprojection(*token);
    kill.point();
    return completed ? Enumeration::completed : Enumeration::gateRetained;
}

// The dying extension: one round with the kill switch at argument 2, in the
// control and main group containers of arguments 0 and 1.
const ForkedChild::RegisterRole reprojectRole(
    "reproject", [](const ForkedChild::Channel&, const std::vector<std::string>& arguments) {
        KillSwitch kill{std::stoi(arguments.at(2))};
        // Returns 0 for a completed round and 1 for any other result. The test accepts only 42 and
        // 0, so a child that merely stops early fails it.
        return runExtension(fs::path(arguments.at(0)), fs::path(arguments.at(1)), kill) == Enumeration::completed ? 0
                                                                                                                : 1;
    });

// Tries kill points 0, 1, 2 and so on until a child gets through alive, so new steps are covered
// without maintaining a count.
TEST(Reprojection, KilledAtEveryStepItResumesAndCompletes) {
    int killAt = 0;
    for (;; ++killAt) {
        // Bounds the loop in case the child never finishes, for instance if the number of steps
        // kept growing.
        ASSERT_LT(killAt, 500) << "the reprojection never ran to its end";
        LeaseContainers containers;
        // A failed mutation asked for a refresh; the application claimed it.
        Refresh::request(containers.controlURL);
        ASSERT_TRUE(Refresh::claim(containers.controlURL));
        // Plants an entry for item f from an earlier import. It is in none of the pages, so
        // finding it in the final receipts would mean the alias reset was lost.
        AliasStore::stageAuthoritativeImport({{item('f'), "stale"}}, "t", "s", "g", "a", true, containers.groupURL);

        ForkedChild extension("reproject",
                              {containers.control.string(), containers.group.string(), std::to_string(killAt)});
        const int code = extension.wait();
        ASSERT_TRUE(code == 42 || code == 0) << "kill point " << killAt << ": exit " << code;
        const bool killed = code == 42;

        // The next enumerations resume where the dead one stopped. A run that
        // finds promotion already done ends pending; the one after completes.
        KillSwitch never;
        std::vector<Enumeration> outcomes;
        // Allows up to three rounds and stops at the first final outcome; needing more counts as a
        // failure to resume.
        for (int round = 0; round < 3; ++round) {
            const Enumeration outcome = runExtension(containers.controlURL, containers.groupURL, never);
            outcomes.push_back(outcome);
            if (outcome == Enumeration::completed || outcome == Enumeration::nothingToDo) break;
        }
        ASSERT_TRUE(outcomes.back() == Enumeration::completed || outcomes.back() == Enumeration::nothingToDo)
            << "kill point " << killAt;
        // A child that exited with 0 had completed, so the very first round here must find nothing
        // left. After a kill both endings are possible, depending on how far the child got.
        if (!killed) {
            EXPECT_EQ(outcomes.back(), Enumeration::nothingToDo);
        }

        for (std::string_view marker : {Refresh::markerName, Refresh::inFlightName, Refresh::preparingName,
                                        Refresh::activeName}) {
            EXPECT_FALSE(containers.hasMarker(marker)) << "kill point " << killAt << ": " << marker;
        }
        const auto store = AliasStore::loadStore(containers.groupURL);
        EXPECT_FALSE(store.authoritativeImport) << "kill point " << killAt;
        ASSERT_TRUE(store.stableReceipts) << "kill point " << killAt;
        // The same map is required for every kill point: all pages present, nothing doubled or
        // dropped, and no stale item f.
        EXPECT_EQ(*store.stableReceipts,
                  (std::map<std::string, std::string>{{item('a'), "r1"}, {item('b'), "r2"}, {item('c'), "r3"}}))
            << "kill point " << killAt;
        EXPECT_NO_THROW(Mutation::acquireShared(containers.controlURL)) << "kill point " << killAt;
        if (!killed) break;
    }
    // killAt now equals the number of kill points in a full run. With three points, 0, 1 and 2
    // would kill and 3 would run through, leaving 3 here.
    RecordProperty("killPoints", killAt);
    // Every step has been a kill point: the whole run has many of them.
    EXPECT_GT(killAt, 20);
}

}  // namespace
}  // namespace orvel::sync_model::reprojection_tests
