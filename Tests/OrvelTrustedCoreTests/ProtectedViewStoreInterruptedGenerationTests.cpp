// A generation is written before anything names it: the fold of a mutation
// writes the base tree as a new generation before the mutation's view and
// transaction exist. A crash inside that write leaves an unsealed generation
// directory. These tests show that the recoveries that settle interrupted
// mutations finish or remove it, so that the store's activation readiness,
// which lists every generation, is not refused for good, and that anything
// no interrupted write leaves is kept for the readers to refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreAdmissionTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_interrupted_generation_tests {

namespace fs = std::filesystem;
namespace admission = protected_view_store_admission_test_support;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Failpoint = TrustedViewStoreFailpoint;
using Entry = TrustedGenerationEntryInput;

// In byte order, with "SEALED" before the lower-case names, because the tests compare it as a
// whole vector with a directory listing. An extra, missing or reordered entry fails the
// comparison, so a leftover temporary would show up too.
const std::vector<std::string> kSealedEntries{"SEALED", "manifest.json", "receipt.json"};

// Each test gets its own temporary tree and clock, and places one or more store roots below the
// tree. The helpers are const and keep no store, so a test can close a store, damage its files and
// open it again on the same root.
class ProtectedViewStoreInterruptedGenerationTest : public ::testing::Test {
protected:
    // Stores opened through this share the fixture's clock and the same admission limits, so a
    // clean run and a crashing run differ only in the injector. With the default empty injector no
    // failpoint is intercepted.
    Store::Configuration configuration(const fs::path& root, Store::FaultInjector injector = {}) const {
        return admission::admissionConfiguration(root, clock, admission::admissionLimits(), std::move(injector));
    }

    fs::path freshRoot(const std::string& name) const {
        const fs::path root = tree / name;
        protected_view_store_test_support::makeDirectory(root);
        return root;
    }

    // The request that creates the file "f-<n>" over `before`.
    static TrustedMutationRequest createFile(const TrustedViewReceipt& before, int n) {
        // Only the receipt of the state is filled in. The request depends on `before` and `n`
        // alone, so calling this again with the same arguments rebuilds the request that a crashed
        // child was admitting.
        const admission::PublishedState on{before, {}, {}};
        const std::string name = "f-" + std::to_string(n);
        return admission::createRequest(on, "create-" + std::to_string(n), idOf(name), admission::admissionRootID(),
                                        name, "text of " + name);
    }

    // A store whose overlay holds as many events as the fold threshold
    // allows, so that the next mutation folds it into a new generation.
    TrustedViewReceipt seedUpToTheFold(const fs::path& root) const {
        const Store store(configuration(root));
        admission::publishFirstView(store);
        for (int n = 1; n <= admission::admissionLimits().maximumOverlayOperations; ++n) {
            // The current view is read again for each request, because each admission publishes a
            // new view and the next request must be built on it. The names run from f-1 to
            // f-<limit>, which leaves f-<limit + 1> free for the mutation that folds.
            store.admitMutation(createFile(*store.currentView(), n));
        }
        // Returned by value, since the store closes here. The callers open the root again with
        // their own injector.
        return *store.currentView();
    }

    // Lists sealed and unsealed directories alike, so comparing two listings reveals a generation
    // whose write was cut short.
    static std::vector<std::string> generationsIn(const fs::path& root) {
        return test_support::namesIn(root / "generations");
    }

    // Shared with the stores through their configurations. No test here moves it, so time plays no
    // part in the outcomes.
    std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(Store::canonicalVectorMilliseconds);
    TempTree tree;
};

