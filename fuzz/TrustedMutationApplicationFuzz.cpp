// Runs requests built from arbitrary bytes through the whole conversion of a
// mutation on a small fixed tree: the normaliser, the stored form of the
// mutation against the current node map (its content written into a real
// content store), and the node map application with both checks on. Up to
// four mutations run one after the other, each on the map the previous one
// left, so that later ones meet created, moved and deleted items.
//
// Every refusal must be a view store error. A mutation the conversion
// accepted must apply or be refused as a conflict or an invalid input: the
// store has just written its content and computed its item version, so a
// refusal as corrupt calls a healthy store corrupt. A refused application
// leaves the map as it was. An applied one leaves a sound tree: every item
// version is the one re-versioning the whole tree computes, the changed
// node carries the version its record names, and the form of `apply` that
// keeps an index gives the same map.
//
// The bytes are read field by field. Each field's selector byte picks a
// value that fits the tree (a node of the map, a fresh ID, the item's own
// version, its metadata, the preconditions the kind needs) or one made of
// the following bytes, so that most inputs get past the early checks.

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControlFileFuzzSupport.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"

namespace {

using orvel::trusted_core::Bytes;
using orvel::trusted_core::TrustedAuthorityIdentity;
using orvel::trusted_core::TrustedCanonical;
using orvel::trusted_core::TrustedDurabilityBarrier;
using orvel::trusted_core::TrustedGenerationEntryInput;
using orvel::trusted_core::TrustedGenerationInput;
using orvel::trusted_core::TrustedItemPrecondition;
using orvel::trusted_core::TrustedMutationKind;
using orvel::trusted_core::TrustedMutationRequest;
using orvel::trusted_core::TrustedNodeKind;
using orvel::trusted_core::TrustedNodeMapApplication;
using orvel::trusted_core::TrustedNodeMetadata;
using orvel::trusted_core::TrustedPersistedMutation;
using orvel::trusted_core::TrustedProtectedViewStore;
using orvel::trusted_core::TrustedProtectedViewStoreInternals;
using orvel::trusted_core::TrustedViewStoreError;
using orvel::trusted_core::TrustedViewStoreLimits;
using NodeMap = TrustedNodeMapApplication::NodeMap;
namespace fs = std::filesystem;

constexpr std::size_t kMutationsPerInput = 4;

[[noreturn]] void finding(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_trusted_mutation_application: %s %s\n", what, detail.c_str());
    std::abort();
}

const std::string kCheckout = "checkout-1";

std::string idOf(const std::string& label) { return TrustedCanonical::hash(std::string_view("fuzz-node:" + label)); }

TrustedNodeMetadata metadataOf(std::uint64_t inode, std::uint32_t mode) { return {inode, mode, 1000, 2000}; }

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A store in a private directory with a barrier that syncs nothing.
const TrustedProtectedViewStore& store() {
    static const TrustedProtectedViewStore instance = [] {
        const fs::path root = orvel::fuzz_support::scratchDirectory() / "mutation-application-store";
        fs::create_directories(root);
        ::chmod(orvel::fuzz_support::scratchDirectory().c_str(), 0700);
        ::chmod(root.c_str(), 0700);
        TrustedProtectedViewStore::Configuration configuration;
        configuration.root = fs::canonical(root);
        configuration.checkoutID = kCheckout;
        configuration.limits = TrustedViewStoreLimits::canonicalVector();
        configuration.now = [] { return TrustedProtectedViewStore::canonicalVectorMilliseconds; };
        configuration.durabilityBarrier = TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; });
        return TrustedProtectedViewStore(std::move(configuration));
    }();
    return instance;
}

// The tree every input starts from: "docs/a.txt", "docs/sub/c.txt", the
// empty directory "empty" and "b.txt" below the root.
const NodeMap& baseTree() {
    static const NodeMap nodes = [] {
        using Entry = TrustedGenerationEntryInput;
        const std::string rootID = store().authoritativeRootLogicalID();
        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        input.semanticCommitID = idOf("commit");
        input.entries = {Entry::directory(rootID, std::nullopt, "", metadataOf(2, 0755)),
                         Entry::directory(idOf("docs"), rootID, "docs", metadataOf(3, 0755)),
                         Entry::file(idOf("a"), idOf("docs"), "a.txt", bytesOf("hello"), metadataOf(4, 0644)),
                         Entry::directory(idOf("sub"), idOf("docs"), "sub", metadataOf(5, 0755)),
                         Entry::file(idOf("c"), idOf("sub"), "c.txt", bytesOf("nested"), metadataOf(6, 0644)),
                         Entry::directory(idOf("empty"), rootID, "empty", metadataOf(7, 0755)),
                         Entry::file(idOf("b"), rootID, "b.txt", bytesOf("other"), metadataOf(8, 0644))};
        const std::string generation = store().prepareGeneration(input).generationID;
        return TrustedProtectedViewStoreInternals::materialize(store(), generation, {}, false);
    }();
    return nodes;
}

