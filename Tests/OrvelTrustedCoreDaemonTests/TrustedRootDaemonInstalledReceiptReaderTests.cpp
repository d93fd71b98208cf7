/*
 * Runs the installed receipt reader against real directory trees and checks how each read ends.
 * Tables pair a preparation of the tree with the outcome expected of it, which outcomeOf writes as
 * a short string. The configuration carries an effect that the reader calls at fixed points of a
 * read, the seams, and the tests use it to change the tree or to throw while the read is under
 * way. The local tests point the reader at a root owned by the current user; the production tests
 * keep the fixed path and owner and supply a system root under which that path is looked up.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>

#include "OrvelTrustedCoreDaemonTests/InstalledReceiptTestSupport.hpp"
#include "orvel-trusted-core/TrustedRootDaemonInstalledReceiptReader.hpp"

namespace orvel::orvel_trusted_core::installed_receipt_reader_tests {

using namespace installed_receipt_test_support;
using Reader = TrustedRootDaemonInstalledReceiptReader;
using Seam = TrustedRootDaemonReceiptReadSeam;
using Configuration = TrustedRootDaemonReceiptReaderConfiguration;
using Phase = TrustedDescriptorReadPhase;

// Derived from nothing, so no handler for the reader's own error types can catch it by accident.
// outcomeOf sees it only if it came through the read unchanged.
struct SeamFailure {};

// How one read ended: "ok:<build>", "invalid", "changed" (the revalidation's
// own error), "effect" (the effect's own error) or "other".
std::string outcomeOf(const Configuration& configuration, const TrustedRootDaemonMachine& machine = {}) {
    try {
        // The build is part of a success, so a row expecting "ok:4242" also fails when the read
        // succeeds with some other build.
        return "ok:" + Reader::read(configuration, machine, kTeam, kBundle, kDestination, kPrefix).build;
    } catch (const TrustedRootDaemonBuildReceiptError&) {
        return "invalid";
    } catch (const trusted_durability::TrustedDescriptorBoundReadError& error) {
        // Only the case `changed` has a word of its own. Another kind of bound read error becomes
        // "other", which no row expects, so it fails the row instead of passing for a refusal.
        return error.errorCase() == trusted_durability::TrustedDescriptorBoundReadError::Case::changed ? "changed"
                                                                                                        : "other";
    } catch (const SeamFailure&) {
        return "effect";
    } catch (...) {
        return "other";
    }
}

// Writes one byte at offset 3 through an open without O_TRUNC, so the file keeps its inode and its
// length. Identity and size do not give the change away; what is left to notice is the content and
// the times that the write moves.
void changeInPlace(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const char byte = '~';
    ASSERT_EQ(::pwrite(fd, &byte, 1, 3), 1);
    ::close(fd);
}

// The counterpart of changeInPlace: the same bytes under another inode. The copy is made in the
// same directory, so the rename stays within one filesystem and swaps the name in a single step.
// The name is never missing, and a refusal cannot come from a failed lookup.
void replaceByCopy(const fs::path& file) {
    const std::string text = test_support::readFile(file);
    const fs::path fresh = file.parent_path() / "fresh";
    writeReceipt(fresh, text);
    ASSERT_EQ(::rename(fresh.c_str(), file.c_str()), 0);
}

// In the order in which a complete read reaches them. Two tests compare the recorded seams with
// this list, so a seam added or moved in the reader has to be added or moved here too.
const std::vector<Seam> kAllSeams{Seam::descriptor(Phase::afterInitialValidation), Seam::descriptor(Phase::afterExactRead),
                                  Seam::descriptor(Phase::beforePrimitiveReturn), Seam::beforeStrictParse(),
                                  Seam::beforeProjection(), Seam::beforeReturn()};

// One row of LocalRootTable. The members after `expected` default to a read of the plain root with
// the right owner and no effect. Rows fill them by position, hence the empty braces in front of an
// owner offset.
struct LocalCase {
    std::string name;
    std::function<void(LocalInstallRoot&)> prepare;
    std::string expected;
    // Run at every seam the read reaches; `seam` tells which.
    std::function<void(const Seam& seam, LocalInstallRoot&)> effect = {};
    // Gives the path handed to the reader when it is not simply the root. It is called after
    // `prepare` and may still add to the tree.
    std::function<fs::path(LocalInstallRoot&)> rootURL = {};
    // Added to the ids in the configuration, not to those of the directory. With 1, a test run by
    // user 1000 makes the reader expect owner 1001 and find 1000, which gives a root of the wrong
    // owner without a chown.
    std::uint32_t ownerOffset = 0;
    std::uint32_t groupOffset = 0;
};

// Acts once, at `at`.
std::function<void(const Seam&, LocalInstallRoot&)> at(const Seam& when, std::function<void(LocalInstallRoot&)> act) {
    // Both arguments are copied into the function, because it is stored in a table and called long
    // after this call has returned; a reference to a temporary seam would dangle by then.
    return [when, act](const Seam& seam, LocalInstallRoot& root) {
        if (seam == when) act(root);
    };
}

std::vector<LocalCase> localCases() {
    const auto nothing = [](LocalInstallRoot&) {};
    std::vector<LocalCase> all{
        {"valid receipt", nothing, "ok:4242"},
        {"root given with a trailing slash", nothing, "ok:4242", {},
         [](LocalInstallRoot& r) { return fs::path(r.root().string() + "/"); }},
        {"receipt missing", [](LocalInstallRoot& r) { fs::remove(r.receipt()); }, "invalid"},
        {"receipt a symbolic link",
         [](LocalInstallRoot& r) {
             // The link leads to an intact receipt in the same directory, so following it would
             // give a good read. The refusal is for the link itself.
             fs::rename(r.receipt(), r.root() / "real.json");
             fs::create_symlink("real.json", r.receipt());
         },
         "invalid"},
        {"receipt a FIFO",
         [](LocalInstallRoot& r) {
             // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is given. A reader
             // that waited there would hang this row instead of returning a refusal.
             fs::remove(r.receipt());
             ASSERT_EQ(::mkfifo(r.receipt().c_str(), 0600), 0);
         },
         "invalid"},
        {"receipt a directory",
         [](LocalInstallRoot& r) {
             // A directory can be opened read-only just like a file, so a successful open says
             // nothing yet about the type.
             fs::remove(r.receipt());
             fs::create_directory(r.receipt());
         },
         "invalid"},
        {"root a symbolic link",
         [](LocalInstallRoot& r) {
             // The root moves aside with its mode and receipt intact, and a link takes over its
             // name. Its contents are still right; only the last component of the path has become
             // a link.
             fs::rename(r.root(), r.tree.root() / "real");
             fs::create_symlink("real", r.root());
         },
         "invalid"},
        {"parent reached through a symbolic link", nothing, "invalid", {},
         [](LocalInstallRoot& r) {
             // The link leads to its own directory, so link/install is the very root that the
             // first row reads with success. O_NOFOLLOW on a whole path guards only its last
             // component; this row needs the components above it to be refused as links too.
             fs::create_symlink(".", r.tree.root() / "link");
             return r.tree.root() / "link" / "install";
         }},
        {"root mode 0755", [](LocalInstallRoot& r) { ::chmod(r.root().c_str(), 0755); }, "invalid"},
        {"root mode 0700 with the sticky bit", [](LocalInstallRoot& r) { ::chmod(r.root().c_str(), 01700); }, "invalid"},
        {"root of another owner", nothing, "invalid", {}, {}, 1, 0},
        {"root of another group", nothing, "invalid", {}, {}, 0, 1},
        {"root with the no-dump flag", [](LocalInstallRoot& r) { ASSERT_TRUE(setInodeFlags(r.root(), FS_NODUMP_FL)); },
         "invalid"},
        {"ACL on the root", [](LocalInstallRoot& r) { ASSERT_EQ(test_support::addExtendedAcl(r.root()), 0); }, "invalid"},
        {"ACL on the parent", [](LocalInstallRoot& r) { ASSERT_EQ(test_support::addExtendedAcl(r.tree.root()), 0); },
         "invalid"},
        {"ACL on the receipt", [](LocalInstallRoot& r) { ASSERT_EQ(test_support::addExtendedAcl(r.receipt()), 0); },
         "invalid"},
        {"foreign attribute on the root",
         [](LocalInstallRoot& r) { ASSERT_EQ(test_support::setAttribute(r.root(), "user.note", "x"), 0); }, "invalid"},
        {"foreign attribute on the parent",
         [](LocalInstallRoot& r) { ASSERT_EQ(test_support::setAttribute(r.tree.root(), "user.note", "x"), 0); },
         "invalid"},
        {"foreign attribute on the receipt",
         [](LocalInstallRoot& r) { ASSERT_EQ(test_support::setAttribute(r.receipt(), "user.note", "x"), 0); },
         "invalid"},
        {"parent of any mode", [](LocalInstallRoot& r) { ::chmod(r.tree.root().c_str(), 0755); }, "ok:4242"},
        {"receipt mode 0644", [](LocalInstallRoot& r) { ::chmod(r.receipt().c_str(), 0644); }, "invalid"},
        {"receipt mode 0400", [](LocalInstallRoot& r) { ::chmod(r.receipt().c_str(), 0400); }, "invalid"},
        {"receipt with two links",
         [](LocalInstallRoot& r) { ASSERT_EQ(::link(r.receipt().c_str(), (r.root() / "second").c_str()), 0); },
         "invalid"},
        {"receipt with the no-dump flag",
         [](LocalInstallRoot& r) { ASSERT_TRUE(setInodeFlags(r.receipt(), FS_NODUMP_FL)); }, "invalid"},
        {"receipt empty", [](LocalInstallRoot& r) { writeReceipt(r.receipt(), ""); }, "invalid"},
        {"receipt of exactly the limit",
         [](LocalInstallRoot& r) {
             // The limit is inclusive: a text of exactly maximumReceiptBytes is still read and
             // accepted, while one byte more, in the next row, is refused.
             writeReceipt(r.receipt(), ReceiptDraft::valid().textOfSize(Reader::maximumReceiptBytes));
         },
         "ok:4242"},
        {"receipt one byte over the limit",
         [](LocalInstallRoot& r) {
             writeReceipt(r.receipt(), ReceiptDraft::valid().textOfSize(Reader::maximumReceiptBytes + 1));
         },
         "invalid"},
        {"receipt the validator refuses",
         [](LocalInstallRoot& r) { writeReceipt(r.receipt(), ReceiptDraft::valid().text() + "\n"); }, "invalid"},
        {"root replaced after it was opened", nothing, "invalid",
         at(Seam::descriptor(Phase::afterInitialValidation),
            [](LocalInstallRoot& r) {
                // Read before the rename, which takes the receipt along with the directory.
                const std::string text = test_support::readFile(r.receipt());
                fs::rename(r.root(), r.tree.root() / "moved");
                // The new directory has the old name, mode 0700 and the same receipt text. Looked
                // at by path alone it is as good as the first; only its identity differs from that
                // of the directory already open.
                fs::create_directory(r.root());
                ::chmod(r.root().c_str(), 0700);
                writeReceipt(r.receipt(), text);
            })},
        {"receipt replaced after it was opened", nothing, "invalid",
         at(Seam::descriptor(Phase::afterExactRead), [](LocalInstallRoot& r) { replaceByCopy(r.receipt()); })},
        {"receipt replaced before the projection", nothing, "invalid",
         at(Seam::beforeProjection(), [](LocalInstallRoot& r) { replaceByCopy(r.receipt()); })},
        {"receipt gained a link before it is returned", nothing, "invalid",
         at(Seam::beforeReturn(),
            [](LocalInstallRoot& r) { ::link(r.receipt().c_str(), (r.root() / "second").c_str()); })},
    };
    // Bytes changed in place, and an effect that throws, at every seam.
    for (const Seam& seam : kAllSeams) {
        // An error at these two seams leaves the reader as it is, while at the other four it
        // becomes the plain refusal. A byte changed before the strict parse therefore ends as
        // "changed", and the same byte changed before the projection as "invalid". This holds for
        // changed content: the row above that adds a link at beforeReturn still expects "invalid".
        const bool passesOut = seam == Seam::beforeStrictParse() || seam == Seam::beforeReturn();
        all.push_back({"bytes changed in place at " + seam.description(), nothing, passesOut ? "changed" : "invalid",
                       at(seam, [](LocalInstallRoot& r) { changeInPlace(r.receipt()); })});
        // The same split for an exception the reader knows nothing about: thrown at beforeReturn
        // it arrives as SeamFailure, thrown after the exact read only as the receipt error.
        all.push_back({"effect throws at " + seam.description(), nothing, passesOut ? "effect" : "invalid",
                       at(seam, [](LocalInstallRoot&) { throw SeamFailure{}; })});
    }
    return all;
}

TEST(TrustedRootDaemonInstalledReceiptReader, LocalRootTable) {
    for (const LocalCase& c : localCases()) {
        LocalInstallRoot root;
        c.prepare(root);
        const fs::path url = c.rootURL ? c.rootURL(root) : root.root();
        // The expected owner and group are those of this process, which made the tree, and `false`
        // marks a configuration other than the production one. The effect holds `root` by
        // reference, which is sound because the tree outlives the read.
        const Configuration configuration(
            url, ::geteuid() + c.ownerOffset, ::getegid() + c.groupOffset, false,
            [&](const Seam& seam) {
                if (c.effect) c.effect(seam, root);
            });
        // Counted just before the read, so descriptors held by the tree or its preparation cancel
        // out. The comparison matters most for the refused rows, where the read is left early or
        // by an exception.
        const std::size_t before = openDescriptorCount();
        EXPECT_EQ(outcomeOf(configuration), c.expected) << c.name;
        EXPECT_EQ(openDescriptorCount(), before) << c.name << ": a descriptor stayed open";
    }
}

TEST(TrustedRootDaemonInstalledReceiptReader, CallsTheEffectAtEverySeamInOrder) {
    LocalInstallRoot root;
    std::vector<Seam> seen;
    const Configuration configuration(root.root(), ::geteuid(), ::getegid(), false,
                                      [&](const Seam& seam) { seen.push_back(seam); });
    EXPECT_EQ(outcomeOf(configuration), "ok:4242");
    // Comparing the whole sequence catches a seam that is left out, called twice or called out of
    // turn.
    EXPECT_EQ(seen, kAllSeams);
    // The default effect does nothing.
    EXPECT_EQ(outcomeOf(Configuration(root.root(), ::geteuid(), ::getegid(), false)), "ok:4242");
}

// With the production flag set, the root, owner 0, group 0 and a caller with user id 0 are all
// required. Each gate spoils one of these and keeps the other three right.
TEST(TrustedRootDaemonInstalledReceiptReader, ProductionConfigurationRefusedBeforeAnythingIsOpened) {
    ProductionInstallRoot layout;
    struct Gate {
        std::string name;
        fs::path root;
        std::uint32_t owner;
        std::uint32_t group;
        std::uint32_t user;
    };
    // The first gate names a directory that exists and holds a proper layout, so its refusal is
    // due to the path and not to a failed lookup.
    const std::vector<Gate> gates{
        {"another root", layout.installRoot(), 0, 0, 0},
        {"a root below the production root", Reader::productionRoot() / "v2", 0, 0, 0},
        {"owner 1", Reader::productionRoot(), 1, 0, 0},
        {"group 1", Reader::productionRoot(), 0, 1, 0},
        {"run by user 501", Reader::productionRoot(), 0, 0, 501},
    };
    for (const Gate& gate : gates) {
        // A count of zero shows that the read did not get as far as its first seam, the one after
        // the initial validation.
        int effects = 0;
        const Configuration configuration(gate.root, gate.owner, gate.group, true, [&](const Seam&) { ++effects; });
        const std::size_t before = openDescriptorCount();
        // The machine's second member answers which user is running, so user 501 can be played
        // without changing the ids of the process.
        EXPECT_EQ(outcomeOf(configuration, {layout.systemRoot(), [&] { return gate.user; }}), "invalid") << gate.name;
        EXPECT_EQ(effects, 0) << gate.name;
        EXPECT_EQ(openDescriptorCount(), before) << gate.name;
    }
    EXPECT_EQ(Reader::productionRoot(), fs::path("/Library/Application Support/Quillbank/Trusted/install/v1"));
    // The configuration holds the path in normal form: a trailing slash, "." and "x/.." are gone
    // from rootURL. Another spelling of the production root thus equals it, while the "v2" below
    // it in the gates remains a different path.
    EXPECT_EQ(Configuration(Reader::productionRoot().string() + "/", 0, 0, true).rootURL(), Reader::productionRoot());
    EXPECT_EQ(Configuration("/Library/Application Support/Quillbank/Trusted/./install/x/../v1", 0, 0, true).rootURL(),
              Reader::productionRoot());
}

// Path, owner and group are fixed in production, so a row here varies only the tree and the
// effect.
struct ProductionCase {
    std::string name;
    std::function<void(ProductionInstallRoot&)> prepare;
    std::string expected;
    // The preparation runs outside runAsRoot, so for such a row the test process itself has to be
    // root; being root in a user namespace comes too late.
    bool needsRealRoot = false;
    // Run, as root, at every seam the read reaches.
    std::function<void(const Seam& seam, ProductionInstallRoot&)> effect = {};
};

// "Quillbank" moved away and a proper chain with the same receipt put in its
// place, once, at `when`.
std::function<void(const Seam&, ProductionInstallRoot&)> replaceQuillbankAt(const Seam& when) {
    return [when](const Seam& seam, ProductionInstallRoot& l) {
        if (seam != when) return;
        // Saved first, because the receipt moves away together with "Quillbank".
        const std::string text = test_support::readFile(l.receipt());
        const fs::path quillbank = l.in("/Library/Application Support/Quillbank");
        fs::rename(quillbank, quillbank.parent_path() / "Quillbank.moved");
        // Outer directories come first, since create_directory makes one level at a time. The
        // modes are those of a valid layout, 0755 for "Quillbank" and 0700 below it, so the new
        // chain would pass if it were read from the start.
        for (const auto& [logical, mode] : std::vector<std::pair<std::string, mode_t>>{
                 {"/Library/Application Support/Quillbank", 0755},
                 {"/Library/Application Support/Quillbank/Trusted", 0700},
                 {"/Library/Application Support/Quillbank/Trusted/install", 0700},
                 {"/Library/Application Support/Quillbank/Trusted/install/v1", 0700}}) {
            // The umask can cut the mode a directory is created with, so chmod sets the exact one
            // afterwards.
            fs::create_directory(l.in(logical));
            ::chmod(l.in(logical).c_str(), mode);
        }
        writeReceipt(l.receipt(), text);
    };
}

std::vector<ProductionCase> productionCases() {
    return {
        {"valid layout", [](ProductionInstallRoot&) {}, "ok:4242"},
        {"v1 with mode 0755", [](ProductionInstallRoot& l) { ::chmod(l.installRoot().c_str(), 0755); }, "invalid"},
        {"Trusted with mode 0755",
         [](ProductionInstallRoot& l) { ::chmod(l.in("/Library/Application Support/Quillbank/Trusted").c_str(), 0755); },
         "invalid"},
        {"Library with mode 0700", [](ProductionInstallRoot& l) { ::chmod(l.in("/Library").c_str(), 0700); }, "invalid"},
        {"system root with a flag the table does not name",
         [](ProductionInstallRoot& l) {
             // Throws instead of using ASSERT, which would leave only this lambda and let the read
             // go on with an unprepared tree. The ASSERT_NO_THROW around `prepare` turns the
             // exception into the end of the test.
             if (!setInodeFlags(l.systemRoot(), FS_NODUMP_FL)) throw std::runtime_error("no flag");
         },
         "invalid"},
        {"install a symbolic link to a proper directory",
         [](ProductionInstallRoot& l) {
             // The link's target is the original directory with everything below it. Following the
             // link would find a valid layout, so it is the link in the middle of the chain that
             // must be refused.
             const fs::path install = l.in("/Library/Application Support/Quillbank/Trusted/install");
             fs::rename(install, install.parent_path() / "install.real");
             fs::create_symlink("install.real", install);
         },
         "invalid"},
        {"receipt a symbolic link",
         [](ProductionInstallRoot& l) {
             fs::rename(l.receipt(), l.installRoot() / "real.json");
             fs::create_symlink("real.json", l.receipt());
         },
         "invalid"},
        {"ACL on Quillbank",
         [](ProductionInstallRoot& l) {
             if (test_support::addExtendedAcl(l.in("/Library/Application Support/Quillbank")) != 0) {
                 throw std::runtime_error("no ACL");
             }
         },
         "invalid"},
        {"foreign attribute on Library",
         [](ProductionInstallRoot& l) {
             if (test_support::setAttribute(l.in("/Library"), "user.note", "x") != 0) throw std::runtime_error("no xattr");
         },
         "invalid"},
        {"receipt mode 0644", [](ProductionInstallRoot& l) { ::chmod(l.receipt().c_str(), 0644); }, "invalid"},
        {"Application Support of group 80",
         [](ProductionInstallRoot& l) { [[maybe_unused]] int r = ::chown(l.in("/Library/Application Support").c_str(), 0, 80); },
         "invalid", true},
        {"receipt immutable",
         [](ProductionInstallRoot& l) { setInodeFlags(l.receipt(), FS_IMMUTABLE_FL); }, "invalid", true},
        {"a directory of the chain replaced after it was opened", [](ProductionInstallRoot&) {}, "invalid", false,
         replaceQuillbankAt(Seam::descriptor(Phase::afterInitialValidation))},
        {"a directory of the chain replaced before the bytes are validated", [](ProductionInstallRoot&) {}, "invalid",
         false, replaceQuillbankAt(Seam::beforeStrictParse())},
    };
}

// The layout is made and changed by this process; only the read runs as
// root (in a user namespace this user's files are root's).
TEST(TrustedRootDaemonInstalledReceiptReader, ProductionWalkTable) {
    // Asked outside runAsRoot, where the answer is about the test process itself.
    const bool realRoot = ::geteuid() == 0;
    for (const ProductionCase& c : productionCases()) {
        if (c.needsRealRoot && !realRoot) continue;  // only root can set these
        ProductionInstallRoot layout;
        ASSERT_NO_THROW(c.prepare(layout)) << c.name;
        const AsRootRun run = runAsRoot([&]() -> std::string {
            std::vector<Seam> seen;
            const Configuration configuration(Reader::productionRoot(), 0, 0, true,
                                              [&](const Seam& seam) {
                                                  seen.push_back(seam);
                                                  if (c.effect) c.effect(seam, layout);
                                              });
            const std::size_t before = openDescriptorCount();
            std::string outcome = outcomeOf(configuration, {layout.systemRoot(), {}});
            // Findings are added to the answer and judged by the one comparison outside: "invalid
            // with a descriptor left open" no longer equals "invalid".
            if (openDescriptorCount() != before) outcome += " with a descriptor left open";
            // Only a complete read passes all six seams. A refused one may stop at any of them, so
            // the order is judged for successes alone.
            if (outcome.starts_with("ok") && seen != kAllSeams) outcome += " with seams out of order";
            return outcome;
        });
        // An immutable file cannot be unlinked or renamed, so the flag is cleared before the
        // layout goes out of scope, and ahead of the skip below, which leaves the test.
        setInodeFlags(layout.receipt(), 0);
        if (!run.answer) GTEST_SKIP() << run.unavailableReason;
        EXPECT_EQ(*run.answer, c.expected) << c.name;
    }
}

// A name that comes to lead elsewhere without any directory of the chain or
// the receipt changing: a proper copy mounted over a directory of the chain,
// or over the receipt, while the read runs. Only the checks that each name
// still leads to what was opened under it see it. The mount lives in a
// private mount namespace of a child.
TEST(TrustedRootDaemonInstalledReceiptReader, ProductionWalkRefusesANameMountedOver) {
    struct Row {
        std::string name;
        std::string mountedOver;  // a logical path
    };
    const std::vector<Row> rows{
        {"Quillbank", "/Library/Application Support/Quillbank"},
        {"the receipt", "/Library/Application Support/Quillbank/Trusted/install/v1/installed-state.json"},
    };
    for (const Row& row : rows) {
        ProductionInstallRoot layout;
        // The decoy: "Quillbank" and everything below it once more, beside the system root.
        const fs::path decoy = layout.tree.root() / "decoy";
        fs::path at = decoy;
        for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
                 {"Quillbank", 0755}, {"Trusted", 0700}, {"install", 0700}, {"v1", 0700}}) {
            // The first entry is the decoy directory itself, standing for "Quillbank"; the others
            // nest below it, which gives decoy/Trusted/install/v1.
            at = name == "Quillbank" ? decoy : at / name;
            fs::create_directory(at);
            ::chmod(at.c_str(), mode);
        }
        writeReceipt(at / "installed-state.json", test_support::readFile(layout.receipt()));
        const std::string quillbank = "/Library/Application Support/Quillbank";
        const fs::path target = layout.in(row.mountedOver);
        // Cuts the 38 characters of the "Quillbank" path off the row's path. For the receipt one
        // more is dropped, leaving "Trusted/install/v1/installed-state.json"; with its leading
        // slash the rest would be an absolute path, and operator/ would discard `decoy`. For
        // "Quillbank" itself nothing is left and the source is the decoy.
        const fs::path source = decoy / row.mountedOver.substr(quillbank.size() + (row.mountedOver == quillbank ? 0 : 1));

        const AsRootRun run = runAsRoot([&]() -> std::string {
            const auto child = test_support::runInCrashingChildAnswering([&]() -> std::string {
                // The new namespace starts as a copy whose mounts may still be shared with the old
                // one. Making them private, recursively from "/", keeps the bind mount below from
                // spreading out of the child.
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                    return "no mount namespace";
                }
                bool mounted = false;
                const Configuration configuration(Reader::productionRoot(), 0, 0, true, [&](const Seam& seam) {
                    // By this seam the chain and the receipt are open and the bytes have been
                    // read, so the mount changes only where the names lead from then on.
                    if (seam != Seam::beforeStrictParse()) return;
                    mounted = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
                });
                const std::string outcome = outcomeOf(configuration, {layout.systemRoot(), {}});
                // The outcome counts only if the mount took place. Without it there was nothing to
                // detect, and the answer leads to a skip rather than a verdict.
                return mounted ? outcome : "no bind mount";
            });
            // A child that crashed yields a text that is neither a reason to skip nor "invalid",
            // so the row fails and shows the status.
            return child.status == 0 ? child.text : "child ended with status " + std::to_string(child.status);
        });
        if (!run.answer) GTEST_SKIP() << run.unavailableReason;
        if (*run.answer == "no mount namespace" || *run.answer == "no bind mount") {
            GTEST_SKIP() << "needs a private mount namespace: " << *run.answer;
        }
        EXPECT_EQ(*run.answer, "invalid") << row.name;
    }
}

}  // namespace orvel::orvel_trusted_core::installed_receipt_reader_tests
