// Workloads of the unified authority: its journal store deciding keyed
// decisions (with checkpoints and pruning), and the native backend composed
// over a view store and an authority store, creating files through the data
// plane as a mount adapter does.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedDecisionTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedJournalStoreTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "TestSupport/CrashLoop/CrashLoopWorkload.hpp"

namespace orvel::test_support::crash_loop {

namespace unified_workloads {

namespace tcs = trusted_core_service;
using Access = tcs::TrustedUnifiedAuthorityStoreTestAccess;

std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// ---- unified-authority-store: the enrolment, then keyed decisions

// Checkpoints every 16 records, so that kills land in checkpoints and in
// the pruning of the records they cover.
constexpr std::int64_t kInterval = 16;

fs::path unifiedRoot(const fs::path& storeFolder) { return storeFolder / "v2"; }

// Opens and recovers the store as its own opening does: recovery under the
// authority hold.
std::unique_ptr<tcs::TrustedUnifiedAuthorityStore> openUnified(const fs::path& storeFolder) {
    auto store = Access::openNonProduction(Access::configuration(unifiedRoot(storeFolder), kInterval),
                                           tcs::unified_decision_test_support::fixedClock());
    Access::withAuthorityLock(*store, "initialize", [&] { Access::recover(*store); });
    return store;
}

std::string decisionName(std::uint64_t n) { return "decision-" + std::to_string(n); }

void unifiedWork(WorkSession& session) {
    const auto store = openUnified(session.storeFolder());
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        if (n == 0) {
            // The enrolment carries no request identity: committed already
            // by a killed run, or committed now.
            if (!Access::state(*store).enrollment) {
                Access::commit(*store, tcs::unified_journal_store_test_support::enrollment(), "enroll");
            }
            session.acknowledge("enroll");
            continue;
        }
        const auto receipt = store->decide(tcs::unified_decision_test_support::keyedDecision(n));
        require(receipt.replayResult == tcs::unified_decision_test_support::okResult(),
                decisionName(n) + " was answered " + (receipt.replayResult ? receipt.replayResult->message : "nothing"));
        session.acknowledge(decisionName(n));
    }
}

void unifiedCheck(const CheckContext& context) {
    const fs::path root = unifiedRoot(context.storeFolder());
    if (!fs::exists(root / "journal")) {
        require(context.acknowledged.empty(), "the journal is gone");
        return;
    }
    const auto store = openUnified(context.storeFolder());
    require(!Access::poisoned(*store), "the recovered store is poisoned");
    const auto& state = Access::state(*store);
    const std::uint64_t acknowledged = context.acknowledged.size();
    for (std::uint64_t n = 0; n < acknowledged; ++n) {
        require(context.acknowledged[n] == (n == 0 ? std::string("enroll") : decisionName(n)),
                "acknowledgement " + std::to_string(n + 1) + " is '" + context.acknowledged[n] + "'");
    }
    require(state.enrollment.has_value() || acknowledged == 0, "the acknowledged enrolment is gone");
    // Recovery publishes nothing half-written: no temporaries stay.
    for (const auto& folder : {root, root / "journal"}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            require(!name.starts_with(".pending-") && !name.starts_with(".reservation-"),
                    "the temporary " + name + " outlived recovery");
        }
    }
    // Applied decisions are kept up to their limit, oldest dropped first:
    // the newest acknowledged ones are there.
    for (std::uint64_t n = acknowledged > 256 ? acknowledged - 256 : 1; n < acknowledged; ++n) {
        require(state.appliedDecisionHashes.contains(decisionName(n)),
                "the acknowledged " + decisionName(n) + " is not applied");
    }
    require(state.replays.size() <= 256, std::to_string(state.replays.size()) + " replies kept");
    if (acknowledged == 0) return;
    // The decision that was running is answered once: replayed exactly
    // when recovery found it committed.
    const bool committed = state.appliedDecisionHashes.contains(decisionName(acknowledged));
    const auto receipt = store->decide(tcs::unified_decision_test_support::keyedDecision(acknowledged));
    require(receipt.replayed == committed, decisionName(acknowledged) +
                                               (committed ? " was applied again" : " replayed without a record"));
    if (acknowledged > 1) {
        require(store->decide(tcs::unified_decision_test_support::keyedDecision(acknowledged - 1)).replayed,
                "the last acknowledged " + decisionName(acknowledged - 1) + " was applied again");
    }
}

