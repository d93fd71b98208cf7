#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedRecordMemo.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/WriteAssemblies.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using internal::TrustedWriteAssemblyState;
using internal::TrustedWriteAssemblySummary;
using platform::files::FileStat;
using platform::files::UniqueFd;

// Every staging call meets every live assembly, and a state file grows by a
// digest with each chunk: reading and hashing all of them on every call would
// cost time in proportion to the chunks of the whole area. Between calls the
// store therefore remembers, per assembly, the summary of the state it last
// read and checked, together with the identity of that file as statx reported
// it on the reading descriptor before the read, when the name still held that
// very file after it. A later call opens the file again and uses the summary
// only when the identity is the same: the state is replaced by rename (a new
// inode) and any write, mode, owner, link or ACL change moves its change
// time, so the same identity is the same bytes the summary was checked from.
// In the same way the directory's names are listed again unless the
// directory, as statx of its open descriptor sees it, is the one whose names
// were last found to match that state: every entry made, removed or renamed
// in it moves its change time. The file's kind, links, owner, mode and ACL,
// the directory's own checks and the expiry are judged afresh whenever either
// identity moved. An assembly whose directory and state file both keep the
// identities they had when it was last judged whole (the directory opened and
// proven, its names listed, its state file opened, proven and read) is that
// same assembly: its directory's owner, mode, flags and ACL, its names and
// its state are all as they were then, since any change of them moves a
// change time, so its summary is taken as it stands; only its expiry is
// judged.

namespace {

// The state file opened as readRegularSingleLink opens it.
constexpr int kStateOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

using FileIdentity = TrustedStoredFileIdentity;

// The identity of the state file of `directory` as a descriptor of its own
// sees it, when it is a file the state reader accepts the metadata of; its
// ACL is refused as the reader refuses it. An identity is what statx alone
// reports, so the file's inode flags are not asked for.
std::optional<FileIdentity> stateFileIdentity(int directory) {
    UniqueFd file(::openat(directory, TrustedWriteAssemblyState::fileName, kStateOpenFlags));
    if (!file.valid()) {
        return std::nullopt;
    }
    FileStat record;
    if (platform::files::statDescriptorIdentity(file.get(), record) != 0 || !record.isRegular() ||
        record.linkCount != 1 || record.owner != ::geteuid() || record.size < 0 ||
        record.size > TrustedWriteAssemblyState::fileReadBound || record.permissions() != 0600) {
        return std::nullopt;
    }
    TrustedStoreDisk::rejectExtendedACLOfRegularFile(file.get());
    return FileIdentity::of(record);
}

// The identity of the directory open as `directory`; none when fstat fails.
std::optional<FileIdentity> directoryIdentity(int directory) {
    FileStat record;
    if (platform::files::statDescriptorIdentity(directory, record) != 0 || !record.isDirectory()) {
        return std::nullopt;
    }
    return FileIdentity::of(record);
}

}  // namespace

struct TrustedProtectedViewStore::WriteAssemblySummaryMemo {
    struct Entry {
        FileIdentity identity;
        TrustedWriteAssemblySummary summary;
        // The assembly directory as it was when its names were last found
        // to be those of this state.
        std::optional<FileIdentity> listedDirectory;
    };
    std::unordered_map<std::string, Entry> entries;
};

