/*
 * Turns the extension's callbacks into plain values the drive can wait for. The two observers
 * gather what arrives over several calls under a mutex, and a finishing call passes it to the
 * deliver function as one result, on the caller's thread and with the mutex released. A failed
 * listing or change request delivers its error alone, without what was gathered before it. Fetches
 * and mutations have only a result type here, with no observer.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"

// The extension's answers as the drive waits for them, and the observers that
// collect a listing's or a change request's answer into one delivery.
namespace orvel::platform::file_provider::fuse::detail {

struct PageResult {
    std::vector<ItemPointer> items;
    // Empty in a failed answer too, so its absence says nothing until `error` has been checked.
    std::optional<FileProviderPage> nextPage;
    std::optional<ExtensionError> error;
};

struct ChangeResult {
    std::vector<ItemPointer> updated;
    std::vector<std::string> deleted;
    SyncAnchor anchor;
    bool moreComing = false;
    std::optional<ExtensionError> error;
};

struct FetchResult {
    std::optional<std::filesystem::path> contents;
    ItemPointer item;
    std::optional<ExtensionError> error;
};

struct MutationResult {
    ItemPointer item;
    bool shouldFetchContent = false;
    std::optional<ExtensionError> error;
};

// Collects one page of a listing and delivers it on the finishing call.
class PageObserver final : public EnumerationObserver {
public:
    explicit PageObserver(std::function<void(PageResult)> deliver) : deliver_(std::move(deliver)) {}

    void didEnumerateItems(std::vector<ItemPointer> items) override {
        std::lock_guard lock(mutex_);
        // Null items are dropped here, so what is delivered holds none.
        for (auto& item : items) {
            if (item) {
                items_.push_back(std::move(item));
            }
        }
    }
    void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
        std::vector<ItemPointer> items;
        {
            std::lock_guard lock(mutex_);
            // The swap leaves the observer empty: a second finishing call would not deliver the
            // same items again.
            items.swap(items_);
        }
        // Called outside the lock, since the mutex is not recursive: a deliver function that led
        // back into this observer would otherwise deadlock.
        deliver_(PageResult{std::move(items), std::move(nextPage), std::nullopt});
    }
    void finishEnumeratingWithError(ExtensionError error) override {
        // Two items gathered before the error are not passed on: the result has an empty list and
        // the error.
        deliver_(PageResult{{}, std::nullopt, std::move(error)});
    }

private:
    std::function<void(PageResult)> deliver_;
    std::mutex mutex_;
    std::vector<ItemPointer> items_;
};

// Collects one answer of a change request.
class ChangesObserver final : public ChangeObserver {
public:
    explicit ChangesObserver(std::function<void(ChangeResult)> deliver) : deliver_(std::move(deliver)) {}

    void didUpdateItems(std::vector<ItemPointer> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) {
            if (item) {
                result_.updated.push_back(std::move(item));
            }
        }
    }
    void didDeleteItemsWithIdentifiers(std::vector<std::string> identifiers) override {
        std::lock_guard lock(mutex_);
        for (auto& identifier : identifiers) {
            result_.deleted.push_back(std::move(identifier));
        }
    }
    void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override {
        ChangeResult result;
        {
            std::lock_guard lock(mutex_);
            result = std::move(result_);
        }
        // The anchor and moreComing come from the finishing call, not from the gathered part, and
        // `error` stays empty.
        result.anchor = std::move(anchor);
        result.moreComing = moreComing;
        deliver_(std::move(result));
    }
    void finishEnumeratingWithError(ExtensionError error) override {
        ChangeResult result;
        result.error = std::move(error);
        deliver_(std::move(result));
    }

private:
    std::function<void(ChangeResult)> deliver_;
    std::mutex mutex_;
    ChangeResult result_;
};

// Both parts must match, as a code has its meaning only within its domain.
inline bool isAnchorExpired(const ExtensionError& error) {
    return error.domain() == ExtensionError::fileProviderDomain && error.code() == ExtensionError::Code::syncAnchorExpired;
}

}  // namespace orvel::platform::file_provider::fuse::detail
