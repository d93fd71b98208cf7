#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCore/TrustedViewStoreFailpoint.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRenamePayload.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "TestSupport/TableSample.hpp"
#include "DurableFileTestSupport/TempTree.hpp"

// A create and a rename, each run in a child process that ends with _exit
// at one durable step of the journal or of the view store: after the
// restart and the coordinator's recovery, the retried request changes the
// volume exactly once or answers the committed reply, and nothing stays
// pending.
namespace orvel::trusted_core_service {
namespace native_authority_mutation_crash_tests {

using namespace native_authority_test_support;
using AuthorityFailpoint = TrustedUnifiedAuthorityFailpoint;
using ViewFailpoint = trusted_core::TrustedViewStoreFailpoint;
using ForkedChild = test_support::ForkedChild;
using trusted_ipc::TrustedXPCVolumeWireCodec;

constexpr int kStopped = 42;   // the child ended at its point
constexpr int kFinished = 7;   // the mutation completed before the point came
constexpr int kFailed = 100;   // the child could not run the mutation

// The journal's own durable steps; the lock and descriptor points only
// bracket operations and change nothing on disk.
bool isJournalStep(AuthorityFailpoint point) {
    switch (point) {
        case AuthorityFailpoint::beforeAuthorityLockAcquire:
        case AuthorityFailpoint::beforeScopedUnlock:
        case AuthorityFailpoint::beforeRootDescriptorClose:
        case AuthorityFailpoint::beforeJournalDescriptorClose:
        case AuthorityFailpoint::beforeLockDescriptorClose:
            return false;
        default:
            return true;
    }
}

// One point of one store, and how many times it is reached before the child stops.
struct CrashPoint {
    std::string store;  // "journal" or "view"
    std::string name;
    int occurrence = 0;
};

// Counts the points while armed; `stop` is the point at which the process ends.
struct CrashPointCounter {
    std::atomic<bool> armed{false};
    std::map<std::pair<std::string, std::string>, int> seen;
    std::optional<CrashPoint> stop;

    void reached(const std::string& store, const std::string& name) {
        if (!armed) return;
        const int count = ++seen[{store, name}];
        if (stop && stop->store == store && stop->name == name && stop->occurrence == count) ::_exit(kStopped);
    }
    ViewStore::FaultInjector viewFaults() {
        return [this](ViewFailpoint point) { reached("view", std::string(trusted_core::rawValue(point))); };
    }
    AuthorityStore::FaultInjector authorityFaults() {
        return [this](AuthorityFailpoint point) {
            if (isJournalStep(point)) reached("journal", std::string(text(point)));
        };
    }
};

enum class Scenario { create, rename };

Request scenarioRequest(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                        Scenario scenario) {
    if (scenario == Scenario::create) {
        return volume.request(session, Operation::create,
                              TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedCreatePayload{
                                  kDocsID, "new", trusted_ipc::TrustedVolumeNodeKind::file, 0644}),
                              "crash-create", std::nullopt, std::string("m-1"));
    }
    return volume.request(session, Operation::rename,
                          TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedRenamePayload{
                              kAlphaID, kDocsID, "alpha.txt", kRootID, "gamma.txt", std::nullopt}),
                          "crash-rename", std::nullopt, std::string("m-1"));
}

const char* decisionOf(Scenario scenario) {
    return scenario == Scenario::create ? "xpc-overlay.create-m-1" : "xpc-overlay.rename-m-1";
}

// Arguments: view root, authority root, archived request, store, point, occurrence.
const ForkedChild::RegisterRole mutationCrashRole(
    "native-authority-mutation-crash", [](const ForkedChild::Channel&, const std::vector<std::string>& args) {
        try {
            CrashPointCounter counter;
            counter.stop = CrashPoint{args.at(3), args.at(4), std::stoi(args.at(5))};
            const auto composed = composeNativeAuthorityAt(args.at(0), args.at(1), [] { return kAuthorityNow; },
                                                           counter.viewFaults(), counter.authorityFaults());
            const auto archived = test_support::readFile(args.at(2));
            const auto request = Request::unarchive(Bytes(archived.begin(), archived.end()));
            if (!request) return kFailed;
            counter.armed = true;
            static_cast<void>(composed.authority->dataPlane(*request, mountAdapterPeer()));
            return kFinished;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "mutation crash child: %s\n", error.what());
            return kFailed;
        }
    });

