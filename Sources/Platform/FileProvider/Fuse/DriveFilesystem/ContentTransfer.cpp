#include "Platform/FileProvider/Fuse/DriveFilesystem/ContentTransfer.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "Platform/FileProvider/Fuse/CompletionSlot.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ExtensionAnswers.hpp"
#include "Platform/FileProvider/Fuse/HostErrno.hpp"

namespace orvel::platform::file_provider::fuse::detail {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;

namespace {

// Marks a node's fetch as ended when it goes, with its outcome, and tells
// those waiting for it: they take the bytes it left, or its failure.
class FetchInProgress {
public:
    FetchInProgress(State& state, Node& node) : state_(state), node_(node) { node_.fetching = true; }
    FetchInProgress(const FetchInProgress&) = delete;
    FetchInProgress& operator=(const FetchInProgress&) = delete;
    ~FetchInProgress() {
        auto lock = state_.acquire();
        node_.fetching = false;
        node_.fetchError = error;
        ++node_.fetchesEnded;
        state_.fetchEnded.notify_all();
    }

    // 0 or the errno the fetch ended with.
    int error = EIO;

private:
    State& state_;
    Node& node_;
};

// Fetches the node's content at `version` into the store (the lock not
// held). 0 or an errno.
int fetchContent(State& state, const std::shared_ptr<Node>& node, const std::string& identifier,
                 ItemVersion version) {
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
        return EIO;
    }
    if (answer->error) {
        if (answer->contents) {
            files->remove(*answer->contents);
        }
        return hostErrno(*answer->error);
    }
    if (!answer->contents) {
        return EIO;
    }
    std::filesystem::path adopted;
    try {
        adopted = files->adopt(*answer->contents);
    } catch (const HostFileStoreError&) {
        files->remove(*answer->contents);
        return EIO;
    }
    auto lock = state.acquire();
    if (state.holdsContent(*node)) {
        // Written or fetched meanwhile.
        files->remove(adopted);
        return 0;
    }
    if (answer->item && answer->item->itemIdentifier() == node->identifier) {
        state.upsert(answer->item, 0, nullptr);
        version = answer->item->itemVersion();
    }
    if (node->content && node->content != node->sending) {
        files->remove(*node->content);
    }
    node->content = adopted;
    node->contentSize.reset();
    node->contentVersion = version;
    node->base = version;
    state.persist(*node);
    if (!node->linked && node->openHandles == 0 && node->queued == 0) {
        state.dropFiles(*node);
        return ENOENT;
    }
    return 0;
}

}  // namespace

int ensureContent(State& state, const std::shared_ptr<Node>& node) {
    std::string identifier;
    ItemVersion version;
    std::optional<FetchInProgress> fetch;
    {
        auto lock = state.acquire();
        // One fetch of a node's bytes at a time: a program opening it while
        // another's open fetches them waits for those bytes, and meets the
        // failure of that fetch when it fails.
        const std::uint64_t ended = node->fetchesEnded;
        if (node->fetching) handOverServing();
        state.fetchEnded.wait(lock, [&] { return !node->fetching; });
        if (state.holdsContent(*node)) {
            return 0;
        }
        if (node->fetchesEnded != ended && node->fetchError != 0) {
            return node->fetchError;
        }
        if (!node->item) {
            // Made here and never written: empty.
            try {
                auto made = state.files->createFile();
                ::close(made.descriptor);
                node->content = made.path;
                node->contentSize = 0;
                state.persist(*node);
                return 0;
            } catch (const HostFileStoreError&) {
                return EIO;
            }
        }
        version = node->item->itemVersion();
        identifier = node->identifier;
        fetch.emplace(state, *node);
    }
    fetch->error = fetchContent(state, node, identifier, version);
    return fetch->error;
}

namespace {

// Whether the content file is what a send holds, or what a change that may
// have arrived goes again with: a writer makes a copy of its own.
bool holdsSentBytes(const Node& node) {
    return node.content && ((node.sending && *node.content == *node.sending) ||
                            (node.sentBefore && *node.content == *node.sentBefore));
}

}  // namespace

void written(State& state, Node& node, bool emptied) {
    const bool wasClean = !node.dirty();
    if (wasClean && node.item) {
        // Bytes written into a copy of an older version (a program held the
        // file open since before the drive heard of a newer one) were made
        // from that version.
        const bool older = node.content && !emptied && !node.contentVersion.contentVersion.empty();
        node.base = node.content && (older || node.contentVersion.contentVersion ==
                                                  node.item->itemVersion().contentVersion)
                        ? node.contentVersion
                        : node.item->itemVersion();
    }
    ++node.generation;
    node.modifiedNanos = node.changedNanos = state.nowNanos();
    if (wasClean) {
        state.persist(node);
    } else {
        node.unsaved = true;
    }
}

namespace {

// The node's content file, emptied, holds what it is written to hold (the
// lock held).
int emptied(State& state, Node& node) {
    if (::truncate(node.content->c_str(), 0) != 0) return EIO;
    node.contentSize = 0;
    written(state, node, true);
    return 0;
}

}  // namespace

int ensureWritable(State& state, const std::shared_ptr<Node>& node, bool truncate) {
    if (!truncate) {
        if (const int error = ensureContent(state, node)) {
            return error;
        }
    }
    std::optional<std::filesystem::path> copyOf;
    {
        auto lock = state.acquire();
        const bool held = holdsSentBytes(*node);
        if (node->content && !held) {
            return truncate ? emptied(state, *node) : 0;
        }
        if (held && !truncate) copyOf = node->content;
    }
    // A send holds the file (or there is none yet): the writer's own copy.
    std::filesystem::path made;
    try {
        if (copyOf) {
            made = state.files->duplicate(*copyOf);
        } else {
            auto created = state.files->createFile();
            ::close(created.descriptor);
            made = created.path;
        }
    } catch (const HostFileStoreError&) {
        return EIO;
    }
    auto lock = state.acquire();
    const bool held = holdsSentBytes(*node);
    if (node->content && !held) {
        // Another writer made one meanwhile.
        state.files->remove(made);
        return truncate ? emptied(state, *node) : 0;
    }
    node->content = made;
    node->contentSize.reset();
    if (copyOf) {
        node->writerCopy = Node::WriterCopy{*copyOf, made, node->generation};
    } else {
        node->writerCopy.reset();
    }
    if (truncate) {
        node->contentSize = 0;
        written(state, *node, true);
    }
    state.persist(*node);
    return 0;
}

}  // namespace orvel::platform::file_provider::fuse::detail
