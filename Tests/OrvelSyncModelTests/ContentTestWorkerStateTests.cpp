// The drive of the test worker kept in a state folder: a worker made on the
// folder again answers as the one that wrote it, whether that one closed
// (its journal folded into a snapshot) or was killed (its journal replayed),
// what a kill can leave half-written is dropped and nothing else, and a
// folder that does not hold a worker's drive is refused and left as it is.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/TestWorkerContents.hpp"
#include "TestSupport/TestWorkerJournal.hpp"
#include "TestSupport/TestWorkerJsonText.hpp"

namespace orvel::sync_model::content_test_worker_state_tests {
namespace {

namespace fs = std::filesystem;
using testing::ContentTestWorker;
using testing::StoredContent;
using testing::TempDirectory;
using testing::TestWorkerContents;

const std::string root(ContentItem::rootContainerIdentifier);

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = fileText(entry.path());
    }
    return files;
}

ContentTestWorker::Options optionsIn(const fs::path& folder, std::uint64_t foldBytes = 4u << 20) {
    ContentTestWorker::Options options;
    options.stateFolder = folder;
    options.foldBytes = foldBytes;
    return options;
}

std::string base64(std::string_view bytes) {
    return platform::encoding::base64Encode(platform::crypto::bytesOf(bytes));
}

// What a worker answers, as far as a client can ask: every item, the
// anchor, every version of every file fetched, changes since the first
// anchor.
struct Answers {
    std::vector<ContentItem> items;
    std::string anchor;
    std::vector<std::string> fetches;
    std::string changes;
    bool operator==(const Answers&) const = default;
};

Answers answersOf(ContentTestWorker& worker, const std::vector<std::pair<std::string, std::string>>& versions,
                  const std::string& since) {
    Answers answers;
    answers.items = worker.allItems();
    answers.anchor = worker.anchor();
    for (const auto& [id, version] : versions) {
        answers.fetches.push_back(
            worker.reply(nlohmann::json({{"id", id}, {"method", "content.fetch"}, {"version", version}}).dump()));
    }
    answers.changes = worker.reply(nlohmann::json({{"method", "content.changesSince"}, {"since", since}}).dump());
    return answers;
}

// A drive worked on through the test's calls and through requests: a
// folder, a binary file written again and moved, a file created and
// removed, a create with a logical identifier and the parent's base version.
struct Worked {
    std::vector<std::pair<std::string, std::string>> versions;  // every version handed out
    std::string firstAnchor;
    std::string gone;
};

Worked work(ContentTestWorker& worker) {
    Worked worked;
    worked.firstAnchor = worker.anchor();
    const std::string folder = worker.addFolder(root, "docs");
    const std::string file = worker.addFile(folder, "a.bin", std::string("one\0two\xff", 8));
    worked.versions.emplace_back(file, worker.item(file)->version);
    worker.writeFile(file, "three");
    worked.versions.emplace_back(file, worker.item(file)->version);
    worker.moveItem(file, root, "b.txt");
    worked.versions.emplace_back(file, worker.item(file)->version);
    // A name the snapshot must escape.
    worker.addFile(folder, "quote\" back\\ tab\t \x01 \u00e9\u2713.txt", "odd");
    worked.gone = worker.addFile(root, "gone.txt", "x");
    worker.removeItem(worked.gone);
    const std::string marked = std::string(OrvelFileBytes::binaryPrefix) + base64("payload");
    const auto created = nlohmann::json::parse(worker.reply(
        nlohmann::json({{"bytesBase64", base64(marked)},
                        {"container", folder},
                        {"filename", "marked.txt"},
                        {"logicalId", "logical-1"},
                        {"method", "content.create"},
                        {"parentBaseVersion", worker.item(folder)->version}})
            .dump()));
    EXPECT_TRUE(created.value("ok", false)) << created.dump();
    worked.versions.emplace_back("logical-1", worker.item("logical-1")->version);
    EXPECT_EQ(worker.item("logical-1")->contentId, platform::crypto::Sha256::hex("payload"));
    return worked;
}

// ---- Loading ----