TrustedWriteAssemblySummary TrustedProtectedViewStore::WriteAssemblies::writeAssemblyInventorySummary(
    int directory, const FileStat& directoryStatus, const std::string& assemblyID,
    std::optional<TrustedWriteAssemblyState>* read) const {
    if (!store_.writeAssemblySummaryMemo_) {
        store_.writeAssemblySummaryMemo_ = std::make_shared<WriteAssemblySummaryMemo>();
    }
    auto& entries = store_.writeAssemblySummaryMemo_->entries;

    std::optional<TrustedWriteAssemblySummary> summary;
    std::optional<TrustedWriteAssemblyState> readNow;
    // The directory as it was proven when it was opened for this pass.
    const std::optional<FileIdentity> directoryBefore = FileIdentity::of(directoryStatus);
    auto remembered = entries.find(assemblyID);
    if (remembered != entries.end()) {
        const auto identity = stateFileIdentity(directory);
        if (identity && *identity == remembered->second.identity) {
            summary = remembered->second.summary;
            if (directoryBefore && remembered->second.listedDirectory == directoryBefore) {
                return *summary;
            }
        }
    }
    if (!summary) {
        if (remembered != entries.end()) {
            entries.erase(remembered);
        }
        // The status the reader took of its own descriptor before reading
        // is the file as it was read: the identity remembered is tied to
        // those bytes, and whatever changes the file later moves it.
        FileStat readStatus;
        auto state = TrustedStoreDisk::decodeCanonical<TrustedWriteAssemblyState>(
            TrustedStoreDisk::readRegularSingleLink(directory, TrustedWriteAssemblyState::fileName,
                                                    TrustedWriteAssemblyState::fileReadBound, std::uint16_t{0600},
                                                    readStatus));
        state.validate(store_.checkoutID_, store_.limits_);
        if (state.identity.assemblyID != assemblyID) {
            throw TrustedViewStoreError::corruptStore("write assembly identity");
        }
        summary = TrustedWriteAssemblySummary::of(state);
        // Remembered only when the name still holds, after the read, the very
        // file read, so that a file changed while it was read is read again
        // by the next pass.
        const auto before = FileIdentity::of(readStatus);
        const auto after = FileIdentity::ofName(directory, TrustedWriteAssemblyState::fileName);
        remembered = entries.end();
        if (after && before == *after) {
            remembered =
                entries.insert_or_assign(assemblyID, WriteAssemblySummaryMemo::Entry{before, *summary, std::nullopt})
                    .first;
            // Only a state the name still held after the read is handed on.
            if (read) {
                readNow = std::move(state);
            }
        }
    }

    // The state, its chunks and at most one chunk published before the state
    // was updated; anything beyond is refused by the listing's bound.
    const auto names = TrustedStoreDisk::directoryEntries(directory, summary->nextChunkIndex + 3, std::nullopt);
    internal::requireWriteAssemblyNames(summary->nextChunkIndex, names, nullptr, store_.limits_);
    // Any entry made, removed or renamed in the directory moves its change
    // time: the same identity before and after the listing is the same names.
    if (remembered != entries.end() && directoryBefore && directoryIdentity(directory) == directoryBefore) {
        remembered->second.listedDirectory = directoryBefore;
    }
    if (read) {
        *read = std::move(readNow);
    }
    return *summary;
}

std::optional<TrustedWriteAssemblySummary> TrustedProtectedViewStore::WriteAssemblies::unchangedWriteAssemblySummary(
    int area, const std::string& assemblyID) const {
    if (!store_.writeAssemblySummaryMemo_) {
        return std::nullopt;
    }
    const auto remembered = store_.writeAssemblySummaryMemo_->entries.find(assemblyID);
    if (remembered == store_.writeAssemblySummaryMemo_->entries.end() || !remembered->second.listedDirectory) {
        return std::nullopt;
    }
    // Neither the directory nor its state file followed if either is a link:
    // the directory must be the very one last listed and proven, and then
    // its state file the very one last read.
    FileStat directory;
    if (platform::files::statAt(area, assemblyID.c_str(), directory) != 0 || !directory.isDirectory() ||
        FileIdentity::of(directory) != *remembered->second.listedDirectory) {
        return std::nullopt;
    }
    FileStat state;
    const std::string statePath = assemblyID + "/" + TrustedWriteAssemblyState::fileName;
    if (platform::files::statAt(area, statePath.c_str(), state) != 0 || !state.isRegular() ||
        FileIdentity::of(state) != remembered->second.identity) {
        return std::nullopt;
    }
    return remembered->second.summary;
}

void TrustedProtectedViewStore::WriteAssemblies::forgetWriteAssemblySummariesExcept(
    const std::vector<TrustedWriteAssemblySummary>& live) const {
    if (!store_.writeAssemblySummaryMemo_) {
        return;
    }
    std::unordered_set<std::string> kept;
    for (const auto& summary : live) {
        kept.insert(summary.assemblyID);
    }
    auto& entries = store_.writeAssemblySummaryMemo_->entries;
    for (auto it = entries.begin(); it != entries.end();) {
        it = kept.count(it->first) != 0 ? std::next(it) : entries.erase(it);
    }
}

}  // namespace orvel::trusted_core
