#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/DriveContent/FakeContentClient.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::fake_content_client_tests {
namespace {

using E = DaemonProtocolError;
using CE = ContentClientError;
using Bytes = ContentClient::Bytes;
using platform::crypto::toBytes;

const std::string kRoot(ContentItem::rootContainerIdentifier);
const std::string kHeadMoved = "the head moved since you last read this item";
const std::string kMarker(OrvelFileBytes::binaryPrefix);

// The failure a call ends with: a protocol error, a content error, or none.
using Failure = std::variant<std::monostate, DaemonProtocolError, ContentClientError>;

Failure failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const DaemonProtocolError& e) {
        return e;
    } catch (const ContentClientError& e) {
        return e;
    }
    return std::monostate{};
}

std::string describe(const Failure& f) {
    if (auto* p = std::get_if<DaemonProtocolError>(&f)) {
        return std::string(DaemonProtocolError::caseName(p->errorCase())) + "(" + p->text() + ")";
    }
    if (auto* c = std::get_if<ContentClientError>(&f)) {
        return std::string(ContentClientError::caseName(c->errorCase())) + "(" + c->expected() + "," + c->actual() +
               ")";
    }
    return "no failure";
}

ContentItem fileItem(std::string id, std::string version, std::optional<std::string> contentId) {
    return ContentItem{std::move(id), kRoot, "f.txt", std::move(contentId), 5, std::move(version), true, false};
}

ContentPage pageOf(std::string id, std::optional<std::string> next) {
    return ContentPage{{fileItem(std::move(id), "1", std::nullopt)}, std::move(next), "g", "s"};
}

// A store seeded with a small tree, at head "v1":
//   docs/readme.md, docs/sub/deep.txt, docsx/other.txt, top.txt, .git/config
FakeContentClient::WriteSeed seededTree() {
    return {{"docs/readme.md", toBytes("hello")},
            {"docs/sub/deep.txt", toBytes("deep")},
            {"docsx/other.txt", toBytes("other")},
            {"top.txt", toBytes("top")},
            {".git/config", toBytes("[core]")}};
}

// On top of the seeded tree (head "v1"), at head "v6": the folder "proj"
// (identifier P) holding "src" (S) holding "main.c" (M), and beside it a
// folder `sibling` (identifier `siblingId`) whose name begins with the same
// letters, holding "keep.txt" (K).
void addProjectBeside(FakeContentClient& client, const std::string& sibling, const std::string& siblingId) {
    client.create(kRoot, "proj", {}, "P", true);
    client.create("P", "src", {}, "S", true);
    client.create("S", "main.c", toBytes("int main;"), "M", false);
    client.create(kRoot, sibling, {}, siblingId, true);
    client.create(siblingId, "keep.txt", toBytes("k"), "K", false);
    ASSERT_EQ(client.writeBaseVersion(), "v6");
}

// --- reads -----------------------------------------------------------------