TEST(ContentTestWorkerState, AWorkerOnTheFolderAgainAnswersAsTheOneThatWroteIt) {
    // Killed: the folder as a SIGKILL leaves it (the worker never closed),
    // replayed from its journal. Closed: folded into a snapshot. Folding
    // after every change: snapshots only.
    const struct {
        const char* ending;
        std::uint64_t foldBytes;
        bool close;
    } cases[] = {{"killed", 4u << 20, false}, {"closed", 4u << 20, true}, {"folded at every change", 1, false}};
    for (const auto& c : cases) {
        TempDirectory temp;
        const fs::path state = temp / "drive";
        const fs::path left = temp / "left";
        Answers before;
        Worked worked;
        {
            ContentTestWorker first(optionsIn(state, c.foldBytes));
            worked = work(first);
            before = answersOf(first, worked.versions, worked.firstAnchor);
            if (c.close) first.close();
            fs::copy(state, left, fs::copy_options::recursive);
        }
        ContentTestWorker second(optionsIn(left, c.foldBytes));
        EXPECT_EQ(answersOf(second, worked.versions, worked.firstAnchor), before) << c.ending;
        // Identifiers once used stay used, and the next change takes the next revision.
        const std::string reuse = nlohmann::json({{"bytesBase64", ""},
                                                  {"container", root},
                                                  {"filename", "c.txt"},
                                                  {"logicalId", worked.gone},
                                                  {"method", "content.create"}})
                                      .dump();
        EXPECT_NE(second.reply(reuse).find("identity_reuse"), std::string::npos) << c.ending;
        const std::int64_t revision = second.revision();
        const std::string next = second.addFile(root, "n.txt", "n");
        EXPECT_EQ(second.revision(), revision + 1) << c.ending;
        EXPECT_EQ(second.item(next)->version, ContentTestWorker::versionOf(revision + 1)) << c.ending;
    }
}

TEST(ContentTestWorkerState, AClosedDriveIsOneSnapshotAndAnEmptyJournal) {
    TempDirectory temp;
    const fs::path state = temp / "drive";
    {
        ContentTestWorker worker(optionsIn(state));
        work(worker);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state / "journal"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"journal-1", "snapshot-1"}));
    EXPECT_EQ(fileText(state / "journal" / "journal-1"), "");
    // Every version of every file is a file named by its digest; nothing is staged.
    std::set<std::string> digests;
    for (const auto& entry : fs::directory_iterator(state / "contents")) {
        EXPECT_EQ(platform::crypto::Sha256::hex(fileText(entry.path())), entry.path().filename().string());
        digests.insert(entry.path().filename().string());
    }
    EXPECT_EQ(digests.size(), 5u);  // the binary file's two versions, the oddly named one, gone.txt, marked.txt
    EXPECT_TRUE(fs::is_empty(state / "staging"));
}

TEST(ContentTestWorkerState, EveryJournalRecordIsWhatTheJsonLibraryWritesForIt) {
    // Records are written as text, not through a document: each must be the
    // library's own writing of what it says, so that any worker reads it,
    // and what it carries the bytes of its content.
    TempDirectory temp;
    const fs::path state = temp / "drive";
    ContentTestWorker worker(optionsIn(state));
    const Worked worked = work(worker);
    const auto& [file, version] = worked.versions.front();
    const std::string modified = nlohmann::json::parse(worker.reply(
        nlohmann::json(
            {{"baseVersion", worker.item(file)->version}, {"bytesBase64", base64("by request")}, {"id", file},
             {"method", "content.modify"}})
            .dump()))
                                     .dump();
    EXPECT_NE(modified.find(R"("ok":true)"), std::string::npos) << modified;
    const std::string emptied =
        worker.reply(nlohmann::json({{"bytesBase64", ""}, {"container", root}, {"filename", "empty.txt"},
                                     {"method", "content.create"}})
                         .dump());
    EXPECT_NE(emptied.find(R"("ok":true)"), std::string::npos) << emptied;

    const std::string journal = fileText(state / "journal" / "journal-0");
    std::istringstream lines(journal.substr(0, journal.find('\0')));
    std::size_t records = 0;
    std::size_t carried = 0;
    for (std::string line; std::getline(lines, line); ++records) {
        const std::string record = line.substr(17);
        const auto document = nlohmann::json::parse(record);
        EXPECT_EQ(document.dump(), record);
        for (const auto& effect : document.at("effects")) {
            // A move names its content without carrying it again.
            if (!effect.contains("put") || !effect["put"].contains("content")) continue;
            const auto& content = effect["put"]["content"];
            if (!content.contains("bytes")) continue;
            const auto bytes = platform::encoding::base64Decode(content["bytes"].get<std::string>());
            EXPECT_EQ(platform::crypto::Sha256::hex(bytes), content["digest"].get<std::string>()) << record;
            ++carried;
        }
    }
    // A folder, five files made (one by request), two writes (one by
    // request), a move and a removal; all but the folder, the move and the
    // removal carry bytes.
    EXPECT_EQ(records, 10u);
    EXPECT_EQ(carried, 7u);
}

