#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TestSupport/KernelMountCalls.hpp"
#include "TestSupport/WorkerDriveMount.hpp"

namespace orvel::file_provider {
namespace {

using sync_model::DaemonRequest;
using sync_model::testing::ContentWorkerRequest;
using platform::file_provider::fuse::testing::eventually;
using platform::file_provider::fuse::testing::namesIn;
using platform::file_provider::fuse::testing::settle;
using platform::file_provider::fuse::testing::shell;
using platform::file_provider::fuse::testing::shellQuoted;
using platform::file_provider::fuse::testing::slurp;
using platform::file_provider::fuse::testing::waitForUpload;
using platform::file_provider::fuse::testing::writeAndSync;
using testing::WorkerDriveMount;

const std::string root(sync_model::ContentItem::rootContainerIdentifier);
const std::string workingSet(sync_model::ContentItem::workingSetContainerIdentifier);

int errnoOf(int result) { return result == 0 ? 0 : errno; }

std::string decoded(const std::string& base64) {
    const auto bytes = platform::encoding::tryBase64Decode(base64);
    return bytes ? platform::crypto::toString(*bytes) : "<not base64>";
}

// One worker request as a line of its method's key fields.
std::string describe(const ContentWorkerRequest& request) {
    if (const auto* r = request.as<DaemonRequest::ContentEnumerate>()) {
        return "enumerate " + r->container + (r->page ? " page" : "");
    }
    if (const auto* r = request.as<DaemonRequest::ContentChangesSince>()) {
        return "changesSince \"" + r->since + "\"";
    }
    if (const auto* r = request.as<DaemonRequest::ContentFetch>()) {
        return "fetch " + r->id + " " + r->version;
    }
    if (const auto* r = request.as<DaemonRequest::ContentCreate>()) {
        return "create " + r->parent + " " + r->parentBaseVersion.value_or("-") + " " + r->filename + " " +
               r->logicalID.value_or("-") + (r->isDirectory ? " folder" : " file \"" + decoded(r->bytesBase64) + "\"");
    }
    if (const auto* r = request.as<DaemonRequest::ContentModify>()) {
        return "modify " + r->id + " " + r->baseVersion + " \"" + decoded(r->bytesBase64) + "\"";
    }
    if (const auto* r = request.as<DaemonRequest::ContentRename>()) {
        return "rename " + r->id + " " + r->baseVersion + " " + r->newParent + " " + r->newFilename;
    }
    if (const auto* r = request.as<DaemonRequest::ContentDelete>()) {
        return "delete " + r->id + " " + r->baseVersion + " " + r->historicalBaseVersion.value_or("-") +
               (r->recursive ? " recursive" : " single");
    }
    return request.method.empty() ? request.line : request.method;
}

std::vector<std::string> describeAll(const std::vector<ContentWorkerRequest>& requests) {
    std::vector<std::string> lines;
    for (const auto& request : requests) {
        lines.push_back(describe(request));
    }
    return lines;
}

// The kernel drives the real extension over the content test worker: each
// step is plain POSIX calls on the mount, then, once the drive's queue has
// sent what it holds, the worker's tree and exactly the requests it
// received. Needs root, /dev/fuse and fusermount3.
TEST(WorkerDriveMountTest, KernelCallsBecomeTheWorkersRequestsAndChanges) {
    if (const auto reason = WorkerDriveMount::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    WorkerDriveMount drive;
    auto& worker = drive.worker();
    const std::string a = worker.addFile(root, "a.txt", "alpha");
    const std::string docs = worker.addFolder(root, "docs");
    const std::string b = worker.addFile(docs, "b.txt", "bravo");
    const auto versionOf = [&](const std::string& id) { return worker.item(id).value().version; };

    ASSERT_EQ(drive.mount(), 0) << drive.standardError();
    ASSERT_TRUE(drive.isMounted());
    EXPECT_NE(drive.standardError().find("orvel-appex: content socket = " + worker.socketPath().string()),
              std::string::npos)
        << drive.standardError();
    EXPECT_EQ(describeAll(worker.requests()),
              (std::vector<std::string>{"changesSince \"\"", "enumerate " + workingSet}))
        << "the start takes the current anchor and lists the working set";

    const std::string startAnchor = worker.anchor();
    const auto m = drive.mountPoint();
    // Filled by the steps as the worker names new items.
    std::string made, folder, aVersion, bVersion;

    struct Step {
        const char* name;
        std::function<void()> act;                           // through the kernel
        std::function<std::vector<std::string>()> requests;  // what the worker then received
        std::function<void()> check;                         // the worker's tree after it
    };
    const std::vector<Step> steps = {
        {"list",
         [&] {
             EXPECT_EQ(namesIn(m), (std::set<std::string>{"a.txt", "docs"}));
             EXPECT_EQ(namesIn(m / "docs"), (std::set<std::string>{"b.txt"}));
             EXPECT_EQ(std::filesystem::file_size(m / "docs" / "b.txt"), 5u);
         },
         // The working set listed at the start holds every folder's children.
         [&] { return std::vector<std::string>{}; }, [] {}},
        {"read",
         [&] { EXPECT_EQ(slurp(m / "a.txt"), "alpha"); },
         [&] { return std::vector<std::string>{"fetch " + a + " " + versionOf(a)}; }, [] {}},
        {"overwrite an existing file",
         [&] {
             aVersion = versionOf(a);
             ASSERT_EQ(writeAndSync(m / "a.txt", "alpha two", O_WRONLY | O_TRUNC), 0);
             EXPECT_EQ(waitForUpload(m / "a.txt"), "uploaded");
             EXPECT_EQ(slurp(m / "a.txt"), "alpha two");
         },
         [&] { return std::vector<std::string>{"modify " + a + " " + aVersion + " \"alpha two\""}; },
         [&] {
             EXPECT_EQ(worker.contents(a), "alpha two");
             EXPECT_NE(versionOf(a), aVersion);
         }},
        {"create a file",
         [&] {
             ASSERT_EQ(writeAndSync(m / "new.txt", "fresh", O_WRONLY | O_CREAT | O_EXCL), 0);
             EXPECT_EQ(waitForUpload(m / "new.txt"), "uploaded");
             made = worker.find(root, "new.txt").value_or("");
         },
         [&] { return std::vector<std::string>{"create " + root + " - new.txt " + made + " file \"fresh\""}; },
         [&] {
             EXPECT_TRUE(sync_model::FileProviderStableIdentifier::isItem(made)) << made;
             EXPECT_EQ(worker.contents(made), "fresh");
             EXPECT_EQ(slurp(m / "new.txt"), "fresh");
         }},
        {"make a folder",
         [&] {
             ASSERT_EQ(errnoOf(::mkdir((m / "made").c_str(), 0755)), 0);
             EXPECT_EQ(waitForUpload(m / "made"), "uploaded");
             folder = worker.find(root, "made").value_or("");
         },
         [&] { return std::vector<std::string>{"create " + root + " - made " + folder + " folder"}; },
         [&] {
             ASSERT_TRUE(worker.item(folder));
             EXPECT_TRUE(worker.item(folder)->isDirectory);
             EXPECT_TRUE(namesIn(m / "made").empty());
         }},
        {"rename and move",
         [&] {
             aVersion = versionOf(made);
             ASSERT_EQ(errnoOf(::rename((m / "new.txt").c_str(), (m / "made" / "moved.txt").c_str())), 0);
         },
         [&] { return std::vector<std::string>{"rename " + made + " " + aVersion + " " + folder + " moved.txt"}; },
         [&] {
             EXPECT_EQ(worker.findPath("made/moved.txt"), made);
             EXPECT_FALSE(worker.find(root, "new.txt"));
             EXPECT_EQ(namesIn(m / "made"), (std::set<std::string>{"moved.txt"}));
             EXPECT_EQ(slurp(m / "made" / "moved.txt"), "fresh");
         }},
        {"rename onto an existing file",
         [&] {
             aVersion = versionOf(a);
             bVersion = versionOf(b);
             ASSERT_EQ(errnoOf(::rename((m / "a.txt").c_str(), (m / "docs" / "b.txt").c_str())), 0);
         },
         [&] {
             return std::vector<std::string>{"delete " + b + " " + bVersion + " - single",
                                             "rename " + a + " " + aVersion + " " + docs + " b.txt"};
         },
         [&] {
             EXPECT_FALSE(worker.item(b)) << "the file replaced is deleted";
             EXPECT_EQ(worker.findPath("docs/b.txt"), a);
             EXPECT_EQ(worker.contents(a), "alpha two");
             EXPECT_EQ(namesIn(m), (std::set<std::string>{"docs", "made"}));
             EXPECT_EQ(slurp(m / "docs" / "b.txt"), "alpha two");
         }},
        {"unlink",
         [&] {
             aVersion = versionOf(made);
             ASSERT_EQ(errnoOf(::unlink((m / "made" / "moved.txt").c_str())), 0);
         },
         [&] { return std::vector<std::string>{"delete " + made + " " + aVersion + " - single"}; },
         [&] {
             EXPECT_FALSE(worker.item(made));
             EXPECT_TRUE(namesIn(m / "made").empty());
             EXPECT_TRUE(worker.item(folder));
         }},
        {"remove the emptied folder",
         [&] {
             aVersion = versionOf(folder);
             ASSERT_EQ(errnoOf(::rmdir((m / "made").c_str())), 0);
         },
         [&] { return std::vector<std::string>{"delete " + folder + " " + aVersion + " - single"}; },
         [&] {
             EXPECT_FALSE(worker.item(folder));
             EXPECT_EQ(namesIn(m), (std::set<std::string>{"docs"}));
         }},
        {"a change from elsewhere, after the working-set signal",
         [&] {
             // Same length, so only dropped pages, not a new size, show it.
             EXPECT_EQ(slurp(m / "docs" / "b.txt"), "alpha two");
             worker.writeFile(a, "alpha 2nd");
             auto signalled = drive.filesystem().signalWorkingSet();
             ASSERT_EQ(signalled.error, 0);
             drive.fuseMount().invalidate(signalled.value);
             EXPECT_EQ(slurp(m / "docs" / "b.txt"), "alpha 2nd");
         },
         [&] {
             return std::vector<std::string>{"changesSince \"" + startAnchor + "\"",
                                             "fetch " + a + " " + versionOf(a)};
         },
         [] {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        worker.clearRequests();
        step.act();
        ASSERT_TRUE(settle(drive.filesystem()));
        EXPECT_EQ(describeAll(worker.requests()), step.requests());
        step.check();
        EXPECT_FALSE(drive.refreshRequested()) << "no refresh after a change the worker took";
    }

    // A conflict: the worker's copy changed behind the mount, so the write
    // at the cached version is refused: the file's state says so, the
    // worker's copy stays, the local one too, an authoritative refresh is
    // asked for, and the refused modification is not sent again.
    const std::string cached = versionOf(a);
    worker.writeFile(a, "theirs");
    worker.clearRequests();
    EXPECT_EQ(writeAndSync(m / "docs" / "b.txt", "mine", O_WRONLY | O_TRUNC), 0);
    const auto state = waitForUpload(m / "docs" / "b.txt");
    EXPECT_TRUE(state.starts_with("failed: Orvel sync conflict: ")) << state;
    ASSERT_TRUE(settle(drive.filesystem()));
    EXPECT_EQ(worker.contents(a), "theirs");
    EXPECT_EQ(slurp(m / "docs" / "b.txt"), "mine");
    EXPECT_TRUE(drive.refreshRequested());
    EXPECT_EQ(describeAll(worker.requests()), std::vector<std::string>{"modify " + a + " " + cached + " \"mine\""});

    drive.unmount();
    EXPECT_FALSE(drive.isMounted());
}

// What the host or the extension refuses before any worker call reaches the
// program as its errno, with the extension's own refusal texts read by the
// host: the worker hears nothing, its tree stays as it was and no refresh is
// asked for. Needs root, /dev/fuse and fusermount3.
TEST(WorkerDriveMountTest, RefusalsBeforeTheWorkerReachTheProgramAsTheirErrno) {
    if (const auto reason = WorkerDriveMount::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    WorkerDriveMount drive;
    auto& worker = drive.worker();
    worker.addFile(root, "a.txt", "alpha");
    const std::string docs = worker.addFolder(root, "docs");
    worker.addFile(docs, "b.txt", "bravo");
    ASSERT_EQ(drive.mount(), 0) << drive.standardError();
    const auto m = drive.mountPoint();
    // Listed once, so that only the refused calls could reach the worker.
    ASSERT_EQ(namesIn(m), (std::set<std::string>{"a.txt", "docs"}));
    ASSERT_EQ(namesIn(m / "docs"), (std::set<std::string>{"b.txt"}));
    const auto before = worker.allItems();

    struct Case {
        const char* name;
        std::function<int()> call;  // the errno the program sees
        int expected;
    };
    const std::vector<Case> cases = {
        {"a folder with an excluded name", [&] { return errnoOf(::mkdir((m / "node_modules").c_str(), 0755)); },
         EPERM},
        {"a file with an excluded name",
         [&] { return writeAndSync(m / "docs" / ".git", "x", O_WRONLY | O_CREAT | O_EXCL); }, EPERM},
        {"a name that is not UTF-8", [&] { return errnoOf(::mkdir((m / "bad\xff").c_str(), 0755)); }, EINVAL},
        {"a folder that is not empty", [&] { return errnoOf(::rmdir((m / "docs").c_str())); }, ENOTEMPTY},
        {"a file that is not there", [&] { return errnoOf(::unlink((m / "nothing.txt").c_str())); }, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        worker.clearRequests();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(describeAll(worker.requests()), std::vector<std::string>{});
        EXPECT_EQ(worker.allItems(), before);
        EXPECT_FALSE(drive.refreshRequested());
    }
    drive.unmount();
    EXPECT_FALSE(drive.isMounted());
}

// While the worker is slow to hand over one file's bytes, the program
// reading that file waits, and the rest of the drive answers as before:
// other files open and read, folders list, new files and folders are made
// and moved, however many other programs wait to read the same file. They
// wait for the same bytes, which are fetched once, and every read then gets
// them. Needs root, /dev/fuse and fusermount3.
TEST(WorkerDriveMountTest, WhileOneFilesBytesAreFetchedTheRestOfTheDriveAnswers) {
    if (const auto reason = WorkerDriveMount::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    WorkerDriveMount::Options options;
    // Past this, a fetch still held fails the read, and the test with it.
    options.callTimeout = std::chrono::milliseconds(20'000);
    WorkerDriveMount drive(options);
    auto& worker = drive.worker();
    worker.addFile(root, "slow.txt", "slow bytes");
    worker.addFile(root, "b.txt", "bravo");
    ASSERT_EQ(drive.mount(), 0) << drive.standardError();
    const auto m = drive.mountPoint();
    ASSERT_EQ(slurp(m / "b.txt"), "bravo");

    worker.clearRequests();
    worker.holdAnswers("content.fetch");
    std::atomic<bool> read{false};
    std::string bytes;
    std::thread reader([&] {
        bytes = slurp(m / "slow.txt");
        read = true;
    });
    ASSERT_TRUE(eventually([&] { return !worker.requests("content.fetch").empty(); }));
    // More programs reading the file meanwhile than the drive keeps
    // threads for at the start; time for them to reach the drive before the
    // shell's (ones that come later find the bytes fetched, and the checks
    // below hold all the same).
    std::vector<std::string> again(24);
    std::vector<std::thread> others;
    for (auto& got : again) others.emplace_back([&got, &m] { got = slurp(m / "slow.txt"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(shell("cd " + shellQuoted(m) +
                    " && ls -l >/dev/null && cat b.txt >/dev/null && cp b.txt c.txt && mkdir d && mv c.txt d/ &&"
                    " stat d/c.txt >/dev/null && test ! -e nothing.txt"),
              0);
    EXPECT_EQ(slurp(m / "d" / "c.txt"), "bravo");
    EXPECT_FALSE(read) << "the fetch is still held";
    worker.releaseAnswers();
    reader.join();
    for (auto& other : others) other.join();
    EXPECT_EQ(bytes, "slow bytes");
    for (const auto& got : again) EXPECT_EQ(got, "slow bytes");
    EXPECT_EQ(worker.requests("content.fetch").size(), 1u);
    EXPECT_TRUE(settle(drive.filesystem()));
    EXPECT_TRUE(worker.findPath("d/c.txt"));
    drive.unmount();
}

// A file emptied and written while a program waits for its bytes ends with
// what was written: the bytes fetched late never take its place. The
// program that waited reads the written bytes, as it would on a local
// folder. Needs root, /dev/fuse and fusermount3.
TEST(WorkerDriveMountTest, AFileRewrittenWhileItsBytesAreFetchedKeepsWhatWasWritten) {
    if (const auto reason = WorkerDriveMount::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    WorkerDriveMount drive;
    auto& worker = drive.worker();
    const auto file = worker.addFile(root, "slow.txt", "slow bytes");
    ASSERT_EQ(drive.mount(), 0) << drive.standardError();
    const auto m = drive.mountPoint();
    ASSERT_EQ(namesIn(m), (std::set<std::string>{"slow.txt"}));

    worker.holdAnswers("content.fetch");
    std::string bytes;
    std::thread reader([&] { bytes = slurp(m / "slow.txt"); });
    ASSERT_TRUE(eventually([&] { return !worker.requests("content.fetch").empty(); }));
    EXPECT_EQ(shell("cd " + shellQuoted(m) + " && echo mine > slow.txt"), 0);
    worker.releaseAnswers();
    reader.join();
    EXPECT_EQ(bytes, "mine\n");
    EXPECT_EQ(waitForUpload(m / "slow.txt"), "uploaded");
    EXPECT_EQ(slurp(m / "slow.txt"), "mine\n");
    EXPECT_EQ(worker.contents(file), "mine\n");
    drive.unmount();
}

// A program opening a file whose fetch another program's open is waiting
// for, when that fetch fails (here the worker holds its answer past the
// call's time limit), gets the failure too, without a fetch of its own; a
// later open fetches again. Needs root, /dev/fuse and fusermount3.
TEST(WorkerDriveMountTest, OpensWaitingForAFetchThatFailsGetItsFailure) {
    if (const auto reason = WorkerDriveMount::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    WorkerDriveMount::Options options;
    options.callTimeout = std::chrono::milliseconds(5'000);
    WorkerDriveMount drive(options);
    auto& worker = drive.worker();
    worker.addFile(root, "slow.txt", "slow bytes");
    ASSERT_EQ(drive.mount(), 0) << drive.standardError();
    const auto m = drive.mountPoint();
    ASSERT_EQ(namesIn(m), (std::set<std::string>{"slow.txt"}));
    const auto openErrno = [&] {
        const int descriptor = ::open((m / "slow.txt").c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return errno;
        ::close(descriptor);
        return 0;
    };

    worker.holdAnswers("content.fetch", 2);
    int first = -1;
    int second = -1;
    std::thread reader([&] { first = openErrno(); });
    ASSERT_TRUE(eventually([&] { return !worker.requests("content.fetch").empty(); }));
    std::thread waiter([&] { second = openErrno(); });
    reader.join();
    waiter.join();
    EXPECT_EQ(first, EIO);
    EXPECT_EQ(second, EIO);
    EXPECT_EQ(worker.requests("content.fetch").size(), 1u);
    worker.releaseAnswers();
    worker.clearRequests();
    EXPECT_EQ(slurp(m / "slow.txt"), "slow bytes");
    EXPECT_EQ(worker.requests("content.fetch").size(), 1u);
    drive.unmount();
}




// A folder made elsewhere, which the drive has heard of but not listed, is
// listed in pages while the worker's tree moves on between them: the worker
// refuses the later page, and the listing starts again from its first page,
// so the program that listed gets the whole folder instead of an
// input/output error. The tree moves on by a change made elsewhere, or by
// this drive's own uploads, which a user copying files in keeps making:
// those wait while the listing starts again. Needs root, /dev/fuse and
// fusermount3.
TEST(WorkerDriveMountTest, AListingWhoseTreeMovesOnBetweenItsPagesStartsAgain) {
    if (const auto reason = WorkerDriveMount::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    for (const bool uploading : {false, true}) {
        SCOPED_TRACE(uploading ? "the drive's own uploads" : "a change elsewhere");
        WorkerDriveMount drive;
        auto& worker = drive.worker();
        worker.setPageSize(2);
        ASSERT_EQ(drive.mount(), 0) << drive.standardError();
        const auto m = drive.mountPoint();
        ASSERT_EQ(shell("mkdir " + shellQuoted(m / "in")), 0);
        ASSERT_EQ(waitForUpload(m / "in"), "uploaded");
        const auto folder = worker.addFolder(root, "many");
        std::set<std::string> names;
        // Pages enough for a copy to move the tree on within each listing.
        for (int i = 0; i < 40; ++i) {
            names.insert("f" + std::to_string(i) + ".txt");
            worker.addFile(folder, "f" + std::to_string(i) + ".txt", "x");
        }
        auto signalled = drive.filesystem().signalWorkingSet();
        ASSERT_EQ(signalled.error, 0);
        drive.fuseMount().invalidate(signalled.value);

        // Files copied in, one after another, for as long as the listing
        // runs (a few hundred at most, which the drive sends at once after).
        std::atomic<bool> copying{uploading};
        int copied = 0;
        std::thread copier([&] {
            while (copying && copied < 400) {
                std::ofstream(m / "in" / ("c" + std::to_string(copied++))) << "copied";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::thread lister;
        // Whatever the checks below find, both end before the drive does.
        const auto endThreads = [&] {
            worker.releaseAnswers();
            copying = false;
            if (lister.joinable()) lister.join();
            if (copier.joinable()) copier.join();
        };
        struct AtEnd {
            std::function<void()> run;
            ~AtEnd() { run(); }
        } const ending{endThreads};
        if (uploading) {
            ASSERT_TRUE(eventually([&] { return worker.children(*worker.find(root, "in")).size() >= 3; }));
        }

        worker.clearRequests();
        worker.holdAnswers("content.enumerate");
        int listed = -1;
        const auto out = drive.folder() / "listing.txt";
        lister = std::thread([&] { listed = shell("ls " + shellQuoted(m / "many") + " > " + shellQuoted(out)); });
        ASSERT_TRUE(eventually([&] { return !worker.requests("content.enumerate").empty(); }));
        // The first page is made; the tree moves on before it is answered.
        const auto revision = worker.revision();
        if (uploading) {
            ASSERT_TRUE(eventually([&] { return worker.revision() > revision; }));
        } else {
            worker.addFile(root, "elsewhere.txt", "e");
        }
        worker.releaseAnswers();
        lister.join();
        EXPECT_EQ(listed, 0);
        std::set<std::string> shown;
        std::ifstream listing(out);
        for (std::string line; std::getline(listing, line);) shown.insert(line);
        EXPECT_EQ(shown, names);
        // It started again from its first page.
        const auto all = describeAll(worker.requests("content.enumerate"));
        EXPECT_GE(std::count(all.begin(), all.end(), "enumerate " + folder), 2) << ::testing::PrintToString(all);

        endThreads();
        EXPECT_TRUE(settle(drive.filesystem()));
        if (uploading) {
            EXPECT_EQ(worker.children(*worker.find(root, "in")).size(), static_cast<std::size_t>(copied));
        }
        drive.unmount();
    }
}

}  // namespace
}  // namespace orvel::file_provider