// Every durable point a mutation of `scenario` passes, each occurrence a row.
std::vector<CrashPoint> crashPointsOf(Scenario scenario) {
    auto counter = std::make_shared<CrashPointCounter>();
    NativeAuthorityOptions options;
    options.viewFaults = counter->viewFaults();
    options.authorityFaults = counter->authorityFaults();
    NativeAuthorityVolume volume(options);
    const auto session = volume.mountSession();
    const auto request = scenarioRequest(volume, session, scenario);
    counter->armed = true;
    EXPECT_TRUE(volume.send(session, request).ok());
    counter->armed = false;
    std::vector<CrashPoint> points;
    for (const auto& [point, count] : counter->seen) {
        for (int occurrence = 1; occurrence <= count; ++occurrence) {
            points.push_back({point.first, point.second, occurrence});
        }
    }
    return points;
}

int decisionRecords(const NativeAuthorityVolume& volume, const std::string& decisionID) {
    int count = 0;
    for (const auto& id : volume.decisionIDs()) count += id == decisionID ? 1 : 0;
    return count;
}

// The volume holds the scenario's change exactly once.
void expectChangedOnce(const NativeAuthorityVolume& volume, Scenario scenario) {
    const auto published = volume.store().publishedView();
    const Coordinate at{published.viewHash, published.generationID, published.routeHash};
    const auto& view = volume.view();
    int named = 0;
    std::optional<trusted_core::TrustedProjectionEnumerationCursor> cursor;
    const std::string& directory = scenario == Scenario::create ? kDocsID : kRootID;
    const std::string name = scenario == Scenario::create ? "new" : "gamma.txt";
    do {
        const auto page = view.projectionEnumerate(at, directory, cursor, 1024);
        for (const auto& entry : page.entries) named += entry.name == name ? 1 : 0;
        cursor = page.nextCursor;
    } while (cursor);
    EXPECT_EQ(named, 1);
    if (scenario == Scenario::rename) {
        EXPECT_EQ(view.projectionLookup(at, kRootID, "gamma.txt").logicalID, kAlphaID);
        EXPECT_THROW(static_cast<void>(view.projectionLookup(at, kDocsID, "alpha.txt")),
                     trusted_core::TrustedViewStoreError);
    }
}

void runCrashRows(Scenario scenario) {
    const auto points = test_support::sampledRows(crashPointsOf(scenario));
    ASSERT_FALSE(points.empty());
    int stopped = 0;
    for (const auto& point : points) {
        SCOPED_TRACE(point.store + " " + point.name + " #" + std::to_string(point.occurrence));
        NativeAuthorityVolume volume;
        const auto session = volume.mountSession();
        const auto request = scenarioRequest(volume, session, scenario);
        const auto archive = volume.stores().scratch("request.archive");
        const auto bytes = request.archive();
        test_support::writeFile(archive, std::string(bytes.begin(), bytes.end()));

        ForkedChild child("native-authority-mutation-crash",
                          {volume.stores().viewRoot().string(), volume.journal().root().string(), archive.string(),
                           point.store, point.name, std::to_string(point.occurrence)});
        const int status = child.wait();
        ASSERT_TRUE(status == kStopped || status == kFinished) << status;
        stopped += status == kStopped ? 1 : 0;

        // The restart recovers; nothing is left pending, and the decision
        // is in the journal at most once.
        ASSERT_NO_THROW(volume.reopen());
        EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
        EXPECT_TRUE(volume.view().pendingProjectionCandidates().empty());
        ASSERT_TRUE(volume.authority().preflightReceipt().has_value());
        const bool committed = decisionRecords(volume, decisionOf(scenario)) == 1;
        EXPECT_LE(decisionRecords(volume, decisionOf(scenario)), 1);

        // The retry: the committed reply, or the mutation performed now.
        const auto reply = volume.send(session, request);
        EXPECT_TRUE(reply.ok());
        EXPECT_EQ(reply.fields().replayed, committed);
        EXPECT_EQ(decisionRecords(volume, decisionOf(scenario)), 1);
        EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
        expectChangedOnce(volume, scenario);

        // Once more after another restart: answered, nothing changes.
        ASSERT_NO_THROW(volume.reopen());
        const auto again = volume.send(session, request);
        EXPECT_TRUE(again.fields().replayed);
        EXPECT_EQ(again.payload(), reply.payload());
        EXPECT_EQ(decisionRecords(volume, decisionOf(scenario)), 1);
        expectChangedOnce(volume, scenario);
    }
    EXPECT_GT(stopped, 0);
    ::testing::Test::RecordProperty("crashPoints", static_cast<int>(points.size()));
    ::testing::Test::RecordProperty("stopped", stopped);
}

TEST(NativeAuthorityMutationCrash, CreateInterruptedAtEveryDurableStepIsPerformedOnce) {
    runCrashRows(Scenario::create);
}

TEST(NativeAuthorityMutationCrash, RenameInterruptedAtEveryDurableStepIsPerformedOnce) {
    runCrashRows(Scenario::rename);
}

}  // namespace native_authority_mutation_crash_tests
}  // namespace orvel::trusted_core_service