TEST(ContentTestWorkerState, OnlyTheOneBase64OfAContentIsTakenAndItsRecordCarriesIt) {
    // A change's record carries the base64 its request sent: a text any
    // other encoding of the same bytes would give is refused, the journal
    // untouched, and a worker on the folder a kill left (the contents'
    // files perhaps never written) fetches every accepted version.
    TempDirectory temp;
    const fs::path state = temp / "drive";
    const fs::path killed = temp / "killed";
    ContentTestWorker worker(optionsIn(state));
    const std::string file = worker.addFile(root, "f.bin", "start");
    const std::string journal = fileText(state / "journal" / "journal-0");
    const auto modify = [&](const std::string& text) {
        return worker.reply(nlohmann::json({{"baseVersion", worker.item(file)->version},
                                            {"bytesBase64", text},
                                            {"id", file},
                                            {"method", "content.modify"}})
                                .dump());
    };
    for (const char* refused : {
             "QQ",           // no padding
             "QQ=",          // padding cut short
             "QR==",         // unused bits set after one byte
             "QUI=QUI=",     // padding inside
             "QUJD====",     // padding past a whole quantum
             "QUJD\n",       // a line break
             " QUJD",        // a space
             "QUJD\r\n",     // a line end
             "-_-_",         // the URL alphabet
             "QUJ%",         // outside every alphabet
             "QUJ\xc3\xa9",  // a character of two bytes
         }) {
        EXPECT_EQ(modify(refused), R"({"error":"bad_request: bytesBase64 is not base64","ok":false})")
            << nlohmann::json(refused).dump();
    }
    EXPECT_EQ(fileText(state / "journal" / "journal-0"), journal) << "a refused change reached the journal";
    std::vector<std::pair<std::string, std::string>> versions;  // version, bytes
    for (const std::string& bytes : {std::string("A"), std::string("AB"), std::string("\xfb\xff\xbf", 3),
                                     std::string(), std::string(3000, '\xff')}) {
        const std::string reply = modify(base64(bytes));
        EXPECT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply;
        versions.emplace_back(worker.item(file)->version, bytes);
    }
    fs::copy(state, killed, fs::copy_options::recursive);
    ContentTestWorker again(optionsIn(killed));
    for (const auto& [version, bytes] : versions) {
        const auto fetched = nlohmann::json::parse(
            again.reply(nlohmann::json({{"id", file}, {"method", "content.fetch"}, {"version", version}}).dump()));
        ASSERT_TRUE(fetched.value("ok", false)) << fetched.dump();
        EXPECT_EQ(fetched["result"].value("bytesBase64", "?"), base64(bytes)) << fetched.dump().substr(0, 200);
    }
}

TEST(ContentTestWorkerState, AContentFileRemovedBehindTheWorkerIsWrittenAgainWhenKeptAgain) {
    // The worker remembers the names its contents folder holds; a name it
    // remembers is still looked for on the disk before a change trusts it.
    // Small contents ride in their records; a large one is only in its file.
    for (const std::size_t size : {std::size_t{100}, (std::size_t{1} << 20) + 1}) {
        TempDirectory temp;
        const fs::path state = temp / "drive";
        const std::string bytes(size, 'k');
        ContentTestWorker worker(optionsIn(state));
        worker.addFile(root, "first.bin", bytes);
        worker.contents().writeUnwritten();
        const fs::path kept = state / "contents" / platform::crypto::Sha256::hex(bytes);
        ASSERT_TRUE(fs::remove(kept)) << size;
        const std::string second = worker.addFile(root, "second.bin", bytes);
        const std::string version = worker.item(second)->version;
        worker.contents().writeUnwritten();
        EXPECT_TRUE(fs::exists(kept)) << size;
        fs::copy(state, temp / "killed", fs::copy_options::recursive);
        ContentTestWorker again(optionsIn(temp / "killed"));
        const auto fetched = nlohmann::json::parse(
            again.reply(nlohmann::json({{"id", second}, {"method", "content.fetch"}, {"version", version}}).dump()));
        ASSERT_TRUE(fetched.value("ok", false)) << size << ": an acknowledged change was lost: " << fetched.dump();
        EXPECT_EQ(fetched["result"].value("bytesBase64", "?"), base64(bytes)) << size;
    }
}