TEST(FakeContentClientReads, EnumeratesPagesByTheirCursors) {
    const ContentPage p1 = pageOf("a", "t1");
    const ContentPage p2 = pageOf("b", "t2");
    const ContentPage p3 = pageOf("c", "t3");
    const ContentPage gapped = pageOf("x", std::nullopt);
    const ContentPage afterGap = pageOf("y", "dup");
    const ContentPage afterDup = pageOf("z", "dup");
    const ContentPage last = pageOf("w", std::nullopt);
    FakeContentClient client({{"R", {p1, p2, p3}}, {"G", {gapped, afterGap, afterDup, last}}, {"E", {}}});

    struct Case {
        std::string container;
        std::optional<std::string> token;
        ContentPage page;
    };
    const std::vector<Case> cases = {
        {"R", std::nullopt, p1},
        {"R", "t1", p2},
        {"R", "t2", p3},
        {"R", "t3", ContentPage{}},    // the last page's own nextPage
        {"R", "nope", ContentPage{}},  // no page carries it
        {"R", "", ContentPage{}},
        {"G", "", ContentPage{}},  // an absent cursor never matches
        {"G", "dup", afterDup},    // the first position carrying the token
        {"unknown", std::nullopt, ContentPage{}},
        {"unknown", "t1", ContentPage{}},
        {"E", std::nullopt, ContentPage{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client.enumerate(c.container, c.token), c.page) << c.container << " " << c.token.value_or("<none>");
    }
    const ContentPage empty = client.enumerate("unknown", std::nullopt);
    EXPECT_TRUE(empty.items.empty());
    EXPECT_FALSE(empty.nextPage || empty.generation || empty.syncAnchor);
}

TEST(FakeContentClientReads, ChangesSinceEchoesTheAnchorUntilACannedReplyIsSet) {
    FakeContentClient client;
    EXPECT_FALSE(client.changesReply().has_value());
    EXPECT_EQ(client.changesSince("anchor-7"), (ContentChanges{{}, {}, "anchor-7", true}));
    EXPECT_EQ(client.changesSince(""), (ContentChanges{{}, {}, "", true}));

    const ContentChanges canned{{fileItem("a", "2", std::nullopt)}, {"gone"}, "e9", false};
    client.setChangesReply(canned);
    EXPECT_EQ(client.changesReply(), canned);
    EXPECT_EQ(client.changesSince("anything"), canned);
}

TEST(FakeContentClientReads, ItemServesTheConstructionMapOnly) {
    const ContentItem known = fileItem("k", "3", std::nullopt);
    FakeContentClient client({}, {{"k", known}});
    EXPECT_EQ(client.item("k"), known);
    EXPECT_PROTOCOL_ERROR(client.item("missing"), E::daemonError("unknown_item: missing"));

    // A created item lives in the write store only.
    const ContentItem created = client.create(kRoot, "new.txt", toBytes("n"));
    EXPECT_PROTOCOL_ERROR(client.item(created.identifier), E::daemonError("unknown_item: new.txt"));
}

TEST(FakeContentClientReads, FetchVerifiesTheStoredBytesAgainstTheirContentId) {
    const Bytes text = toBytes("hello");
    const std::string digest = Sha256::hex(text);
    std::string upper = "SHA256:" + digest;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string sixtyThree = digest.substr(0, 63);
    const std::string otherDigest = Sha256::hex(toBytes("other"));
    const ContentItem attached = fileItem("plain", "1", digest);

    FakeContentClient client({}, {},
                             {{"plain", ContentBytes{digest, text, attached}},
                              {"upper", ContentBytes{upper, text, std::nullopt}},
                              {"short", ContentBytes{sixtyThree, text, std::nullopt}},
                              {"wrong", ContentBytes{"sha-256:" + otherDigest, text, std::nullopt}}});

    EXPECT_EQ(client.fetch("plain"), (ContentBytes{digest, text, attached}));
    EXPECT_EQ(client.fetch("upper"), (ContentBytes{upper, text, std::nullopt}));  // contentId as stored

    struct Case {
        std::string id;
        Failure failure;
    };
    const std::vector<Case> cases = {
        {"short", CE::verifyFailed(sixtyThree, digest)},   // not a digest: as received
        {"wrong", CE::verifyFailed(otherDigest, digest)},  // normalised
        {"absent", E::daemonError("unavailable: absent")},
    };
    for (const auto& c : cases) {
        const Failure got = failureOf([&] { client.fetch(c.id); });
        EXPECT_EQ(describe(got), describe(c.failure)) << c.id;
        EXPECT_TRUE(got == c.failure) << c.id;
    }
}

// Binary files are stored as the marker followed by base64; the caller gets
// the file's own bytes, never the marker text.
TEST(FakeContentClientReads, FetchReturnsTheLogicalBytesOfMarkedContent) {
    const Bytes payload{0x00, 0xff, 0x10, 0x80, 0x7f, 'P', 'K'};
    const Bytes marked = toBytes(kMarker + platform::encoding::base64Encode(payload));
    const std::string payloadId = Sha256::hex(payload);
    const Bytes bareMarker = toBytes(kMarker);
    const std::string emptyId = Sha256::hex(Bytes{});
    // A line break makes the base64 invalid: the bytes are then plain bytes.
    const Bytes broken = toBytes(kMarker + "AAEC\nAw==");
    const std::string brokenId = Sha256::hex(broken);
    const ContentItem bound = fileItem("bin", "v9", payloadId);

    FakeContentClient client({}, {{"bin", bound}},
                             {{"bin", ContentBytes{payloadId, marked, std::nullopt}},
                              {"bare", ContentBytes{emptyId, bareMarker, std::nullopt}},
                              {"broken", ContentBytes{brokenId, broken, std::nullopt}},
                              {"textId", ContentBytes{Sha256::hex(marked), marked, std::nullopt}}});

    EXPECT_EQ(client.fetch("bin"), (ContentBytes{payloadId, payload, std::nullopt}));
    EXPECT_EQ(client.fetch("bin", "v9"), (ContentBytes{payloadId, payload, bound}));
    EXPECT_EQ(client.fetch("bare"), (ContentBytes{emptyId, Bytes{}, std::nullopt}));
    EXPECT_EQ(client.fetch("broken"), (ContentBytes{brokenId, broken, std::nullopt}));
    // The identifier of the marker text itself does not prove the file.
    EXPECT_TRUE(failureOf([&] { client.fetch("textId"); }) ==
                Failure(CE::verifyFailed(Sha256::hex(marked), payloadId)));
}

TEST(FakeContentClientReads, VersionBoundFetchChecksTheItemBinding) {
    const Bytes text = toBytes("bound");
    const std::string digest = Sha256::hex(text);
    const ContentItem good = fileItem("good", "v3", digest);
    ContentItem directory = fileItem("dir", "v3", digest);
    directory.isDirectory = true;

    FakeContentClient client({},
                             {{"good", good},
                              {"dir", directory},
                              {"noId", fileItem("noId", "v3", std::nullopt)},
                              {"otherId", fileItem("otherId", "v3", Sha256::hex(toBytes("x")))},
                              {"upperId", fileItem("upperId", "v3", "SHA256:" + digest)},
                              {"corrupt", fileItem("corrupt", "v3", digest)}},
                             {{"good", ContentBytes{digest, text, std::nullopt}},
                              {"dir", ContentBytes{digest, text, std::nullopt}},
                              {"noId", ContentBytes{digest, text, std::nullopt}},
                              {"otherId", ContentBytes{digest, text, std::nullopt}},
                              {"upperId", ContentBytes{digest, text, std::nullopt}},
                              {"unbound", ContentBytes{digest, text, std::nullopt}},
                              {"corrupt", ContentBytes{digest, toBytes("tampered"), std::nullopt}}});

    EXPECT_EQ(client.fetch("good", "v3"), (ContentBytes{digest, text, good}));

    struct Case {
        std::string id;
        std::string version;
        Failure failure;
    };
    const std::vector<Case> cases = {
        {"good", "", CE::missingFetchVersion()},
        {"absent", "", CE::missingFetchVersion()},  // refused before any lookup
        {"absent", "v3", E::daemonError("unavailable: absent")},
        {"corrupt", "v3", CE::verifyFailed(digest, Sha256::hex(toBytes("tampered")))},
        {"unbound", "v3", CE::missingBoundMetadata()},  // bytes but no item
        {"good", "v2", CE::missingBoundMetadata()},
        {"good", "V3", CE::missingBoundMetadata()},
        {"dir", "v3", CE::missingBoundMetadata()},
        {"noId", "v3", CE::missingBoundMetadata()},
        {"otherId", "v3", CE::missingBoundMetadata()},
        {"upperId", "v3", CE::missingBoundMetadata()},  // the identifiers must be equal as texts
    };
    for (const auto& c : cases) {
        const Failure got = failureOf([&] { client.fetch(c.id, c.version); });
        EXPECT_TRUE(got == c.failure) << c.id << "@" << c.version << ": " << describe(got) << ", want "
                                      << describe(c.failure);
    }
}

// --- the write store --------------------------------------------------------

TEST(FakeContentClientWrites, SeedTakesOneVersionAndNamesFilesByPath) {
    FakeContentClient empty;
    EXPECT_EQ(empty.writeBaseVersion(), "");
    EXPECT_EQ(empty.create(kRoot, "a.txt", toBytes("a")).version, "v1");
    EXPECT_EQ(empty.writeBaseVersion(), "v1");

    FakeContentClient seeded({}, {}, {}, seededTree());
    EXPECT_EQ(seeded.writeBaseVersion(), "v1");
    // Each seeded file answers to its path as identifier.
    const ContentItem deep = seeded.modify("docs/sub/deep.txt", "v1", toBytes("deeper"));
    EXPECT_EQ(deep, (ContentItem{"docs/sub/deep.txt", "docs/sub", "deep.txt", Sha256::hex(toBytes("deeper")), 6, "v2",
                                 true, false}));
    EXPECT_EQ(seeded.modify("top.txt", "", toBytes("t2")).parent, kRoot);
}

TEST(FakeContentClientWrites, CreatesFilesAndDirectories) {
    FakeContentClient client({}, {}, {}, seededTree());

    const Bytes raw = toBytes(kMarker + "AAEC");  // stored as given; hashed raw
    const ContentItem top = client.create(kRoot, "new.bin", raw);
    EXPECT_EQ(top, (ContentItem{"new.bin", kRoot, "new.bin", Sha256::hex(raw), static_cast<std::int64_t>(raw.size()),
                                "v2", true, false}));

    // A directory ignores the bytes and takes the caller's identifier.
    const ContentItem dir = client.create("", "papers", toBytes("ignored"), "D-1", true);
    EXPECT_EQ(dir, (ContentItem{"D-1", kRoot, "papers", std::nullopt, 0, "v3", true, true}));

    // Under a directory named by its identifier: the parent is that identifier.
    const ContentItem inDir = client.create("D-1", "note.md", toBytes("n"), "N-1", false);
    EXPECT_EQ(inDir, (ContentItem{"N-1", "D-1", "note.md", Sha256::hex(toBytes("n")), 1, "v4", true, false}));

    // Under a seeded directory path with no identifier of its own.
    const ContentItem inSeed = client.create("docs/sub", "more.txt", Bytes{});
    EXPECT_EQ(inSeed,
              (ContentItem{"docs/sub/more.txt", "docs/sub", "more.txt", Sha256::hex(Bytes{}), 0, "v5", true, false}));

    // A parent that resolves nowhere: stored at its text, which is the parent.
    const ContentItem orphan = client.create("ghost-parent", "x.txt", toBytes("x"));
    EXPECT_EQ(orphan.identifier, "ghost-parent/x.txt");
    EXPECT_EQ(orphan.parent, "ghost-parent");
    EXPECT_EQ(client.writeBaseVersion(), "v6");

    // No check of any base version: creation works at whatever the head is.
    const ContentItem receipt = client.createReceipt(kRoot, "v1", "r.txt", toBytes("r"), "R-1", false).item;
    EXPECT_EQ(receipt.identifier, "R-1");
}

TEST(FakeContentClientWrites, CreateReceiptUsesTheClientsOwnCreation) {
    FakeContentClient client;
    const ContentCreateReceipt receipt = client.createReceipt(kRoot, "v99", "dir", toBytes("b"), "L-1", true);
    EXPECT_EQ(receipt, (ContentCreateReceipt{ContentItem{"L-1", kRoot, "dir", std::nullopt, 0, "v1", true, true},
                                             std::nullopt}));
}

TEST(FakeContentClientWrites, ModifiesAtTheHeadOrWithoutBaseVersion) {
    FakeContentClient client({}, {}, {}, seededTree());
    const ContentItem first = client.modify("top.txt", "", toBytes("1"));
    EXPECT_EQ(first.version, "v2");
    const ContentItem second = client.modify("top.txt", "v2", toBytes("22"));
    EXPECT_EQ(second, (ContentItem{"top.txt", kRoot, "top.txt", Sha256::hex(toBytes("22")), 2, "v3", true, false}));
    // A later write of another item replaced the head: the old base is stale.
    client.modify("docs/readme.md", "v3", toBytes("r"));
    EXPECT_PROTOCOL_ERROR(client.modify("top.txt", "v3", toBytes("x")), E::conflict(kHeadMoved));

    // An item created with its own identifier is modified by it.
    const ContentItem dir = client.create(kRoot, "box", {}, "BOX", true);
    client.create("BOX", "in.txt", toBytes("i"), "IN", false);
    const ContentItem changed = client.modify("IN", client.writeBaseVersion(), toBytes("i2"));
    EXPECT_EQ(changed, (ContentItem{"IN", dir.identifier, "in.txt", Sha256::hex(toBytes("i2")), 2, "v7", true, false}));
}

TEST(FakeContentClientWrites, RenamesOntoItsOwnPathWithoutCollision) {
    FakeContentClient client({}, {}, {}, seededTree());
    const ContentItem same = client.rename("top.txt", "v1", kRoot, "top.txt");
    EXPECT_EQ(same, (ContentItem{"top.txt", kRoot, "top.txt", Sha256::hex(toBytes("top")), 3, "v2", true, false}));
}

TEST(FakeContentClientWrites, RenamingADirectoryCarriesEverythingBeneathAndKeepsIdentifiers) {
    FakeContentClient client({}, {}, {}, seededTree());
    addProjectBeside(client, "projects", "PS");

    const ContentItem moved = client.rename("P", "v6", "docs/sub", "archive");
    EXPECT_EQ(moved, (ContentItem{"P", "docs/sub", "archive", std::nullopt, 0, "v7", true, true}));

    // Identifiers follow their items to the new place.
    const ContentItem main = client.modify("M", "", toBytes("int main(void);"));
    EXPECT_EQ(main.parent, "S");
    EXPECT_EQ(main.filename, "main.c");
    const ContentItem nested = client.create("S", "util.c", toBytes("u"));
    EXPECT_EQ(nested.identifier, "docs/sub/archive/src/util.c");
    // The old place is free and the sibling is untouched.
    EXPECT_NO_THROW(client.create(kRoot, "proj", {}, std::nullopt, true));
    const ContentItem keep = client.modify("K", "", toBytes("k2"));
    EXPECT_EQ(keep.parent, "PS");
    EXPECT_NO_THROW(client.create(kRoot, "x", {}, std::nullopt, false));
    EXPECT_PROTOCOL_ERROR(client.create("PS", "keep.txt", {}),
                          E::conflict("exists: projects/keep.txt already present at the head"));

    // A file renamed into another folder.
    const ContentItem file = client.rename("top.txt", "", "S", "top2.txt");
    EXPECT_EQ(file, (ContentItem{"top.txt", "S", "top2.txt", Sha256::hex(toBytes("top")), 3, client.writeBaseVersion(),
                                 true, false}));
}

TEST(FakeContentClientWrites, RenamesAFolderKnownOnlyByTheFilesBelowIt) {
    FakeContentClient client({}, {}, {}, seededTree());
    const ContentItem moved = client.rename("docs", "v1", kRoot, "manuals");
    EXPECT_EQ(moved, (ContentItem{"docs", kRoot, "manuals", std::nullopt, 0, "v2", true, false}));
    EXPECT_EQ(client.modify("docs/readme.md", "", toBytes("r")).parent, "manuals");
    EXPECT_PROTOCOL_ERROR(client.create(kRoot, "manuals", {}),
                          E::conflict("exists: manuals already present at the head"));
    // "docsx" only shares the leading letters and stays where it was.
    EXPECT_EQ(client.modify("docsx/other.txt", "", toBytes("o")).parent, "docsx");
}

TEST(FakeContentClientWrites, DeletingADirectoryRemovesItsWholeSubtree) {
    FakeContentClient client({}, {}, {}, seededTree());
    addProjectBeside(client, "projx", "PX");

    EXPECT_EQ(client.deleteItem("P", "v6"), "v7");
    EXPECT_EQ(client.writeBaseVersion(), "v7");
    for (const std::string gone : {"P", "S", "M"}) {
        EXPECT_PROTOCOL_ERROR(client.modify(gone, "", toBytes("z")), E::daemonError("unknown_item: " + gone));
    }
    // The path is free again.
    EXPECT_EQ(client.create(kRoot, "proj", {}).version, "v8");
    EXPECT_EQ(client.modify("K", "", toBytes("k2")).parent, "PX");

    // The receipt forms report the new version and the requested identifier alone.
    EXPECT_EQ(client.deleteReceipt("docs", "v9", true), (ContentDeleteReceipt{"v10", {"docs"}}));
    EXPECT_EQ(client.deleteReceipt("docsx/other.txt", "", std::optional<std::string>("v1"), false),
              (ContentDeleteReceipt{"v11", {"docsx/other.txt"}}));
    EXPECT_PROTOCOL_ERROR(client.modify("docs/sub/deep.txt", "", {}),
                          E::daemonError("unknown_item: docs/sub/deep.txt"));
    // Deletion checks no exclusion.
    EXPECT_EQ(client.deleteItem(".git/config", ""), "v12");
}

// Every refusal: its exact error, no change and no version taken.
TEST(FakeContentClientWrites, RefusesWithTheWorkersErrorsAndChangesNothing) {
    struct Case {
        std::string name;
        std::function<void(FakeContentClient&)> call;
        DaemonProtocolError error;
    };
    const std::vector<Case> cases = {
        {"createExists", [](auto& c) { c.create(kRoot, "top.txt", toBytes("x")); },
         E::conflict("exists: top.txt already present at the head")},
        {"createOverFilesBelow", [](auto& c) { c.create(kRoot, "docs", {}, std::nullopt, true); },
         E::conflict("exists: docs already present at the head")},
        {"createOverDeepFiles", [](auto& c) { c.create("docs", "sub", toBytes("x")); },
         E::conflict("exists: docs/sub already present at the head")},
        {"createExcluded", [](auto& c) { c.create(kRoot, ".git", {}, std::nullopt, true); },
         E::daemonError("excluded: .git is code/build content")},
        {"createExcludedBelow", [](auto& c) { c.create("web/node_modules", "x.js", toBytes("x")); },
         E::daemonError("excluded: web/node_modules/x.js is code/build content")},
        {"createExcludedBeforeExists", [](auto& c) { c.create(".git", "config", toBytes("x")); },
         E::daemonError("excluded: .git/config is code/build content")},
        {"modifyUnknown", [](auto& c) { c.modify("nothing", "", toBytes("x")); },
         E::daemonError("unknown_item: nothing")},
        {"modifyStale", [](auto& c) { c.modify("top.txt", "v0", toBytes("x")); }, E::conflict(kHeadMoved)},
        {"modifyStaleBeforeUnknown", [](auto& c) { c.modify("nothing", "v7", toBytes("x")); }, E::conflict(kHeadMoved)},
        {"modifyExcluded", [](auto& c) { c.modify(".git/config", "v1", toBytes("x")); },
         E::daemonError("excluded: .git/config is code/build content")},
        {"modifyExcludedBeforeStale", [](auto& c) { c.modify("dist/app.js", "v0", toBytes("x")); },
         E::daemonError("excluded: dist/app.js is code/build content")},
        {"renameUnknown", [](auto& c) { c.rename("nothing", "", kRoot, "n"); },
         E::daemonError("unknown_item: nothing")},
        {"renameStale", [](auto& c) { c.rename("top.txt", "v2", kRoot, "n"); }, E::conflict(kHeadMoved)},
        {"renameOldExcluded", [](auto& c) { c.rename(".git/config", "v1", kRoot, "config"); },
         E::daemonError("excluded: .git/config is code/build content")},
        {"renameNewExcluded", [](auto& c) { c.rename("top.txt", "v1", "docs", "target"); },
         E::daemonError("excluded: docs/target is code/build content")},
        {"renameOldExcludedFirst", [](auto& c) { c.rename(".git/config", "v1", kRoot, ".cache"); },
         E::daemonError("excluded: .git/config is code/build content")},
        {"renameOntoFile", [](auto& c) { c.rename("top.txt", "v1", "docs", "readme.md"); },
         E::conflict("exists: docs/readme.md already present at the head")},
        {"renameOntoFolder", [](auto& c) { c.rename("top.txt", "", kRoot, "docsx"); },
         E::conflict("exists: docsx already present at the head")},
        {"deleteUnknown", [](auto& c) { c.deleteItem("nothing", ""); }, E::daemonError("unknown_item: nothing")},
        {"deleteStale", [](auto& c) { c.deleteItem("top.txt", "v0"); }, E::conflict(kHeadMoved)},
        {"deleteReceiptStale", [](auto& c) { c.deleteReceipt("top.txt", "v5", false); }, E::conflict(kHeadMoved)},
        {"deleteNoPrefixMatch", [](auto& c) { c.deleteItem("doc", ""); }, E::daemonError("unknown_item: doc")},
    };
    for (const auto& c : cases) {
        FakeContentClient client({}, {}, {}, seededTree());
        EXPECT_PROTOCOL_ERROR(c.call(client), c.error) << c.name;
        EXPECT_EQ(client.writeBaseVersion(), "v1") << c.name;
        // Nothing moved or vanished: the seeded files are where they were.
        EXPECT_EQ(client.modify("top.txt", "v1", toBytes("t")).version, "v2") << c.name;
        EXPECT_EQ(client.modify("docs/readme.md", "v2", toBytes("r")).parent, "docs") << c.name;
        EXPECT_PROTOCOL_ERROR(client.create(kRoot, "docs", {}), E::conflict("exists: docs already present at the head"))
            << c.name;
    }
}

// --- concurrency ------------------------------------------------------------

// Runs `call(i)` on `n` threads released together; returns how many returned
// and how many failed with `loss` (any other outcome fails).
struct RaceOutcome {
    int successes = 0;
    int losses = 0;
    int other = 0;
};

RaceOutcome race(int n, const std::function<void(int)>& call, const DaemonProtocolError& loss) {
    std::atomic<int> successes{0}, losses{0}, other{0};
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const Failure f = failureOf([&] { call(i); });
            if (std::holds_alternative<std::monostate>(f)) {
                ++successes;
            } else if (f == Failure(loss)) {
                ++losses;
            } else {
                ++other;
            }
        });
    }
    for (auto& t : threads) t.join();
    return {successes.load(), losses.load(), other.load()};
}

