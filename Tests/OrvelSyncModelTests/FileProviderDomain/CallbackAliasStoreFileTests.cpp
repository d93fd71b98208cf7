/*
 * Tests the store file itself: what the loader accepts, how the store is encoded, what a reset
 * keeps, and how receipts are staged and promoted. Many tests plant bytes behind the store's back
 * and then check the health answer, the thrown case and the file's content afterwards. Receipts
 * travel in two steps: staging collects them in an import named by four texts, and promotion with
 * the same four texts turns them into the stable receipts. Loads must follow the bytes on disk
 * even after another process has changed them. The end of the file runs stagings from threads and
 * child processes at once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/FileProviderDomain/AliasStoreTestSupport.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::sync_model::callback_alias_store_file_tests {
namespace {

using testing::aliasErrorOf;
using testing::AliasCase;
using testing::AliasStore;
using testing::AliasStoreContainer;
using testing::fileID;
using testing::hex64;
using testing::item;
using testing::numberedItem;
using platform::json::parseStrict;
using test_support::ForkedChild;

// Compared in parsed form or written to disk as it is. Its length also serves to cut an enlarged
// file back to the valid text.
const std::string kEmptyStoreJson = R"({"aliases":{},"version":2})";

// The store's text as one JSON object built whole and written compactly:
// the form the store file has always had, to the byte.
std::string wholeObjectText(const FileProviderCallbackAliasStore::Store& store) {
    using platform::json::Json;
    // Builds the object for both kinds of receipts, the stable ones and those of an import, which
    // have the same form.
    const auto receiptObject = [](const FileProviderIdentifierMap<std::string>& receipts) {
        Json object = Json::object();
        for (const auto& [identifier, revision] : receipts) object[identifier] = revision;
        return object;
    };
    Json root = Json::object();
    root["version"] = store.version;
    Json aliases = Json::object();
    for (const auto& [callbackID, alias] : store.aliases) {
        Json entry = Json::object();
        // An absent value adds no member at all. Writing null instead would still load, but it
        // would change the bytes that this function is compared with.
        if (alias.proposalID) entry["proposalID"] = *alias.proposalID;
        if (alias.committedID) entry["committedID"] = *alias.committedID;
        if (alias.revision) entry["revision"] = *alias.revision;
        entry["state"] = alias.state == CallbackAliasEntryState::pending ? "pending" : "committed";
        aliases[callbackID] = entry;
    }
    root["aliases"] = aliases;
    // A map that is present but empty is written as an empty object, while an absent one leaves no
    // trace.
    if (store.stableReceipts) root["stableReceipts"] = receiptObject(*store.stableReceipts);
    if (const auto& import = store.authoritativeImport) {
        root["authoritativeImport"] = Json{{"token", import->token},
                                           {"scanID", import->scanID},
                                           {"generation", import->generation},
                                           {"syncAnchor", import->syncAnchor},
                                           {"receipts", receiptObject(import->receipts)}};
    }
    // dump without an indent gives the compact form, with no white space between the parts.
    return root.dump();
}

TEST(CallbackAliasStoreFile, MissingFileIsHealthyAndReadsAsEmptyWithoutCreatingIt) {
    AliasStoreContainer container;
    EXPECT_TRUE(AliasStore::isHealthy(container.url()));
    EXPECT_FALSE(container.hasStoreFile());
    // Even a health check takes the lock, and so the lock file appears although the store file
    // does not. It serves for locking alone and stays empty.
    ASSERT_TRUE(std::filesystem::exists(container.lockPath()));
    EXPECT_EQ(AliasStoreContainer::modeOf(container.lockPath()), 0600u);
    EXPECT_EQ(std::filesystem::file_size(container.lockPath()), 0u);
    FileProviderCallbackAliasStore::Store store;
    // The load runs while this thread holds the store's lock, so loadStore must not wait for that
    // lock itself.
    AliasStore::withStoreLock(container.url(), [&] { store = AliasStore::loadStore(container.url()); });
    EXPECT_EQ(store, FileProviderCallbackAliasStore::Store{});
    EXPECT_FALSE(container.hasStoreFile());
    // Promotion only reads when nothing matches.
    EXPECT_FALSE(AliasStore::promoteAuthoritativeImport("t", "s", "g", "a", container.url()));
    EXPECT_FALSE(container.hasStoreFile());
}

TEST(CallbackAliasStoreFile, ResetWritesTheEmptyStoreWithMode0600) {
    AliasStoreContainer container;
    AliasStore::reset(container.url());
    // Parsed values are compared, so the order of the members does not matter here.
    EXPECT_EQ(parseStrict(container.storeText()), parseStrict(kEmptyStoreJson));
    // No text in the empty store contains a blank, so a single one would come from formatting.
    EXPECT_EQ(container.storeText().find(' '), std::string::npos);  // compact
    EXPECT_EQ(AliasStoreContainer::modeOf(container.storePath()), 0600u);
    EXPECT_EQ(AliasStoreContainer::modeOf(container.lockPath()), 0600u);
}

TEST(CallbackAliasStoreFile, WithoutContainerEveryOperationFailsAsAppGroupUnavailable) {
    const AliasStore::ContainerURL none;
    // The health check answers false for a missing container, while the operations below throw.
    EXPECT_FALSE(AliasStore::isHealthy(none));
    EXPECT_EQ(aliasErrorOf([&] { AliasStore::reset(none); }), AliasCase::appGroupUnavailable);
    EXPECT_EQ(aliasErrorOf([&] { AliasStore::stageAuthoritativeImport({}, "t", "s", "g", "a", true, none); }),
              AliasCase::appGroupUnavailable);
    EXPECT_EQ(aliasErrorOf([&] { AliasStore::promoteAuthoritativeImport("t", "s", "g", "a", none); }),
              AliasCase::appGroupUnavailable);
    EXPECT_EQ(aliasErrorOf([&] { (void)AliasStore::loadStore(none); }), AliasCase::appGroupUnavailable);
    EXPECT_EQ(aliasErrorOf([&] { AliasStore::saveStore({}, none); }), AliasCase::appGroupUnavailable);
}

TEST(CallbackAliasStoreFile, LockFileThatCannotBeCreatedIsAppGroupUnavailable) {
    AliasStoreContainer container;
    // The parent directory does not exist, so the lock file cannot be made. This fails before the
    // store file matters.
    const AliasStore::ContainerURL missing = container.path() / "no-such-container";
    EXPECT_FALSE(AliasStore::isHealthy(missing));
    EXPECT_EQ(aliasErrorOf([&] { AliasStore::reset(missing); }), AliasCase::appGroupUnavailable);
    // The mutex was released: the next operation goes through.
    EXPECT_TRUE(AliasStore::isHealthy(container.url()));
}

// A file content that must not load, with a name that goes into the failure trace.
struct MalformedCase {
    const char* name;
    std::string text;
};

// Every file the loader must refuse: each breach of an invariant and each
// decoding failure.
std::vector<MalformedCase> malformedFiles() {
    // Two entries that are valid on their own, used as parts of the files below. A row that uses
    // one of them breaks a rule elsewhere, such as the key it stands under.
    const std::string entry = R"({"proposalID":")" + item('a') + R"(","state":"pending"})";
    const std::string committed = R"({"committedID":")" + item('b') + R"(","state":"committed"})";
    // Ends in a comma so that a row can add the receipts after it. The row without receipts cuts
    // the comma off again, which keeps its text valid JSON and leaves the absent member as the
    // reason to refuse it.
    const std::string import = R"("authoritativeImport":{"token":"t","scanID":"s","generation":"g","syncAnchor":"a",)";
    // Most rows are valid JSON with one rule broken, so the reason for the refusal is clear. In
    // "same identifier spelled twice" the two keys differ in bytes and pass as separate JSON
    // members, yet both name one identifier. "committed entry alongside" puts a sound entry next
    // to a pending one without a proposal: one bad entry makes the whole file malformed, and the
    // good one is not rescued.
    return {
        {"version 1", R"({"version":1,"aliases":{}})"},
        {"version 3", R"({"version":3,"aliases":{}})"},
        {"version as text", R"({"version":"2","aliases":{}})"},
        {"fractional version", R"({"version":2.5,"aliases":{}})"},
        {"no version", R"({"aliases":{}})"},
        {"no aliases", R"({"version":2})"},
        {"null aliases", R"({"version":2,"aliases":null})"},
        {"aliases as array", R"({"version":2,"aliases":[]})"},
        {"state done", R"({"version":2,"aliases":{")" + fileID(1) + R"(":{"committedID":")" + item('b') +
                           R"(","state":"done"}}})"},
        {"no state", R"({"version":2,"aliases":{")" + fileID(1) + R"(":{"proposalID":")" + item('a') + R"("}}})"},
        {"entry as text", R"({"version":2,"aliases":{")" + fileID(1) + R"(":"x"}})"},
        {"alias keyed by an item identifier", R"({"version":2,"aliases":{")" + item('c') + R"(":)" + entry + "}}"},
        {"pending entry with a revision", R"({"version":2,"aliases":{")" + fileID(1) + R"(":{"proposalID":")" +
                                              item('a') + R"(","revision":"r","state":"pending"}}})"},
        {"pending entry without proposal", R"({"version":2,"aliases":{")" + fileID(1) + R"(":{"state":"pending"}}})"},
        {"pending entry with a binding", R"({"version":2,"aliases":{")" + fileID(1) + R"(":{"proposalID":")" +
                                             item('a') + R"(","committedID":")" + item('a') +
                                             R"(","state":"pending"}}})"},
        {"mount identifier as proposal", R"({"version":2,"aliases":{")" + fileID(1) +
                                             R"(":{"proposalID":"mount:Drive","committedID":"mount:Drive","state":"committed"}}})"},
        {"committed entry without binding", R"({"version":2,"aliases":{")" + fileID(1) + R"(":{"state":"committed"}}})"},
        {"committed to an invalid identifier", R"({"version":2,"aliases":{")" + fileID(1) +
                                                   R"(":{"committedID":"mount:","state":"committed"}}})"},
        {"empty alias revision", R"({"version":2,"aliases":{")" + fileID(1) + R"(":{"committedID":")" + item('b') +
                                     R"(","revision":"","state":"committed"}}})"},
        {"revision as number", R"({"version":2,"aliases":{")" + fileID(1) + R"(":{"committedID":")" + item('b') +
                                   R"(","revision":7,"state":"committed"}}})"},
        {"stable receipt with an empty revision", R"({"version":2,"aliases":{},"stableReceipts":{")" + item('a') +
                                                      R"(":""}})"},
        {"stable receipt keyed by a callback identifier", R"({"version":2,"aliases":{},"stableReceipts":{")" +
                                                              fileID(1) + R"(":"r"}})"},
        {"stable receipts as array", R"({"version":2,"aliases":{},"stableReceipts":[]})"},
        {"same identifier spelled twice", "{\"version\":2,\"aliases\":{},\"stableReceipts\":"
                                          "{\"mount:D/\xC3\xA9\":\"r\",\"mount:D/e\xCC\x81\":\"r\"}}"},
        // KELVIN SIGN (U+212A): canonically "K", yet not an ASCII letter, so
        // the key as written is no mount identifier.
        {"stable receipt keyed by a mount name that is valid only in its NFC form",
         "{\"version\":2,\"aliases\":{},\"stableReceipts\":{\"mount:\xE2\x84\xAA\":\"r\"}}"},
        {"import receipt keyed by a mount name that is valid only in its NFC form",
         "{\"version\":2,\"aliases\":{}," + import + "\"receipts\":{\"mount:\xE2\x84\xAA\":\"r\"}}}"},
        {"import with an empty token", R"({"version":2,"aliases":{},"authoritativeImport":{"token":"","scanID":"s",)"
                                       R"("generation":"g","syncAnchor":"a","receipts":{}}})"},
        {"import without receipts", "{\"version\":2,\"aliases\":{}," + import.substr(0, import.size() - 1) + "}}"},
        {"import without sync anchor", R"({"version":2,"aliases":{},"authoritativeImport":{"token":"t","scanID":"s",)"
                                       R"("generation":"g","receipts":{}}})"},
        {"import receipt keyed by an invalid identifier", "{\"version\":2,\"aliases\":{}," + import +
                                                              R"("receipts":{"item:x":"r"}}})"},
        {"import receipt with an empty revision", "{\"version\":2,\"aliases\":{}," + import + R"("receipts":{")" +
                                                      item('a') + R"(":""}}})"},
        {"repeated key", R"({"version":2,"version":2,"aliases":{}})"},
        {"not JSON", "version 2"},
        {"truncated", R"({"version":2,"aliases":{)"},
        {"array root", "[]"},
        {"empty file", ""},
        {"ill-formed UTF-8", "{\"version\":2,\"aliases\":{},\"x\":\"\xC3\"}"},
        {"committed entry alongside", R"({"version":2,"aliases":{")" + fileID(2) + R"(":)" + committed + R"(,")" +
                                          fileID(1) + R"(":{"state":"pending"}}})"},
    };
}

TEST(CallbackAliasStoreFile, EveryInvariantBreachIsUnhealthyMalformedAndHealedByReset) {
    for (const MalformedCase& c : malformedFiles()) {
        SCOPED_TRACE(c.name);
        // A new container per row, since the reset at the end of a row leaves a healthy store
        // behind.
        AliasStoreContainer container;
        container.writeStoreText(c.text);
        EXPECT_FALSE(AliasStore::isHealthy(container.url()));
        EXPECT_EQ(aliasErrorOf([&] { (void)container.load(); }), AliasCase::malformedStore);
        // Starting a new scan would replace the stored import anyway, but staging still loads the
        // old store first. It must not write over content it could not read, because the aliases
        // in it would be lost.
        EXPECT_EQ(aliasErrorOf([&] {
                      AliasStore::stageAuthoritativeImport({{item('a'), "r"}}, "t", "s", "g", "a", true,
                                                           container.url());
                  }),
                  AliasCase::malformedStore);
        EXPECT_EQ(aliasErrorOf([&] { AliasStore::promoteAuthoritativeImport("t", "s", "g", "a", container.url()); }),
                  AliasCase::malformedStore);
        // Neither the failed checks nor the refused changes touched the file. Only the explicit
        // reset below replaces it.
        EXPECT_EQ(container.storeText(), c.text);  // left as it is
        AliasStore::reset(container.url());
        EXPECT_TRUE(AliasStore::isHealthy(container.url()));
        EXPECT_EQ(container.load(), FileProviderCallbackAliasStore::Store{});
    }
}

TEST(CallbackAliasStoreFile, WhatIsNotAReadableRegularFileIsMalformed) {
    {
        AliasStoreContainer container;
        // A directory at the store's path exists but cannot be read as a file, so it must not be
        // mistaken for a missing store, which would be healthy.
        std::filesystem::create_directory(container.storePath());
        EXPECT_FALSE(AliasStore::isHealthy(container.url()));
    }
    {
        AliasStoreContainer container;
        // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody
        // does here, so a loader that opened it that way would hang the test instead of failing
        // it.
        ASSERT_EQ(::mkfifo(container.storePath().c_str(), 0600), 0);
        EXPECT_FALSE(AliasStore::isHealthy(container.url()));  // never waits for a writer
        // A reset gets past the FIFO as well and leaves a regular, healthy store in its place.
        AliasStore::reset(container.url());
        EXPECT_TRUE(AliasStore::isHealthy(container.url()));
    }
    {
        // A link is not followed, even to a valid store.
        AliasStoreContainer container;
        const auto elsewhere = container.path() / "elsewhere.json";
        {
            std::ofstream out(elsewhere);
            out << kEmptyStoreJson;
        }
        // The target holds a valid store, so the link itself is the only reason to refuse.
        std::filesystem::create_symlink(elsewhere, container.storePath());
        EXPECT_FALSE(AliasStore::isHealthy(container.url()));
    }
}

TEST(CallbackAliasStoreFile, FileLargerThanTheReadLimitIsMalformed) {
    AliasStoreContainer container;
    // A valid store padded with white space to one byte past the limit.
    container.writeStoreText(kEmptyStoreJson);
    std::filesystem::resize_file(container.storePath(), FileProviderCallbackAliasStoreFile::maxFileBytes + 1);
    EXPECT_FALSE(AliasStore::isHealthy(container.url()));
    // Cutting the file back leaves exactly the original text. The store is healthy again at once,
    // so the earlier verdict was not remembered.
    std::filesystem::resize_file(container.storePath(), kEmptyStoreJson.size());
    EXPECT_TRUE(AliasStore::isHealthy(container.url()));
}

// The health test tells a store too large to read (whose size alone is
// looked at) from a corrupt one, and both from a healthy or missing one.
TEST(CallbackAliasStoreFile, HealthTellsATooLargeStoreFromACorruptOne) {
    using Health = AliasStore::Health;
    AliasStoreContainer container;
    EXPECT_EQ(AliasStore::health(container.url()), Health::healthy);  // no file yet
    container.writeStoreText(kEmptyStoreJson);
    EXPECT_EQ(AliasStore::health(container.url()), Health::healthy);
    // The bytes added by resize_file are zeros, which are not valid JSON. The answer is still
    // tooLarge and not malformed, which shows that the size is judged before the content.
    std::filesystem::resize_file(container.storePath(), FileProviderCallbackAliasStoreFile::maxFileBytes + 1);
    EXPECT_EQ(AliasStore::health(container.url()), Health::tooLarge);
    // Writing truncates the file, so the size is no longer a reason and the content decides.
    container.writeStoreText("{not json");
    EXPECT_EQ(AliasStore::health(container.url()), Health::malformed);
    EXPECT_EQ(AliasStore::health(std::nullopt), Health::unavailable);
    EXPECT_STREQ(AliasStore::healthName(Health::tooLarge), "too large to read");
}

// An unreadable store a reset kept, and logged, stays kept through the
// resets of healthy stores after it: the place the log named still holds it.
TEST(CallbackAliasStoreFile, AKeptUnreadableStoreOutlivesLaterHealthyResets) {
    AliasStoreContainer container;
    // The kept copy lies in the same directory under the store's own name with ".previous" added.
    const auto kept = container.path() / (std::string(FileProviderCallbackAliasStoreFile::fileName) + ".previous");
    container.writeStoreText("{not json");
    // Returns a message when the replaced store could not be read, and none when it was healthy.
    // The message has to contain the path of the kept file, since that is how a reader finds it.
    const auto said = AliasStore::resetSayingWhatWasLost(container.url(), "the domain change");
    ASSERT_TRUE(said);
    EXPECT_NE(said->find(kept.string()), std::string::npos) << *said;
    for (int reset = 0; reset < 2; ++reset) {
        // The trailing blanks leave the store valid but change its bytes. If a healthy reset did
        // overwrite the kept file, the comparison below would find this text instead of "{not
        // json".
        container.writeStoreText(std::string(kEmptyStoreJson) + "   ");
        EXPECT_EQ(AliasStore::resetSayingWhatWasLost(container.url(), "the domain change"), std::nullopt);
        EXPECT_TRUE(AliasStore::isHealthy(container.url()));
        std::ifstream in(kept, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json") << "after healthy reset " << reset;
    }
    // A healthy store is kept where nothing is kept yet; a later unreadable
    // one takes its place.
    std::filesystem::remove(kept);
    container.writeStoreText(std::string(kEmptyStoreJson) + "  ");
    // The healthy store is kept although no message is given, because nothing was lost that needs
    // reporting.
    EXPECT_EQ(AliasStore::resetSayingWhatWasLost(container.url(), "the domain change"), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(kept));
    container.writeStoreText("{still not json");
    // What is kept now is a healthy store, so the unreadable one may replace it. Between the two,
    // the unreadable content is the one worth holding on to.
    ASSERT_TRUE(AliasStore::resetSayingWhatWasLost(container.url(), "the domain change"));
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{still not json");
}

// A reset loses nothing: the file it replaces, whatever it held, is kept
// beside the store (a later reset replaces what an earlier one kept).
TEST(CallbackAliasStoreFile, ResetKeepsTheStoreItReplacesBesideIt) {
    AliasStoreContainer container;
    // The return value is the path of what was kept, or none when there was no store file.
    EXPECT_EQ(AliasStore::reset(container.url()), std::nullopt);  // nothing to keep
    const auto kept = container.path() / (std::string(FileProviderCallbackAliasStoreFile::fileName) + ".previous");
    // The second round replaces what the first one kept, although the first was unreadable and the
    // second is healthy. Plain reset has this simpler rule, while resetSayingWhatWasLost in the
    // test above spares the unreadable copy. The blanks tell the kept text from the store that
    // reset writes.
    for (const std::string& held : {std::string("{not json"), std::string(kEmptyStoreJson) + "   "}) {
        container.writeStoreText(held);
        EXPECT_EQ(AliasStore::reset(container.url()), kept);
        std::ifstream in(kept, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), held);
        EXPECT_TRUE(AliasStore::isHealthy(container.url()));
    }
    // A store too large to read is kept whole, never read.
    container.writeStoreText(kEmptyStoreJson);
    std::filesystem::resize_file(container.storePath(), FileProviderCallbackAliasStoreFile::maxFileBytes + 1);
    EXPECT_EQ(AliasStore::reset(container.url()), kept);
    // The full size is still there, one byte past the read limit, so the copy was not cut down to
    // what the loader could take.
    EXPECT_EQ(std::filesystem::file_size(kept), FileProviderCallbackAliasStoreFile::maxFileBytes + 1);
    // Anything but a file at the store's place is replaced as before.
    std::filesystem::remove(container.storePath());
    ASSERT_EQ(::mkfifo(container.storePath().c_str(), 0600), 0);
    // A FIFO has no content to keep, so the result is none, as with a missing file.
    EXPECT_EQ(AliasStore::reset(container.url()), std::nullopt);
    EXPECT_TRUE(AliasStore::isHealthy(container.url()));
}

TEST(CallbackAliasStoreFile, NullOptionalMembersAndUnknownMembersLoad) {
    AliasStoreContainer container;
    // Version 2.0 loads because its value equals 2, while the table of malformed files has 2.5
    // refused. A null optional member counts as absent, and unknown members are passed over both
    // in an entry ("note") and at the top level ("futureMember").
    container.writeStoreText(R"({"version":2.0,"aliases":{")" + fileID(1) + R"(":{"proposalID":")" + item('a') +
                             R"(","committedID":null,"revision":null,"state":"pending","note":1}},)"
                             R"("stableReceipts":null,"authoritativeImport":null,"futureMember":[1,2]})");
    ASSERT_TRUE(AliasStore::isHealthy(container.url()));
    const auto store = container.load();
    ASSERT_EQ(store.aliases.size(), 1u);
    EXPECT_EQ(store.aliases.at(fileID(1)),
              (CallbackAliasEntry{item('a'), std::nullopt, std::nullopt, CallbackAliasEntryState::pending}));
    EXPECT_FALSE(store.stableReceipts.has_value());
    // The next write drops what it does not know.
    ASSERT_TRUE(AliasStore::stageAuthoritativeImport({}, "t", "s", "g", "a", true, container.url()));
    const auto written = parseStrict(container.storeText());
    EXPECT_FALSE(written.contains("futureMember"));
    EXPECT_FALSE(written["aliases"][fileID(1)].contains("note"));
    // The null that was read is not written back. The member is left out instead.
    EXPECT_FALSE(written["aliases"][fileID(1)].contains("committedID"));
    EXPECT_EQ(written["version"], 2);
}

TEST(CallbackAliasStoreFile, EncodedStoreRoundTripsAndOmitsAbsentMembers) {
    FileProviderCallbackAliasStore::Store store;
    // One pending and one committed alias, chosen so that each optional member is present in one
    // place and absent in another.
    store.aliases[fileID(1)] = {item('a'), std::nullopt, std::nullopt, CallbackAliasEntryState::pending};
    store.aliases[fileID(2)] = {std::nullopt, "mount:Drive/x", "r2", CallbackAliasEntryState::committed};
    store.stableReceipts = FileProviderIdentifierMap<std::string>{{item('b'), "r1"}};
    store.authoritativeImport = AuthoritativeReceiptImport{"t", "s", "g", "a", {{item('c'), "r3"}}};
    const std::string text = FileProviderCallbackAliasStoreFile::encode(store);
    EXPECT_EQ(parseStrict(text),
              parseStrict(R"({"version":2,"aliases":{")" + fileID(1) + R"(":{"proposalID":")" + item('a') +
                          R"(","state":"pending"},")" + fileID(2) +
                          R"(":{"committedID":"mount:Drive/x","revision":"r2","state":"committed"}},)"
                          R"("stableReceipts":{")" + item('b') + R"(":"r1"},"authoritativeImport":{"token":"t",)"
                          R"("scanID":"s","generation":"g","syncAnchor":"a","receipts":{")" + item('c') +
                          R"(":"r3"}}})"));
    // Decoding must give back the whole store, so a member that encode forgot or decode dropped
    // would be noticed here.
    EXPECT_EQ(FileProviderCallbackAliasStoreFile::decode(text), store);
}

TEST(CallbackAliasStoreFile, EncodingWithAMemoWritesWhatAFreshEncodingWrites) {
    // A sequence of stores encoded with one memo: each text is the one a
    // fresh encoding gives, whatever the memo saw before, and the store
    // file's form to the byte.
    FileProviderCallbackAliasStore::Store store;
    // Holds copies of the store as it is changed step by step. Later changes do not reach the
    // copies already pushed.
    std::vector<FileProviderCallbackAliasStore::Store> sequence;
    store.aliases[fileID(2)] = {item('a'), std::nullopt, std::nullopt, CallbackAliasEntryState::pending};
    sequence.push_back(store);
    // Callbacks 1 and 3 join the existing callback 2, so the memo meets new entries along with one
    // it has already encoded.
    store.aliases[fileID(1)] = {std::nullopt, item('b'), "r", CallbackAliasEntryState::committed};
    store.aliases[fileID(3)] = {std::nullopt, item('c'), std::nullopt, CallbackAliasEntryState::committed};
    sequence.push_back(store);
    store.aliases[fileID(2)] = {item('a'), item('d'), "r2", CallbackAliasEntryState::committed};  // changed entry
    store.stableReceipts = FileProviderIdentifierMap<std::string>{{item('e'), "s"}};
    sequence.push_back(store);
    // Two aliases disappear at once. Their remembered text must not turn up in the next encoding.
    store.aliases.erase(fileID(1));
    store.aliases.erase(fileID(3));
    sequence.push_back(store);
    // Stable receipts made, one changed, one gone, one written with another
    // spelling of the same text (not the form a decoding gives), then back.
    (*store.stableReceipts)[item('f')] = "t";
    (*store.stableReceipts)["mount:Drive/\"quoted\"\t"] = "u";  // escaped when written
    sequence.push_back(store);
    (*store.stableReceipts)[item('f')] = "t2";
    store.stableReceipts->erase(item('e'));
    sequence.push_back(store);
    store.authoritativeImport = AuthoritativeReceiptImport{"t", "s", "g", "a", {{item('c'), "r3"}}};
    sequence.push_back(store);
    (*store.stableReceipts)["mount:Drive/e\xCC\x81"] = "v";
    sequence.push_back(store);  // invalid: reads back under its composed key
    // Taken right after the push, so it is the index of the store that was just added (7). Adding
    // a step further up moves it along without a change here.
    const std::size_t decomposed = sequence.size() - 1;
    store.stableReceipts->erase("mount:Drive/e\xCC\x81");
    // The same receipt under the composed spelling, which makes the store valid again. The step
    // after an invalid store shows that the memo recovers.
    store.stableReceipts->emplace("mount:Drive/\xC3\xA9", "v");
    sequence.push_back(store);
    (*store.stableReceipts)[item('f')] = "";
    sequence.push_back(store);  // invalid: an empty revision
    const std::size_t emptyRevision = sequence.size() - 1;
    store.stableReceipts.reset();
    store.authoritativeImport.reset();
    // One alias is left and both kinds of receipts are gone, so receipt text remembered from
    // earlier steps must not appear.
    sequence.push_back(store);
    sequence.push_back(FileProviderCallbackAliasStore::Store{});
    store.aliases[fileID(9)] = {std::nullopt, std::nullopt, std::nullopt, CallbackAliasEntryState::committed};
    sequence.push_back(store);  // invalid: committed without binding
    // A single memo serves all steps. A new one per step would make the comparisons below pass
    // without testing what is reused.
    CallbackAliasEncodingMemo memo;
    for (std::size_t index = 0; index < sequence.size(); ++index) {
        SCOPED_TRACE(index);
        const std::string withMemo = FileProviderCallbackAliasStoreFile::encode(sequence[index], memo);
        // Compared with two independent results: an encoding without history, and the text built
        // whole by the test's own function. The second would also catch a mistake that both ways
        // of encoding share.
        EXPECT_EQ(withMemo, FileProviderCallbackAliasStoreFile::encode(sequence[index]));
        EXPECT_EQ(withMemo, wholeObjectText(sequence[index]));
        EXPECT_EQ(parseStrict(withMemo), parseStrict(FileProviderCallbackAliasStoreFile::encode(sequence[index])));
        // The memo holds as many entries as the store has aliases, so it lets go of removed ones
        // and does not grow with the history.
        EXPECT_EQ(memo.size(), sequence[index].aliases.size());
        // Three of the thirteen stores are invalid: the one with the decomposed key (index 7), the
        // one with the empty revision (index 9) and the last one, which the first condition
        // excludes.
        const bool valid = index + 1 < sequence.size() && index != decomposed && index != emptyRevision;
        EXPECT_EQ(memo.lastEncodingValid(), valid);
        if (valid) {
            // Decoding is checked for the valid stores alone, since an invalid one is refused or
            // comes back in another form.
            EXPECT_EQ(FileProviderCallbackAliasStoreFile::decode(withMemo), sequence[index]);
        }
    }
}

TEST(CallbackAliasStoreFile, AnInvalidStoreSavedDirectlyIsStillMalformedWhenLoaded) {
    AliasStoreContainer container;
    // Starts from a store already found healthy, so a remembered verdict would show up as a wrong
    // answer further down.
    AliasStore::reset(container.url());
    ASSERT_TRUE(AliasStore::isHealthy(container.url()));
    FileProviderCallbackAliasStore::Store invalid;
    // Saving does not check the store, so a version the loader refuses does reach the file. The
    // load is what enforces the rule.
    invalid.version = 3;
    container.save(invalid);
    EXPECT_FALSE(AliasStore::isHealthy(container.url()));
    EXPECT_EQ(aliasErrorOf([&] { (void)container.load(); }), AliasCase::malformedStore);
}

TEST(CallbackAliasStoreFile, BytesChangedBehindTheStoreAreReadAfresh) {
    // The same store written by another writer as other bytes, then as
    // another valid store, then as a broken one: each load follows the file.
    AliasStoreContainer container;
    // Loading right after the staging gives the store a chance to remember this content before the
    // file is changed from outside.
    ASSERT_TRUE(AliasStore::stageAuthoritativeImport({{item('a'), "r"}}, "t", "s", "g", "a", true, container.url()));
    const auto staged = container.load();
    // One blank more changes the bytes but not their meaning, so the load must give an equal
    // store.
    container.writeStoreText(container.storeText() + " ");
    EXPECT_EQ(container.load(), staged);
    container.writeStoreText(kEmptyStoreJson);
    EXPECT_EQ(container.load(), FileProviderCallbackAliasStore::Store{});
    // After two valid contents a broken one follows, so an earlier good result must not cover up
    // the bad file.
    container.writeStoreText(R"({"version":1,"aliases":{}})");
    EXPECT_FALSE(AliasStore::isHealthy(container.url()));
}

// The other process of the next test: rewrites the store in place, under
// the store's lock, as the same alias with another revision of the same
// length, and gives the file back its modification time.
const test_support::ForkedChild::RegisterRole rewriteSameSizeRole(
    "alias store: rewrite with the same size and time",
    [](const test_support::ForkedChild::Channel&, const std::vector<std::string>& arguments) {
        const std::filesystem::path storePath = arguments.at(0);
        const AliasStore::ContainerURL url = storePath.parent_path();
        const std::string mine = arguments.at(1);
        // utimensat takes the access time first and the modification time second, and the parent
        // passes the numbers in that order.
        const struct timespec times[2] = {{std::stoll(arguments.at(2)), std::stol(arguments.at(3))},
                                          {std::stoll(arguments.at(4)), std::stol(arguments.at(5))}};
        // Stays at failure unless the body below runs through and the times are set.
        int code = 1;
        AliasStore::withStoreLock(url, [&] {
            std::string theirs = mine;
            // Both texts are four characters long with their quotes, so the file keeps its length.
            // The quotes also keep the search from matching inside an identifier.
            theirs.replace(theirs.find("\"r1\""), 4, "\"r2\"");
            // The stream is a temporary that closes at the end of this statement, so the bytes are
            // written before the times are set. A stream still open could flush later and move the
            // modification time again.
            std::ofstream(storePath, std::ios::binary | std::ios::trunc) << theirs;
            code = ::utimensat(AT_FDCWD, storePath.c_str(), times, 0) == 0 ? 0 : 1;
        });
        return code;
    });

// Another process rewrites the store as a different store of the very same
// length and modification time: the next load follows the bytes.
TEST(CallbackAliasStoreFile, OtherStoreOfTheSameSizeAndTimeWrittenByAnotherProcessIsReadAfresh) {
    AliasStoreContainer container;
    AliasStore::bind(fileID(1), item('a'), std::string("r1"), container.url());
    const std::string mine = container.storeText();
    // Makes this process load the r1 content once, so anything it might remember is the old store
    // when the other process writes.
    ASSERT_EQ(container.load().aliases.at(fileID(1)).revision, "r1");
    struct stat before {};
    ASSERT_EQ(::stat(container.storePath().c_str(), &before), 0);
    test_support::ForkedChild other("alias store: rewrite with the same size and time",
                                    {container.storePath().string(), mine, std::to_string(before.st_atim.tv_sec),
                                     std::to_string(before.st_atim.tv_nsec), std::to_string(before.st_mtim.tv_sec),
                                     std::to_string(before.st_mtim.tv_nsec)});
    ASSERT_EQ(other.wait(), 0);
    struct stat after {};
    ASSERT_EQ(::stat(container.storePath().c_str(), &after), 0);
    // The comparisons of size and time make sure that the disguise worked. If one of them
    // differed, the store could notice the change by that alone, and the test would prove nothing
    // about the bytes.
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(AliasStore::revision(fileID(1), item('a'), container.url()), "r2");
    // A change based on what the other process wrote keeps its revision.
    AliasStore::bind(fileID(2), item('b'), std::nullopt, container.url());
    EXPECT_EQ(container.load().aliases.at(fileID(1)).revision, "r2");
}

// A store saved directly is taken again by the next load only when a fresh
// decoding of the written bytes gives that very store: identifiers that are
// not in their canonical (NFC) key form are read back as the file says.
TEST(CallbackAliasStoreFile, StoreSavedWithKeysOutsideTheirCanonicalFormLoadsAsTheFileSays) {
    // One name in two spellings: U+00E9 as a single character, and "e" followed by the accent
    // U+0301. Equal as identifiers, different as bytes.
    const std::string composed = "mount:Drive/\xC3\xA9";
    const std::string decomposed = "mount:Drive/e\xCC\x81";
    struct Case {
        const char* name;
        FileProviderCallbackAliasStore::Store store;
    };
    std::vector<Case> cases(4);
    cases[0].name = "one stable receipt keyed by a decomposed spelling";
    cases[0].store.stableReceipts = FileProviderIdentifierMap<std::string>{{decomposed, "r"}};
    cases[1].name = "two spellings of one stable receipt";
    cases[1].store.stableReceipts = FileProviderIdentifierMap<std::string>{{composed, "r"}, {decomposed, "r"}};
    cases[2].name = "one staged receipt keyed by a decomposed spelling";
    cases[2].store.authoritativeImport = AuthoritativeReceiptImport{"t", "s", "g", "a", {{decomposed, "r"}}};
    cases[3].name = "two spellings of one staged receipt";
    // The two spellings carry different revisions here, while the stable receipts in the second
    // case agree on one.
    cases[3].store.authoritativeImport =
        AuthoritativeReceiptImport{"t", "s", "g", "a", {{composed, "r"}, {decomposed, "r2"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AliasStoreContainer container;
        container.save(c.store);
        const std::string text = container.storeText();
        // What to expect is taken from the file and not from the store that was saved. An empty
        // value means that decoding refuses the written bytes, and the case is then expected to
        // load as malformed.
        std::optional<FileProviderCallbackAliasStore::Store> fresh;
        try {
            fresh = FileProviderCallbackAliasStoreFile::decode(text);
        } catch (const FileProviderCallbackAliasError&) {
        }
        EXPECT_EQ(AliasStore::isHealthy(container.url()), fresh.has_value());
        if (fresh) {
            EXPECT_EQ(container.load(), *fresh);
            if (fresh->stableReceipts) {
                // The lookup uses the composed spelling although the receipt was saved under the
                // decomposed one.
                EXPECT_EQ(AliasStore::unambiguousRevision(composed, container.url()), "r");
            }
        } else {
            EXPECT_EQ(aliasErrorOf([&] { (void)container.load(); }), AliasCase::malformedStore);
        }
    }
}

TEST(CallbackAliasStoreFile, WriteFailureIsPassedOnUnchangedAndLeavesNoTemporary) {
    AliasStoreContainer container;
    // A directory with something in it cannot be replaced by a file, so the final step of the
    // write must fail.
    std::filesystem::create_directories(container.storePath() / "occupied");
    try {
        AliasStore::reset(container.url());
        // Reached only when reset returns. The handler below takes the system error alone, so an
        // error translated into FileProviderCallbackAliasError would escape and fail the test.
        ADD_FAILURE() << "reset over a non-empty directory succeeded";
    } catch (const platform::files::PosixError&) {
    }
    std::vector<std::string> names;
    for (const auto& child : std::filesystem::directory_iterator(container.path())) {
        names.push_back(child.path().filename().string());
    }
    // The order of a directory listing is not defined, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    // Only the obstacle and the lock file remain. A temporary file left by the failed write would
    // be a third name.
    EXPECT_EQ(names, (std::vector<std::string>{std::string(FileProviderCallbackAliasStoreFile::fileName),
                                               std::string(FileProviderCallbackAliasStoreFile::lockFileName)}));
}

// ---- Authoritative import staging and promotion ----

class AuthoritativeImport : public ::testing::Test {
protected:
    // Fixes token, scan and generation and leaves the anchor open, so that a test can miss the
    // stored import by one text.
    bool stage(const AliasStore::ReceiptMap& receipts, bool startsNewScan, std::string_view anchor = "a") {
        return AliasStore::stageAuthoritativeImport(receipts, "t", "s", "g", anchor, startsNewScan, container.url());
    }
    AliasStoreContainer container;
};

TEST_F(AuthoritativeImport, StagingWithoutNewScanNeedsTheSameStoredImport) {
    // Without a stored import there is nothing to continue. The answer is false, not an error, and
    // no file is made.
    EXPECT_FALSE(stage({{item('a'), "r1"}}, false));
    EXPECT_FALSE(container.hasStoreFile());
    ASSERT_TRUE(stage({{item('a'), "r1"}}, true));
    // One differing text out of the four is enough to refuse, here the anchor and below it the
    // token.
    EXPECT_FALSE(stage({{item('b'), "r2"}}, false, "other anchor"));
    EXPECT_FALSE(AliasStore::stageAuthoritativeImport({{item('b'), "r2"}}, "t2", "s", "g", "a", false,
                                                      container.url()));
    EXPECT_TRUE(stage({{item('b'), "r2"}}, false));
    const auto import = container.load().authoritativeImport;
    ASSERT_TRUE(import.has_value());
    // Item b was offered three times, but only the call with matching texts added it. The receipts
    // join those staged earlier and do not replace them.
    EXPECT_EQ(*import, (AuthoritativeReceiptImport{"t", "s", "g", "a", {{item('a'), "r1"}, {item('b'), "r2"}}}));
}

TEST_F(AuthoritativeImport, SameReceiptTwiceIsFineAConflictingOneIsMalformedAndKeepsTheFirst) {
    ASSERT_TRUE(stage({{item('a'), "r1"}}, true));
    // Repeating a receipt with the same revision succeeds, so a caller may send a batch again.
    EXPECT_TRUE(stage({{item('a'), "r1"}}, false));
    const std::string before = container.storeText();
    // The batch holds a good receipt for b along with the conflicting one for a. Neither is
    // stored, because the refusal comes before the write and covers the whole batch.
    EXPECT_EQ(aliasErrorOf([&] { stage({{item('b'), "r2"}, {item('a'), "other"}}, false); }),
              AliasCase::malformedStore);
    EXPECT_EQ(container.storeText(), before);
    EXPECT_EQ(container.load().authoritativeImport->receipts,
              (FileProviderIdentifierMap<std::string>{{item('a'), "r1"}}));
}

TEST_F(AuthoritativeImport, NewScanReplacesTheImport) {
    ASSERT_TRUE(stage({{item('a'), "r1"}}, true));
    ASSERT_TRUE(AliasStore::stageAuthoritativeImport({{item('b'), "r2"}}, "t2", "s2", "g2", "a2", true,
                                                     container.url()));
    // The receipt for a is gone: a new scan begins with its own receipts and takes over nothing
    // from the earlier import.
    EXPECT_EQ(container.load().authoritativeImport,
              (AuthoritativeReceiptImport{"t2", "s2", "g2", "a2", {{item('b'), "r2"}}}));
}

TEST_F(AuthoritativeImport, InvalidArgumentsAreMalformedBeforeAnythingIsRead) {
    container.writeStoreText("not a store at all");
    // All four texts must be non-empty, even with no receipts at all. A receipt needs an item or
    // mount identifier as its key, so a callback identifier is refused, and its revision must be
    // non-empty, well-formed UTF-8. The byte C3 alone is the start of an unfinished character.
    const std::vector<std::function<void()>> calls = {
        [&] { AliasStore::stageAuthoritativeImport({}, "", "s", "g", "a", true, container.url()); },
        [&] { AliasStore::stageAuthoritativeImport({}, "t", "", "g", "a", true, container.url()); },
        [&] { AliasStore::stageAuthoritativeImport({}, "t", "s", "", "a", true, container.url()); },
        [&] { AliasStore::stageAuthoritativeImport({}, "t", "s", "g", "", true, container.url()); },
        [&] { stage({{"item:nothex", "r"}}, true); },
        [&] { stage({{"__fp/fs/fileID(1)", "r"}}, true); },
        [&] { stage({{item('a'), ""}}, true); },
        [&] { stage({{item('a'), "\xC3"}}, true); },
    };
    for (const auto& call : calls) EXPECT_EQ(aliasErrorOf(call), AliasCase::malformedStore);
    EXPECT_EQ(container.storeText(), "not a store at all");
}

TEST_F(AuthoritativeImport, PromotionNeedsAllFourTextsAndReplacesStableReceiptsWholesale) {
    // Begins with an alias and an old stable receipt for f. The alias must survive the promotion
    // and the receipt must not.
    FileProviderCallbackAliasStore::Store start;
    start.aliases[fileID(1)] = {std::nullopt, item('e'), "x", CallbackAliasEntryState::committed};
    start.stableReceipts = FileProviderIdentifierMap<std::string>{{item('f'), "old"}};
    container.save(start);
    ASSERT_TRUE(stage({{item('a'), "r1"}, {"mount:Drive/x", "r2"}}, true));
    const std::string staged = container.storeText();
    // A mismatch answers false and, as the comparison of the text below shows, leaves the import
    // in place for a later call with the right texts.
    EXPECT_FALSE(AliasStore::promoteAuthoritativeImport("t", "s", "g", "other anchor", container.url()));
    EXPECT_FALSE(AliasStore::promoteAuthoritativeImport("t", "s", "g2", "a", container.url()));
    EXPECT_EQ(container.storeText(), staged);
    ASSERT_TRUE(AliasStore::promoteAuthoritativeImport("t", "s", "g", "a", container.url()));
    const auto store = container.load();
    EXPECT_FALSE(store.authoritativeImport.has_value());
    // The receipt for f is missing from the result: the staged receipts replace the stable ones
    // and are not merged into them.
    EXPECT_EQ(store.stableReceipts, (FileProviderIdentifierMap<std::string>{{item('a'), "r1"}, {"mount:Drive/x", "r2"}}));
    EXPECT_EQ(store.aliases, start.aliases);
    // The import was used up by the first promotion, so repeating the call finds nothing that
    // matches.
    EXPECT_FALSE(AliasStore::promoteAuthoritativeImport("t", "s", "g", "a", container.url()));
}

TEST_F(AuthoritativeImport, PromotingEmptyReceiptsRemovesStableReceipts) {
    FileProviderCallbackAliasStore::Store start;
    start.stableReceipts = FileProviderIdentifierMap<std::string>{{item('f'), "old"}};
    container.save(start);
    // An import without receipts still counts as an import and can be promoted.
    ASSERT_TRUE(stage({}, true));
    ASSERT_TRUE(AliasStore::promoteAuthoritativeImport("t", "s", "g", "a", container.url()));
    // The old receipt is gone together with the member that held it, so the result equals a store
    // that never had receipts.
    EXPECT_FALSE(parseStrict(container.storeText()).contains("stableReceipts"));
    EXPECT_EQ(container.load(), FileProviderCallbackAliasStore::Store{});
}

TEST_F(AuthoritativeImport, CanonicallyEquivalentIdentifiersAreOneReceipt) {
    ASSERT_TRUE(stage({{"mount:Drive/\xC3\xA9", "r1"}}, true));
    EXPECT_TRUE(stage({{"mount:Drive/e\xCC\x81", "r1"}}, false));
    EXPECT_EQ(container.load().authoritativeImport->receipts.size(), 1u);
    // The other spelling with another revision is a conflict, so the two spellings are compared as
    // one identifier and do not slip past each other as separate keys.
    EXPECT_EQ(aliasErrorOf([&] { stage({{"mount:Drive/e\xCC\x81", "r2"}}, false); }), AliasCase::malformedStore);
}

// ---- Exclusion between threads and processes ----

constexpr int kStagingRounds = 25;

// Stages `kStagingRounds` receipts of its own as worker `worker`; false when
// a staging was refused.
bool stageAsWorker(int worker, const AliasStore::ContainerURL& url) {
    for (int round = 0; round < kStagingRounds; ++round) {
        // Blocks of a thousand numbers keep the workers apart: worker 3 uses 3000 to 3024. No
        // receipt can conflict with another worker's.
        const unsigned long number = static_cast<unsigned long>(worker * 1000 + round);
        // Passes false for a new scan, so it adds to the import that must already be stored. With
        // true, each call would throw away what the other workers had staged.
        if (!AliasStore::stageAuthoritativeImport({{numberedItem(number), "r"}}, "t", "s", "g", "a", false, url)) {
            return false;
        }
    }
    return true;
}

// Arguments: worker number, container. Stages once the parent releases it.
const ForkedChild::RegisterRole stageRole(
    "alias store: stage", [](const ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        // Signals that the child is up and then holds it back, so that the stagings of all workers
        // can overlap.
        channel.ready();
        channel.awaitRelease();
        // A refused staging becomes exit code 1, which the parent checks.
        return stageAsWorker(std::stoi(arguments.at(0)), std::filesystem::path(arguments.at(1))) ? 0 : 1;
    });

TEST(CallbackAliasStoreLock, ThreadsAndProcessesStagingAtOnceLoseNoReceipt) {
    AliasStoreContainer container;
    // Stores the empty import that the workers then extend. It has to come before any of them
    // starts, or their first call would answer false.
    ASSERT_TRUE(AliasStore::stageAuthoritativeImport({}, "t", "s", "g", "a", true, container.url()));
    constexpr int kProcesses = 2;
    constexpr int kThreads = 2;
    constexpr int kRounds = kStagingRounds;
    std::vector<std::unique_ptr<ForkedChild>> children;
    for (int process = 0; process < kProcesses; ++process) {
        children.push_back(std::make_unique<ForkedChild>(
            "alias store: stage", std::vector<std::string>{std::to_string(process), container.path().string()}));
    }
    // Every worker starts at once.
    for (auto& child : children) ASSERT_TRUE(child->awaitReady());
    for (auto& child : children) child->release();
    std::vector<std::thread> threads;
    // char and not bool, because std::vector<bool> packs several values into one unit, and threads
    // writing neighbouring elements would then race. Separate char elements may be written at the
    // same time.
    std::vector<char> results(kThreads, 0);
    for (int thread = 0; thread < kThreads; ++thread) {
        // The loop variable is captured by value because it changes while the threads run. By
        // reference, a thread could use another one's index and worker number.
        threads.emplace_back(
            [&, thread] { results[thread] = stageAsWorker(kProcesses + thread, container.url()) ? 1 : 0; });
    }
    // The results may be read only after the join, which makes the threads' writes visible here.
    for (auto& thread : threads) thread.join();
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);
    for (char result : results) EXPECT_EQ(result, 1);
    const auto receipts = container.load().authoritativeImport->receipts;
    // Four workers with 25 receipts each make 100. A writer that worked from an old load would
    // erase another's receipt and bring the number below that.
    EXPECT_EQ(receipts.size(), static_cast<std::size_t>((kProcesses + kThreads) * kRounds));
}

}  // namespace
}  // namespace orvel::sync_model::callback_alias_store_file_tests
