#pragma once

// Helpers of the protected view store's tests: names of temporaries, a
// snapshot of a whole store tree, a staged write assembly seeded as a staging
// call leaves it, a generation sealed by hand, record files changed behind a
// store's back, and the rows of crash tables and the child each row crashes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"

namespace orvel::trusted_core::protected_view_store_test_support {

namespace fs = std::filesystem;

// Digests and node metadata the tests' inputs are made of.
inline std::string hashOf(const std::string& text) { return TrustedCanonical::hash(std::string_view(text)); }
inline std::string idOf(const std::string& label) { return hashOf("node:" + label); }
inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline TrustedNodeMetadata meta(std::uint64_t inode, std::uint32_t mode = 0755) { return {inode, mode, 1000, 2000}; }
// The projection coordinate that names a view.
inline TrustedProjectionViewCoordinate coordinateOf(const TrustedViewReceipt& view) {
    return {view.viewHash, view.generationID, view.overlayRouteHash};
}

// --- Record files changed behind a store's back ------------------------------

inline timespec modificationTimeOf(const fs::path& path) {
    struct stat record {};
    EXPECT_EQ(::lstat(path.c_str(), &record), 0) << path;
    return record.st_mtim;
}

// Puts the access and modification times of `path` back to `when`, as one
// hiding a change would.
inline void restoreTimes(const fs::path& path, const timespec& when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The bytes of `path` with its last hexadecimal digit changed: the same size,
// still text, no longer the record.
inline std::string alteredBytes(const fs::path& path) {
    std::string bytes = test_support::readFile(path);
    const auto at = bytes.find_last_of("0123456789abcdef");
    EXPECT_NE(at, std::string::npos) << path;
    bytes[at] = bytes[at] == '0' ? '1' : '0';
    return bytes;
}

// Rewrites the file in place (the same inode) with bytes of the same size,
// its mode and modification time put back.
inline void rewriteInPlace(const fs::path& path) {
    const timespec before = modificationTimeOf(path);
    const std::string bytes = alteredBytes(path);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << path;
    ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(descriptor);
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    restoreTimes(path, before);
}

// Renames a new file of the same size and mode over it, the modification
// time put back.
inline void replaceByRename(const fs::path& path) {
    const timespec before = modificationTimeOf(path);
    const fs::path next = path.parent_path() / "replacement";
    test_support::writeFile(next, alteredBytes(path), 0400);
    fs::rename(next, path);
    restoreTimes(path, before);
}

// A root of the checkout with the one file "notes.txt" holding `label`;
// `label` makes the content and so the generation.
inline TrustedGenerationInput oneFileGenerationInput(const std::string& checkoutID, const std::string& label) {
    using Entry = TrustedGenerationEntryInput;
    const std::string rootID = TrustedAuthorityIdentity::rootLogicalID(checkoutID);
    TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf(label);
    input.entries = {Entry::directory(rootID, std::nullopt, "", meta(2)),
                     Entry::file(idOf("notes"), rootID, "notes.txt", bytesOf(label), meta(3, 0644))};
    return input;
}

// An overlay event on such a root: it creates the directory `name` below
// the root, as event `sequence` of its overlay.
inline TrustedOverlayEvent createDirectoryEvent(const std::string& checkoutID, const std::string& name,
                                                std::int64_t sequence) {
    // Inode 7 for the first event, one more for each later one.
    const std::uint64_t inode = 6 + static_cast<std::uint64_t>(sequence);
    const std::string rootID = TrustedAuthorityIdentity::rootLogicalID(checkoutID);
    const auto rootVersion = TrustedAuthorityIdentity::itemVersion(rootID, std::nullopt, std::nullopt, "", "",
                                                                   TrustedNodeKind::directory, std::nullopt, meta(2));
    internal::OverlayEventIdentity identity;
    identity.sequence = sequence;
    identity.requestID = "mutation-" + std::to_string(sequence);
    identity.requestHash = hashOf(identity.requestID);
    identity.operation.kind = TrustedMutationKind::createDirectory;
    identity.operation.logicalID = idOf(name);
    identity.operation.parentLogicalID = rootID;
    identity.operation.name = name;
    identity.operation.metadata = meta(inode);
    identity.operation.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
        idOf(name), rootID, rootVersion, name, name, TrustedNodeKind::directory, std::nullopt, meta(inode));
    return identity.sealed();
}

// The first overlay event on such a root: it creates the directory "extra".
inline TrustedOverlayEvent createExtraDirectoryEvent(const std::string& checkoutID) {
    return createDirectoryEvent(checkoutID, "extra", 1);
}

// A directory of the store's own mode, its parents created as needed.
inline void makeDirectory(const fs::path& path) {
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
}

// The configuration of a store of `checkoutID` at `root` (made as a store
// folder) with the canonical-vector limits and clock.
inline TrustedProtectedViewStore::Configuration canonicalConfigurationAt(const fs::path& root,
                                                                         const std::string& checkoutID) {
    makeDirectory(root);
    TrustedProtectedViewStore::Configuration value;
    value.root = root;
    value.checkoutID = checkoutID;
    value.limits = TrustedViewStoreLimits::canonicalVector();
    value.now = [] { return TrustedProtectedViewStore::canonicalVectorMilliseconds; };
    return value;
}

// A copy of the folder `path` named `copy`, every entry keeping its mode and
// the copy itself a store folder (0700).
inline void copyStoreFolder(const fs::path& path, const fs::path& copy) {
    fs::copy(path, copy, fs::copy_options::recursive);
    for (auto it = fs::recursive_directory_iterator(copy); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path original = path / it->path().lexically_relative(copy);
        ::chmod(it->path().c_str(), static_cast<mode_t>(fs::status(original).permissions()));
    }
    ::chmod(copy.c_str(), 0700);
}

// Whether anything, a dangling link included, is at `path`.
inline bool isPresent(const fs::path& path) {
    struct stat record {};
    return ::lstat(path.c_str(), &record) == 0;
}

// A temporary name whose UUID ends in the twelve hex digits of `n`.
inline std::string temporaryName(unsigned n) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%012x", n);
    return ".tmp-0f0f0f0f-1111-4222-8333-" + std::string(tail);
}

