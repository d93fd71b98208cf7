/*
 * Keeps a small drive in memory and answers file provider requests from it through the completions
 * and observers the caller passes in. A request takes the one mutex, writes its line to the call
 * record, uses up a scripted failure if one is set, works on the tree, and then answers with the
 * mutex released or parks the answer for answerHeld. Except for setup and silent removals, changes
 * to the tree append an identifier to a log, and a sync anchor is a position in that log.
 * Enumerators keep no copy of the tree: they refer back to the drive and share its mutex, so the
 * drive has to outlive them.
 */
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::platform::file_provider::fuse::testing {

// An in-memory drive behind the replicated-extension interface: a tree of
// items with content bytes and numbered versions, a change log read through
// anchors "a<n>", and scripting for failures and completions that never come.
// As a worker does, it refuses a create or move onto a name another item of
// the folder has, a modification at a stale content version and a removal
// of a folder that holds an item (but a recursive one), as conflicts.
// Every call is recorded as a line of text. Thread-safe.
class FakeDriveExtension final : public ReplicatedExtension {
public:
    // What a call to script is: "item", "fetch", "create", "modify",
    // "delete", "list", "changes".
    using Operation = std::string;

    // Creates the scratch directory if it is absent. The clock may be null, in which case a held
    // call keeps its answer but moves no time.
    explicit FakeDriveExtension(std::filesystem::path scratch, std::shared_ptr<system::ManualClock> clock = nullptr)
        : scratch_(std::move(scratch)), clock_(std::move(clock)) {
        std::filesystem::create_directories(scratch_);
        auto root = std::make_shared<BasicFileProviderItem>();
        root->identifier = std::string(FileProviderItemIdentifier::rootContainer);
        // The root is its own parent, so code that walks up the parents has to stop at the root
        // identifier and not wait for an empty parent.
        root->parentIdentifier = root->identifier;
        root->name = "";
        root->type = std::string(ItemContentType::folder);
        root->version = {"c0", "m0"};
        // The root lives outside entries_. Listings therefore never contain it, lookup has to
        // handle it apart, and a fetch, modification or removal of it ends as an unknown
        // identifier.
        rootItem_ = root;
    }

    // Tree setup and inspection.
    std::string addFolder(const std::string& parent, const std::string& name, std::uint32_t capabilities = 127) {
        return add(parent, name, true, "", capabilities);
    }
    // Returns the identifier the drive made up, which the other calls need. Neither the parent nor
    // the name is checked here, so a test can set up two items with one name.
    std::string addFile(const std::string& parent, const std::string& name, const std::string& bytes,
                        std::uint32_t capabilities = 127) {
        return add(parent, name, false, bytes, capabilities);
    }
    void setRootCapabilities(std::uint32_t capabilities) {
        std::lock_guard lock(mutex_);
        // The root is replaced by a changed copy and not edited in place, because lookup hands out
        // this very pointer. Holders of the earlier root keep the capabilities they saw.
        auto root = std::make_shared<BasicFileProviderItem>(BasicFileProviderItem::copyOf(*rootItem_));
        root->capabilityBits = capabilities;
        rootItem_ = root;
    }
    // A change made elsewhere: new bytes, a new name, or a removal.
    void remoteWrite(const std::string& identifier, const std::string& bytes) {
        std::lock_guard lock(mutex_);
        // An unknown identifier throws std::out_of_range here, before anything has changed.
        auto& entry = entries_.at(identifier);
        entry.bytes = bytes;
        bump(entry, true);
    }
    void remoteRename(const std::string& identifier, const std::string& name) {
        std::lock_guard lock(mutex_);
        auto& entry = entries_.at(identifier);
        entry.item.name = name;
        // Only the metadata version rises, so a modification based on the content version from
        // before the rename is still accepted.
        bump(entry, false);
    }
    void remoteDelete(const std::string& identifier) {
        std::lock_guard lock(mutex_);
        entries_.erase(identifier);
        // Remembered so that a later create into this folder is refused. The log entry below is
        // what lets enumerateChanges report the removal.
        removed_.insert(identifier);
        log_.push_back(identifier);
    }
    // A removal the change log never reports (only a new listing shows it).
    void silentDelete(const std::string& identifier) {
        std::lock_guard lock(mutex_);
        entries_.erase(identifier);
    }
    std::optional<std::string> bytesOf(const std::string& identifier) const {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(identifier);
        return found == entries_.end() ? std::nullopt : std::optional(found->second.bytes);
    }
    std::optional<BasicFileProviderItem> itemOf(const std::string& identifier) const {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(identifier);
        return found == entries_.end() ? std::nullopt : std::optional(found->second.item);
    }
    // Returns the first match in the order of the identifiers as text, where "id10" comes before
    // "id2". This matters only when setup gave two items of a folder the same name.
    std::optional<std::string> find(const std::string& parent, const std::string& name) const {
        std::lock_guard lock(mutex_);
        for (const auto& [identifier, entry] : entries_) {
            if (entry.item.parentIdentifier == parent && entry.item.name == name) {
                return identifier;
            }
        }
        return std::nullopt;
    }

    // Recording.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> mutationCalls() const {
        std::vector<std::string> out;
        for (auto& call : calls()) {
            if (call.starts_with("create") || call.starts_with("modify") || call.starts_with("delete")) {
                out.push_back(call);
            }
        }
        return out;
    }
    // Matches by prefix alone: "item id1" also counts calls for "id10", so end the prefix with a
    // space where more text follows.
    std::size_t callCount(const std::string& prefix) const {
        auto all = calls();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& call) { return call.starts_with(prefix); }));
    }
    // How many creates were asked for at that name of that folder.
    std::size_t createsAt(const std::string& parent, const std::string& name) const {
        auto all = calls();
        // The spaces on both sides make the match exact within the recorded line. For folder "id1"
        // and name "a" the text is " id1/a ", which does not match a create of "id1/ab". It relies
        // on the layout createItem records, so change the two together.
        const std::string place = " " + parent + "/" + name + " ";
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& call) {
            return call.starts_with("create ") && call.find(place) != std::string::npos;
        }));
    }
    // Clears the record only. Scripted failures, holds, the tree and the change log stay as they
    // are.
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // Scripting.
    void failNext(const Operation& operation, ExtensionError error) {
        std::lock_guard lock(mutex_);
        // One failure is kept per operation: a second one set before the first is used replaces
        // it.
        failures_.insert_or_assign(operation, std::move(error));
    }
    // The next call of the operation keeps its completion and moves the
    // clock past every deadline instead of answering. A create's, a
    // modification's or a removal's scripted failure is kept as its answer
    // would be.
    void holdNext(const Operation& operation, std::chrono::milliseconds advance) {
        std::lock_guard lock(mutex_);
        // Like a failure, a hold is used once and a newer one replaces it. Calls that answer
        // without going through finish leave it in place for the next call of the operation.
        holds_[operation] = advance;
    }
    // Runs the completion kept by the last held call.
    void answerHeld() {
        std::function<void()> held;
        {
            std::lock_guard lock(mutex_);
            // The answer is taken out under the mutex but run after its release, since a
            // completion may call the drive again and the mutex is not recursive. The explicit
            // null is needed because a moved-from std::function has no specified content, and
            // hasHeld reads it.
            held = std::move(held_);
            held_ = nullptr;
        }
        if (held) {
            held();
        }
    }
    bool hasHeld() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(held_);
    }
    // Waits until a call is held (a bound in real time, not a measurement:
    // 10 seconds); whether one is.
    bool waitForHeld() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!hasHeld() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Asks once more, so that a call held during the last sleep still counts.
        return hasHeld();
    }
    // Needs a size of at least 1. With 0, a container that has children would give an empty page
    // whose next page is itself, without end.
    void setPageSize(std::size_t size) {
        std::lock_guard lock(mutex_);
        pageSize_ = size;
    }
    // Needs a size of at least 1, as an empty batch would return the anchor it was given and say
    // that more changes follow.
    void setChangeBatchSize(std::size_t size) {
        std::lock_guard lock(mutex_);
        changeBatch_ = size;
    }
    // Stays in force until it is switched off, unlike failNext. It affects enumerateChanges only;
    // currentSyncAnchor still gives an anchor.
    void expireAnchors(bool expired) {
        std::lock_guard lock(mutex_);
        anchorsExpired_ = expired;
    }

    // ReplicatedExtension
    void invalidate() override {}

    ProgressPointer item(const std::string& identifier, ItemCompletion completion) override {
        std::unique_lock lock(mutex_);
        record("item " + identifier);
        // This failure is answered directly and not through finish, so a hold set for "item" is
        // not used up by it. The same goes for fetches, listings and changes.
        if (auto error = takeFailure("item")) {
            lock.unlock();
            completion(nullptr, error);
            return FileProviderProgress::make();
        }
        ItemPointer found = lookup(identifier);
        // The item was looked up under the mutex, so a held answer reports the state at the time
        // of the call, not at the time of answerHeld.
        auto answer = [completion, found] {
            completion(found, found ? std::nullopt : std::optional(ExtensionError::fileProvider(-1005)));
        };
        return finish("item", std::move(lock), answer);
    }

    ProgressPointer fetchContents(const std::string& identifier, std::optional<ItemVersion> requestedVersion,
                                  FetchCompletion completion) override {
        std::unique_lock lock(mutex_);
        // The requested version is recorded but does not select anything: the answer is the
        // current content.
        record("fetch " + identifier + " " + (requestedVersion ? requestedVersion->contentVersion : "-"));
        if (auto error = takeFailure("fetch")) {
            lock.unlock();
            completion(std::nullopt, nullptr, error);
            return FileProviderProgress::make();
        }
        const auto found = entries_.find(identifier);
        if (found == entries_.end()) {
            lock.unlock();
            completion(std::nullopt, nullptr, ExtensionError::fileProvider(-1005));
            return FileProviderProgress::make();
        }
        // A new number for each fetch keeps a file already handed out from being overwritten by a
        // later fetch.
        const auto path = scratch_ / ("fetched-" + std::to_string(++files_));
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // written out before the completion can see the path.
        std::ofstream(path, std::ios::binary) << found->second.bytes;
        ItemPointer item = std::make_shared<BasicFileProviderItem>(found->second.item);
        auto answer = [completion, path, item] { completion(path, item, std::nullopt); };
        return finish("fetch", std::move(lock), answer);
    }

    ProgressPointer createItem(ItemPointer itemTemplate, std::uint32_t fields,
                               std::optional<std::filesystem::path> contents, MutationCompletion completion) override {
        std::unique_lock lock(mutex_);
        // Read at once, so the source file need not outlast the call even when the answer is held.
        const std::string bytes = contents ? readAll(*contents) : std::string();
        record("create " + itemTemplate->itemIdentifier() + " " + itemTemplate->parentItemIdentifier() + "/" +
               itemTemplate->filename() + " " + itemTemplate->contentType() + " fields=" + std::to_string(fields) +
               (contents ? " contents=" + bytes : ""));
        // Comes before any change to the tree, so a scripted failure means that nothing was
        // created.
        if (auto error = takeFailure("create")) {
            return finish("create", std::move(lock), [completion, error] { completion(nullptr, 0, false, error); });
        }
        // The empty exception excludes no item, as identifiers here start with "id". This refusal
        // and the next one answer directly and leave a hold for "create" unused.
        if (nameTaken(itemTemplate->parentItemIdentifier(), itemTemplate->filename(), "")) {
            lock.unlock();
            completion(nullptr, 0, false, ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken."));
            return FileProviderProgress::make();
        }
        // Into a folder it no longer has (removed): as the worker, "no such item".
        if (const auto& parent = itemTemplate->parentItemIdentifier();
            !entries_.contains(parent) && removed_.contains(parent)) {
            lock.unlock();
            completion(nullptr, 0, false, ExtensionError::fileProvider(ExtensionError::Code::noSuchItem));
            return FileProviderProgress::make();
        }
        Entry entry;
        entry.item = BasicFileProviderItem::copyOf(*itemTemplate);
        // The drive gives its own identifier. The one in the template shows up in the call record
        // only, and the caller learns the new one from the completion.
        entry.item.identifier = "id" + std::to_string(++counter_);
        entry.item.version = {"c1", "m1"};
        entry.item.capabilityBits = 127;
        if (!itemTemplate->isFolder()) {
            entry.item.size = static_cast<std::int64_t>(bytes.size());
        }
        entry.bytes = bytes;
        const std::string identifier = entry.item.identifier;
        entries_[identifier] = entry;
        // Creates by the client are logged too, so it will meet its own new item when it next
        // reads changes.
        log_.push_back(identifier);
        ItemPointer made = std::make_shared<BasicFileProviderItem>(entry.item);
        auto answer = [completion, made] { completion(made, 0, false, std::nullopt); };
        return finish("create", std::move(lock), answer);
    }

    ProgressPointer modifyItem(ItemPointer item, ItemVersion baseVersion, std::uint32_t changedFields,
                               std::optional<std::filesystem::path> contents, MutationCompletion completion) override {
        std::unique_lock lock(mutex_);
        const std::string bytes = contents ? readAll(*contents) : std::string();
        record("modify " + item->itemIdentifier() + " base=" + baseVersion.contentVersion +
               " fields=" + std::to_string(changedFields) + " " + item->parentItemIdentifier() + "/" +
               item->filename() + (contents ? " contents=" + bytes : ""));
        if (auto error = takeFailure("modify")) {
            return finish("modify", std::move(lock), [completion, error] { completion(nullptr, 0, false, error); });
        }
        const auto found = entries_.find(item->itemIdentifier());
        if (found == entries_.end()) {
            lock.unlock();
            completion(nullptr, 0, false, ExtensionError::fileProvider(-1005));
            return FileProviderProgress::make();
        }
        auto& entry = found->second;
        // Only the content version is compared. With base "c1", an item renamed elsewhere is still
        // at "c1" and is accepted, while one written elsewhere is at "c2" and is refused.
        if (entry.item.version.contentVersion != baseVersion.contentVersion) {
            lock.unlock();
            completion(nullptr, 0, false, ExtensionError::fileProvider(-2005, "Orvel sync conflict: stale base."));
            return FileProviderProgress::make();
        }
        // Both the parent and the name are taken from the passed item even if just one of them
        // changed, so it has to carry the current value of the other. The item itself is left out
        // of the check, or a move that keeps its name and folder would conflict with itself. All
        // refusals come before the first assignment, so a refused call changes nothing.
        if ((changedFields & (ItemFields::filename | ItemFields::parentItemIdentifier)) &&
            nameTaken(item->parentItemIdentifier(), item->filename(), item->itemIdentifier())) {
            lock.unlock();
            completion(nullptr, 0, false, ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken."));
            return FileProviderProgress::make();
        }
        if (changedFields & ItemFields::filename) {
            entry.item.name = item->filename();
        }
        if (changedFields & ItemFields::parentItemIdentifier) {
            entry.item.parentIdentifier = item->parentItemIdentifier();
        }
        // The field bit decides, not the presence of a file: with the bit set and no file, the
        // content becomes empty and the size 0.
        if (changedFields & ItemFields::contents) {
            entry.bytes = bytes;
            entry.item.size = static_cast<std::int64_t>(bytes.size());
        }
        bump(entry, (changedFields & ItemFields::contents) != 0);
        ItemPointer changed = std::make_shared<BasicFileProviderItem>(entry.item);
        auto answer = [completion, changed] { completion(changed, 0, false, std::nullopt); };
        return finish("modify", std::move(lock), answer);
    }

    // The base version is recorded but not compared, so a removal is never refused as stale.
    ProgressPointer deleteItem(const std::string& identifier, ItemVersion baseVersion, std::uint32_t options,
                               DeleteCompletion completion) override {
        std::unique_lock lock(mutex_);
        record("delete " + identifier + " base=" + baseVersion.contentVersion + " options=" + std::to_string(options));
        if (auto error = takeFailure("delete")) {
            return finish("delete", std::move(lock), [completion, error] { completion(error); });
        }
        // Refusals are gathered here and not answered early, so that finish can hold them just
        // like a success.
        std::optional<ExtensionError> outcome;
        const bool holdsItems = std::any_of(entries_.begin(), entries_.end(),
                                            [&](const auto& entry) { return entry.second.item.parentIdentifier == identifier; });
        if (holdsItems && (options & DeleteItemOptions::recursive) == 0) {
            // Erasing doubles as the existence test: a count of 0 means the identifier was
            // unknown, and then nothing is logged.
            outcome = ExtensionError::fileProvider(-2005, "Orvel sync conflict: the folder is not empty.");
        } else if (entries_.erase(identifier) == 0) {
            outcome = ExtensionError::fileProvider(-1005);
        } else {
            log_.push_back(identifier);
        }
        auto answer = [completion, outcome] { completion(outcome); };
        return finish("delete", std::move(lock), answer);
    }

    std::shared_ptr<FileProviderEnumerator> enumerator(const std::string& containerIdentifier) override;

private:
    struct Entry {
        BasicFileProviderItem item;
        std::string bytes;
    };
    // The enumerator locks mutex_ itself and uses the private helpers and maps under it.
    friend class FakeDriveEnumerator;

    std::string add(const std::string& parent, const std::string& name, bool folder, const std::string& bytes,
                    std::uint32_t capabilities) {
        std::lock_guard lock(mutex_);
        Entry entry;
        entry.item.identifier = "id" + std::to_string(++counter_);
        entry.item.parentIdentifier = parent;
        entry.item.name = name;
        entry.item.type = std::string(folder ? ItemContentType::folder : ItemContentType::data);
        entry.item.version = {"c1", "m1"};
        entry.item.capabilityBits = capabilities;
        if (!folder) {
            entry.item.size = static_cast<std::int64_t>(bytes.size());
        }
        entry.bytes = bytes;
        // Setup items are not logged: a drive filled through add alone still has the anchor "a0",
        // and its items are found by listing.
        entries_[entry.item.identifier] = entry;
        return entry.item.identifier;
    }

    // Expects the mutex to be held. A content change raises both versions: "c1" and "m1" become
    // "c2" and "m2", and a rename after that gives "c2" and "m3". The number is parsed and not
    // handled as a digit, so "c9" is followed by "c10".
    void bump(Entry& entry, bool content) {
        auto next = [](const std::string& version) { return version.substr(0, 1) + std::to_string(std::stoi(version.substr(1)) + 1); };
        if (content) {
            entry.item.version.contentVersion = next(entry.item.version.contentVersion);
        }
        entry.item.version.metadataVersion = next(entry.item.version.metadataVersion);
        log_.push_back(entry.item.identifier);
    }

    // Expects the mutex to be held and returns null for an unknown identifier. Items other than
    // the root are copied, so later changes to the tree do not reach an answer already built.
    ItemPointer lookup(const std::string& identifier) const {
        if (identifier == FileProviderItemIdentifier::rootContainer) {
            return rootItem_;
        }
        const auto found = entries_.find(identifier);
        return found == entries_.end() ? nullptr : std::make_shared<BasicFileProviderItem>(found->second.item);
    }

    void record(std::string call) { calls_.push_back(std::move(call)); }

    bool nameTaken(const std::string& parent, const std::string& name, const std::string& except) const {
        return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
            return entry.first != except && entry.second.item.parentIdentifier == parent && entry.second.item.name == name;
        });
    }

    std::optional<ExtensionError> takeFailure(const Operation& operation) {
        const auto found = failures_.find(operation);
        if (found == failures_.end()) {
            return std::nullopt;
        }
        // Copied before the erase, which destroys the stored error.
        auto error = found->second;
        failures_.erase(found);
        return error;
    }

    // Answers now, or keeps the answer and moves the clock past the
    // deadline when the operation is held.
    ProgressPointer finish(const Operation& operation, std::unique_lock<std::mutex> lock, std::function<void()> answer) {
        const auto held = holds_.find(operation);
        if (held != holds_.end()) {
            const auto advance = held->second;
            holds_.erase(held);
            // There is room for one parked answer. Holding a second call before answerHeld drops
            // the first answer without running it.
            held_ = std::move(answer);
            lock.unlock();
            if (clock_) {
                clock_->advance(advance);
            }
            return FileProviderProgress::make();
        }
        // Released first, because the answer may call straight back into the drive and would
        // otherwise block on the mutex.
        lock.unlock();
        answer();
        return FileProviderProgress::make();
    }

    // A file that cannot be opened reads as an empty string, not as an error.
    static std::string readAll(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path scratch_;
    std::shared_ptr<system::ManualClock> clock_;
    // Guards the fields declared after it. The private helpers bump, lookup, record, nameTaken and
    // takeFailure do not lock and count on the caller to hold it.
    mutable std::mutex mutex_;
    ItemPointer rootItem_;
    std::map<std::string, Entry> entries_;
    // What remoteDelete removed.
    std::set<std::string> removed_;
    // Holds identifiers in the order of change and only grows, which keeps positions in anchors
    // valid. One identifier can appear several times.
    std::vector<std::string> log_;
    std::vector<std::string> calls_;
    std::map<Operation, ExtensionError> failures_;
    std::map<Operation, std::chrono::milliseconds> holds_;
    std::function<void()> held_;
    std::size_t pageSize_ = 2;
    std::size_t changeBatch_ = 100;
    bool anchorsExpired_ = false;
    // Only counts up, so the identifier of a removed item is never given to another one.
    int counter_ = 0;
    int files_ = 0;
};

