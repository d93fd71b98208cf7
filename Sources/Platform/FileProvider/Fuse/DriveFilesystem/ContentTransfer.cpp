#include "Platform/FileProvider/Fuse/DriveFilesystem/ContentTransfer.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Platform/FileProvider/Fuse/CompletionSlot.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ExtensionAnswers.hpp"
#include "Platform/FileProvider/Fuse/HostErrno.hpp"

namespace orvel::platform::file_provider::fuse::detail {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;

// The file to read the node's content from: the copy being written, else
// the materialised content of the cached version, fetched when missing.
HostReply<Readable> ensureReadable(State& state, const std::shared_ptr<Node>& node) {
    using Reply = HostReply<Readable>;
    std::string identifier;
    ItemVersion version;
    {
        auto lock = state.acquire();
        if (node->working) {
            return Reply{0, {*node->working, node->workingBase}};
        }
        if (!node->item) {
            return Reply::failure(EIO);
        }
        version = node->item->itemVersion();
        // A new name or parent leaves the content as it was.
        if (node->materialized && node->materializedVersion.contentVersion == version.contentVersion) {
            return Reply{0, {*node->materialized, node->materializedVersion}};
        }
        identifier = node->identifier;
    }
    auto files = state.files;
    CompletionSlot<FetchResult> slot([files](FetchResult& late) {
        // The host takes over what the extension hands it, late or not.
        if (late.contents) {
            files->remove(*late.contents);
        }
    });
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    state.extension->fetchContents(identifier, version,
                                   [deliver](std::optional<std::filesystem::path> contents, ItemPointer item,
                                             std::optional<ExtensionError> error) {
                                       deliver(FetchResult{std::move(contents), std::move(item), std::move(error)});
                                   });
    auto answer = state.await(slot, deadline);
    if (!answer) {
        return Reply::failure(EIO);
    }
    if (answer->error) {
        if (answer->contents) {
            files->remove(*answer->contents);
        }
        return Reply::failure(hostErrno(*answer->error));
    }
    if (!answer->contents) {
        return Reply::failure(EIO);
    }
    std::filesystem::path adopted;
    try {
        adopted = files->adopt(*answer->contents);
    } catch (const HostFileStoreError&) {
        files->remove(*answer->contents);
        return Reply::failure(EIO);
    }
    auto lock = state.acquire();
    if (answer->item && answer->item->itemIdentifier() == node->identifier) {
        state.upsert(answer->item, 0, nullptr);
        version = answer->item->itemVersion();
    }
    if (node->materialized) {
        files->remove(*node->materialized);
    }
    node->materialized = adopted;
    node->materializedVersion = version;
    if (!node->linked && node->openHandles == 0) {
        state.dropFiles(*node);
        return Reply::failure(ENOENT);
    }
    return Reply{0, {adopted, version}};
}

// Makes the node's copy for writing (empty when truncating).
// Its base is the version of the content copied, or for an empty copy the
// cached version the writer replaces.
int ensureWorking(State& state, const std::shared_ptr<Node>& node, bool truncate) {
    ItemVersion base;
    {
        auto lock = state.acquire();
        if (node->working) {
            if (truncate) {
                if (::truncate(node->working->c_str(), 0) != 0) {
                    return EIO;
                }
                ++node->generation;
            }
            return 0;
        }
        if (node->item) {
            base = node->item->itemVersion();
        }
    }
    std::filesystem::path copy;
    try {
        if (truncate) {
            auto made = state.files->createFile();
            ::close(made.descriptor);
            copy = made.path;
        } else {
            auto source = ensureReadable(state, node);
            if (!source.ok()) {
                return source.error;
            }
            copy = state.files->duplicate(source.value.path);
            base = source.value.version;
        }
    } catch (const HostFileStoreError&) {
        return EIO;
    }
    auto lock = state.acquire();
    if (node->working) {
        // Another opener made one meanwhile.
        state.files->remove(copy);
        if (truncate && ::truncate(node->working->c_str(), 0) != 0) {
            return EIO;
        }
    } else {
        node->working = copy;
        node->workingBase = base;
    }
    if (truncate) {
        ++node->generation;
    }
    return 0;
}

// Sends the written copy: a file created here goes out as a creation with
// its contents, any other as a modification of the contents at the version
// the copy was made from. The extension reads a snapshot, which becomes the
// materialised content of the version it answers. An answer after the
// deadline is recorded when it comes; until then the file is not sent again.
int send(State& state, const std::shared_ptr<Node>& node) {
    std::uint64_t generation = 0;
    std::filesystem::path working;
    ItemPointer item;
    ItemVersion base;
    std::string parentIdentifier;
    std::string name;
    {
        auto lock = state.acquire();
        if (!node->linked || !node->dirty()) {
            return 0;
        }
        if (node->sending) {
            state.note(log::Level::error, "'" + node->name +
                                              "' is not sent again while its last send is unanswered; it stays unsent");
            return EIO;
        }
        generation = node->generation;
        working = *node->working;
        item = node->item;
        base = node->workingBase;
        parentIdentifier = node->parentIdentifier;
        name = node->name;
        node->sending = true;
    }
    std::filesystem::path snapshot;
    try {
        snapshot = state.files->duplicate(working);
    } catch (const HostFileStoreError&) {
        auto lock = state.acquire();
        node->sending = false;
        return EIO;
    }
    auto files = state.files;
    // A late answer is handed over to be recorded; the snapshot is its
    // content. A second answer is only ignored: the snapshot may be the
    // materialised content by then.
    CompletionSlot<MutationResult> slot({}, [late = state.lateSends, node, generation, snapshot](MutationResult& result) {
        std::lock_guard lock(late->mutex);
        late->arrived.push_back(LateSend{node, generation, snapshot, std::move(result)});
    });
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    auto completion = [deliver](ItemPointer answered, std::uint32_t, bool shouldFetchContent,
                                std::optional<ExtensionError> error) {
        deliver(MutationResult{std::move(answered), shouldFetchContent, std::move(error)});
    };
    const auto size = fileSize(snapshot);
    if (!item) {
        auto created = std::make_shared<BasicFileProviderItem>();
        created->identifier = localItemIdentifier(node->inode);
        created->parentIdentifier = parentIdentifier;
        created->name = name;
        created->type = std::string(ItemContentType::data);
        created->size = size;
        state.extension->createItem(
            created, ItemFields::filename | ItemFields::parentItemIdentifier | ItemFields::contents, snapshot,
            completion);
    } else {
        auto changed = std::make_shared<BasicFileProviderItem>(BasicFileProviderItem::copyOf(*item));
        changed->size = size;
        state.extension->modifyItem(changed, base, ItemFields::contents, snapshot, completion);
    }
    auto answer = state.await(slot, deadline);
    if (!answer) {
        // The snapshot stays until the late answer comes; the file stays
        // unsent, and is not sent again, until then.
        state.note(log::Level::error, "the send of '" + name + "' was not answered by its deadline; it stays unsent");
        return EIO;
    }
    auto lock = state.acquire();
    node->sending = false;
    if (answer->error || !answer->item || !node->linked) {
        files->remove(snapshot);
        return answer->error ? hostErrno(*answer->error) : answer->item ? 0 : EIO;
    }
    state.recordSent(node, generation, snapshot, *answer);
    if (!item) {
        state.createdIn(parentIdentifier);
    }
    return 0;
}

}  // namespace orvel::platform::file_provider::fuse::detail
