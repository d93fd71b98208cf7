/*
 * Checks the locked section around "LOCK" and the writing and reading of the "BOOTSTRAP" marker,
 * using real files and real advisory locks. A section takes the lock, reads "LOCK" into a snapshot
 * that serves as its boundary, runs the body, proves the boundary again and lets go of both,
 * whether the body returned or threw. A marker is written to a pending leaf, synced and renamed
 * into place, and a load checks the file, its bytes and its identity before returning it. Injected
 * clocks, barriers and read effects let the tests stop or disturb these sequences at fixed
 * moments, and the damage itself is done directly on disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ActivationRecordTestSupport.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::activation_test {
namespace {

using platform::files::UniqueFd;
using trusted_core_service::TrustedActivationAtomicStateCore;
using trusted_durability::TrustedDescriptorReadPhase;

// Another open file description of "LOCK" can take the advisory lock exactly
// when no store holds it.
bool lockIsFree(const ActivationRootFixture& fixture) {
    // The lock belongs to the open file description, so a fresh open competes with the store even
    // inside one process. There is no O_CREAT: a missing "LOCK" counts as not free instead of
    // being made here.
    UniqueFd other(::open((fixture / "LOCK").c_str(), O_RDWR | O_CLOEXEC));
    // LOCK_NB matters because the helper is also called from inside a section, where a blocking
    // call would wait for its own caller.
    return other.valid() && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(TrustedActivationLockBoundary, TheSectionHoldsTheLockAndClearsItsBoundaryOnEveryExit) {
    ActivationRootFixture fixture;
    auto configuration = fixture.configuration();
    std::vector<std::pair<std::string, TrustedDescriptorReadPhase>> reads;
    // Installed before the store opens. Since the recorded list is compared exactly, it also shows
    // that neither opening the store nor leaving the section runs this effect.
    configuration.descriptorReadEffect = [&](const std::string& name, TrustedDescriptorReadPhase phase) {
        reads.emplace_back(name, phase);
    };
    const auto store = fixture.open(configuration);
    EXPECT_FALSE(store->operationLockSnapshot());

    // The value returned by the body is handed through by locked().
    const int answer = store->locked([&] {
        EXPECT_TRUE(store->operationLockSnapshot());
        // "LOCK" is an empty file, and zero bytes are a valid boundary. The snapshot's presence,
        // not its size, tells whether a section is running.
        EXPECT_EQ(store->operationLockSnapshot()->bytes().size(), 0u);
        EXPECT_FALSE(lockIsFree(fixture));
        return 42;
    });
    EXPECT_EQ(answer, 42);
    EXPECT_FALSE(store->operationLockSnapshot());
    EXPECT_TRUE(lockIsFree(fixture));
    // The boundary is one bounded read of "LOCK" with its three phases.
    EXPECT_EQ(reads, (std::vector<std::pair<std::string, TrustedDescriptorReadPhase>>{
                         {"LOCK", TrustedDescriptorReadPhase::afterInitialValidation},
                         {"LOCK", TrustedDescriptorReadPhase::afterExactRead},
                         {"LOCK", TrustedDescriptorReadPhase::beforePrimitiveReturn}}));

    // A failing body keeps its own error when the boundary still holds, and
    // releases the advisory lock and the mutex.
    expectActivationError([&] { store->locked([] { throw TrustedUnifiedActivationError::corruptState("body"); }); },
                          corruptState("body"));
    EXPECT_FALSE(store->operationLockSnapshot());
    EXPECT_TRUE(lockIsFree(fixture));
    // An error of a foreign type must also pass through unchanged, here from a body that is
    // declared to return a value.
    EXPECT_THROW(store->locked([]() -> int { throw std::runtime_error("other"); }), std::runtime_error);
    // A mutex or lock left behind by one of the two failures above would keep this section from
    // running.
    EXPECT_NO_THROW(store->locked([] {}));
}

TEST(TrustedActivationLockBoundary, OpeningTheRootAgainDuringASectionLeavesItsBoundaryIntact) {
    // Another store (another process, in production) opening the root while
    // a section runs must not touch "LOCK" when its owner and mode are right.
    ActivationRootFixture fixture;
    const auto store = fixture.open();
    const fs::path lock = fixture.root() / "LOCK";
    // Taken after the first open, so that any setup of "LOCK" done there does not count.
    struct ::stat before {};
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
    EXPECT_NO_THROW(store->locked([&] {
        // Opening must succeed while the lock is held, so it cannot depend on getting the lock.
        const auto other = fixture.open();
        // The boundary belongs to one store object; a section in the first store gives the second
        // none.
        EXPECT_FALSE(other->operationLockSnapshot());
    }));
    struct ::stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    // Setting a mode or owner updates the change time even when the value stays the same, so equal
    // times rule out a redundant chmod or chown as well as a write.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST(TrustedActivationLockBoundary, OutsideASectionThereIsNoBoundary) {
    ActivationRootFixture fixture;
    const auto store = fixture.open();
    // The caller's phase text ends up in the error, which tells a maintainer which step ran
    // without the lock.
    expectActivationError([&] { store->revalidateLockBoundary("probe"); }, corruptState("LOCK boundary missing probe"));
    EXPECT_NO_THROW(store->locked([&] { store->revalidateLockBoundary("probe"); }));
}

TEST(TrustedActivationLockBoundary, AHeldLockTimesOutOnTheInjectedClock) {
    ActivationRootFixture fixture;
    std::int64_t now = 1000;
    int pauses = 0;
    auto configuration = fixture.configuration();
    // Time moves only when the pause hook runs, so the wait is exact and the test does not sleep.
    configuration.monotonicClock = [&] { return now; };
    configuration.lockWaitMilliseconds = 50;
    configuration.lockRetryPause = [&] {
        ++pauses;
        now += 10;
    };
    const auto holder = fixture.open();
    const auto waiter = fixture.open(configuration);
    // Two stores are needed: each has its own mutex and its own description of "LOCK", so the
    // waiter meets the advisory lock on the same thread without blocking on the holder's mutex.
    holder->locked([&] {
        expectActivationError([&] { waiter->locked([] {}); }, corruptState("lock"));
        EXPECT_FALSE(waiter->operationLockSnapshot());
    });
    // The wait starts at 1000 with 50 to spend. Pauses take the clock to 1010, 1020, 1030, 1040
    // and 1050, and reaching 1050 already ends it. A limit that had to be exceeded would show 6
    // pauses and 1060.
    EXPECT_EQ(pauses, 5);
    EXPECT_EQ(now, 1050);
    // The waiter's mutex was released with the failure.
    EXPECT_NO_THROW(waiter->locked([] {}));
}

TEST(TrustedActivationLockBoundary, AnUnsoundLockRefusesTheSectionAndReleasesTheLock) {
    struct Case {
        const char* name;
        std::function<void(const ActivationRootFixture&)> damage;
        TrustedUnifiedActivationError expected;
    };
    // The damage is done after the store has opened, so entering the section has to find it. The
    // error text tells which property failed. The size case uses 16385 bytes, one more than the
    // 16384 that a marker may have. An ASSERT inside these lambdas leaves just the lambda, and the
    // case then goes on to its expectations.
    const std::vector<Case> cases{
        {"mode 0644", [](const ActivationRootFixture& f) { ::chmod((f / "LOCK").c_str(), 0644); },
         insecureLayout("LOCK")},
        {"a second link",
         [](const ActivationRootFixture& f) { ::link((f / "LOCK").c_str(), (f.tree() / "lock-link").c_str()); },
         insecureLayout("LOCK")},
        {"larger than a marker",
         [](const ActivationRootFixture& f) { ::truncate((f / "LOCK").c_str(), 16385); }, insecureLayout("LOCK")},
        {"a user attribute",
         [](const ActivationRootFixture& f) { test_support::setAttribute(f / "LOCK", "user.note", "x"); },
         insecureLayout("LOCK xattrs")},
        {"the nodump flag",
         [](const ActivationRootFixture& f) { ASSERT_EQ(addInodeFlag(f / "LOCK", FS_NODUMP_FL), 0); },
         insecureLayout("LOCK flags")},
        {"an extended ACL",
         [](const ActivationRootFixture& f) { ASSERT_EQ(addSilentExtendedAcl(f / "LOCK"), 0); },
         insecureLayout("LOCK ACL")},
        {"renamed away and replaced",
         [](const ActivationRootFixture& f) {
             // The store's descriptor still refers to the renamed file while the name leads to a
             // new one. Locking the old file would no longer exclude a process that opens "LOCK"
             // by name, hence the refusal.
             fs::rename(f / "LOCK", f.tree() / "old-lock");
             f.plant("LOCK", "");
         },
         insecureLayout("LOCK name rebound")},
    };
    for (const auto& c : cases) {
        ActivationRootFixture fixture;
        const auto store = fixture.open();
        c.damage(fixture);
        // Stays false if the check comes before the body, which must not start under an unsound
        // lock.
        bool ran = false;
        expectActivationError([&] { store->locked([&] { ran = true; }); }, c.expected);
        EXPECT_FALSE(ran) << c.name;
        EXPECT_FALSE(store->operationLockSnapshot()) << c.name;
        // Released: the store's own descriptor can lock again.
        EXPECT_EQ(::flock(store->lockFD(), LOCK_EX | LOCK_NB), 0) << c.name;
        ::flock(store->lockFD(), LOCK_UN);
    }
}

TEST(TrustedActivationLockBoundary, ALockChangedInsideTheSectionFailsItsExit) {
    struct Case {
        const char* name;
        std::function<void(const ActivationRootFixture&)> change;
        TrustedUnifiedActivationError expected;
    };
    // The bodies return normally, so the error comes from the proof made on leaving. An extra hard
    // link breaks a layout rule and is reported as such, while a swapped or written file is
    // reported as a changed "LOCK".
    const std::vector<Case> cases{
        // The unwinding proof fails as well and its error is the one reported.
        {"renamed away and replaced",
         [](const ActivationRootFixture& f) {
             fs::rename(f / "LOCK", f.tree() / "old-lock");
             f.plant("LOCK", "");
         },
         corruptState("LOCK changed while unwinding error")},
        {"written to", [](const ActivationRootFixture& f) { appendInPlace(f / "LOCK", "x"); },
         corruptState("LOCK changed while unwinding error")},
        {"hard-linked",
         [](const ActivationRootFixture& f) { ::link((f / "LOCK").c_str(), (f.tree() / "lock-link").c_str()); },
         insecureLayout("LOCK")},
    };
    for (const auto& c : cases) {
        ActivationRootFixture fixture;
        const auto store = fixture.open();
        expectActivationError([&] { store->locked([&] { c.change(fixture); }); }, c.expected);
        EXPECT_FALSE(store->operationLockSnapshot()) << c.name;
    }

    // At a seam inside the section the phase names the moment.
    ActivationRootFixture fixture;
    const auto store = fixture.open();
    // "LOCK" is still the replacement when the body ends, so the section fails on exit too. That
    // second error is dropped here because the inner expectation is the one under test.
    try {
        store->locked([&] {
            fs::rename(fixture / "LOCK", fixture.tree() / "old-lock");
            fixture.plant("LOCK", "");
            expectActivationError([&] { store->revalidateLockBoundary("before pending STATE ownership refresh"); },
                                  corruptState("LOCK changed before pending STATE ownership refresh"));
        });
    } catch (const TrustedUnifiedActivationError&) {
    }
}

TEST(TrustedActivationLockBoundary, BootstrapIsPublishedWholeUnderItsNameFromASyncedPendingLeaf) {
    ActivationRootFixture fixture;
    CountedUUIDs uuids;
    RecordingBarrier recording;
    std::vector<std::vector<std::string>> namesAtSync;
    // Called for each sync with the names then in the root, which ties the order of the syncs to
    // the moment the rename happens.
    recording.before = [&](int) { namesAtSync.push_back(fixture.names()); };
    auto configuration = fixture.configuration();
    configuration.uuidSource = [&] { return uuids.next(); };
    configuration.durabilityBarrier = recording.barrier();
    const auto store = fixture.open(configuration);

    const auto marker = bootstrapMarker("adapter-build:com.example:7");
    // The writer returns the marker as loaded, so the caller gets a snapshot of the published file
    // along with its contents.
    const auto loaded = store->writeBootstrapMarker(marker);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->marker(), marker);
    const std::string bytes = TrustedActivationCanonical::data(marker);
    EXPECT_EQ(test_support::readFile(fixture / "BOOTSTRAP"), bytes);
    EXPECT_EQ(test_support::permissionsOf(fixture / "BOOTSTRAP"), 0400u);
    EXPECT_EQ(fixture.names(), (std::vector<std::string>{"BOOTSTRAP", "LOCK"}));

    // The leaf, then the root are synced before the name exists; the root
    // again after the rename.
    const std::string pending = CountedUUIDs::pendingName(1);
    ASSERT_EQ(recording.synced.size(), 3u);
    // The leaf's descriptor number is not known to the test; that it differs from the root's is
    // enough to tell the two apart.
    EXPECT_NE(recording.synced[0], store->rootFD());
    EXPECT_EQ(recording.synced[1], store->rootFD());
    EXPECT_EQ(recording.synced[2], store->rootFD());
    // The pending name is present at both early syncs. By the time "BOOTSTRAP" can be seen, its
    // bytes and the directory entry of the leaf have been synced.
    EXPECT_EQ(namesAtSync[0], (std::vector<std::string>{pending, "LOCK"}));
    EXPECT_EQ(namesAtSync[1], (std::vector<std::string>{pending, "LOCK"}));
    EXPECT_EQ(namesAtSync[2], (std::vector<std::string>{"BOOTSTRAP", "LOCK"}));

    // Writing is not idempotent: an identical marker is refused as well, and the first file stays.
    expectActivationError([&] { store->writeBootstrapMarker(marker); }, corruptState("create BOOTSTRAP"));
    EXPECT_EQ(test_support::readFile(fixture / "BOOTSTRAP"), bytes);
}

TEST(TrustedActivationLockBoundary, AnInterruptedBootstrapWriteLeavesItsPendingLeafButNeverAMarker) {
    struct Case {
        const char* name;
        std::size_t failingSync;  // 1: the leaf, 2: the root before the rename, 3: after it
        bool published;
    };
    for (const Case c : {Case{"leaf sync", 1, false}, Case{"root sync", 2, false}, Case{"final root sync", 3, true}}) {
        ActivationRootFixture fixture;
        CountedUUIDs uuids;
        RecordingBarrier recording;
        recording.failAt = c.failingSync;
        auto configuration = fixture.configuration();
        configuration.uuidSource = [&] { return uuids.next(); };
        configuration.durabilityBarrier = recording.barrier();
        const auto store = fixture.open(configuration);
        // The three failures give one and the same error, so a caller cannot tell from it whether
        // the marker was published. Loading afterwards answers that.
        expectActivationError([&] { store->writeBootstrapMarker(bootstrapMarker()); }, corruptState("sync BOOTSTRAP"));
        if (c.published) {
            EXPECT_EQ(fixture.names(), (std::vector<std::string>{"BOOTSTRAP", "LOCK"})) << c.name;
            // After the rename a failed sync does not take the name back; the marker is complete
            // and loads.
            EXPECT_TRUE(store->loadBootstrapMarker()) << c.name;
        } else {
            // Never an empty or torn "BOOTSTRAP": only the marker's 0400 leaf.
            const std::string pending = CountedUUIDs::pendingName(1);
            EXPECT_EQ(fixture.names(), (std::vector<std::string>{pending, "LOCK"})) << c.name;
            EXPECT_EQ(test_support::permissionsOf(fixture / pending), 0400u) << c.name;
            EXPECT_FALSE(store->loadBootstrapMarker()) << c.name;
        }
    }
}

TEST(TrustedActivationLockBoundary, ABootstrapThatAppearsBeforeTheRenameIsNeverReplaced) {
    ActivationRootFixture fixture;
    CountedUUIDs uuids;
    RecordingBarrier recording;
    const std::string planted = TrustedActivationCanonical::data(bootstrapMarker("someone-else"));
    recording.before = [&](int) {
        // The count limits this to one planting, and it falls ahead of the rename, which follows
        // the second sync. The writer therefore meets the file at the rename itself, where a check
        // made at the start would have missed it.
        if (recording.synced.size() == 1) fixture.plant("BOOTSTRAP", planted, 0400);
    };
    auto configuration = fixture.configuration();
    configuration.uuidSource = [&] { return uuids.next(); };
    configuration.durabilityBarrier = recording.barrier();
    const auto store = fixture.open(configuration);
    expectActivationError([&] { store->writeBootstrapMarker(bootstrapMarker()); }, corruptState("create BOOTSTRAP"));
    // The planted marker is valid but names another authority, so a replacement would show in the
    // bytes.
    EXPECT_EQ(test_support::readFile(fixture / "BOOTSTRAP"), planted);

    // A pending name that is already taken is never overwritten either.
    ActivationRootFixture taken;
    // A new counter makes the first pending name predictable for the second root.
    CountedUUIDs sameUuids;
    auto takenConfiguration = taken.configuration();
    takenConfiguration.uuidSource = [&] { return sameUuids.next(); };
    const auto takenStore = taken.open(takenConfiguration);
    taken.plant(CountedUUIDs::pendingName(1), "other");
    expectActivationError([&] { takenStore->writeBootstrapMarker(bootstrapMarker()); },
                          corruptState("create BOOTSTRAP"));
    EXPECT_EQ(test_support::readFile(taken / CountedUUIDs::pendingName(1)), "other");
}

// A canonical marker of exactly `size` bytes whose identity is still one
// user-perceived character: "e" carrying combining marks.
std::string bootstrapMarkerOfSize(std::size_t size) {
    std::string identity = "e";
    // Counts on each byte added to the identity making the output one byte longer. `size` must be
    // the length for "e" alone or at least two bytes more, since the subtractions are unsigned.
    std::size_t remaining = size - TrustedActivationCanonical::data(bootstrapMarker(identity)).size();
    // Two-byte marks cannot fill an odd gap, so one three-byte mark makes it even. With 9 bytes to
    // fill, the first mark leaves 6 and three short ones follow.
    if (remaining % 2 == 1) {
        identity += "\xE2\x83\x90";  // U+20D0, three bytes
        remaining -= 3;
    }
    for (; remaining > 0; remaining -= 2) identity += "\xCC\x81";  // U+0301, two bytes
    return TrustedActivationCanonical::data(bootstrapMarker(identity));
}

TEST(TrustedActivationLockBoundary, BootstrapReadsRefuseEveryMarkerThatIsNotExactlyRight) {
    const std::string valid = TrustedActivationCanonical::data(bootstrapMarker());
    // Confirms that the helper hits the limit exactly; otherwise the largest-marker case below
    // would test some other size.
    ASSERT_EQ(bootstrapMarkerOfSize(16384).size(), 16384u);
    const std::string hash64(64, 'a');
    struct Case {
        const char* name;
        std::function<void(const ActivationRootFixture&)> plant;
        std::optional<TrustedUnifiedActivationError> expected;  // none: it loads
        // Set for the case that has to give the file to another user.
        bool needsRoot = false;
    };
    // The bytes are copied into the returned lambda because the arguments are temporaries that are
    // gone when the case runs.
    const auto planted = [](std::string bytes, mode_t mode = 0400) {
        return [bytes, mode](const ActivationRootFixture& f) { f.plant("BOOTSTRAP", bytes, mode); };
    };
    // The expected error shows how far a marker gets. File properties and a size outside 1 to
    // 16384 bytes give insecureLayout; text that is torn or lacks a key fails in decode; decoded
    // text with the wrong schema, hash length or spelling fails as contents; an identity that
    // breaks the identifier rule is an invalid request. The FIFO has no writer, so its refusal
    // also shows that the open does not wait for one.
    const std::vector<Case> cases{
        {"valid", planted(valid), std::nullopt},
        // The read takes a marker of the largest size; an identity that
        // fills it is one character of far more than 256 bytes, which the
        // identifier rule refuses once the marker is read.
        {"the largest marker", planted(bootstrapMarkerOfSize(16384)), invalidRequest("BOOTSTRAP authorityIdentity")},
        {"an identity of 256 bytes", planted(TrustedActivationCanonical::data(bootstrapMarker(std::string(256, 'a')))),
         std::nullopt},
        {"one byte larger than a marker", planted(std::string(16385, ' ')), insecureLayout("BOOTSTRAP")},
        {"any 64 characters as the hash",
         planted(TrustedActivationCanonical::data(bootstrapMarker("a", std::string(64, 'Z')))), std::nullopt},
        {"schema 2",
         planted(R"({"authorityIdentity":"authority-1","initialStateHash":")" + hash64 + R"(","schemaVersion":2})"),
         corruptState("BOOTSTRAP contents")},
        {"a 63-character hash",
         planted(TrustedActivationCanonical::data(bootstrapMarker("authority-1", std::string(63, 'a')))),
         corruptState("BOOTSTRAP contents")},
        {"a space after a colon",
         planted(R"({"authorityIdentity": "authority-1","initialStateHash":")" + hash64 + R"(","schemaVersion":1})"),
         corruptState("BOOTSTRAP contents")},
        {"an extra key",
         planted(R"({"authorityIdentity":"authority-1","extra":1,"initialStateHash":")" + hash64 +
                 R"(","schemaVersion":1})"),
         corruptState("BOOTSTRAP contents")},
        {"a trailing newline", planted(valid + "\n"), corruptState("BOOTSTRAP contents")},
        {"keys in another order",
         planted(R"({"initialStateHash":")" + hash64 + R"(","authorityIdentity":"authority-1","schemaVersion":1})"),
         corruptState("BOOTSTRAP contents")},
        // The hash may hold any 64 characters, a slash among them, but never
        // a slash written with a backslash.
        {"an escaped slash",
         planted(R"({"authorityIdentity":"authority-1","initialStateHash":"\/)" + std::string(63, 'a') +
                 R"(","schemaVersion":1})"),
         corruptState("BOOTSTRAP contents")},
        {"an unescaped slash in the hash",
         planted(TrustedActivationCanonical::data(bootstrapMarker("authority-1", "/" + std::string(63, 'a')))),
         std::nullopt},
        {"torn", planted(valid.substr(0, valid.size() / 2)), corruptState("BOOTSTRAP decode")},
        {"a missing key", planted(R"({"schemaVersion":1})"), corruptState("BOOTSTRAP decode")},
        {"an identity with a slash", planted(TrustedActivationCanonical::data(bootstrapMarker("a/b"))),
         invalidRequest("BOOTSTRAP authorityIdentity")},
        {"empty", planted(""), insecureLayout("BOOTSTRAP")},
        {"mode 0600", planted(valid, 0600), insecureLayout("BOOTSTRAP")},
        {"mode 0440", planted(valid, 0440), insecureLayout("BOOTSTRAP")},
        {"a second link",
         [&](const ActivationRootFixture& f) {
             f.plant("BOOTSTRAP", valid, 0400);
             ::link((f / "BOOTSTRAP").c_str(), (f.tree() / "second").c_str());
         },
         insecureLayout("BOOTSTRAP")},
        {"a symbolic link",
         [&](const ActivationRootFixture& f) {
             // The target is a sound marker with the right mode, so the link itself is the one
             // thing to refuse, and that happens at the open.
             test_support::writeFile(f.tree() / "target", valid, 0400);
             fs::create_symlink(f.tree() / "target", f / "BOOTSTRAP");
         },
         corruptState("open BOOTSTRAP")},
        {"a FIFO", [](const ActivationRootFixture& f) { ::mkfifo((f / "BOOTSTRAP").c_str(), 0400); },
         insecureLayout("BOOTSTRAP")},
        {"a user attribute",
         [&](const ActivationRootFixture& f) {
             // Setting a user attribute needs write permission on the file, so it starts at 0600.
             // The mode then goes to 0400 to leave the attribute as the only difference from a
             // valid marker.
             f.plant("BOOTSTRAP", valid, 0600);
             test_support::setAttribute(f / "BOOTSTRAP", "user.note", "x");
             ::chmod((f / "BOOTSTRAP").c_str(), 0400);
         },
         insecureLayout("BOOTSTRAP xattrs")},
        {"an extended ACL",
         [&](const ActivationRootFixture& f) {
             f.plant("BOOTSTRAP", valid, 0400);
             ASSERT_EQ(addSilentExtendedAcl(f / "BOOTSTRAP"), 0);
         },
         insecureLayout("BOOTSTRAP ACL")},
        {"the nodump flag",
         [&](const ActivationRootFixture& f) {
             f.plant("BOOTSTRAP", valid, 0400);
             ASSERT_EQ(addInodeFlag(f / "BOOTSTRAP", FS_NODUMP_FL), 0);
         },
         insecureLayout("BOOTSTRAP flags")},
        {"a foreign owner",
         [&](const ActivationRootFixture& f) {
             f.plant("BOOTSTRAP", valid, 0400);
             ASSERT_EQ(::chown((f / "BOOTSTRAP").c_str(), 4242, 4242), 0);
         },
         insecureLayout("BOOTSTRAP"), true},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !test_support::runningAsRoot()) continue;  // chown to another user needs CAP_CHOWN
        ActivationRootFixture fixture;
        const auto store = fixture.open();
        // Planted after the store has opened, so the load is what judges the file.
        c.plant(fixture);
        SCOPED_TRACE(c.name);
        if (!c.expected) {
            const auto loaded = store->loadBootstrapMarker();
            ASSERT_TRUE(loaded);
            // The snapshot holds the whole file, not just the decoded fields.
            EXPECT_EQ(loaded->snapshot().bytes().size(), fs::file_size(fixture / "BOOTSTRAP"));
        } else {
            expectActivationError([&] { store->loadBootstrapMarker(); }, *c.expected);
        }
    }

    ActivationRootFixture empty;
    // An absent marker is an ordinary empty result, not an error.
    EXPECT_FALSE(empty.open()->loadBootstrapMarker());
}

TEST(TrustedActivationLockBoundary, ABootstrapReplacedAfterItsParseIsRefused) {
    ActivationRootFixture fixture;
    const std::string valid = TrustedActivationCanonical::data(bootstrapMarker());
    auto configuration = fixture.configuration();
    std::vector<std::string> phases;
    configuration.stateReadEffect = [&](const std::string& phase) {
        phases.push_back(phase);
        // The swap comes after a successful parse and brings back equal bytes and mode, so
        // comparing contents would not notice it. The old file is kept as "moved" and the name
        // leads to a different one.
        fs::rename(fixture / "BOOTSTRAP", fixture.tree() / "moved");
        fixture.plant("BOOTSTRAP", valid, 0400);
    };
    const auto store = fixture.open(configuration);
    fixture.plant("BOOTSTRAP", valid, 0400);
    expectActivationError([&] { store->loadBootstrapMarker(); }, corruptState("BOOTSTRAP changed after canonical parse"));
    // One entry means that the load gives up after the change and does not parse the new file.
    EXPECT_EQ(phases, std::vector<std::string>{"after parse BOOTSTRAP"});
}

// The read effect runs at each phase of the LOCK and BOOTSTRAP reads. Its own
// error, of any type, stops the read unchanged; a file changed under the read
// is the reader's own "changed during descriptor read".
TEST(TrustedActivationLockBoundary, ReadEffectsStopTheReadWithTheirOwnError) {
    // A type known to this test alone, so catching it proves that the reader neither wrapped nor
    // translated the error.
    struct HookError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    enum class Effect { throwOther, throwActivation, append };
    struct Case {
        const char* name;
        std::string leaf;
        TrustedDescriptorReadPhase phase;
        Effect effect;
        std::optional<TrustedUnifiedActivationError> expected;  // none: the HookError
    };
    const std::vector<Case> cases{
        {"LOCK, other error", "LOCK", TrustedDescriptorReadPhase::afterInitialValidation, Effect::throwOther,
         std::nullopt},
        {"LOCK, activation error", "LOCK", TrustedDescriptorReadPhase::beforePrimitiveReturn,
         Effect::throwActivation, corruptState("hook")},
        {"LOCK written during the read", "LOCK", TrustedDescriptorReadPhase::afterExactRead, Effect::append,
         corruptState("LOCK changed during descriptor read")},
        {"BOOTSTRAP, other error", "BOOTSTRAP", TrustedDescriptorReadPhase::afterExactRead, Effect::throwOther,
         std::nullopt},
        {"BOOTSTRAP, activation error", "BOOTSTRAP", TrustedDescriptorReadPhase::afterInitialValidation,
         Effect::throwActivation, corruptState("hook")},
        {"BOOTSTRAP written during the read", "BOOTSTRAP", TrustedDescriptorReadPhase::afterExactRead,
         Effect::append, corruptState("BOOTSTRAP changed during descriptor read")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRootFixture fixture;
        fixture.plant("BOOTSTRAP", TrustedActivationCanonical::data(bootstrapMarker()), 0400);
        auto configuration = fixture.configuration();
        configuration.descriptorReadEffect = [&](const std::string& leaf, TrustedDescriptorReadPhase phase) {
            // A section reads "LOCK" before the body loads "BOOTSTRAP", and both reads come
            // through this hook, so the leaf must match as well as the phase.
            if (leaf != c.leaf || phase != c.phase) return;
            switch (c.effect) {
                case Effect::throwOther:
                    throw HookError("hook");
                case Effect::throwActivation:
                    throw TrustedUnifiedActivationError::corruptState("hook");
                case Effect::append:
                    ::chmod((fixture / c.leaf).c_str(), 0600);
                    // The marker is 0400, so it is made writable for the append and gets its mode
                    // back afterwards. With the layout right again, the added byte is what the
                    // reader has to notice, after it has already read the contents.
                    appendInPlace(fixture / c.leaf, " ");
                    ::chmod((fixture / c.leaf).c_str(), c.leaf == "LOCK" ? 0600 : 0400);
                    return;
            }
        };
        const auto store = fixture.open(configuration);
        const auto run = [&] {
            if (c.leaf == "LOCK") {
                store->locked([] {});
            } else {
                // Loading inside a section makes the failure pass through locked() too, so the
                // checks after the run cover the release for both leaves.
                store->locked([&] { store->loadBootstrapMarker(); });
            }
        };
        if (c.expected) {
            expectActivationError(run, *c.expected);
        } else {
            EXPECT_THROW(run(), HookError);
        }
        EXPECT_FALSE(store->operationLockSnapshot());
        EXPECT_TRUE(lockIsFree(fixture));
    }
}

}  // namespace
}  // namespace orvel::activation_test