const TrustedNodeMapApplication::Context& context() {
    static const TrustedNodeMapApplication::Context value = TrustedNodeMapApplication::Context::over(
        store().authoritativeRootLogicalID(), *store().governedContentAuthorityHandle());
    return value;
}

// The fuzz bytes, taken from the front; an exhausted input reads zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool exhausted() const { return offset_ >= size_; }
    std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }

    // A length byte (at most 63), then that many bytes.
    std::string text() {
        const std::size_t wanted = byte() % 64;
        const std::size_t taken = std::min(wanted, size_ - std::min(offset_, size_));
        std::string value(reinterpret_cast<const char*>(data_ + offset_), taken);
        offset_ += taken;
        return value;
    }

    std::int64_t number() {
        std::uint64_t value = 0;
        for (int index = 0; index < 8; ++index) value = (value << 8) | byte();
        return static_cast<std::int64_t>(value);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// Builds one request against `nodes` from the input.
class RequestBuilder {
public:
    RequestBuilder(Input& input, const NodeMap& nodes, std::size_t step) : input_(input), nodes_(nodes), step_(step) {
        for (const auto& [logicalID, node] : nodes) ids_.push_back(logicalID);
    }

    TrustedMutationRequest request() {
        TrustedMutationRequest request;
        request.requestID = "request-" + std::to_string(step_);
        request.expectedViewHash = idOf("view");
        request.expectedRouteHash = idOf("route");
        request.kind = static_cast<TrustedMutationKind>(input_.byte() % 5);
        request.logicalID = logicalID(request.kind == TrustedMutationKind::createDirectory ||
                                      request.kind == TrustedMutationKind::createFile);
        if (input_.byte() % 3 != 0) request.parentLogicalID = directoryID();
        if (input_.byte() % 3 != 0) request.name = name();
        if (input_.byte() % 4 == 0) request.replacedLogicalID = logicalID(false);
        if (input_.byte() % 2 == 0) {
            const std::string content = input_.text();
            request.bytes = Bytes(content.begin(), content.end());
        }
        request.metadata = metadata(request);
        request.preconditions = preconditions(request);
        return request;
    }

private:
    // A node of the map, a fresh ID (preferred for creates) or raw bytes.
    std::string logicalID(bool preferFresh) {
        const std::uint8_t choice = input_.byte();
        switch (choice % 8) {
            case 0:
                return input_.text();
            case 1:
            case 2:
                return idOf("fresh-" + std::to_string(choice % 4));
            default:
                if (preferFresh && choice % 8 < 5) return idOf("fresh-" + std::to_string(step_));
                return ids_[input_.byte() % ids_.size()];
        }
    }

    std::string directoryID() {
        const std::uint8_t choice = input_.byte();
        if (choice % 5 == 0) return logicalID(false);
        std::vector<std::string> directories;
        for (const auto& [logicalID, node] : nodes_) {
            if (node.kind == TrustedNodeKind::directory) directories.push_back(logicalID);
        }
        return directories[choice % directories.size()];
    }

    std::string name() {
        static const char* const names[] = {"a.txt", "b.txt", "c.txt", "docs", "sub", "empty", "new.txt",
                                            "moved", "",      ".",     "..",   "x/y"};
        const std::uint8_t choice = input_.byte();
        if (choice % 16 >= 12) return input_.text();
        return names[choice % 12];
    }

    std::optional<TrustedNodeMetadata> metadata(const TrustedMutationRequest& request) {
        const std::uint8_t choice = input_.byte();
        const auto existing = nodes_.find(request.logicalID);
        switch (choice % 6) {
            case 0:
                return std::nullopt;
            case 1:
            case 2: {
                std::uint64_t largest = 1;
                for (const auto& [logicalID, node] : nodes_) largest = std::max(largest, node.metadata.inode);
                const bool file = request.kind == TrustedMutationKind::createFile;
                return metadataOf(largest + 1 + choice % 3, file ? 0644 : 0755);
            }
            case 3:
            case 4:
                if (existing != nodes_.end()) {
                    TrustedNodeMetadata value = existing->second.metadata;
                    value.modifiedMilliseconds += static_cast<std::int8_t>(input_.byte());
                    return value;
                }
                return metadataOf(4, 0644);
            default: {
                TrustedNodeMetadata value;
                value.inode = static_cast<std::uint64_t>(input_.number());
                value.mode = static_cast<std::uint32_t>(input_.number());
                value.createdMilliseconds = input_.number();
                value.modifiedMilliseconds = input_.number();
                return value;
            }
        }
    }

    std::optional<std::string> versionOf(const std::string& logicalID) const {
        const auto node = nodes_.find(logicalID);
        return node == nodes_.end() ? std::nullopt : std::optional(node->second.itemVersion);
    }

    // The item pinned at its version, or required absent when it is not in
    // the map.
    TrustedItemPrecondition pinned(const std::string& logicalID) const { return {logicalID, versionOf(logicalID)}; }

    // What the kind needs (target, parent, replaced item, a directory's
    // subtree), then changed by the input: an entry dropped, doubled or
    // given another version, or an extra one.
    std::vector<TrustedItemPrecondition> preconditions(const TrustedMutationRequest& request) {
        std::vector<TrustedItemPrecondition> list;
        const std::uint8_t choice = input_.byte();
        if (choice % 8 == 0) {
            const std::size_t count = input_.byte() % 6;
            for (std::size_t index = 0; index < count; ++index) {
                TrustedItemPrecondition precondition{logicalID(false), std::nullopt};
                if (input_.byte() % 2) precondition.expectedVersion = versionOf(ids_[input_.byte() % ids_.size()]);
                list.push_back(std::move(precondition));
            }
            return list;
        }
        list.push_back(pinned(request.logicalID));
        if (request.parentLogicalID) list.push_back(pinned(*request.parentLogicalID));
        if (request.replacedLogicalID) list.push_back(pinned(*request.replacedLogicalID));
        if (request.kind == TrustedMutationKind::delete_ && nodes_.count(request.logicalID)) {
            for (const auto& descendant : TrustedNodeMapApplication::descendantIDs(request.logicalID, nodes_)) {
                list.push_back(pinned(descendant));
            }
        }
        switch (input_.byte() % 6) {
            case 0:
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(input_.byte() % list.size()));
                break;
            case 1:
                list.push_back(list[input_.byte() % list.size()]);
                break;
            case 2:
                list[input_.byte() % list.size()].expectedVersion = versionOf(ids_[input_.byte() % ids_.size()]);
                break;
            case 3:
                list.push_back(pinned(ids_[input_.byte() % ids_.size()]));
                break;
            default:
                break;
        }
        return list;
    }

    Input& input_;
    const NodeMap& nodes_;
    std::size_t step_;
    std::vector<std::string> ids_;
};

