// Node map application: one mutation applied to the node map of a tree of
// 10^3, 10^4 and 10^5 nodes (directories of 99 files below the root), against
// re-versioning the whole tree once, measured in the same run.
//
//   WholeTreeReversioning/<n>  authorityVersionedNodes over the tree: what
//                              applying would cost if it re-versioned every
//                              node after each mutation
//   IndexBuild/<n>             the map's index built once (both parts), as a
//                              replay that creates, moves or deletes does
//   ApplyModify/<n>            a file's content replaced (one node re-versioned)
//   ApplyMoveDirectory/<n>     a directory of 99 files moved to another
//                              parent (100 nodes re-versioned)
//   ApplyCreateFile/<n>        a file created and deleted again (two applies)
// The Apply rows go through the form that builds the map's index for the one
// call, as a single preparation does; the IndexedApply rows keep one index
// over all iterations, as a view's replay does, and show the cost of one
// event, which must not grow with n.
// Each Apply row's `ratio` is its mean time per iteration over the whole-tree
// row's of the same size, measured before it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"

#include "BenchGoalRun.hpp"

namespace {

using orvel::trusted_core::TrustedAuthorityIdentity;
using orvel::trusted_core::TrustedCanonical;
using orvel::trusted_core::TrustedContentReference;
using orvel::trusted_core::TrustedItemPrecondition;
using orvel::trusted_core::TrustedMutationKind;
using orvel::trusted_core::TrustedNodeKind;
using orvel::trusted_core::TrustedNodeMetadata;
using orvel::trusted_core::TrustedPersistedMutation;
using orvel::trusted_core::TrustedStoredGenerationNode;
using Apply = orvel::trusted_core::TrustedNodeMapApplication;
using NodeMap = Apply::NodeMap;

constexpr std::int64_t kFilesPerDirectory = 99;

const std::string& rootID() {
    static const std::string id = TrustedAuthorityIdentity::rootLogicalID("bench-checkout");
    return id;
}

std::string idOf(const std::string& tag) { return TrustedCanonical::hash(std::string_view("id:" + tag)); }

TrustedContentReference referenceFor(const std::string& content) {
    TrustedContentReference reference;
    reference.contentDigest = TrustedCanonical::hash(std::string_view(content));
    reference.manifestDigest = TrustedCanonical::hash(std::string_view("manifest:" + content));
    reference.merkleRootDigest = TrustedCanonical::hash(std::string_view("merkle:" + content));
    reference.logicalLength = static_cast<std::int64_t>(content.size());
    return reference;
}

NodeMap tree(std::int64_t count) {
    NodeMap raw;
    std::uint64_t inode = 2;
    const auto add = [&](TrustedStoredGenerationNode node) {
        node.metadata = TrustedNodeMetadata{inode++, node.kind == TrustedNodeKind::file ? 0644u : 0755u, 1000, 2000};
        raw.emplace(node.logicalID, std::move(node));
    };
    add({rootID(), std::nullopt, "", TrustedNodeKind::directory, 0, std::nullopt, std::nullopt, "", {}});
    for (std::int64_t d = 0; static_cast<std::int64_t>(raw.size()) < count; ++d) {
        const std::string directory = idOf("d" + std::to_string(d));
        add({directory, rootID(), "dir" + std::to_string(d), TrustedNodeKind::directory, 0, std::nullopt,
             std::nullopt, "", {}});
        for (std::int64_t f = 0; f < kFilesPerDirectory && static_cast<std::int64_t>(raw.size()) < count; ++f) {
            const std::string tag = std::to_string(d) + "/" + std::to_string(f);
            const TrustedContentReference reference = referenceFor(tag);
            add({idOf(tag), directory, "file" + std::to_string(f) + ".txt", TrustedNodeKind::file,
                 reference.logicalLength, reference.contentDigest, reference, "", {}});
        }
    }
    return Apply::authorityVersionedNodes(raw, rootID());
}

// Records that take the tree from one state to the next and back, with
// their versions computed the way the mutation builder computes them.
std::string childVersion(const NodeMap& nodes, const TrustedStoredGenerationNode& node, const std::string& parent) {
    const std::string parentPath = Apply::authorityPath(parent, nodes, rootID());
    const std::string path = parentPath.empty() ? node.name : parentPath + "/" + node.name;
    return TrustedAuthorityIdentity::itemVersion(node.logicalID, parent, nodes.at(parent).itemVersion, path,
                                                 node.name, node.kind, node.contentDigest, node.metadata);
}

TrustedPersistedMutation modify(const NodeMap& nodes, const std::string& id, const std::string& content) {
    TrustedStoredGenerationNode changed = nodes.at(id);
    const TrustedContentReference reference = referenceFor(content);
    changed.contentDigest = reference.contentDigest;
    TrustedPersistedMutation record;
    record.kind = TrustedMutationKind::modifyFile;
    record.logicalID = id;
    record.contentDigest = reference.contentDigest;
    record.contentReference = reference;
    record.size = reference.logicalLength;
    record.metadata = changed.metadata;
    record.resultingItemVersion = childVersion(nodes, changed, *changed.parentLogicalID);
    record.preconditions = {TrustedItemPrecondition{id, nodes.at(id).itemVersion}};
    return record;
}

TrustedPersistedMutation move(const NodeMap& nodes, const std::string& id, const std::string& parent) {
    TrustedPersistedMutation record;
    record.kind = TrustedMutationKind::rename;
    record.logicalID = id;
    record.parentLogicalID = parent;
    record.name = nodes.at(id).name;
    record.metadata = nodes.at(id).metadata;
    record.resultingItemVersion = childVersion(nodes, nodes.at(id), parent);
    record.preconditions = {TrustedItemPrecondition{id, nodes.at(id).itemVersion},
                            TrustedItemPrecondition{parent, nodes.at(parent).itemVersion}};
    return record;
}

std::map<std::int64_t, double> wholeTreeSeconds;

void WholeTreeReversioning(benchmark::State& state) {
    const NodeMap nodes = tree(state.range(0));
    std::int64_t runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        NodeMap versioned = Apply::authorityVersionedNodes(nodes, rootID());
        benchmark::DoNotOptimize(versioned);
        ++runs;
    }
    wholeTreeSeconds[state.range(0)] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(runs);
}

