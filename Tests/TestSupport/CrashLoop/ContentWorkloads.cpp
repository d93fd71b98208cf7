// Workloads of the trusted core's content stores: the chunked content store
// on its own, and the protected view store admitting mutations (content,
// overlays, folds into new generations, transactions, the published pointer).

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmissionTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "TestSupport/CrashLoop/CrashLoopWorkload.hpp"

namespace orvel::test_support::crash_loop {

namespace content_workloads {

using trusted_core::Bytes;
using trusted_core::TrustedCanonical;

Bytes bytesOfText(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// ---- chunked-content: objects of whole shared chunks and a tail

using trusted_core::TrustedChunkedContentAuthority;
using trusted_core::TrustedContentReference;
constexpr std::int64_t kChunk = TrustedChunkedContentAuthority::chunkSize;

TrustedChunkedContentAuthority chunkedAuthority(const fs::path& storeFolder) {
    return TrustedChunkedContentAuthority(storeFolder / "content-chunks-v2", storeFolder / "content-manifests-v2",
                                          TrustedChunkedContentAuthority::largestMaximumObjectBytes);
}

// Object n: up to three whole chunks drawn from a pool of eight (so objects
// share chunks), then a tail of up to a chunk.
std::string objectBytes(std::uint64_t seed, std::uint64_t n) {
    std::string bytes;
    const std::size_t chunks = patternLength(seed, n, 0, 3);
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::uint64_t pooled = patternLength(seed, n * 8 + i, 0, 7);
        bytes += patternBytes(seed, 1'000'000 + pooled, static_cast<std::size_t>(kChunk));
    }
    bytes += patternBytes(seed, n, patternLength(seed, n + 77, 0, static_cast<std::size_t>(kChunk)));
    return bytes;
}

void chunkedWork(WorkSession& session) {
    const auto authority = chunkedAuthority(session.storeFolder());
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        const auto reference = authority.storeBytes(bytesOfText(objectBytes(session.seed(), n)));
        session.acknowledge("object " + std::to_string(n) + " " + TrustedCanonical::encode(reference));
    }
}

// What the store's owner runs over each shard when it opens the store: the
// immutable-shard preflight and the sweep of publication temporaries.
void preflightShards(const fs::path& root) {
    if (!fs::exists(root)) return;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string shard = entry.path().filename().string();
        trusted_core::TrustedStoreDisk::preflightImmutableCASShard(entry.path(), shard, "content", 1000, 255000, kChunk,
                                                                   true, true);
        trusted_core::TrustedStoreDisk::cleanupAtomicTemporaries(entry.path(), 1000, 255000, {});
    }
}

void chunkedCheck(const CheckContext& context) {
    preflightShards(context.storeFolder() / "content-chunks-v2");
    preflightShards(context.storeFolder() / "content-manifests-v2");
    const auto authority = chunkedAuthority(context.storeFolder());
    for (std::size_t n = 0; n < context.acknowledged.size(); ++n) {
        const auto words = wordsOf(context.acknowledged[n]);
        require(words.size() == 3 && words[0] == "object" && words[1] == std::to_string(n),
                "acknowledgement " + std::to_string(n + 1) + " is '" + context.acknowledged[n] + "'");
        const auto reference = TrustedCanonical::decode<TrustedContentReference>(words[2]);
        const std::string expected = objectBytes(context.seed, n);
        require(reference.logicalLength == static_cast<std::int64_t>(expected.size()) &&
                    reference.contentDigest == platform::crypto::Sha256::hex(std::string_view(expected)),
                "object " + std::to_string(n) + " was acknowledged under another reference");
        authority.verifyComplete(reference);
        require(authority.readRange(reference, 0, reference.logicalLength) == bytesOfText(expected),
                "object " + std::to_string(n) + " reads back other bytes");
    }
}

// Removes the manifest of the last acknowledged object.
void chunkedCorrupt(const CheckContext& context) {
    const auto words = wordsOf(context.acknowledged.back());
    const auto reference = TrustedCanonical::decode<TrustedContentReference>(words.at(2));
    const fs::path shard =
        context.storeFolder() / "content-manifests-v2" / reference.manifestDigest.substr(0, 2);
    fs::permissions(shard, fs::perms::owner_all);
    fs::remove(shard / reference.manifestDigest);
}

// ---- protected-view-store: files created through direct mutation admission

namespace admission = trusted_core::protected_view_store_admission_test_support;
using Internals = trusted_core::TrustedProtectedViewStoreInternals;
using ViewStore = trusted_core::TrustedProtectedViewStore;
using trusted_core::TrustedViewReceipt;

fs::path viewStoreRoot(const fs::path& storeFolder) { return storeFolder / "view"; }

std::unique_ptr<const ViewStore> openViewStore(const fs::path& storeFolder) {
    const auto clock = std::make_shared<std::int64_t>(ViewStore::canonicalVectorMilliseconds);
    return std::make_unique<const ViewStore>(admission::admissionConfiguration(viewStoreRoot(storeFolder), clock));
}

// Operation 0 publishes the first view; operation n > 0 creates the file
// "f-<n>" in the root, against the view operation n - 1 left. Each is
// acknowledged with the view it published: "view <n> <view hash> <route hash>".
std::string fileName(std::uint64_t n) { return "f-" + std::to_string(n); }
std::string fileText(std::uint64_t seed, std::uint64_t n) {
    return patternBytes(seed, n, patternLength(seed, n, 0, 8192));
}
std::string viewIdentity(std::uint64_t n, const TrustedViewReceipt& view) {
    return "view " + std::to_string(n) + " " + view.viewHash + " " + view.overlayRouteHash;
}

