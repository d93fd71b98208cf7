/*
 * Tests GenerationFileProviderView against scripted collaborators: a table-driven backing that
 * hands out pins, a ledger of rebind records and a sink for overlay writes. A test fills the
 * tables, builds a view through the fixture, calls it and then compares pages, tokens, error cases
 * and pin counts. Pins tie the tests together: releases made during a call show in the backing at
 * once, while deferred ones sit in a manual executor until the test runs them. Idle times come
 * from a manual clock, so nothing here waits. Order matters in setup, because recovering the
 * active view already uses the ledger and takes a pin.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/GenerationView/GenerationFileProviderView.hpp"
#include "OrvelSyncModel/GenerationView/GenerationFileProviderViewError.hpp"
#include "OrvelSyncModel/GenerationView/GenerationOpaqueToken.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::sync_model::generation_file_provider_view_tests {

using ViewError = GenerationFileProviderViewError;
using platform::crypto::Bytes;

// Builds a complete identity whose view hash is one character repeated 64 times, so two identities
// made with different characters differ in viewHash alone. The overlay repeats the 64 '1'
// characters of generationID; a test further down changes baseGenerationID to '3's and expects
// invalidIdentity.
GenerationViewIdentity viewTestIdentity(char hash) {
    GenerationViewIdentity identity;
    identity.checkoutID = "checkout-1";
    identity.viewHash = std::string(64, hash);
    identity.generationID = std::string(64, '1');
    identity.overlay = {"overlay-1", std::string(64, '1'), 0, 0, std::string(64, '2')};
    return identity;
}

// The default digest has the 64-character hex form but belongs to no particular content, which is
// enough for listings. Tests that fetch pass a real digest instead.
GenerationViewItem viewTestFile(const std::string& id, const std::string& parent, const std::string& name,
                                const std::string& digest = std::string(64, 'e')) {
    return {id, parent, name, false, 3, digest, "v1"};
}

// A directory carries no digest, and fetching one is expected to fail with notAFile.
GenerationViewItem viewTestDirectory(const std::string& id, const std::string& parent, const std::string& name) {
    return {id, parent, name, true, 0, std::nullopt, "v1"};
}

// A backing over tables. Every pin it hands out gets its own token; releases
// are counted per token.
class ScriptedGenerationBacking final : public GenerationViewBacking {
public:
    std::optional<GenerationViewIdentity> current;                 // pinCurrentView; none throws
    std::map<std::string, GenerationViewIdentity> pinnedAs;        // view hash -> identity pinned instead
    // Looked up with at(), so listing a folder that was not set up throws std::out_of_range rather
    // than giving an empty folder. An empty folder needs its own entry, as "empty" has in SetUp.
    std::map<std::string, std::vector<GenerationViewItem>> folders;
    // The key is the identifier asked for and need not match the item's own logicalID; the
    // metadata test uses that to have "wrong" answer with item "f-9".
    std::map<std::string, GenerationViewItem> items;
    std::map<std::string, Bytes> contents;
    std::map<std::string, std::string> failures;  // operation -> error text thrown

    // Issues a pin on whatever `current` holds at that moment. The caller has to compare it with
    // the view it wants, which is what the rebind tests exercise.
    GenerationViewPin pinCurrentView() override {
        std::lock_guard lock(mutex_);
        // Counted before the scripted failure, so an attempt that throws is counted too.
        ++pinCurrentViewCalls;
        failIfScripted("pinCurrentView");
        if (!current) throw std::runtime_error("no current view");
        return issueLocked(*current);
    }
    // Normally echoes the requested identity. An entry in pinnedAs under the requested hash makes
    // the pin name another view, so a test can check that the caller compares what it got with
    // what it asked for.
    GenerationViewPin pin(const GenerationViewIdentity& identity) override {
        std::lock_guard lock(mutex_);
        failIfScripted("pin");
        const auto replaced = pinnedAs.find(identity.viewHash);
        return issueLocked(replaced == pinnedAs.end() ? identity : replaced->second);
    }
    // Being noexcept, it cannot report a bad release to the caller. It only counts, and the tests
    // judge the counts afterwards.
    void release(const GenerationViewPin& pin) noexcept override {
        std::lock_guard lock(mutex_);
        // operator[] starts a new token at zero, so a token that was never issued also gets an
        // entry here and everyPinReleasedOnce() can notice it.
        ++releases[pin.token];
    }
    // The pin is ignored: a folder lists the same children for viewA and viewB. Tests therefore
    // tell views apart by the identity on the page, the item or the anchor, not by the listing.
    std::vector<GenerationViewItem> children(const GenerationViewPin&, const std::string& container) override {
        std::lock_guard lock(mutex_);
        failIfScripted("children");
        return folders.at(container);
    }
    GenerationViewItem item(const GenerationViewPin&, const std::string& logicalID) override {
        std::lock_guard lock(mutex_);
        failIfScripted("item");
        return items.at(logicalID);
    }
    // Neither the pin nor the last argument affects the result; the bytes depend on the identifier
    // alone.
    Bytes content(const GenerationViewPin&, const std::string& logicalID, const std::string&) override {
        std::lock_guard lock(mutex_);
        failIfScripted("content");
        return contents.at(logicalID);
    }

    // Pins issued so far and how often each was released.
    std::vector<std::string> issued;
    // A token is absent until its first release, so a missing entry means zero.
    std::map<std::string, int> releases;
    int pinCurrentViewCalls = 0;

    int releaseCount(const std::string& token) {
        std::lock_guard lock(mutex_);
        const auto found = releases.find(token);
        return found == releases.end() ? 0 : found->second;
    }
    // Every pin handed out was released exactly once, and nothing else was.
    bool everyPinReleasedOnce() {
        // Issued tokens are distinct, so equal sizes plus one release for each issued token leave
        // no room for a stray entry. With pin-1 and pin-2 issued and pin-1 and pin-9 released, the
        // sizes match at 2 but the lookup of pin-2 fails.
        std::lock_guard lock(mutex_);
        if (releases.size() != issued.size()) return false;
        for (const auto& token : issued) {
            const auto found = releases.find(token);
            if (found == releases.end() || found->second != 1) return false;
        }
        return true;
    }
    // Counts issued pins with no release at all. A pin released twice does not show here;
    // everyPinReleasedOnce() catches that.
    std::size_t unreleasedCount() {
        std::lock_guard lock(mutex_);
        std::size_t open = 0;
        for (const auto& token : issued) open += releases.count(token) == 0 ? 1 : 0;
        return open;
    }

private:
    // Called with mutex_ already held. It must not lock again, since std::mutex is not recursive.
    void failIfScripted(const std::string& operation) {
        const auto failure = failures.find(operation);
        if (failure != failures.end()) throw std::runtime_error(failure->second);
    }
    // Requires mutex_ to be held, because it both reads and extends `issued`.
    GenerationViewPin issueLocked(const GenerationViewIdentity& identity) {
        // Tokens are numbered from 1 in order of issue across all views sharing this backing. The
        // pin taken by boundView() is therefore pin-1 in a fresh test, and the first listing gets
        // pin-2.
        issued.push_back("pin-" + std::to_string(issued.size() + 1));
        return {issued.back(), identity};
    }
    // Guards `issued`, `releases` and the call counter inside the methods. Tests write the public
    // tables without it, so they have to be filled before other threads start using the view.
    std::mutex mutex_;
};

// Stands in for the rebind ledger. Unlike the backing it has no lock, so tests drive it from one
// thread.
class ScriptedGenerationLedger final : public GenerationRebindLedger {
public:
    // record() does not update this. A test that wants recovery to find a record sets it by hand.
    std::optional<GenerationRebindRecord> latest;
    std::optional<GenerationRebindRecord> answer;  // returned instead of the record passed
    std::vector<GenerationRebindRecord> recorded;
    std::map<std::string, std::string> failures;  // operation -> error text thrown

    GenerationRebindRecord record(const GenerationRebindRecord& record) override {
        // Stored before the scripted failure is checked, so a call that throws still leaves its
        // record here.
        recorded.push_back(record);
        if (const auto failure = failures.find("record"); failure != failures.end())
            throw std::runtime_error(failure->second);
        // Echoing the record means the ledger accepted it. A different answer plays a ledger that
        // already holds something else for that callback, which the view is expected to report as
        // rebindConflict.
        return answer ? *answer : record;
    }
    std::optional<GenerationRebindRecord> latestRecord() override {
        if (const auto failure = failures.find("latestRecord"); failure != failures.end())
            throw std::runtime_error(failure->second);
        return latest;
    }
};

// Keeps the requests that get through the view's checks and accepts each of them.
class ScriptedGenerationSink final : public GenerationOverlayMutationSink {
public:
    std::vector<GenerationOverlayWriteRequest> requests;
    GenerationOverlayWriteReceipt apply(const GenerationOverlayWriteRequest& request) override {
        requests.push_back(request);
        // The request is already stored when size() is read, so the number in the receipt starts
        // at 1 and rises by one per write.
        return {request.callbackID, "overlay-1", static_cast<std::int64_t>(requests.size()), "v2", false};
    }
};

// GoogleTest constructs a new fixture object for every TEST_F, so tables, pins and clock start
// fresh in each test. Views made within one test share these collaborators.
class GenerationFileProviderViewTest : public ::testing::Test {
protected:
    using Case = ViewError::Case;

    std::shared_ptr<ScriptedGenerationBacking> backing = std::make_shared<ScriptedGenerationBacking>();
    std::shared_ptr<ScriptedGenerationLedger> ledger = std::make_shared<ScriptedGenerationLedger>();
    std::shared_ptr<ScriptedGenerationSink> sink = std::make_shared<ScriptedGenerationSink>();
    // Holds deferred release tasks until runAll(), which lets a test tell a pin released during a
    // call from one whose release was queued.
    std::shared_ptr<ManualExecutor> releases = std::make_shared<ManualExecutor>();
    // Time moves only through advance(), so idle limits can be hit to the exact millisecond.
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    const GenerationViewIdentity viewA = viewTestIdentity('a');
    const GenerationViewIdentity viewB = viewTestIdentity('b');

    // The folder "root" is listed out of order on purpose. Sorted, it reads d-2 (alpha), d-1
    // (zeta), f-1 (a.txt), f-2 (b.txt), f-3 (c.txt), the order the paging tests rely on.
    void SetUp() override {
        backing->folders["root"] = {
            viewTestFile("f-2", "root", "b.txt"), viewTestDirectory("d-1", "root", "zeta"),
            viewTestFile("f-1", "root", "a.txt"), viewTestDirectory("d-2", "root", "alpha"),
            viewTestFile("f-3", "root", "c.txt"),
        };
        backing->folders["empty"] = {};
        backing->folders["other"] = {viewTestFile("o-1", "other", "x"), viewTestFile("o-2", "other", "y")};
    }

    // Gives a view without an active view; it becomes bound through recoverRebind() or rebind().
    // The random source has a fixed seed, which keeps runs repeatable.
    std::unique_ptr<GenerationFileProviderView> makeView(std::int64_t pageSize = 2, bool enabled = true,
                                                         GenerationFileProviderView::Limits limits = {}) {
        GenerationFileProviderView::Environment environment{
            releases, clock, std::make_shared<platform::crypto::SeededRandomSource>(19), limits};
        return std::make_unique<GenerationFileProviderView>(GenerationFileProviderConfiguration{enabled, pageSize},
                                                            backing, ledger, sink, environment);
    }

    // A view whose active view is `viewA`, recovered from the ledger.
    std::unique_ptr<GenerationFileProviderView> boundView(std::int64_t pageSize = 2,
                                                          GenerationFileProviderView::Limits limits = {}) {
        // Must be set before recoverRebind(), which takes the active view from the latest record.
        // Recovery also takes a pin and releases it during the call, so later pin counts begin
        // from a settled state.
        ledger->latest = GenerationRebindRecord{"callback-0", std::nullopt, viewA};
        auto view = makeView(pageSize, true, limits);
        view->recoverRebind();
        return view;
    }

    // Runs the call and returns the error case it raised. Other exception types are not caught and
    // leave the helper, so an unexpected std::runtime_error fails the test instead of being taken
    // for a view error.
    static Case errorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const ViewError& error) {
            return error.errorCase();
        }
        // Records a failure without stopping the test. The value returned next only satisfies the
        // signature: even where the caller expects `disabled`, the test has already failed.
        ADD_FAILURE() << "no GenerationFileProviderViewError";
        return Case::disabled;
    }

    // Reduces a page to its identifiers in page order, so a comparison covers both content and
    // sorting.
    static std::vector<std::string> ids(const GenerationEnumerationPage& page) {
        std::vector<std::string> result;
        for (const auto& bound : page.items) result.push_back(bound.item.logicalID);
        return result;
    }
};

// Follows one listing to its end. With five children and pages of two, the tokens carry offsets 2
// and 4, and the third page holds the remaining child and no token.
TEST_F(GenerationFileProviderViewTest, PagesFiveChildrenInPagesOfTwoTwoAndOneWithOneAnchor) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    ASSERT_TRUE(first.nextPageToken);
    const auto second = view->enumerate("root", first.nextPageToken);
    ASSERT_TRUE(second.nextPageToken);
    const auto third = view->enumerate("root", second.nextPageToken);

    EXPECT_EQ(ids(first), (std::vector<std::string>{"d-2", "d-1"}));
    EXPECT_EQ(ids(second), (std::vector<std::string>{"f-1", "f-2"}));
    EXPECT_EQ(ids(third), (std::vector<std::string>{"f-3"}));
    EXPECT_EQ(decodePageToken(*first.nextPageToken).offset, 2);
    EXPECT_EQ(decodePageToken(*second.nextPageToken).offset, 4);
    EXPECT_FALSE(third.nextPageToken);
    EXPECT_EQ(first.anchor, second.anchor);
    EXPECT_EQ(second.anchor, third.anchor);
    // The anchor is built from the version, the folder and the view, with nothing about the page.
    // That is why it is the same on all three pages.
    EXPECT_EQ(first.anchor, encodeOpaqueToken(AnchorPayload{1, "root", viewA}));
    for (const auto& bound : first.items) EXPECT_EQ(bound.view, viewA);

    // The last page ended the session; its pin goes in a separate task.
    EXPECT_EQ(view->openSessionCount(), 0u);
    // The pin of the finished listing is the one still out; the pin from recovery was released
    // earlier.
    EXPECT_EQ(backing->unreleasedCount(), 1u);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
    // Both tokens were good while the listing was open. Once the last page has been served their
    // session is gone, so they expire even though their offsets are within the folder.
    for (const auto& token : {*first.nextPageToken, *second.nextPageToken})
        EXPECT_EQ(errorOf([&] { view->enumerate("root", token); }), Case::expiredPageToken);
}

// A token is a position, not a one-time ticket: using it again reads from the same offset, as long
// as the session is open. Root has a third page, so fetching the second one does not end the
// session.
TEST_F(GenerationFileProviderViewTest, ATokenGivesTheSamePageAgainAndNamesItsOwnFolder) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    const auto again = view->enumerate("root", first.nextPageToken);
    EXPECT_EQ(view->enumerate("root", first.nextPageToken), again);
    // The folder argument is not consulted with a token.
    EXPECT_EQ(view->enumerate("other", first.nextPageToken), again);
    EXPECT_EQ(ids(again), (std::vector<std::string>{"f-1", "f-2"}));
}

// A page size of 0 or less would never advance the offset, so it has to act as 1. The folder
// "other" then needs two pages, with offset 1 in the token between them.
TEST_F(GenerationFileProviderViewTest, PageSizesBelowOneGivePagesOfOne) {
    for (const std::int64_t pageSize : {0, -5}) {
        auto view = boundView(pageSize);
        const auto page = view->enumerate("other", std::nullopt);
        EXPECT_EQ(ids(page), (std::vector<std::string>{"o-1"})) << pageSize;
        EXPECT_EQ(decodePageToken(*page.nextPageToken).offset, 1);
        EXPECT_EQ(ids(view->enumerate("other", page.nextPageToken)), (std::vector<std::string>{"o-2"}));
    }
    // Both views are already destroyed here, yet the releases queued by their last pages still
    // have to run and reach the backing.
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// An empty folder is a valid listing with an anchor. Its first page is also its last, so the
// session count stays at zero and its pin is released through the executor.
TEST_F(GenerationFileProviderViewTest, AnEmptyFolderGivesOneEmptyPageAndKeepsNoSession) {
    auto view = boundView(2);
    const auto page = view->enumerate("empty", std::nullopt);
    EXPECT_TRUE(page.items.empty());
    EXPECT_FALSE(page.nextPageToken);
    EXPECT_EQ(page.anchor, encodeOpaqueToken(AnchorPayload{1, "empty", viewA}));
    EXPECT_EQ(view->openSessionCount(), 0u);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// Fixes the sort key: directories before files, then names, then identifiers. Paging by offset
// depends on this order being complete, since equal names would otherwise have no defined place.
TEST_F(GenerationFileProviderViewTest, SessionOrderIsDirectoriesThenNamesThenIdentifiers) {
    struct OrderCase {
        std::string name;
        std::vector<GenerationViewItem> children;
        std::vector<std::string> expected;
    };
    // Names compare by code point, not by locale or by numeric value: "B" (0x42) precedes "a"
    // (0x61), and "é" (U+00E9) follows both. "document-1.txt" precedes "document-10.txt" because
    // '.' (0x2E) is below '0' (0x30), and both precede "document-2.txt". The long shared prefixes,
    // one of exactly sixteen bytes, check that a tie on the first bytes still leads to a
    // comparison of the rest, and that a name which is a prefix of another comes first.
    const std::vector<OrderCase> cases = {
        {"directories first",
         {viewTestFile("f", "p", "a"), viewTestDirectory("d", "p", "z")},
         {"d", "f"}},
        {"names by scalars",
         {viewTestFile("1", "p", "b"), viewTestFile("2", "p", "B"), viewTestFile("3", "p", "a"),
          viewTestFile("4", "p", "\xC3\xA9")},
         {"2", "3", "1", "4"}},
        {"names sharing their first bytes",
         {viewTestFile("1", "p", "document-2.txt"), viewTestFile("2", "p", "document"),
          viewTestFile("3", "p", "document-10.txt"), viewTestFile("4", "p", "documen"),
          viewTestFile("5", "p", "document-1.txt")},
         {"4", "2", "5", "3", "1"}},
        {"names sharing their first sixteen bytes",
         {viewTestFile("1", "p", "quarterly-report-2.txt"), viewTestFile("2", "p", "quarterly-report"),
          viewTestFile("3", "p", "quarterly-report-10.txt"), viewTestFile("4", "p", "quarterly-repor"),
          viewTestFile("5", "p", "quarterly-report\xC3\xA9"), viewTestFile("6", "p", "quarterly-report-1.txt")},
         {"4", "2", "6", "3", "1", "5"}},
        {"equal names by identifier",
         {viewTestFile("id-b", "p", "same"), viewTestFile("id-a", "p", "same"), viewTestDirectory("id-c", "p", "same")},
         {"id-c", "id-a", "id-b"}},
        {"identifiers compared in NFC",
         // "e" and a combining acute sort as "é" (U+00E9), after "f".
         {viewTestFile("e\xCC\x81", "p", "same"), viewTestFile("f", "p", "same")},
         {"f", "e\xCC\x81"}},
    };
    for (const auto& c : cases) {
        backing->folders["p"] = c.children;
        // A page size of 100 puts the whole folder on one page, so the result shows the complete
        // order.
        auto view = boundView(100);
        EXPECT_EQ(ids(view->enumerate("p", std::nullopt)), c.expected) << c.name;
    }
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// A listing is checked as a whole before its first page is returned. One bad child, a failing
// backing or a pin on the wrong view refuses all of it.
TEST_F(GenerationFileProviderViewTest, AFailedListingOpensNoSessionAndReleasesItsPin) {
    struct FailureCase {
        std::string name;
        // The two spellings of "é" in the cases, one composed and one with a combining accent,
        // differ in bytes but count as the same identifier. The duplicate check therefore has to
        // work on a normalised form.
        std::vector<GenerationViewItem> children;
        std::optional<std::string> childrenError;
        std::optional<GenerationViewIdentity> pinnedInstead;
        std::optional<Case> expected;  // none: the backing's error
    };
    const std::vector<FailureCase> cases = {
        {"repeated identifier", {viewTestFile("x", "p", "a"), viewTestFile("x", "p", "b")}, {}, {}, Case::invalidItem},
        {"identifier repeated in another spelling",
         {viewTestFile("\xC3\xA9", "p", "a"), viewTestFile("e\xCC\x81", "p", "b")}, {}, {}, Case::invalidItem},
        {"other parent", {viewTestFile("x", "p", "a"), viewTestFile("y", "q", "b")}, {}, {}, Case::invalidItem},
        {"invalid name", {viewTestFile("x", "p", "a/b")}, {}, {}, Case::invalidItem},
        {"children fail", {}, "children unavailable", {}, std::nullopt},
        {"pin of another view", {}, {}, viewTestIdentity('c'), Case::invalidIdentity},
    };
    for (const auto& c : cases) {
        backing->folders["p"] = c.children;
        // Failures and replaced pins from the previous case would otherwise carry over, since the
        // backing is shared by the whole loop.
        backing->failures.clear();
        backing->pinnedAs.clear();
        if (c.childrenError) backing->failures["children"] = *c.childrenError;
        auto view = boundView(2);
        // Set after boundView(), because recovery pins viewA as well and would already fail on the
        // replaced identity.
        if (c.pinnedInstead) backing->pinnedAs[viewA.viewHash] = *c.pinnedInstead;
        if (c.expected) {
            EXPECT_EQ(errorOf([&] { view->enumerate("p", std::nullopt); }), *c.expected) << c.name;
        } else {
            EXPECT_THROW(view->enumerate("p", std::nullopt), std::runtime_error) << c.name;
        }
        EXPECT_EQ(view->openSessionCount(), 0u) << c.name;
        // Released during the call, not later.
        EXPECT_EQ(backing->unreleasedCount(), 0u) << c.name;
    }
    // Nothing was queued, so failed listings release their pin directly, unlike finished ones,
    // which go through the executor.
    EXPECT_EQ(releases->pendingCount(), 0u);
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// A page token must agree with its session in version, view and folder, and its offset must lie
// from 0 to the number of children, here 5. Offset 6 and offset -1 fall just outside.
TEST_F(GenerationFileProviderViewTest, TokensThatDoNotMatchTheirSessionExpire) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    const PageTokenPayload live = decodePageToken(*first.nextPageToken);
    // Starts each time from the valid token and changes one field, so a refusal can be traced to
    // that field.
    auto changed = [&](const std::function<void(PageTokenPayload&)>& change) {
        PageTokenPayload payload = live;
        change(payload);
        return encodeOpaqueToken(payload);
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"version 2", changed([](PageTokenPayload& p) { p.version = 2; })},
        {"other view", changed([&](PageTokenPayload& p) { p.view = viewB; })},
        {"other folder", changed([](PageTokenPayload& p) { p.containerLogicalID = "other"; })},
        {"unknown session", changed([](PageTokenPayload& p) { p.sessionID = "00000000-0000-4000-8000-000000000000"; })},
        {"offset past the end", changed([](PageTokenPayload& p) { p.offset = 6; })},
        {"negative offset", changed([](PageTokenPayload& p) { p.offset = -1; })},
    };
    for (const auto& [name, token] : cases)
        EXPECT_EQ(errorOf([&] { view->enumerate("root", token); }), Case::expiredPageToken) << name;
    // Text that cannot be decoded is reported as malformedToken, distinct from a readable token
    // whose session does not match.
    EXPECT_EQ(errorOf([&] { view->enumerate("root", std::string("garbled")); }), Case::malformedToken);

    // The offset equal to the count is allowed: an empty last page.
    const auto end = view->enumerate("root", changed([](PageTokenPayload& p) { p.offset = 5; }));
    EXPECT_TRUE(end.items.empty());
    EXPECT_FALSE(end.nextPageToken);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// An open session carries its own view and pin, so losing the active view stops new listings but
// not the paging of an existing one.
TEST_F(GenerationFileProviderViewTest, PagingGoesOnWithoutAnActiveView) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    ledger->latest.reset();
    // With no record in the ledger, recovery succeeds and clears the active view rather than
    // keeping the old one.
    view->recoverRebind();
    EXPECT_FALSE(view->currentView());
    EXPECT_EQ(errorOf([&] { view->enumerate("root", std::nullopt); }), Case::noBoundView);
    EXPECT_EQ(ids(view->enumerate("root", first.nextPageToken)), (std::vector<std::string>{"f-1", "f-2"}));
}

// Cancelling ends a session by its identifier, but only if the token's view agrees. A mismatch
// must change nothing, which the working page after it confirms.
TEST_F(GenerationFileProviderViewTest, CancelEndsOnlyASessionWhoseViewMatches) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    PageTokenPayload mismatched = decodePageToken(*first.nextPageToken);
    mismatched.view = viewB;

    // A token naming another view leaves the session and its pin alone.
    EXPECT_EQ(errorOf([&] { view->cancelEnumeration(encodeOpaqueToken(mismatched)); }), Case::expiredPageToken);
    EXPECT_EQ(view->openSessionCount(), 1u);
    EXPECT_EQ(backing->unreleasedCount(), 1u);
    EXPECT_EQ(ids(view->enumerate("root", first.nextPageToken)), (std::vector<std::string>{"f-1", "f-2"}));

    // The version and folder are not compared; the pin is released at once.
    PageTokenPayload otherFolder = decodePageToken(*first.nextPageToken);
    otherFolder.containerLogicalID = "elsewhere";
    otherFolder.version = 7;
    view->cancelEnumeration(encodeOpaqueToken(otherFolder));
    EXPECT_EQ(view->openSessionCount(), 0u);
    // The executor has not run yet, so the cancelled session's pin was released within the call.
    EXPECT_EQ(backing->unreleasedCount(), 0u);
    EXPECT_EQ(errorOf([&] { view->enumerate("root", first.nextPageToken); }), Case::expiredPageToken);
    // Cancelling twice is an error, not a silent success: the session is already gone, and its pin
    // must not be released again.
    EXPECT_EQ(errorOf([&] { view->cancelEnumeration(*first.nextPageToken); }), Case::expiredPageToken);
    EXPECT_EQ(errorOf([&] { view->cancelEnumeration("garbled"); }), Case::malformedToken);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// Which session gives way depends on its last use, not on when it was opened. The limit is two
// sessions. The root listing opens at 0 ms, "other" opens at 1 ms, root is paged again at 2 ms,
// and the third listing at 3 ms evicts "other".
TEST_F(GenerationFileProviderViewTest, OpeningBeyondTheSessionLimitEvictsTheSessionIdleTheLongest) {
    auto view = boundView(1, {2, GenerationFileProviderView::defaultSessionIdleMillis});
    const auto oldest = view->enumerate("root", std::nullopt);
    // Keeps the times of use distinct; with equal times the session idle the longest would not be
    // determined.
    clock->advance(std::chrono::milliseconds(1));
    const auto used = view->enumerate("other", std::nullopt);
    clock->advance(std::chrono::milliseconds(1));
    // Using the oldest session makes the other one the longest idle.
    const auto oldestNext = view->enumerate("root", oldest.nextPageToken);
    clock->advance(std::chrono::milliseconds(1));
    const auto third = view->enumerate("root", std::nullopt);

    EXPECT_EQ(view->openSessionCount(), 2u);
    EXPECT_EQ(errorOf([&] { view->enumerate("other", used.nextPageToken); }), Case::expiredPageToken);
    EXPECT_NO_THROW(view->enumerate("root", oldestNext.nextPageToken));
    EXPECT_NO_THROW(view->enumerate("root", third.nextPageToken));
    // The evicted pin is released in a separate task, exactly once.
    EXPECT_EQ(backing->releaseCount("pin-3"), 0);
    releases->runAll();
    EXPECT_EQ(backing->releaseCount("pin-3"), 1);
    // The two sessions still open release their pins during destruction, so no further runAll() is
    // needed before the final check.
    view.reset();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// A listing that ends on its first page never needs a session slot, so it must not push out one
// that does. With a limit of one, evicting before knowing whether the new listing stays open would
// break the root listing here.
TEST_F(GenerationFileProviderViewTest, AListingThatFitsItsFirstPageEvictsNoOpenListing) {
    auto view = boundView(2, {1, GenerationFileProviderView::defaultSessionIdleMillis});
    const auto open = view->enumerate("root", std::nullopt);
    ASSERT_TRUE(open.nextPageToken);
    // An empty folder and a folder of exactly one page, at the session limit.
    for (const std::string folder : {"empty", "other"}) {
        clock->advance(std::chrono::milliseconds(1));
        EXPECT_FALSE(view->enumerate(folder, std::nullopt).nextPageToken) << folder;
        EXPECT_EQ(view->openSessionCount(), 1u) << folder;
    }
    EXPECT_EQ(ids(view->enumerate("root", open.nextPageToken)), (std::vector<std::string>{"f-1", "f-2"}));
    // A listing that does stay open still makes room.
    const auto next = view->enumerate("root", std::nullopt);
    // The count stays at one because the new root listing replaced the old one, whose token
    // expires.
    EXPECT_EQ(view->openSessionCount(), 1u);
    EXPECT_EQ(errorOf([&] { view->enumerate("root", open.nextPageToken); }), Case::expiredPageToken);
    EXPECT_NO_THROW(view->enumerate("root", next.nextPageToken));
    releases->runAll();
    view.reset();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// A rebind changes which view new listings use. Sessions already open keep the pin and view they
// started with, so a client does not get pages of two views under one anchor.
TEST_F(GenerationFileProviderViewTest, AnOpenListingKeepsPagingItsOwnViewAfterARebind) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    // rebind() pins the backing's current view and requires it to equal the target, so the backing
    // has to move to viewB first.
    backing->current = viewB;
    view->rebind("callback-1", viewA.viewHash, viewB);
    ASSERT_EQ(view->currentView(), viewB);

    const auto second = view->enumerate("root", first.nextPageToken);
    EXPECT_EQ(ids(second), (std::vector<std::string>{"f-1", "f-2"}));
    for (const auto& bound : second.items) EXPECT_EQ(bound.view, viewA);
    EXPECT_EQ(second.anchor, first.anchor);
    EXPECT_EQ(decodePageToken(*second.nextPageToken).view, viewA);
    // A new listing is of the new view.
    EXPECT_EQ(view->enumerate("other", std::nullopt).anchor, encodeOpaqueToken(AnchorPayload{1, "other", viewB}));
    view.reset();
    // Runs after the view is gone: destruction released the open root session, while the "other"
    // listing fitted on one page and left its release queued.
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// An error from the backing or the ledger reaches the caller with its text unchanged, and the
// active view stays as it was. The calls fail at different points, so this also covers pins taken
// before the error.
TEST_F(GenerationFileProviderViewTest, CollaboratorErrorsPassOnAndLeaveTheActiveView) {
    struct CollaboratorCase {
        std::string name;
        std::string backingFailure;  // operation of the backing that throws, or empty
        std::string ledgerFailure;   // operation of the ledger that throws, or empty
        std::function<void(GenerationFileProviderView&)> call;
    };
    const std::vector<CollaboratorCase> cases = {
        {"recover: ledger", "", "latestRecord", [](GenerationFileProviderView& v) { v.recoverRebind(); }},
        {"recover: pin", "pin", "", [](GenerationFileProviderView& v) { v.recoverRebind(); }},
        {"rebind: current view", "pinCurrentView", "",
         [this](GenerationFileProviderView& v) { v.rebind("c-9", viewA.viewHash, viewB); }},
        {"rebind: record", "", "record",
         [this](GenerationFileProviderView& v) { v.rebind("c-9", viewA.viewHash, viewB); }},
        {"repeated rebind: record", "", "record",
         [this](GenerationFileProviderView& v) { v.rebind("c-9", std::nullopt, viewA); }},
        {"enumerate: pin", "pin", "", [](GenerationFileProviderView& v) { v.enumerate("root", std::nullopt); }},
        {"metadata: pin", "pin", "", [](GenerationFileProviderView& v) { v.metadata("f-1"); }},
    };
    for (const auto& c : cases) {
        backing->failures.clear();
        ledger->failures.clear();
        // Makes viewB a valid target, so the rebind to it fails through the scripted error and not
        // through a mismatch. The repeated rebind to viewA gets as far as the ledger despite this,
        // because it does not pin the current view.
        backing->current = viewB;
        auto view = boundView(2);
        // Replaces the record boundView() used. A recovery that went through would now move the
        // view to viewB, so finding viewA afterwards shows that the failed one changed nothing.
        ledger->latest = GenerationRebindRecord{"c-8", std::nullopt, viewB};
        // Failures are set only after boundView(), which itself needs both latestRecord and pin to
        // work. The case name doubles as the error text, so the check below knows whose error
        // arrived.
        if (!c.backingFailure.empty()) backing->failures[c.backingFailure] = c.name;
        if (!c.ledgerFailure.empty()) ledger->failures[c.ledgerFailure] = c.name;
        try {
            c.call(*view);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.name);
        }
        EXPECT_EQ(view->currentView(), viewA) << c.name;
        EXPECT_EQ(view->openSessionCount(), 0u) << c.name;
    }
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// The limit is inclusive: at 1000 ms of idling the session is kept, at 1001 ms it is dropped.
// Listing "empty" in between does not count as use of the root session.
TEST_F(GenerationFileProviderViewTest, SessionsIdleBeyondTheLimitAreDropped) {
    const std::int64_t idle = 1000;
    auto view = boundView(2, {GenerationFileProviderView::defaultMaximumOpenSessions, idle});
    const auto stale = view->enumerate("root", std::nullopt);
    clock->advance(std::chrono::milliseconds(idle));
    view->enumerate("empty", std::nullopt);  // idle exactly the limit: kept
    EXPECT_EQ(view->openSessionCount(), 1u);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(errorOf([&] { view->enumerate("root", stale.nextPageToken); }), Case::expiredPageToken);
    EXPECT_EQ(errorOf([&] { view->cancelEnumeration(*stale.nextPageToken); }), Case::expiredPageToken);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// The idle time is measured from the last page served, not from the start. Here 3000 ms pass in
// steps of 1000 ms and the listing stays open.
TEST_F(GenerationFileProviderViewTest, PagingASessionKeepsItFromGoingIdle) {
    const std::int64_t idle = 1000;
    auto view = boundView(1, {GenerationFileProviderView::defaultMaximumOpenSessions, idle});
    auto page = view->enumerate("root", std::nullopt);
    // Three pages, each within the idle limit of the one before, span more
    // than the limit since the listing began.
    for (int step = 0; step < 3; ++step) {
        clock->advance(std::chrono::milliseconds(idle));
        page = view->enumerate("root", page.nextPageToken);
        ASSERT_TRUE(page.nextPageToken) << step;
    }
    // In pages of one the listing runs d-2, d-1, f-1, f-2, so f-3 is still to come and the session
    // remains open for the idle check that follows.
    EXPECT_EQ(ids(page), (std::vector<std::string>{"f-2"}));
    clock->advance(std::chrono::milliseconds(idle + 1));
    EXPECT_EQ(errorOf([&] { view->enumerate("root", page.nextPageToken); }), Case::expiredPageToken);
    EXPECT_EQ(view->openSessionCount(), 0u);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// Destruction releases the pins of open sessions itself, while releases queued earlier stay with
// the executor. The two sets must not overlap, or a pin would be released twice.
TEST_F(GenerationFileProviderViewTest, DestroyingTheViewReleasesEveryOpenPinOnce) {
    backing->items["f-1"] = viewTestFile("f-1", "root", "a.txt");
    auto view = boundView(1);
    view->enumerate("root", std::nullopt);
    view->enumerate("other", std::nullopt);
    view->metadata("f-1");  // released in a separate task, still pending
    EXPECT_EQ(view->openSessionCount(), 2u);
    view.reset();
    // The pin left over belongs to the metadata call; both listing pins were released by the
    // destructor.
    EXPECT_EQ(backing->unreleasedCount(), 1u);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// An anchor is valid only if its version, its folder and the active view all agree. Without an
// active view it is stale as well, not an error of its own kind.
TEST_F(GenerationFileProviderViewTest, AnchorsNameTheirFolderAndTheActiveView) {
    auto view = boundView(2);
    const std::string anchor = view->enumerate("root", std::nullopt).anchor;
    EXPECT_EQ(view->validateCurrentAnchor(anchor, "root"), viewA);
    EXPECT_EQ(errorOf([&] { view->validateCurrentAnchor(anchor, "other"); }), Case::staleAnchor);
    EXPECT_EQ(errorOf([&] { view->validateCurrentAnchor(encodeOpaqueToken(AnchorPayload{2, "root", viewA}), "root"); }),
              Case::staleAnchor);
    EXPECT_EQ(errorOf([&] { view->validateCurrentAnchor("garbled", "root"); }), Case::malformedToken);

    backing->current = viewB;
    view->rebind("callback-1", viewA.viewHash, viewB);
    EXPECT_EQ(errorOf([&] { view->validateCurrentAnchor(anchor, "root"); }), Case::staleAnchor);

    auto unbound = makeView(2);
    EXPECT_EQ(errorOf([&] { unbound->validateCurrentAnchor(anchor, "root"); }), Case::staleAnchor);
}

// A disabled view still answers currentView, validateCurrentAnchor and cancelEnumeration, each as
// a view with nothing bound and nothing open would. The other operations are refused before they
// reach a collaborator.
TEST_F(GenerationFileProviderViewTest, ADisabledViewAnswersOnlyItsThreeOperations) {
    auto view = makeView(2, false);
    EXPECT_FALSE(view->currentView());
    const std::string anchor = encodeOpaqueToken(AnchorPayload{1, "root", viewA});
    EXPECT_EQ(errorOf([&] { view->validateCurrentAnchor(anchor, "root"); }), Case::staleAnchor);
    EXPECT_EQ(errorOf([&] { view->cancelEnumeration(encodeOpaqueToken(PageTokenPayload{1, "s", "root", 0, viewA})); }),
              Case::expiredPageToken);

    const GenerationBoundItem bound{viewA, viewTestFile("f-1", "root", "a.txt")};
    // The garbled token matters here: it has to give `disabled` and not malformedToken, so the
    // enabled check comes before any decoding.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"recoverRebind", [&] { view->recoverRebind(); }},
        {"rebind", [&] { view->rebind("c", std::nullopt, viewA); }},
        {"enumerate", [&] { view->enumerate("root", std::nullopt); }},
        {"enumerate with token", [&] { view->enumerate("root", std::string("garbled")); }},
        {"metadata", [&] { view->metadata("f-1"); }},
        {"fetch", [&] { view->fetch(bound); }},
        {"write", [&] { view->write("c", viewA, "f-1", "v1", GenerationOverlayWriteKind::deletion()); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(errorOf(call), Case::disabled) << name;
    EXPECT_TRUE(backing->issued.empty());
    EXPECT_TRUE(ledger->recorded.empty());
    EXPECT_TRUE(sink->requests.empty());
}

// Walks one view through the rebind rules in sequence, so each step depends on the active view the
// steps before it left: none, then viewA, then viewB.
TEST_F(GenerationFileProviderViewTest, RebindFollowsTheActiveViewAndTheLedger) {
    auto view = makeView();
    // No active view and none expected: the backing's current view must be the target.
    backing->current = viewB;  // not the target
    // The identity check comes before the ledger is told, so a refused target leaves no record
    // behind.
    EXPECT_EQ(errorOf([&] { view->rebind("c-1", std::nullopt, viewA); }), Case::invalidIdentity);
    EXPECT_FALSE(view->currentView());
    EXPECT_TRUE(ledger->recorded.empty());

    backing->current = viewA;
    view->rebind("c-1", std::nullopt, viewA);
    EXPECT_EQ(view->currentView(), viewA);
    ASSERT_EQ(ledger->recorded.size(), 1u);
    EXPECT_EQ(ledger->recorded[0], (GenerationRebindRecord{"c-1", std::nullopt, viewA}));

    // The same call again takes effect without pinning the current view.
    const int pinsBefore = backing->pinCurrentViewCalls;
    view->rebind("c-1", std::nullopt, viewA);
    EXPECT_EQ(backing->pinCurrentViewCalls, pinsBefore);
    EXPECT_EQ(ledger->recorded.size(), 2u);
    // ... unless the ledger holds another record for it.
    ledger->answer = GenerationRebindRecord{"c-1", std::string(64, 'f'), viewA};
    EXPECT_EQ(errorOf([&] { view->rebind("c-1", std::nullopt, viewA); }), Case::rebindConflict);

    // A conflicting ledger leaves the active view.
    backing->current = viewB;
    // The backing's current view matches the target here, so the conflict comes from the ledger's
    // answer, which still names callback "c-1".
    EXPECT_EQ(errorOf([&] { view->rebind("c-2", viewA.viewHash, viewB); }), Case::rebindConflict);
    EXPECT_EQ(view->currentView(), viewA);
    ledger->answer.reset();

    // The expected hash must be that of the active view. Another hash is a conflict, and so is
    // expecting no view while viewA is active.
    EXPECT_EQ(errorOf([&] { view->rebind("c-3", std::string(64, '9'), viewB); }), Case::rebindConflict);
    EXPECT_EQ(errorOf([&] { view->rebind("c-3", std::nullopt, viewB); }), Case::rebindConflict);
    GenerationViewIdentity invalid = viewB;
    // One character short of 64, which makes the identity invalid although the expected hash is
    // right.
    invalid.viewHash = std::string(63, 'b');
    EXPECT_EQ(errorOf([&] { view->rebind("c-3", viewA.viewHash, invalid); }), Case::invalidIdentity);

    // Hashes compare as texts: another letter case is another hash.
    std::string upper = viewA.viewHash;
    for (char& c : upper) c = 'A';
    EXPECT_EQ(errorOf([&] { view->rebind("c-4", upper, viewB); }), Case::rebindConflict);
    view->rebind("c-4", viewA.viewHash, viewB);
    EXPECT_EQ(view->currentView(), viewB);

    auto unbound = makeView();
    // Expecting viewA when nothing is active is a conflict too, even though viewA is also the
    // target.
    EXPECT_EQ(errorOf([&] { unbound->rebind("c-5", viewA.viewHash, viewA); }), Case::rebindConflict);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// Recovery takes the target from the latest record, pins it and adopts it only if the record's
// identity is valid and the pin names the same view. A failure keeps whatever was active before.
TEST_F(GenerationFileProviderViewTest, RecoverRebindRestoresTheLatestRecordsTarget) {
    auto view = makeView();
    view->recoverRebind();
    EXPECT_FALSE(view->currentView());

    ledger->latest = GenerationRebindRecord{"c", std::nullopt, viewA};
    // The backing answers the request for viewA with a pin on viewB, so recovery must refuse
    // instead of adopting either one.
    backing->pinnedAs[viewA.viewHash] = viewB;
    EXPECT_EQ(errorOf([&] { view->recoverRebind(); }), Case::invalidIdentity);
    EXPECT_FALSE(view->currentView());
    backing->pinnedAs.clear();
    view->recoverRebind();
    EXPECT_EQ(view->currentView(), viewA);

    GenerationViewIdentity invalid = viewA;
    // The base generation no longer equals generationID, so the record contradicts itself and
    // viewA stays active.
    invalid.overlay.baseGenerationID = std::string(64, '3');
    ledger->latest = GenerationRebindRecord{"c", std::nullopt, invalid};
    EXPECT_EQ(errorOf([&] { view->recoverRebind(); }), Case::invalidIdentity);
    EXPECT_EQ(view->currentView(), viewA);
    // Holds without running the executor: recovery releases its pin during the call, including
    // when it fails.
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// Metadata pins the active view for one lookup and returns the item together with that view. The
// item must carry the identifier asked for.
TEST_F(GenerationFileProviderViewTest, MetadataBindsTheItemToThePinnedView) {
    auto view = boundView();
    backing->items["f-1"] = viewTestFile("f-1", "root", "a.txt");
    backing->items["wrong"] = viewTestFile("f-9", "root", "a.txt");
    const auto bound = view->metadata("f-1");
    EXPECT_EQ(bound, (GenerationBoundItem{viewA, backing->items["f-1"]}));
    EXPECT_EQ(errorOf([&] { view->metadata("wrong"); }), Case::invalidItem);
    backing->failures["item"] = "item unavailable";
    EXPECT_THROW(view->metadata("f-1"), std::runtime_error);
    auto unbound = makeView();
    EXPECT_EQ(errorOf([&] { unbound->metadata("f-1"); }), Case::noBoundView);
    // All three pins go in separate tasks.
    EXPECT_EQ(backing->unreleasedCount(), 3u);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// Content counts as verified if the digest matches either the stored bytes as they are or, when
// they start with the marker, the bytes decoded from its base64. The form that matched is the one
// returned, so a file that merely looks like the marker form comes back unchanged.
TEST_F(GenerationFileProviderViewTest, FetchReturnsTheBytesThatWereVerified) {
    namespace crypto = platform::crypto;
    const Bytes plain = crypto::toBytes("hello, drive");
    const std::string plainDigest = crypto::Sha256::hex(crypto::ByteView(plain));
    const std::string marked = "__ORVEL_BINARY_V1__:" + platform::encoding::base64Encode(crypto::ByteView(plain));
    const std::string markedDigest = crypto::Sha256::hex(marked);
    const std::string badMarked = "__ORVEL_BINARY_V1__:not base64!";
    std::string upperDigest = plainDigest;
    // The cast to unsigned char keeps the argument in the range std::toupper accepts.
    for (char& c : upperDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct FetchCase {
        std::string name;
        std::string digest;
        // Holds what the backing stores, which differs from `expected` when the stored form gets
        // decoded.
        std::string content;
        std::optional<Bytes> expected;  // none: contentVerificationFailed
    };
    const std::vector<FetchCase> cases = {
        {"plain bytes", plainDigest, crypto::toString(crypto::ByteView(plain)), plain},
        {"stored-string form is decoded", plainDigest, marked, plain},
        // A real file whose bytes happen to be the marker and base64.
        {"file that begins with the marker", markedDigest, marked, crypto::toBytes(marked)},
        {"marker without base64 hashes whole", crypto::Sha256::hex(badMarked), badMarked, crypto::toBytes(badMarked)},
        {"uppercase digest", upperDigest, crypto::toString(crypto::ByteView(plain)), plain},
        {"other bytes", plainDigest, "hello, drivE", std::nullopt},
        {"marker of other bytes", plainDigest, "__ORVEL_BINARY_V1__:" + platform::encoding::base64Encode(
                                                                             crypto::bytesOf("other")),
         std::nullopt},
    };
    auto view = boundView();
    for (const auto& c : cases) {
        const GenerationViewItem item = viewTestFile("f", "root", "f.bin", c.digest);
        // fetch() looks the item up again and compares it with the bound one, so the table must
        // hold the same item or the call would end in itemChanged before the digest is considered.
        backing->items["f"] = item;
        backing->contents["f"] = crypto::toBytes(c.content);
        if (c.expected) {
            EXPECT_EQ(view->fetch({viewA, item}), *c.expected) << c.name;
        } else {
            EXPECT_EQ(errorOf([&] { view->fetch({viewA, item}); }), Case::contentVerificationFailed) << c.name;
        }
    }
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// Two rules meet here: the digest helper strips "sha256:" and lowers the letters, but an item's
// digest must be the bare 64 hex characters. The uppercase form without the prefix is accepted by
// the fetch test above.
TEST_F(GenerationFileProviderViewTest, AnUppercaseDigestWithItsPrefixNormalisesButNoItemCarriesIt) {
    const std::string lower = platform::crypto::Sha256::hex(std::string_view("abc"));
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Sha256::normalizedHexDigest("sha256:" + upper), lower);
    // The prefixed form is no 64-hex digest, so item validation refuses it
    // before any content is read.
    auto view = boundView();
    const GenerationViewItem item = viewTestFile("f", "root", "f.bin", "sha256:" + upper);
    backing->items["f"] = item;
    backing->contents["f"] = platform::crypto::toBytes("abc");
    EXPECT_EQ(errorOf([&] { view->fetch({viewA, item}); }), Case::invalidItem);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// Goes through the ways a fetch can fail and checks at the end that no pin is left behind. Steps
// build on each other, since the replaced pin and the scripted failures stay set.
TEST_F(GenerationFileProviderViewTest, FetchRefusalsReleaseThePin) {
    auto view = boundView();
    const GenerationViewItem file = viewTestFile("f", "root", "f.bin", platform::crypto::Sha256::hex(std::string_view("x")));
    backing->items["f"] = file;
    backing->contents["f"] = platform::crypto::toBytes("x");
    GenerationViewItem changed = file;
    // Only the version differs from the stored item, and that alone is enough for itemChanged.
    changed.itemVersion = "v0";
    GenerationViewItem noDigest = file;
    noDigest.contentDigest.reset();

    EXPECT_EQ(errorOf([&] { view->fetch({viewA, viewTestDirectory("d", "root", "d")}); }), Case::notAFile);
    EXPECT_EQ(errorOf([&] { view->fetch({viewA, noDigest}); }), Case::notAFile);
    EXPECT_EQ(errorOf([&] { view->fetch({viewA, changed}); }), Case::itemChanged);
    // An item bound to an older view is fetched from that view.
    EXPECT_EQ(view->fetch({viewB, file}), platform::crypto::toBytes("x"));
    backing->pinnedAs[viewB.viewHash] = viewA;
    EXPECT_EQ(errorOf([&] { view->fetch({viewB, file}); }), Case::invalidIdentity);
    backing->failures["content"] = "content unavailable";
    EXPECT_THROW(view->fetch({viewA, file}), std::runtime_error);
    backing->failures["item"] = "item unavailable";
    EXPECT_THROW(view->fetch({viewA, file}), std::runtime_error);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

// A write passes if it is bound to the active view and its version suits its kind: creating must
// have none, while the other kinds need one. Refusals happen in the view, and the sink sees only
// what passes.
TEST_F(GenerationFileProviderViewTest, WritesGoToTheSinkOnlyForTheActiveViewWithASuitingVersion) {
    auto view = boundView();
    struct WriteCase {
        std::string name;
        GenerationViewIdentity boundView;
        std::optional<std::string> version;
        GenerationOverlayWriteKind kind;
        std::optional<Case> expected;
    };
    const std::vector<WriteCase> cases = {
        {"create", viewA, std::nullopt, GenerationOverlayWriteKind::create("root", "n.txt", {1}), std::nullopt},
        {"create with version", viewA, "v1", GenerationOverlayWriteKind::create("root", "n.txt", {1}),
         Case::itemChanged},
        {"modify", viewA, "v1", GenerationOverlayWriteKind::modify({2}), std::nullopt},
        {"rename without version", viewA, std::nullopt, GenerationOverlayWriteKind::rename("root", "m"),
         Case::itemChanged},
        {"metadata without version", viewA, std::nullopt, GenerationOverlayWriteKind::metadata({{"k", "v"}}),
         Case::itemChanged},
        {"delete without version", viewA, std::nullopt, GenerationOverlayWriteKind::deletion(), Case::itemChanged},
        {"delete", viewA, "v1", GenerationOverlayWriteKind::deletion(), std::nullopt},
        {"older view", viewB, "v1", GenerationOverlayWriteKind::deletion(), Case::staleCallback},
    };
    // Counts accepted writes. Comparing it with the sink's request count at the next accepted
    // write would reveal a refused one that slipped through in between.
    std::size_t applied = 0;
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(errorOf([&] { view->write("cb", c.boundView, "f-1", c.version, c.kind); }), *c.expected)
                << c.name;
            continue;
        }
        const auto receipt = view->write("cb", c.boundView, "f-1", c.version, c.kind);
        ++applied;
        ASSERT_EQ(sink->requests.size(), applied) << c.name;
        EXPECT_EQ(sink->requests.back(), (GenerationOverlayWriteRequest{"cb", viewA, "f-1", c.version, c.kind}));
        // The number in the receipt equals the count of accepted writes so far, so create, modify
        // and delete get 1, 2 and 3. The view hands the sink's receipt back unchanged.
        EXPECT_EQ(receipt, (GenerationOverlayWriteReceipt{"cb", "overlay-1", static_cast<std::int64_t>(applied), "v2",
                                                          false}));
    }
    auto unbound = makeView();
    EXPECT_EQ(errorOf([&] { unbound->write("cb", viewA, "f-1", "v1", GenerationOverlayWriteKind::deletion()); }),
              Case::noBoundView);
    EXPECT_EQ(view->currentView(), viewA);
}

// Puts the different ways of ending a session in competition: paging, cancelling, eviction at
// three sessions and idling past 5 ms. Whichever comes first must be the only one to release the
// pin.
TEST_F(GenerationFileProviderViewTest, PinsAreReleasedOnceWhenThreadsPageCancelAndEvictTogether) {
    backing->items["f-1"] = viewTestFile("f-1", "root", "a.txt");
    auto view = boundView(1, {3, 5});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives the join.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                try {
                    // Both folders have more than one child and pages hold one, so the first page
                    // has a token to dereference below.
                    const auto first = view->enumerate(round % 2 == 0 ? "root" : "other", std::nullopt);
                    clock->advance(std::chrono::milliseconds(1));
                    // Splits the rounds three ways: cancel, fetch another page, or leave the
                    // session open for eviction, idling or destruction. In round 0, threads 0 and
                    // 3 cancel, thread 1 pages and thread 2 leaves its session.
                    if ((round + t) % 3 == 0) {
                        view->cancelEnumeration(*first.nextPageToken);
                    } else if ((round + t) % 3 == 1) {
                        // The token decides which folder is paged, so passing "root" is fine for a
                        // listing of "other" as well.
                        view->enumerate("root", first.nextPageToken);
                    }
                    view->metadata("f-1");
                } catch (const ViewError& error) {
                    // Another thread's listing may have evicted this one.
                    EXPECT_EQ(error.errorCase(), Case::expiredPageToken);
                }
            }
        });
    }
    // All threads must be done before the view is destroyed, since they call it through a shared
    // reference.
    for (auto& thread : threads) thread.join();
    view.reset();
    // Comes after the reset so that both the pins released by destruction and those still queued
    // are in the counts.
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

}  // namespace orvel::sync_model::generation_file_provider_view_tests
