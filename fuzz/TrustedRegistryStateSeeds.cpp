// Writes registry states that hold release fences and scoped resources into
// the seed corpus of the registry state target, each as its first state
// selector and the state's canonical bytes, so the seeds pass the store's
// canonical check and the registry's state validation and the fuzzer starts
// from states whose maps, receipts and chain agree:
//   fences            a fence of each lifecycle (released, abandoned, held);
//   resources         the same with a mount, a lease, an open pin "a:b" and
//                     a replay bound, the mount bound twice, the lease retired;
//   switched          the held fence released, a switch to B committed that
//                     retains A's resources, B holding a fence at epoch 2;
//   staged            then B's fence abandoned and a switch back to A staged.
// Every state is recorded by the registry's own operations on a temporary
// root, so the same steps write the same bytes in every run.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "TrustedRegistryFenceFuzzSupport.hpp"

namespace {

namespace ts = orvel::trusted_core_service;
namespace rf = orvel::registry_fence_test;
using Canonical = ts::TrustedActivationCanonical;
using Kind = ts::TrustedUnifiedScopedResourceKind;

ts::TrustedUnifiedAuthorityTargetPreflight preflightOf(const std::string& authorityID, std::int64_t sequence) {
    return ts::TrustedUnifiedAuthorityTargetPreflight{authorityID,          std::string(64, '1'), std::string(64, '2'),
                                                      std::string(64, '3'), std::string(64, '4'), sequence,
                                                      "com.vorne.orvel.adapter"};
}

ts::TrustedUnifiedAuthorityCutoverEvidence evidenceOf(const std::string& staged,
                                                      const ts::TrustedUnifiedAuthorityTargetPreflight& preflight,
                                                      std::vector<std::string> retained) {
    return ts::TrustedUnifiedAuthorityCutoverEvidence{staged,
                                                      preflight.authorityID,
                                                      preflight.digest(),
                                                      std::string(64, '5'),
                                                      std::string(64, '6'),
                                                      std::string(64, '7'),
                                                      std::move(retained)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> seeds;
    const auto keep = [&](const char* name, const ts::TrustedAuthorityRegistryState& state) {
        seeds.emplace_back(name, std::string(1, '\0') + Canonical::data(state));
    };

    orvel::registry_fence_fuzz::FencedRegistry fenced;
    auto& registry = *fenced.registry;
    keep("state-fences", registry.readValidatedState());

    const auto a1 = registry.activeAuthority("acct", "main");
    registry.bindResource(a1, Kind::mount, "m1", "bind-m1");
    registry.bindResource(a1, Kind::mount, "m1", "bind-m1-again");
    registry.bindResource(a1, Kind::lease, "l1", "bind-l1");
    registry.bindResource(a1, Kind::openPin, "a:b", "bind-pin");
    registry.bindResource(a1, Kind::replay, "r1", "bind-r1");
    registry.retireResource(a1, Kind::lease, "l1", "retire-l1");
    keep("state-resources", registry.readValidatedState());

    registry.releaseReleaseFence(fenced.held, rf::activatedCapability(fenced.held));
    registry.registerAuthority(ts::TrustedUnifiedAuthorityDescriptor{"B", "acct", "main", "B-root",
                                                                      "com.vorne.orvel.adapter"},
                               "reg-B");
    const auto toB = preflightOf("B", 2);
    registry.stageAuthoritySwitch("acct", "main", "A", "B", toB, "stage-B");
    registry.commitAuthoritySwitch("acct", "main",
                                   evidenceOf("stage-B", toB, {"mount:m1", "openPin:a:b", "replay:r1"}), "commit-B");
    const auto b2 = registry.activeAuthority("acct", "main");
    registry.acquireReleaseFence(b2, rf::fenceReleaseOperationID(4), rf::fenceEnvelopeDigest('d'));
    keep("state-switched", registry.readValidatedState());

    const auto heldByB = registry.persistedReleaseFence("B", "acct", "main", "B-root", "com.vorne.orvel.adapter",
                                                         rf::fenceReleaseOperationID(4), rf::fenceEnvelopeDigest('d'));
    registry.abandonReleaseFence(*heldByB, rf::abortedReceipt(*heldByB));
    registry.stageAuthoritySwitch("acct", "main", "B", "A", preflightOf("A", 3), "stage-back-to-A");
    keep("state-staged", registry.readValidatedState());

    std::filesystem::create_directories(argv[1]);
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
        out << bytes;
    }
    return 0;
}
