// Writes the seed corpus of fuzz_trusted_unified_decision_validation:
// decisions that pass the structural check (a bare one, an acquire with its
// stored reply, a read with its coordinate, a provisional commit, an inode
// batch, an open pin moved to a new handle) behind the byte 0, and a bound
// enrolment behind the byte 1, so the fuzzer starts from accepted inputs.
//
//   fuzz_trusted_unified_decision_validation_seeds <directory>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseReplayPayload.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"

namespace {

using namespace orvel::trusted_core_service;
using Store = TrustedUnifiedAuthorityStore;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;

// Repeats one character 64 times to fill a hash field. Callers pass only lowercase hex digits, so
// the result reads as a hex digest, and a distinct digit per role keeps the fields distinguishable
// in the JSON.
std::string hex(char c) { return std::string(64, c); }

const std::string kRequestID = "request-1700000000000-" + hex('a');

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Serves both as a seed of its own and as an input to acquire's replay key, so an edit here
// changes two seed files.
TrustedUnifiedEnrollment enrollment() {
    TrustedUnifiedEnrollment e{
        .version = 2,
        .authorityID = "authority-1",
        .accountID = "account-1",
        .checkoutID = "checkout-1",
        .namespaceID = "namespace-1",
        .namespaceDigest = hex('a'),
        .capabilityEvidenceHash = hex('b'),
        .approvalID = "approval-1",
        .mountAdapterCodeIdentity = "adapter-1",
        .cartridgeVolumeUUID = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
        .cartridgeBindingDigest = "",
        .genesisViewHash = hex('d'),
        .genesisGenerationID = hex('e'),
        .genesisRouteHash = hex('f'),
        .genesisMaximumInode = 4096,
        .genesisInodeInventoryDigest = hex('9'),
    };
    // Filled in last because it is computed from the volume UUID, the namespace digest and the
    // genesis view hash set above. A fixed literal would go stale as soon as one of those three
    // changed.
    e.cartridgeBindingDigest =
        orvel::trusted_ipc::TrustedCartridgeDescriptor::bindingHash(e.cartridgeVolumeUUID, e.namespaceDigest,
                                                                      e.genesisViewHash);
    return e;
}

TrustedUnifiedDecision bare() {
    TrustedUnifiedDecision d;
    d.decisionID = "decision-1";
    // Same value as the enrolment's genesisViewHash; the builders below start from this decision
    // and inherit it.
    d.expectedViewHash = hex('d');
    return d;
}

// Mount and lease fields are exclusive here: a mount gets the recovery identity, rebind capability
// and read-only flag, while any other kind gets a lease ID and expiry.
TrustedUnifiedLifecycleSuccessor lifecycle(Kind kind) {
    TrustedUnifiedLifecycleSuccessor l;
    l.kind = kind;
    l.mountID = "mount-1";
    l.mountIncarnationID = hex('2');
    l.peerSessionBindingHash = hex('3');
    if (kind == Kind::mount) {
        l.recoveryIdentityHash = hex('4');
        l.rebindCapability = hex('5');
        l.readOnly = false;
    } else {
        l.leaseID = "lease-1";
        l.leaseExpiresAtMilliseconds = 1700000060000;
    }
    return l;
}

TrustedUnifiedDecision acquire() {
    TrustedUnifiedDecision d = bare();
    d.lifecycles = {lifecycle(Kind::acquire)};
    // The store derives this key from the operation, request ID and enrolment, whereas read()
    // spells its key out field by field.
    d.replayKey = Store::lifecycleReplayKey("acquire", kRequestID, enrollment());
    d.replayDigest = hex('8');
    TrustedUnifiedReplayResult r;
    r.ok = true;
    r.message = "acquire-committed";
    // The reply repeats the lease ID and expiry that lifecycle() put in the acquire record, so
    // change those values together.
    r.payload = bytesOf(TrustedUnifiedCanonical::data(
        TrustedUnifiedLeaseReplayPayload{"lease-1", d.expectedViewHash, 1700000060000}));
    d.replayResult = r;
    d.replayRetention = TrustedUnifiedReplayRetention::retainedUntilAcknowledged;
    return d;
}

TrustedUnifiedDecision read() {
    TrustedUnifiedDecision d = bare();
    d.replayKey = TrustedUnifiedReplayKey{hex('7'), "handle.read", kRequestID, 1};
    d.replayDigest = hex('8');
    TrustedUnifiedReplayResult r;
    r.ok = true;
    r.message = "ok";
    // The payload is the encoded coordinate record, not the bytes a read would return.
    r.payload = bytesOf(TrustedUnifiedCanonical::data(
        TrustedUnifiedReadReplayCoordinate{hex('1'), hex('e'), "item-1", "item-1", 100, 4096, 16, hex('f')}));
    d.replayResult = r;
    d.replayRetention = TrustedUnifiedReplayRetention::recomputableRead;
    return d;
}

TrustedUnifiedDecision provisionalCommit() {
    TrustedUnifiedDecision d = bare();
    d.lifecycles = {lifecycle(Kind::mount), lifecycle(Kind::acquire)};
    // The commit repeats values from the two lifecycles above: mount-1, the hashes of 2s, 4s and
    // 3s, lease-1 and its expiry. Editing lifecycle() therefore means editing this record too.
    d.provisionalMountChanges = {TrustedUnifiedProvisionalMountChange{
        TrustedUnifiedProvisionalMountChange::Kind::commit, "provisional-1", "mount-1", hex('2'), hex('4'), hex('3'),
        hex('a'), hex('b'), "lease-1", 1700000060000, false}};
    return d;
}

TrustedUnifiedNodeBinding node(std::string logicalID, std::uint64_t inode) {
    return TrustedUnifiedNodeBinding{logicalID, inode, logicalID, 0644, 1, 2, hex('c'), hex('5')};
}

TrustedUnifiedDecision batch() {
    TrustedUnifiedDecision d = bare();
    // exact() derives the inventory digest from the nodes, so none is written by hand; it refuses
    // an empty list.
    d.inodeAllocationBatch = TrustedUnifiedInodeAllocationBatch::exact({node("item-10", 10), node("item-11", 11)});
    // The first hash differs from the expected view hash, so this seed carries a view change.
    d.nextView = TrustedUnifiedPublishedView{hex('1'), hex('e'), hex('f')};
    return d;
}

TrustedUnifiedDecision pinMove() {
    TrustedUnifiedDecision d = bare();
    // Yields the unpin at index 0 and the pin at index 1. Both name open-1 and differ only in
    // kind.
    for (const auto kind : {TrustedUnifiedOpenPinChange::Kind::unpin, TrustedUnifiedOpenPinChange::Kind::pin}) {
        TrustedUnifiedOpenPinChange change;
        change.kind = kind;
        change.openID = "open-1";
        change.mountID = "mount-1";
        change.leaseID = "lease-1";
        change.viewHash = hex('d');
        change.logicalID = change.handleID = "item-1";
        change.inode = 100;
        change.nodeMode = 0644;
        change.itemVersion = hex('6');
        d.openPinChanges.push_back(change);
    }
    // Names lease-1, the lease both pin changes use, next to lease-2, and ends with the view hash
    // the decision expects.
    d.leaseViewAdvances = {TrustedUnifiedLeaseViewAdvance{"mount-1", "lease-1", "lease-2", 1700000060000, hex('1'),
                                                          hex('d')}};
    return d;
}

// The selector goes out as one raw byte, even when it is zero, with the JSON directly behind it,
// which is the layout the fuzz target splits. Binary mode prevents newline translation, and an
// existing file of that name is replaced.
void write(const std::filesystem::path& directory, const std::string& name, char selector, const std::string& json) {
    std::ofstream(directory / name, std::ios::binary) << selector << json;
}

// A seed the check refuses would start the fuzzer off the accepted paths.
void write(const std::filesystem::path& directory, const std::string& name, const TrustedUnifiedDecision& decision) {
    try {
        // Runs before the file is opened, so a refused decision leaves no file, though seeds
        // written earlier in the run remain.
        Store::validateDecision(decision);
    } catch (const std::exception& error) {
        std::cerr << "seed " << name << " is refused: " << error.what() << "\n";
        std::exit(1);
    }
    // Zero is even, which sends the text to the target's decision branch.
    write(directory, name, '\0', TrustedUnifiedCanonical::data(decision));
}

}  // namespace

int main(int argc, char** argv) {
    // Wrong usage exits with 2, a refused seed with 1, so a calling script can tell them apart.
    if (argc != 2) {
        std::cerr << "usage: fuzz_trusted_unified_decision_validation_seeds <directory>\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    write(directory, "bare", bare());
    write(directory, "acquire", acquire());
    write(directory, "read", read());
    write(directory, "provisional-commit", provisionalCommit());
    write(directory, "batch", batch());
    write(directory, "pin-move", pinMove());
    // An enrolment takes the four-argument overload directly, which writes without running a store
    // check; the odd selector 1 picks the enrolment branch.
    write(directory, "enrollment", '\1', TrustedUnifiedCanonical::data(enrollment()));
    return 0;
}
