#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/FileProviderProgress.hpp"

namespace orvel::platform::file_provider {

// What the host calls of a replicated drive extension. Every callback returns
// its progress at once and calls its completion exactly once, later or before
// it returns, on any thread. The host may call concurrently.
class ReplicatedExtension {
public:
    using ItemCompletion = std::function<void(ItemPointer item, std::optional<ExtensionError> error)>;
    // The file holding the content (the host takes it over), the item, or the error.
    using FetchCompletion = std::function<void(std::optional<std::filesystem::path> contents, ItemPointer item,
                                               std::optional<ExtensionError> error)>;
    // The item, the fields still to apply (ItemFields bits), whether the host
    // should fetch the content again, or the error.
    using MutationCompletion = std::function<void(ItemPointer item, std::uint32_t remainingFields,
                                                  bool shouldFetchContent, std::optional<ExtensionError> error)>;
    using DeleteCompletion = std::function<void(std::optional<ExtensionError> error)>;

    virtual ~ReplicatedExtension() = default;

    virtual void invalidate() = 0;

    virtual ProgressPointer item(const std::string& identifier, ItemCompletion completion) = 0;

    virtual ProgressPointer fetchContents(const std::string& identifier, std::optional<ItemVersion> requestedVersion,
                                         FetchCompletion completion) = 0;

    // contents: a file the host wrote with the item's bytes, absent for a
    // folder. fields: ItemFields bits the template sets.
    virtual ProgressPointer createItem(ItemPointer itemTemplate, std::uint32_t fields,
                                       std::optional<std::filesystem::path> contents, MutationCompletion completion) = 0;

    // changedFields: ItemFields bits. contents: present when the content changed.
    virtual ProgressPointer modifyItem(ItemPointer item, ItemVersion baseVersion, std::uint32_t changedFields,
                                       std::optional<std::filesystem::path> contents,
                                       MutationCompletion completion) = 0;

    // options: DeleteItemOptions bits.
    virtual ProgressPointer deleteItem(const std::string& identifier, ItemVersion baseVersion, std::uint32_t options,
                                       DeleteCompletion completion) = 0;

    // The enumerator of a container, or throws ExtensionError.
    virtual std::shared_ptr<FileProviderEnumerator> enumerator(const std::string& containerIdentifier) = 0;
};

}  // namespace orvel::platform::file_provider