TEST(TestWorkerJsonText, AStringIsWrittenAsTheJsonLibraryWritesItOrRefusedAsItRefusesIt) {
    // Every one-byte character, each alone and inside plain text, then
    // characters of two, three and four bytes and text that is not UTF-8.
    std::vector<std::string> texts = {"", "plain-id_0.9", "a/b", "~", "{\"k\":1}"};
    for (int c = 0; c < 0x80; ++c) {
        texts.push_back(std::string(1, static_cast<char>(c)));
        texts.push_back("id" + std::string(1, static_cast<char>(c)) + "x");
    }
    for (const char* text : {"\u00e9", "\u2028\u2029", "\ufeff", "\U0001F600", "\u00ff\u0100", "caf\u00e9 \u2713"}) {
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        std::string written = "[";
        testing::appendJsonString(written, text);
        EXPECT_EQ(written, "[" + nlohmann::json(text).dump()) << nlohmann::json(text).dump();
    }
    for (const char* text : {"\xff", "a\xc3", "\xc3\x28", "\xed\xa0\x80", "\xf8\x88\x80\x80\x80", "\xc0\xaf"}) {
        EXPECT_THROW(nlohmann::json(std::string(text)).dump(), nlohmann::json::type_error);
        std::string written;
        EXPECT_THROW(testing::appendJsonString(written, text), nlohmann::json::type_error);
    }
}

TEST(ContentTestWorkerState, WhatAKillLeftHalfWrittenIsDroppedAndNothingElse) {
    TempDirectory temp;
    const fs::path state = temp / "drive";
    std::string keptFile;
    std::string lastContent;
    Answers answered;
    Worked worked;
    {
        ContentTestWorker worker(optionsIn(state));
        worked = work(worker);
        keptFile = worker.addFile(root, "kept.txt", "kept");
        worked.versions.emplace_back(keptFile, worker.item(keptFile)->version);
        answered = answersOf(worker, worked.versions, worked.firstAnchor);
        // One more change, whose content is then taken away below: a kill
        // before its content was durable. It is too large for its record
        // to carry it.
        const std::string lostBytes(TestWorkerContents::carriedBytes + 1, 'l');
        const std::string lost = worker.addFile(root, "lost.txt", lostBytes);
        lastContent = platform::crypto::Sha256::hex(lostBytes);
        fs::copy(state, temp / "unsynced", fs::copy_options::recursive);
        fs::copy(state, temp / "torn", fs::copy_options::recursive);
    }
    // The lost change's content never reached the disk.
    fs::remove(temp / "unsynced" / "contents" / lastContent);
    // A record cut short behind the last one, as a kill while writing it leaves.
    {
        const fs::path journal = temp / "torn" / "journal" / "journal-0";
        const std::string text = fileText(journal);
        const auto end = text.find('\0');
        ASSERT_NE(end, std::string::npos) << "the journal is extended with zeros ahead of its records";
        std::fstream out(journal, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(end));
        out << "0123456789abcdef {\"effects\":[{\"put\":{\"id\":\"";
    }
    for (const char* folder : {"unsynced", "torn"}) {
        ContentTestWorker reloaded(optionsIn(temp / folder));
        Answers now = answersOf(reloaded, worked.versions, worked.firstAnchor);
        if (std::string(folder) == "unsynced") {
            EXPECT_EQ(now, answered) << folder;
            EXPECT_FALSE(reloaded.findPath("lost.txt")) << folder;
        } else {
            EXPECT_TRUE(reloaded.findPath("lost.txt")) << folder;
        }
        EXPECT_EQ(reloaded.contents(keptFile), std::optional<std::string>("kept")) << folder;
        // Later records follow the last sound one and load again.
        const std::string after = reloaded.addFile(root, "after.txt", "after");
        reloaded.close();
        ContentTestWorker again(optionsIn(temp / folder));
        EXPECT_EQ(again.contents(after), std::optional<std::string>("after")) << folder;
    }
}

// What each flush a worker ran was, and whether the next snapshot already
// existed when it ran.
struct FlushLog {
    fs::path state;
    std::vector<std::pair<std::string, bool>> steps;
    std::set<std::string> names() const {
        std::set<std::string> names;
        for (const auto& [what, after] : steps) names.insert(what);
        return names;
    }
};

ContentTestWorker::Options recordedIn(const fs::path& state, FlushLog& log, std::uint64_t foldBytes = 4u << 20) {
    ContentTestWorker::Options options = optionsIn(state, foldBytes);
    log.state = state;
    options.onFlush = [&log](const testing::FlushStep& step) {
        bool snapshotMade = false;
        for (const auto& entry : fs::directory_iterator(log.state / "journal")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("snapshot-") && !name.ends_with(".tmp") && name != "snapshot-0") {
                snapshotMade = true;
            }
        }
        log.steps.emplace_back(step.what, snapshotMade);
    };
    return options;
}

