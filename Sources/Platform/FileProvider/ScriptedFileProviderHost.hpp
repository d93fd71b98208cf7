#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/FileProviderProgress.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"

namespace orvel::platform::file_provider {

// What the scripted host itself fails with.
class ScriptedHostError : public std::runtime_error {
public:
    enum class Case {
        completionMissing,   // the call named did not complete by its deadline
        scratchFileFailed,   // the host could not write the contents file it passes
    };

    static ScriptedHostError completionMissing(const std::string& call);
    static ScriptedHostError scratchFileFailed(const std::string& path);

    Case errorCase() const noexcept { return case_; }
    // The call or path the error names.
    const std::string& subject() const noexcept { return subject_; }

private:
    ScriptedHostError(Case c, std::string subject, const std::string& text);

    Case case_;
    std::string subject_;
};

// The drive host in process: drives any ReplicatedExtension the way the host
// does, one call at a time, and waits for each answer with a bounded wait. No
// answer by the deadline throws ScriptedHostError::completionMissing (and is
// kept as a fault), so a test fails instead of hanging. Every completion is
// counted: a second call of one completion, an answer that breaks its shape
// (an item and an error together, or neither) and every observer protocol
// breach are kept as faults, which a test asserts empty at its end. Late and
// repeated completions are safe after the host is gone.
//
// The host owns its files: it writes the contents file of a create or modify
// in its scratch folder (mode 0600) and removes it once the call completed,
// and it takes over the file a fetch hands back: reads it, notes its mode and
// removes it.
class ScriptedFileProviderHost {
public:
    static constexpr std::chrono::milliseconds defaultCompletionDeadline{10000};
    // A listing or change request that goes on past this many pages or rounds
    // is stopped and kept as a fault.
    static constexpr std::size_t maximumRounds = 100000;

    ScriptedFileProviderHost(ReplicatedExtension& extension, std::filesystem::path scratchFolder,
                             std::chrono::milliseconds completionDeadline = defaultCompletionDeadline);
    ~ScriptedFileProviderHost();
    ScriptedFileProviderHost(const ScriptedFileProviderHost&) = delete;
    ScriptedFileProviderHost& operator=(const ScriptedFileProviderHost&) = delete;

    struct ItemResult {
        ItemPointer item;
        std::optional<ExtensionError> error;
        ProgressPointer progress;
    };
    struct FetchResult {
        // The bytes of the file the extension handed over, and where it was.
        std::optional<std::string> contents;
        std::optional<std::filesystem::path> file;
        std::optional<std::filesystem::perms> filePermissions;
        ItemPointer item;
        std::optional<ExtensionError> error;
        ProgressPointer progress;
    };
    struct MutationResult {
        ItemPointer item;
        std::uint32_t remainingFields = 0;
        bool shouldFetchContent = false;
        std::optional<ExtensionError> error;
        ProgressPointer progress;
        // The contents file the host passed, if any (removed again by now).
        std::optional<std::filesystem::path> contentsFile;
    };
    struct DeleteResult {
        std::optional<ExtensionError> error;
        ProgressPointer progress;
    };
    struct PageResult {
        std::vector<ItemPointer> items;
        std::optional<FileProviderPage> nextPage;  // absent: the last page
        std::optional<ExtensionError> error;
    };
    struct ListResult {
        std::vector<ItemPointer> items;
        // Every page asked for, the initial one first.
        std::vector<FileProviderPage> pages;
        // The error that ended the listing; the items before it are kept.
        std::optional<ExtensionError> error;
        bool reachedLastPage = false;
    };
    struct ChangesResult {
        std::vector<ItemPointer> updated;
        std::vector<std::string> deleted;
        // The anchor of the last finish, absent when the request failed.
        std::optional<SyncAnchor> anchor;
        std::optional<ExtensionError> error;
        // Change requests made: one, and one more per finish with more coming.
        std::size_t rounds = 0;
    };
    // One callback the host made and how often its completion was called.
    struct CallRecord {
        std::string call;
        int completions = 0;
    };

    ItemResult item(const std::string& identifier);
    FetchResult fetchContents(const std::string& identifier, std::optional<ItemVersion> requestedVersion);
    // contents: the bytes of the new file; absent creates a folder.
    MutationResult createItem(const BasicFileProviderItem& itemTemplate, std::uint32_t fields,
                              std::optional<std::string> contents);
    MutationResult modifyItem(const BasicFileProviderItem& item, ItemVersion baseVersion,
                              std::uint32_t changedFields, std::optional<std::string> contents);
    DeleteResult deleteItem(const std::string& identifier, ItemVersion baseVersion, std::uint32_t options = 0);

    // The extension's enumerator; an ExtensionError it throws passes through.
    std::shared_ptr<FileProviderEnumerator> enumerator(const std::string& containerIdentifier);
    // One listing request.
    PageResult listPage(FileProviderEnumerator& enumerator, const FileProviderPage& page);
    // Lists from `initialPage`, handing back each page given, to the last page
    // or the first error.
    ListResult list(FileProviderEnumerator& enumerator,
                    FileProviderPage initialPage = FileProviderPage(InitialPage::sortedByName));
    // The same on a new enumerator of the container, invalidated afterwards.
    // An enumerator refused with an ExtensionError gives that error.
    ListResult listContainer(const std::string& containerIdentifier,
                             FileProviderPage initialPage = FileProviderPage(InitialPage::sortedByName));
    SyncAnchor currentSyncAnchor(FileProviderEnumerator& enumerator);
    // Changes from `anchor`, asking again from each anchor finished with more
    // coming, to the last round or the first error.
    ChangesResult enumerateChanges(FileProviderEnumerator& enumerator, const SyncAnchor& anchor);

    // Every fault so far, in the order seen.
    std::vector<std::string> faults() const;
    // Every callback made so far, in call order.
    std::vector<CallRecord> calls() const;
    std::chrono::milliseconds completionDeadline() const { return deadline_; }

private:
    struct Ledger;

    std::string enumeratorLabel(const FileProviderEnumerator& enumerator) const;
    std::filesystem::path writeScratchFile(const std::string& bytes);

    ReplicatedExtension& extension_;
    std::filesystem::path scratchFolder_;
    std::chrono::milliseconds deadline_;
    std::shared_ptr<Ledger> ledger_;
    mutable std::mutex namesMutex_;
    std::map<const FileProviderEnumerator*, std::string> enumeratorNames_;
};

}  // namespace orvel::platform::file_provider
