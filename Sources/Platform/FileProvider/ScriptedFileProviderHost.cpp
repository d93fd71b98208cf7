/*
 * Turns an extension's asynchronous callbacks into blocking calls that return a result or throw at
 * a deadline. Each request builds a label, opens a completion slot or a recording observer under
 * it, logs it in the shared ledger, calls the extension and then waits. The ledger owns the slots
 * and observers strongly, while they reach back to it only through weak fault sinks. Listings and
 * change requests repeat such single requests, feeding each returned page or anchor into the next
 * one until the end, an error or the round limit.
 */
#include "Platform/FileProvider/ScriptedFileProviderHost.hpp"

#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "Platform/FileProvider/RecordingChangeObserver.hpp"
#include "Platform/FileProvider/RecordingEnumerationObserver.hpp"

namespace orvel::platform::file_provider {

ScriptedHostError::ScriptedHostError(Case c, std::string subject, const std::string& text)
    : std::runtime_error(text), case_(c), subject_(std::move(subject)) {}

ScriptedHostError ScriptedHostError::completionMissing(const std::string& call) {
    return {Case::completionMissing, call, "completionMissing: " + call};
}

ScriptedHostError ScriptedHostError::scratchFileFailed(const std::string& path) {
    return {Case::scratchFileFailed, path, "scratchFileFailed: " + path};
}

// Faults and calls, shared with every completion and observer the host hands
// out, so that an answer after the host is gone finds nothing to write to.
struct ScriptedFileProviderHost::Ledger {
    struct Entry {
        std::string call;
        // Reads the count when asked rather than storing it, so a completion that arrives or
        // repeats after the call returned still shows up. The closure also keeps its slot or
        // observer alive as long as the entry exists.
        std::function<int()> completions;
    };

    void fault(std::string text) {
        std::lock_guard lock(mutex);
        faults.push_back(std::move(text));
    }
    void record(std::string call, std::function<int()> completions) {
        std::lock_guard lock(mutex);
        calls.push_back(Entry{std::move(call), std::move(completions)});
    }

    // Guards both vectors, since faults can arrive on the extension's threads while a test reads
    // them.
    mutable std::mutex mutex;
    std::vector<std::string> faults;
    std::vector<Entry> calls;
};

namespace {

std::string quotedName(std::string_view text) { return "\"" + std::string(text) + "\""; }

// One completion: the first call is the answer, every later call a fault.
template <class Result>
class CompletionSlot {
public:
    CompletionSlot(std::string label, std::function<void(std::string)> fault)
        : label_(std::move(label)), fault_(std::move(fault)) {}

    // `shapeFault`: what is wrong with this answer, if anything; reported for
    // the first answer only.
    void deliver(Result result, std::optional<std::string> shapeFault = std::nullopt) {
        std::unique_lock lock(mutex_);
        // Copied under the lock so that the message built after unlocking names this call's own
        // number: the third delivery reports "completion called 3 times" even if a fourth runs
        // meanwhile.
        const int count = ++count_;
        if (count == 1) {
            result_ = std::move(result);
            signal_.notify_all();
            // The fault sink takes the ledger's mutex, so the slot's lock is released first and
            // the two are not held together.
            lock.unlock();
            if (shapeFault) fault_(label_ + ": " + *shapeFault);
            return;
        }
        lock.unlock();
        fault_(label_ + ": completion called " + std::to_string(count) + " times");
    }

    // Returns at once when the extension completed before the wait began, because the predicate
    // looks at the count and not at the signal. A count above zero means result_ is set, as both
    // change under one lock. Hands out a copy; on timeout gives nullopt and leaves the slot open
    // for a late answer.
    std::optional<Result> waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!signal_.wait_until(lock, deadline, [this] { return count_ > 0; })) return std::nullopt;
        return result_;
    }

    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    const std::string label_;
    const std::function<void(std::string)> fault_;
    mutable std::mutex mutex_;
    std::condition_variable signal_;
    int count_ = 0;
    std::optional<Result> result_;
};

// Must run before the item and error are moved into a result, since it judges by whether each is
// present.
std::optional<std::string> itemShapeFault(const ItemPointer& item, const std::optional<ExtensionError>& error) {
    if (item && error) return "completed with both an item and an error";
    if (!item && !error) return "completed with neither an item nor an error";
    return std::nullopt;
}

}  // namespace

