#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/Presentation/DesktopSurfaceReducer.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::desktop_surface_reducer_tests {
namespace {

using R = DesktopSurfaceReducer;
using E = DaemonProtocolError;
using platform::bundle::BundleInfo;
using platform::bundle::ScopedMainBundle;
using platform::json::Json;

template <typename T>
std::exception_ptr failure(T error) {
    return std::make_exception_ptr(std::move(error));
}

const std::string unreachable = "The Quillbank daemon isn\u2019t reachable \u2014 is it running?";

const ReviewSummary review{"r1", "run-1", "Fix login", "in_review", true};
const OmniHit hit{"h1", "notes.md", "meeting notes", true};

// Which failures count as "the worker does not offer this request".
struct FailureCase {
    std::string name;
    std::exception_ptr error;
    bool unsupported;
    std::string description;  // the client's one-line text, for the others
};

std::vector<FailureCase> failureCases() {
    return {
        {"unsupported", failure(DaemonError::unsupported()), true, ""},
        {"unknownMethodPrefix", failure(E::daemonError("unknown_method: review.list")), true, ""},
        {"unknownMethodInside", failure(E::daemonError("bad_request: unknown_method here")), true, ""},
        {"unsupportedPrefix", failure(E::daemonError("unsupported: broker")), true, ""},
        {"unsupportedBare", failure(E::daemonError("unsupported")), true, ""},
        {"unsupportedNotAtStart", failure(E::daemonError("broker unsupported")), false, "broker unsupported"},
        {"unsupportedCapital", failure(E::daemonError("Unsupported: broker")), false, "Unsupported: broker"},
        {"unreachable", failure(DaemonError::daemonUnreachable()), false, unreachable},
        {"malformed", failure(E::missingField("reviews")), false,
         "The daemon sent an incomplete reply (missing reviews)."},
        {"otherException", failure(std::runtime_error("disk full")), false, "disk full"},
        {"notAnException", std::make_exception_ptr(42), false, "Unknown error."},
    };
}

TEST(DesktopSurfaceReducer, FixedTexts) {
    EXPECT_EQ(R::reviewWebFallback, "Review is not available on this daemon \xE2\x80\x94 review on the web.");
    EXPECT_EQ(R::searchWebFallback, "Search is not available on this daemon \xE2\x80\x94 search on the web.");
    EXPECT_EQ(R::emptyReviews, "No open reviews.");
    EXPECT_EQ(R::reviewsPending, "Loading reviews\xE2\x80\xA6");
    EXPECT_EQ(R::searchPrompt, "Enter a query.");
    EXPECT_EQ(R::brokerPending, "Secret-broker status unavailable on this daemon.");
    EXPECT_EQ(R::brokerFailed, "Secret-broker status couldn\xE2\x80\x99t be loaded.");
}

TEST(DesktopSurfaceReducer, BrokerOlderDaemonNamesTheProductAtEachRead) {
    {
        const ScopedMainBundle bundle(BundleInfo(Json{{"CFBundleDisplayName", "Quillbank"}}));
        EXPECT_EQ(R::brokerOlderDaemon(),
                  "Secret-broker status isn\xE2\x80\x99t available on this daemon \xE2\x80\x94 update the Quillbank "
                  "daemon to use it.");
        const ScopedMainBundle other(BundleInfo(Json{{"CFBundleDisplayName", "Other"}}));
        EXPECT_EQ(R::brokerOlderDaemon(),
                  "Secret-broker status isn\xE2\x80\x99t available on this daemon \xE2\x80\x94 update the Other "
                  "daemon to use it.");
    }
    const ScopedMainBundle unnamed(BundleInfo(Json::object()));
    EXPECT_EQ(R::brokerOlderDaemon(),
              "Secret-broker status isn\xE2\x80\x99t available on this daemon \xE2\x80\x94 update the Orvel daemon "
              "to use it.");
}

TEST(DesktopSurfaceReducer, ReviewsRenderAndCaption) {
    const ScopedMainBundle bundle(BundleInfo(Json{{"CFBundleDisplayName", "Quillbank"}}));
    const auto empty = R::reviews(std::vector<ReviewSummary>{});
    EXPECT_EQ(empty, R::ReviewsRender::list({}));
    EXPECT_NE(empty, R::ReviewsRender::pending());
    EXPECT_EQ(R::reviewsCaption(empty), "No open reviews.");

    const auto one = R::reviews(std::vector<ReviewSummary>{review});
    EXPECT_EQ(one, R::ReviewsRender::list({review}));
    EXPECT_EQ(R::reviewsCaption(one), std::nullopt);

    EXPECT_EQ(R::reviewsCaption(R::ReviewsRender::pending()), "Loading reviews\xE2\x80\xA6");

    for (const auto& c : failureCases()) {
        SCOPED_TRACE(c.name);
        const auto render = R::reviews(c.error);
        if (c.unsupported) {
            EXPECT_EQ(render, R::ReviewsRender::webFallback(std::string(R::reviewWebFallback)));
            EXPECT_EQ(R::reviewsCaption(render),
                      "Review is not available on this daemon \xE2\x80\x94 review on the web.");
        } else {
            EXPECT_EQ(render, R::ReviewsRender::unavailable("Review unavailable: " + c.description));
            EXPECT_EQ(R::reviewsCaption(render), "Review unavailable: " + c.description);
        }
    }
}

TEST(DesktopSurfaceReducer, SearchRenderAndCaption) {
    const ScopedMainBundle bundle(BundleInfo(Json{{"CFBundleDisplayName", "Quillbank"}}));
    using Result = std::optional<R::Outcome<std::vector<OmniHit>>>;
    struct Case {
        std::string name;
        std::string query;
        Result result;
        R::SearchRender render;
        std::optional<std::string> caption;
    };
    const std::string prompt = "Enter a query.";
    const std::vector<Case> cases = {
        {"emptyQueryWithHits", "", std::vector<OmniHit>{hit}, R::SearchRender::prompt(), prompt},
        {"emptyQueryWithFailure", "", failure(DaemonError::unsupported()), R::SearchRender::prompt(), prompt},
        {"notRunYet", "notes", std::nullopt, R::SearchRender::prompt(), prompt},
        {"hits", "notes", std::vector<OmniHit>{hit}, R::SearchRender::hits({hit}), std::nullopt},
        {"noHits", "q3 plan", std::vector<OmniHit>{}, R::SearchRender::none("q3 plan"),
         "No results for \xE2\x80\x9Cq3 plan\xE2\x80\x9D."},
        // The query is carried as typed, blanks included.
        {"blankQuery", " ", std::vector<OmniHit>{}, R::SearchRender::none(" "),
         "No results for \xE2\x80\x9C \xE2\x80\x9D."},
        {"unsupported", "notes", failure(E::daemonError("unknown_method: omni.search")),
         R::SearchRender::webFallback(std::string(R::searchWebFallback)),
         "Search is not available on this daemon \xE2\x80\x94 search on the web."},
        {"unreachable", "notes", failure(DaemonError::daemonUnreachable()),
         R::SearchRender::unavailable("Search unavailable: " + unreachable), "Search unavailable: " + unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto render = R::search(c.query, c.result);
        EXPECT_EQ(render, c.render);
        EXPECT_EQ(R::searchCaption(render), c.caption);
    }
    for (const auto& c : failureCases()) {
        SCOPED_TRACE(c.name);
        const auto render = R::search("notes", Result(c.error));
        EXPECT_EQ(render, c.unsupported ? R::SearchRender::webFallback(std::string(R::searchWebFallback))
                                        : R::SearchRender::unavailable("Search unavailable: " + c.description));
    }
    EXPECT_EQ(R::noSearchResults("a\xE2\x80\x99" "b"), "No results for \xE2\x80\x9C" "a\xE2\x80\x99" "b\xE2\x80\x9D.");
}

TEST(DesktopSurfaceReducer, BrokerRenderAndCaption) {
    const ScopedMainBundle bundle(BundleInfo(Json{{"CFBundleDisplayName", "Quillbank"}}));
    using Result = std::optional<R::Outcome<BrokerStatus>>;
    const std::string older =
        "Secret-broker status isn\xE2\x80\x99t available on this daemon \xE2\x80\x94 update the Quillbank daemon to "
        "use it.";

    EXPECT_EQ(R::broker(std::nullopt), R::BrokerRender::pending());
    EXPECT_EQ(R::brokerCaption(R::BrokerRender::pending()), "Secret-broker status unavailable on this daemon.");

    const BrokerStatus status{true, 3, "vault"};
    const auto shown = R::broker(Result(status));
    EXPECT_EQ(shown, R::BrokerRender::status(status));
    EXPECT_NE(shown, R::BrokerRender::status(BrokerStatus{true, 3, "other"}));
    EXPECT_EQ(R::brokerCaption(shown), std::nullopt);

    for (const auto& c : failureCases()) {
        SCOPED_TRACE(c.name);
        const auto render = R::broker(Result(c.error));
        if (c.unsupported) {
            EXPECT_EQ(render, R::BrokerRender::olderDaemon(older));
            EXPECT_EQ(R::brokerCaption(render), older);
        } else {
            EXPECT_EQ(render, R::BrokerRender::failed("Secret-broker status couldn\xE2\x80\x99t be loaded."));
            EXPECT_EQ(R::brokerCaption(render), "Secret-broker status couldn\xE2\x80\x99t be loaded.");
        }
    }
}

TEST(DesktopSurfaceReducer, RendersCompareByCaseThenValue) {
    // Same text under different cases differs.
    EXPECT_NE(R::ReviewsRender::webFallback("x"), R::ReviewsRender::unavailable("x"));
    EXPECT_NE(R::SearchRender::webFallback("x"), R::SearchRender::unavailable("x"));
    EXPECT_NE(R::SearchRender::none("x"), R::SearchRender::webFallback("x"));
    EXPECT_NE(R::BrokerRender::olderDaemon("x"), R::BrokerRender::failed("x"));
    ReviewSummary other = review;
    other.gateSatisfied = false;
    EXPECT_NE(R::ReviewsRender::list({review}), R::ReviewsRender::list({other}));
    EXPECT_NE(R::ReviewsRender::list({review}), R::ReviewsRender::list({review, review}));
}

TEST(DesktopSurfaceReducer, BrokerTitleAndHeldOut) {
    struct Case {
        BrokerStatus status;
        std::string title;
        std::string heldOut;
    };
    const std::vector<Case> cases = {
        {{true, 0, ""}, "Secrets brokered", "0 held out"},
        {{false, 1, ""}, "No broker", "1 held out"},
        {{true, 12345, ""}, "Secrets brokered", "12345 held out"},
        {{false, -7, ""}, "No broker", "-7 held out"},
        {{false, INT64_MIN, ""}, "No broker", "-9223372036854775808 held out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(R::brokerTitle(c.status), c.title);
        EXPECT_EQ(R::brokerHeldOut(c.status), c.heldOut);
    }
}

TEST(DesktopSurfaceReducer, OnlyInReviewAllowsADecision) {
    EXPECT_TRUE(R::reviewAllowsDecision("in_review"));
    for (const char* state : {"In_review", "IN_REVIEW", "in review", "in-review", "", " in_review", "in_review ",
                              "open", "approved"}) {
        EXPECT_FALSE(R::reviewAllowsDecision(state)) << state;
    }
}

}  // namespace
}  // namespace orvel::sync_model::desktop_surface_reducer_tests