TEST(ContentTestWorkerState, ASmallChangeFlushesOnlyItsRecordAndALargeOneItsContentToo) {
    TempDirectory temp;
    const fs::path state = temp / "drive";
    FlushLog log;
    ContentTestWorker worker(recordedIn(state, log));
    const std::string journal = (state / "journal" / "journal-0").string();
    const std::string contents = (state / "contents").string();
    const std::string small(TestWorkerContents::carriedBytes, 's');
    const std::string large(TestWorkerContents::carriedBytes + 1, 'L');
    struct Case {
        const char* what;
        std::function<void()> change;
        std::set<std::string> flushed;
    };
    std::string file;
    const std::vector<Case> cases = {
        {"a small create", [&] { file = worker.addFile(root, "a.txt", small); }, {journal}},
        {"a small modify", [&] { worker.writeFile(file, "again"); }, {journal}},
        {"an empty modify", [&] { worker.writeFile(file, ""); }, {journal}},
        {"a rename", [&] { worker.moveItem(file, root, "b.txt"); }, {journal}},
        {"a large create",
         [&] { worker.addFile(root, "large.bin", large); },
         {journal, contents, "the content " + platform::crypto::Sha256::hex(large)}},
    };
    for (const Case& c : cases) {
        log.steps.clear();
        c.change();
        EXPECT_EQ(log.names(), c.flushed) << c.what;
    }
    EXPECT_EQ(worker.contents().carriedUnsynced(), 3u) << "the small contents wait for the next fold";
    EXPECT_EQ(worker.contents(file), std::optional<std::string>(""));
}

TEST(ContentTestWorkerState, AContentFileAKillLostOrToreIsWrittenAgainFromItsRecord) {
    TempDirectory temp;
    const fs::path state = temp / "drive";
    std::map<std::string, std::string> files;  // id -> bytes
    {
        ContentTestWorker worker(optionsIn(state));
        files[worker.addFile(root, "missing.txt", "lost before it reached the disk")] =
            "lost before it reached the disk";
        const std::string torn = worker.addFile(root, "torn.txt", "first");
        worker.writeFile(torn, "written again, cut short");
        files[torn] = "written again, cut short";
        files[worker.addFile(root, "zeroed.txt", "a size without its bytes")] = "a size without its bytes";
        // What a power loss leaves of the worker's files: the journal is
        // synced, the small contents (written to their files, as they are
        // in batches) not.
        worker.contents().writeUnwritten();
        fs::copy(state, temp / "killed", fs::copy_options::recursive);
    }
    const fs::path contents = temp / "killed" / "contents";
    fs::remove(contents / platform::crypto::Sha256::hex("lost before it reached the disk"));
    fs::resize_file(contents / platform::crypto::Sha256::hex("written again, cut short"), 7);
    std::ofstream(contents / platform::crypto::Sha256::hex("a size without its bytes"), std::ios::trunc)
        << std::string(std::string("a size without its bytes").size(), '\0');
    {
        ContentTestWorker reloaded(optionsIn(temp / "killed"));
        for (const auto& [id, bytes] : files) {
            EXPECT_EQ(reloaded.contents(id), std::optional<std::string>(bytes)) << id;
            EXPECT_EQ(fileText(contents / platform::crypto::Sha256::hex(bytes)), bytes) << id;
        }
        EXPECT_EQ(reloaded.contents(*reloaded.findPath("torn.txt")),
                  std::optional<std::string>("written again, cut short"));
    }
    // Folded when it closed, the drive reads the same without the records.
    ContentTestWorker again(optionsIn(temp / "killed"));
    for (const auto& [id, bytes] : files) EXPECT_EQ(again.contents(id), std::optional<std::string>(bytes)) << id;
}