// Lists a container in pages "p<offset>" sorted by name; the working set is
// every item. Changes are the log from "a<position>".
class FakeDriveEnumerator final : public FileProviderEnumerator {
public:
    FakeDriveEnumerator(FakeDriveExtension& drive, std::string container)
        : drive_(drive), container_(std::move(container)) {}

    void invalidate() override {}

    // Each page is built anew from the current tree, so a change between two pages can shift the
    // offsets. An unknown container gives an empty listing, not an error.
    void enumerateItems(std::shared_ptr<EnumerationObserver> observer, FileProviderPage page) override {
        std::unique_lock lock(drive_.mutex_);
        drive_.record("list " + container_ + " " + (InitialPage::isInitial(page) ? "initial" : page));
        if (auto error = drive_.takeFailure("list")) {
            lock.unlock();
            observer->finishEnumeratingWithError(*error);
            return;
        }
        std::vector<BasicFileProviderItem> children;
        const bool workingSet = container_ == FileProviderItemIdentifier::workingSet;
        for (const auto& [identifier, entry] : drive_.entries_) {
            if (workingSet || entry.item.parentIdentifier == container_) {
                children.push_back(entry.item);
            }
        }
        std::sort(children.begin(), children.end(), [](auto& a, auto& b) { return a.name < b.name; });
        // A page such as "p2" becomes offset 2. An offset past the end gives no items and no next
        // page.
        const std::size_t start = InitialPage::isInitial(page) ? 0 : std::stoul(page.substr(1));
        std::vector<ItemPointer> items;
        for (std::size_t i = start; i < children.size() && i < start + drive_.pageSize_; ++i) {
            items.push_back(std::make_shared<BasicFileProviderItem>(children[i]));
        }
        std::optional<FileProviderPage> next;
        // With five children and a page size of 2, the pages start at 0, 2 and 4. The first two
        // name "p2" and "p4" as next, and the last names none because 4 + 2 is not below 5.
        if (start + drive_.pageSize_ < children.size()) {
            next = "p" + std::to_string(start + drive_.pageSize_);
        }
        // The lambda owns copies of all it needs, since a held answer runs after this method has
        // returned.
        auto answer = [observer, items, next] {
            observer->didEnumerateItems(items);
            observer->finishEnumeratingUpToPage(next);
        };
        drive_.finish("list", std::move(lock), answer);
    }

