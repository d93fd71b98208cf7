// A create and a rename of one file through the data plane of the native
// backend in-process, as a mount adapter sends them: "overlay.create" of
// /docs/<name>, then "overlay.rename" of it into /, each one request through
// `dataPlane` (the bound view, the replay lookup, the builder's reads, the
// view store's preparation, the coordinator's decision and publication, and
// the reply). For scale, in the same run on the same volume:
//
//   BM_CreateRenamePair   the pair, each request under a mutation identifier of its own
//   BM_Create             the create alone
//   BM_Lookup             one "view.lookup" (a composed read and its journalled answer)
//
// The volume is the service tests' small volume (five nodes); after every
// timed iteration the files made are removed again, untimed, so that every
// iteration meets a volume of the same size. The stores live in a temporary
// directory (TMPDIR), removed at the end.
//
// Figures (release preset, ext4 on a virtio disk, other builds and a fuzzer
// running, load about 6), 40 iterations each:
//
//   BM_CreateRenamePair   119 ms wall, 76 ms CPU
//   BM_Create              66 ms wall, 41 ms CPU
//   BM_Lookup               8.2 ms wall, 6.0 ms CPU
//
//   A mutation costs about eight lookups: the view store's preparation
//   (overlay event, view and prepared transaction, each made durable), the
//   journal record and its HEAD, the finalisation with its pointer and
//   markers, the acknowledgement decision and the compaction after it.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedLookupPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRenamePayload.hpp"

#include "BenchGoalRun.hpp"

namespace {

using namespace orvel::trusted_core_service::native_authority_test_support;
using orvel::trusted_ipc::TrustedXPCVolumeWireCodec;

// One volume and its session, following the scope every commit hands back.
struct BenchVolume {
    NativeAuthorityVolume volume;
    NativeAuthoritySession session = volume.mountSession();
    std::uint64_t serial = 0;

    template <typename Payload>
    Reply send(Operation operation, const Payload& payload, bool mutation = true) {
        const std::string id = "bench-" + std::to_string(++serial);
        volume.now = kAuthorityNow + static_cast<std::int64_t>(serial);
        const Request request =
            volume.request(session, operation, TrustedXPCVolumeWireCodec::encode(payload), id, std::nullopt,
                           mutation ? std::optional<std::string>(id) : std::nullopt);
        Reply reply = volume.send(session, request);
        if (!reply.ok()) throw std::runtime_error("refused");
        if (mutation) {
            session.scope = TrustedXPCVolumeWireCodec::decode<orvel::trusted_ipc::TrustedMutationReply>(
                                reply.payload())
                                .scope;
            session.leaseID = session.scope.leaseID;
        }
        return reply;
    }

    // Creates /docs/<name>; answers its handle.
    std::string create(const std::string& name) {
        const Reply reply = send(Operation::create, orvel::trusted_ipc::TrustedCreatePayload{
                                                        kDocsID, name, orvel::trusted_ipc::TrustedVolumeNodeKind::file,
                                                        0644});
        return TrustedXPCVolumeWireCodec::decode<orvel::trusted_ipc::TrustedMutationReply>(reply.payload())
            .receipt.node->handleID;
    }
};

// The one volume of the run, made by the first benchmark that asks for it
// and ended by main once every benchmark has run, which removes its stores.
std::unique_ptr<BenchVolume>& benchVolumeSlot() {
    static std::unique_ptr<BenchVolume> shared;
    return shared;
}

BenchVolume& benchVolume() {
    auto& shared = benchVolumeSlot();
    if (!shared) shared = std::make_unique<BenchVolume>();
    return *shared;
}

void BM_CreateRenamePair(benchmark::State& state) {
    BenchVolume& bench = benchVolume();
    for (auto _ : state) {
        const std::string name = "file-" + std::to_string(bench.serial) + ".txt";
        const std::string handle = bench.create(name);
        bench.send(Operation::rename,
                   orvel::trusted_ipc::TrustedRenamePayload{handle, kDocsID, name, kRootID, name, std::nullopt});
        state.PauseTiming();
        bench.send(Operation::remove, orvel::trusted_ipc::TrustedRemovePayload{kRootID, handle, name});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateRenamePair)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_Create(benchmark::State& state) {
    BenchVolume& bench = benchVolume();
    for (auto _ : state) {
        const std::string name = "file-" + std::to_string(bench.serial) + ".txt";
        const std::string handle = bench.create(name);
        state.PauseTiming();
        bench.send(Operation::remove, orvel::trusted_ipc::TrustedRemovePayload{kDocsID, handle, name});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_Lookup(benchmark::State& state) {
    BenchVolume& bench = benchVolume();
    for (auto _ : state) {
        bench.send(Operation::lookup, orvel::trusted_ipc::TrustedLookupPayload{kDocsID, "alpha.txt"}, false);
    }
}
BENCHMARK(BM_Lookup)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
    const int status =
        orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
            using orvel::bench::Goal;
            runs.reportTimeRatio("create + rename pair / one lookup", "BM_CreateRenamePair", "BM_Lookup",
                                 Goal::none());
            runs.reportTimeRatio("create / one lookup", "BM_Create", "BM_Lookup", Goal::none());
        });
    benchVolumeSlot().reset();
    return status;
}