TEST(ContentTestWorkerState, ASmallContentIsServedBeforeItsFileIsWrittenAndAKillThenLosesNothing) {
    TempDirectory temp;
    const fs::path state = temp / "drive";
    const std::string bytes = "answered before its file was written";
    const fs::path file = state / "contents" / platform::crypto::Sha256::hex(bytes);
    ContentTestWorker worker(optionsIn(state));
    const std::string id = worker.addFile(root, "early.txt", bytes);
    ASSERT_FALSE(fs::exists(file)) << "a small content waits in memory for its file";
    const auto fetched = nlohmann::json::parse(worker.reply(
        nlohmann::json({{"id", id}, {"method", "content.fetch"}, {"version", worker.item(id)->version}}).dump()));
    EXPECT_EQ(fetched["result"].value("bytesBase64", std::string()), base64(bytes)) << fetched.dump();
    // Killed now: the record alone gives the content back, and its file.
    fs::copy(state, temp / "killed", fs::copy_options::recursive);
    {
        ContentTestWorker reloaded(optionsIn(temp / "killed"));
        EXPECT_EQ(reloaded.contents(id), std::optional<std::string>(bytes));
        EXPECT_EQ(fileText(temp / "killed" / "contents" / platform::crypto::Sha256::hex(bytes)), bytes);
    }
    // Enough of them waiting (256 KiB), a helper writes and flushes their
    // files before any fold; the fold then writes and flushes what is left.
    std::vector<std::string> batch;
    for (int i = 0; batch.size() < 300; ++i) {
        batch.push_back(std::string(1024, static_cast<char>('a' + i % 26)) + std::to_string(i));
        worker.addFile(root, "batch-" + std::to_string(i), batch.back());
    }
    for (int waited = 0; waited < 3000 && worker.contents().carriedUnsynced() > 100; ++waited) ::usleep(10000);
    EXPECT_LE(worker.contents().carriedUnsynced(), 100u) << "the batch was not flushed by the helper";
    for (std::size_t i = 0; i < 200; ++i) {
        EXPECT_TRUE(fileText(state / "contents" / platform::crypto::Sha256::hex(batch[i])) == batch[i]) << i;
    }
    worker.close();
    EXPECT_EQ(fileText(file), bytes);
    for (std::size_t i = 200; i < batch.size(); ++i) {
        EXPECT_TRUE(fileText(state / "contents" / platform::crypto::Sha256::hex(batch[i])) == batch[i]) << i;
    }
    EXPECT_EQ(worker.contents().carriedUnsynced(), 0u);
}

TEST(ContentTestWorkerState, AFoldFlushesTheContentsItsDroppedRecordsCarriedFirst) {
    TempDirectory temp;
    const fs::path state = temp / "drive";
    const auto flushedBeforeTheSnapshot = [&](const FlushLog& log, const std::string& what) {
        return std::any_of(log.steps.begin(), log.steps.end(),
                           [&](const auto& step) { return step.first == what && !step.second; });
    };
    // Kept by a worker killed before it folded: its successor flushes them
    // when it folds, having found them whole.
    {
        ContentTestWorker worker(optionsIn(state));
        worker.addFile(root, "one.txt", "one");
        worker.addFile(root, "two.txt", "two");
        worker.contents().writeUnwritten();
        fs::copy(state, temp / "killed", fs::copy_options::recursive);
    }
    {
        FlushLog log;
        ContentTestWorker reloaded(recordedIn(temp / "killed", log));
        EXPECT_EQ(reloaded.contents().carriedUnsynced(), 2u);
        reloaded.close();
        const std::string folder = (temp / "killed" / "contents").string();
        for (const char* bytes : {"one", "two"}) {
            EXPECT_TRUE(flushedBeforeTheSnapshot(log, "the content " + platform::crypto::Sha256::hex(bytes)))
                << bytes;
        }
        EXPECT_TRUE(flushedBeforeTheSnapshot(log, folder));
        EXPECT_EQ(reloaded.contents().carriedUnsynced(), 0u);
    }
    // A fold on the journal's size does the same for the change that set it off.
    const fs::path fresh = temp / "folding";
    FlushLog log;
    ContentTestWorker folding(recordedIn(fresh, log, 1));
    const std::string three = folding.addFile(root, "three.txt", "three");
    EXPECT_TRUE(flushedBeforeTheSnapshot(log, "the content " + platform::crypto::Sha256::hex("three")));
    EXPECT_TRUE(flushedBeforeTheSnapshot(log, (fresh / "contents").string()));
    EXPECT_TRUE(fs::exists(fresh / "journal" / "snapshot-1")) << "the change was folded";
    EXPECT_EQ(folding.contents().carriedUnsynced(), 0u);
    EXPECT_EQ(folding.contents(three), std::optional<std::string>("three"));
}

// ---- Refusals ----

