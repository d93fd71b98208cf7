// How ContentTestWorker makes a change (made, written, moved, removed),
// commits it and applies it to a tree.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Unicode/Unicode.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/TestWorkerJsonText.hpp"
#include "TestSupport/TestWorkerRequestReader.hpp"

namespace orvel::sync_model::testing {

// Each kind of change is built the same way: nextChange() gives a Change, the function adds
// effects that put or erase one node apiece, and commit() carries it out. With a journal, commit()
// makes the change durable before it touches tree_, and may fold the journal afterwards. apply()
// alone turns effects into tree state, and loading replays records through it too, so a live
// change and a replayed one follow the same rules. A version comes from the revision, so the nodes
// put by one change share it.
std::string ContentTestWorker::commitMade(const Node& parent, const std::string& name, bool isDirectory,
                                          std::optional<std::string> id, std::string_view mintedKind,
                                          std::optional<TestWorkerContents::Intake> content, bool bumpParent,
                                          std::string_view contentText) {
    Change change = nextChange();
    Effect made;
    made.id = id ? std::move(*id) : unusedIdentifier(mintedKind, change);
    made.parent = parent.id;
    made.name = name;
    made.isDirectory = isDirectory;
    made.version = versionOf(change.revision);
    if (content) {
        made.content = content->finish();
        made.carried = carriedOf(*content);
        // The request's own base64 is kept beside the bytes so that changeRecord() need not encode
        // them again.
        if (made.carried) made.carriedBase64 = contentText;
    }
    change.effects.push_back(made);
    // The folder is put again with the child's version and otherwise as it stands. Its effect
    // comes second, so it also gets the later sequence number.
    if (bumpParent) {
        Effect bumped = putOf(parent);
        bumped.version = made.version;
        change.effects.push_back(std::move(bumped));
    }
    // The intake is moved away only here, after finish() and carriedOf() have used it.
    commit(change, std::move(content));
    return made.id;
}

void ContentTestWorker::commitWritten(const Node& node, TestWorkerContents::Intake content,
                                      std::string_view contentText) {
    Change change = nextChange();
    Effect written = putOf(node);
    written.version = versionOf(change.revision);
    written.content = content.finish();
    written.carried = carriedOf(content);
    if (written.carried) written.carriedBase64 = contentText;
    change.effects.push_back(std::move(written));
    commit(change, std::move(content));
}

void ContentTestWorker::commitMoved(const Node& node, const std::string& parent, const std::string& name) {
    Change change = nextChange();
    Effect moved = putOf(node);
    moved.parent = parent;
    moved.name = name;
    moved.version = versionOf(change.revision);
    change.effects.push_back(std::move(moved));
    commit(change);
}

// The ids go in one revision, in the order given. A folder's contents are not looked up: they must
// be in the list as well, or their nodes would stay in the tree with a parent that is gone, which
// checkTree() refuses at the next load.
std::string ContentTestWorker::commitRemoved(const std::vector<std::string>& ids) {
    Change change = nextChange();
    for (const std::string& id : ids) {
        Effect erased;
        erased.erase = true;
        erased.id = id;
        change.effects.push_back(std::move(erased));
    }
    commit(change);
    return versionOf(change.revision);
}

// Without a journal there is no record to put bytes in. With one, the intake decides whether it
// has bytes to carry, and they are copied so that the effect still has them once the intake is
// moved into contents_.
std::optional<std::string> ContentTestWorker::carriedOf(const TestWorkerContents::Intake& content) const {
    if (!journal_) return std::nullopt;
    const auto bytes = content.carried();
    return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
}

void ContentTestWorker::commit(const Change& change, std::optional<TestWorkerContents::Intake> content) {
    if (closed_) throw std::logic_error("a change to a closed drive");
    if (journal_) {
        // The content is named and the record written first, then flushed
        // together: a small content's bytes are in its record, whose flush
        // alone makes the change durable (loading writes a content file a
        // crash lost again from the record; a fold flushes the files before
        // the records go). A larger content, its name and the record are
        // flushed at once, which the file system carries in one commit where
        // it can; a record whose large content is missing after a crash was
        // never answered, and loading stops at it.
        try {
            const bool carried = std::any_of(change.effects.begin(), change.effects.end(),
                                             [](const Effect& effect) { return effect.carried.has_value(); });
            if (content) contents_->keep(std::move(*content), carried);
            journal_->append(changeRecord(change));
            std::vector<FlushStep> flushes = contents_->flushesDue();
            // The journal's step is added whatever the contents need, so a change without content,
            // such as a move, is flushed too.
            flushes.push_back(journal_->flushStep());
            flush_->run(flushes);
            contents_->flushed();
        } catch (const std::exception& error) {
            // The tree is still as it was, and saveFailed() ends the process, so a change that
            // could not be saved never becomes visible.
            saveFailed(error.what());
            throw;
        }
    } else if (content) {
        contents_->keep(std::move(*content));
    }
    {
        // The lock is taken only after the disk work, for the change in memory alone.
        std::unique_lock lock(state_);
        apply(tree_, change);
    }
    // A fold writes tree_ as the snapshot and lets the records go, so it must follow apply(): done
    // earlier, it would drop this change's record without having the change in the snapshot.
    if (journal_ && journal_->shouldFold()) {
        try {
            fold();
        } catch (const std::exception& error) {
            saveFailed(error.what());
            throw;
        }
    }
}

void ContentTestWorker::apply(Tree& tree, const Change& change) {
    tree.revision = change.revision;
    tree.mintedIds = change.mintedIds;
    tree.epoch = change.epoch;
    // Keeps lastChange and changeOrder as mirrors of each other, with one place for each
    // identifier. An item last changed at {3, 7} that changes in revision 5 while the sequence is
    // 9 loses {3, 7} and gets {5, 10}. The root has no place in either.
    const auto noteChanged = [&](const std::string& id) {
        if (id == root) return;
        const std::int64_t sequence = ++tree.sequence;
        if (auto last = tree.lastChange.find(id); last != tree.lastChange.end()) {
            tree.changeOrder.erase({last->second.revision, last->second.sequence});
        }
        tree.lastChange[id] = Changed{change.revision, sequence};
        tree.changeOrder[{change.revision, sequence}] = id;
    };
    for (const Effect& effect : change.effects) {
        if (effect.erase) {
            // An unknown identifier removes nothing but is still noted as changed. The note
            // outlives the node, and the snapshot later writes it as a "gone" line.
            if (auto found = tree.nodes.find(effect.id); found != tree.nodes.end()) {
                if (auto folder = tree.children.find(found->second.parent); folder != tree.children.end()) {
                    folder->second.erase(found->second.name);
                }
                tree.children.erase(effect.id);
                tree.nodes.erase(found);
            }
            noteChanged(effect.id);
            continue;
        }
        auto [at, made] = tree.nodes.try_emplace(effect.id);
        Node& node = at->second;
        // The old name must leave the old folder before the fields below are overwritten, since
        // they are the only way to find it.
        if (!made && effect.id != root && (node.parent != effect.parent || node.name != effect.name)) {
            if (auto folder = tree.children.find(node.parent); folder != tree.children.end()) {
                folder->second.erase(node.name);
            }
        }
        node.id = effect.id;
        node.parent = effect.parent;
        node.name = effect.name;
        node.isDirectory = effect.isDirectory;
        node.version = effect.version;
        if (effect.isDirectory) {
            // Makes an empty listing for a new folder and leaves the listing of an existing one
            // alone, so a renamed folder keeps its children.
            tree.children[effect.id];
        } else {
            node.content = effect.content;
            // A move adds an entry as well, with the new place and the content the effect names,
            // so the current version is found in the history.
            node.history[effect.version] = Snapshot{effect.parent, effect.name, effect.content};
        }
        // The root is its own parent and would otherwise be listed inside itself.
        if (effect.id != root) tree.children[effect.parent][effect.name] = effect.id;
        noteChanged(effect.id);
    }
}

}  // namespace orvel::sync_model::testing