// The view of an acknowledgement, as far as a request names it.
TrustedViewReceipt acknowledgedView(const std::string& line, std::uint64_t n) {
    const auto words = wordsOf(line);
    require(words.size() == 4 && words[0] == "view" && words[1] == std::to_string(n),
            "acknowledgement " + std::to_string(n + 1) + " is '" + line + "'");
    TrustedViewReceipt view;
    view.viewHash = words[2];
    view.overlayRouteHash = words[3];
    return view;
}

trusted_core::TrustedMutationRequest createFileRequest(const TrustedViewReceipt& before, std::uint64_t seed,
                                                       std::uint64_t n) {
    const admission::PublishedState on{before, {}, {}};
    return admission::createRequest(on, "create-" + std::to_string(n), admission::idOf(fileName(n)),
                                    admission::admissionRootID(), fileName(n), fileText(seed, n));
}

void viewStoreWork(WorkSession& session) {
    makePrivateDirectory(viewStoreRoot(session.storeFolder()));
    const auto store = openViewStore(session.storeFolder());
    Internals::recoverBeforeAdmission(*store);
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        if (n == 0) {
            // The first view has no request identity: published already
            // (a killed run got that far) or published now.
            if (!store->currentView()) admission::publishFirstView(*store);
        } else {
            store->admitMutation(
                createFileRequest(acknowledgedView(session.acknowledged()[n - 1], n - 1), session.seed(), n));
        }
        session.acknowledge(viewIdentity(n, *store->currentView()));
    }
}

void viewStoreCheck(const CheckContext& context) {
    if (!fs::exists(viewStoreRoot(context.storeFolder()))) {
        require(context.acknowledged.empty(), "the store is gone");
        return;
    }
    const auto store = openViewStore(context.storeFolder());
    // The daemon's opening: transaction recovery settles what was in flight;
    // a second round finds nothing left to settle and no temporary.
    Internals::recoverBeforeAdmission(*store);
    const auto again = Internals::recoverBeforeAdmission(*store);
    require(again.inspected == 0, std::to_string(again.inspected) + " transactions still pending after recovery");
    const auto temporaries = trusted_core::protected_view_store_test_support::temporariesBelow(
        viewStoreRoot(context.storeFolder()));
    require(temporaries.empty(), "temporary " + (temporaries.empty() ? std::string() : temporaries.front()) +
                                     " left after recovery");

    const std::uint64_t acknowledged = context.acknowledged.size();
    const auto published = store->currentView();
    if (acknowledged == 0) {
        require(!published || published->parentViewHash == std::nullopt, "a view was published on another view");
        return;
    }
    require(published.has_value(), "no view is published after " + std::to_string(acknowledged) + " acknowledgements");
    const TrustedViewReceipt last = acknowledgedView(context.acknowledged.back(), acknowledged - 1);
    bool running = false;
    if (published->viewHash != last.viewHash) {
        // Only the admission that was running may have moved the pointer on.
        require(published->parentViewHash == last.viewHash,
                "the published view " + published->viewHash + " is neither the last acknowledged " + last.viewHash +
                    " nor its successor");
        running = true;
    }
    const auto state = admission::publishedState(*store);
    const std::uint64_t files = acknowledged - 1 + (running ? 1 : 0);
    require(state.nodes.size() == 3 + files, std::to_string(state.nodes.size()) + " nodes after " +
                                                 std::to_string(files) + " created files");
    for (std::uint64_t n = 1; n <= files; ++n) {
        const auto node = state.nodes.find(admission::idOf(fileName(n)));
        require(node != state.nodes.end() && node->second.name == fileName(n),
                "the acknowledged file " + fileName(n) + " is missing");
    }
    store->validateChunkedContentActivationReadiness();
    // The next request of the sequence still answers: a replay of the
    // running one, or a fresh admission over the last acknowledged view.
    const auto receipt = store->admitMutation(createFileRequest(last, context.seed, acknowledged));
    require(receipt.replayed == running, std::string("the running admission ") +
                                             (running ? "was not replayed" : "replayed without having committed"));
}

// Creates a file of its own over the published view: the acknowledged view
// is no longer the published one nor its parent's successor in the log.
void viewStoreCorrupt(const CheckContext& context) {
    const auto store = openViewStore(context.storeFolder());
    Internals::recoverBeforeAdmission(*store);
    for (int extra = 0; extra < 2; ++extra) {
        const auto state = admission::publishedState(*store);
        const std::string name = "intruder-" + std::to_string(extra);
        store->admitMutation(admission::createRequest(state, name, admission::idOf(name), admission::admissionRootID(),
                                                      name, std::string("not acknowledged")));
    }
}

}  // namespace content_workloads

std::vector<Workload> contentWorkloads() {
    using namespace content_workloads;
    return {
        {"chunked-content", "objects of shared 1 MiB chunks and a tail stored in the chunked content store", 5000,
         chunkedWork, chunkedCheck, chunkedCorrupt},
        {"protected-view-store", "the first view published, then files created by direct mutation admission",
         static_cast<std::uint64_t>(trusted_core::TrustedViewStoreLimits::canonicalVector().maximumGenerationEntries - 64),
         viewStoreWork,
         viewStoreCheck, viewStoreCorrupt},
    };
}

}  // namespace orvel::test_support::crash_loop