TEST(ContentTestWorkerState, AFolderThatDoesNotHoldAWorkersDriveIsRefusedAndLeftAsItWas) {
    TempDirectory temp;
    const fs::path good = temp / "good";
    {
        ContentTestWorker worker(optionsIn(good));
        work(worker);
    }
    const fs::path snapshot = fs::path("journal") / "snapshot-1";
    const auto editedSnapshot = [&](const std::function<void(std::vector<nlohmann::json>&)>& edit) {
        return [&, edit](const fs::path& folder) {
            std::vector<nlohmann::json> lines;
            std::istringstream in(fileText(folder / snapshot));
            std::string end;
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("end ", 0) == 0) {
                    end = line;
                } else {
                    lines.push_back(nlohmann::json::parse(line));
                }
            }
            edit(lines);
            std::ofstream out(folder / snapshot, std::ios::binary | std::ios::trunc);
            for (const auto& line : lines) out << line.dump() << "\n";
            out << "end " << lines.size() << "\n";
        };
    };
    const auto items = [](std::vector<nlohmann::json>& lines, const std::function<void(nlohmann::json&)>& edit) {
        for (auto& line : lines) {
            if (line.contains("item")) edit(line["item"]);
        }
    };
    const struct {
        const char* what;
        std::function<void(const fs::path&)> damage;
        const char* message;
    } cases[] = {
        {"another format", editedSnapshot([](auto& lines) { lines[0]["format"] = "quillbank-test-worker-drive-1"; }),
         "not a snapshot of a worker's drive"},
        {"a snapshot without its end line",
         [&](const fs::path& folder) {
             std::string text = fileText(folder / snapshot);
             text.erase(text.rfind("end "));
             std::ofstream(folder / snapshot, std::ios::binary | std::ios::trunc) << text;
         },
         "no end line"},
        {"an item in a missing folder",
         editedSnapshot([&](auto& lines) {
             items(lines, [](nlohmann::json& item) {
                 if (item["name"] == "marked.txt") item["parent"] = "nowhere";
             });
         }),
         "which is not a folder of the tree"},
        {"a folder inside itself",
         editedSnapshot([&](auto& lines) {
             items(lines, [](nlohmann::json& item) {
                 if (item["name"] == "docs") item["parent"] = item["id"];
             });
         }),
         "inside itself"},
        {"a file without the bytes of its version",
         editedSnapshot([&](auto& lines) {
             items(lines, [](nlohmann::json& item) {
                 if (item["isDirectory"] == false) item["history"] = nlohmann::json::array();
             });
         }),
         "has no bytes for its version"},
        {"a sound record that is not a change",
         [](const fs::path& folder) {
             const std::string record = R"({"effects":7})";
             std::ofstream(folder / "journal" / "journal-1", std::ios::binary)
                 << platform::crypto::Sha256::hex(record).substr(0, 16) << " " << record << "\n";
         },
         "a journal record that is not a change"},
        {"a journal newer than its snapshot",
         [](const fs::path& folder) { std::ofstream(folder / "journal" / "journal-2") << ""; },
         "without its snapshot"},
        {"a file that is not the journal's",
         [](const fs::path& folder) { std::ofstream(folder / "journal" / "notes.txt") << "mine"; },
         "which is not a worker's"},
    };
    for (const auto& c : cases) {
        const fs::path folder = temp / ("case-" + std::to_string(&c - cases));
        fs::copy(good, folder, fs::copy_options::recursive);
        c.damage(folder);
        const auto before = filesBelow(folder);
        try {
            ContentTestWorker worker(optionsIn(folder));
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const std::invalid_argument& refused) {
            EXPECT_NE(std::string(refused.what()).find(c.message), std::string::npos)
                << c.what << ": " << refused.what();
        }
        EXPECT_EQ(filesBelow(folder), before) << c.what;
    }
}

TEST(TestWorkerJournal, ItsFolderIsSyncedIntoTheFolderThatHoldsIt) {
    // Without it, a power loss could take the journal folder, and every
    // record synced into it, away.
    TempDirectory temp;
    std::vector<fs::path> synced;
    const auto recording = [&](int fd) {
        synced.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)));
        return ::fsync(fd);
    };
    fs::create_directories(temp / "drive");
    for (const bool existed : {false, true}) {
        synced.clear();
        testing::TestWorkerJournal journal(temp / "drive" / "journal", 4u << 20, recording);
        EXPECT_TRUE(fs::is_directory(temp / "drive" / "journal"));
        EXPECT_NE(std::find(synced.begin(), synced.end(), fs::canonical(temp / "drive")), synced.end())
            << (existed ? "a journal folder found" : "a journal folder made") << " is not synced into the drive folder";
    }
}

// ---- Contents ----