// Replaces the store by a fresh one holding only the enrolment: a journal
// the store accepts, without the acknowledged decisions.
void unifiedCorrupt(const CheckContext& context) {
    fs::remove_all(unifiedRoot(context.storeFolder()));
    const auto store = openUnified(context.storeFolder());
    Access::commit(*store, tcs::unified_journal_store_test_support::enrollment(), "enroll");
}

// ---- native-authority: files created through the composed backend

namespace na = tcs::native_authority_test_support;

fs::path nativeFolder(const fs::path& storeFolder) { return storeFolder / "native"; }

// The scope of the session after operation n, acknowledged as
// "scope <n> <its eight fields>".
std::string scopeIdentity(std::uint64_t n, const trusted_ipc::TrustedXPCDataPlaneScope& scope) {
    return "scope " + std::to_string(n) + " " + scope.accountID + " " + scope.checkoutID + " " + scope.namespaceID +
           " " + scope.mountID + " " + scope.mountIncarnationID + " " + scope.leaseID + " " + scope.viewHash + " " +
           scope.generationID;
}

trusted_ipc::TrustedXPCDataPlaneScope acknowledgedScope(const std::string& line, std::uint64_t n) {
    const auto words = splitWords(line);
    require(words.size() == 10 && words[0] == "scope" && words[1] == std::to_string(n),
            "acknowledgement " + std::to_string(n + 1) + " is '" + line + "'");
    return {words[2], words[3], words[4], words[5], words[6], words[7], words[8], words[9]};
}

// Operation 0 makes the volume (a view store holding the test volume, an
// authority store enrolled on it) and mounts a session with a live lease,
// built aside and moved into place whole. Operation n > 0 creates the file
// "n-<n>" in /docs under the scope operation n - 1 answered.
void makeNativeVolume(const fs::path& storeFolder) {
    const fs::path target = nativeFolder(storeFolder);
    const fs::path building = storeFolder / ("building-" + std::to_string(::getpid()));
    for (const auto& entry : fs::directory_iterator(storeFolder)) {
        if (entry.path().filename().string().starts_with("building-")) fs::remove_all(entry.path());
    }
    na::NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    fs::create_directory(building);
    fs::permissions(building, fs::perms::owner_all);
    fs::copy(volume.stores().viewRoot(), building / "view", fs::copy_options::recursive);
    fs::copy(volume.journal().root(), building / "v2", fs::copy_options::recursive);
    for (const auto& folder : {building / "view", building / "v2", building / "v2" / "journal"}) {
        fs::permissions(folder, fs::perms::owner_all);
    }
    sync_model::DurableAtomicFile::write(scopeIdentity(0, session.scope) + "\n", building / "session", 0600);
    for (auto it = fs::recursive_directory_iterator(building); it != fs::recursive_directory_iterator(); ++it) {
        sync_model::DurableAtomicFile::synchronize(it->path());
    }
    sync_model::DurableAtomicFile::synchronize(building);
    sync_model::DurableAtomicFile::move(building, target);
}

na::NativeAuthorityAtRoots composeNative(const fs::path& storeFolder) {
    return na::composeNativeAuthorityAt(nativeFolder(storeFolder) / "view", nativeFolder(storeFolder) / "v2",
                                        [] { return na::kAuthorityNow; }, {}, {});
}

std::string nativeFileName(std::uint64_t n) { return "n-" + std::to_string(n); }

na::Request createFileRequest(const trusted_ipc::TrustedXPCDataPlaneScope& scope, std::uint64_t n) {
    const auto payload = trusted_ipc::TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedCreatePayload{
        test_support::trusted_core_test_volume::kDocsID, nativeFileName(n), trusted_ipc::TrustedVolumeNodeKind::file,
        0644});
    const std::string requestID =
        trusted_ipc::TrustedWireRequestID::minted(na::kAuthorityNow, "crash-loop-create-" + std::to_string(n))
            .rawValue();
    return na::Request(trusted_ipc::TrustedXPCDataPlane::protocolVersion,
                       std::string(trusted_ipc::TrustedXPCDataPlane::capabilitySet), na::Operation::create,
                       "session-1", tcs::unified_record_test_support::repeated('b'), requestID, 3, scope,
                       std::nullopt, std::nullopt, std::string("m-") + std::to_string(n), 0, true, payload);
}

