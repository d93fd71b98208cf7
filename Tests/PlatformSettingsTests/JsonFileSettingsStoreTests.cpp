/*
 * Checks the settings stores, one kept in a JSON file and one in memory: values keep their type,
 * unusable files and values are refused with a particular SettingsError case, and a failed change
 * leaves the old file as it was. Tests often write through one store and read through another on
 * the same path, so the value compared has really been through the file. A change takes a lock
 * file beside the settings and replaces them by renaming a temporary file, which is why so many
 * tests end by listing the folder. The concurrency and crash tests start child processes by the
 * name of a role registered in this file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::platform::settings {
namespace {

namespace fs = std::filesystem;
using test_support::namesIn;
using test_support::permissionsOf;
using test_support::readFile;
using test_support::TempTree;
using test_support::writeFile;
using test_support::ForkedChild;
using Case = SettingsError::Case;

// Turns a thrown SettingsError into its case, so that a refusal fits into one EXPECT_EQ. Other
// exceptions pass through. When nothing is thrown the failure is already recorded, and the
// returned writeFailed is a filler that no test here expects.
template <typename Action>
Case caseOf(Action&& action) {
    try {
        action();
    } catch (const SettingsError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no SettingsError";
    return Case::writeFailed;
}

struct RoundTrip {
    const char* name;
    SettingValue value;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.name; }

class JsonFileSettingsRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(JsonFileSettingsRoundTrip, ValueReadsBackWithItsTypeInAnotherStore) {
    TempTree tree;
    const fs::path file = tree / "prefs.json";
    JsonFileSettingsStore writer(file);
    // Written first, so that setting "key" has to carry an existing entry over into the new file.
    writer.set("other", SettingValue{std::string("kept")});
    writer.set("key", GetParam().value);
    JsonFileSettingsStore reader(file);
    auto read = reader.value("key");
    ASSERT_TRUE(read.has_value());
    // Compares which alternative the variant holds: a 3.0 that came back as the integer 3 fails
    // here.
    EXPECT_EQ(read->index(), GetParam().value.index());
    // -0.0 == 0.0 is true, so the comparison below would not notice a lost sign. The sign bit is
    // checked on its own.
    if (const auto* number = std::get_if<double>(&*read)) {
        EXPECT_EQ(std::signbit(*number), std::signbit(std::get<double>(GetParam().value)));
    }
    EXPECT_EQ(*read, GetParam().value);
    EXPECT_EQ(reader.string("other"), "kept");
}

// The numbers sit where a JSON round trip tends to lose something. int64Max has no exact double,
// so it must not pass through one; 0.1 needs enough digits to come back equal; 3.0 must stay
// recognisable as a double; 5e-324 is the smallest positive double. The text mixes UTF-8, quotes,
// a backslash and control characters.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonFileSettingsRoundTrip,
    ::testing::Values(RoundTrip{"text", std::string("https://drive.example/api")},
                      RoundTrip{"emptyText", std::string()},
                      RoundTrip{"unicodeAndEscapes", std::string("Caf\xC3\xA9 \"quoted\" \\ \n\t\x01 /")},
                      RoundTrip{"zero", std::int64_t{0}},
                      RoundTrip{"int64Max", std::numeric_limits<std::int64_t>::max()},
                      RoundTrip{"int64Min", std::numeric_limits<std::int64_t>::min()},
                      RoundTrip{"expiryMs", std::int64_t{1700000000000}},
                      RoundTrip{"fraction", 0.1},
                      RoundTrip{"integralDouble", 3.0},
                      RoundTrip{"negativeZero", -0.0},
                      RoundTrip{"hugeDouble", 1e300},
                      RoundTrip{"tinyDouble", 5e-324}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonFileSettingsStoreTest, SetReplacesAndRemoveForgets) {
    TempTree tree;
    JsonFileSettingsStore store(tree / "prefs.json");
    store.setString("a", "one");
    store.setInteger("a", 2);
    EXPECT_EQ(store.value("a"), SettingValue{std::int64_t{2}});
    // string() does not convert: a number stored under the key reads as absent.
    EXPECT_EQ(store.string("a"), std::nullopt) << "a number is not a text";
    store.setString("b", "two");
    store.remove("a");
    // Removing a key that was never set is not an error.
    store.remove("never-set");
    EXPECT_EQ(store.value("a"), std::nullopt);
    EXPECT_EQ(store.string("b"), "two");
}

TEST(JsonFileSettingsStoreTest, MissingFileIsAnEmptyStoreAndReadingCreatesNothing) {
    TempTree tree;
    JsonFileSettingsStore store(tree / "missing" / "folder" / "prefs.json");
    EXPECT_EQ(store.value("anything"), std::nullopt);
    // Two levels of folders are missing, and a read must create neither them nor a lock file.
    EXPECT_FALSE(fs::exists(tree / "missing"));
    JsonFileSettingsStore beside(tree / "prefs.json");
    EXPECT_EQ(beside.string("anything"), std::nullopt);
    EXPECT_FALSE(fs::exists(tree / "prefs.json"));
}

TEST(JsonFileSettingsStoreTest, WritingCreatesOwnerOnlyFoldersAndFiles) {
    TempTree tree;
    const mode_t previous = ::umask(0);  // the store's modes must not depend on the umask
    const fs::path file = JsonFileSettingsStore::fileInContainer(tree / "container", "group.com.vorne.orvel");
    // ".json" is appended to the whole id. Replacing the extension would have cut
    // "group.com.vorne.orvel" down to "group.com.vorne.json".
    EXPECT_EQ(file, tree / "container" / "Library" / "Preferences" / "group.com.vorne.orvel.json");
    JsonFileSettingsStore store(file);
    store.setString("ORVEL_DRIVE_REPO", "notes");
    ::umask(previous);
    // With the umask at 0 a file created with the usual 0666 would show as 0666, so these modes
    // can only come from the store asking for them.
    EXPECT_EQ(permissionsOf(file), 0600u);
    // += works on a temporary copy and adds no separator, so file itself still names the settings
    // file.
    EXPECT_EQ(permissionsOf(fs::path(file) += ".lock"), 0600u);
    EXPECT_EQ(permissionsOf(tree / "container"), 0700u);
    EXPECT_EQ(permissionsOf(tree / "container" / "Library"), 0700u);
    EXPECT_EQ(permissionsOf(tree / "container" / "Library" / "Preferences"), 0700u);
    EXPECT_EQ(namesIn(file.parent_path()),
              (std::vector<std::string>{"group.com.vorne.orvel.json", "group.com.vorne.orvel.json.lock"}))
        << "no temporary file is left behind";
}

TEST(JsonFileSettingsStoreTest, ReadsAFileWrittenByHand) {
    TempTree tree;
    // A whole number without a fraction reads as an integer if it fits, while 7.0 stays a double.
    // 18446744073709551615 is 2^64 - 1, beyond the int64 range, so it becomes the nearest double,
    // which is 2^64.
    writeFile(tree / "prefs.json",
              R"( {"text":"x\u00e9","int":-12,"double":2.5,"whole":7.0,"beyondInt64":18446744073709551615} )");
    JsonFileSettingsStore store(tree / "prefs.json");
    EXPECT_EQ(store.value("text"), SettingValue{std::string("x\xC3\xA9")});
    EXPECT_EQ(store.value("int"), SettingValue{std::int64_t{-12}});
    EXPECT_EQ(store.value("double"), SettingValue{2.5});
    EXPECT_EQ(store.value("whole"), SettingValue{7.0});
    EXPECT_EQ(store.value("beyondInt64"), SettingValue{18446744073709551615.0});
}

struct BadFile {
    const char* name;
    std::string content;
};
void PrintTo(const BadFile& c, std::ostream* out) { *out << c.name; }

class JsonFileSettingsCorrupt : public ::testing::TestWithParam<BadFile> {};

TEST_P(JsonFileSettingsCorrupt, ReadsAndChangesAreRefusedAndTheFileIsUntouched) {
    TempTree tree;
    const fs::path file = tree / "prefs.json";
    // 0644 differs from the 0600 the store gives its own files, so a rewrite would show in the
    // mode even if the content came out the same.
    writeFile(file, GetParam().content, 0644);
    JsonFileSettingsStore store(file);
    EXPECT_EQ(caseOf([&] { store.value("a"); }), Case::corrupt);
    EXPECT_EQ(caseOf([&] { store.string("a"); }), Case::corrupt);
    EXPECT_EQ(caseOf([&] { store.setString("a", "new"); }), Case::corrupt);
    EXPECT_EQ(caseOf([&] { store.remove("a"); }), Case::corrupt);
    EXPECT_EQ(readFile(file), GetParam().content);
    EXPECT_EQ(permissionsOf(file), 0644u);
    // The lock file is there because a change takes the lock before it reads the old content. No
    // temporary file may appear, since the refusal comes before any writing.
    EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"prefs.json", "prefs.json.lock"}));
    // A successful change would clear this name away. Here the refusal has to come before the
    // cleanup.
    writeFile(tree / ".prefs.json.tmp-0b1c", R"({"a":"left by a dead writer"})");
    EXPECT_EQ(caseOf([&] { store.setString("a", "new"); }), Case::corrupt);
    EXPECT_TRUE(fs::exists(tree / ".prefs.json.tmp-0b1c")) << "nothing beside a corrupt file is removed";
}

// One bad member condemns the whole file: in "boolean" the key "a" holds a good text, yet reading
// it is refused. An empty file is corrupt, unlike a missing one, which is an empty store.
// Duplicate keys, a byte order mark, comments and trailing bytes are refused too, though some
// parsers let them pass.
INSTANTIATE_TEST_SUITE_P(
    Files, JsonFileSettingsCorrupt,
    ::testing::Values(BadFile{"empty", ""}, BadFile{"notJson", "ORVEL_DRIVE_REPO=notes"},
                      BadFile{"truncated", R"({"a":"one","b":)"}, BadFile{"array", R"(["a"])"},
                      BadFile{"text", R"("a")"}, BadFile{"boolean", R"({"a":"x","b":true})"},
                      BadFile{"null", R"({"a":null})"}, BadFile{"object", R"({"a":{"b":1}})"},
                      BadFile{"list", R"({"a":[1]})"}, BadFile{"duplicateKey", R"({"a":"one","a":"two"})"},
                      BadFile{"trailingBytes", R"({"a":"one"} x)"}, BadFile{"byteOrderMark", "\xEF\xBB\xBF{}"},
                      BadFile{"notUtf8", "{\"a\":\"\xFF\"}"}, BadFile{"comment", "{} // note"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonFileSettingsStoreTest, AFileThatCannotBeOpenedIsUnreadable) {
    TempTree tree;
    // Something exists at the path but cannot be read as a file. It must not be taken for a
    // missing file, or the store would look empty.
    fs::create_directory(tree / "folder.json");
    JsonFileSettingsStore folder(tree / "folder.json");
    EXPECT_EQ(caseOf([&] { folder.value("a"); }), Case::unreadable);
    EXPECT_EQ(caseOf([&] { folder.setString("a", "x"); }), Case::unreadable);
    EXPECT_TRUE(fs::is_directory(tree / "folder.json"));

    // The target is valid, so a store that followed the link would return its value instead of
    // failing.
    writeFile(tree / "target.json", R"({"a":"secret place"})");
    fs::create_symlink(tree / "target.json", tree / "link.json");
    JsonFileSettingsStore link(tree / "link.json");
    EXPECT_EQ(caseOf([&] { link.value("a"); }), Case::unreadable) << "a symbolic link is never followed";
    EXPECT_EQ(caseOf([&] { link.setString("a", "x"); }), Case::unreadable);
    // A rename over the path would have replaced the link with a regular file even without
    // touching the target, so both are checked.
    EXPECT_TRUE(fs::is_symlink(tree / "link.json"));
    EXPECT_EQ(readFile(tree / "target.json"), R"({"a":"secret place"})");
}

TEST(JsonFileSettingsStoreTest, ValuesAFileCannotHoldAreRefusedAndNothingIsWritten) {
    TempTree tree;
    const fs::path file = tree / "prefs.json";
    JsonFileSettingsStore store(file);
    store.setString("a", "one");
    const std::string before = readFile(file);
    InMemorySettingsStore memory;
    // JSON has no form for NaN or the infinities. The in-memory store keeps the same rule, so code
    // tried against it meets the same refusal.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(caseOf([&] { store.set("b", bad); }), Case::invalidValue);
        EXPECT_EQ(caseOf([&] { memory.set("b", bad); }), Case::invalidValue);
    }
    // "\xC3" opens a two-byte UTF-8 sequence that never continues, and "\xFF" occurs nowhere in
    // UTF-8. Keys are held to the same rule as values.
    EXPECT_EQ(caseOf([&] { store.setString("b", "\xC3"); }), Case::invalidValue);
    EXPECT_EQ(caseOf([&] { store.setString("\xFF", "x"); }), Case::invalidValue);
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(memory.value("b"), std::nullopt);
    EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"prefs.json", "prefs.json.lock"}));
}

TEST(JsonFileSettingsStoreTest, UnusableGroupIdsAreRefused) {
    // The id becomes a file name, so it may not be empty, climb to a parent folder or add a path
    // component. The explicit length 3 keeps the NUL byte; without it the string would end at "a"
    // and be a usable id.
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                                  std::string("a/b"), std::string("a\0b", 3)}) {
        EXPECT_EQ(caseOf([&] { JsonFileSettingsStore::fileInContainer("/tmp/c", bad); }), Case::invalidValue) << bad;
        EXPECT_EQ(caseOf([&] { JsonFileSettingsStore::standardFile("/home/u", bad); }), Case::invalidValue) << bad;
    }
}

TEST(JsonFileSettingsStoreTest, AnApplicationsOwnSettingsLiveInItsPreferencesFolder) {
    EXPECT_EQ(JsonFileSettingsStore::standardFile("/home/u", "com.vorne.orvel.app"),
              fs::path("/home/u/Library/Preferences/com.vorne.orvel.app.json"));
}

// Writes `count` distinct keys "<prefix><n>" through its own store.
void writeKeys(const fs::path& file, const std::string& prefix, int count) {
    JsonFileSettingsStore store(file);
    // Each key is a change of its own, which rereads and replaces the file, so writers on one file
    // interleave many times. The value equals the number in the key, which lets the test check it
    // later.
    for (int n = 0; n < count; ++n) store.setInteger(prefix + std::to_string(n), n);
}

constexpr int kConcurrentKeys = 50;

// Arguments: settings file, key prefix. Writes `kConcurrentKeys` keys once
// the parent releases it.
const ForkedChild::RegisterRole writeKeysRole(
    "settings: write keys", [](const ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        // The parent waits for both children to report ready before it releases either, so their
        // start-up time does not keep the writes apart.
        channel.ready();
        channel.awaitRelease();
        writeKeys(arguments.at(0), arguments.at(1), kConcurrentKeys);
        return 0;
    });

TEST(JsonFileSettingsStoreTest, ConcurrentWritersInThreadsAndProcessesLoseNoKey) {
    TempTree tree;
    const fs::path file = tree / "shared" / "prefs.json";
    constexpr int kKeys = kConcurrentKeys;
    // Two other processes, released together with this one's threads.
    std::vector<std::unique_ptr<ForkedChild>> children;
    // The children are created before this test starts its threads: a forked process gets only the
    // calling thread, and a lock held by another one would stay locked in it.
    for (const char* prefix : {"process-", "other-process-"}) {
        children.push_back(
            std::make_unique<ForkedChild>("settings: write keys", std::vector<std::string>{file.string(), prefix}));
    }
    // A failed ASSERT returns from the test. That works here because no std::thread exists yet;
    // destroying a joinable one would end the process.
    for (auto& child : children) ASSERT_TRUE(child->awaitReady());
    for (auto& child : children) child->release();
    std::vector<std::thread> writers;
    for (const char* prefix : {"first-", "second-"}) {
        writers.emplace_back([&file, prefix] { writeKeys(file, prefix, kKeys); });
    }
    std::thread reader([&file] {
        JsonFileSettingsStore store(file);
        // The result is ignored, as the key may or may not be there yet. A half-written file would
        // make value() throw, and an exception leaving a thread ends the process.
        for (int n = 0; n < 100; ++n) store.value("first-0");  // never a torn file
    });
    for (auto& writer : writers) writer.join();
    reader.join();
    for (auto& child : children) ASSERT_EQ(child->wait(), 0) << "a child's writes failed";

    JsonFileSettingsStore store(file);
    // Four writers with 50 keys each leave 200 entries. Had two writers started from the same old
    // content, the later rename would have dropped the other's key.
    for (const char* prefix : {"first-", "second-", "process-", "other-process-"}) {
        for (int n = 0; n < kKeys; ++n) {
            EXPECT_EQ(store.value(prefix + std::to_string(n)), SettingValue{std::int64_t{n}}) << prefix << n;
        }
    }
    EXPECT_EQ(namesIn(tree / "shared"), (std::vector<std::string>{"prefs.json", "prefs.json.lock"}));
}

// Argument: settings file. Writes a 1 MiB value with the file size limited
// to 4096 bytes, so SIGXFSZ kills it in the middle of writing its temporary
// file; exits 0 when it was not stopped.
const ForkedChild::RegisterRole writeBeyondLimitRole(
    "settings: write beyond the file size limit",
    [](const ForkedChild::Channel&, const std::vector<std::string>& arguments) {
        // SIGXFSZ dumps core by default, and this death is intended.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        // The hard limit is lowered too and cannot be raised again without privilege, so this
        // belongs in a child process. The default signal action is restored next, because with
        // SIGXFSZ ignored the write would merely fail and the process would live on.
        const rlimit size{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &size);
        ::signal(SIGXFSZ, SIG_DFL);
        // A write that fails with an exception also ends in exit status 0, which the parent tells
        // apart from death by signal.
        try {
            JsonFileSettingsStore(fs::path(arguments.at(0))).setString("ORVEL_DRIVE_REPO", std::string(1 << 20, 'x'));
        } catch (...) {
        }
        return 0;
    });

// A writer that dies while it writes its temporary file (here killed by
// SIGXFSZ at the file-size limit, before it could rename) leaves the settings
// file exactly as it was and its lock released.
TEST(JsonFileSettingsStoreTest, AWriterKilledBeforeItsRenameNeverLosesTheOldFile) {
    TempTree tree;
    const fs::path file = tree / "prefs.json";
    JsonFileSettingsStore store(file);
    store.setString("ORVEL_DRIVE_REPO", "notes");
    store.setInteger("ORVEL_DRIVE_TOKEN_EXPIRES_AT_MS", 1700000000000);
    const std::string before = readFile(file);
    // The old content has to fit under the child's limit, so that it is the 1 MiB value that runs
    // into it.
    ASSERT_LT(before.size(), 4096u);

    ForkedChild writer("settings: write beyond the file size limit", {file.string()});
    const auto status = writer.waitStatus();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ) << "the writer was not stopped mid-write";

    EXPECT_EQ(readFile(file), before);
    const auto names = namesIn(tree.root());
    // The names come sorted, and "." sorts before "p", so the temporary file is first.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].rfind(".prefs.json.tmp-", 0), 0u) << "the dead writer's partial temporary file";
    EXPECT_LE(fs::file_size(tree / names[0]), 4096u);
    EXPECT_EQ(names[1], "prefs.json");
    EXPECT_EQ(names[2], "prefs.json.lock");

    // A lock still held for the dead writer would block the change below. The kernel drops a
    // process's file locks when it ends.
    JsonFileSettingsStore after(file);
    EXPECT_EQ(after.string("ORVEL_DRIVE_REPO"), "notes");
    after.setString("ORVEL_DRIVE_ENDPOINT", "https://drive.example.com/");
    EXPECT_EQ(after.value("ORVEL_DRIVE_TOKEN_EXPIRES_AT_MS"), SettingValue{std::int64_t{1700000000000}});
    EXPECT_EQ(after.string("ORVEL_DRIVE_ENDPOINT"), "https://drive.example.com/");
    EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"prefs.json", "prefs.json.lock"}))
        << "the next writer removes the dead writer's temporary file, and with it any value it held";
}

TEST(JsonFileSettingsStoreTest, OnlyTheStoresOwnStaleTemporariesAreRemoved) {
    TempTree tree;
    const fs::path file = tree / "prefs.json";
    writeFile(tree / ".prefs.json.tmp-0b1c", R"({"ORVEL_DRIVE_E2EE_RECIPIENT_PRIVATE_RAW":"cmF3"})");
    // Each name misses the pattern in one way: another file's name, nothing after "tmp-", no
    // leading dot, or a different suffix.
    for (const char* kept : {".other.json.tmp-0b1c", ".prefs.json.tmp-", "prefs.json.tmp-0b1c", ".prefs.json.bak"}) {
        writeFile(tree / kept, "{}");
    }
    JsonFileSettingsStore store(file);
    EXPECT_EQ(store.value("ORVEL_DRIVE_E2EE_RECIPIENT_PRIVATE_RAW"), std::nullopt) << "a reader removes nothing";
    EXPECT_TRUE(fs::exists(tree / ".prefs.json.tmp-0b1c"));
    // Neither the file nor the key exists, yet this change still clears the stale temporary. It
    // creates no settings file: the listing below has the lock but no "prefs.json".
    store.remove("ORVEL_DRIVE_E2EE_RECIPIENT_PRIVATE_RAW");
    EXPECT_EQ(namesIn(tree.root()),
              (std::vector<std::string>{".other.json.tmp-0b1c", ".prefs.json.bak", ".prefs.json.tmp-",
                                        "prefs.json.lock", "prefs.json.tmp-0b1c"}));
}

TEST(InMemorySettingsStoreTest, TextsAndNumbersByKey) {
    InMemorySettingsStore store;
    EXPECT_EQ(store.value("a"), std::nullopt);
    store.setString("a", "one");
    store.set("b", 2.5);
    EXPECT_EQ(store.string("a"), "one");
    EXPECT_EQ(store.string("b"), std::nullopt);
    store.remove("a");
    // A second removal of the same key is accepted, as in the file store.
    store.remove("a");
    EXPECT_EQ(store.value("a"), std::nullopt);
    EXPECT_EQ(store.value("b"), SettingValue{2.5});
}

}  // namespace
}  // namespace orvel::platform::settings
