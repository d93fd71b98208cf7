/*
 * Runs a host that plays the system's side of the drive protocol against small extensions defined
 * here, and checks the results it gathers and the faults it records. SmallExtension sends its
 * answers through respond(), which runs a completion once, twice, on another thread or not at all,
 * so one switch turns the same requests into a correct or a broken exchange. Its enumerators refer
 * back to it for files, page size and rounds of changes. The host waits for a completion up to a
 * deadline and returns the outcome as a value. The last tests drive the recording observers
 * directly, without a host.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/FileProvider/RecordingChangeObserver.hpp"
#include "Platform/FileProvider/RecordingEnumerationObserver.hpp"
#include "Platform/FileProvider/ScriptedFileProviderHost.hpp"

namespace orvel::platform::file_provider {
namespace {

using Host = ScriptedFileProviderHost;

// A private temporary folder, removed with everything in it.
struct ScratchFolder {
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "scripted-host-XXXXXX").string();
        // mkdtemp fills in the X characters inside the buffer it is given, so the pattern has to
        // be a string that can be written to.
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder() {
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// Reads in binary so that bytes are compared unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How the small extension below answers each request.
enum class Answer { once, twice, never, onAnotherThread };

// A small drive extension over a flat folder of files: enough of the
// protocol to drive every call of the host, answering as `answer` says.
class SmallExtension final : public ReplicatedExtension {
public:
    explicit SmallExtension(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~SmallExtension() override {
        // A thread that is still joinable when destroyed ends the program, so answers given on
        // other threads are waited for here.
        for (auto& thread : threads_) thread.join();
    }

    Answer answer = Answer::once;
    // With the five files below, a size of 2 gives three pages, starting at offsets 0, 2 and 4.
    std::size_t pageSize = 2;
    bool refuseEnumerators = false;
    bool listTwice = false;        // didEnumerateItems twice per page
    bool pageStandsStill = false;  // every page names itself as the next
    // The page token that is answered with cannotSynchronize instead of items.
    std::optional<std::string> failPage;
    // Rounds of changes: updated identifiers, deleted identifiers, anchor, more coming.
    struct Round {
        std::vector<std::string> updated;
        std::vector<std::string> deleted;
        std::string anchor;
        bool moreComing = false;
    };
    // An anchor without an entry here is answered as expired.
    std::map<std::string, Round> rounds;  // by the anchor asked from

    // The map keeps its keys sorted, so listings have a fixed order and page offsets mean the same
    // from one request to the next.
    std::map<std::string, std::string> files{{"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}, {"d", "delta"}, {"e", "echo"}};
    // Holds the bytes and not the paths, because the host removes its contents files once a call
    // is over.
    std::vector<std::string> receivedContents;
    std::vector<std::filesystem::perms> receivedModes;
    // Completions kept back by Answer::never. They own copies of what they need, so a test can run
    // them later, even after the host is gone.
    std::vector<std::function<void()>> withheld;

    void invalidate() override {}

    ProgressPointer item(const std::string& identifier, ItemCompletion completion) override {
        // Looked up before respond(), so the answer is settled now, however late or on whatever
        // thread the completion runs.
        auto found = itemOf(identifier);
        // Captures by value because the call may outlive this function when it is withheld or
        // moved to a thread.
        respond([=] {
            if (found) {
                completion(found, std::nullopt);
            } else {
                completion(nullptr, ExtensionError::fileProvider(ExtensionError::Code::noSuchItem));
            }
        });
        return FileProviderProgress::make();
    }

    ProgressPointer fetchContents(const std::string& identifier, std::optional<ItemVersion>,
                                  FetchCompletion completion) override {
        auto found = itemOf(identifier);
        std::optional<std::filesystem::path> file;
        if (found) {
            // The counter gives every fetch a file of its own. The host takes the file over, so a
            // name used twice could clash with one already handed out.
            file = folder_ / ("fetched-" + identifier + "-" + std::to_string(++fetches_));
            // The stream is a temporary and closes at the end of this statement, so the file is
            // complete before the completion can hand out its path.
            std::ofstream(*file, std::ios::binary) << files[identifier];
            // Set explicitly so that the result does not depend on the process's umask; the
            // round-trip test compares these bits with what the host reports.
            std::filesystem::permissions(*file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        respond([=] {
            if (found) {
                completion(file, found, std::nullopt);
            } else {
                completion(std::nullopt, nullptr, ExtensionError::fileProvider(ExtensionError::Code::noSuchItem));
            }
        });
        return FileProviderProgress::make();
    }

    ProgressPointer createItem(ItemPointer itemTemplate, std::uint32_t, std::optional<std::filesystem::path> contents,
                               MutationCompletion completion) override {
        if (contents) receivedModes.push_back(std::filesystem::status(*contents).permissions());
        // The marker stands for a creation without contents, which keeps it apart from a file that
        // is empty.
        const std::string bytes = contents ? readWhole(*contents) : std::string("<folder>");
        receivedContents.push_back(bytes);
        // The file name serves as the identifier of the new item, so it can be requested by that
        // name afterwards.
        files[itemTemplate->filename()] = bytes;
        auto made = itemOf(itemTemplate->filename());
        respond([=] { completion(made, 0, false, std::nullopt); });
        return FileProviderProgress::make();
    }

    ProgressPointer modifyItem(ItemPointer item, ItemVersion, std::uint32_t, std::optional<std::filesystem::path> contents,
                               MutationCompletion completion) override {
        // Without contents the stored bytes stay as they are, and the completion gets the item
        // unchanged.
        if (contents) {
            receivedContents.push_back(readWhole(*contents));
            files[item->itemIdentifier()] = receivedContents.back();
        }
        auto changed = itemOf(item->itemIdentifier());
        respond([=] { completion(changed, 0, false, std::nullopt); });
        return FileProviderProgress::make();
    }

    ProgressPointer deleteItem(const std::string& identifier, ItemVersion, std::uint32_t,
                               DeleteCompletion completion) override {
        // erase returns the number of entries removed, so deleting the same identifier a second
        // time is answered with noSuchItem.
        const bool existed = files.erase(identifier) > 0;
        respond([=] {
            completion(existed ? std::nullopt
                               : std::optional(ExtensionError::fileProvider(ExtensionError::Code::noSuchItem)));
        });
        return FileProviderProgress::make();
    }

    std::shared_ptr<FileProviderEnumerator> enumerator(const std::string& container) override;

    // Returns null for an unknown identifier; the callers turn that into an error or pass it on.
    ItemPointer itemOf(const std::string& identifier) const {
        auto found = files.find(identifier);
        if (found == files.end()) return nullptr;
        auto item = std::make_shared<BasicFileProviderItem>();
        item->identifier = identifier;
        item->parentIdentifier = "root";
        item->name = identifier;
        // The stored bytes themselves are the first part of the version, so it changes exactly
        // when the contents do.
        item->version = ItemVersion{found->second, "m"};
        item->size = static_cast<std::int64_t>(found->second.size());
        return item;
    }

    // The single place where completions are run or kept back. Requests prepare their whole answer
    // first and pass it here, so the way of answering can change without touching them.
    void respond(std::function<void()> call) {
        switch (answer) {
            case Answer::once:
                call();
                break;
            case Answer::twice:
                call();
                call();
                break;
            case Answer::never:
                withheld.push_back(std::move(call));
                break;
            case Answer::onAnotherThread:
                // The thread is not joined until the extension is destroyed, so the host really
                // has to wait for the completion.
                threads_.emplace_back(std::move(call));
                break;
        }
    }

private:
    std::filesystem::path folder_;
    int fetches_ = 0;
    std::vector<std::thread> threads_;
};

class SmallEnumerator final : public FileProviderEnumerator {
public:
    // Keeps only a reference, so an enumerator must not be used after its extension is gone.
    explicit SmallEnumerator(SmallExtension& extension) : extension_(extension) {}

    void invalidate() override {}

    void enumerateItems(std::shared_ptr<EnumerationObserver> observer, FileProviderPage page) override {
        if (extension_.failPage && page == *extension_.failPage) {
            extension_.respond([=] {
                observer->finishEnumeratingWithError(ExtensionError::fileProvider(ExtensionError::Code::cannotSynchronize));
            });
            return;
        }
        // An initial page starts at 0. Other tokens have the form "page:4", where skipping five
        // characters leaves the number 4.
        const std::size_t offset = InitialPage::isInitial(page) ? 0 : std::stoul(page.substr(5));
        std::vector<ItemPointer> items;
        std::size_t index = 0;
        for (const auto& entry : extension_.files) {
            // Picks the entries from offset up to, but not including, offset + pageSize. For
            // offset 2 and size 2 these are "c" and "d".
            if (index >= offset && index < offset + extension_.pageSize) items.push_back(extension_.itemOf(entry.first));
            ++index;
        }
        std::optional<FileProviderPage> next;
        // Offset 0 leads to "page:2" and offset 2 to "page:4". At offset 4 the sum is 6, which is
        // not below 5, so next stays empty and marks the last page.
        if (offset + extension_.pageSize < extension_.files.size()) {
            next = "page:" + std::to_string(offset + extension_.pageSize);
        }
        // Comes after the normal computation so that it overrides even the last page's empty
        // token.
        if (extension_.pageStandsStill) next = page;
        // Copied into a local so that the lambda holds the value itself instead of going through
        // the enumerator when it runs.
        const bool twice = extension_.listTwice;
        extension_.respond([=] {
            observer->didEnumerateItems(items);
            if (twice) observer->didEnumerateItems(items);
            observer->finishEnumeratingUpToPage(next);
        });
    }

    void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) override {
        auto found = extension_.rounds.find(anchor);
        // Reported as an error through the observer, which is a regular way to finish and no
        // breach of the protocol.
        if (found == extension_.rounds.end()) {
            extension_.respond([=] {
                observer->finishEnumeratingWithError(ExtensionError::fileProvider(ExtensionError::Code::syncAnchorExpired));
            });
            return;
        }
        // A copy, so the answer stays the same even if the test changes the rounds before a
        // delayed call runs.
        SmallExtension::Round round = found->second;
        std::vector<ItemPointer> updated;
        for (const auto& identifier : round.updated) updated.push_back(extension_.itemOf(identifier));
        extension_.respond([=] {
            // Batches without entries are skipped, so a round without changes consists of the
            // finish alone.
            if (!updated.empty()) observer->didUpdateItems(updated);
            if (!round.deleted.empty()) observer->didDeleteItemsWithIdentifiers(round.deleted);
            observer->finishEnumeratingChangesUpToSyncAnchor(round.anchor, round.moreComing);
        });
    }

    void currentSyncAnchor(AnchorCompletion completion) override {
        extension_.respond([=] { completion("anchor:now"); });
    }

private:
    SmallExtension& extension_;
};

// Defined after SmallEnumerator because it needs the complete type. A refusal is thrown here and
// does not go through respond().
std::shared_ptr<FileProviderEnumerator> SmallExtension::enumerator(const std::string&) {
    if (refuseEnumerators) throw ExtensionError::fileProvider(ExtensionError::Code::noSuchItem);
    return std::make_shared<SmallEnumerator>(*this);
}

std::vector<std::string> identifiersOf(const std::vector<ItemPointer>& items) {
    std::vector<std::string> out;
    // A null item shows up as "<null>" in a failed comparison instead of crashing the test.
    for (const auto& item : items) out.push_back(item ? item->itemIdentifier() : "<null>");
    return out;
}

BasicFileProviderItem fileNamed(const std::string& name) {
    BasicFileProviderItem item;
    item.identifier = name;
    item.parentIdentifier = "root";
    item.name = name;
    return item;
}

bool anyFaultContains(const Host& host, const std::string& text) {
    for (const auto& fault : host.faults()) {
        if (fault.find(text) != std::string::npos) return true;
    }
    return false;
}

class ScriptedHostTest : public ::testing::Test {
protected:
    ScratchFolder extensionFolder;
    ScratchFolder hostFolder;
    // Declared after the folders and so destroyed before them: its destructor joins the threads
    // while the folders still exist.
    SmallExtension extension{extensionFolder.path};
};

// One request of each kind, as the table's rows drive it.
struct Request {
    // Must match the host's own text for the call, since the fault tests compare it with fault
    // prefixes and error subjects.
    const char* name;
    std::function<void(Host&)> call;
};

const std::vector<Request>& everyRequest() {
    // The enumerator in the last three rows is a temporary that lives until the end of its
    // statement, and so through the whole host call. No round is set up for "a0", so
    // enumerateChanges is answered with an expired anchor; that still counts as one completion.
    static const std::vector<Request> requests = {
        {"item(\"a\")", [](Host& h) { h.item("a"); }},
        {"fetchContents(\"a\")", [](Host& h) { h.fetchContents("a", std::nullopt); }},
        {"createItem(\"n\")", [](Host& h) { h.createItem(fileNamed("n"), 0, std::string("new")); }},
        {"modifyItem(\"a\")", [](Host& h) { h.modifyItem(fileNamed("a"), {}, ItemFields::contents, std::string("x")); }},
        {"deleteItem(\"b\")", [](Host& h) { h.deleteItem("b", {}); }},
        {"enumerateItems(\"root\")", [](Host& h) { h.listPage(*h.enumerator("root"), FileProviderPage(InitialPage::sortedByName)); }},
        {"currentSyncAnchor(\"root\")", [](Host& h) { h.currentSyncAnchor(*h.enumerator("root")); }},
        {"enumerateChanges(\"root\")", [](Host& h) { h.enumerateChanges(*h.enumerator("root"), "a0"); }},
    };
    return requests;
}

// ---- Round trips ----

TEST_F(ScriptedHostTest, EveryCallRoundTripsAndCompletesExactlyOnce) {
    // Both passes must give the same results, whether the completion runs inside the request or on
    // another thread.
    for (Answer answer : {Answer::once, Answer::onAnotherThread}) {
        extension.answer = answer;
        Host host(extension, hostFolder.path);

        auto looked = host.item("a");
        ASSERT_TRUE(looked.item);
        EXPECT_EQ(looked.item->itemIdentifier(), "a");
        EXPECT_TRUE(looked.progress);
        // An error answer is a normal outcome here: it comes back in the result and adds no fault.
        EXPECT_EQ(host.item("zz").error->code(), ExtensionError::Code::noSuchItem);

        auto fetched = host.fetchContents("c", std::nullopt);
        EXPECT_EQ(fetched.contents, "charlie");
        ASSERT_TRUE(fetched.file);
        EXPECT_FALSE(std::filesystem::exists(*fetched.file)) << "the host took the file over";
        EXPECT_EQ(fetched.filePermissions,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        auto created = host.createItem(fileNamed("new.txt"), 0, std::string("fresh bytes"));
        ASSERT_TRUE(created.item);
        auto folder = host.createItem(fileNamed("folder"), 0, std::nullopt);
        ASSERT_TRUE(folder.item);
        auto modified = host.modifyItem(fileNamed("a"), ItemVersion{"alpha", "m"}, ItemFields::contents,
                                        std::string("changed"));
        ASSERT_TRUE(modified.item);
        // In the order of the calls; the folder was created without contents and so left its
        // marker.
        EXPECT_EQ(extension.receivedContents, (std::vector<std::string>{"fresh bytes", "<folder>", "changed"}));
        ASSERT_TRUE(created.contentsFile);
        EXPECT_FALSE(std::filesystem::exists(*created.contentsFile)) << "the host removes its contents files";
        EXPECT_FALSE(folder.contentsFile);
        // One entry only: the folder came without a file, and modifyItem does not record modes.
        EXPECT_EQ(extension.receivedModes,
                  std::vector<std::filesystem::perms>{std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write})
            << "the host writes its contents files for its user alone";
        extension.receivedModes.clear();

        EXPECT_FALSE(host.deleteItem("b", ItemVersion{"bravo", "m"}).error);
        EXPECT_EQ(host.deleteItem("b", ItemVersion{"bravo", "m"}).error->code(), ExtensionError::Code::noSuchItem);

        EXPECT_EQ(host.currentSyncAnchor(*host.enumerator("root")), "anchor:now");

        EXPECT_EQ(host.faults(), std::vector<std::string>{});
        for (const auto& call : host.calls()) EXPECT_EQ(call.completions, 1) << call.call;
        // Puts the files back as they were. The extension is shared by both passes, and the second
        // one would otherwise start without "b" and with a changed "a".
        extension.files.erase("new.txt");
        extension.files.erase("folder");
        extension.files["a"] = "alpha";
        extension.files["b"] = "bravo";
        extension.receivedContents.clear();
    }
}

TEST_F(ScriptedHostTest, ListingFollowsEveryPageToTheLast) {
    Host host(extension, hostFolder.path);
    auto listed = host.listContainer("root");
    EXPECT_TRUE(listed.reachedLastPage);
    EXPECT_FALSE(listed.error);
    EXPECT_EQ(identifiersOf(listed.items), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // The pages asked for, in order, starting with the initial one. The last page has no successor
    // and so adds no further entry.
    EXPECT_EQ(listed.pages, (std::vector<FileProviderPage>{FileProviderPage(InitialPage::sortedByName), "page:2",
                                                           "page:4"}));

    // The small extension ignores the sort order, so this only checks that the host starts from
    // the page it was given.
    auto byDate = host.listContainer("root", FileProviderPage(InitialPage::sortedByDate));
    EXPECT_EQ(byDate.pages.front(), InitialPage::sortedByDate);
    EXPECT_EQ(host.faults(), std::vector<std::string>{});
}

TEST_F(ScriptedHostTest, AFailedPageEndsTheListingAndKeepsTheItemsBeforeIt) {
    // The first page delivers "a" and "b" and leads to this token, so the error comes in the
    // middle of the listing.
    extension.failPage = "page:2";
    Host host(extension, hostFolder.path);
    auto listed = host.listContainer("root");
    ASSERT_TRUE(listed.error);
    EXPECT_EQ(listed.error->code(), ExtensionError::Code::cannotSynchronize);
    EXPECT_FALSE(listed.reachedLastPage);
    EXPECT_EQ(identifiersOf(listed.items), (std::vector<std::string>{"a", "b"}));
    // The extension ended the listing properly with an error, which must not be counted as a
    // fault.
    EXPECT_EQ(host.faults(), std::vector<std::string>{});
}

TEST_F(ScriptedHostTest, ARefusedEnumeratorIsTheListingsError) {
    extension.refuseEnumerators = true;
    Host host(extension, hostFolder.path);
    // listContainer turns the thrown refusal into a value, while asking for the enumerator
    // directly lets the exception through, as checked below.
    auto listed = host.listContainer("gone");
    ASSERT_TRUE(listed.error);
    EXPECT_EQ(listed.error->code(), ExtensionError::Code::noSuchItem);
    EXPECT_THROW(host.enumerator("gone"), ExtensionError);
}

TEST_F(ScriptedHostTest, ChangesFollowMoreComingToTheLastAnchor) {
    // The fields are updated, deleted, next anchor and more coming. From "a1" the host must go on
    // to "a2" by itself, because the flag is set, and stop at "a3", so one call covers two rounds
    // and joins their changes.
    extension.rounds["a1"] = {{"a"}, {"x"}, "a2", true};
    extension.rounds["a2"] = {{"b", "c"}, {}, "a3", false};
    Host host(extension, hostFolder.path);
    auto enumerator = host.enumerator("working set");
    auto changes = host.enumerateChanges(*enumerator, "a1");
    EXPECT_EQ(changes.rounds, 2u);
    EXPECT_EQ(identifiersOf(changes.updated), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(changes.deleted, std::vector<std::string>{"x"});
    EXPECT_EQ(changes.anchor, "a3");
    EXPECT_FALSE(changes.error);

    auto expired = host.enumerateChanges(*enumerator, "unknown");
    EXPECT_EQ(expired.error->code(), ExtensionError::Code::syncAnchorExpired);
    // A failed request gives no new anchor, so a caller has nothing it could continue from by
    // mistake.
    EXPECT_FALSE(expired.anchor);
    EXPECT_EQ(host.faults(), std::vector<std::string>{});
}

// ---- Faults ----

TEST_F(ScriptedHostTest, ASecondCompletionIsAFaultNamingTheCall) {
    extension.answer = Answer::twice;
    for (const auto& request : everyRequest()) {
        // A new host for each request keeps the faults of one row out of the next, while the
        // extension and its files are shared.
        Host host(extension, hostFolder.path);
        request.call(host);
        const auto faults = host.faults();
        ASSERT_FALSE(faults.empty()) << request.name;
        // rfind with position 0 looks only at the start, so this asks whether the fault begins
        // with the name of the call.
        for (const auto& fault : faults) EXPECT_EQ(fault.rfind(request.name, 0), 0u) << fault;
        EXPECT_TRUE(anyFaultContains(host, "2")) << faults[0];
        EXPECT_EQ(host.calls().back().completions, 2) << request.name;
    }
}

TEST_F(ScriptedHostTest, AMissingCompletionFailsByTheDeadlineInsteadOfHanging) {
    extension.answer = Answer::never;
    for (const auto& request : everyRequest()) {
        // The short deadline bounds the test: as nothing ever completes, every row waits it out in
        // full.
        Host host(extension, hostFolder.path, std::chrono::milliseconds(20));
        try {
            request.call(host);
            ADD_FAILURE() << request.name << " returned without a completion";
        } catch (const ScriptedHostError& error) {
            EXPECT_EQ(error.errorCase(), ScriptedHostError::Case::completionMissing);
            EXPECT_EQ(error.subject(), request.name);
        }
        // The missing completion is both thrown to the caller and recorded, once each.
        ASSERT_EQ(host.faults().size(), 1u) << request.name;
        EXPECT_TRUE(anyFaultContains(host, "no ")) << host.faults()[0];
        EXPECT_EQ(host.calls().back().completions, 0);
    }
}

TEST_F(ScriptedHostTest, ACompletionAfterTheHostIsGoneIsHarmless) {
    extension.answer = Answer::never;
    {
        // The inner scope destroys the host while the extension still holds both completions, so
        // they must not rely on the host being alive.
        Host host(extension, hostFolder.path, std::chrono::milliseconds(1));
        EXPECT_THROW(host.item("a"), ScriptedHostError);
        EXPECT_THROW(host.deleteItem("a", {}), ScriptedHostError);
    }
    // The first round brings answers that come too late, the second repeats them, so a late
    // duplicate is covered as well.
    for (auto& late : extension.withheld) late();
    for (auto& late : extension.withheld) late();
}

TEST_F(ScriptedHostTest, ObserverBreachesThroughTheHostAreFaults) {
    struct Case {
        const char* name;
        std::function<void(SmallExtension&)> arrange;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {"two item batches", [](SmallExtension& e) { e.listTwice = true; }, "didEnumerateItems called 2 times"},
        {"a page that names itself", [](SmallExtension& e) { e.pageStandsStill = true; }, "does not advance"},
    };
    for (const auto& c : cases) {
        // A separate extension for each case, because the switches stay set once arranged.
        SmallExtension broken{extensionFolder.path};
        c.arrange(broken);
        Host host(broken, hostFolder.path);
        // With a page that names itself, the test can end only if the host stops following it
        // instead of asking for the same page again.
        host.listContainer("root");
        EXPECT_TRUE(anyFaultContains(host, c.fault)) << c.name;
    }
}

TEST_F(ScriptedHostTest, AFetchWithoutAReadableFileIsAFault) {
    class NoFileExtension final : public ReplicatedExtension {
    public:
        void invalidate() override {}
        ProgressPointer item(const std::string&, ItemCompletion) override { return nullptr; }
        ProgressPointer fetchContents(const std::string& identifier, std::optional<ItemVersion>,
                                      FetchCompletion completion) override {
            auto item = std::make_shared<BasicFileProviderItem>();
            item->identifier = identifier;
            // Both answers carry an item and no error, so they claim success. "missing" names a
            // path that does not exist, and any other identifier gives no path at all.
            completion(identifier == "missing" ? std::optional<std::filesystem::path>("/nonexistent/file")
                                               : std::nullopt,
                       item, std::nullopt);
            return FileProviderProgress::make();
        }
        ProgressPointer createItem(ItemPointer, std::uint32_t, std::optional<std::filesystem::path>,
                                   MutationCompletion) override {
            return nullptr;
        }
        ProgressPointer modifyItem(ItemPointer, ItemVersion, std::uint32_t, std::optional<std::filesystem::path>,
                                   MutationCompletion) override {
            return nullptr;
        }
        ProgressPointer deleteItem(const std::string&, ItemVersion, std::uint32_t, DeleteCompletion) override {
            return nullptr;
        }
        std::shared_ptr<FileProviderEnumerator> enumerator(const std::string&) override { return nullptr; }
    } broken;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing", "cannot be read"},
        {"none", "no contents file"},
    };
    for (const auto& [identifier, fault] : cases) {
        Host host(broken, hostFolder.path);
        auto fetched = host.fetchContents(identifier, std::nullopt);
        // The host returns a result without contents instead of throwing, and the reason is found
        // among the faults.
        EXPECT_FALSE(fetched.contents);
        EXPECT_TRUE(anyFaultContains(host, fault)) << identifier;
    }
}

// ---- Observers ----

TEST(RecordingEnumerationObserver, ChecksTheListingProtocol) {
    using Step = std::function<void(RecordingEnumerationObserver&)>;
    const Step items = [](RecordingEnumerationObserver& o) { o.didEnumerateItems({}); };
    const Step last = [](RecordingEnumerationObserver& o) { o.finishEnumeratingUpToPage(std::nullopt); };
    const Step page = [](RecordingEnumerationObserver& o) { o.finishEnumeratingUpToPage(std::string("p")); };
    const Step error = [](RecordingEnumerationObserver& o) {
        o.finishEnumeratingWithError(ExtensionError::fileProvider(ExtensionError::Code::serverUnreachable));
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t faults;
    };
    // A listing that ends with a page needs exactly one batch of items before it, even an empty
    // one, while an error must come without items. Nothing may follow the first finish. Each
    // broken row counts one fault: in "page then error" the late error is counted as a second
    // finish, and not again for the items before it.
    const std::vector<Case> cases = {
        {"items then last page", {items, last}, 0},
        {"items then next page", {items, page}, 0},
        {"error alone", {error}, 0},
        {"two item batches", {items, items, last}, 1},
        {"two finishes", {items, last, page}, 1},
        {"page then error", {items, page, error}, 1},
        {"finish without items", {last}, 1},
        {"items then error", {items, error}, 1},
        {"items after the finish", {items, last, items}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> sunk;
        // Faults go to the sink as well as to the observer's own list, and both must agree in
        // content and order.
        RecordingEnumerationObserver observer("list", [&](const std::string& f) { sunk.push_back(f); });
        for (const auto& step : c.steps) step(observer);
        EXPECT_EQ(observer.faults().size(), c.faults) << c.name;
        EXPECT_EQ(sunk, observer.faults()) << c.name;
        // A breach does not keep the observer from finishing, so somebody waiting on it is still
        // released.
        EXPECT_TRUE(observer.finished()) << c.name;
        // The label given to the constructor starts every fault, which is how a fault can be
        // traced to its call.
        for (const auto& fault : observer.faults()) EXPECT_EQ(fault.rfind("list: ", 0), 0u) << fault;
    }
}

TEST(RecordingEnumerationObserver, TheFirstFinishIsTheAnswer) {
    RecordingEnumerationObserver observer;
    // The deadline has already been reached, so this asks for the current state without waiting:
    // false before a finish, and true further down after one.
    EXPECT_FALSE(observer.waitForFinish(std::chrono::steady_clock::now()));
    observer.didEnumerateItems({std::make_shared<BasicFileProviderItem>()});
    observer.finishEnumeratingUpToPage(std::string("next"));
    // Comes too late to change the answer: the next page stays and no error is stored, but the
    // count still rises to 2.
    observer.finishEnumeratingWithError(ExtensionError::fileProvider(ExtensionError::Code::noSuchItem));
    EXPECT_TRUE(observer.waitForFinish(std::chrono::steady_clock::now()));
    EXPECT_EQ(observer.nextPage(), "next");
    EXPECT_FALSE(observer.error());
    EXPECT_EQ(observer.items().size(), 1u);
    EXPECT_EQ(observer.finishCount(), 2);
}

TEST(RecordingChangeObserver, ChecksTheChangeProtocol) {
    using Step = std::function<void(RecordingChangeObserver&)>;
    const Step update = [](RecordingChangeObserver& o) { o.didUpdateItems({std::make_shared<BasicFileProviderItem>()}); };
    const Step remove = [](RecordingChangeObserver& o) { o.didDeleteItemsWithIdentifiers({"x"}); };
    const Step finish = [](RecordingChangeObserver& o) { o.finishEnumeratingChangesUpToSyncAnchor("a9", false); };
    const Step error = [](RecordingChangeObserver& o) {
        o.finishEnumeratingWithError(ExtensionError::fileProvider(ExtensionError::Code::syncAnchorExpired));
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t faults;
        std::size_t updated;
        std::size_t deleted;
        int finishes;
    };
    // Unlike a listing, changes may come in several batches or none, and an error may follow
    // updates. Whatever arrives after the finish is a fault and is not stored: "update after the
    // finish" expects one fault and 0 updates. A second finish is a fault too, but it is still
    // counted, hence the 2.
    const std::vector<Case> cases = {
        {"finish alone", {finish}, 0, 0, 0, 1},
        {"updates and deletions then finish", {update, update, remove, finish}, 0, 2, 1, 1},
        {"updates then error", {update, error}, 0, 1, 0, 1},
        {"two finishes", {finish, error}, 1, 0, 0, 2},
        {"update after the finish", {finish, update}, 1, 0, 0, 1},
        {"deletion after the finish", {error, remove}, 1, 0, 0, 1},
    };
    for (const auto& c : cases) {
        RecordingChangeObserver observer("changes");
        for (const auto& step : c.steps) step(observer);
        EXPECT_EQ(observer.faults().size(), c.faults) << c.name;
        EXPECT_EQ(observer.updated().size(), c.updated) << c.name;
        EXPECT_EQ(observer.deleted().size(), c.deleted) << c.name;
        EXPECT_EQ(observer.finishCount(), c.finishes) << c.name;
    }
}

}  // namespace
}  // namespace orvel::platform::file_provider