void IndexBuild(benchmark::State& state) {
    const NodeMap nodes = tree(state.range(0));
    for (auto _ : state) {
        Apply::Index index(nodes);
        // Each part is built on the first question that needs it.
        benchmark::DoNotOptimize(index.childrenOf(rootID()));
        benchmark::DoNotOptimize(index.inodeInUse(0));
    }
}

// Whether the rows of a case keep one index over all iterations.
bool keepsIndex = false;

// Two records, each undoing the other, applied in turn.
void runPair(benchmark::State& state, NodeMap nodes, const TrustedPersistedMutation& there,
             const TrustedPersistedMutation& back) {
    const Apply::Context context{rootID(), {}};
    Apply::Index index(nodes);
    // Built before the clock starts, as a replay builds them once.
    benchmark::DoNotOptimize(index.childrenOf(rootID()));
    benchmark::DoNotOptimize(index.inodeInUse(0));
    std::int64_t runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const TrustedPersistedMutation& record = runs % 2 == 0 ? there : back;
        if (keepsIndex) {
            Apply::apply(record, nodes, index, true, false, context);
        } else {
            Apply::apply(record, nodes, true, false, context);
        }
        benchmark::ClobberMemory();
        ++runs;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(runs);
    state.counters["ratio"] = seconds / wholeTreeSeconds[state.range(0)];
}

void ApplyModify(benchmark::State& state) {
    const NodeMap nodes = tree(state.range(0));
    const std::string target = idOf("0/5");
    const TrustedPersistedMutation there = modify(nodes, target, "changed content");
    NodeMap after = nodes;
    Apply::apply(there, after, true, false, {rootID(), {}});
    const TrustedPersistedMutation back = modify(after, target, "0/5");
    runPair(state, nodes, there, back);
}

void ApplyMoveDirectory(benchmark::State& state) {
    const NodeMap nodes = tree(state.range(0));
    const std::string moved = idOf("d1");
    const TrustedPersistedMutation there = move(nodes, moved, idOf("d0"));
    NodeMap after = nodes;
    Apply::apply(there, after, true, false, {rootID(), {}});
    const TrustedPersistedMutation back = move(after, moved, rootID());
    runPair(state, nodes, there, back);
}

void ApplyCreateFile(benchmark::State& state) {
    const NodeMap nodes = tree(state.range(0));
    const std::string created = idOf("created");
    const std::string parent = idOf("d0");
    TrustedStoredGenerationNode node;
    node.logicalID = created;
    node.parentLogicalID = parent;
    node.name = "created.txt";
    node.kind = TrustedNodeKind::file;
    const TrustedContentReference reference = referenceFor("created");
    node.contentDigest = reference.contentDigest;
    node.metadata = TrustedNodeMetadata{1u << 30, 0644, 1000, 2000};
    TrustedPersistedMutation there;
    there.kind = TrustedMutationKind::createFile;
    there.logicalID = created;
    there.parentLogicalID = parent;
    there.name = node.name;
    there.contentDigest = reference.contentDigest;
    there.contentReference = reference;
    there.size = reference.logicalLength;
    there.metadata = node.metadata;
    there.resultingItemVersion = childVersion(nodes, node, parent);
    there.preconditions = {TrustedItemPrecondition{created, std::nullopt},
                           TrustedItemPrecondition{parent, nodes.at(parent).itemVersion}};
    NodeMap after = nodes;
    Apply::apply(there, after, true, false, {rootID(), {}});
    TrustedPersistedMutation back;
    back.kind = TrustedMutationKind::delete_;
    back.logicalID = created;
    back.preconditions = {TrustedItemPrecondition{created, after.at(created).itemVersion}};
    runPair(state, nodes, there, back);
}

void IndexedApplyModify(benchmark::State& state) {
    keepsIndex = true;
    ApplyModify(state);
    keepsIndex = false;
}

void IndexedApplyMoveDirectory(benchmark::State& state) {
    keepsIndex = true;
    ApplyMoveDirectory(state);
    keepsIndex = false;
}

void IndexedApplyCreateFile(benchmark::State& state) {
    keepsIndex = true;
    ApplyCreateFile(state);
    keepsIndex = false;
}

}  // namespace

// Every whole-tree row first, so that each ratio finds its size's figure.
BENCHMARK(WholeTreeReversioning)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(IndexBuild)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ApplyModify)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ApplyMoveDirectory)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ApplyCreateFile)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(IndexedApplyModify)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(IndexedApplyMoveDirectory)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(IndexedApplyCreateFile)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportCounter("one modify applied / whole-tree re-versioning, 10^5", "ApplyModify/100000", "ratio",
                           Goal::none());
        // With a kept index the cost of one event must not grow with n.
        runs.reportTimeRatio("modify with a kept index, 10^5 / 10^3 nodes", "IndexedApplyModify/100000",
                             "IndexedApplyModify/1000", Goal::atMost(1.25));
        runs.reportTimeRatio("create + delete with a kept index, 10^5 / 10^3 nodes", "IndexedApplyCreateFile/100000",
                             "IndexedApplyCreateFile/1000", Goal::atMost(1.25));
    });
}
