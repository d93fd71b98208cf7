/*
 * Checks how the store inspects its root directory: which names may be there, how pending leaves
 * are listed, what a leaf's recorded presence covers and how a leaf is read through an open
 * descriptor. Most tests open the store on a good root first and spoil the root afterwards, so the
 * refusal comes from the check under test and not from open. Each refusal is matched against an
 * expected error with its own context text, which tells apart checks that fail for different
 * reasons. The configuration's directoryReadProbe and writeCall hooks stand in for events the file
 * system would not produce on demand.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ActivationStoreTestSupport.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::activation_test {
namespace {

using platform::files::UniqueFd;
using trusted_core_service::TrustedActivationAtomicStateCore;

// The two names differ in their first digit, so this one sorts before kOtherPendingLeaf; the
// ordering test depends on that.
const std::string kPendingLeaf = ".pending-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string kOtherPendingLeaf = ".pending-11111111-2222-4333-8444-555555555555";

// O_NOFOLLOW makes a symbolic link fail to open instead of leading to its target, and O_NONBLOCK
// keeps a FIFO from blocking the test. A failed open yields an invalid descriptor, which the
// caller has to check.
UniqueFd openLeaf(const ActivationRootFixture& fixture, const std::string& name) {
    return UniqueFd(::open((fixture / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

int setInodeFlag(const fs::path& path, int flag) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return -1;
    // FS_IOC_SETFLAGS replaces the whole set, so the new flag is added to the flags just read;
    // otherwise those already on the inode would be cleared.
    flags |= flag;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
}

TEST(TrustedActivationInventory, OnlyTheKnownEntriesPassTheRootInventory) {
    struct Case {
        const char* name;
        std::function<void(const ActivationRootFixture&)> plant;
        bool valid;
    };
    // A well-formed pending name is refused here although pendingStateNames accepts it, so pending
    // leaves must be gone before the inventory can pass. A directory is not refused for being one:
    // authorities passes and tmp does not.
    const std::vector<Case> cases{
        {"every known entry",
         [](const ActivationRootFixture& f) {
             // Every leaf holds just an x, which is no valid state, so the pass shows that the
             // inventory does not parse contents.
             for (const char* name : {"STATE", "STATE-A", "STATE-B", "SLOTTED", "BOOTSTRAP"}) f.plant(name, "x");
             fs::create_directory(f / "authorities");
         },
         true},
        {"an extra file", [](const ActivationRootFixture& f) { f.plant("STATE-C", "x"); }, false},
        {"a directory tmp", [](const ActivationRootFixture& f) { fs::create_directory(f / "tmp"); }, false},
        {"a leftover pending leaf", [](const ActivationRootFixture& f) { f.plant(kPendingLeaf, "x"); }, false},
        {"a name that differs in case", [](const ActivationRootFixture& f) { f.plant("lock", "x"); }, false},
    };
    for (const auto& c : cases) {
        ActivationRootFixture fixture;
        const auto store = fixture.open();
        c.plant(fixture);
        if (c.valid) {
            EXPECT_NO_THROW(store->validateInventory()) << c.name;
        } else {
            expectActivationError([&] { store->validateInventory(); }, insecureLayout("unexpected root entry"));
        }
    }
}

TEST(TrustedActivationInventory, ScansReportTheirOwnNameAndReadErrors) {
    struct Scan {
        const char* name;
        std::function<void(TrustedActivationAtomicStateCore&)> run;
        // The text the probe must receive, which lets a probe tell which scan is reading the
        // directory.
        std::string context;
        TrustedUnifiedActivationError nameError;
        TrustedUnifiedActivationError readError;
    };
    // The first scan takes its context from the caller and adds "read" to it for a read error. The
    // other two use fixed texts, and their probe context differs from the wording of their errors.
    const std::vector<Scan> scans{
        {"pending names", [](TrustedActivationAtomicStateCore& s) { s.pendingStateNames("pending-context"); },
         "pending-context", insecureLayout("pending-context"), insecureLayout("pending-context read")},
        {"pending presence", [](TrustedActivationAtomicStateCore& s) { s.capturePendingPresence(); },
         "activation-state-inventory", insecureLayout("STATE pending inventory name"),
         insecureLayout("STATE pending inventory read")},
        {"root inventory", [](TrustedActivationAtomicStateCore& s) { s.validateInventory(); },
         "activation-root-inventory", insecureLayout("unexpected root entry"), insecureLayout("root inventory read")},
    };
    for (const auto& scan : scans) {
        {
            ActivationRootFixture fixture;
            const auto store = fixture.open();
            // The byte 0xFF never occurs in valid UTF-8. The name also lacks the pending prefix,
            // yet both pending scans refuse it, so names are checked before they are filtered.
            fixture.plant("STATE\xFF", "x");
            expectActivationError([&] { scan.run(*store); }, scan.nameError);
        }
        // Any value the probe returns fails the read, 0 included: the scan
        // never stops early as if it had seen every entry.
        for (const int probed : {EIO, 0}) {
            ActivationRootFixture fixture;
            auto configuration = fixture.configuration();
            std::vector<std::string> contexts;
            configuration.directoryReadProbe = [&](const std::string& context) -> std::optional<int> {
                contexts.push_back(context);
                return probed;
            };
            const auto store = fixture.open(configuration);
            expectActivationError([&] { scan.run(*store); }, scan.readError);
            // Exactly one entry means that the scan ended at its first failed read without a
            // retry. The list has been filling since before open, so it also shows that opening
            // the store did not call the probe.
            EXPECT_EQ(contexts, std::vector<std::string>{scan.context}) << scan.name << " errno " << probed;
        }
    }
}

TEST(TrustedActivationInventory, MalformedPendingNamesAreLayoutErrors) {
    // In turn: upper-case hex digits, the dashes left out, nothing after the prefix, and one
    // character too many. A name with the pending prefix must match the full form or it is an
    // error; it is not skipped as a foreign file.
    for (const std::string& name : {std::string(".pending-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"),
                                   std::string(".pending-0f1e2d3c4b5a49788695a4b3c2d1e0f9"), std::string(".pending-"),
                                   kPendingLeaf + "x"}) {
        ActivationRootFixture fixture;
        const auto store = fixture.open();
        fixture.plant(name, "x");
        expectActivationError([&] { store->pendingStateNames("activation-pending-inventory"); },
                              insecureLayout("pending STATE name"));
        expectActivationError([&] { store->capturePendingPresence(); }, insecureLayout("pending STATE name"));
    }
}

TEST(TrustedActivationInventory, PendingLeavesAreListedInNameOrderWithTheirPresence) {
    ActivationRootFixture fixture;
    const auto store = fixture.open();
    // Planted in reverse name order, so a listing that merely followed creation order would fail.
    // STATE-A is there to show that names without the prefix are left out rather than refused.
    fixture.plant(kOtherPendingLeaf, "b");
    fixture.plant(kPendingLeaf, "a");
    fixture.plant("STATE-A", "x");
    EXPECT_EQ(store->pendingStateNames("ctx"), (std::vector<std::string>{kPendingLeaf, kOtherPendingLeaf}));
    const auto pending = store->capturePendingPresence();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].name, kPendingLeaf);
    EXPECT_EQ(pending[1].name, kOtherPendingLeaf);
    EXPECT_EQ(pending[0].presence.size, 1);
    EXPECT_EQ(pending[0].presence, *store->capturePresence(kPendingLeaf));
}

TEST(TrustedActivationInventory, APendingLeafThatVanishesDuringTheScanIsRefused) {
    ActivationRootFixture fixture;
    auto configuration = fixture.configuration();
    bool removed = false;
    // The leaves have to exist when the scan starts and be gone before their presence is recorded,
    // which only a hook inside the scan can arrange. Returning no value lets the directory read
    // carry on normally. The error shows that a listed name whose leaf is missing is not silently
    // dropped.
    configuration.directoryReadProbe = [&](const std::string&) -> std::optional<int> {
        if (!removed) {
            ::unlink((fixture / kPendingLeaf).c_str());
            ::unlink((fixture / kOtherPendingLeaf).c_str());
            removed = true;
        }
        return std::nullopt;
    };
    const auto store = fixture.open(configuration);
    fixture.plant(kPendingLeaf, "a");
    fixture.plant(kOtherPendingLeaf, "b");
    expectActivationError([&] { store->capturePendingPresence(); }, insecureLayout("pending STATE name"));
}

TEST(TrustedActivationInventory, PresenceRecordsLinksAndChangesButNotReads) {
    ActivationRootFixture fixture;
    const auto store = fixture.open();
    fixture.plant("STATE-B", "x");
    // The target is relative and exists, so following the link would report a regular file. The
    // mode check below therefore proves that presence describes the link itself.
    fs::create_symlink("STATE-B", fixture / "STATE-A");
    EXPECT_EQ(store->presentStateSlotNames(), (std::vector<std::string>{"STATE-A", "STATE-B"}));
    EXPECT_TRUE(S_ISLNK(store->capturePresence("STATE-A")->mode));
    // A missing leaf gives an empty result, not an error.
    EXPECT_FALSE(store->capturePresence("STATE"));
    ::unlink((fixture / "STATE-A").c_str());
    EXPECT_EQ(store->presentStateSlotNames(), std::vector<std::string>{"STATE-B"});

    const auto before = store->captureInventory();
    EXPECT_TRUE(before.lock);
    EXPECT_TRUE(before.stateB);
    EXPECT_FALSE(before.stateA);

    // Reading a slot (which may move its access time) leaves the inventory equal.
    EXPECT_EQ(test_support::readFile(fixture / "STATE-B"), "x");
    EXPECT_EQ(store->captureInventory(), before);

    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const std::vector<Change> changes{
        {"modification time",
         [&] {
             // UTIME_OMIT leaves the access time alone, so the row does not rely on a field the
             // inventory ignores.
             const timespec times[2] = {{0, UTIME_OMIT}, {12345, 6}};
             ::utimensat(AT_FDCWD, (fixture / "STATE-B").c_str(), times, 0);
         }},
        {"mode", [&] { ::chmod((fixture / "STATE-B").c_str(), 0640); }},
        {"size", [&] { fixture.plant("STATE-B", "xy"); }},
        {"a new sibling", [&] { fixture.plant(kPendingLeaf, "x"); }},
        {"a link", [&] { ::link((fixture / "STATE-B").c_str(), (fixture.tree() / "outside").c_str()); }},
    };
    for (const auto& change : changes) {
        // Taken anew for each row because the changes stay in place; against one early reference,
        // every row after the first would differ whatever it did. The hard link is made outside
        // the root, so it adds no entry there and shows only in the metadata of STATE-B.
        const auto reference = store->captureInventory();
        change.apply();
        EXPECT_NE(store->captureInventory(), reference) << change.name;
    }
}

TEST(TrustedActivationInventory, BoundedReadsCheckEachLeafAndItsName) {
    const std::string valid = "{}";
    struct Case {
        const char* name;
        std::function<void(const ActivationRootFixture&)> plant;
        std::optional<TrustedUnifiedActivationError> expected;  // none: the read succeeds
        bool needsRoot = false;
    };
    // The mode must be exactly 0600: the stricter 0400 is refused just like the looser 0640. Sizes
    // from 1 to 4194304 bytes are accepted, with the upper limit included, so 4194305 and an empty
    // leaf both fail.
    const std::vector<Case> cases{
        {"valid", [&](const ActivationRootFixture& f) { f.plant("STATE-A", valid); }, std::nullopt},
        {"largest", [&](const ActivationRootFixture& f) { f.plant("STATE-A", std::string(4194304, 'x')); },
         std::nullopt},
        {"mode 0640", [&](const ActivationRootFixture& f) { f.plant("STATE-A", valid, 0640); },
         insecureLayout("STATE-A")},
        {"mode 0400", [&](const ActivationRootFixture& f) { f.plant("STATE-A", valid, 0400); },
         insecureLayout("STATE-A")},
        {"two links",
         [&](const ActivationRootFixture& f) {
             // The second link lies outside the root, so only the link count of STATE-A gives it
             // away.
             f.plant("STATE-A", valid);
             ::link((f / "STATE-A").c_str(), (f.tree() / "second").c_str());
         },
         insecureLayout("STATE-A")},
        {"empty", [&](const ActivationRootFixture& f) { f.plant("STATE-A", ""); }, insecureLayout("STATE-A")},
        {"one byte too large", [&](const ActivationRootFixture& f) { f.plant("STATE-A", std::string(4194305, 'x')); },
         insecureLayout("STATE-A")},
        {"nodump flag",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE-A", valid);
             ASSERT_EQ(setInodeFlag(f / "STATE-A", FS_NODUMP_FL), 0);
         },
         insecureLayout("STATE-A flags")},
        {"extended ACL",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE-A", valid);
             // Linux stores an ACL as an extended attribute, yet it is reported under its own
             // context, apart from the user attribute in the next row.
             ASSERT_EQ(test_support::addExtendedAcl(f / "STATE-A"), 0);
         },
         insecureLayout("STATE-A ACL")},
        {"user attribute",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE-A", valid);
             ASSERT_EQ(test_support::setAttribute(f / "STATE-A", "user.note", "x"), 0);
         },
         insecureLayout("STATE-A xattrs")},
        {"foreign owner",
         [&](const ActivationRootFixture& f) {
             f.plant("STATE-A", valid);
             ASSERT_EQ(::chown((f / "STATE-A").c_str(), 4242, 4242), 0);
         },
         insecureLayout("STATE-A"), true},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !test_support::runningAsRoot()) continue;  // chown to another user needs CAP_CHOWN
        ActivationRootFixture fixture;
        const auto store = fixture.open();
        c.plant(fixture);
        // Opened after planting because some rows change the metadata of the leaf, and the read
        // has to see the final values.
        const UniqueFd leaf = openLeaf(fixture, "STATE-A");
        ASSERT_TRUE(leaf.valid()) << c.name;
        if (!c.expected) {
            const auto snapshot = store->descriptorBoundRead(leaf.get(), "STATE-A", 0600, 4194304);
            EXPECT_EQ(snapshot.bytes().size(), fs::file_size(fixture / "STATE-A")) << c.name;
            // Nothing touched the leaf in between, so the snapshot must still hold for the same
            // descriptor, mode and size limit.
            EXPECT_NO_THROW(store->revalidateDescriptorBoundRead(leaf.get(), snapshot, "STATE-A", 0600, 4194304));
        } else {
            expectActivationError([&] { store->descriptorBoundRead(leaf.get(), "STATE-A", 0600, 4194304); },
                                  *c.expected);
        }
    }
}

TEST(TrustedActivationInventory, ASlotReplacedUnderItsNameIsRebound) {
    ActivationRootFixture fixture;
    const auto store = fixture.open();
    fixture.plant("STATE-A", "{}");
    const UniqueFd leaf = openLeaf(fixture, "STATE-A");
    const auto snapshot = store->descriptorBoundRead(leaf.get(), "STATE-A", 0600, 4194304);
    // A same-named copy takes the name; the moved original's metadata changes
    // with the move, so the bound read's own proof may see it first.
    fs::rename(fixture / "STATE-A", fixture.tree() / "moved");
    // The new leaf has the same bytes, so comparing contents would miss the swap. The descriptor
    // still refers to the moved file, while the name now leads to another inode.
    fixture.plant("STATE-A", "{}");
    expectActivationError([&] { store->validateNamedLeafBinding(leaf.get(), snapshot.identity(), "STATE-A"); },
                          insecureLayout("STATE-A name rebound"));
    bool refused = false;
    try {
        store->revalidateDescriptorBoundRead(leaf.get(), snapshot, "STATE-A", 0600, 4194304);
    } catch (const TrustedUnifiedActivationError& error) {
        // Success leaves the flag false, and so does any other error of these two types, so the
        // test passes only for a rebound name or a detected change.
        refused = error == insecureLayout("STATE-A name rebound");
    } catch (const trusted_durability::TrustedDescriptorBoundReadError& error) {
        refused = error.errorCase() == trusted_durability::TrustedDescriptorBoundReadError::Case::changed;
    }
    EXPECT_TRUE(refused);
}

// Each fault is undone before the next is set, so every refusal has a single cause. The state
// parent is tried with a wrong mode, an attribute and an ACL, and each has its own error context.
TEST(TrustedActivationInventory, StateParentAndLockLeafChecks) {
    ActivationRootFixture fixture;
    const auto store = fixture.open();
    EXPECT_TRUE(store->captureStateParent().isDirectory());
    EXPECT_EQ(store->validateLockBoundaryLeaf().size, 0);  // an empty LOCK passes

    ::chmod(fixture.root().c_str(), 0720);
    expectActivationError([&] { store->captureStateParent(); }, insecureLayout("state parent"));
    ::chmod(fixture.root().c_str(), 0700);
    ASSERT_EQ(test_support::setAttribute(fixture.root(), "user.note", "x"), 0);
    expectActivationError([&] { store->captureStateParent(); }, insecureLayout("state parent metadata"));
    ::removexattr(fixture.root().c_str(), "user.note");

    ::chmod((fixture / "LOCK").c_str(), 0644);
    expectActivationError([&] { store->validateLockBoundaryLeaf(); }, insecureLayout("LOCK"));
    ::chmod((fixture / "LOCK").c_str(), 0600);
    // Growing the file with truncate is enough because the boundary is about size: 16384 bytes
    // pass and 16385 do not. Unlike a state slot, LOCK may also be empty.
    ASSERT_EQ(::truncate((fixture / "LOCK").c_str(), 16384), 0);
    EXPECT_NO_THROW(store->validateLockBoundaryLeaf());
    ASSERT_EQ(::truncate((fixture / "LOCK").c_str(), 16385), 0);
    expectActivationError([&] { store->validateLockBoundaryLeaf(); }, insecureLayout("LOCK"));

    // Last: an ACL whose user entry cannot search the root.
    ASSERT_EQ(test_support::addExtendedAcl(fixture.root()), 0);
    expectActivationError([&] { store->captureStateParent(); }, insecureLayout("state parent ACL"));
}

TEST(TrustedActivationInventory, WriteAllStopsAtTheFirstShortCall) {
    ActivationRootFixture fixture;
    auto configuration = fixture.configuration();
    std::vector<ssize_t> answers;
    std::string written;
    configuration.writeCall = [&](int, const void* buffer, std::size_t count) -> ssize_t {
        // With no scripted answers left, each call accepts a single byte, so writing "abc" takes
        // three calls and each must continue where the last one stopped.
        if (answers.empty()) {
            // One byte at a time.
            written.append(static_cast<const char*>(buffer), 1);
            return count > 0 ? 1 : 0;
        }
        const ssize_t answer = answers.front();
        answers.erase(answers.begin());
        // An interrupted call is the mildest failure a write can report, and the loop below shows
        // that even this one is not retried.
        if (answer < 0) errno = EINTR;
        if (answer > 0) written.append(static_cast<const char*>(buffer), static_cast<std::size_t>(answer));
        return answer;
    };
    const auto store = fixture.open(configuration);
    // The descriptor is invalid on purpose: the write can succeed only if the bytes go through the
    // hook.
    store->writeAll(-1, "abc", "STATE");
    EXPECT_EQ(written, "abc");
    // The hook appends a byte even when asked for zero, so unchanged text proves that empty input
    // makes no call at all.
    store->writeAll(-1, "", "STATE");
    EXPECT_EQ(written, "abc");

    for (const ssize_t failing : {ssize_t{0}, ssize_t{-1}}) {
        written.clear();
        // The first call takes "ab" and the second fails. A partial count is carried on from,
        // while zero or a negative answer ends the write. A third call would find the queue empty
        // and append "c", so the text "ab" shows that none was made.
        answers = {2, failing};
        expectActivationError([&] { store->writeAll(-1, "abcd", "SLOTTED"); }, corruptState("write SLOTTED"));
        EXPECT_EQ(written, "ab");
        EXPECT_TRUE(answers.empty());
    }
}

}  // namespace
}  // namespace orvel::activation_test