// The extension is held by reference and must outlive the calls made through this host. The
// scratch folder is not created here; it has to exist before a create or modify passes contents.
ScriptedFileProviderHost::ScriptedFileProviderHost(ReplicatedExtension& extension, std::filesystem::path scratchFolder,
                                                   std::chrono::milliseconds completionDeadline)
    : extension_(extension),
      scratchFolder_(std::move(scratchFolder)),
      deadline_(completionDeadline),
      ledger_(std::make_shared<Ledger>()) {}

// Drops the lasting strong reference to the ledger. A completion that the extension still holds
// keeps its slot alive and can deliver into it, but its fault sink then finds no ledger and does
// nothing.
ScriptedFileProviderHost::~ScriptedFileProviderHost() = default;

namespace {

// A fault sink that outlives nothing: it writes to the ledger while it exists.
template <class L>
std::function<void(std::string)> faultSinkOf(const std::shared_ptr<L>& ledger) {
    // A strong pointer here would close a cycle (ledger, entry, slot, sink, ledger) and none of
    // them would ever be freed.
    std::weak_ptr<L> weak = ledger;
    return [weak](std::string text) {
        if (auto strong = weak.lock()) strong->fault(std::move(text));
    };
}

template <class Result, class L>
std::shared_ptr<CompletionSlot<Result>> openSlot(const std::shared_ptr<L>& ledger, const std::string& label) {
    auto slot = std::make_shared<CompletionSlot<Result>>(label, faultSinkOf(ledger));
    // Logged before the extension is called, so a call that never completes is still listed, with
    // a count of 0.
    ledger->record(label, [slot] { return slot->count(); });
    return slot;
}

template <class Result, class L>
Result awaitSlot(CompletionSlot<Result>& slot, const std::shared_ptr<L>& ledger, const std::string& label,
                 std::chrono::milliseconds deadline) {
    // The deadline starts when the extension's callback has returned; time spent inside that
    // callback does not count against it.
    auto result = slot.waitUntil(std::chrono::steady_clock::now() + deadline);
    if (!result) {
        // Kept as a fault as well as thrown, so a test that catches the exception still sees the
        // missing answer. The ledger entry holds the slot, so a later answer raises the call's
        // count from 0 to 1.
        ledger->fault(label + ": no completion within " + std::to_string(deadline.count()) + " ms");
        throw ScriptedHostError::completionMissing(label);
    }
    return std::move(*result);
}

template <class L>
void checkProgress(const ProgressPointer& progress, const std::shared_ptr<L>& ledger, const std::string& label) {
    // A missing progress is only noted; the call goes on to wait for its completion.
    if (!progress) ledger->fault(label + ": returned no progress");
}

}  // namespace

ScriptedFileProviderHost::ItemResult ScriptedFileProviderHost::item(const std::string& identifier) {
    const std::string label = "item(" + quotedName(identifier) + ")";
    auto slot = openSlot<ItemResult>(ledger_, label);
    // The completion shares ownership of the slot, so it can still run after this method has
    // thrown on a timeout.
    ProgressPointer progress = extension_.item(identifier, [slot](ItemPointer item, std::optional<ExtensionError> error) {
        auto shape = itemShapeFault(item, error);
        slot->deliver(ItemResult{std::move(item), std::move(error), nullptr}, std::move(shape));
    });
    checkProgress(progress, ledger_, label);
    ItemResult result = awaitSlot(*slot, ledger_, label, deadline_);
    // Filled in here because the completion may run before the extension has returned its
    // progress.
    result.progress = std::move(progress);
    return result;
}