// A crash anywhere in the fold's generation write: before its manifest, after
// it, before its receipt. Opening leaves the unsealed directory (it removes
// only temporaries); the recovery before admission finishes or removes it;
// the store is then ready, and the interrupted request commits once.
TEST_F(ProtectedViewStoreInterruptedGenerationTest, ACrashInsideAFoldLeavesAStoreThatRecoveryMakesReady) {
    // The overlay holds exactly the limit after seeding, so the next mutation is the one that
    // folds. With a limit of 4, for example, f-1 to f-4 are seeded and f-5 folds.
    const int fold = admission::admissionLimits().maximumOverlayOperations + 1;

    // The failpoints the folding admission passes, from a clean run.
    const fs::path cleanRoot = freshRoot("clean");
    const TrustedViewReceipt cleanBase = seedUpToTheFold(cleanRoot);
    std::vector<Failpoint> passed;
    {
        const Store clean(configuration(cleanRoot, [&passed](Failpoint point) { passed.push_back(point); }));
        // Opening the store may already have passed failpoints. Dropping them makes index 0 the
        // first failpoint of the admission, which is also where the crashing child starts to
        // count.
        passed.clear();
        clean.admitMutation(createFile(cleanBase, fold));
    }
    // The size of the list stands for "not found", and the first assertion after the loop rejects
    // it. The search stops at the first match.
    std::size_t manifestDurable = passed.size();
    for (std::size_t i = 0; i < passed.size(); ++i) {
        if (passed[i] == Failpoint::afterGenerationManifestDurable) {
            manifestDurable = i;
            break;
        }
    }
    ASSERT_LT(manifestDurable, passed.size());
    // Guards the subtraction below: at index 0, manifestDurable - 1 would wrap around to a huge
    // unsigned value.
    ASSERT_GT(manifestDurable, 0u);
    // The neighbours pin down what the three crash points mean: the failpoint before is the
    // manifest's own write, the one after is the write that follows it. If a new failpoint came
    // between them, these checks would fail instead of letting the cases crash somewhere else
    // unnoticed.
    ASSERT_EQ(passed[manifestDurable - 1], Failpoint::beforeImmutableWrite);
    ASSERT_EQ(passed.at(manifestDurable + 1), Failpoint::beforeImmutableWrite);

    // Crash positions and what each leaves in the directory. If the manifest became durable at
    // index 6, the crashes would come at 5, 6 and 7: at 5 the directory exists but is empty, while
    // at 6 and 7 it holds the manifest and nothing else.
    const struct {
        std::size_t crashAt;
        std::vector<std::string> leftover;
    } cases[] = {
        {manifestDurable - 1, {}},
        {manifestDurable, {"manifest.json"}},
        {manifestDurable + 1, {"manifest.json"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("crash at failpoint " + std::to_string(c.crashAt));
        const fs::path root = freshRoot("crash-" + std::to_string(index++));
        const TrustedViewReceipt base = seedUpToTheFold(root);
        const auto sealedBefore = generationsIn(root);
        const int status = test_support::runInCrashingChild([&] {
            bool armed = false;
            std::size_t seen = 0;
            const Store store(configuration(root, [&](Failpoint) {
                // `seen` advances only while armed, because the && stops before the increment.
                // _exit ends the process without running destructors, so no cleanup code of the
                // store can tidy the disk first.
                if (armed && seen++ == c.crashAt) ::_exit(test_support::kCrashedStatus);
            }));
            armed = true;
            store.admitMutation(createFile(base, fold));
        });
        // Proves that the failpoint was reached. A child that finished its admission would leave
        // nothing to recover, and the checks below would be about another situation.
        ASSERT_EQ(status, test_support::kCrashedStatus);

        // One unsealed directory more than before, holding what the write got to.
        std::vector<std::string> unsealed;
        // The new generation's name is not known in advance, so it is found as the one that was
        // not listed before the crash.
        for (const auto& name : generationsIn(root)) {
            if (std::find(sealedBefore.begin(), sealedBefore.end(), name) == sealedBefore.end()) {
                unsealed.push_back(name);
            }
        }
        ASSERT_EQ(unsealed.size(), 1u);
        const fs::path leftover = root / "generations" / unsealed.front();
        const Store reopened(configuration(root));
        EXPECT_EQ(test_support::namesIn(leftover), c.leftover);
        // One unsealed directory is enough to refuse readiness, whether it is empty or holds a
        // manifest.
        EXPECT_EQ(outcomeOf([&] { reopened.validateChunkedContentActivationReadiness(); }), "generationNotFound");

        const auto recovered = Internals::recoverBeforeAdmission(reopened);
        // The crash came before the mutation had a transaction, so there is none to inspect.
        // Settling the generation is not counted here.
        EXPECT_EQ(recovered.inspected, 0);
        // The manifest decides: from it the receipt and the seal can be made again, while an empty
        // directory offers nothing to finish and is removed.
        if (c.leftover.empty()) {
            EXPECT_FALSE(fs::exists(leftover));
        } else {
            EXPECT_EQ(test_support::namesIn(leftover), kSealedEntries);
            EXPECT_EQ(outcomeOf([&] { reopened.verifyGeneration(unsealed.front()); }), "ok");
        }
        EXPECT_TRUE(temporariesBelow(root).empty());
        EXPECT_EQ(outcomeOf([&] { reopened.validateChunkedContentActivationReadiness(); }), "ok");
        // A finished generation is not thereby published. The current view is still the one from
        // before the crash.
        EXPECT_EQ(reopened.currentView()->viewHash, base.viewHash);

        // The same request as in the child. `replayed` is false because the crashed attempt
        // committed nothing, and the parent hash shows that the new view follows directly on the
        // base.
        const auto receipt = reopened.admitMutation(createFile(base, fold));
        EXPECT_FALSE(receipt.replayed);
        EXPECT_EQ(reopened.currentView()->parentViewHash, base.viewHash);
        EXPECT_EQ(admission::publishedState(reopened).nodes.count(idOf("f-" + std::to_string(fold))), 1u);
        EXPECT_EQ(outcomeOf([&] { reopened.validateChunkedContentActivationReadiness(); }), "ok");
    }
}

// A generation directory in each state a write passes through, and in states
// no write leaves. Only the first are finished or removed; the others stay as
// they are, byte for byte, for the readers to refuse.
TEST_F(ProtectedViewStoreInterruptedGenerationTest, OnlyWhatAnInterruptedWriteLeavesIsFinishedOrRemoved) {
    // sealedAsWritten demands the original bytes back, not merely a directory that verifies.
    // leftAlone demands that nothing below the generations directory changes.
    enum class Expect { sealedAsWritten, removed, leftAlone };
    using Damage = std::function<fs::path(const fs::path& generations, const std::string& id,
                                          const std::string& otherReceipt)>;
    // Removes files from a complete generation. Taking them in the reverse of the writing order
    // (seal, receipt, manifest) gives the states of an interrupted write. The names are captured
    // by value, since the returned function outlives this call.
    const auto without = [](std::vector<std::string> names) -> Damage {
        return [names](const fs::path& generations, const std::string& id, const std::string&) {
            for (const auto& name : names) fs::remove(generations / id / name);
            return generations / id;
        };
    };
    const struct {
        const char* name;
        Damage damage;
        Expect expect;
    } cases[] = {
        {"its seal missing", without({"SEALED"}), Expect::sealedAsWritten},
        {"its manifest only", without({"SEALED", "receipt.json"}), Expect::sealedAsWritten},
        {"empty", without({"SEALED", "receipt.json", "manifest.json"}), Expect::removed},
        {"another generation's receipt",
         [](const fs::path& generations, const std::string& id, const std::string& otherReceipt) {
             // The foreign receipt is genuine and has the read-only mode, so the only thing wrong
             // is that it belongs to another generation. Without it, the manifest alone would be
             // finished.
             fs::remove(generations / id / "SEALED");
             fs::remove(generations / id / "receipt.json");
             test_support::writeFile(generations / id / "receipt.json", otherReceipt, 0400);
             return generations / id;
         },
         Expect::leftAlone},
        {"a manifest that is no manifest",
         [](const fs::path& generations, const std::string& id, const std::string&) {
             fs::remove(generations / id / "SEALED");
             fs::remove(generations / id / "receipt.json");
             fs::remove(generations / id / "manifest.json");
             // Valid JSON in a read-only file, so the recovery has to look at the content and
             // cannot go by the name and mode of the file.
             test_support::writeFile(generations / id / "manifest.json", "{}", 0400);
             return generations / id;
         },
         Expect::leftAlone},
        {"a manifest under another generation's name",
         [](const fs::path& generations, const std::string& id, const std::string&) {
             fs::remove(generations / id / "SEALED");
             fs::remove(generations / id / "receipt.json");
             // The manifest itself is intact, but the directory name no longer matches it. The new
             // path is returned because the old one no longer exists.
             const fs::path moved = generations / hashOf("elsewhere");
             fs::rename(generations / id, moved);
             return moved;
         },
         Expect::leftAlone},
        {"a foreign entry beside the manifest",
         [](const fs::path& generations, const std::string& id, const std::string&) {
             fs::remove(generations / id / "SEALED");
             fs::remove(generations / id / "receipt.json");
             // Apart from this file the directory equals the "its manifest only" case, which is
             // finished. One unknown entry is enough to keep the recovery away.
             test_support::writeFile(generations / id / "notes.txt", "x", 0400);
             return generations / id;
         },
         Expect::leftAlone},
        {"a receipt without its manifest", without({"SEALED", "manifest.json"}), Expect::leftAlone},
        {"a receipt that is not read-only",
         [](const fs::path& generations, const std::string& id, const std::string&) {
             fs::remove(generations / id / "SEALED");
             // Differs from the "its seal missing" case only in the owner's write permission, so
             // the mode alone decides between finishing and leaving.
             fs::permissions(generations / id / "receipt.json", fs::perms::owner_read | fs::perms::owner_write);
             return generations / id;
         },
         Expect::leftAlone},
        {"a reclaim under way",
         [](const fs::path& generations, const std::string& id, const std::string&) {
             fs::remove(generations / id / "SEALED");
             fs::remove(generations / id / "manifest.json");
             // The marker stands beside the receipt with the manifest gone. Such a directory is
             // being taken down, so the recovery must neither complete it nor remove it as an
             // empty one.
             test_support::writeFile(generations / id / "RECLAIMING", "RECLAIMING", 0400);
             return generations / id;
         },
         Expect::leftAlone},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = freshRoot("store-" + std::to_string(index++));
        const Store store(configuration(root));
        // Supplies a second, intact generation: its receipt serves as the foreign one, and because
        // it stays sealed, a refused readiness comes from the damaged directory alone.
        admission::publishFirstView(store);
        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 2;
        input.semanticCommitID = hashOf("second");
        input.entries = {Entry::directory(admission::admissionRootID(), std::nullopt, "", meta(2)),
                         Entry::file(idOf("b"), admission::admissionRootID(), "b.txt", bytesOf("bee"), meta(5, 0644))};
        // Prepared but not published, so no view names this generation, as after a crash inside a
        // fold.
        const std::string id = store.prepareGeneration(input).generationID;
        const fs::path generations = root / "generations";
        std::map<std::string, std::string> asWritten;
        // Read before the damage, as the reference for the bytes that the recovery has to restore.
        for (const auto& name : kSealedEntries) asWritten[name] = test_support::readFile(generations / id / name);
        const std::string otherReceipt =
            test_support::readFile(generations / store.currentView()->generationID / "receipt.json");

        const fs::path damaged = c.damage(generations, id, otherReceipt);
        const auto beforeRecovery = snapshot(generations);
        const std::string readinessBefore = outcomeOf([&] { store.validateChunkedContentActivationReadiness(); });
        // Without this a damage that readiness does not notice would let the later "ok" pass
        // without proving anything.
        ASSERT_NE(readinessBefore, "ok");

        // Recovery succeeds in the leftAlone cases too: a directory it does not recognise is
        // passed over and does not make it fail.
        EXPECT_EQ(outcomeOf([&] { store.recover(); }), "ok");
        switch (c.expect) {
        case Expect::sealedAsWritten: {
            EXPECT_EQ(test_support::namesIn(damaged), kSealedEntries);
            for (const auto& name : kSealedEntries) {
                // The receipt and the seal are made anew, yet must equal the lost ones byte for
                // byte. A generation that differed in content but still verified would fail here.
                EXPECT_EQ(test_support::readFile(damaged / name), asWritten.at(name)) << name;
            }
            EXPECT_EQ(outcomeOf([&] { store.verifyGeneration(id); }), "ok");
            EXPECT_EQ(outcomeOf([&] { store.validateChunkedContentActivationReadiness(); }), "ok");
            break;
        }
        case Expect::removed:
            EXPECT_FALSE(fs::exists(damaged));
            EXPECT_EQ(outcomeOf([&] { store.validateChunkedContentActivationReadiness(); }), "ok");
            break;
        case Expect::leftAlone:
            // The snapshot covers all generations, so the intact one must be unchanged as well and
            // no new directory may appear.
            EXPECT_EQ(snapshot(generations), beforeRecovery);
            EXPECT_EQ(outcomeOf([&] { store.validateChunkedContentActivationReadiness(); }), readinessBefore);
            break;
        }
    }
}

// A damaged seal belongs to the readers of its generation: the recovery
// still finishes the interrupted one beside it and leaves the damaged one.
TEST_F(ProtectedViewStoreInterruptedGenerationTest, ADamagedSealElsewhereNeitherStopsNorIsTouchedByTheRecovery) {
    const fs::path root = freshRoot("store");
    const fs::path generations = root / "generations";
    const Store store(configuration(root));
    admission::publishFirstView(store);
    // Only the commit differs between calls, which gives two generations side by side in one
    // store.
    const auto generationOf = [&store](const std::string& commit) {
        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 2;
        input.semanticCommitID = hashOf(commit);
        input.entries = {Entry::directory(admission::admissionRootID(), std::nullopt, "", meta(2))};
        return store.prepareGeneration(input).generationID;
    };
    const std::string interrupted = generationOf("interrupted");
    const std::string damagedSeal = generationOf("damaged");
    fs::remove(generations / interrupted / "SEALED");
    fs::remove(generations / interrupted / "receipt.json");
    fs::remove(generations / damagedSeal / "SEALED");
    // The manifest and the receipt stay intact and a seal file is present, only with the wrong
    // content. The directory therefore does not count as an interrupted write, although a receipt
    // without any seal would be finished.
    test_support::writeFile(generations / damagedSeal / "SEALED", "sealed", 0400);
    const auto damaged = snapshot(generations / damagedSeal);

    EXPECT_EQ(outcomeOf([&] { store.recover(); }), "ok");
    EXPECT_EQ(test_support::namesIn(generations / interrupted), kSealedEntries);
    EXPECT_EQ(outcomeOf([&] { store.verifyGeneration(interrupted); }), "ok");
    // Unchanged bytes and a verification that still fails together show that the recovery did not
    // repair the seal quietly.
    EXPECT_EQ(snapshot(generations / damagedSeal), damaged);
    EXPECT_NE(outcomeOf([&] { store.verifyGeneration(damagedSeal); }), "ok");
}

// A crash while recovery finishes a generation, before the receipt is
// published, leaves the manifest alone again; the next recovery finishes it.
TEST_F(ProtectedViewStoreInterruptedGenerationTest, ACrashWhileFinishingAGenerationIsFinishedByTheNextRecovery) {
    const fs::path root = freshRoot("store");
    std::string id;
    {
        const Store store(configuration(root));
        // Unlike in the tests above, this generation is the one the current view names, so the
        // view depends on its being finished. The store closes before its files are removed.
        id = admission::publishFirstView(store).generationID;
    }
    const fs::path directory = root / "generations" / id;
    fs::remove(directory / "SEALED");
    fs::remove(directory / "receipt.json");

    const int status = test_support::runInCrashingChild([&] {
        const Store store(configuration(root, [](Failpoint point) {
            // No arming and no counting here: the first immutable write the child attempts ends
            // it. As the manifest is already there, that is the receipt's write.
            if (point == Failpoint::beforeImmutableWrite) ::_exit(test_support::kCrashedStatus);
        }));
        store.recover();
    });
    ASSERT_EQ(status, test_support::kCrashedStatus);
    // The interrupted recovery has left the state it started from, which is why it can be repeated
    // any number of times.
    EXPECT_EQ(test_support::namesIn(directory), std::vector<std::string>{"manifest.json"});

    const Store store(configuration(root));
    EXPECT_EQ(outcomeOf([&] { store.recover(); }), "ok");
    EXPECT_EQ(test_support::namesIn(directory), kSealedEntries);
    EXPECT_EQ(outcomeOf([&] { store.validateChunkedContentActivationReadiness(); }), "ok");
    // Reads the view that names the finished generation, which shows that the view and the rebuilt
    // files still fit together.
    EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyView(store, store.currentView()->viewHash); }), "ok");
}

}  // namespace orvel::trusted_core::protected_view_store_interrupted_generation_tests