bool refusedAsCorrupt(const TrustedViewStoreError& error) {
    return error.errorCase() == TrustedViewStoreError::Case::corruptStore ||
           error.errorCase() == TrustedViewStoreError::Case::corruptObject;
}

// Applies an accepted mutation to `nodes`; false when it was refused.
bool applyAccepted(const TrustedPersistedMutation& mutation, NodeMap& nodes) {
    NodeMap applied = nodes;
    try {
        TrustedNodeMapApplication::apply(mutation, applied, true, true, context());
    } catch (const TrustedViewStoreError& error) {
        if (refusedAsCorrupt(error)) finding("an accepted mutation refused as corrupt:", error.what());
        if (applied != nodes) finding("a refused application changed the map");
        return false;
    }
    const auto versioned =
        TrustedNodeMapApplication::authorityVersionedNodes(applied, store().authoritativeRootLogicalID());
    if (versioned != applied) finding("an item version other than re-versioning the whole tree gives");
    if (mutation.resultingItemVersion) {
        const auto node = applied.find(mutation.logicalID);
        if (node == applied.end() || node->second.itemVersion != *mutation.resultingItemVersion) {
            finding("the changed node without the version its record names");
        }
    }
    NodeMap indexed = nodes;
    TrustedNodeMapApplication::Index index(indexed);
    try {
        TrustedNodeMapApplication::apply(mutation, indexed, index, true, true, context());
    } catch (const TrustedViewStoreError& error) {
        finding("the indexed application refused what the other applied:", error.what());
    }
    if (indexed != applied) finding("the indexed application gave another map");
    nodes = std::move(applied);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    NodeMap nodes = baseTree();
    for (std::size_t step = 0; step < kMutationsPerInput && !input.exhausted(); ++step) {
        const bool requireExplicitMetadata = input.byte() % 4 != 0;
        const TrustedMutationRequest request = RequestBuilder(input, nodes, step).request();
        try {
            const auto normalized = TrustedProtectedViewStoreInternals::normalizeMutationRequest(store(), request);
            const auto mutation = TrustedProtectedViewStoreInternals::persistedMutation(
                store(), normalized, nodes, normalized.identity.digest(), requireExplicitMetadata);
            if (!applyAccepted(mutation, nodes)) return 0;
        } catch (const TrustedViewStoreError&) {
            return 0;
        } catch (const std::bad_alloc&) {
            return 0;
        } catch (...) {
            finding("a refusal that is no view store error");
        }
    }
    return 0;
}
