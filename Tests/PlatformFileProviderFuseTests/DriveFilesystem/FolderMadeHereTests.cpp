// A folder made here at a name the extension has: refused, it moves on to
// the next free name once the extension's folder is listed, and goes again
// there with everything the user made or moved into it.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "PlatformFileProviderFuseTests/DriveFilesystem/DriveFilesystemTesting.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

// A folder made here whose create the extension refuses (it has a folder
// of that name) goes out as "photos 2" with whatever the user did in it
// while it waited or after the refusal: a folder made in it with a file of
// its own, an item of the extension's moved in and written since, a folder
// of the extension's moved in with a file being written in it, a file
// renamed or removed in it, an item moved in and removed, a file still open
// for writing. The extension's folder is found by the listing that follows
// the refusal, or renamed onto the name while the create is out. Until the
// new create is answered all of it is pending, none failed; each change goes
// once, and the extension's folder gets none of it.
TEST_F(DriveFilesystemTest, WhatAFolderMadeHereHoldsGoesWithItWhenItMovesOn) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    enum class Comes { afterTheRefusal, renamedOntoIt };
    struct Case {
        FakeDriveExtension& extension;
        DriveFilesystem& host;
        std::uint64_t folder = 0;
        // The extension's file and folder the user may move in.
        std::string moved;
        std::string album;
        // A handle left open, and the nodes that wait for the folder.
        std::uint64_t handle = 0;
        std::vector<std::uint64_t> inodes;
    };
    const auto made = [](Case& at, std::uint64_t folder, const char* name, const char* bytes) {
        auto file = at.host.create(folder, name, O_WRONLY);
        EXPECT_TRUE(file.ok()) << name << ": " << file.error;
        EXPECT_TRUE(at.host.write(file.value.handle, 0, bytes).ok());
        EXPECT_EQ(at.host.release(file.value.handle), 0);
        return file.value.attributes.inode;
    };
    const auto opened = [](Case& at, std::uint64_t inode, const char* bytes) {
        auto file = at.host.open(inode, O_WRONLY | O_TRUNC);
        EXPECT_TRUE(file.ok()) << file.error;
        EXPECT_TRUE(at.host.write(file.value.handle, 0, bytes).ok());
        return file.value.handle;
    };
    const auto closeLater = [](Case& at) { ASSERT_EQ(at.host.release(at.handle), 0); };
    const auto movedIn = [](Case& at, const char* name) {
        const auto inode = at.host.lookup(DriveFilesystem::rootInode, name).value.inode;
        EXPECT_EQ(at.host.rename(DriveFilesystem::rootInode, name, at.folder, name), 0);
        return inode;
    };
    struct Row {
        const char* label;
        std::vector<Comes> comes;
        // What the user does in the folder while its create is out, and
        // once it has moved on, before its new create is answered.
        std::function<void(Case&)> act;
        std::function<void(Case&)> later;
        // What the extension has in the folder sent as "photos 2".
        std::function<void(Case&, const std::string& sent)> expect;
    };
    const std::vector<Comes> both = {Comes::afterTheRefusal, Comes::renamedOntoIt};
    const std::vector<Row> rows = {
        {"a folder made in it, with a file", both,
         [&](Case& at) {
             const auto sub = at.host.mkdir(at.folder, "sub");
             ASSERT_TRUE(sub.ok()) << sub.error;
             at.inodes = {sub.value.inode, made(at, sub.value.inode, "inner.txt", "inner")};
         },
         nullptr,
         [](Case& at, const std::string& sent) {
             const auto sub = at.extension.find(sent, "sub");
             ASSERT_TRUE(sub);
             const auto inner = at.extension.find(*sub, "inner.txt");
             ASSERT_TRUE(inner);
             EXPECT_EQ(at.extension.bytesOf(*inner), "inner");
             EXPECT_EQ(at.extension.createsAt(sent, "sub"), 1u);
             EXPECT_EQ(at.extension.createsAt(*sub, "inner.txt"), 1u);
         }},
        // Its content queued behind its move, which waits for the folder.
        {"an item of the extension's moved in and written since", both,
         [&](Case& at) {
             const auto file = movedIn(at, "moved.txt");
             at.handle = opened(at, file, "edited");
             closeLater(at);
             at.inodes = {file};
         },
         nullptr,
         [](Case& at, const std::string& sent) {
             EXPECT_EQ(at.extension.find(sent, "moved.txt"), at.moved);
             EXPECT_EQ(at.extension.bytesOf(at.moved), "edited");
             EXPECT_EQ(contentSendsOf(at.extension, at.moved), 1u);
         }},
        {"an item of the extension's moved in and still open for writing", both,
         [&](Case& at) {
             const auto file = movedIn(at, "moved.txt");
             at.handle = opened(at, file, "edited");
             at.inodes = {file};
         },
         closeLater,
         [](Case& at, const std::string& sent) {
             EXPECT_EQ(at.extension.find(sent, "moved.txt"), at.moved);
             EXPECT_EQ(at.extension.bytesOf(at.moved), "edited");
             EXPECT_EQ(contentSendsOf(at.extension, at.moved), 1u);
         }},
        {"a folder of the extension's moved in, with a file being written in it", both,
         [&](Case& at) {
             const auto folder = movedIn(at, "album");
             auto file = at.host.create(folder, "x.txt", O_WRONLY);
             ASSERT_TRUE(file.ok()) << file.error;
             ASSERT_TRUE(at.host.write(file.value.handle, 0, "x").ok());
             at.handle = file.value.handle;
             at.inodes = {folder, file.value.attributes.inode};
         },
         closeLater,
         [](Case& at, const std::string& sent) {
             EXPECT_EQ(at.extension.find(sent, "album"), at.album);
             const auto file = at.extension.find(at.album, "x.txt");
             ASSERT_TRUE(file);
             EXPECT_EQ(at.extension.bytesOf(*file), "x");
         }},
        {"a file renamed in it", both,
         [&](Case& at) {
             const auto file = made(at, at.folder, "new.txt", "mine");
             ASSERT_EQ(at.host.rename(at.folder, "new.txt", at.folder, "renamed.txt"), 0);
             at.inodes = {file};
         },
         nullptr,
         [](Case& at, const std::string& sent) {
             const auto file = at.extension.find(sent, "renamed.txt");
             ASSERT_TRUE(file);
             EXPECT_EQ(at.extension.bytesOf(*file), "mine");
             EXPECT_FALSE(at.extension.find(sent, "new.txt"));
             EXPECT_EQ(at.extension.createsAt(sent, "renamed.txt"), 1u);
         }},
        {"a file removed in it, and an item moved in and removed", both,
         [&](Case& at) {
             made(at, at.folder, "gone.txt", "gone");
             ASSERT_EQ(at.host.unlink(at.folder, "gone.txt"), 0);
             movedIn(at, "moved.txt");
             ASSERT_EQ(at.host.unlink(at.folder, "moved.txt"), 0);
         },
         nullptr,
         [](Case& at, const std::string&) {
             for (const auto& call : at.extension.mutationCalls()) {
                 EXPECT_EQ(call.find("gone.txt"), std::string::npos) << call;
             }
             EXPECT_FALSE(at.extension.itemOf(at.moved));
         }},
        {"a file still open for writing", both,
         [](Case& at) {
             auto file = at.host.create(at.folder, "open.txt", O_WRONLY);
             ASSERT_TRUE(file.ok()) << file.error;
             ASSERT_TRUE(at.host.write(file.value.handle, 0, "first").ok());
             at.handle = file.value.handle;
             at.inodes = {file.value.attributes.inode};
         },
         [](Case& at) {
             ASSERT_TRUE(at.host.write(at.handle, 5, ", then more").ok());
             ASSERT_EQ(at.host.release(at.handle), 0);
         },
         [](Case& at, const std::string& sent) {
             const auto file = at.extension.find(sent, "open.txt");
             ASSERT_TRUE(file);
             EXPECT_EQ(at.extension.bytesOf(*file), "first, then more");
             EXPECT_EQ(at.extension.createsAt(sent, "open.txt"), 1u);
         }},
    };
    int round = 0;
    for (const auto& row : rows) {
        for (const auto comes : row.comes) {
            const bool renamedOntoIt = comes == Comes::renamedOntoIt;
            SCOPED_TRACE(std::string(row.label) +
                         (renamedOntoIt ? ", the extension's folder renamed onto the name while the create is out"
                                        : ", the extension's folder listed after the refusal"));
            auto extension = std::make_shared<FakeDriveExtension>(folder / ("holds-" + std::to_string(++round)), clock);
            const auto moved = extension->addFile(rootId, "moved.txt", "moved");
            const auto album = extension->addFolder(rootId, "album");
            const auto listed = extension->addFolder(rootId, "listed");
            DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
            ASSERT_EQ(host.start(), 0);
            // Made on another machine, not yet listed here; or listed here
            // under another name.
            const auto theirs = renamedOntoIt ? listed : extension->addFolder(rootId, "photos");
            extension->failNext("create", conflict);
            extension->holdNext("create", std::chrono::milliseconds(0));
            const auto mine = host.mkdir(DriveFilesystem::rootInode, "photos");
            ASSERT_TRUE(mine.ok()) << mine.error;
            Case at{*extension, host, mine.value.inode, moved, album, 0, {}};
            ASSERT_NO_FATAL_FAILURE(row.act(at));
            ASSERT_TRUE(extension->waitForHeld());
            // The folder's new create is held, so that what waits for it is
            // seen waiting (no other create can go before it).
            if (renamedOntoIt) {
                extension->remoteRename(theirs, "photos");
                ASSERT_TRUE(host.signalWorkingSet().ok());
                extension->holdNext("create", std::chrono::milliseconds(0));
                extension->answerHeld();
            } else {
                // The listing that follows the refusal finds it.
                extension->holdNext("create", std::chrono::milliseconds(0));
                extension->answerHeld();
            }
            ASSERT_TRUE(extension->waitForHeld());
            const auto yielded = host.lookup(DriveFilesystem::rootInode, "photos 2");
            ASSERT_TRUE(yielded.ok()) << yielded.error;
            EXPECT_EQ(yielded.value.inode, at.folder);
            for (const auto inode : at.inodes) {
                EXPECT_EQ(host.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "pending") << inode;
            }
            EXPECT_EQ(host.getxattr(at.folder, DriveFilesystem::uploadStateAttribute).value, "pending");
            if (row.later) {
                ASSERT_NO_FATAL_FAILURE(row.later(at));
            }
            extension->answerHeld();
            ASSERT_TRUE(settledIn(host));
            for (const auto inode : at.inodes) {
                EXPECT_EQ(host.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "uploaded") << inode;
            }
            EXPECT_EQ(host.getxattr(at.folder, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(host.queuedChanges(), 0u);
            EXPECT_EQ(extension->find(rootId, "photos"), theirs);
            EXPECT_EQ(extension->createsAt(rootId, "photos 2"), 1u);
            const auto sent = extension->find(rootId, "photos 2");
            ASSERT_TRUE(sent);
            ASSERT_NO_FATAL_FAILURE(row.expect(at, *sent));
            for (const auto& call : extension->mutationCalls()) {
                EXPECT_EQ(call.find(" " + theirs + "/"), std::string::npos) << call;
            }
        }
    }
}

// A folder made here at a name the extension has a folder of (made on
// another machine, not yet listed here) is refused: once the extension's
// folder is listed, the one made here moves on to "photos 2" and goes
// again there, with everything the user made or moved into it, which had
// waited for it or been refused as "its folder was not created". The
// folder is listed again right after the refusal, which finds it; one made
// only after that listing is found by a later one. Nothing stays unsent,
// also when the extension's folder is first listed while the create is out
// (and so taken for the create's own); a host started again on the journal
// has it all where it was.
TEST_F(DriveFilesystemTest, AFolderMadeHereAtANameTheExtensionHasGoesOutUnderTheNextFreeWithWhatItHolds) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    // How the extension's folder comes: made elsewhere and listed after
    // the refusal; made elsewhere after the listing that follows the
    // refusal, and listed later; made elsewhere and listed while the create
    // is out (so taken for the create's own), then again after the refusal;
    // or a folder listed here already, renamed onto the name elsewhere while
    // the create is out, so that it holds the name when the refusal comes.
    enum class Comes { afterTheRefusal, afterThatListing, whileTheCreateIsOut, renamedOntoIt };
    struct Row {
        const char* label;
        Comes comes;
    };
    const std::vector<Row> rows = {{"listed after the refusal", Comes::afterTheRefusal},
                                   {"made after the refusal's listing, listed later", Comes::afterThatListing},
                                   {"listed while the create is out", Comes::whileTheCreateIsOut},
                                   {"renamed onto the name while the create is out", Comes::renamedOntoIt}};
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("extension-" + std::to_string(++round)), clock);
        const auto moved = extension->addFile(rootId, "moved.txt", "moved");
        const auto album = extension->addFolder(rootId, "album");
        auto drive = rowDrive("row" + std::to_string(round));
        std::uint64_t mine = 0;
        std::uint64_t madeInside = 0;
        std::uint64_t movedInside = 0;
        std::string theirs;
        const auto requireAll = [&](DriveFilesystem& fs) {
            const auto kept = fs.lookup(DriveFilesystem::rootInode, "photos");
            ASSERT_TRUE(kept.ok()) << kept.error;
            EXPECT_NE(kept.value.inode, mine);
            const auto yielded = fs.lookup(DriveFilesystem::rootInode, "photos 2");
            ASSERT_TRUE(yielded.ok()) << yielded.error;
            EXPECT_EQ(yielded.value.inode, mine);
            EXPECT_EQ(fs.lookup(mine, "new.txt").value.inode, madeInside);
            EXPECT_EQ(fs.lookup(mine, "moved.txt").value.inode, movedInside);
            for (const auto inode : {mine, madeInside, movedInside}) {
                EXPECT_EQ(fs.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "uploaded") << inode;
            }
            EXPECT_EQ(fs.queuedChanges(), 0u);
        };
        {
            DriveFilesystem fresh(extension, clock, drive.files, drive.options);
            ASSERT_EQ(fresh.start(), 0);
            const bool held = row.comes == Comes::whileTheCreateIsOut || row.comes == Comes::renamedOntoIt;
            if (row.comes == Comes::renamedOntoIt) {
                theirs = album;
            } else if (row.comes == Comes::afterThatListing) {
                extension->failNext("create", conflict);
            } else {
                // Made on another machine: in the change log, not yet listed.
                theirs = extension->addFolder(rootId, "photos");
                extension->remoteRename(theirs, "photos");
            }
            if (held) {
                extension->failNext("create", conflict);
                extension->holdNext("create", std::chrono::milliseconds(0));
            }
            auto made = fresh.mkdir(DriveFilesystem::rootInode, "photos");
            ASSERT_TRUE(made.ok()) << made.error;
            mine = made.value.inode;
            auto file = fresh.create(mine, "new.txt", O_WRONLY);
            ASSERT_TRUE(file.ok()) << file.error;
            madeInside = file.value.attributes.inode;
            ASSERT_TRUE(fresh.write(file.value.handle, 0, "mine").ok());
            ASSERT_EQ(fresh.release(file.value.handle), 0);
            movedInside = fresh.lookup(DriveFilesystem::rootInode, "moved.txt").value.inode;
            ASSERT_EQ(fresh.rename(DriveFilesystem::rootInode, "moved.txt", mine, "moved.txt"), 0);
            if (held) {
                ASSERT_TRUE(extension->waitForHeld());
                if (row.comes == Comes::renamedOntoIt) extension->remoteRename(album, "photos");
                ASSERT_TRUE(fresh.signalWorkingSet().ok());
                extension->answerHeld();
                ASSERT_TRUE(settledIn(fresh));
                if (row.comes == Comes::whileTheCreateIsOut) {
                    // Taken for the create's own, the folder was not kept;
                    // the next listing, after the refusal, brings it.
                    extension->remoteRename(theirs, "photos");
                    ASSERT_TRUE(fresh.signalWorkingSet().ok());
                    ASSERT_TRUE(settledIn(fresh));
                }
            } else if (row.comes == Comes::afterThatListing) {
                // Refused, and nothing holds the name yet: what the user made
                // or moved in stays in the folder, failed.
                ASSERT_TRUE(settledIn(fresh));
                for (const auto inode : {mine, madeInside, movedInside}) {
                    EXPECT_NE(fresh.getxattr(inode, DriveFilesystem::uploadStateAttribute).value.find("failed: "),
                              std::string::npos)
                        << inode;
                }
                EXPECT_EQ(fresh.lookup(mine, "moved.txt").value.inode, movedInside);
                theirs = extension->addFolder(rootId, "photos");
                extension->remoteRename(theirs, "photos");
                ASSERT_TRUE(fresh.signalWorkingSet().ok());
                ASSERT_TRUE(settledIn(fresh));
            } else {
                // Found by the listing that follows the refusal.
                ASSERT_TRUE(settledIn(fresh));
            }
            ASSERT_NO_FATAL_FAILURE(requireAll(fresh));
        }
        // The extension's folder as it was, the one made here beside it with
        // what the user put in it.
        EXPECT_EQ(extension->find(rootId, "photos"), theirs);
        EXPECT_FALSE(extension->find(theirs, "new.txt"));
        EXPECT_FALSE(extension->find(theirs, "moved.txt"));
        const auto sent = extension->find(rootId, "photos 2");
        ASSERT_TRUE(sent);
        const auto file = extension->find(*sent, "new.txt");
        ASSERT_TRUE(file);
        EXPECT_EQ(extension->bytesOf(*file), "mine");
        EXPECT_EQ(extension->find(*sent, "moved.txt"), moved);
        EXPECT_EQ(extension->bytesOf(moved), "moved");
        DriveFilesystem again(extension, clock, drive.files, drive.options);
        ASSERT_EQ(again.start(), 0);
        ASSERT_NO_FATAL_FAILURE(requireAll(again));
    }
}

