/*
 * Exercises how a finished legacy store is taken over: its root and journal are inventoried, a
 * version 2 marker is built from the journal names and head, and that marker is published beside
 * the root through a pending file. The tests build a throwaway StoreTree, change one thing in it,
 * call a static function of the filesystem class and compare the outcome as a string. Calls that
 * touch the marker or its pending file run while a HeldBootstrapLock exists and take its get()
 * value. The crash test ties the steps together by killing a child in mid-publication and
 * finishing the job in the parent.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "Platform/Files/PosixError.hpp"
#include "ProtectedCoreTestSupport.hpp"

namespace orvel::trusted_core {
namespace {

namespace fs = std::filesystem;
using protected_core_testing::adoptionMarker;
using protected_core_testing::barrier;
using protected_core_testing::HeldBootstrapLock;
using protected_core_testing::lifecycleOutcome;
using protected_core_testing::owner;
using protected_core_testing::plantFile;
using protected_core_testing::sampleHead;
using protected_core_testing::sampleInitialization;
using protected_core_testing::StoreTree;
using protected_core_testing::text;
using FS = TrustedProtectedFilesystem;
using Point = TrustedProtectedDurabilityPoint;

// Both names live in the parent of the store root, not in the root itself, so the inventory of the
// root never sees them.
constexpr const char* kAdoptionStateName = ".v1.bootstrap.state";
constexpr const char* kAdoptionPendingName = ".v1.bootstrap.state.pending";
constexpr const char* kUuid = "0123abcd-0123-4567-89ab-0123456789ab";
// Differs from kUuid in its last digit only, so two pending files can stand side by side with
// equally well-formed names, and the refusal of the pair can only come from their number.
constexpr const char* kOtherUuid = "0123abcd-0123-4567-89ab-0123456789ac";

// Builds a name of 90 characters: 20 sequence digits at 0 to 19, a dash at 20, 64 hash digits at
// 21 to 84, then ".json". The malformed rows below edit fixed positions, so a change to this
// layout moves their targets. Zero padding makes byte order equal numeric order: 9 sorts before
// 10, which unpadded names would reverse.
std::string recordName(long long sequence, char digit = 'a') {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%020lld", sequence);
    return std::string(digits) + "-" + std::string(64, digit) + ".json";
}

// A finished legacy store: HEAD, journal with `records` records, store.lock.
void plantLegacyRoot(const StoreTree& tree, int records = 3) {
    // The root has to exist before its journal and before the files planted in it. Records run
    // from 1 without gaps and share one hash of 64 'a' digits, which the marker tests rely on when
    // they match a head to the last record.
    tree.makeDirectory("/stores/v1");
    tree.makeDirectory("/stores/v1/journal");
    plantFile(tree.root() / "store.lock", "");
    plantFile(tree.root() / "HEAD", "{}");
    for (int sequence = 1; sequence <= records; ++sequence) {
        plantFile(tree.root() / "journal" / recordName(sequence), "{}");
    }
}

// Holds raw descriptors for the root and its journal, as the inventory check takes descriptors
// rather than paths. Declared after its StoreTree, it is destroyed first, so both are closed
// before the tree's destructor runs.
struct OpenRoot {
    int root;
    int journal;
    explicit OpenRoot(const StoreTree& tree)
        : root(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          journal(::open((tree.root() / "journal").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~OpenRoot() {
        ::close(root);
        ::close(journal);
    }
};

TEST(TrustedProtectedCoreLegacyAdoption, RootInventoryAdmitsOnlyAFinishedLegacyStore) {
    // One way to spoil a finished store and the outcome expected from it; spoil gets the tree
    // after plantLegacyRoot has filled it.
    struct Row {
        const char* name;
        std::function<void(const StoreTree&)> spoil;
        const char* outcome;
    };
    const fs::path journal = "journal";
    // Faults in the root give invalidLayout and faults in journal names or their count give
    // corruptState. The exception is an oversized pending record, which gives invalidLayout
    // although it lies in the journal.
    const std::vector<Row> rows = {
        {"finished store", [](const StoreTree&) {}, "ok"},
        {"one pending head",
         [](const StoreTree& t) { plantFile(t.root() / (std::string(".pending-head-") + kUuid), "{}"); }, "ok"},
        {"one pending record",
         [](const StoreTree& t) { plantFile(t.root() / "journal" / (std::string(".pending-") + kUuid), "{}"); }, "ok"},
        {"store.lock missing", [](const StoreTree& t) { fs::remove(t.root() / "store.lock"); }, "invalidLayout"},
        {"HEAD missing", [](const StoreTree& t) { fs::remove(t.root() / "HEAD"); }, "invalidLayout"},
        {"two pending heads",
         [](const StoreTree& t) {
             plantFile(t.root() / (std::string(".pending-head-") + kUuid), "");
             plantFile(t.root() / (std::string(".pending-head-") + kOtherUuid), "");
         },
         "invalidLayout"},
        {"pending head without a UUID", [](const StoreTree& t) { plantFile(t.root() / ".pending-head-x", ""); },
         "invalidLayout"},
        {"pending head of 4097 bytes",
         [](const StoreTree& t) {
             // The name is the one accepted in the "one pending head" row, so only the size can
             // cause the refusal.
             plantFile(t.root() / (std::string(".pending-head-") + kUuid), std::string(4097, 'x'));
         },
         "invalidLayout"},
        {"pending head sealed",
         [](const StoreTree& t) { plantFile(t.root() / (std::string(".pending-head-") + kUuid), "{}", 0400); },
         "invalidLayout"},
        {"pending head with an upper-case UUID",
         [](const StoreTree& t) {
             // Same length and dashes as kUuid, with only the letters of the first group raised,
             // so a check that ignores case would let it through.
             plantFile(t.root() / ".pending-head-0123ABCD-0123-4567-89ab-0123456789ab", "");
         },
         "invalidLayout"},
        {"a stranger in the root", [](const StoreTree& t) { plantFile(t.root() / "notes", ""); }, "invalidLayout"},
        {"empty journal",
         [](const StoreTree& t) {
             // Removes the three records that plantLegacyRoot writes by default; the bounds must
             // follow that default. HEAD and store.lock stay, so the root itself is still in
             // order.
             for (int s = 1; s <= 3; ++s) fs::remove(t.root() / "journal" / recordName(s));
         },
         "corruptState"},
        {"sequence of zeros", [](const StoreTree& t) { plantFile(t.root() / "journal" / recordName(0), ""); },
         "corruptState"},
        {"letter in the sequence",
         [](const StoreTree& t) {
             // The edits in this and the following rows start from sequence 4, the next free one,
             // so the name collides with no planted record and would be valid without the edit.
             std::string name = recordName(4);
             name[5] = 'x';
             plantFile(t.root() / "journal" / name, "");
         },
         "corruptState"},
        {"signed sequence",
         [](const StoreTree& t) {
             std::string name = recordName(4);
             // Gives "+0000000000000000004", still 20 characters. A number parser that takes a
             // sign would read it as 4, so the digits have to be checked one by one.
             name[0] = '+';
             plantFile(t.root() / "journal" / name, "");
         },
         "corruptState"},
        {"sequence beyond 64 bits",
         [](const StoreTree& t) {
             std::string name = recordName(4);
             // Twenty nines keep the width and are all digits, but exceed 18446744073709551615,
             // the largest unsigned 64-bit value, so a check of form alone would pass them.
             name.replace(0, 20, "99999999999999999999");
             plantFile(t.root() / "journal" / name, "");
         },
         "corruptState"},
        {"no dash after the sequence",
         [](const StoreTree& t) {
             std::string name = recordName(4);
             name[20] = '_';
             plantFile(t.root() / "journal" / name, "");
         },
         "corruptState"},
        {"hash one digit short",
         [](const StoreTree& t) {
             std::string name = recordName(4);
             // Drops the first hash digit, leaving 63, while the dash and the suffix stay intact.
             name.erase(21, 1);
             plantFile(t.root() / "journal" / name, "");
         },
         "corruptState"},
        {"another suffix",
         [](const StoreTree& t) {
             std::string name = recordName(4);
             name.replace(name.size() - 5, 5, ".jsox");
             plantFile(t.root() / "journal" / name, "");
         },
         "corruptState"},
        {"upper-case hash",
         [](const StoreTree& t) {
             std::string name = recordName(4);
             // Position 30 falls inside the hash, which spans 21 to 84.
             name[30] = 'A';
             plantFile(t.root() / "journal" / name, "");
         },
         "corruptState"},
        {"two pending records",
         [](const StoreTree& t) {
             plantFile(t.root() / "journal" / (std::string(".pending-") + kUuid), "");
             plantFile(t.root() / "journal" / (std::string(".pending-") + kOtherUuid), "");
         },
         "corruptState"},
        {"pending record without a UUID", [](const StoreTree& t) { plantFile(t.root() / "journal" / ".pending-x", ""); },
         "corruptState"},
        {"pending record of 1048577 bytes",
         [](const StoreTree& t) {
             // One byte over 1 MiB (1024 * 1024 = 1048576). The next row plants exactly that size
             // and passes, so the limit is inclusive.
             plantFile(t.root() / "journal" / (std::string(".pending-") + kUuid), std::string(1048577, 'x'));
         },
         "invalidLayout"},
        {"pending record of 1048576 bytes",
         [](const StoreTree& t) {
             plantFile(t.root() / "journal" / (std::string(".pending-") + kUuid), std::string(1048576, 'x'));
         },
         "ok"},
    };
    for (const auto& row : rows) {
        // A fresh tree for each row keeps one row's damage out of the next.
        StoreTree tree;
        plantLegacyRoot(tree);
        row.spoil(tree);
        OpenRoot opened(tree);
        EXPECT_EQ(lifecycleOutcome([&] { FS::validateLegacyAdoptionRootInventory(opened.root, opened.journal, owner()); }),
                  row.outcome)
            << row.name;
    }
}

// The form that lists the root by its logical path judges the same names;
// a root the walk cannot list passes the listing's own error through.
TEST(TrustedProtectedCoreLegacyAdoption, TheRootListedByItsPathIsJudgedAlike) {
    StoreTree tree;
    plantLegacyRoot(tree);
    OpenRoot opened(tree);
    const auto byPath = [&] {
        // Passes the descriptors as well as the system root and logical path; only the listing of
        // the root goes by path.
        FS::validateLegacyAdoptionRootInventory(tree.systemRoot(), "/stores/v1", opened.root, opened.journal, owner());
    };
    EXPECT_EQ(lifecycleOutcome(byPath), "ok");
    plantFile(tree.root() / "notes", "");
    EXPECT_EQ(lifecycleOutcome(byPath), "invalidLayout");
    // Brings the store back to an acceptable state, so the failure below can come only from the
    // symlink.
    fs::remove(tree.root() / "notes");
    // The open descriptors follow the renamed directory and still reach a complete store. A walk
    // that followed the new symlink would list the same valid names and succeed, so the throw
    // shows that the path is not resolved through a link.
    fs::rename(tree.root(), tree.parent() / "moved");
    fs::create_directory_symlink(tree.parent() / "moved", tree.root());
    // Checked by type instead of through lifecycleOutcome, because the error must arrive as the
    // listing raised it and not turned into a lifecycle outcome.
    EXPECT_THROW(byPath(), platform::files::PosixError);
}

TEST(TrustedProtectedCoreLegacyAdoption, AJournalOf4097RecordsIsRefused) {
    StoreTree tree;
    // Exactly 4096 records must still pass, which puts the limit between 4096 and 4097.
    plantLegacyRoot(tree, 4096);
    {
        OpenRoot opened(tree);
        EXPECT_EQ(lifecycleOutcome([&] { FS::validateLegacyAdoptionRootInventory(opened.root, opened.journal, owner()); }),
                  "ok");
    }
    // The name is well formed and next in sequence, so nothing but the count can refuse it.
    plantFile(tree.root() / "journal" / recordName(4097), "{}");
    OpenRoot opened(tree);
    EXPECT_EQ(lifecycleOutcome([&] { FS::validateLegacyAdoptionRootInventory(opened.root, opened.journal, owner()); }),
              "corruptState");
}

// What an interrupted adoption may have left under the pending name, and
// whether the next attempt clears it. A 0600 file was never sealed by the
// writer, so it goes whatever it holds; a sealed one only when it is exactly
// the marker this attempt writes.
TEST(TrustedProtectedCoreLegacyAdoption, InterruptedPendingStatesAreClearedOnlyWhenUnsealedOrExact) {
    // Used only to produce the expected marker bytes. The rows run in other trees, yet the same
    // bytes are both planted and passed as the expectation, so the comparison does not depend on a
    // row's own configuration.
    StoreTree probe;
    const std::string exact = text(bootstrapRecoveryStateData(adoptionMarker(probe.configuration())));
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* outcome;
        // Compared with the absence of the file after the call, so the "nothing" row also counts
        // as removed.
        bool removed;
    };
    const std::vector<Row> rows = {
        {"nothing", [](const fs::path&) {}, "ok", true},
        {"exact and sealed", [&](const fs::path& p) { plantFile(p, exact, 0400); }, "ok", true},
        {"exact, not yet sealed", [&](const fs::path& p) { plantFile(p, exact, 0600); }, "ok", true},
        {"empty, not yet sealed", [](const fs::path& p) { plantFile(p, "", 0600); }, "ok", true},
        {"a prefix, not yet sealed", [&](const fs::path& p) { plantFile(p, exact.substr(0, 100), 0600); }, "ok", true},
        {"other bytes, not yet sealed", [](const fs::path& p) { plantFile(p, "{\"foreign\":1}", 0600); }, "ok", true},
        {"other bytes, sealed", [](const fs::path& p) { plantFile(p, "{\"foreign\":1}", 0400); }, "invalidLayout", false},
        {"empty, sealed", [](const fs::path& p) { plantFile(p, "", 0400); }, "invalidLayout", false},
        {"a prefix, sealed", [&](const fs::path& p) { plantFile(p, exact.substr(0, 100), 0400); }, "invalidLayout",
         false},
        {"mode 0644", [&](const fs::path& p) { plantFile(p, exact, 0644); }, "invalidLayout", false},
        {"foreign attribute",
         [&](const fs::path& p) {
             // Set before sealing: an unprivileged owner cannot add a user
             // attribute to a 0400 file.
             plantFile(p, exact, 0600);
             // A failed ASSERT here leaves only the lambda, not the test; the row then still runs
             // and is reported under its name.
             ASSERT_EQ(test_support::setAttribute(p, "user.foreign", "x"), 0);
             // With the mode back at 0400 and exact content, the file matches the accepted "exact
             // and sealed" row except for the attribute.
             ASSERT_EQ(::chmod(p.c_str(), 0400), 0);
         },
         "invalidLayout", false},
        {"second link",
         [&](const fs::path& p) {
             // A 0600 file with one link would be cleared whatever it holds, so the refusal here
             // rests on the link count of 2 alone.
             plantFile(p, exact, 0600);
             fs::create_hard_link(p, p.parent_path() / "kept");
         },
         "invalidLayout", false},
    };
    for (const auto& row : rows) {
        StoreTree tree;
        const auto configuration = tree.configuration();
        HeldBootstrapLock lock(configuration);
        const fs::path pending = tree.parent() / kAdoptionPendingName;
        row.plant(pending);
        EXPECT_EQ(lifecycleOutcome([&] {
                      FS::removeExactInterruptedLegacyAdoptionPendingState(platform::crypto::toBytes(exact), lock.get(),
                                                                           owner(), barrier());
                  }),
                  row.outcome)
            << row.name;
        // Checks the disk as well as the outcome: a refusal must leave the file where it was.
        EXPECT_EQ(!fs::exists(pending), row.removed) << row.name;
    }
}

TEST(TrustedProtectedCoreLegacyAdoption, PublicationBindsOnceAndNeverReplaces) {
    StoreTree tree;
    const auto configuration = tree.configuration();
    HeldBootstrapLock lock(configuration);
    // Each refused marker differs from a valid one in a single field, here the phase and below the
    // version.
    auto wrongPhase = adoptionMarker(configuration);
    wrongPhase.phase = BootstrapRecoveryPhase::initialized;
    EXPECT_EQ(lifecycleOutcome([&] { FS::publishLegacyAdoptionMarker(wrongPhase, lock.get(), barrier(), {}); }),
              "invalidLayout");
    auto versionOne = adoptionMarker(configuration);
    versionOne.version = 1;
    EXPECT_EQ(lifecycleOutcome([&] { FS::publishLegacyAdoptionMarker(versionOne, lock.get(), barrier(), {}); }),
              "invalidLayout");
    // The refusals must come before anything is written: neither the state file nor a pending one
    // may appear.
    EXPECT_TRUE(fs::is_empty(tree.parent()) || !fs::exists(tree.parent() / kAdoptionStateName));
    EXPECT_FALSE(fs::exists(tree.parent() / kAdoptionPendingName));

    std::vector<std::string> seen;
    FS::publishLegacyAdoptionMarker(adoptionMarker(configuration), lock.get(), barrier(),
                                    [&](std::string_view operation, Point) { seen.emplace_back(operation); });
    // Six calls, one for each point listed in the crash test below, all with the same operation
    // name. A point added to the publication changes this count and needs an entry in that list
    // too.
    EXPECT_EQ(seen, std::vector<std::string>(6, "bootstrap-state-legacy-adoption"));
    EXPECT_EQ(FS::readBootstrapRecoveryMarker(lock.get(), configuration, barrier()), adoptionMarker(configuration));
    // A second adoption fails at the exclusive rename and cleans its pending file.
    EXPECT_EQ(lifecycleOutcome([&] { FS::publishLegacyAdoptionMarker(adoptionMarker(configuration), lock.get(), barrier(), {}); }),
              "invalidLayout");
    EXPECT_FALSE(fs::exists(tree.parent() / kAdoptionPendingName));
}

// The adoption publication killed at each of its points: the next attempt
// either finds the marker published or clears what was left and publishes;
// either way one marker stands and no pending state remains.
TEST(TrustedProtectedCoreLegacyAdoption, AnAdoptionKilledAtEveryPointEndsPublishedOnTheNextAttempt) {
    const Point points[] = {Point::afterBootstrapStateTruncate,    Point::afterBootstrapStateWrite,
                            Point::afterBootstrapStateFileSync,    Point::afterBootstrapStateRename,
                            Point::afterBootstrapStateRenamedFileSync, Point::afterBootstrapStateParentSync};
    for (const Point point : points) {
        StoreTree tree;
        const auto configuration = tree.configuration();
        const BootstrapRecoveryMarker marker = adoptionMarker(configuration);
        // The child takes the lock itself, and the parent takes its own only after the child has
        // ended.
        const int status = test_support::runInCrashingChild([&] {
            HeldBootstrapLock lock(configuration);
            FS::publishLegacyAdoptionMarker(marker, lock.get(), barrier(), [&](std::string_view, Point at) {
                // _exit runs no destructors or exit handlers, so the child cleans up nothing and
                // the disk keeps the state of that moment.
                if (at == point) ::_exit(test_support::kCrashedStatus);
            });
        });
        // If the chosen point were never reached, the child would end with another status and the
        // rest of the round would prove nothing about a crash.
        ASSERT_EQ(status, test_support::kCrashedStatus) << rawValue(point);
        HeldBootstrapLock lock(configuration);
        // Publishing is tried only when no marker can be read, because a second publication over a
        // standing marker ends in invalidLayout, as the test above shows.
        if (!FS::readBootstrapRecoveryMarker(lock.get(), configuration, barrier())) {
            FS::publishLegacyAdoptionMarker(marker, lock.get(), barrier(), {});
        }
        EXPECT_EQ(FS::readBootstrapRecoveryMarker(lock.get(), configuration, barrier()), marker) << rawValue(point);
        FS::removeBootstrapPendingState(lock.get(), owner(), barrier());
        EXPECT_FALSE(fs::exists(tree.parent() / kAdoptionPendingName)) << rawValue(point);
    }
}

TEST(TrustedProtectedCoreLegacyAdoption, TheMarkerBindsTheJournalAsFound) {
    StoreTree tree;
    const auto configuration = tree.configuration();
    // The third value is the sequence, as headOf below shows, and the 64 'a' digits equal the hash
    // in recordName(3), so this head names the last record.
    const auto head = TrustedProtectedJournalHead{1, 2, 3, std::string(64, 'a')};
    // Deliberately out of order: the marker must sort the names itself, since a directory listing
    // promises no order.
    const std::vector<std::string> names = {recordName(3), recordName(1), recordName(2)};
    const BootstrapRecoveryMarker marker = FS::legacyAdoptionMarker(
        configuration, sampleInitialization(), lifecycle_testing::lifecycleEnrollment(), head, names);
    EXPECT_EQ(marker.version, 2);
    EXPECT_EQ(marker.phase, BootstrapRecoveryPhase::completed);
    ASSERT_TRUE(marker.legacyAdoption);
    EXPECT_EQ(marker.legacyAdoption->journalInventory.entryCount, 3);
    // The digest covers the names as a compact JSON array without spaces, in ascending order: 1,
    // 2, 3. Another separator or order would give another hash.
    const std::string sortedJson =
        "[\"" + recordName(1) + "\",\"" + recordName(2) + "\",\"" + recordName(3) + "\"]";
    EXPECT_EQ(marker.legacyAdoption->journalInventory.sortedNamesSHA256,
              trusted_ipc::TrustedIPCSHA256::hex(std::string_view(sortedJson)));
    EXPECT_EQ(marker.legacyAdoption->head, head);
    // The marker must survive encoding and decoding unchanged, with the adoption details included.
    EXPECT_EQ(decodeBootstrapRecoveryState(bootstrapRecoveryStateData(marker), configuration), marker);

    struct Row {
        const char* name;
        std::vector<std::string> names;
        std::optional<TrustedProtectedJournalHead> head;
        bool enrolled;
        const char* outcome;
    };
    std::vector<std::string> tooMany;
    // Paired with headOf(4097), so the last name agrees with the head and only the count is over
    // the limit.
    for (int s = 1; s <= 4097; ++s) tooMany.push_back(recordName(s));
    const auto headOf = [](long long sequence) {
        return std::optional<TrustedProtectedJournalHead>({1, 2, sequence, std::string(64, 'a')});
    };
    // The heads are chosen so that one condition fails at a time. In the duplicate row the last
    // name still matches headOf(1). In the pending row '.' sorts before '0', so recordName(1)
    // stays last and matches too, and the refusal must come from the pending name itself.
    const std::vector<Row> rows = {
        {"as found", names, head, true, "ok"},
        {"4097 names", tooMany, headOf(4097), true, "corruptState"},
        {"last name not the head", names, headOf(2), true, "corruptState"},
        {"duplicate name", {recordName(1), recordName(1)}, headOf(1), true, "corruptState"},
        {"no names", {}, head, true, "corruptState"},
        {"a pending record among them", {recordName(1), std::string(".pending-") + kUuid}, headOf(1), true,
         "corruptState"},
        {"no head", names, std::nullopt, true, "corruptState"},
        {"no enrolment", names, head, false, "corruptState"},
    };
    for (const auto& row : rows) {
        // Stays empty for the row without enrolment, which must be refused even though its names
        // and head agree.
        std::optional<TrustedProtectedEnrollment> enrollment;
        if (row.enrolled) enrollment = lifecycle_testing::lifecycleEnrollment();
        EXPECT_EQ(lifecycleOutcome([&] {
                      FS::legacyAdoptionMarker(configuration, sampleInitialization(), enrollment, row.head, row.names);
                  }),
                  row.outcome)
            << row.name;
    }
}

}  // namespace
}  // namespace orvel::trusted_core