ScriptedFileProviderHost::FetchResult ScriptedFileProviderHost::fetchContents(
    const std::string& identifier, std::optional<ItemVersion> requestedVersion) {
    const std::string label = "fetchContents(" + quotedName(identifier) + ")";
    auto slot = openSlot<FetchResult>(ledger_, label);
    // Runs on the thread that completes the call and takes the file over before delivering, so the
    // file has been read and removed by the time fetchContents returns. A repeated completion that
    // names a file has it removed too, though the slot discards its result.
    auto completion = [slot](std::optional<std::filesystem::path> contents, ItemPointer item,
                             std::optional<ExtensionError> error) {
        FetchResult result;
        std::optional<std::string> shape = itemShapeFault(item, error);
        if (contents) {
            // The host takes the file over: its bytes and mode, then it is gone.
            result.file = *contents;
            std::error_code code;
            // Does not follow links: a symbolic link to a readable file is reported as a link,
            // fails the regular-file test and counts as unreadable.
            auto status = std::filesystem::symlink_status(*contents, code);
            std::ifstream in(*contents, std::ios::binary);
            if (code || !std::filesystem::is_regular_file(status) || !in) {
                // An item or error mismatch found earlier keeps precedence, as one answer carries
                // one shape fault. Here result.contents stays absent while result.file still names
                // the path; a readable file of zero bytes gives contents that are present with
                // length 0.
                if (!shape) shape = "handed over a contents file that cannot be read: " + contents->string();
            } else {
                result.filePermissions = status.permissions();
                result.contents = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            in.close();
            // Done whether or not the file could be read. The error code overload keeps a failed
            // removal from throwing inside the extension's thread.
            std::filesystem::remove(*contents, code);
        } else if (item && !error && !shape) {
            shape = "completed with an item and no contents file";
        }
        result.item = std::move(item);
        result.error = std::move(error);
        slot->deliver(std::move(result), std::move(shape));
    };
    ProgressPointer progress = extension_.fetchContents(identifier, std::move(requestedVersion), completion);
    checkProgress(progress, ledger_, label);
    FetchResult result = awaitSlot(*slot, ledger_, label, deadline_);
    result.progress = std::move(progress);
    return result;
}

std::filesystem::path ScriptedFileProviderHost::writeScratchFile(const std::string& bytes) {
    // A fresh name every time (mkstemp: O_EXCL, mode 0600), so hosts that
    // share a folder never meet a file another one left behind.
    std::string pattern = (scratchFolder_ / "host-contents-XXXXXX").string();
    // Replaces the X's in pattern in place, so from here on pattern is the real path. O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw ScriptedHostError::scratchFileFailed(pattern);
    std::size_t written = 0;
    // write may take fewer bytes than asked: with 10 bytes and a first return of 6, the next pass
    // writes 4 from offset 6. Zero bytes skip the loop and leave a file of length 0.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            ::close(fd);
            throw ScriptedHostError::scratchFileFailed(pattern);
        }
        written += static_cast<std::size_t>(n);
    }
    // A write error may surface only at close, so its result is checked before the path is handed
    // on.
    if (::close(fd) != 0) throw ScriptedHostError::scratchFileFailed(pattern);
    return pattern;
}

namespace {

// Shared by createItem and modifyItem. The remaining fields and the fetch flag are stored as
// given, even beside an error.
ReplicatedExtension::MutationCompletion mutationCompletion(
    std::shared_ptr<CompletionSlot<ScriptedFileProviderHost::MutationResult>> slot) {
    return [slot](ItemPointer item, std::uint32_t remaining, bool shouldFetch, std::optional<ExtensionError> error) {
        auto shape = itemShapeFault(item, error);
        ScriptedFileProviderHost::MutationResult result;
        result.item = std::move(item);
        result.remainingFields = remaining;
        result.shouldFetchContent = shouldFetch;
        result.error = std::move(error);
        slot->deliver(std::move(result), std::move(shape));
    };
}

}  // namespace

ScriptedFileProviderHost::MutationResult ScriptedFileProviderHost::createItem(const BasicFileProviderItem& itemTemplate,
                                                                              std::uint32_t fields,
                                                                              std::optional<std::string> contents) {
    const std::string label = "createItem(" + quotedName(itemTemplate.name) + ")";
    std::optional<std::filesystem::path> file;
    // Written before the slot opens, so a scratch failure throws without logging a call that was
    // never made. Contents of length 0 still pass a file; only absent contents pass none.
    if (contents) file = writeScratchFile(*contents);
    auto slot = openSlot<MutationResult>(ledger_, label);
    ProgressPointer progress = extension_.createItem(std::make_shared<const BasicFileProviderItem>(itemTemplate),
                                                     fields, file, mutationCompletion(slot));
    checkProgress(progress, ledger_, label);
    MutationResult result = awaitSlot(*slot, ledger_, label, deadline_);
    result.progress = std::move(progress);
    result.contentsFile = file;
    std::error_code ignored;
    // Waits for the answer, because the extension may read the file until then. An extension that
    // already moved the file away is no error here.
    if (file) std::filesystem::remove(*file, ignored);
    return result;
}