// Every entry below `root` with its mode, size, inode, modification time and,
// for a file, its content: any write shows.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat record {};
        ::lstat(it->path().c_str(), &record);
        std::string value = std::to_string(record.st_mode) + ":" + std::to_string(record.st_size) + ":" +
                            std::to_string(record.st_ino) + ":" + std::to_string(record.st_mtim.tv_sec) + "." +
                            std::to_string(record.st_mtim.tv_nsec);
        if (S_ISREG(record.st_mode)) value += ":" + test_support::readFile(it->path());
        entries.emplace(it->path().lexically_relative(root).string(), value);
    }
    return entries;
}

// Every temporary anywhere below `root`, relative to it.
inline std::vector<std::string> temporariesBelow(const fs::path& root) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().rfind(".tmp-", 0) == 0) {
            found.push_back(it->path().lexically_relative(root).string());
        }
    }
    return found;
}

// The expiry of a seeded assembly: none (ownerless) or a time in ms.
struct AssemblySeed {
    std::optional<std::int64_t> expiresAt;
    bool reclaiming = false;
    // The chunk published, the state not yet updated: a staging call that
    // stopped between its two steps.
    bool stateBeforeChunk = false;
};

// An assembly of one final five-byte chunk in the store at `storeRoot`, as
// staging leaves it; returns its directory.
inline fs::path seedWriteAssembly(const fs::path& storeRoot, const std::string& checkoutID,
                                  const std::string& mutationID, const AssemblySeed& seed) {
    const auto hashOf = [](const std::string& label) { return TrustedCanonical::hash(std::string_view(label)); };
    TrustedProjectionWriteAssemblyChunk chunk;
    chunk.recoveryIdentityHash = hashOf("recovery");
    chunk.scopeBindingHash = hashOf("scope");
    if (seed.expiresAt) {
        chunk.ownerMountID = "mount-1";
        chunk.ownerLeaseID = "lease-1";
        chunk.createdAtMilliseconds = *seed.expiresAt - 60000;
        chunk.expiresAtMilliseconds = seed.expiresAt;
    }
    chunk.view = {hashOf("view"), hashOf("generation"), hashOf("route")};
    chunk.mutationID = mutationID;
    chunk.logicalID = hashOf("file");
    chunk.handleID = "handle-1";
    chunk.inode = 9;
    chunk.baseItemVersion = hashOf("base");
    chunk.totalBytes = 5;
    chunk.bytes = Bytes{'h', 'e', 'l', 'l', 'o'};
    chunk.finalChunk = true;
    const std::string id =
        internal::TrustedWriteAssemblyLocator::assemblyID(checkoutID, chunk.recoveryIdentityHash, mutationID);
    const auto persisted = internal::TrustedWriteAssemblyPersistedChunk::of(chunk);
    const auto initial = internal::TrustedWriteAssemblyStateIdentity::initial(checkoutID, id, chunk);
    const auto state =
        internal::TrustedWriteAssemblyState::sealing(seed.stateBeforeChunk ? initial : initial.appending(persisted));
    const fs::path directory = storeRoot / "write-assemblies" / id;
    fs::create_directories(directory);
    ::chmod(directory.c_str(), 0700);
    test_support::writeFile(directory / internal::TrustedWriteAssemblyState::fileName, TrustedCanonical::encode(state),
                            0600);
    test_support::writeFile(directory / internal::TrustedWriteAssemblyPersistedChunk::fileName(0),
                            TrustedCanonical::encode(persisted), 0400);
    if (seed.reclaiming) test_support::writeFile(directory / "RECLAIMING", "RECLAIMING", 0400);
    return directory;
}

