// Paging a folder: pages of the configured size under one anchor, a token
// that gives its page again, the order of a listing, a listing that fails,
// tokens that do not match their session, and paging without an active view.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/GenerationView/GenerationOpaqueToken.hpp"
#include "OrvelSyncModelTests/GenerationView/GenerationFileProviderView/GenerationFileProviderViewTesting.hpp"

namespace orvel::sync_model::generation_file_provider_view_tests {

// Pages through folders with enumerate and looks inside the opaque tokens it returns. A call
// without a token pins the active view, checks and sorts the whole listing, and opens a session if
// children remain after the first page. A call with a token goes back to that session and starts
// at the token's offset, so the caller holds the position. Reaching the end closes the session and
// queues its pin for release. Tests that check pins therefore run the queue first, except where a
// listing fails and its pin is released within the call.
TEST_F(GenerationFileProviderViewTest, PagesFiveChildrenInPagesOfTwoTwoAndOneWithOneAnchor) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    // The token is dereferenced further down, so the test has to stop here if there is none.
    ASSERT_TRUE(first.nextPageToken);
    const auto second = view->enumerate("root", first.nextPageToken);
    ASSERT_TRUE(second.nextPageToken);
    const auto third = view->enumerate("root", second.nextPageToken);

    // "d-2" comes before "d-1" because identifiers only decide between equal names.
    EXPECT_EQ(ids(first), (std::vector<std::string>{"d-2", "d-1"}));
    EXPECT_EQ(ids(second), (std::vector<std::string>{"f-1", "f-2"}));
    EXPECT_EQ(ids(third), (std::vector<std::string>{"f-3"}));
    // The offset is the index of the next child: 0 + 2 = 2, then 2 + 2 = 4. The third page reaches
    // 4 + 1 = 5, the number of children, and so has no token.
    EXPECT_EQ(decodePageToken(*first.nextPageToken).offset, 2);
    EXPECT_EQ(decodePageToken(*second.nextPageToken).offset, 4);
    EXPECT_FALSE(third.nextPageToken);
    EXPECT_EQ(first.anchor, second.anchor);
    EXPECT_EQ(second.anchor, third.anchor);
    // The anchor holds a version, the folder and the view but no offset or session, which is why
    // it is the same on each page.
    EXPECT_EQ(first.anchor, encodeOpaqueToken(AnchorPayload{1, "root", viewA}));
    for (const auto& bound : first.items) EXPECT_EQ(bound.view, viewA);

    // The last page ended the session; its pin goes in a separate task.
    EXPECT_EQ(view->openSessionCount(), 0u);
    EXPECT_EQ(backing->unreleasedCount(), 1u);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
    // Offsets 2 and 4 still lie inside the listing; the tokens expire because their session is
    // gone.
    for (const auto& token : {*first.nextPageToken, *second.nextPageToken})
        EXPECT_EQ(errorOf([&] { view->enumerate("root", token); }), Case::expiredPageToken);
}

TEST_F(GenerationFileProviderViewTest, ATokenGivesTheSamePageAgainAndNamesItsOwnFolder) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    const auto again = view->enumerate("root", first.nextPageToken);
    // Reading a page does not use up its token. Offset 2 gives the same page again while "f-3" is
    // still to come and keeps the session open.
    EXPECT_EQ(view->enumerate("root", first.nextPageToken), again);
    // The folder argument is not consulted with a token.
    EXPECT_EQ(view->enumerate("other", first.nextPageToken), again);
    EXPECT_EQ(ids(again), (std::vector<std::string>{"f-1", "f-2"}));
}