// A folder made here whose create was refused (the extension has a folder of
// that name, not yet listed here) holds what the user moved into it whose
// own change is with the extension as the extension's folder is listed: a
// file or a folder made elsewhere here, its create out (the folder with a
// file made in it), an item of the extension's whose content upload is out,
// or one moved elsewhere first, that move out. Once that change is
// answered, the item goes into the folder as "photos 2" has it, from where
// the answer puts it, each change once.
TEST_F(DriveFilesystemTest, WhatWasMovedIntoAFolderMadeHereWhileItsOwnChangeWasOutGoesWithTheFolder) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    struct Case {
        FakeDriveExtension& extension;
        DriveFilesystem& host;
        std::uint64_t folder = 0;
        std::string moved;
        std::string album;
        std::vector<std::uint64_t> inodes;
    };
    struct Row {
        const char* label;
        // The call held, and what the user does: the change that goes, and
        // the move into the folder while it is out.
        const char* held;
        std::function<void(Case&)> act;
        std::function<void(Case&)> moveIn;
        std::function<void(Case&, const std::string& sent)> expect;
    };
    const std::vector<Row> rows = {
        {"a file made elsewhere here, its create out", "create",
         [](Case& at) {
             auto file = at.host.create(DriveFilesystem::rootInode, "draft.txt", O_WRONLY);
             ASSERT_TRUE(file.ok()) << file.error;
             ASSERT_TRUE(at.host.write(file.value.handle, 0, "draft").ok());
             ASSERT_EQ(at.host.release(file.value.handle), 0);
             at.inodes = {file.value.attributes.inode};
         },
         [](Case& at) { ASSERT_EQ(at.host.rename(DriveFilesystem::rootInode, "draft.txt", at.folder, "draft.txt"), 0); },
         [](Case& at, const std::string& sent) {
             const auto file = at.extension.find(sent, "draft.txt");
             ASSERT_TRUE(file);
             EXPECT_EQ(at.extension.bytesOf(*file), "draft");
             EXPECT_FALSE(at.extension.find(rootId, "draft.txt"));
             EXPECT_EQ(at.extension.callCount("create "), 3u);
         }},
        {"a folder made elsewhere here, its create out, with a file made in it", "create",
         [](Case& at) {
             const auto trip = at.host.mkdir(DriveFilesystem::rootInode, "trip");
             ASSERT_TRUE(trip.ok()) << trip.error;
             auto file = at.host.create(trip.value.inode, "a.txt", O_WRONLY);
             ASSERT_TRUE(file.ok()) << file.error;
             ASSERT_TRUE(at.host.write(file.value.handle, 0, "a").ok());
             ASSERT_EQ(at.host.release(file.value.handle), 0);
             at.inodes = {trip.value.inode, file.value.attributes.inode};
         },
         [](Case& at) { ASSERT_EQ(at.host.rename(DriveFilesystem::rootInode, "trip", at.folder, "trip"), 0); },
         [](Case& at, const std::string& sent) {
             const auto trip = at.extension.find(sent, "trip");
             ASSERT_TRUE(trip);
             const auto file = at.extension.find(*trip, "a.txt");
             ASSERT_TRUE(file);
             EXPECT_EQ(at.extension.bytesOf(*file), "a");
             EXPECT_FALSE(at.extension.find(rootId, "trip"));
             EXPECT_EQ(at.extension.callCount("create "), 4u);
         }},
        {"an item of the extension's, its content upload out", "modify",
         [](Case& at) {
             const auto file = at.host.lookup(DriveFilesystem::rootInode, "moved.txt").value.inode;
             ASSERT_EQ(at.host.rename(DriveFilesystem::rootInode, "moved.txt", at.folder, "moved.txt"), 0);
             ASSERT_TRUE(settledIn(at.host));
             auto opened = at.host.open(file, O_WRONLY | O_TRUNC);
             ASSERT_TRUE(opened.ok()) << opened.error;
             ASSERT_TRUE(at.host.write(opened.value.handle, 0, "edited").ok());
             ASSERT_EQ(at.host.release(opened.value.handle), 0);
             at.inodes = {file};
         },
         nullptr,
         [](Case& at, const std::string& sent) {
             EXPECT_EQ(at.extension.find(sent, "moved.txt"), at.moved);
             EXPECT_EQ(at.extension.bytesOf(at.moved), "edited");
             EXPECT_EQ(contentSendsOf(at.extension, at.moved), 1u);
         }},
        {"an item of the extension's moved elsewhere first, that move out", "modify",
         [](Case& at) {
             at.inodes = {at.host.lookup(DriveFilesystem::rootInode, "album").value.inode};
             ASSERT_EQ(at.host.rename(DriveFilesystem::rootInode, "album", DriveFilesystem::rootInode, "trips"), 0);
         },
         [](Case& at) { ASSERT_EQ(at.host.rename(DriveFilesystem::rootInode, "trips", at.folder, "trips"), 0); },
         [](Case& at, const std::string& sent) {
             EXPECT_EQ(at.extension.find(sent, "trips"), at.album);
             EXPECT_FALSE(at.extension.find(rootId, "trips"));
             EXPECT_FALSE(at.extension.find(rootId, "album"));
         }},
    };
    int round = 0;
    const auto sentWith = [&](const Row& row) {
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("out-" + std::to_string(++round)), clock);
        const auto moved = extension->addFile(rootId, "moved.txt", "moved");
        const auto album = extension->addFolder(rootId, "album");
        DriveFilesystem host(extension, clock, files, DriveFilesystem::Options{.callTimeout = callTimeout});
        ASSERT_EQ(host.start(), 0);
        extension->failNext("create", conflict);
        const auto mine = host.mkdir(DriveFilesystem::rootInode, "photos");
        ASSERT_TRUE(mine.ok()) << mine.error;
        ASSERT_TRUE(settledIn(host));
        ASSERT_NE(host.getxattr(mine.value.inode, DriveFilesystem::uploadStateAttribute).value.find("failed: "),
                  std::string::npos);
        // Made on another machine after the listing that followed the
        // refusal, not yet listed here; the change log has it before what
        // the user's changes here make there.
        const auto theirs = extension->addFolder(rootId, "photos");
        extension->remoteRename(theirs, "photos");
        Case at{*extension, host, mine.value.inode, moved, album, {}};
        extension->holdNext(row.held, std::chrono::milliseconds(0));
        ASSERT_NO_FATAL_FAILURE(row.act(at));
        ASSERT_TRUE(extension->waitForHeld());
        if (row.moveIn) {
            ASSERT_NO_FATAL_FAILURE(row.moveIn(at));
        }
        ASSERT_TRUE(host.signalWorkingSet().ok());
        extension->answerHeld();
        ASSERT_TRUE(settledIn(host));
        EXPECT_EQ(host.lookup(DriveFilesystem::rootInode, "photos 2").value.inode, at.folder);
        for (const auto inode : at.inodes) {
            EXPECT_EQ(host.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "uploaded") << inode;
        }
        EXPECT_EQ(host.getxattr(at.folder, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        EXPECT_EQ(host.queuedChanges(), 0u);
        EXPECT_EQ(extension->find(rootId, "photos"), theirs);
        const auto sent = extension->find(rootId, "photos 2");
        ASSERT_TRUE(sent);
        ASSERT_NO_FATAL_FAILURE(row.expect(at, *sent));
        for (const auto& call : extension->mutationCalls()) {
            EXPECT_EQ(call.find(" " + theirs + "/"), std::string::npos) << call;
        }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        sentWith(row);
    }
}

}  // namespace