    void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) override {
        std::unique_lock lock(drive_.mutex_);
        drive_.record("changes " + anchor);
        if (auto error = drive_.takeFailure("changes")) {
            lock.unlock();
            observer->finishEnumeratingWithError(*error);
            return;
        }
        // Checked after the scripted failure and answered directly, so neither a hold nor the
        // anchor's number plays a part.
        if (drive_.anchorsExpired_) {
            lock.unlock();
            observer->finishEnumeratingWithError(ExtensionError::fileProvider(-1002));
            return;
        }
        const std::size_t from = std::stoul(anchor.substr(1));
        // With five log entries and a batch of 2, "a0" yields entries 0 and 1 and the anchor "a2"
        // with more to come; "a4" yields entry 4 and "a5" with nothing more.
        const std::size_t to = std::min(drive_.log_.size(), from + drive_.changeBatch_);
        std::vector<ItemPointer> updated;
        std::vector<std::string> deleted;
        for (std::size_t i = from; i < to; ++i) {
            const auto& identifier = drive_.log_[i];
            // The log stores no state, so the present tree decides. An item written twice in the
            // batch is listed twice with its latest state, and one written and since removed
            // counts as deleted, whichever way it was removed.
            if (auto item = drive_.lookup(identifier)) {
                updated.push_back(item);
            } else {
                deleted.push_back(identifier);
            }
        }
        const bool more = to < drive_.log_.size();
        auto answer = [observer, updated, deleted, to, more] {
            observer->didUpdateItems(updated);
            observer->didDeleteItemsWithIdentifiers(deleted);
            observer->finishEnumeratingChangesUpToSyncAnchor("a" + std::to_string(to), more);
        };
        drive_.finish("changes", std::move(lock), answer);
    }

    // The log size as an anchor means that only later changes are reported from it. Failures and
    // holds do not apply to this call, and the completion runs after the mutex is released.
    void currentSyncAnchor(AnchorCompletion completion) override {
        std::string anchor;
        {
            std::lock_guard lock(drive_.mutex_);
            drive_.record("anchor");
            anchor = "a" + std::to_string(drive_.log_.size());
        }
        completion(anchor);
    }

private:
    FakeDriveExtension& drive_;
    std::string container_;
};

// Defined down here because make_shared needs the complete enumerator type, and inline because the
// header may be included in several translation units.
inline std::shared_ptr<FileProviderEnumerator> FakeDriveExtension::enumerator(const std::string& containerIdentifier) {
    {
        std::lock_guard lock(mutex_);
        record("enumerator " + containerIdentifier);
    }
    return std::make_shared<FakeDriveEnumerator>(*this, containerIdentifier);
}

}  // namespace orvel::platform::file_provider::fuse::testing