TEST_F(GenerationFileProviderViewTest, PageSizesBelowOneGivePagesOfOne) {
    for (const std::int64_t pageSize : {0, -5}) {
        auto view = boundView(pageSize);
        const auto page = view->enumerate("other", std::nullopt);
        EXPECT_EQ(ids(page), (std::vector<std::string>{"o-1"})) << pageSize;
        // The offset has to move on by at least one. With the size taken as given, 0 would repeat
        // the same page and -5 would go backwards.
        EXPECT_EQ(decodePageToken(*page.nextPageToken).offset, 1);
        EXPECT_EQ(ids(view->enumerate("other", page.nextPageToken)), (std::vector<std::string>{"o-2"}));
    }
    // The queued releases outlive the view of their loop pass, so a single run after the loop
    // covers both page sizes.
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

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

TEST_F(GenerationFileProviderViewTest, SessionOrderIsDirectoriesThenNamesThenIdentifiers) {
    struct OrderCase {
        std::string name;
        std::vector<GenerationViewItem> children;
        std::vector<std::string> expected;
    };
    // Names compare by code point, without regard to language or number: "B" (U+0042), "a"
    // (U+0061), "b" (U+0062), "é" (U+00E9). A name that is a prefix of another comes first, and
    // "document-1.txt" precedes "document-10.txt" because "." (0x2E) is below "0" (0x30).
    // "document" is 8 bytes long and "quarterly-report" 16, so these cases have names that end
    // just before, at and after those lengths. Among equal names the directory "id-c" still comes
    // before the files "id-a" and "id-b".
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
        // A page size of 100 puts the whole listing on one page, so its order can be compared in
        // one go and no session stays open.
        auto view = boundView(100);
        EXPECT_EQ(ids(view->enumerate("p", std::nullopt)), c.expected) << c.name;
    }
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, AFailedListingOpensNoSessionAndReleasesItsPin) {
    struct FailureCase {
        std::string name;
        std::vector<GenerationViewItem> children;
        std::optional<std::string> childrenError;
        // The identity the backing's pin names in place of viewA.
        std::optional<GenerationViewIdentity> pinnedInstead;
        std::optional<Case> expected;  // none: the backing's error
    };
    // One bad child refuses the whole listing, even beside a valid one. U+00E9 and "e" with U+0301
    // are the same identifier in NFC, so they count as repeated.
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
        // Failures and swapped pins would otherwise carry over into the next case.
        backing->failures.clear();
        backing->pinnedAs.clear();
        if (c.childrenError) backing->failures["children"] = *c.childrenError;
        auto view = boundView(2);
        // Set only after binding, so that the wrong pin meets enumerate and not the binding
        // itself.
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
    // The queue is not run in this test: with nothing pending, the pins must already have been
    // released.
    EXPECT_EQ(releases->pendingCount(), 0u);
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, TokensThatDoNotMatchTheirSessionExpire) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    const PageTokenPayload live = decodePageToken(*first.nextPageToken);
    // Changes a copy of a live payload and encodes it again. The token stays well formed, so a
    // refusal comes from comparing the changed field and not from decoding.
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
    // A refused token leaves the session open; the offset 5 case below still pages it.
    for (const auto& [name, token] : cases)
        EXPECT_EQ(errorOf([&] { view->enumerate("root", token); }), Case::expiredPageToken) << name;
    // Text that cannot be decoded is malformed, not expired, since it names no session at all.
    EXPECT_EQ(errorOf([&] { view->enumerate("root", std::string("garbled")); }), Case::malformedToken);

    // The offset equal to the count is allowed: an empty last page.
    const auto end = view->enumerate("root", changed([](PageTokenPayload& p) { p.offset = 5; }));
    EXPECT_TRUE(end.items.empty());
    EXPECT_FALSE(end.nextPageToken);
    // The empty page at offset 5 ended the session, so its pin is already queued although the view
    // still exists.
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, PagingGoesOnWithoutAnActiveView) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    // With no latest record, recoverRebind has no target and leaves the view unbound.
    ledger->latest.reset();
    view->recoverRebind();
    EXPECT_FALSE(view->currentView());
    EXPECT_EQ(errorOf([&] { view->enumerate("root", std::nullopt); }), Case::noBoundView);
    // The session holds its own pin on viewA, so it does not need an active view.
    EXPECT_EQ(ids(view->enumerate("root", first.nextPageToken)), (std::vector<std::string>{"f-1", "f-2"}));
}

}  // namespace orvel::sync_model::generation_file_provider_view_tests