ScriptedFileProviderHost::MutationResult ScriptedFileProviderHost::modifyItem(const BasicFileProviderItem& item,
                                                                              ItemVersion baseVersion,
                                                                              std::uint32_t changedFields,
                                                                              std::optional<std::string> contents) {
    // Labelled by identifier, where createItem uses the name from its template.
    const std::string label = "modifyItem(" + quotedName(item.identifier) + ")";
    std::optional<std::filesystem::path> file;
    if (contents) file = writeScratchFile(*contents);
    auto slot = openSlot<MutationResult>(ledger_, label);
    ProgressPointer progress = extension_.modifyItem(std::make_shared<const BasicFileProviderItem>(item),
                                                     std::move(baseVersion), changedFields, file,
                                                     mutationCompletion(slot));
    checkProgress(progress, ledger_, label);
    MutationResult result = awaitSlot(*slot, ledger_, label, deadline_);
    result.progress = std::move(progress);
    result.contentsFile = file;
    std::error_code ignored;
    // The result keeps the path after the removal, so a test can check which file was passed and
    // that it is gone.
    if (file) std::filesystem::remove(*file, ignored);
    return result;
}

ScriptedFileProviderHost::DeleteResult ScriptedFileProviderHost::deleteItem(const std::string& identifier,
                                                                            ItemVersion baseVersion,
                                                                            std::uint32_t options) {
    const std::string label = "deleteItem(" + quotedName(identifier) + ")";
    auto slot = openSlot<DeleteResult>(ledger_, label);
    ProgressPointer progress =
        extension_.deleteItem(identifier, std::move(baseVersion), options, [slot](std::optional<ExtensionError> error) {
            // No shape check: an absent error means the delete succeeded, so both forms are valid.
            slot->deliver(DeleteResult{std::move(error), nullptr});
        });
    checkProgress(progress, ledger_, label);
    DeleteResult result = awaitSlot(*slot, ledger_, label, deadline_);
    result.progress = std::move(progress);
    return result;
}

// Answers directly, so it opens no slot and does not appear in calls(). A null enumerator is kept
// as a fault and returned, and the caller has to check for it.
std::shared_ptr<FileProviderEnumerator> ScriptedFileProviderHost::enumerator(const std::string& containerIdentifier) {
    auto made = extension_.enumerator(containerIdentifier);
    if (!made) {
        ledger_->fault("enumerator(" + quotedName(containerIdentifier) + "): returned no enumerator");
        return made;
    }
    std::lock_guard lock(namesMutex_);
    // Keyed by address without owning the enumerator. When a new enumerator gets the address of a
    // destroyed one, this assignment replaces the old name.
    enumeratorNames_[made.get()] = containerIdentifier;
    return made;
}

std::string ScriptedFileProviderHost::enumeratorLabel(const FileProviderEnumerator& enumerator) const {
    std::lock_guard lock(namesMutex_);
    // Compares the address only. An enumerator that did not come through this host's enumerator()
    // is labelled "?".
    auto found = enumeratorNames_.find(&enumerator);
    return found == enumeratorNames_.end() ? std::string("?") : quotedName(found->second);
}

ScriptedFileProviderHost::PageResult ScriptedFileProviderHost::listPage(FileProviderEnumerator& enumerator,
                                                                        const FileProviderPage& page) {
    const std::string label = "enumerateItems(" + enumeratorLabel(enumerator) + ")";
    auto observer = std::make_shared<RecordingEnumerationObserver>(label, faultSinkOf(ledger_));
    // For a listing, the completions reported by calls() are its finishing calls, not its item
    // batches.
    ledger_->record(label, [observer] { return observer->finishCount(); });
    enumerator.enumerateItems(observer, page);
    if (!observer->waitForFinish(std::chrono::steady_clock::now() + deadline_)) {
        ledger_->fault(label + ": no finishing call within " + std::to_string(deadline_.count()) + " ms");
        throw ScriptedHostError::completionMissing(label);
    }
    PageResult result;
    result.error = observer->error();
    // Items sent before an error finish are left out of the result, although the observer still
    // holds them.
    if (!result.error) {
        result.items = observer->items();
        result.nextPage = observer->nextPage();
    }
    return result;
}

