/*
 * Tests the alias operations (resolve, revision, propose, bind and the removals) against real
 * files in a temporary container. An alias starts as pending through propose and becomes committed
 * through bind, and the tests follow what each step keeps: the first proposal, the first revision
 * and the one binding. Stored text and inode numbers show whether an operation wrote the file. The
 * later tests run binds from several processes and threads at once and check the limit on pending
 * aliases.
 */
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/FileProviderDomain/AliasStoreTestSupport.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::sync_model::callback_alias_operations_tests {
namespace {

using testing::aliasErrorOf;
using testing::AliasCase;
using testing::AliasStore;
using testing::AliasStoreContainer;
using testing::docID;
using testing::fileID;
using testing::item;
using testing::numberedItem;
using test_support::ForkedChild;
using Entry = CallbackAliasEntry;
using State = CallbackAliasEntryState;

// The tests read a changed number as a new file put in the old one's place, and an unchanged
// number as no such write. A file that cannot be examined gives 0.
ino_t inodeOf(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class CallbackAliasOperations : public ::testing::Test {
protected:
    AliasStore::ContainerURL url() const { return container.url(); }
    // Reads the file again on each call, so it shows what was stored. An absent callback makes
    // at() throw, which fails the test.
    Entry aliasOf(const std::string& callbackID) const { return container.load().aliases.at(callbackID); }
    AliasStoreContainer container;
};

TEST_F(CallbackAliasOperations, ArgumentChecksFailBeforeTheLockIsTaken) {
    // With no container at all, a bad argument is still malformedStore: the
    // check comes first and nothing is touched.
    const AliasStore::ContainerURL none;
    // An operation that looked for the container first would answer appGroupUnavailable here, so
    // the expected case proves the order. The rows cover a callback that is not in callback form,
    // a logical identifier that is no item or mount path, a revision that is empty or not valid
    // UTF-8 (the byte FF cannot occur in it), and a list in which one bad identifier spoils the
    // whole call.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"revision of a non-callback identifier", [&] { (void)AliasStore::revision(item('a'), item('a'), none); }},
        {"revision for an invalid identifier", [&] { (void)AliasStore::revision(fileID(1), "mount:", none); }},
        {"unambiguousRevision of an invalid identifier", [&] { (void)AliasStore::unambiguousRevision("x", none); }},
        {"propose for a non-callback identifier", [&] { (void)AliasStore::propose("fileID(1)", item('a'), none); }},
        {"propose of a mount identifier", [&] { (void)AliasStore::propose(fileID(1), "mount:Drive", none); }},
        {"bind of a non-callback identifier", [&] { AliasStore::bind(item('b'), item('a'), std::nullopt, none); }},
        {"bind to an invalid identifier", [&] { AliasStore::bind(fileID(1), "item:A", std::nullopt, none); }},
        {"bind with an empty revision", [&] { AliasStore::bind(fileID(1), item('a'), std::string(), none); }},
        {"bind with an ill-formed revision", [&] { AliasStore::bind(fileID(1), item('a'), std::string("\xFF"), none); }},
        {"removeAliases of an invalid identifier", [&] { AliasStore::removeAliases("mount:a//b", none); }},
        {"removeAliases with one invalid identifier",
         [&] { AliasStore::removeAliases(std::vector<std::string>{item('a'), "bad"}, none); }},
        {"removeCallback of a non-callback identifier", [&] { AliasStore::removeCallback(item('a'), none); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(aliasErrorOf(call), AliasCase::malformedStore) << name;
}

TEST_F(CallbackAliasOperations, ReadOnlyOperationsOnAMissingStoreAnswerNoneWithoutCreatingIt) {
    EXPECT_EQ(AliasStore::resolve(fileID(1), url()), std::nullopt);
    // Unlike revision and propose, resolve does not refuse text that is no callback identifier. It
    // answers none, as for an unknown callback.
    EXPECT_EQ(AliasStore::resolve("not a callback identifier", url()), std::nullopt);
    EXPECT_EQ(AliasStore::revision(fileID(1), item('a'), url()), std::nullopt);
    EXPECT_EQ(AliasStore::unambiguousRevision(item('a'), url()), std::nullopt);
    EXPECT_FALSE(container.hasStoreFile());
    // A missing file is an empty store, but a missing container is an error, even for an operation
    // that only reads.
    EXPECT_EQ(aliasErrorOf([&] { (void)AliasStore::resolve(fileID(1), std::nullopt); }),
              AliasCase::appGroupUnavailable);
}

TEST_F(CallbackAliasOperations, ProposeKeepsTheFirstProposalAndWritesOnce) {
    EXPECT_EQ(AliasStore::propose(fileID(7), item('a'), url()), item('a'));
    const ino_t written = inodeOf(container.storePath());
    // The caller gets back the proposal that stands, which need not be the one it passed in: b is
    // offered and a is returned.
    EXPECT_EQ(AliasStore::propose(fileID(7), item('b'), url()), item('a'));
    EXPECT_EQ(inodeOf(container.storePath()), written);  // not rewritten
    EXPECT_EQ(aliasOf(fileID(7)), (Entry{item('a'), std::nullopt, std::nullopt, State::pending}));
    EXPECT_EQ(AliasStore::resolve(fileID(7), url()), std::nullopt);  // pending: not bound
    // A committed alias that kept its proposal answers the same way.
    AliasStore::bind(fileID(7), item('c'), std::nullopt, url());
    // Binding to c left the proposal a in the entry, and propose answers with that proposal, not
    // with the binding.
    EXPECT_EQ(AliasStore::propose(fileID(7), item('d'), url()), item('a'));
}

TEST_F(CallbackAliasOperations, ProposeForABindingWithoutProposalConflicts) {
    // The path does not end in an item identifier, so bind has no proposal to derive. The later
    // propose then finds an entry with nothing to hand back and must refuse, since returning its
    // own argument would contradict the binding.
    AliasStore::bind(docID(1), "mount:Drive/folder", std::nullopt, url());
    ASSERT_EQ(aliasOf(docID(1)).proposalID, std::nullopt);
    const std::string before = container.storeText();
    EXPECT_EQ(aliasErrorOf([&] { (void)AliasStore::propose(docID(1), item('a'), url()); }),
              AliasCase::conflictingBinding);
    EXPECT_EQ(container.storeText(), before);
}

TEST_F(CallbackAliasOperations, BindCommitsKeepsProposalAndFirstRevisionAndRefusesAnotherBinding) {
    AliasStore::propose(fileID(1), item('a'), url());
    AliasStore::bind(fileID(1), item('b'), std::string("r1"), url());
    EXPECT_EQ(aliasOf(fileID(1)), (Entry{item('a'), item('b'), "r1", State::committed}));
    EXPECT_EQ(AliasStore::resolve(fileID(1), url()), item('b'));
    // Binding again to the same target succeeds but does not replace the revision, so the lookup
    // below still gives r1 and not r2.
    AliasStore::bind(fileID(1), item('b'), std::string("r2"), url());
    EXPECT_EQ(AliasStore::revision(fileID(1), item('b'), url()), "r1");
    // The revision belongs to the pair of callback and binding. The proposal a is still in the
    // entry, but asking with it finds nothing.
    EXPECT_EQ(AliasStore::revision(fileID(1), item('a'), url()), std::nullopt);  // bound to b, not a
    const std::string before = container.storeText();
    EXPECT_EQ(aliasErrorOf([&] { AliasStore::bind(fileID(1), item('c'), std::nullopt, url()); }),
              AliasCase::conflictingBinding);
    // A refused bind leaves the file as it was, byte for byte.
    EXPECT_EQ(container.storeText(), before);
}

TEST_F(CallbackAliasOperations, BindWithoutAliasTakesTheProposalFromTheLogicalIdentifier) {
    struct Case {
        std::string logicalID;
        std::optional<std::string> proposal;
    };
    // The proposal is the identifier itself, or the last part of a mount path when that part is an
    // item identifier. With "/child" behind it the item is no longer last, and the entry gets no
    // proposal.
    const std::vector<Case> cases = {
        {item('a'), item('a')},
        {"mount:Drive/" + item('b'), item('b')},
        {"mount:Drive/" + item('b') + "/child", std::nullopt},
        {"mount:Drive/folder", std::nullopt},
        {"mount:Drive", std::nullopt},
    };
    int number = 0;
    for (const Case& c : cases) {
        // A callback of its own per row, because a second binding of the same callback to another
        // target would be refused as a conflict.
        const std::string callbackID = fileID(++number);
        AliasStore::bind(callbackID, c.logicalID, std::nullopt, url());
        EXPECT_EQ(aliasOf(callbackID), (Entry{c.proposal, c.logicalID, std::nullopt, State::committed})) << c.logicalID;
    }
}

TEST_F(CallbackAliasOperations, BindWithoutRevisionRecordsNoneOrKeepsTheOldOne) {
    AliasStore::bind(fileID(1), item('a'), std::nullopt, url());
    EXPECT_EQ(aliasOf(fileID(1)).revision, std::nullopt);
    // A binding recorded without a revision takes one later. The next bind brings none, and that
    // does not erase the r1 recorded here.
    AliasStore::bind(fileID(1), item('a'), std::string("r1"), url());
    AliasStore::bind(fileID(1), item('a'), std::nullopt, url());
    EXPECT_EQ(aliasOf(fileID(1)).revision, "r1");
}

TEST_F(CallbackAliasOperations, BindingsCompareByCanonicalEquivalence) {
    // Both texts read as the same accented word. The first uses the single character U+00E9, the
    // second an "e" followed by the combining accent U+0301, so their bytes differ although they
    // are canonically equivalent.
    const std::string composed = "mount:Drive/\xC3\xA9t\xC3\xA9";
    const std::string decomposed = "mount:Drive/e\xCC\x81te\xCC\x81";
    AliasStore::bind(fileID(1), composed, std::string("r1"), url());
    AliasStore::bind(fileID(1), decomposed, std::nullopt, url());  // the same binding: no conflict
    EXPECT_EQ(AliasStore::revision(fileID(1), decomposed, url()), "r1");
    EXPECT_EQ(AliasStore::unambiguousRevision(decomposed, url()), "r1");
}

TEST_F(CallbackAliasOperations, UnambiguousRevisionNeedsOneAnswer) {
    AliasStore::bind(fileID(1), item('a'), std::string("r1"), url());
    AliasStore::bind(fileID(2), item('a'), std::string("r2"), url());
    AliasStore::propose(fileID(3), item('a'), url());  // pending: not bound
    // Two committed aliases of the same item give r1 and r2. With two different answers the result
    // is none, not a pick between them.
    EXPECT_EQ(AliasStore::unambiguousRevision(item('a'), url()), std::nullopt);
    AliasStore::removeCallback(fileID(1), url());
    // With the first callback gone, r2 is the one revision left, and it becomes the answer. The
    // pending alias does not count, although it proposes the same item.
    EXPECT_EQ(AliasStore::unambiguousRevision(item('a'), url()), "r2");
    AliasStore::bind(fileID(4), item('b'), std::nullopt, url());
    EXPECT_EQ(AliasStore::unambiguousRevision(item('b'), url()), std::nullopt);  // one alias, no revision
    // A stable receipt answers first.
    auto store = container.load();
    // The receipt is put into the store by hand, so this test does not depend on the staging and
    // promotion that normally produce it.
    store.stableReceipts = FileProviderIdentifierMap<std::string>{{item('a'), "stable"}};
    container.save(store);
    // Makes the aliases disagree again, r2 against r5. Without the stable receipt the next lookup
    // would answer none.
    AliasStore::bind(fileID(5), item('a'), std::string("r5"), url());
    EXPECT_EQ(AliasStore::unambiguousRevision(item('a'), url()), "stable");
}

TEST_F(CallbackAliasOperations, RemoveAliasesDropsBindingsAndReceiptsButNotPendingAliasesOrTheImport) {
    AliasStore::propose(fileID(1), item('a'), url());
    AliasStore::bind(fileID(2), item('a'), std::string("r"), url());
    AliasStore::bind(fileID(3), "mount:Drive/x", std::nullopt, url());
    AliasStore::bind(fileID(4), item('c'), std::nullopt, url());
    auto store = container.load();
    // Both receipts name identifiers that are about to be removed, so the map ends up empty and
    // the test can see what becomes of an empty map.
    store.stableReceipts = FileProviderIdentifierMap<std::string>{{item('a'), "r"}, {"mount:Drive/x", "r"}};
    store.authoritativeImport = AuthoritativeReceiptImport{"t", "s", "g", "y", {{item('a'), "r"}}};
    container.save(store);

    // Item a is listed twice on purpose: a repeat in the list must do no harm.
    AliasStore::removeAliases(std::vector<std::string>{item('a'), "mount:Drive/x", item('a')}, url());
    const auto after = container.load();
    // Of four aliases the two bound to the removed identifiers are gone, callbacks 2 and 3.
    EXPECT_EQ(after.aliases.size(), 2u);
    EXPECT_TRUE(after.aliases.contains(fileID(1)));  // pending, proposed a: stays
    EXPECT_TRUE(after.aliases.contains(fileID(4)));
    EXPECT_FALSE(after.stableReceipts.has_value());  // none left: gone
    ASSERT_TRUE(after.authoritativeImport.has_value());  // stays, empty
    EXPECT_TRUE(after.authoritativeImport->receipts.empty());
    // The member is absent from the written text, not written as null or as an empty object.
    EXPECT_FALSE(platform::json::parseStrict(container.storeText()).contains("stableReceipts"));
}

TEST_F(CallbackAliasOperations, ChangingOperationsAlwaysWriteEvenWhenNothingChanges) {
    // Even an empty list goes through the write and so creates the file.
    AliasStore::removeAliases(std::vector<std::string>{}, url());
    ASSERT_TRUE(container.hasStoreFile());
    EXPECT_EQ(container.load(), FileProviderCallbackAliasStore::Store{});
    const ino_t first = inodeOf(container.storePath());
    AliasStore::removeAliases(item('a'), url());
    const ino_t second = inodeOf(container.storePath());
    // There was nothing to remove, yet the file was replaced. This is the opposite of a repeated
    // propose, which leaves the file alone.
    EXPECT_NE(second, first);
    AliasStore::removeCallback(fileID(9), url());
    EXPECT_NE(inodeOf(container.storePath()), second);
    EXPECT_EQ(container.load(), FileProviderCallbackAliasStore::Store{});
}

TEST_F(CallbackAliasOperations, MalformedStoreFailsEveryOperationAndIsLeftAsItIs) {
    // Version 3 is the one thing wrong here. The rest is a valid empty store.
    const std::string broken = R"({"version":3,"aliases":{}})";
    container.writeStoreText(broken);
    // The identifier given to resolve is no callback identifier, and the answer is still
    // malformedStore. The store is therefore loaded and judged before that argument can lead to
    // none.
    const std::vector<std::function<void()>> calls = {
        [&] { (void)AliasStore::resolve("anything", url()); },
        [&] { (void)AliasStore::revision(fileID(1), item('a'), url()); },
        [&] { (void)AliasStore::unambiguousRevision(item('a'), url()); },
        [&] { (void)AliasStore::propose(fileID(1), item('a'), url()); },
        [&] { AliasStore::bind(fileID(1), item('a'), std::nullopt, url()); },
        [&] { AliasStore::removeAliases(item('a'), url()); },
        [&] { AliasStore::removeCallback(fileID(1), url()); },
        [&] { (void)AliasStore::uniqueMutationReceiptTarget(item('a'), url()); },
        [&] { (void)AliasStore::mutationReceiptTarget(fileID(1), item('a'), url()); },
    };
    for (const auto& call : calls) EXPECT_EQ(aliasErrorOf(call), AliasCase::malformedStore);
    // No operation repaired or replaced the broken file. Even the ones that change the store stop
    // at the load.
    EXPECT_EQ(container.storeText(), broken);
}

constexpr int kBindRounds = 30;

// Binds `kBindRounds` callbacks of its own as worker `worker`.
void bindAsWorker(int worker, const AliasStore::ContainerURL& url) {
    for (int round = 0; round < kBindRounds; ++round) {
        // Gives each worker a block of a thousand numbers. Worker 2 uses 2000 to 2029, so no two
        // workers touch the same callback, as long as the rounds stay below 1000.
        const int number = worker * 1000 + round;
        AliasStore::bind(fileID(number), numberedItem(static_cast<unsigned long>(number)), std::string("r"), url);
    }
}

// Arguments: worker number, container. Binds once the parent releases it.
const ForkedChild::RegisterRole bindRole(
    "alias operations: bind", [](const ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        // Reports readiness and then waits, so that process start-up does not spread the workers
        // out and leave them without overlap.
        channel.ready();
        channel.awaitRelease();
        bindAsWorker(std::stoi(arguments.at(0)), std::filesystem::path(arguments.at(1)));
        return 0;
    });

// Two processes, and two threads of this one, binding at once: every binding
// survives, so no write was based on a stale load.
TEST_F(CallbackAliasOperations, ConcurrentBindsFromTwoProcessesLoseNoUpdate) {
    constexpr int kProcesses = 2;
    constexpr int kThreads = 2;
    constexpr int kRounds = kBindRounds;
    std::vector<std::unique_ptr<ForkedChild>> children;
    for (int process = 0; process < kProcesses; ++process) {
        children.push_back(std::make_unique<ForkedChild>(
            "alias operations: bind", std::vector<std::string>{std::to_string(process), container.path().string()}));
    }
    // Every worker starts at once.
    for (auto& child : children) ASSERT_TRUE(child->awaitReady());
    for (auto& child : children) child->release();
    std::vector<std::thread> threads;
    // Threads take the worker numbers after those of the processes, here 2 and 3, and so stay
    // clear of the blocks used by workers 0 and 1.
    for (int thread = 0; thread < kThreads; ++thread) threads.emplace_back(bindAsWorker, kProcesses + thread, url());
    for (auto& thread : threads) thread.join();
    // A child that failed in a bind would not exit with 0, so its failure shows here and not just
    // as a missing alias.
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);
    const auto aliases = container.load().aliases;
    // Four workers with 30 rounds each make 120 aliases. The assertion stops the test on a loss,
    // before the lookups below would throw for an absent callback.
    ASSERT_EQ(aliases.size(), static_cast<std::size_t>((kProcesses + kThreads) * kRounds));
    for (int worker = 0; worker < kProcesses + kThreads; ++worker) {
        for (int round = 0; round < kRounds; ++round) {
            const int number = worker * 1000 + round;
            // Each callback has an item of its own, so an entry that got another worker's value
            // shows up as well as a lost one.
            EXPECT_EQ(aliases.at(fileID(number)).committedID, numberedItem(static_cast<unsigned long>(number)));
        }
    }
}

}  // namespace
}  // namespace orvel::sync_model::callback_alias_operations_tests

namespace orvel::sync_model::testing {
namespace {

// Proposals of creations never recorded are held to the newest
// maxPendingAliases: a new one beyond that drops the pending alias of the
// lowest number, never a committed alias.
TEST(CallbackAliasPendingLimit, PendingAliasesAreHeldToTheNewestMaximum) {
    AliasStoreContainer container;
    AliasStore::Store seeded;
    // Fills the store exactly to the limit in a single save, which avoids one write per alias. The
    // callback numbers start at 100, so 100 is the lowest and the first that has to go.
    for (std::size_t i = 0; i < AliasStore::maxPendingAliases; ++i) {
        seeded.aliases.emplace(fileID(static_cast<int>(100 + i)),
                               AliasStore::Entry{numberedItem(i + 1), std::nullopt, std::nullopt,
                                                 AliasStore::EntryState::pending});
    }
    // A committed alias on top of the full set. It must neither use up a pending place nor be
    // dropped.
    seeded.aliases.emplace(docID(1), AliasStore::Entry{std::nullopt, item('b'), std::nullopt,
                                                       AliasStore::EntryState::committed});
    AliasStore::saveStore(seeded, container.url());

    EXPECT_EQ(AliasStore::propose(fileID(5000), item('a'), container.url()), item('a'));
    const AliasStore::Store kept = AliasStore::loadStore(container.url());
    // The new proposal took the place of the dropped one, and the committed alias makes the one
    // extra.
    EXPECT_EQ(kept.aliases.size(), AliasStore::maxPendingAliases + 1);
    EXPECT_FALSE(kept.aliases.contains(fileID(100)));   // the lowest number went
    EXPECT_TRUE(kept.aliases.contains(fileID(101)));
    EXPECT_TRUE(kept.aliases.contains(fileID(5000)));
    EXPECT_EQ(AliasStore::resolve(docID(1), container.url()), item('b'));  // committed ones stay
    // Numbers compare as numbers, not as texts.
    EXPECT_EQ(AliasStore::propose(fileID(99999), item('c'), container.url()), item('c'));
    // Once 100 has gone, 101 is the lowest pending number, so the next proposal beyond the limit
    // pushes it out.
    EXPECT_FALSE(AliasStore::loadStore(container.url()).aliases.contains(fileID(101)));
    EXPECT_TRUE(AliasStore::loadStore(container.url()).aliases.contains(fileID(5000)));
}

}  // namespace
}  // namespace orvel::sync_model::testing