trusted_ipc::TrustedMutationReply sendCreate(const na::NativeAuthorityAtRoots& composed,
                                             const trusted_ipc::TrustedXPCDataPlaneScope& scope, std::uint64_t n) {
    const auto reply = composed.authority->dataPlane(createFileRequest(scope, n), na::mountAdapterPeer());
    require(reply.ok(), "the create of " + nativeFileName(n) + " failed: " + reply.message());
    return trusted_ipc::TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedMutationReply>(reply.payload());
}

void nativeWork(WorkSession& session) {
    if (!fs::exists(nativeFolder(session.storeFolder()))) makeNativeVolume(session.storeFolder());
    const auto composed = composeNative(session.storeFolder());
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        if (n == 0) {
            std::ifstream in(nativeFolder(session.storeFolder()) / "session");
            std::string line;
            std::getline(in, line);
            session.acknowledge(line);
            continue;
        }
        const auto before = acknowledgedScope(session.acknowledged()[n - 1], n - 1);
        session.acknowledge(scopeIdentity(n, sendCreate(composed, before, n).scope));
    }
}

// The names in /docs of the published view, each as often as it is listed.
std::vector<std::string> docsNames(const na::NativeAuthorityAtRoots& composed) {
    const auto published = composed.store->publishedView();
    const na::Coordinate at{published.viewHash, published.generationID, published.routeHash};
    std::vector<std::string> names;
    std::optional<trusted_core::TrustedProjectionEnumerationCursor> cursor;
    do {
        const auto page = composed.view->projectionEnumerate(at, test_support::trusted_core_test_volume::kDocsID,
                                                             cursor, 1024);
        for (const auto& entry : page.entries) names.push_back(entry.name);
        cursor = page.nextCursor;
    } while (cursor);
    return names;
}

void nativeCheck(const CheckContext& context) {
    if (!fs::exists(nativeFolder(context.storeFolder()))) {
        require(context.acknowledged.empty(), "the volume is gone");
        return;
    }
    // The restarted daemon's composition recovers both stores.
    const auto composed = composeNative(context.storeFolder());
    require(composed.store->pendingProjectionCommitReceipts().empty(), "a projection commit stays pending");
    require(composed.view->pendingProjectionCandidates().empty(), "a projection candidate stays pending");
    require(composed.authority->preflightReceipt().has_value(), "the backend has no preflight receipt");
    const std::uint64_t acknowledged = context.acknowledged.size();
    if (acknowledged == 0) return;
    for (std::uint64_t n = 0; n < acknowledged; ++n) acknowledgedScope(context.acknowledged[n], n);

    const auto names = docsNames(composed);
    const auto count = [&](const std::string& name) { return std::count(names.begin(), names.end(), name); };
    for (std::uint64_t n = 1; n < acknowledged; ++n) {
        require(count(nativeFileName(n)) == 1, "the acknowledged " + nativeFileName(n) + " is listed " +
                                                   std::to_string(count(nativeFileName(n))) + " times");
    }
    const auto runningCount = count(nativeFileName(acknowledged));
    require(runningCount <= 1, "the running create is listed " + std::to_string(runningCount) + " times");
    // The running create, repeated under its scope, commits once: it
    // replays when it had committed, and the file is there once either way.
    const auto before = acknowledgedScope(context.acknowledged.back(), acknowledged - 1);
    const auto reply = composed.authority->dataPlane(createFileRequest(before, acknowledged), na::mountAdapterPeer());
    require(reply.ok(), "the running create fails when repeated: " + reply.message());
    require(reply.fields().replayed == (runningCount == 1),
            std::string("the running create ") + (runningCount == 1 ? "was performed again" : "replayed unlisted"));
    const auto after = docsNames(composed);
    require(std::count(after.begin(), after.end(), nativeFileName(acknowledged)) == 1 &&
                after.size() == names.size() + (runningCount == 1 ? 0 : 1),
            "the repeated create changed the volume other than once");
}

// Replaces the volume by a freshly made one: stores the backend composes,
// without the acknowledged files.
void nativeCorrupt(const CheckContext& context) {
    fs::remove_all(nativeFolder(context.storeFolder()));
    makeNativeVolume(context.storeFolder());
}

}  // namespace unified_workloads

std::vector<Workload> unifiedWorkloads() {
    using namespace unified_workloads;
    return {
        {"unified-authority-store", "the enrolment, then keyed decisions, checkpointed every 16 records", 100000,
         unifiedWork, unifiedCheck, unifiedCorrupt},
        {"native-authority", "a mounted volume, then files created through the backend's data plane", 900,
         nativeWork, nativeCheck, nativeCorrupt, 4000},
    };
}

}  // namespace orvel::test_support::crash_loop
