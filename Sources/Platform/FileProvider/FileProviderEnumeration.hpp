#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"

namespace orvel::platform::file_provider {

// A page of a listing, as opaque bytes only the extension reads. The host
// starts a listing with one of the two initial pages and then hands back the
// page the extension gave for "up to here".
using FileProviderPage = std::string;

struct InitialPage {
    InitialPage() = delete;
    static constexpr std::string_view sortedByName{"\x00\x00\x00\x00NSFileProviderInitialPageSortedByName", 41};
    static constexpr std::string_view sortedByDate{"\x00\x00\x00\x00NSFileProviderInitialPageSortedByDate", 41};

    static bool isInitial(std::string_view page) noexcept { return page == sortedByName || page == sortedByDate; }
};

// A sync anchor, as opaque bytes only the extension reads.
using SyncAnchor = std::string;

// Receives one listing request's answer: on success one didEnumerateItems
// and then one finishEnumeratingUpToPage (absent page: the last one); on
// failure one finishEnumeratingWithError alone.
class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(std::vector<ItemPointer> items) = 0;
    virtual void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) = 0;
    virtual void finishEnumeratingWithError(ExtensionError error) = 0;
};

// Receives one change request's answer: updates and deletions, then one
// finishing call.
class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(std::vector<ItemPointer> items) = 0;
    virtual void didDeleteItemsWithIdentifiers(std::vector<std::string> identifiers) = 0;
    virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(ExtensionError error) = 0;
};

// Lists one container. Every request returns at once and answers later,
// exactly once, on any thread.
class FileProviderEnumerator {
public:
    using AnchorCompletion = std::function<void(SyncAnchor)>;

    virtual ~FileProviderEnumerator() = default;

    virtual void invalidate() = 0;
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, FileProviderPage page) = 0;
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
    virtual void currentSyncAnchor(AnchorCompletion completion) = 0;
};

}  // namespace orvel::platform::file_provider
