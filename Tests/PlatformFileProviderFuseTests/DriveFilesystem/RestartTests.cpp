// A host ended at any point and started again on its journal: what it had
// sent, made, removed or was refused ends as the extension has it.

#include <fcntl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "PlatformFileProviderFuseTests/DriveFilesystem/DriveFilesystemTesting.hpp"
#include "PlatformFileProviderFuseTests/FakeDriveExtension.hpp"

namespace {

using namespace orvel::platform::file_provider;
using namespace orvel::platform::file_provider::fuse;
using namespace orvel::platform::file_provider::fuse::testing;

// A host ends (killed) as soon as it has recorded that a change ended: a
// folder made with a folder in it, both accepted by the extension, and the
// host started again on the journal as far as it was written then. Both end
// up uploaded, each once, on the nodes the user made: the end of a create is
// never recorded before the item it was answered with, nor, by the host
// started again, before the item its check found the create had made, so
// the inner folder finds its folder created.
TEST_F(DriveFilesystemTest, AHostEndedAsAChangeEndsStillGetsWhatAnAcceptedFolderHoldsUploaded) {
    DriveFilesystem::Options options;
    options.callTimeout = callTimeout;
    options.journal = folder / "replica.journal";
    std::uint64_t madeInode = 0;
    std::uint64_t innerInode = 0;
    {
        DriveFilesystem whole(drive, clock, files, options);
        ASSERT_EQ(whole.start(), 0);
        // Both folders are made before the first create is answered, so
        // that every cut below is of a host that had made both (the
        // extension keeps what the whole run made).
        drive->holdNext("create", std::chrono::milliseconds(0));
        const auto made = whole.mkdir(DriveFilesystem::rootInode, "made");
        ASSERT_TRUE(made.ok()) << made.error;
        madeInode = made.value.inode;
        const auto inner = whole.mkdir(madeInode, "inner");
        ASSERT_TRUE(inner.ok()) << inner.error;
        innerInode = inner.value.inode;
        ASSERT_TRUE(drive->waitForHeld());
        drive->answerHeld();
        ASSERT_TRUE(settledIn(whole));
    }
    const auto madeId = drive->find(rootId, "made");
    ASSERT_TRUE(madeId);
    const auto innerId = drive->find(*madeId, "inner");
    ASSERT_TRUE(innerId);

    const auto linesOf = [](const std::filesystem::path& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    // Where a host could have ended just after it recorded the end of a
    // change; each such cut must already hold the item the create ended
    // with.
    const auto endsOf = [](const std::vector<std::string>& lines) {
        std::vector<std::size_t> ends;
        std::map<std::uint64_t, std::uint64_t> createdNode;  // change -> node
        std::set<std::uint64_t> withItem;                    // nodes recorded with an item
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto record = nlohmann::json::parse(lines[i]);
            if (record.contains("change") && record.at("kind") == "create") {
                createdNode[record.at("change").get<std::uint64_t>()] = record.at("item").get<std::uint64_t>();
            } else if (record.contains("node")) {
                if (record.contains("item")) {
                    withItem.insert(record.at("node").get<std::uint64_t>());
                } else {
                    withItem.erase(record.at("node").get<std::uint64_t>());
                }
            } else if (record.contains("done")) {
                const auto node = createdNode.at(record.at("done").get<std::uint64_t>());
                EXPECT_TRUE(withItem.contains(node)) << "the create of node " << node << " ended at record " << i + 1
                                                     << " before its item was recorded";
                ends.push_back(i + 1);
            }
        }
        return ends;
    };
    const auto lines = linesOf(*options.journal);
    const auto cuts = endsOf(lines);
    ASSERT_EQ(cuts.size(), 2u);
    for (const auto cut : cuts) {
        SCOPED_TRACE("journal cut after record " + std::to_string(cut) + " of " + std::to_string(lines.size()));
        const auto journal = folder / ("cut-" + std::to_string(cut) + ".journal");
        {
            std::ofstream out(journal);
            for (std::size_t i = 0; i < cut; ++i) out << lines[i] << "\n";
        }
        auto cutOptions = options;
        cutOptions.journal = journal;
        {
            DriveFilesystem again(drive, clock, files, cutOptions);
            ASSERT_EQ(again.start(), 0);
            ASSERT_TRUE(settledIn(again));
            const auto made = again.lookup(DriveFilesystem::rootInode, "made");
            ASSERT_TRUE(made.ok()) << made.error;
            EXPECT_EQ(made.value.inode, madeInode);
            const auto inner = again.lookup(made.value.inode, "inner");
            ASSERT_TRUE(inner.ok()) << inner.error;
            EXPECT_EQ(inner.value.inode, innerInode);
            EXPECT_EQ(again.getxattr(made.value.inode, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(again.getxattr(inner.value.inode, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            EXPECT_EQ(drive->find(rootId, "made"), madeId);
            EXPECT_EQ(drive->find(*madeId, "inner"), innerId);
        }
        SCOPED_TRACE("the journal of the host started again");
        endsOf(linesOf(journal));
    }
}

// A host ends (killed) just after it has recorded the end of a removal, and
// before it recorded what became of the node: the host started again on the
// journal as far as that forgets a file the extension removed, with its
// content. A journal an earlier host left with a refused removal ended and
// the node still removed brings that file back. A host that starts while
// the worker is away, or does not answer, forgets nothing: the file comes
// back at a later start.
TEST_F(DriveFilesystemTest, AHostEndedAsARemovalEndsForgetsWhatIsGoneAndBringsBackWhatWasRefused) {
    const auto linesOf = [](const std::filesystem::path& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    // How the worker answers the first host started on the cut journal.
    enum class Worker { answers, away, silent };
    struct Row {
        const char* label;
        std::optional<ExtensionError> refusal;
        Worker worker;
        bool comesBack;
    };
    const auto refused = ExtensionError::fileProvider(-2005, "Refused: kept by the worker.");
    const std::vector<Row> rows = {
        {"removed", std::nullopt, Worker::answers, false},
        {"refused", refused, Worker::answers, true},
        {"refused-away", refused, Worker::away, true},
        {"refused-silent", refused, Worker::silent, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto [options, host, hostFiles] = rowDrive(row.label);
        const auto named = drive->addFile(rootId, std::string(row.label) + ".txt", "kept bytes");
        const std::string name = std::string(row.label) + ".txt";
        std::uint64_t inode = 0;
        {
            DriveFilesystem whole(drive, clock, hostFiles, options);
            ASSERT_EQ(whole.start(), 0);
            const auto found = whole.lookup(DriveFilesystem::rootInode, name);
            ASSERT_TRUE(found.ok()) << found.error;
            inode = found.value.inode;
            // Read once, so that the host holds a copy of its content.
            const auto opened = whole.open(inode, O_RDONLY);
            ASSERT_TRUE(opened.ok()) << opened.error;
            EXPECT_EQ(whole.read(opened.value.handle, 0, 100).value, "kept bytes");
            EXPECT_EQ(whole.release(opened.value.handle), 0);
            if (row.refusal) drive->failNext("delete", *row.refusal);
            ASSERT_EQ(whole.unlink(DriveFilesystem::rootInode, name), 0);
            ASSERT_TRUE(settledIn(whole));
        }
        EXPECT_EQ(static_cast<bool>(drive->itemOf(named)), row.comesBack);

        // The journal as far as the removal's end.
        const auto lines = linesOf(*options.journal);
        std::optional<std::uint64_t> removal;
        std::size_t cut = 0;
        for (std::size_t i = 0; i < lines.size() && cut == 0; ++i) {
            const auto record = nlohmann::json::parse(lines[i]);
            if (record.contains("change") && record.at("kind") == "remove") {
                removal = record.at("change").get<std::uint64_t>();
            } else if (removal && record.contains("done") && record.at("done").get<std::uint64_t>() == *removal) {
                cut = i + 1;
            }
        }
        ASSERT_NE(cut, 0u);
        ASSERT_LT(cut, lines.size()) << "nothing was recorded after the removal's end";
        std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cut));
        if (row.refusal) {
            // A host brings a refused item back in the write that records
            // the removal's end. An earlier one recorded the end with the
            // node still removed, and brought it back only after: its
            // journal as far as the end is what a start must mend.
            const auto ending = nlohmann::json::parse(kept.at(kept.size() - 2));
            EXPECT_EQ(ending.at("node").get<std::uint64_t>(), inode);
            EXPECT_TRUE(ending.at("linked").get<bool>()) << "the end was recorded with the file still removed";
            std::vector<std::string> earlier;
            bool afterRemoval = false;
            for (std::size_t i = 0; i < kept.size(); ++i) {
                auto record = nlohmann::json::parse(kept[i]);
                afterRemoval = afterRemoval || (record.contains("change") && record.at("kind") == "remove");
                if (afterRemoval && record.contains("node") && record.at("node").get<std::uint64_t>() == inode &&
                    record.at("linked").get<bool>()) {
                    if (i + 2 != kept.size()) continue;
                    record["linked"] = false;
                }
                earlier.push_back(record.dump());
            }
            kept = earlier;
        }
        {
            std::ofstream out(*options.journal, std::ios::trunc);
            for (const auto& line : kept) out << line << "\n";
        }

        if (row.worker != Worker::answers) {
            // Asked for the item at the start, the worker cannot be reached
            // or never answers: the node stays for a later start.
            if (row.worker == Worker::away) {
                drive->failNext("item", ExtensionError::fileProvider(ExtensionError::Code::serverUnreachable));
            } else {
                drive->holdNext("item", callTimeout + std::chrono::milliseconds(1));
            }
            drive->clearCalls();
            DriveFilesystem unanswered(drive, clock, hostFiles, options);
            ASSERT_TRUE(settledIn(unanswered));
            EXPECT_EQ(drive->callCount("item " + named), 1u);
            // An answer after the wait ended changes nothing.
            drive->answerHeld();
            ASSERT_TRUE(settledIn(unanswered));
            EXPECT_TRUE(unanswered.getattr(inode).ok()) << "forgotten without an answer";
        }

        DriveFilesystem again(drive, clock, hostFiles, options);
        ASSERT_EQ(again.start(), 0);
        ASSERT_TRUE(settledIn(again));
        if (row.comesBack) {
            const auto found = again.lookup(DriveFilesystem::rootInode, name);
            ASSERT_TRUE(found.ok()) << found.error;
            EXPECT_EQ(found.value.inode, inode);
            const auto opened = again.open(inode, O_RDONLY);
            ASSERT_TRUE(opened.ok()) << opened.error;
            EXPECT_EQ(again.read(opened.value.handle, 0, 100).value, "kept bytes");
            EXPECT_EQ(again.release(opened.value.handle), 0);
        } else {
            EXPECT_EQ(again.lookup(DriveFilesystem::rootInode, name).error, ENOENT);
            EXPECT_EQ(again.getattr(inode).error, ENOENT);
            EXPECT_TRUE(std::filesystem::is_empty(host));
        }
    }
}

// rm -r of a folder holding a file the extension keeps, the host ended
// (killed, or its power lost) after any record it wrote from the rm on, and
// started again on the journal as far as that: the extension, asked again,
// keeps the file again, and the folder (and the removed folders it is in)
// comes back with it. No cut has a folder's removal sent: the extension
// would take the kept file with it.
TEST_F(DriveFilesystemTest, AHostEndedAnywhereAfterRmOfAFolderHoldingAKeptFileBringsTheFolderBack) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: kept.");
    const auto linesOf = [](const std::filesystem::path& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    struct Row {
        const char* label;
        // Folders from the top, the kept file in the last.
        std::vector<std::string> folders;
        // The operation the extension refuses, and how the kept file leaves.
        const char* refused;
        bool moved;
    };
    const std::vector<Row> rows = {
        {"its removal refused", {"docs"}, "delete", false},
        {"its removal refused two folders deep", {"docs", "inner"}, "delete", false},
        {"its move out refused", {"docs"}, "modify", true},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string label = "cut" + std::to_string(++round);
        auto extension = std::make_shared<FakeDriveExtension>(folder / ("extension-" + label), clock);
        std::vector<std::string> folderItems;
        std::string parent = rootId;
        for (const auto& name : row.folders) {
            parent = extension->addFolder(parent, name);
            folderItems.push_back(parent);
        }
        const auto kept = extension->addFile(parent, "kept.txt", "kept");
        const auto whole = rowDrive(label);
        std::vector<std::uint64_t> folderInodes;
        std::uint64_t keptInode = 0;
        std::size_t before = 0;
        {
            DriveFilesystem host(extension, clock, whole.files, whole.options);
            ASSERT_EQ(host.start(), 0);
            std::uint64_t at = DriveFilesystem::rootInode;
            for (const auto& name : row.folders) {
                at = host.lookup(at, name).value.inode;
                folderInodes.push_back(at);
            }
            keptInode = host.lookup(at, "kept.txt").value.inode;
            ASSERT_TRUE(settledIn(host));
            before = linesOf(*whole.options.journal).size();
            // The refusal comes once the folders are removed here (before,
            // they would hold the file again and their rmdir be refused).
            extension->failNext(row.refused, conflict);
            extension->holdNext(row.refused, std::chrono::milliseconds(0));
            if (row.moved) {
                EXPECT_EQ(host.rename(at, "kept.txt", DriveFilesystem::rootInode, "out.txt"), 0);
            } else {
                EXPECT_EQ(host.unlink(at, "kept.txt"), 0);
            }
            for (std::size_t i = row.folders.size(); i-- > 0;) {
                const auto above = i == 0 ? DriveFilesystem::rootInode : folderInodes[i - 1];
                EXPECT_EQ(host.rmdir(above, row.folders[i]), 0);
            }
            ASSERT_TRUE(extension->waitForHeld());
            extension->answerHeld();
            ASSERT_TRUE(settledIn(host));
        }
        const auto lines = linesOf(*whole.options.journal);
        ASSERT_GT(lines.size(), before);
        for (std::size_t cut = before; cut <= lines.size(); ++cut) {
            SCOPED_TRACE("journal cut after record " + std::to_string(cut) + " of " + std::to_string(lines.size()));
            auto options = whole.options;
            options.journal = folder / (label + "-" + std::to_string(cut) + ".journal");
            {
                std::ofstream out(*options.journal);
                for (std::size_t i = 0; i < cut; ++i) out << lines[i] << "\n";
            }
            // Asked again, the extension keeps the file again.
            extension->failNext(row.refused, conflict);
            extension->clearCalls();
            DriveFilesystem again(extension, clock, whole.files, options);
            ASSERT_EQ(again.start(), 0);
            ASSERT_TRUE(settledIn(again));
            std::uint64_t at = DriveFilesystem::rootInode;
            for (std::size_t i = 0; i < row.folders.size(); ++i) {
                const auto found = again.lookup(at, row.folders[i]);
                ASSERT_TRUE(found.ok()) << row.folders[i] << ": " << found.error;
                EXPECT_EQ(found.value.inode, folderInodes[i]);
                at = found.value.inode;
            }
            const auto found = again.lookup(at, "kept.txt");
            ASSERT_TRUE(found.ok()) << found.error;
            EXPECT_EQ(found.value.inode, keptInode);
            EXPECT_FALSE(again.lookup(DriveFilesystem::rootInode, "out.txt").ok());
            EXPECT_EQ(again.queuedChanges(), 0u);
            for (const auto& item : folderItems) {
                EXPECT_EQ(extension->callCount("delete " + item + " "), 0u) << item;
                EXPECT_TRUE(extension->itemOf(item)) << item;
            }
            EXPECT_EQ(extension->itemOf(kept)->parentIdentifier, folderItems.back());
        }
    }
}

// A host ends (killed) while a file the user removed is still needed: open
// (one of the extension's, whose removal it accepted, or one made here and
// never sent), or made here with its create sent and not answered. The host
// started again forgets it, with its content, and the extension keeps
// nothing of it.
TEST_F(DriveFilesystemTest, AHostEndedBeforeARemovedFileWasDoneWithForgetsItAtTheNextStart) {
    struct Row {
        const char* label;
        // A file made here, else one of the extension's.
        bool madeHere;
        // Open when the host ends; else its create went and is unanswered.
        bool open;
    };
    const std::vector<Row> rows = {
        {"theirs-open", false, true},
        {"made-open", true, true},
        {"made-unanswered", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto [options, host, hostFiles] = rowDrive(row.label);
        const std::string name = std::string(row.label) + ".txt";
        if (!row.madeHere) drive->addFile(rootId, name, "kept bytes");
        std::uint64_t inode = 0;
        {
            DriveFilesystem whole(drive, clock, hostFiles, options);
            ASSERT_EQ(whole.start(), 0);
            std::uint64_t handle = 0;
            if (!row.madeHere) {
                const auto found = whole.lookup(DriveFilesystem::rootInode, name);
                ASSERT_TRUE(found.ok()) << found.error;
                inode = found.value.inode;
                const auto opened = whole.open(inode, O_RDONLY);
                ASSERT_TRUE(opened.ok()) << opened.error;
                handle = opened.value.handle;
            } else {
                const auto created = whole.create(DriveFilesystem::rootInode, name, O_WRONLY);
                ASSERT_TRUE(created.ok()) << created.error;
                inode = created.value.attributes.inode;
                handle = created.value.handle;
                ASSERT_TRUE(whole.write(handle, 0, "kept bytes").ok());
                if (!row.open) {
                    drive->holdNext("create", std::chrono::milliseconds(0));
                    ASSERT_EQ(whole.release(handle), 0);
                    ASSERT_TRUE(drive->waitForHeld());
                }
            }
            ASSERT_EQ(whole.unlink(DriveFilesystem::rootInode, name), 0);
            if (row.open) {
                ASSERT_TRUE(settledIn(whole));
                // Removed, it is still served through the handle.
                EXPECT_EQ(whole.read(handle, 0, 100).value, "kept bytes");
            }
        }
        // The answer of the create comes after the host ended.
        drive->answerHeld();

        DriveFilesystem again(drive, clock, hostFiles, options);
        ASSERT_EQ(again.start(), 0);
        ASSERT_TRUE(settledIn(again));
        EXPECT_EQ(again.lookup(DriveFilesystem::rootInode, name).error, ENOENT);
        EXPECT_EQ(again.getattr(inode).error, ENOENT);
        EXPECT_FALSE(drive->find(rootId, name));
        EXPECT_TRUE(std::filesystem::is_empty(host));
        EXPECT_EQ(again.queuedChanges(), 0u);
    }
}

}  // namespace

namespace {

// A host ends (killed, or the power lost) at any record it writes as a file
// or a folder made here moves on from a name the extension has to
// "photos 2": once the extension's folder is listed (the create refused
// before), or as the create is refused (the extension's folder renamed onto
// the name while it was out). The create at the new name never reached the
// extension, or did and its answer was lost (then the journal is cut only
// where it holds that create). The host started again on the journal as far
// as it was written (the root slow to come) sends the node beside the
// extension's folder, the file with its bytes, the folder with the files
// and the folder made in it and the item moved into it, each once; none
// stays refused, and the extension's folder gets none of it.
TEST_F(DriveFilesystemTest, AHostEndedAsANodeMadeHereMovesOnStillSendsItWithWhatItHolds) {
    const auto conflict = ExtensionError::fileProvider(-2005, "Orvel sync conflict: name taken.");
    const auto unanswered = ExtensionError::fileProvider(-1004);
    const auto linesOf = [](const std::filesystem::path& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    struct Row {
        bool isFolder;
        bool renamedOntoIt;
        bool arrived;
    };
    std::vector<Row> rows;
    for (const bool isFolder : {true, false}) {
        for (const bool renamedOntoIt : {false, true}) {
            for (const bool arrived : {false, true}) rows.push_back({isFolder, renamedOntoIt, arrived});
        }
    }
    for (const auto& row : rows) {
        const std::string label = std::string(row.isFolder ? "a folder" : "a file") +
                                  (row.renamedOntoIt ? ", the extension's folder renamed onto the name while the create is out"
                                                     : ", the extension's folder made after the refusal's listing") +
                                  (row.arrived ? ", the new create arrived unanswered" : "");
        SCOPED_TRACE(label);
        const std::string tag = std::to_string(&row - rows.data());
        std::string moved;
        std::string theirs;
        // The extension before the host made anything, and as the host left
        // it.
        const auto extensionAt = [&](const std::filesystem::path& scratch, bool left) {
            auto made = std::make_shared<FakeDriveExtension>(scratch, clock);
            moved = made->addFile(rootId, "moved.txt", "moved");
            const auto album = made->addFolder(rootId, "album");
            if (row.renamedOntoIt) {
                theirs = album;
                if (left) made->remoteRename(album, "photos");
            } else if (left) {
                theirs = made->addFolder(rootId, "photos");
                made->remoteRename(theirs, "photos");
            }
            if (left && row.arrived) {
                if (row.isFolder) {
                    made->addFolder(rootId, "photos 2");
                } else {
                    made->addFile(rootId, "photos 2", "photos");
                }
            }
            return made;
        };
        auto extension = extensionAt(folder / ("moving-" + tag), false);
        auto ended = rowDrive("moving-" + tag);
        std::vector<std::uint64_t> inodes;
        std::size_t before = 0;
        {
            DriveFilesystem host(extension, clock, ended.files, ended.options);
            ASSERT_EQ(host.start(), 0);
            extension->failNext("create", conflict);
            extension->holdNext("create", std::chrono::milliseconds(0));
            const auto made = [&](std::uint64_t in, const char* name) {
                auto file = host.create(in, name, O_WRONLY);
                ASSERT_TRUE(file.ok()) << file.error;
                ASSERT_TRUE(host.write(file.value.handle, 0, name).ok());
                ASSERT_EQ(host.release(file.value.handle), 0);
                inodes.push_back(file.value.attributes.inode);
            };
            if (row.isFolder) {
                const auto mine = host.mkdir(DriveFilesystem::rootInode, "photos");
                ASSERT_TRUE(mine.ok()) << mine.error;
                const auto sub = host.mkdir(mine.value.inode, "sub");
                ASSERT_TRUE(sub.ok()) << sub.error;
                inodes = {mine.value.inode, sub.value.inode};
                ASSERT_NO_FATAL_FAILURE(made(mine.value.inode, "new.txt"));
                ASSERT_NO_FATAL_FAILURE(made(sub.value.inode, "inner.txt"));
                inodes.push_back(host.lookup(DriveFilesystem::rootInode, "moved.txt").value.inode);
                ASSERT_EQ(host.rename(DriveFilesystem::rootInode, "moved.txt", mine.value.inode, "moved.txt"), 0);
            } else {
                ASSERT_NO_FATAL_FAILURE(made(DriveFilesystem::rootInode, "photos"));
            }
            ASSERT_TRUE(extension->waitForHeld());
            if (row.renamedOntoIt) {
                extension->remoteRename(theirs, "photos");
                ASSERT_TRUE(host.signalWorkingSet().ok());
            } else {
                extension->answerHeld();
                ASSERT_TRUE(settledIn(host));
                // Made on another machine after the listing that followed
                // the refusal, not yet listed here.
                theirs = extension->addFolder(rootId, "photos");
                extension->remoteRename(theirs, "photos");
            }
            before = linesOf(*ended.options.journal).size();
            // The create at the new name is never answered: unless it
            // arrived, the extension did not take it either.
            if (!row.arrived) extension->failNext("create", unanswered);
            extension->holdNext("create", std::chrono::milliseconds(0));
            if (row.renamedOntoIt) {
                extension->answerHeld();
            } else {
                ASSERT_TRUE(host.signalWorkingSet().ok());
            }
            ASSERT_TRUE(extension->waitForHeld());
        }
        const auto lines = linesOf(*ended.options.journal);
        ASSERT_GT(lines.size(), before);
        std::size_t from = before + 1;
        if (row.arrived) {
            // Where the create at the new name is first recorded: it cannot
            // have gone before.
            from = 0;
            for (std::size_t i = before; i < lines.size() && from == 0; ++i) {
                const auto record = nlohmann::json::parse(lines[i]);
                if (record.contains("change") && record.at("kind") == "create" && record.at("name") == "photos 2" &&
                    record.at("to") == DriveFilesystem::rootInode) {
                    from = i + 1;
                }
            }
            ASSERT_NE(from, 0u);
        }
        const auto startedAgainAfter = [&](std::size_t cut) {
            const auto at = tag + "-" + std::to_string(cut);
            auto now = extensionAt(folder / ("moved-on-" + at), true);
            const auto host = folder / ("moved-on-" + at + "-host");
            std::filesystem::copy(ended.host, host, std::filesystem::copy_options::recursive);
            struct Cleared {
                std::filesystem::path host;
                ~Cleared() { std::filesystem::remove_all(host); }
            } cleared{host};
            auto options = ended.options;
            options.journal = folder / ("moved-on-" + at + ".journal");
            {
                std::ofstream out(*options.journal);
                for (std::size_t i = 0; i < cut; ++i) out << lines[i] << "\n";
            }
            {
                DriveFilesystem again(now, clock, std::make_shared<HostFileStore>(host), options);
                // The root is slow to come: what the journal kept waits for
                // the working set listed after it.
                now->holdNext("item", std::chrono::milliseconds(0));
                int started = -1;
                std::thread starting([&] { started = again.start(); });
                const bool held = now->waitForHeld();
                if (held) {
                    EXPECT_TRUE(settledIn(again));
                }
                now->answerHeld();
                starting.join();
                ASSERT_TRUE(held);
                ASSERT_EQ(started, 0);
                ASSERT_TRUE(settledIn(again));
                const auto yielded = again.lookup(DriveFilesystem::rootInode, "photos 2");
                ASSERT_TRUE(yielded.ok()) << yielded.error;
                EXPECT_EQ(yielded.value.inode, inodes[0]);
                EXPECT_NE(again.lookup(DriveFilesystem::rootInode, "photos").value.inode, inodes[0]);
                for (const auto inode : inodes) {
                    EXPECT_EQ(again.getxattr(inode, DriveFilesystem::uploadStateAttribute).value, "uploaded") << inode;
                }
                EXPECT_EQ(again.queuedChanges(), 0u);
            }
            EXPECT_EQ(now->find(rootId, "photos"), theirs);
            EXPECT_EQ(now->createsAt(rootId, "photos 2"), 1u);
            EXPECT_FALSE(now->find(rootId, "photos 3"));
            const auto sent = now->find(rootId, "photos 2");
            ASSERT_TRUE(sent);
            for (const auto& call : now->mutationCalls()) {
                EXPECT_EQ(call.find(" " + theirs + "/"), std::string::npos) << call;
            }
            if (!row.isFolder) {
                EXPECT_EQ(now->bytesOf(*sent), "photos");
                return;
            }
            const auto file = now->find(*sent, "new.txt");
            ASSERT_TRUE(file);
            EXPECT_EQ(now->bytesOf(*file), "new.txt");
            const auto sub = now->find(*sent, "sub");
            ASSERT_TRUE(sub);
            const auto inner = now->find(*sub, "inner.txt");
            ASSERT_TRUE(inner);
            EXPECT_EQ(now->bytesOf(*inner), "inner.txt");
            EXPECT_EQ(now->find(*sent, "moved.txt"), moved);
            EXPECT_EQ(now->bytesOf(moved), "moved");
        };
        for (std::size_t cut = from; cut <= lines.size(); ++cut) {
            SCOPED_TRACE("journal cut after record " + std::to_string(cut) + " of " + std::to_string(lines.size()));
            startedAgainAfter(cut);
        }
    }
}


// A host ends (killed) anywhere after the user made a folder with a file in
// it, before anything of them reached the extension, and starts again on its
// journal as far as it was written then: each of them the journal has goes
// out, once, and nothing stays pending with nothing to send it; also when
// the host ended between the folder's record and its create's.
TEST_F(DriveFilesystemTest, AHostEndedAnywhereAsAFolderWasMadeSendsWhatTheJournalKeptOfIt) {
    const auto linesOf = [](const std::filesystem::path& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    auto extension = std::make_shared<FakeDriveExtension>(folder / "making", clock);
    const auto ended = rowDrive("making");
    std::uint64_t made = 0;
    std::uint64_t inner = 0;
    std::size_t before = 0;
    {
        DriveFilesystem host(extension, clock, ended.files, ended.options);
        ASSERT_EQ(host.start(), 0);
        ASSERT_TRUE(settledIn(host));
        before = linesOf(*ended.options.journal).size();
        // Nothing reaches the extension: the folder's create is held.
        extension->failNext("create", ExtensionError::fileProvider(-1004));
        extension->holdNext("create", std::chrono::milliseconds(0));
        const auto photos = host.mkdir(DriveFilesystem::rootInode, "photos");
        ASSERT_TRUE(photos.ok()) << photos.error;
        made = photos.value.inode;
        auto file = host.create(made, "new.txt", O_WRONLY);
        ASSERT_TRUE(file.ok()) << file.error;
        inner = file.value.attributes.inode;
        ASSERT_TRUE(host.write(file.value.handle, 0, "mine").ok());
        ASSERT_EQ(host.release(file.value.handle), 0);
        ASSERT_TRUE(extension->waitForHeld());
    }
    const auto lines = linesOf(*ended.options.journal);
    // Some cut has the folder's record and not its create's.
    bool folderWithoutCreate = false;
    for (std::size_t cut = before; cut <= lines.size(); ++cut) {
        SCOPED_TRACE("journal cut after record " + std::to_string(cut) + " of " + std::to_string(lines.size()));
        const auto at = std::to_string(cut);
        bool folderRecorded = false;
        bool createRecorded = false;
        for (std::size_t i = before; i < cut; ++i) {
            const auto record = nlohmann::json::parse(lines[i]);
            if (record.contains("change") && record.at("kind") == "create" && record.at("name") == "photos") {
                createRecorded = true;
            } else if (!record.contains("change") && record.contains("node") && record.at("node") == made) {
                folderRecorded = true;
            }
        }
        folderWithoutCreate = folderWithoutCreate || (folderRecorded && !createRecorded);
        auto now = std::make_shared<FakeDriveExtension>(folder / ("made-" + at), clock);
        const auto host = folder / ("made-" + at + "-host");
        std::filesystem::copy(ended.host, host, std::filesystem::copy_options::recursive);
        auto options = ended.options;
        options.journal = folder / ("made-" + at + ".journal");
        {
            std::ofstream out(*options.journal);
            for (std::size_t i = 0; i < cut; ++i) out << lines[i] << "\n";
        }
        DriveFilesystem again(now, clock, std::make_shared<HostFileStore>(host), options);
        ASSERT_EQ(again.start(), 0);
        ASSERT_TRUE(settledIn(again));
        EXPECT_EQ(again.queuedChanges(), 0u);
        const auto photos = again.lookup(DriveFilesystem::rootInode, "photos");
        if (!photos.ok()) {
            EXPECT_FALSE(now->find(rootId, "photos"));
            continue;
        }
        EXPECT_EQ(photos.value.inode, made);
        EXPECT_EQ(again.getxattr(made, DriveFilesystem::uploadStateAttribute).value, "uploaded");
        const auto sent = now->find(rootId, "photos");
        ASSERT_TRUE(sent);
        EXPECT_EQ(now->createsAt(rootId, "photos"), 1u);
        if (again.lookup(made, "new.txt").ok()) {
            EXPECT_EQ(again.getxattr(inner, DriveFilesystem::uploadStateAttribute).value, "uploaded");
            const auto file = now->find(*sent, "new.txt");
            ASSERT_TRUE(file);
            EXPECT_EQ(now->bytesOf(*file), "mine");
            EXPECT_EQ(now->createsAt(*sent, "new.txt"), 1u);
        }
    }
    EXPECT_TRUE(folderWithoutCreate);
}

}  // namespace
