#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/Fuse/CompletionSlot.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveNode.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ExtensionAnswers.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/LateSends.hpp"

namespace orvel::platform::file_provider::fuse {

namespace detail {

// The size of a file of the host's store; 0 when it cannot be read.
inline std::int64_t fileSize(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

}  // namespace detail

// The cache of entries, open handles and the sync anchor, behind one lock
// that is never held across a call to the extension.
struct DriveFilesystem::State {
    using MutationResult = detail::MutationResult;
    using LateSend = detail::LateSend;
    using LateSends = detail::LateSends;

    struct Handle {
        std::uint64_t inode = 0;
        int descriptor = -1;
        bool writable = false;
    };

    std::shared_ptr<ReplicatedExtension> extension;
    std::shared_ptr<system::Clock> clock;
    std::shared_ptr<HostFileStore> files;
    Options options;

    mutable std::mutex mutex;
    std::shared_ptr<LateSends> lateSends;
    std::map<std::uint64_t, std::shared_ptr<Node>> nodes;
    std::map<std::string, std::uint64_t> byIdentifier;
    std::map<std::pair<std::string, std::string>, std::uint64_t> byName;
    std::map<std::uint64_t, Handle> handles;
    std::uint64_t nextInode = rootInode + 1;
    std::uint64_t nextHandle = 1;
    std::optional<SyncAnchor> anchor;
    // Whether the root item holds a real answer; until one comes, the root
    // is asked for again, at most this often on reads.
    bool rootAnswered = false;
    std::int64_t rootAskedAgainAt = 0;
    static constexpr std::int64_t rootAskAgainMillis = 500;
    // Whether destruction leaves the files holding unsent changes in place.
    bool keepUnsentOnDestruction = false;

    // The deadline of a call made now: taken before the call, since the
    // extension may answer (or the clock move) before the call returns.
    std::int64_t deadline() const { return clock->monotonicMillis() + options.callTimeout.count(); }

    template <class T>
    std::optional<T> await(CompletionSlot<T>& slot, std::int64_t deadlineMillis) {
        return slot.wait(*clock, deadlineMillis);
    }

    void note(log::Level level, const std::string& message) const {
        if (options.logger) {
            options.logger->log(level, message);
        }
    }

    // Takes the lock, first recording the late answers to sends that came
    // since it was last taken.
    std::unique_lock<std::mutex> acquire() {
        std::unique_lock held(mutex);
        std::vector<LateSend> arrived;
        {
            std::lock_guard lateLock(lateSends->mutex);
            arrived.swap(lateSends->arrived);
        }
        for (auto& late : arrived) {
            recordLateSend(late);
        }
        return held;
    }

    // All below with the lock held.
    std::shared_ptr<Node> node(std::uint64_t inode) const {
        const auto found = nodes.find(inode);
        return found == nodes.end() ? nullptr : found->second;
    }
    std::shared_ptr<Node> child(const Node& parent, const std::string& name) const {
        const auto found = byName.find({parent.identifier, name});
        return found == byName.end() ? nullptr : node(found->second);
    }
    std::uint64_t inodeOf(const std::string& identifier) const {
        const auto found = byIdentifier.find(identifier);
        return found == byIdentifier.end() ? 0 : found->second;
    }
    bool hasChildren(const Node& folder) const {
        const auto found = byName.lower_bound({folder.identifier, std::string()});
        return found != byName.end() && found->first.first == folder.identifier;
    }

    void link(const Node& node) {
        if (node.inode != rootInode && node.linked) {
            byName[{node.parentIdentifier, node.name}] = node.inode;
        }
    }
    void unlinkName(const Node& node) {
        const auto found = byName.find({node.parentIdentifier, node.name});
        if (found != byName.end() && found->second == node.inode) {
            byName.erase(found);
        }
    }

    EntryAttributes attributes(const Node& node) const {
        EntryAttributes attributes;
        attributes.inode = node.inode;
        attributes.isFolder = node.isFolder;
        const bool writable = node.item ? (node.item->capabilities() & ItemCapabilities::allowsWriting) != 0
                                        : node.inode != rootInode;
        if (node.isFolder) {
            attributes.permissions = writable ? 0755 : 0555;
        } else {
            attributes.permissions = writable ? 0644 : 0444;
            if (node.working) {
                attributes.size = static_cast<std::uint64_t>(detail::fileSize(*node.working));
            } else if (node.item && node.item->documentSize()) {
                attributes.size = static_cast<std::uint64_t>(std::max<std::int64_t>(*node.item->documentSize(), 0));
            }
        }
        attributes.modifiedMillis = node.modifiedMillis;
        return attributes;
    }

    std::shared_ptr<Node> newNode(std::uint64_t inode) {
        auto made = std::make_shared<Node>();
        made->inode = inode;
        made->modifiedMillis = clock->wallMillis();
        nodes[inode] = made;
        return made;
    }