// Seals a generation of `manifest` in the store at `storeRoot` by hand, with
// a receipt that matches the bytes exactly as the store would write it;
// returns its ID. The manifest is written as given, its inventory digest too.
inline std::string sealGenerationByHand(const fs::path& storeRoot, const std::string& checkoutID,
                                        const TrustedGenerationManifest& manifest) {
    const std::string bytes = TrustedCanonical::encode(manifest);
    const internal::GenerationIdentity identity{TrustedGenerationReceipt::schemaVersion,
                                                checkoutID,
                                                manifest.sourceRef,
                                                manifest.sourceEpoch,
                                                manifest.semanticCommitID,
                                                static_cast<std::int64_t>(manifest.nodes.size()),
                                                manifest.inventoryDigest,
                                                TrustedCanonical::hash(bytes)};
    TrustedGenerationReceipt receipt;
    receipt.checkoutID = checkoutID;
    receipt.generationID = identity.digest();
    receipt.sourceRef = manifest.sourceRef;
    receipt.sourceEpoch = manifest.sourceEpoch;
    receipt.semanticCommitID = manifest.semanticCommitID;
    receipt.inventoryCount = identity.inventoryCount;
    receipt.inventoryDigest = identity.inventoryDigest;
    receipt.manifestDigest = identity.manifestDigest;
    const fs::path directory = storeRoot / "generations" / receipt.generationID;
    fs::create_directory(directory);
    ::chmod(directory.c_str(), 0700);
    test_support::writeFile(directory / "manifest.json", bytes, 0400);
    test_support::writeFile(directory / "receipt.json", TrustedCanonical::encode(receipt), 0400);
    test_support::writeFile(directory / "SEALED", "SEALED", 0400);
    return receipt.generationID;
}

// The rows of a crash table of scenarios: each step a scenario marks as a
// row, numbered from 1 in table order (the number names the row's folder).
struct ScenarioStepRow {
    std::size_t scenario = 0;
    std::size_t crashAt = 0;
    int number = 0;
};

template <typename Scenario>
std::vector<ScenarioStepRow> markedStepRows(const std::vector<Scenario>& scenarios) {
    std::vector<ScenarioStepRow> rows;
    for (std::size_t s = 0; s < scenarios.size(); ++s) {
        for (std::size_t crashAt = 0; crashAt < scenarios[s].steps.size(); ++crashAt) {
            if (scenarios[s].steps[crashAt].row) rows.push_back({s, crashAt, static_cast<int>(rows.size()) + 1});
        }
    }
    return rows;
}

// The child of one row of a crash table. `operation` runs in a forked child
// with the fault injector it is handed, which lets the first `crashAt`
// failpoints pass and ends the child with _exit at the next one, after
// writing that point and its index to `marker`, outside the store. Back in
// the parent, the child must have crashed (fatal: call this under
// ASSERT_NO_FATAL_FAILURE) and at `expected`, the row's own point.
template <typename Operation>
void crashAtStep(const fs::path& marker, TrustedViewStoreFailpoint expected, std::size_t crashAt,
                 Operation&& operation) {
    const auto where = [crashAt](TrustedViewStoreFailpoint point) {
        return std::string(rawValue(point)) + "#" + std::to_string(crashAt);
    };
    const int status = test_support::runInCrashingChild([&] {
        std::size_t passed = 0;
        operation(TrustedProtectedViewStore::FaultInjector([&](TrustedViewStoreFailpoint point) {
            if (passed++ != crashAt) return;
            test_support::writeFile(marker, where(point));
            ::_exit(test_support::kCrashedStatus);
        }));
    });
    ASSERT_EQ(status, test_support::kCrashedStatus);
    EXPECT_EQ(test_support::readFile(marker), where(expected));
}

}  // namespace orvel::trusted_core::protected_view_store_test_support