TEST(FakeContentClientConcurrency, ChangesBasedOnTheSameHeadHaveOneWinner) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        FakeContentClient client({}, {}, {}, seededTree());
        const std::string base = client.writeBaseVersion();
        auto modifies = race(
            kThreads, [&](int i) { client.modify("top.txt", base, toBytes("writer " + std::to_string(i))); },
            E::conflict(kHeadMoved));
        ASSERT_EQ(modifies.successes, 1) << "round " << round;
        ASSERT_EQ(modifies.losses, kThreads - 1) << "round " << round;
        ASSERT_EQ(modifies.other, 0);
        ASSERT_EQ(client.writeBaseVersion(), "v2");

        // Mixed mutations of different items, all on the same head.
        const std::string head = client.writeBaseVersion();
        auto mixed = race(
            kThreads,
            [&](int i) {
                switch (i % 4) {
                    case 0: client.modify("docs/readme.md", head, toBytes("m")); break;
                    case 1: client.rename("docsx/other.txt", head, kRoot, "o" + std::to_string(i)); break;
                    case 2: client.deleteItem("docs/sub/deep.txt", head); break;
                    default: client.modify("top.txt", head, toBytes("t")); break;
                }
            },
            E::conflict(kHeadMoved));
        ASSERT_EQ(mixed.successes, 1) << "round " << round;
        ASSERT_EQ(mixed.losses, kThreads - 1) << "round " << round;
        ASSERT_EQ(client.writeBaseVersion(), "v3");
    }
}

TEST(FakeContentClientConcurrency, ConcurrentCreationsOfOnePathHaveOneWinner) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 40; ++round) {
        FakeContentClient client;
        auto outcome = race(
            kThreads, [&](int i) { client.create(kRoot, "same.txt", toBytes(std::to_string(i))); },
            E::conflict("exists: same.txt already present at the head"));
        ASSERT_EQ(outcome.successes, 1) << "round " << round;
        ASSERT_EQ(outcome.losses, kThreads - 1) << "round " << round;
        ASSERT_EQ(client.writeBaseVersion(), "v1");
    }
}

TEST(FakeContentClientConcurrency, UncheckedWritesEachTakeTheirOwnVersion) {
    constexpr int kThreads = 8;
    FakeContentClient client({}, {}, {}, seededTree());
    auto outcome = race(
        kThreads, [&](int i) { client.create(kRoot, "f" + std::to_string(i), toBytes("x")); }, E::conflict(kHeadMoved));
    EXPECT_EQ(outcome.successes, kThreads);
    EXPECT_EQ(client.writeBaseVersion(), "v" + std::to_string(kThreads + 1));
}

}  // namespace
}  // namespace orvel::sync_model::fake_content_client_tests