// If the first page names B as next and B names none, pages holds the initial page and B, and
// reachedLastPage is true. A stop for lack of progress leaves both error absent and
// reachedLastPage false, which tells it from the other two endings.
ScriptedFileProviderHost::ListResult ScriptedFileProviderHost::list(FileProviderEnumerator& enumerator,
                                                                    FileProviderPage initialPage) {
    ListResult result;
    FileProviderPage page = std::move(initialPage);
    for (;;) {
        // Noted before the request, so a page that fails is in the list as well.
        result.pages.push_back(page);
        PageResult step = listPage(enumerator, page);
        if (step.error) {
            result.error = std::move(step.error);
            return result;
        }
        for (auto& item : step.items) result.items.push_back(std::move(item));
        if (!step.nextPage) {
            result.reachedLastPage = true;
            return result;
        }
        // Catches a page that names itself at once. A longer loop, such as A, B, A, runs until
        // maximumRounds pages have been asked for. The items of the last page are already added at
        // this point.
        if (*step.nextPage == page || result.pages.size() >= maximumRounds) {
            ledger_->fault("enumerateItems(" + enumeratorLabel(enumerator) + "): the listing does not advance");
            return result;
        }
        page = std::move(*step.nextPage);
    }
}

ScriptedFileProviderHost::ListResult ScriptedFileProviderHost::listContainer(const std::string& containerIdentifier,
                                                                             FileProviderPage initialPage) {
    std::shared_ptr<FileProviderEnumerator> made;
    try {
        made = enumerator(containerIdentifier);
    } catch (const ExtensionError& error) {
        ListResult refused;
        refused.error = error;
        return refused;
    }
    // The fault was already recorded by enumerator(); the result is empty, with reachedLastPage
    // false.
    if (!made) return {};
    ListResult result = list(*made, std::move(initialPage));
    made->invalidate();
    return result;
}

SyncAnchor ScriptedFileProviderHost::currentSyncAnchor(FileProviderEnumerator& enumerator) {
    const std::string label = "currentSyncAnchor(" + enumeratorLabel(enumerator) + ")";
    auto slot = openSlot<SyncAnchor>(ledger_, label);
    // An anchor has no error form, so the slot checks only that it comes in time and once.
    enumerator.currentSyncAnchor([slot](SyncAnchor anchor) { slot->deliver(std::move(anchor)); });
    return awaitSlot(*slot, ledger_, label, deadline_);
}

ScriptedFileProviderHost::ChangesResult ScriptedFileProviderHost::enumerateChanges(FileProviderEnumerator& enumerator,
                                                                                   const SyncAnchor& anchor) {
    const std::string label = "enumerateChanges(" + enumeratorLabel(enumerator) + ")";
    ChangesResult result;
    SyncAnchor from = anchor;
    for (;;) {
        ++result.rounds;
        // A new observer each round, because each one accepts a single finish. Every round
        // therefore has its own entry in calls().
        auto observer = std::make_shared<RecordingChangeObserver>(label, faultSinkOf(ledger_));
        ledger_->record(label, [observer] { return observer->finishCount(); });
        enumerator.enumerateChanges(observer, from);
        if (!observer->waitForFinish(std::chrono::steady_clock::now() + deadline_)) {
            ledger_->fault(label + ": no finishing call within " + std::to_string(deadline_.count()) + " ms");
            throw ScriptedHostError::completionMissing(label);
        }
        // Collected before the error check, so changes reported in a round that then fails are
        // kept.
        for (auto& item : observer->updated()) result.updated.push_back(std::move(item));
        for (auto& identifier : observer->deleted()) result.deleted.push_back(std::move(identifier));
        if (auto error = observer->error()) {
            result.error = std::move(error);
            // Clears the anchor of an earlier round: if round 1 finishes with more coming and
            // round 2 fails, the result has the changes of round 1 but no anchor to resume from.
            result.anchor.reset();
            return result;
        }
        result.anchor = observer->anchor();
        if (!observer->moreComing()) return result;
        // Ends a request whose every finish announces more. The changes so far and the last anchor
        // stay in the result, with no error set.
        if (result.rounds >= maximumRounds) {
            ledger_->fault(label + ": more changes coming without end");
            return result;
        }
        from = *result.anchor;
    }
}

std::vector<std::string> ScriptedFileProviderHost::faults() const {
    std::lock_guard lock(ledger_->mutex);
    return ledger_->faults;
}

std::vector<ScriptedFileProviderHost::CallRecord> ScriptedFileProviderHost::calls() const {
    std::vector<Ledger::Entry> entries;
    {
        std::lock_guard lock(ledger_->mutex);
        // Copied so that the closures run after the ledger's mutex is released, since each takes
        // the lock of its own slot or observer. The copies also keep those alive while they are
        // read.
        entries = ledger_->calls;
    }
    std::vector<CallRecord> records;
    records.reserve(entries.size());
    for (const auto& entry : entries) records.push_back(CallRecord{entry.call, entry.completions()});
    return records;
}

}  // namespace orvel::platform::file_provider