TEST(TestWorkerContents, AContentArrivingInPiecesIsNamedByTheDigestOfItsBytes) {
    TempDirectory temp;
    const std::string payload("\x01\x02 binary \xff\xfe", 13);
    const std::string marked = std::string(OrvelFileBytes::binaryPrefix) + base64(payload);
    const std::string plain = "plain text, no marker";
    const std::string badMarker = std::string(OrvelFileBytes::binaryPrefix) + "not base64!";
    for (const bool inFolder : {false, true}) {
        auto store =
            inFolder ? std::make_unique<TestWorkerContents>(temp / "store") : std::make_unique<TestWorkerContents>();
        for (const std::string& bytes : {marked, plain, badMarker, std::string()}) {
            for (const std::size_t piece : {std::size_t(1), std::size_t(7), bytes.size() + 1}) {
                TestWorkerContents::Intake intake = store->receive();
                for (std::size_t at = 0; at < bytes.size(); at += piece)
                    intake.write(std::string_view(bytes).substr(at, piece));
                const StoredContent content = intake.finish();
                EXPECT_EQ(content.digest, platform::crypto::Sha256::hex(bytes));
                EXPECT_EQ(content.contentId, OrvelFileBytes::objectContentId(std::string_view(bytes)));
                EXPECT_EQ(content.size, static_cast<std::int64_t>(bytes.size()));
                store->keep(std::move(intake));
                store->sync();
                EXPECT_TRUE(store->holds(content));
                EXPECT_EQ(store->bytes(content), bytes);
            }
        }
    }
    // A content kept again stays one file; what was only staged is gone when
    // the store opens again.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp / "store" / "contents")) ++files;
    EXPECT_EQ(files, 4u);
    std::ofstream(temp / "store" / "staging" / "killed.part") << "half";
    TestWorkerContents reopened(temp / "store");
    EXPECT_FALSE(fs::exists(temp / "store" / "staging" / "killed.part"));
    // A content whose file is short is not held.
    const StoredContent plainContent{platform::crypto::Sha256::hex(plain), platform::crypto::Sha256::hex(plain),
                                     static_cast<std::int64_t>(plain.size())};
    EXPECT_TRUE(reopened.holds(plainContent));
    std::ofstream(temp / "store" / "contents" / plainContent.digest, std::ios::trunc) << "pla";
    EXPECT_FALSE(reopened.holds(plainContent));
    EXPECT_THROW(reopened.bytes(plainContent), std::runtime_error);
    // Kept again, the whole bytes replace it.
    EXPECT_EQ(reopened.keep(plain), plainContent);
    EXPECT_EQ(reopened.bytes(plainContent), plain);
}

TEST(TestWorkerContents, AContentAnEarlierWorkerLeftUnsyncedIsFlushedWhenKeptAgain) {
    // A worker killed after naming a content and before its change was
    // answered leaves the file whole but perhaps only in the page cache: a
    // later worker that keeps the same bytes must not take it as durable.
    TempDirectory temp;
    const std::string bytes = "kept by a worker killed before it answered";
    const std::string digest = platform::crypto::Sha256::hex(bytes);
    {
        TestWorkerContents killed(temp / "store");
        killed.keep(bytes);
    }
    ASSERT_TRUE(fs::exists(temp / "store" / "contents" / digest));
    const auto inode = [&] {
        struct stat status {};
        EXPECT_EQ(::stat((temp / "store" / "contents" / digest).c_str(), &status), 0);
        return status.st_ino;
    };
    const auto written = inode();
    TestWorkerContents store(temp / "store");
    EXPECT_TRUE(store.flushesDue().empty());
    store.keep(bytes);
    // Found in the folder the store opened on, it is not written again,
    // whether its record carries it or not.
    TestWorkerContents::Intake carried = store.receive();
    carried.write(bytes);
    carried.finish();
    store.keep(std::move(carried), true);
    store.writeUnwritten();
    EXPECT_EQ(inode(), written);
    std::set<std::string> flushed;
    for (const testing::FlushStep& step : store.flushesDue()) flushed.insert(step.what);
    EXPECT_TRUE(flushed.contains("the content " + digest)) << "the content's bytes are not flushed";
    EXPECT_TRUE(flushed.contains((temp / "store" / "contents").string())) << "the content's name is not flushed";
    store.sync();
    EXPECT_TRUE(store.flushesDue().empty());
    // Kept again by the worker that flushed it, it is not flushed again.
    store.keep(bytes);
    EXPECT_TRUE(store.flushesDue().empty());
    EXPECT_EQ(store.bytes(StoredContent{digest, digest, static_cast<std::int64_t>(bytes.size())}), bytes);
}

}  // namespace
}  // namespace orvel::sync_model::content_test_worker_state_tests
