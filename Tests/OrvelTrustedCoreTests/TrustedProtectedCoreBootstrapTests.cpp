/*
 * Exercises the steps that come before a store itself is opened: taking the lock beside the root,
 * reading or publishing the bootstrap marker, preparing the root, and checking the root and
 * journal inventories. Tests build a temporary `StoreTree`, plant files to imitate an earlier
 * state or a crash, then run a step and compare the outcome as a short string such as "ok" or
 * "corruptState". The lock comes first, because reading, publishing and root preparation take the
 * held lock as an argument. The marker moves through phases on disk: a new file is written under
 * the pending name, sealed to 0400, then renamed to the state name. Many tests are tables in which
 * each row gets its own tree, so no row sees what another left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "ProtectedCoreTestSupport.hpp"

namespace orvel::trusted_core {
namespace {

namespace fs = std::filesystem;
using protected_core_testing::barrier;
using protected_core_testing::ForeignLockHolder;
using protected_core_testing::HeldBootstrapLock;
using protected_core_testing::intentMarker;
using protected_core_testing::lifecycleOutcome;
using protected_core_testing::owner;
using protected_core_testing::plantFile;
using protected_core_testing::sampleInitialization;
using protected_core_testing::StoreTree;
using protected_core_testing::text;
using FS = TrustedProtectedFilesystem;
using Phase = BootstrapRecoveryPhase;
using Point = TrustedProtectedDurabilityPoint;

// These names belong to a root called `v1`: the files sit in the root's parent, not inside the
// root, so they can exist before the root does. A root with another name does not use these
// constants, which is why the tests that look at the files keep `v1` as the last path component.
constexpr const char* kStateName = ".v1.bootstrap.state";
constexpr const char* kPendingName = ".v1.bootstrap.state.pending";
constexpr const char* kLockName = ".v1.bootstrap.lock";

// Builds the callback that supplies a new store identity. The pointer is captured by value and may
// be null, which turns counting off; when it is given, the integer must outlive the returned
// function.
std::function<TrustedProtectedInitialization()> initializationFactory(int* calls = nullptr) {
    return [calls] {
        if (calls) ++*calls;
        return sampleInitialization();
    };
}

// Publishes a marker as the state file beside the root, as a finished
// publication leaves it.
void publishState(const StoreTree& tree, const BootstrapRecoveryMarker& marker) {
    // Mode 0400 is part of the format, not decoration: the same bytes with mode 0600 are refused
    // by the reader.
    plantFile(tree.parent() / kStateName, text(bootstrapRecoveryStateData(marker)), 0400);
}

// The first three steps of every open: lock, intent, root.
RootPreparation bootstrapRoot(const TrustedProtectedStoreConfiguration& configuration,
                              const TrustedProtectedDurabilityHook& hook = {}, bool* candidate = nullptr) {
    // The lock lives until this function returns. That lets a test call this helper again, or
    // `publishedMarker`, right afterwards; calling either while the caller still holds a lock on
    // the same root would end in "locked".
    HeldBootstrapLock lock(configuration);
    bool legacy = false;
    const auto marker = FS::beginOrReadBootstrapIntent(configuration, lock.get(), barrier(), hook, legacy,
                                                       initializationFactory());
    // Copied out before the root is prepared, so the caller learns the value even when
    // `prepareRoot` throws.
    if (candidate) *candidate = legacy;
    return FS::prepareRoot(configuration, marker, lock.get(), barrier(), hook);
}

// Takes the bootstrap lock itself, so any `HeldBootstrapLock` of the caller must have gone out of
// scope first. A missing state file is not an error here.
std::optional<BootstrapRecoveryMarker> publishedMarker(const TrustedProtectedStoreConfiguration& configuration) {
    HeldBootstrapLock lock(configuration);
    return FS::readBootstrapRecoveryMarker(lock.get(), configuration, barrier());
}

// Walks through a first open by hand, step by step, instead of using `bootstrapRoot`, so that the
// values passed between the steps can be checked too.
TEST(TrustedProtectedCoreBootstrap, AFreshParentGetsLockIntentAndRoot) {
    StoreTree tree;
    const auto configuration = tree.configuration();
    {
        // The inner block ends the lock's life before `publishedMarker` below tries to take the
        // same lock.
        HeldBootstrapLock lock(configuration);
        EXPECT_TRUE(lock.get().created);
        EXPECT_EQ(lock.get().stateName, kStateName);
        EXPECT_EQ(lock.get().pendingStateName, kPendingName);
        int calls = 0;
        bool candidate = false;
        const auto marker = FS::beginOrReadBootstrapIntent(configuration, lock.get(), barrier(), {}, candidate,
                                                           initializationFactory(&calls));
        ASSERT_TRUE(marker);
        // One new intent draws exactly one identity; a second call could produce an identity that
        // differs from the one published.
        EXPECT_EQ(calls, 1);
        // The flag stands for a root found without a marker. Here there was no root, so it stays
        // false although there was no marker either.
        EXPECT_FALSE(candidate);
        EXPECT_EQ(*marker, intentMarker(configuration));
        const RootPreparation preparation = FS::prepareRoot(configuration, marker, lock.get(), barrier(), {});
        EXPECT_TRUE(preparation.canInitialize);
        EXPECT_TRUE(preparation.reportRootCreated);
        ASSERT_TRUE(preparation.bootstrapMarker);
        // `prepareRoot` received the marker in phase `intent` and returns the advanced one. Later
        // steps have to go on with the returned marker, as the file on disk has been replaced as
        // well.
        EXPECT_EQ(preparation.bootstrapMarker->phase, Phase::rootDurable);
    }
    // Each entry has its own exact mode: the root 0700, the lock 0600 because it stays writable,
    // the state 0400 because it is sealed.
    EXPECT_EQ(test_support::permissionsOf(tree.root()), 0700u);
    EXPECT_EQ(test_support::permissionsOf(tree.parent() / kLockName), 0600u);
    EXPECT_EQ(test_support::permissionsOf(tree.parent() / kStateName), 0400u);
    EXPECT_FALSE(fs::exists(tree.parent() / kPendingName));
    EXPECT_EQ(publishedMarker(configuration), intentMarker(configuration, Phase::rootDurable));
    // The next open reads the same marker and resumes; the lock now exists.
    HeldBootstrapLock again(configuration);
    // `created` tells whether this very open made the lock file. Releasing the lock leaves the
    // file in place, so the second open finds it and reports false.
    EXPECT_FALSE(again.get().created);
}

// Checks both kinds of rival: another handle in this process, and a holder set up by
// `ForeignLockHolder`. Both attempts must fail with "locked".
TEST(TrustedProtectedCoreBootstrap, ASecondOpenerIsRefusedAtOnce) {
    StoreTree tree;
    const auto configuration = tree.configuration();
    HeldBootstrapLock first(configuration);
    EXPECT_EQ(lifecycleOutcome([&] { HeldBootstrapLock second(configuration); }), "locked");
    // Gives the lock up while `first` is still in scope; without this the foreign holder could not
    // take it and the assertion on `held()` would fail.
    TrustedProtectedFilesystem::releaseBootstrapLock(first.get());
    ForeignLockHolder holder(tree.parent() / kLockName);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(lifecycleOutcome([&] { HeldBootstrapLock second(configuration); }), "locked");
}

// The lock step is the first to look at the disk, so it also vets the path, the parent directory
// and whatever lies beside the root. Each row plants one deviation before the lock is opened.
TEST(TrustedProtectedCoreBootstrap, OpenBootstrapLockChecksRootNameParentAndLockFile) {
    struct Row {
        const char* name;
        std::string logicalRoot;
        std::function<void(const StoreTree&)> plant;
        const char* outcome;
    };
    // The limit is on the root's last component: 180 bytes pass, and the row that appends one more
    // "n" makes 181 and is refused.
    const std::string name180(180, 'n');
    // Without a lock file, leftovers are judged by their kind. A root directory gives
    // "corruptState", while a plain file at the root's path, a state or a pending state gives
    // "invalidLayout". With a lock file present, that file must be empty, have the expected mode,
    // be no symbolic link and have a single name.
    const std::vector<Row> rows = {
        {"fresh", "/stores/v1", [](const StoreTree&) {}, "ok"},
        {"root name of 180 bytes", "/stores/" + name180, [](const StoreTree&) {}, "ok"},
        {"root name of 181 bytes", "/stores/" + name180 + "n", [](const StoreTree&) {}, "invalidLayout"},
        {"trailing slash", "/stores/v1/", [](const StoreTree&) {}, "invalidLayout"},
        {"dot step", "/stores/./v1", [](const StoreTree&) {}, "invalidLayout"},
        {"relative root", "stores/v1", [](const StoreTree&) {}, "invalidLayout"},
        {"lock not empty", "/stores/v1",
         [](const StoreTree& t) { plantFile(t.parent() / kLockName, "x"); }, "invalidLayout"},
        {"lock mode 0644", "/stores/v1",
         [](const StoreTree& t) { plantFile(t.parent() / kLockName, "", 0644); }, "invalidLayout"},
        {"lock a symbolic link", "/stores/v1",
         [](const StoreTree& t) {
             // The target is itself an empty file made like an accepted lock, so the refusal comes
             // from the link and not from what it points to.
             plantFile(t.parent() / "lock-target", "");
             fs::create_symlink(t.parent() / "lock-target", t.parent() / kLockName);
         },
         "invalidLayout"},
        {"lock with a second link", "/stores/v1",
         [](const StoreTree& t) {
             // The file would pass as a lock on its own; the second name raises its link count to
             // two, and that is what gets it refused.
             plantFile(t.parent() / kLockName, "");
             fs::create_hard_link(t.parent() / kLockName, t.parent() / "second");
         },
         "invalidLayout"},
        {"parent writable by the group", "/stores/v1",
         [](const StoreTree& t) { ::chmod(t.parent().c_str(), 0770); }, "invalidLayout"},
        {"parent a symbolic link", "/linked/v1",
         [](const StoreTree& t) { fs::create_directory_symlink(t.parent(), t.physical("/linked")); }, "invalidLayout"},
        {"root without its lock", "/stores/v1", [](const StoreTree& t) { t.makeDirectory("/stores/v1"); },
         "corruptState"},
        {"root a file without a lock", "/stores/v1", [](const StoreTree& t) { plantFile(t.root(), ""); },
         "invalidLayout"},
        {"state without a lock", "/stores/v1",
         [](const StoreTree& t) { plantFile(t.parent() / kStateName, "x", 0400); }, "invalidLayout"},
        {"pending state without a lock", "/stores/v1",
         [](const StoreTree& t) { plantFile(t.parent() / kPendingName, "x"); }, "invalidLayout"},
        {"canonical root required elsewhere", "/stores/v1", [](const StoreTree&) {}, "invalidLayout"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        row.plant(tree);
        auto configuration = tree.configuration(row.logicalRoot);
        // `plant` receives the tree but not the configuration, so this row sets its flag here,
        // chosen by name. The string must match the row's name exactly: otherwise the row would
        // run as a plain fresh open and give "ok" instead of the expected refusal.
        if (std::string(row.name) == "canonical root required elsewhere") {
            configuration.requireCanonicalProductionRoot = true;
        }
        // The lock is a local of the lambda, so it is gone again before the next row starts.
        EXPECT_EQ(lifecycleOutcome([&] { HeldBootstrapLock lock(configuration); }), row.outcome) << row.name;
    }
    // The 180-byte name passes the root preparation's name check as well.
    StoreTree tree;
    // The table above stops after the lock. This runs all three steps with the longest accepted
    // name, to show that the later steps do not apply a tighter limit.
    EXPECT_EQ(lifecycleOutcome([&] { bootstrapRoot(tree.configuration("/stores/" + name180)); }), "ok");
}

// The production root under an injected system root: the lock makes and
// proves the two store parents, the root appears below "Trusted" with 0700.
// A canonical configuration with another owner, or a store parent that is
// not as its policy says, is refused.
TEST(TrustedProtectedCoreBootstrap, TheCanonicalRootIsPreparedBelowProvenParents) {
    // Entries made by the test belong to the user running it, and the production configuration
    // expects user 0, so without root rights even the first row would be refused.
    if (!test_support::runningAsRoot()) GTEST_SKIP() << "production owners are user 0";
    // `spoil` gets the finished tree and configuration and changes one thing, so each refusal can
    // be traced to that single difference from the first row.
    struct Row {
        const char* name;
        std::function<void(const StoreTree&, TrustedProtectedStoreConfiguration&)> spoil;
        const char* outcome;
    };
    // The first row is the control. The others change the owner, the root path, the mode of a
    // directory that the lock step would otherwise make itself, and the mode of a parent higher
    // up. So an existing directory is checked against its policy and not adjusted to it.
    const std::vector<Row> rows = {
        {"as in production", [](const StoreTree&, auto&) {}, "ok"},
        {"owner 501", [](const StoreTree&, auto& c) { c.expectedOwnerID = 501; }, "invalidLayout"},
        {"another root below Trusted",
         [](const StoreTree&, auto& c) { c.rootURL = "/Library/Application Support/Quillbank/Trusted/v2"; },
         "invalidLayout"},
        {"Trusted already there with 0755",
         [](const StoreTree& t, auto&) { t.makeDirectory("/Library/Application Support/Quillbank/Trusted", 0755); },
         "invalidLayout"},
        {"application support writable by its group",
         [](const StoreTree& t, auto&) { ::chmod(t.physical("/Library/Application Support").c_str(), 0775); },
         "invalidLayout"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        ::chmod(tree.systemRoot().c_str(), 0755);
        // These parents have to exist with 0755 beforehand; the last directory above the root is
        // left out on purpose, since making it is part of what is tested.
        tree.makeDirectory("/Library", 0755);
        tree.makeDirectory("/Library/Application Support", 0755);
        tree.makeDirectory("/Library/Application Support/Quillbank", 0755);
        TrustedProtectedStoreConfiguration configuration = TrustedProtectedStoreConfiguration::production();
        // Redirects the absolute production path below the temporary tree, so the real system
        // directories are not touched.
        configuration.systemRoot = tree.systemRoot();
        // Runs last, so that a row can override both the directories and the configuration set up
        // above.
        row.spoil(tree, configuration);
        // Declared outside the lambda so that it can be inspected afterwards; in a refused row it
        // keeps its default values.
        RootPreparation preparation;
        EXPECT_EQ(lifecycleOutcome([&] { preparation = bootstrapRoot(configuration); }), row.outcome) << row.name;
        if (std::string(row.outcome) == "ok") {
            EXPECT_TRUE(preparation.canInitialize);
            const fs::path trusted = tree.physical("/Library/Application Support/Quillbank/Trusted");
            EXPECT_EQ(test_support::permissionsOf(trusted), 0700u);
            EXPECT_EQ(test_support::permissionsOf(trusted / "v1"), 0700u);
            // The lock and the state are siblings of the root, so here they lie in the directory
            // that the lock step made. The root is again called `v1`, which is why the same name
            // constants fit.
            EXPECT_EQ(test_support::permissionsOf(trusted / kLockName), 0600u);
            EXPECT_EQ(test_support::permissionsOf(trusted / kStateName), 0400u);
        }
    }
}

// Checks what the reader demands of the file before it accepts the content: regular file, exact
// mode, one link, no foreign attribute or ACL, bounded size, and a match with the configuration in
// use. Having no state at all is accepted.
TEST(TrustedProtectedCoreBootstrap, TheReaderTakesOnlyASealedWellFormedState) {
    struct Row {
        const char* name;
        std::function<void(const StoreTree&, const TrustedProtectedStoreConfiguration&)> plant;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {"sealed state", [](const StoreTree& t, const auto& c) { publishState(t, intentMarker(c)); }, "ok"},
        {"no state", [](const StoreTree&, const auto&) {}, "ok"},
        {"state still 0600",
         [](const StoreTree& t, const auto& c) {
             // Byte for byte the content of the accepted row; the missing seal alone leads to the
             // refusal.
             plantFile(t.parent() / kStateName, text(bootstrapRecoveryStateData(intentMarker(c))), 0600);
         },
         "invalidLayout"},
        {"foreign attribute",
         [](const StoreTree& t, const auto& c) {
             // Set while the file is still writable: an unprivileged owner
             // cannot add a user attribute to a 0400 file.
             plantFile(t.parent() / kStateName, text(bootstrapRecoveryStateData(intentMarker(c))), 0600);
             // A failing `ASSERT_EQ` leaves just this lambda. The row would still run to its end,
             // but the test is already marked as failed.
             ASSERT_EQ(test_support::setAttribute(t.parent() / kStateName, "user.foreign", "x"), 0);
             ASSERT_EQ(::chmod((t.parent() / kStateName).c_str(), 0400), 0);
         },
         "invalidLayout"},
        {"extended ACL",
         [](const StoreTree& t, const auto& c) {
             publishState(t, intentMarker(c));
             // The entry is added without changing the mode, so the file still shows 0400 and a
             // check of the permission bits alone would not notice it.
             ASSERT_EQ(protected_core_testing::addAclKeepingMode(t.parent() / kStateName), 0);
         },
         "invalidLayout"},
        {"second link",
         [](const StoreTree& t, const auto& c) {
             publishState(t, intentMarker(c));
             fs::create_hard_link(t.parent() / kStateName, t.parent() / "copy");
         },
         "invalidLayout"},
        {"symbolic link",
         [](const StoreTree& t, const auto& c) {
             // The target is a well-formed sealed state, so reading through the link would
             // succeed; the reader must refuse the link itself.
             plantFile(t.parent() / "real", text(bootstrapRecoveryStateData(intentMarker(c))), 0400);
             fs::create_symlink(t.parent() / "real", t.parent() / kStateName);
         },
         "invalidLayout"},
        {"FIFO", [](const StoreTree& t, const auto&) { ASSERT_EQ(::mkfifo((t.parent() / kStateName).c_str(), 0400), 0); },
         "invalidLayout"},
        {"over 8192 bytes",
         [](const StoreTree& t, const auto&) { plantFile(t.parent() / kStateName, std::string(8193, ' '), 0400); },
         "invalidLayout"},
        {"set-user-id bit",
         [](const StoreTree& t, const auto& c) {
             // The lower nine bits are still 0400. The row fails if the mode is compared after
             // masking off the special bits.
             plantFile(t.parent() / kStateName, text(bootstrapRecoveryStateData(intentMarker(c))), 04400);
         },
         "invalidLayout"},
        {"another configuration",
         [](const StoreTree& t, const auto& c) {
             // The marker is well formed and sealed, but made for a configuration that differs in
             // one number. This shows that a marker is tied to the settings it was written under.
             auto other = c;
             other.maximumRetiredLeases = 63;
             publishState(t, intentMarker(other));
         },
         "invalidLayout"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        const auto configuration = tree.configuration();
        // A state without a lock is already refused when the lock is opened, with the same
        // "invalidLayout". Planting the lock first keeps that refusal from standing in for the
        // reader's own.
        plantFile(tree.parent() / kLockName, "");
        row.plant(tree, configuration);
        EXPECT_EQ(lifecycleOutcome([&] { publishedMarker(configuration); }), row.outcome) << row.name;
    }
}

// A pending file is a leftover of an interrupted publication, so its content does not matter: a
// cut-off prefix, an empty file and a sealed one are all removed. The kind and the mode of the
// entry do matter, and an entry that fails there is refused and left where it is.
TEST(TrustedProtectedCoreBootstrap, PendingStatesAreRemovedUnsealedOrSealed) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* outcome;
        bool removed;
    };
    const std::vector<Row> rows = {
        {"none", [](const fs::path&) {}, "ok", false},
        {"unsealed prefix", [](const fs::path& p) { plantFile(p, "{\"checksum\":\"2c"); }, "ok", true},
        {"sealed", [](const fs::path& p) { plantFile(p, "{}", 0400); }, "ok", true},
        {"empty unsealed", [](const fs::path& p) { plantFile(p, ""); }, "ok", true},
        {"mode 0644", [](const fs::path& p) { plantFile(p, "{}", 0644); }, "invalidLayout", false},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "invalidLayout", false},
        {"symbolic link",
         [](const fs::path& p) {
             plantFile(p.parent_path() / "real", "");
             fs::create_symlink(p.parent_path() / "real", p);
         },
         "invalidLayout", false},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        const auto configuration = tree.configuration();
        // The lock is taken before anything is planted, because a pending state in a tree without
        // a lock file would be refused by the lock step.
        HeldBootstrapLock lock(configuration);
        const fs::path pending = tree.parent() / kPendingName;
        row.plant(pending);
        EXPECT_EQ(lifecycleOutcome([&] { FS::removeBootstrapPendingState(lock.get(), owner(), barrier()); }),
                  row.outcome)
            << row.name;
        // `symlink_status` looks at the entry itself and does not follow a link. For "mode 0644"
        // the file still exists, so false is compared with false; for "none" nothing was there and
        // nothing was removed, hence the extra condition on the name.
        EXPECT_EQ(!fs::exists(fs::symlink_status(pending)), row.removed || std::string(row.name) == "none")
            << row.name;
    }
}

// Covers the choice made when a store is opened: go on from a published marker, publish a new
// intent, report an older root that has no marker, or refuse.
TEST(TrustedProtectedCoreBootstrap, BeginOrReadDecidesBetweenMarkerIntentAndLegacyRoot) {
    struct Row {
        const char* name;
        std::function<void(const StoreTree&, const TrustedProtectedStoreConfiguration&)> plant;
        bool createIfMissing;
        const char* outcome;
        // True when a root directory was found without a state and the lock had existed before. In
        // that case no marker is returned and the call still succeeds.
        bool candidate;
        // The phase of the returned marker; empty when no marker comes back, be it through a
        // refusal or through an older root.
        std::optional<Phase> phase;
    };
    // The published marker wins over a pending one, whose cut-off bytes are dropped. A pending
    // state alone counts as no intent at all, so a new one is published. With creation switched
    // off, an empty parent is "corruptState", because there is nothing to open.
    const std::vector<Row> rows = {
        {"nothing there", [](const StoreTree&, const auto&) {}, true, "ok", false, Phase::intent},
        {"nothing there, no creation", [](const StoreTree&, const auto&) {}, false, "corruptState", false, {}},
        {"published marker with a pending one",
         [](const StoreTree& t, const auto& c) {
             // The lock has to be planted along with the state; otherwise opening the lock would
             // already refuse the tree.
             plantFile(t.parent() / kLockName, "");
             publishState(t, intentMarker(c, Phase::journalDurable));
             plantFile(t.parent() / kPendingName, "{\"che");
         },
         true, "ok", false, Phase::journalDurable},
        {"pending state only: a new intent",
         [](const StoreTree& t, const auto&) {
             plantFile(t.parent() / kLockName, "");
             plantFile(t.parent() / kPendingName, "{\"che");
         },
         true, "ok", false, Phase::intent},
        {"root without state, lock existed",
         [](const StoreTree& t, const auto&) {
             // The lock file makes the difference here: the same root without it is refused as
             // "corruptState", with it the root is taken as a candidate.
             plantFile(t.parent() / kLockName, "");
             t.makeDirectory("/stores/v1");
         },
         true, "ok", true, {}},
        {"root a file, lock existed",
         [](const StoreTree& t, const auto&) {
             plantFile(t.parent() / kLockName, "");
             plantFile(t.root(), "");
         },
         true, "invalidLayout", false, {}},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        auto configuration = tree.configuration();
        configuration.createIfMissing = row.createIfMissing;
        row.plant(tree, configuration);
        // Both variables start out empty or false and are set inside the lambda, so after a
        // refusal they show that nothing was handed out.
        std::optional<BootstrapRecoveryMarker> marker;
        bool candidate = false;
        EXPECT_EQ(lifecycleOutcome([&] {
                      HeldBootstrapLock lock(configuration);
                      marker = FS::beginOrReadBootstrapIntent(configuration, lock.get(), barrier(), {}, candidate,
                                                              initializationFactory());
                  }),
                  row.outcome)
            << row.name;
        EXPECT_EQ(candidate, row.candidate) << row.name;
        // Compares optionals, so a missing marker matches an empty `phase` and no separate branch
        // is needed.
        EXPECT_EQ(marker.has_value() ? std::optional<Phase>(marker->phase) : std::nullopt, row.phase) << row.name;
        if (std::string(row.outcome) == "ok") {
            // Checked for accepted rows, where a pending state must have been swept whether it lay
            // beside a published marker or alone.
            EXPECT_FALSE(fs::exists(tree.parent() / kPendingName)) << row.name;
        }
    }
}

// Covers a root that appears between the lock step and the intent step. `created` carries the
// knowledge from one step to the other.
TEST(TrustedProtectedCoreBootstrap, ARootWhoseLockVanishedIsRefused) {
    StoreTree tree;
    const auto configuration = tree.configuration();
    // The lock is created by this open (nothing beside the root existed when
    // probed), yet the root is there when the intent looks.
    HeldBootstrapLock lock(configuration);
    // If the lock had existed already, the same root would be reported as a candidate and not
    // refused, so the test depends on this value.
    ASSERT_TRUE(lock.get().created);
    // Must come after the lock is opened: done earlier, the lock step itself would refuse the root
    // and the intent step would not be reached.
    tree.makeDirectory("/stores/v1");
    bool candidate = false;
    EXPECT_EQ(lifecycleOutcome([&] {
                  FS::beginOrReadBootstrapIntent(configuration, lock.get(), barrier(), {}, candidate,
                                                 initializationFactory());
              }),
              "corruptState");
}

// Feeds `prepareRoot` each kind of marker directly, with and without a root, and checks what it
// returns as well as whether it published a new state.
TEST(TrustedProtectedCoreBootstrap, PrepareRootFollowsTheMarker) {
    struct Row {
        const char* name;
        std::optional<Phase> phase;
        bool rootExists;
        const char* outcome;
        bool canInitialize;
        // Differs from `canInitialize` when an open resumes: at `rootDurable` the store can still
        // be initialized, but this open did not bring the root about.
        bool reportRootCreated;
        // Whether the state file was replaced by a new one, which happens when the phase moves
        // from `intent` to `rootDurable`.
        bool republished;
    };
    // An intent with a root already there is treated like one without: the earlier open may have
    // stopped between making the root and recording it, so the step is reported and recorded now.
    // From `rootDurable` on, a missing root contradicts the marker and is "corruptState".
    const std::vector<Row> rows = {
        {"intent, no root", Phase::intent, false, "ok", true, true, true},
        {"intent, root made before a crash", Phase::intent, true, "ok", true, true, true},
        {"rootDurable", Phase::rootDurable, true, "ok", true, false, false},
        {"rootDurable, root missing", Phase::rootDurable, false, "corruptState", false, false, false},
        {"completed", Phase::completed, true, "ok", false, false, false},
        {"no marker, legacy root", std::nullopt, true, "ok", false, false, false},
        {"no marker, no root", std::nullopt, false, "invalidLayout", false, false, false},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        const auto configuration = tree.configuration();
        if (row.rootExists) {
            tree.makeDirectory("/stores/v1");
            // What each phase requires already exists.
            tree.makeDirectory("/stores/v1/journal");
            plantFile(tree.root() / "store.lock", "");
            plantFile(tree.root() / "HEAD", "");
        }
        std::optional<BootstrapRecoveryMarker> marker;
        if (row.phase) {
            marker = intentMarker(configuration, *row.phase);
            publishState(tree, *marker);
        }
        // Planted by hand because a state or a root without a lock file would be refused before
        // `prepareRoot` runs.
        plantFile(tree.parent() / kLockName, "");
        // Zero-initialized on purpose: in rows without a marker there is no state file, `lstat`
        // fails, and both inode numbers stay 0 and compare as equal.
        struct stat before {};
        ::lstat((tree.parent() / kStateName).c_str(), &before);
        RootPreparation preparation;
        EXPECT_EQ(lifecycleOutcome([&] {
                      HeldBootstrapLock lock(configuration);
                      preparation = FS::prepareRoot(configuration, marker, lock.get(), barrier(), {});
                  }),
                  row.outcome)
            << row.name;
        EXPECT_EQ(preparation.canInitialize, row.canInitialize) << row.name;
        EXPECT_EQ(preparation.reportRootCreated, row.reportRootCreated) << row.name;
        // A marker comes back just when there is something left to initialize. For "completed" the
        // result has none, although one was passed in.
        EXPECT_EQ(preparation.bootstrapMarker.has_value(), row.canInitialize) << row.name;
        struct stat after {};
        ::lstat((tree.parent() / kStateName).c_str(), &after);
        // A publication renames a new file over the old one, and both exist at that moment, so
        // their inode numbers differ. An untouched state keeps its number.
        EXPECT_EQ(after.st_ino != before.st_ino, row.republished) << row.name;
    }
}

// Checks which entries a root must and may hold in each phase. A required entry that is missing
// gives "corruptState"; an entry with an unknown name gives "invalidLayout" in whatever phase the
// table tries it.
TEST(TrustedProtectedCoreBootstrap, RootInventoryFollowsThePhaseTable) {
    // Root entries: J journal, L store.lock, H HEAD, P a pending head, X a stranger.
    struct Row {
        // Empty stands for a root without a marker, which must hold at least the journal and the
        // lock.
        std::optional<Phase> phase;
        const char* entries;
        const char* outcome;
    };
    // The requirements grow with the phase: `journalDurable` needs J, and J alone is too little at
    // `initialRecordPublished`. `initialHeadRenamed` still accepts a pending head in place of
    // HEAD, so "JLP" passes there, while `initialized` insists on HEAD and refuses the same
    // entries. More than required is fine, as "JLHP" at `rootDurable` shows.
    const std::vector<Row> rows = {
        {std::nullopt, "JL", "ok"},
        {std::nullopt, "JLHP", "ok"},
        {std::nullopt, "J", "corruptState"},
        {Phase::intent, "", "ok"},
        {Phase::rootDurable, "JLHP", "ok"},
        {Phase::journalDurable, "J", "ok"},
        {Phase::journalDurable, "", "corruptState"},
        {Phase::initialRecordFileDurable, "JL", "ok"},
        {Phase::initialRecordPublished, "J", "corruptState"},
        {Phase::initialHeadFileDurable, "JLP", "ok"},
        {Phase::initialHeadRenamed, "JLP", "ok"},
        {Phase::initialHeadRenamed, "JL", "corruptState"},
        {Phase::initialized, "JLP", "corruptState"},
        {Phase::initialized, "JLH", "ok"},
        {Phase::completed, "JLHP", "ok"},
        {Phase::completed, "JLHX", "invalidLayout"},
        {Phase::intent, "X", "invalidLayout"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        const auto configuration = tree.configuration();
        tree.makeDirectory("/stores/v1");
        const std::string entries = row.entries;
        // Letters are looked up one by one, so their order in the string has no meaning and an
        // empty string leaves the root empty.
        if (entries.find('J') != std::string::npos) tree.makeDirectory("/stores/v1/journal");
        if (entries.find('L') != std::string::npos) plantFile(tree.root() / "store.lock", "");
        if (entries.find('H') != std::string::npos) plantFile(tree.root() / "HEAD", "");
        if (entries.find('P') != std::string::npos)
            plantFile(tree.root() / ".pending-head-0123abcd-0123-4567-89ab-0123456789ab", "");
        // The stranger's name begins like a known entry, so a check by prefix would let it pass;
        // names have to match in full.
        if (entries.find('X') != std::string::npos) plantFile(tree.root() / "HEAD.tmp", "");
        std::optional<BootstrapRecoveryMarker> marker;
        // The marker is handed over as an argument and not published, since the inventory check
        // takes neither the lock nor the state file.
        if (row.phase) marker = intentMarker(configuration, *row.phase);
        EXPECT_EQ(lifecycleOutcome([&] { FS::validateBootstrapRootInventory(tree.systemRoot(), "/stores/v1", marker); }),
                  row.outcome)
            << (row.phase ? rawValue(*row.phase) : "no marker") << " " << row.entries;
    }
}

// Applies the same idea to the journal directory. During the bootstrap it may hold at most the
// first record and one pending record, and the phase decides which of them must be there.
TEST(TrustedProtectedCoreBootstrap, JournalInventoryFollowsThePhaseTable) {
    // A record name is a 20-digit number, a dash, 64 characters and ".json". `second` differs from
    // this one in the number, `firstOther` in the 64 characters, so the rows can test both parts
    // separately.
    const std::string first = "00000000000000000001-" + std::string(64, 'a') + ".json";
    const std::string second = "00000000000000000002-" + std::string(64, 'a') + ".json";
    const std::string firstOther = "00000000000000000001-" + std::string(64, 'b') + ".json";
    const std::string pending = ".pending-0123abcd-0123-4567-89ab-0123456789ab";
    // Differs from `pending` in its last character alone, which makes two valid pending names that
    // may not occur together.
    const std::string pendingOther = ".pending-0123abcd-0123-4567-89ab-0123456789ac";
    struct Row {
        Phase phase;
        std::vector<std::string> names;
        const char* outcome;
    };
    // `initialRecordFileDurable` accepts a pending record, whereas `initialRecordPublished` needs
    // the record under its final name. Two records with number 1, a record with number 2 and no
    // first one, two pending records and malformed names are "invalidLayout". A record that is
    // further along than the phase requires passes, as with `first` at `intent`.
    const std::vector<Row> rows = {
        {Phase::journalDurable, {}, "ok"},
        {Phase::initialRecordFileDurable, {}, "corruptState"},
        {Phase::initialRecordFileDurable, {pending}, "ok"},
        {Phase::initialRecordPublished, {pending}, "corruptState"},
        {Phase::intent, {first}, "ok"},
        {Phase::completed, {first}, "ok"},
        {Phase::initialized, {first, pending}, "ok"},
        {Phase::initialized, {second}, "invalidLayout"},
        {Phase::initialized, {first, firstOther}, "invalidLayout"},
        {Phase::initialRecordFileDurable, {pending, pendingOther}, "invalidLayout"},
        {Phase::initialized, {first, pending, pendingOther}, "invalidLayout"},
        {Phase::initialized, {"notes.txt"}, "invalidLayout"},
        {Phase::initialized, {".pending-not-a-uuid"}, "invalidLayout"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        const auto configuration = tree.configuration();
        tree.makeDirectory("/stores/v1/journal");
        for (const auto& name : row.names) plantFile(tree.root() / "journal" / name, "");
        EXPECT_EQ(lifecycleOutcome([&] {
                      FS::validateBootstrapJournalInventory(tree.systemRoot(), "/stores/v1",
                                                            intentMarker(configuration, row.phase));
                  }),
                  row.outcome)
            << rawValue(row.phase) << " " << row.names.size();
    }
}

// The last argument selects the kind of publication: true demands that no state exists, false
// replaces the one that does. The test runs both on one tree, so each step builds on the state
// left by the step before.
TEST(TrustedProtectedCoreBootstrap, PublicationRefusesAnExistingStateExclusivelyAndCleansUp) {
    StoreTree tree;
    const auto configuration = tree.configuration();
    HeldBootstrapLock lock(configuration);
    FS::writeBootstrapRecoveryMarker(intentMarker(configuration), lock.get(), barrier(), {}, "bootstrap-state-intent",
                                     true);
    // The state from the first call is still in place, so an exclusive publication has to fail
    // even though its marker is valid and of a later phase.
    EXPECT_EQ(lifecycleOutcome([&] {
                  FS::writeBootstrapRecoveryMarker(intentMarker(configuration, Phase::rootDurable), lock.get(),
                                                   barrier(), {}, "bootstrap-state-intent", true);
              }),
              "invalidLayout");
    EXPECT_FALSE(fs::exists(tree.parent() / kPendingName));
    // The refused publication must not have changed the published marker, which is still at
    // `intent`.
    EXPECT_EQ(FS::readBootstrapRecoveryMarker(lock.get(), configuration, barrier()), intentMarker(configuration));
    // A replacing publication takes its place.
    FS::writeBootstrapRecoveryMarker(intentMarker(configuration, Phase::rootDurable), lock.get(), barrier(), {},
                                     "bootstrap-state-root", false);
    EXPECT_EQ(FS::readBootstrapRecoveryMarker(lock.get(), configuration, barrier())->phase, Phase::rootDurable);
    // A pending state already there stops a publication before it writes.
    plantFile(tree.parent() / kPendingName, "x");
    // Replacing applies to the state, not to the pending file: a leftover there has to be swept by
    // `removeBootstrapPendingState` or by the next open before anything new is published.
    EXPECT_EQ(lifecycleOutcome([&] {
                  FS::writeBootstrapRecoveryMarker(intentMarker(configuration, Phase::journalDurable), lock.get(),
                                                   barrier(), {}, "bootstrap-state-journal", false);
              }),
              "invalidLayout");
    // A publication cleans up the pending file it made itself. This one was there before, so it
    // must survive the refusal with its content unchanged.
    EXPECT_EQ(test_support::readFile(tree.parent() / kPendingName), "x");
}

TEST(TrustedProtectedCoreBootstrap, AFailingBarrierFailsThePublicationAndRemovesItsPendingFile) {
    StoreTree tree;
    const auto configuration = tree.configuration();
    HeldBootstrapLock lock(configuration);
    // Both functions of the barrier fail with an I/O error, so the publication fails whichever of
    // them it calls first.
    const trusted_durability::TrustedDurabilityBarrier failing([](int) { errno = EIO; return -1; }, [](int) { errno = EIO; return -1; });
    EXPECT_EQ(lifecycleOutcome([&] {
                  FS::writeBootstrapRecoveryMarker(intentMarker(configuration), lock.get(), failing, {},
                                                   "bootstrap-state-intent", true);
              }),
              "invalidLayout");
    // The failing sync comes before the rename, so neither name may remain: the pending file is
    // removed and the state was not reached.
    EXPECT_FALSE(fs::exists(tree.parent() / kPendingName));
    EXPECT_FALSE(fs::exists(tree.parent() / kStateName));
}

// An injected failure stands for a crash, so the publication must let it through unchanged and
// skip its cleanup. Other errors thrown by a hook are turned into "invalidLayout" and do trigger
// the cleanup.
TEST(TrustedProtectedCoreBootstrap, AnInjectedFailureLeavesTheDiskAsACrashWould) {
    StoreTree tree;
    const auto configuration = tree.configuration();
    const TrustedProtectedDurabilityHook hook = [](std::string_view operation, Point point) {
        // The same hook is passed to both publications of an open, so the operation name is needed
        // to pick the first one.
        if (operation == "bootstrap-state-intent" && point == Point::afterBootstrapStateWrite) {
            throw TrustedProtectedStoreError::injectedFailure("stop");
        }
    };
    // Caught by hand because the error must be compared as a whole, with its text, to show that it
    // was not replaced on the way out.
    try {
        bootstrapRoot(configuration, hook);
        ADD_FAILURE() << "the hook did not stop the publication";
    } catch (const TrustedProtectedStoreError& error) {
        EXPECT_EQ(error, TrustedProtectedStoreError::injectedFailure("stop"));
    }
    // At this point the bytes are complete but the file is not yet sealed, hence the full content
    // together with mode 0600 below.
    EXPECT_EQ(test_support::readFile(tree.parent() / kPendingName),
              text(bootstrapRecoveryStateData(intentMarker(configuration))));
    EXPECT_EQ(test_support::permissionsOf(tree.parent() / kPendingName), 0600u);
    EXPECT_FALSE(fs::exists(tree.parent() / kStateName));
    // The next open removes it and publishes again.
    const RootPreparation preparation = bootstrapRoot(configuration);
    EXPECT_TRUE(preparation.canInitialize);
    EXPECT_FALSE(fs::exists(tree.parent() / kPendingName));
    EXPECT_EQ(publishedMarker(configuration), intentMarker(configuration, Phase::rootDurable));
}

// What the disk holds at each of the six points of one publication, in the
// order the points come: the pending file empty and unsealed, then whole,
// then sealed, then under the state name.
TEST(TrustedProtectedCoreBootstrap, APublicationPassesItsSixPointsInOrder) {
    // Records one line of text for each point and compares the whole list, so a missing, repeated
    // or reordered point shows up as well as a wrong file state.
    StoreTree tree;
    const auto configuration = tree.configuration();
    HeldBootstrapLock lock(configuration);
    const BootstrapRecoveryMarker marker = intentMarker(configuration);
    const std::string bytes = text(bootstrapRecoveryStateData(marker));
    const fs::path pending = tree.parent() / kPendingName;
    const fs::path state = tree.parent() / kStateName;
    // Describes one path as "absent" or as content and mode, for example "whole 0400". Existence
    // is tested first, because there is nothing to read or to take a mode from otherwise.
    const auto seen = [&](const fs::path& path) {
        if (!fs::exists(fs::symlink_status(path))) return std::string("absent");
        const std::string content = test_support::readFile(path);
        const char* fill = content.empty() ? "empty" : content == bytes ? "whole" : "partial";
        // Four octal digits and the terminating zero take five bytes, so "0600" fits with room to
        // spare.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(test_support::permissionsOf(path)));
        return std::string(fill) + " " + mode;
    };
    std::vector<std::string> trace;
    // The hook is called from within the publication, so every line shows the disk at that moment
    // and not the end result.
    FS::writeBootstrapRecoveryMarker(marker, lock.get(), barrier(),
                                     [&](std::string_view operation, Point point) {
                                         trace.push_back(std::string(operation) + " " +
                                                         std::string(rawValue(point)) + ": pending " + seen(pending) +
                                                         ", state " + seen(state));
                                     },
                                     "bootstrap-state-intent", true);
    // The mode changes to 0400 between the write and the file sync, so the seal is in place before
    // the file gets its final name. The rename moves the file in one step: no line shows both
    // names present, or the state name with partial content.
    const std::vector<std::string> expected = {
        "bootstrap-state-intent afterBootstrapStateTruncate: pending empty 0600, state absent",
        "bootstrap-state-intent afterBootstrapStateWrite: pending whole 0600, state absent",
        "bootstrap-state-intent afterBootstrapStateFileSync: pending whole 0400, state absent",
        "bootstrap-state-intent afterBootstrapStateRename: pending absent, state whole 0400",
        "bootstrap-state-intent afterBootstrapStateRenamedFileSync: pending absent, state whole 0400",
        "bootstrap-state-intent afterBootstrapStateParentSync: pending absent, state whole 0400",
    };
    EXPECT_EQ(trace, expected);
}

// Failures of a publication that are not injected crashes: each is
// `invalidLayout`; one before the rename takes its pending file away, one
// after it leaves the new state in place.
TEST(TrustedProtectedCoreBootstrap, AFailedPublicationIsInvalidLayoutAndCleansOnlyBeforeItsRename) {
    struct Row {
        const char* name;
        std::function<BootstrapRecoveryMarker(const TrustedProtectedStoreConfiguration&)> marker;
        // Empty for the row that fails by its size and needs no help from the hook.
        std::optional<Point> failingPoint;
        // The dividing line is the rename: once the state has its name it is kept, although the
        // call still reports a failure.
        bool statePublished;
    };
    const auto intent = [](const TrustedProtectedStoreConfiguration& c) { return intentMarker(c); };
    const std::vector<Row> rows = {
        {"state bytes above 8192",
         [](const TrustedProtectedStoreConfiguration& c) {
             // This one field is already longer than 8192 bytes, so the encoded marker exceeds the
             // limit whatever the other fields add.
             auto marker = intentMarker(c);
             marker.initialization.createdByBuild = std::string(8200, 'b');
             return marker;
         },
         std::nullopt, false},
        {"hook failing after the write", intent, Point::afterBootstrapStateWrite, false},
        {"hook failing after the file sync", intent, Point::afterBootstrapStateFileSync, false},
        {"hook failing after the rename", intent, Point::afterBootstrapStateRename, true},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        const auto configuration = tree.configuration();
        HeldBootstrapLock lock(configuration);
        const auto hook = [&](std::string_view, Point point) {
            if (row.failingPoint && point == *row.failingPoint) {
                // Throws "corruptState" on purpose, while the test expects "invalidLayout": this
                // shows that the publication converts the error and does not just pass it on.
                throw TrustedProtectedStoreError::corruptState();
            }
        };
        EXPECT_EQ(lifecycleOutcome([&] {
                      FS::writeBootstrapRecoveryMarker(row.marker(configuration), lock.get(), barrier(), hook,
                                                       "bootstrap-state-intent", true);
                  }),
                  "invalidLayout")
            << row.name;
        EXPECT_FALSE(fs::exists(tree.parent() / kPendingName)) << row.name;
        EXPECT_EQ(fs::exists(tree.parent() / kStateName), row.statePublished) << row.name;
    }
}

// A state that fails a reading rule stops the open with that rule's error
// before anything beside the root is touched: a pending state stays, no
// root is made, the state keeps its bytes.
TEST(TrustedProtectedCoreBootstrap, AStateFailingAReadingRuleChangesNothing) {
    // Each row supplies the bytes of a state that is sealed and has the right mode, so the content
    // is what the reader objects to.
    struct Row {
        const char* name;
        std::function<std::string(const TrustedProtectedStoreConfiguration&)> state;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {"reformatted",
         [](const auto& c) {
             std::string bytes = text(bootstrapRecoveryStateData(intentMarker(c)));
             // Adds a space after the first colon, as in `"a": 1` for `"a":1`. The JSON value
             // stays the same, but the reader demands the exact encoding it would write itself.
             bytes.insert(bytes.find(':') + 1, " ");
             return bytes;
         },
         "invalidLayout"},
        {"another configuration",
         [](const auto& c) {
             auto other = c;
             other.checkpointIntervalRecords = 7;
             return text(bootstrapRecoveryStateData(intentMarker(other)));
         },
         "invalidLayout"},
        {"impossible store identifier",
         [](const auto& c) {
             auto marker = intentMarker(c);
             // The length is that of an accepted identifier, but the letters are upper case. This
             // ends in "corruptState", not in "invalidLayout" like the other rows, so the two
             // errors must be kept apart.
             marker.initialization.storeID = std::string(64, 'A');
             return text(bootstrapRecoveryStateData(marker));
         },
         "corruptState"},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        const auto configuration = tree.configuration();
        const std::string bytes = row.state(configuration);
        plantFile(tree.parent() / kLockName, "");
        plantFile(tree.parent() / kStateName, bytes, 0400);
        // The bait for this test: an open that accepts the state would sweep this file, so finding
        // it afterwards proves that the state was judged first.
        plantFile(tree.parent() / kPendingName, "{\"che");
        EXPECT_EQ(lifecycleOutcome([&] { bootstrapRoot(configuration); }), row.outcome) << row.name;
        EXPECT_EQ(test_support::readFile(tree.parent() / kStateName), bytes) << row.name;
        EXPECT_EQ(test_support::readFile(tree.parent() / kPendingName), "{\"che") << row.name;
        EXPECT_FALSE(fs::exists(tree.root())) << row.name;
    }
}

// Every crash window of the two publications an open makes before the store
// itself: the next open always ends with the root durable, a published
// "rootDurable" marker, no pending state, and the identity of the intent once
// the intent had reached its name.
TEST(TrustedProtectedCoreBootstrap, ACrashAtEveryPublicationPointIsResumedByTheNextOpen) {
    // Listed in the order in which a publication reaches them. Together with the two operations
    // this makes twelve crash cases, each on its own tree.
    const Point points[] = {Point::afterBootstrapStateTruncate,    Point::afterBootstrapStateWrite,
                            Point::afterBootstrapStateFileSync,    Point::afterBootstrapStateRename,
                            Point::afterBootstrapStateRenamedFileSync, Point::afterBootstrapStateParentSync};
    for (const char* operation : {"bootstrap-state-intent", "bootstrap-state-root"}) {
        for (const Point point : points) {
            StoreTree tree;
            const auto configuration = tree.configuration();
            // The crash happens in a child process, because `_exit` runs no destructors: no
            // pending file is cleaned up and no lock is released by `HeldBootstrapLock`. The lock
            // must therefore end with the process, or the parent's open below would be refused.
            const int status = test_support::runInCrashingChild([&] {
                bootstrapRoot(configuration, [&](std::string_view op, Point at) {
                    if (op == operation && at == point) ::_exit(test_support::kCrashedStatus);
                });
            });
            const std::string row = std::string(operation) + " " + std::string(rawValue(point));
            // Proves that the child really reached the chosen point; if the hook were not called
            // there, the child would not end with this status.
            ASSERT_EQ(status, test_support::kCrashedStatus) << row;
            // Decides which identity must survive. The cast relies on the enumerators being
            // declared in the order of the points. A crash after the file sync of the intent gives
            // false, so a new identity is expected; one after its rename gives true, and so does
            // any crash in the second publication.
            const bool intentNamed = std::string(operation) == "bootstrap-state-root" ||
                                     static_cast<int>(point) >= static_cast<int>(Point::afterBootstrapStateRename);
            // A new identity would only be drawn for an intent that never got its name.
            TrustedProtectedInitialization fresh = sampleInitialization();
            // Makes the new identity distinguishable from the sample one used by the crashed
            // child, so the comparison below can tell a resumed intent from a replaced one.
            fresh.storeID = std::string(64, 'f');
            const auto factory = [&] { return fresh; };
            {
                HeldBootstrapLock lock(configuration);
                bool candidate = false;
                const auto marker =
                    FS::beginOrReadBootstrapIntent(configuration, lock.get(), barrier(), {}, candidate, factory);
                ASSERT_TRUE(marker) << row;
                EXPECT_FALSE(candidate) << row;
                const RootPreparation preparation = FS::prepareRoot(configuration, marker, lock.get(), barrier(), {});
                EXPECT_TRUE(preparation.canInitialize) << row;
            }
            const auto published = publishedMarker(configuration);
            ASSERT_TRUE(published) << row;
            EXPECT_EQ(published->phase, Phase::rootDurable) << row;
            // A named intent must keep its identity even though the factory offered another one;
            // before that, nothing was promised and the new one is used.
            EXPECT_EQ(published->initialization, intentNamed ? sampleInitialization() : fresh) << row;
            EXPECT_FALSE(fs::exists(tree.parent() / kPendingName)) << row;
            EXPECT_EQ(test_support::permissionsOf(tree.root()), 0700u) << row;
            // A second open changes nothing.
            struct stat before {};
            ::lstat((tree.parent() / kStateName).c_str(), &before);
            // The marker is at `rootDurable` by now, so this open reports no new root and, as the
            // inode check shows, publishes nothing.
            EXPECT_FALSE(bootstrapRoot(configuration).reportRootCreated) << row;
            struct stat after {};
            ::lstat((tree.parent() / kStateName).c_str(), &after);
            EXPECT_EQ(before.st_ino, after.st_ino) << row;
        }
    }
}

TEST(TrustedProtectedCoreBootstrap, AKillMidWriteLeavesAPrefixThatTheNextOpenSweeps) {
    // Builds the leftover directly instead of crashing a child, because the hook points lie before
    // and after the write and none lies in the middle of it.
    StoreTree tree;
    const auto configuration = tree.configuration();
    // A crash in mid-write happens with the lock file already made; without it the pending state
    // would be refused and not swept.
    plantFile(tree.parent() / kLockName, "");
    const std::string bytes = text(bootstrapRecoveryStateData(intentMarker(configuration)));
    // Half of the real encoding, left unsealed: an unfinished write and not foreign data.
    plantFile(tree.parent() / kPendingName, bytes.substr(0, bytes.size() / 2));
    EXPECT_TRUE(bootstrapRoot(configuration).canInitialize);
    EXPECT_FALSE(fs::exists(tree.parent() / kPendingName));
    // The cut-off intent had not reached its name, so the open published a new one and took it on
    // to `rootDurable`.
    EXPECT_EQ(publishedMarker(configuration), intentMarker(configuration, Phase::rootDurable));
}

}  // namespace
}  // namespace orvel::trusted_core