    // Records an item the extension gave: a known identifier updates its
    // node (moving its name when it moved), an unknown one takes the node of
    // `inodeHint` (a local item now named by the extension) or a new inode.
    std::shared_ptr<Node> upsert(const ItemPointer& item, std::uint64_t inodeHint,
                                 std::vector<KernelInvalidation>* invalidations) {
        const std::string identifier = item->itemIdentifier();
        std::shared_ptr<Node> target;
        if (const std::uint64_t known = inodeOf(identifier)) {
            target = node(known);
        }
        if (!target && inodeHint != 0) {
            target = node(inodeHint);
            if (!target) {
                target = newNode(inodeHint);
            } else {
                byIdentifier.erase(target->identifier);
            }
            target->identifier = identifier;
            byIdentifier[identifier] = target->inode;
        }
        bool fresh = false;
        if (!target) {
            target = newNode(nextInode++);
            target->identifier = identifier;
            byIdentifier[identifier] = target->inode;
            fresh = true;
        }
        const bool wasKnownLocation = !fresh && target->inode != rootInode;
        const bool contentChanged =
            target->item && target->item->itemVersion().contentVersion != item->itemVersion().contentVersion;
        if (target->item && target->item->itemVersion() != item->itemVersion()) {
            target->versionMayHaveMoved = false;
        }
        target->item = item;
        target->isFolder = item->isFolder() || target->inode == rootInode;
        if (target->inode == rootInode) {
            return target;
        }
        const std::string parentIdentifier = item->parentItemIdentifier();
        const std::string name = item->filename();
        if (fresh || parentIdentifier != target->parentIdentifier || name != target->name) {
            if (wasKnownLocation && invalidations && !target->name.empty()) {
                invalidations->push_back({inodeOf(target->parentIdentifier), target->name, target->inode});
            }
            unlinkName(*target);
            target->parentIdentifier = parentIdentifier;
            target->name = name;
            target->linked = true;
            link(*target);
            if (invalidations) {
                invalidations->push_back({inodeOf(parentIdentifier), name, target->inode});
            }
            target->modifiedMillis = clock->wallMillis();
        }
        if (contentChanged) {
            target->modifiedMillis = clock->wallMillis();
            if (invalidations) {
                invalidations->push_back({0, std::string(), target->inode});
            }
        }
        return target;
    }

    // A create in the folder was accepted (see Node::versionMayHaveMoved).
    void createdIn(const std::string& parentIdentifier) {
        if (auto folder = node(inodeOf(parentIdentifier))) {
            folder->versionMayHaveMoved = true;
        }
    }

    void dropFiles(Node& node) {
        if (node.materialized) {
            files->remove(*node.materialized);
            node.materialized.reset();
        }
        if (node.working) {
            files->remove(*node.working);
            node.working.reset();
        }
    }

    // Forgets a deleted entry; its files go once no handle holds it.
    void remove(const std::shared_ptr<Node>& gone, std::vector<KernelInvalidation>* invalidations) {
        if (gone->inode == rootInode || !gone->linked) {
            return;
        }
        if (invalidations) {
            invalidations->push_back({inodeOf(gone->parentIdentifier), gone->name, gone->inode});
        }
        unlinkName(*gone);
        byIdentifier.erase(gone->identifier);
        gone->linked = false;
        if (gone->openHandles == 0) {
            dropFiles(*gone);
            nodes.erase(gone->inode);
        }
    }

    // Forgets an entry the extension no longer has. A file holding written
    // changes it has not accepted stays, as a file made here and not yet
    // sent: the next send creates it again with the user's bytes.
    void removeElsewhere(const std::shared_ptr<Node>& gone, std::vector<KernelInvalidation>* invalidations) {
        if (gone->inode == rootInode || !gone->linked || gone->isFolder || !gone->dirty()) {
            remove(gone, invalidations);
            return;
        }
        byIdentifier.erase(gone->identifier);
        gone->identifier = localItemIdentifier(gone->inode);
        byIdentifier[gone->identifier] = gone->inode;
        gone->item.reset();
        gone->workingBase = ItemVersion{};
        if (gone->materialized) {
            files->remove(*gone->materialized);
            gone->materialized.reset();
        }
        if (invalidations) {
            invalidations->push_back({0, std::string(), gone->inode});
        }
        note(log::Level::notice, "'" + gone->name +
                                     "' was removed elsewhere while it held changes not yet sent; it is kept and "
                                     "will be created again");
    }

    // Records an accepted send: the extension's item, the snapshot sent as
    // the content of the version answered, and the written copy as sent up
    // to `generation`.
    void recordSent(const std::shared_ptr<Node>& node, std::uint64_t generation, const std::filesystem::path& snapshot,
                    const MutationResult& result) {
        // An entry the extension's item reached meanwhile (through a
        // working-set signal) is this node's own: one inode stays.
        const std::uint64_t other = inodeOf(result.item->itemIdentifier());
        if (other != 0 && other != node->inode) {
            if (auto duplicate = this->node(other)) {
                remove(duplicate, nullptr);
            }
        }
        upsert(result.item, node->inode, nullptr);
        link(*node);
        if (node->materialized) {
            files->remove(*node->materialized);
            node->materialized.reset();
        }
        if (result.shouldFetchContent) {
            files->remove(snapshot);
        } else {
            node->materialized = snapshot;
            node->materializedVersion = result.item->itemVersion();
        }
        node->sentGeneration = generation;
        node->workingBase = result.item->itemVersion();
        if (node->openWriters == 0 && !node->dirty() && node->working) {
            files->remove(*node->working);
            node->working.reset();
        }
    }

    void recordLateSend(LateSend& late) {
        auto& node = *late.node;
        node.sending = false;
        if (late.result.error || !late.result.item || !node.linked) {
            files->remove(late.snapshot);
            if (node.linked) {
                note(log::Level::error, "the send of '" + node.name +
                                            "' was refused after its deadline; it stays unsent for the next try");
            }
            return;
        }
        recordSent(late.node, late.generation, late.snapshot, late.result);
        note(log::Level::notice,
             "the send of '" + node.name + "' was accepted after its deadline; its new version is recorded");
    }

    ~State() {
        for (auto& [handle, opened] : handles) {
            ::close(opened.descriptor);
        }
        for (auto& [inode, node] : nodes) {
            if (keepUnsentOnDestruction && node->linked && node->dirty()) {
                // Its written copy stays in the store's folder; only the
                // downloaded copy goes.
                if (node->materialized) {
                    files->remove(*node->materialized);
                }
                continue;
            }
            dropFiles(*node);
        }
    }
};

}  // namespace orvel::platform::file_provider::fuse
