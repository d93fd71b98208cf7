#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "OrvelSyncModel/ReviewSummary.hpp"

namespace orvel::sync_model {

// What the dropdown's reviews, search and secret-broker panels show for the
// worker's answers to "review.list", "omni.search" and "broker.status". Older
// workers lack these requests; the panels then point to the web (or to an
// update) instead of showing an error. Pure functions and fixed texts only.
struct DesktopSurfaceReducer {
    DesktopSurfaceReducer() = delete;

    // The outcome of a request: its result, or the failure it raised.
    template <typename Value>
    using Outcome = std::variant<Value, std::exception_ptr>;

    // The reviews panel.
    struct ReviewsRender {
        struct List {
            std::vector<ReviewSummary> reviews;  // possibly none
            bool operator==(const List&) const = default;
        };
        struct WebFallback {
            std::string text;
            bool operator==(const WebFallback&) const = default;
        };
        struct Unavailable {
            std::string text;
            bool operator==(const Unavailable&) const = default;
        };
        struct Pending {
            bool operator==(const Pending&) const = default;
        };
        using Value = std::variant<List, WebFallback, Unavailable, Pending>;

        static ReviewsRender list(std::vector<ReviewSummary> reviews) { return {List{std::move(reviews)}}; }
        static ReviewsRender webFallback(std::string text) { return {WebFallback{std::move(text)}}; }
        static ReviewsRender unavailable(std::string text) { return {Unavailable{std::move(text)}}; }
        static ReviewsRender pending() { return {Pending{}}; }

        Value value;
        bool operator==(const ReviewsRender&) const = default;
    };

    // The search panel.
    struct SearchRender {
        struct Hits {
            std::vector<OmniHit> hits;  // at least one
            bool operator==(const Hits&) const = default;
        };
        struct None {
            std::string query;
            bool operator==(const None&) const = default;
        };
        struct WebFallback {
            std::string text;
            bool operator==(const WebFallback&) const = default;
        };
        struct Unavailable {
            std::string text;
            bool operator==(const Unavailable&) const = default;
        };
        struct Prompt {
            bool operator==(const Prompt&) const = default;
        };
        using Value = std::variant<Hits, None, WebFallback, Unavailable, Prompt>;

        static SearchRender hits(std::vector<OmniHit> hits) { return {Hits{std::move(hits)}}; }
        static SearchRender none(std::string query) { return {None{std::move(query)}}; }
        static SearchRender webFallback(std::string text) { return {WebFallback{std::move(text)}}; }
        static SearchRender unavailable(std::string text) { return {Unavailable{std::move(text)}}; }
        static SearchRender prompt() { return {Prompt{}}; }

        Value value;
        bool operator==(const SearchRender&) const = default;
    };

    // The secret-broker line of the project settings panel.
    struct BrokerRender {
        struct Status {
            BrokerStatus status;
            bool operator==(const Status&) const = default;
        };
        struct OlderDaemon {
            std::string text;
            bool operator==(const OlderDaemon&) const = default;
        };
        struct Failed {
            std::string text;
            bool operator==(const Failed&) const = default;
        };
        struct Pending {
            bool operator==(const Pending&) const = default;
        };
        using Value = std::variant<Status, OlderDaemon, Failed, Pending>;

        static BrokerRender status(BrokerStatus status) { return {Status{std::move(status)}}; }
        static BrokerRender olderDaemon(std::string text) { return {OlderDaemon{std::move(text)}}; }
        static BrokerRender failed(std::string text) { return {Failed{std::move(text)}}; }
        static BrokerRender pending() { return {Pending{}}; }

        Value value;
        bool operator==(const BrokerRender&) const = default;
    };

    static constexpr std::string_view reviewWebFallback =
        "Review is not available on this daemon \u2014 review on the web.";
    static constexpr std::string_view searchWebFallback =
        "Search is not available on this daemon \u2014 search on the web.";
    static constexpr std::string_view emptyReviews = "No open reviews.";
    static constexpr std::string_view reviewsPending = "Loading reviews\u2026";
    static constexpr std::string_view searchPrompt = "Enter a query.";
    static constexpr std::string_view brokerPending = "Secret-broker status unavailable on this daemon.";
    static constexpr std::string_view brokerFailed = "Secret-broker status couldn\u2019t be loaded.";
    // Names the product as Brand::productName() gives it at the time of the call.
    static std::string brokerOlderDaemon();

    // A list (also an empty one) gives `list`; a request the worker does not
    // offer gives `webFallback`; any other failure gives `unavailable`.
    static ReviewsRender reviews(const Outcome<std::vector<ReviewSummary>>& outcome);
    // An empty query (not trimmed) or no outcome yet gives `prompt`; then
    // failures (`webFallback`, `unavailable`), hits, and `none` for no hits.
    static SearchRender search(const std::string& query,
                               const std::optional<Outcome<std::vector<OmniHit>>>& result);
    // No outcome yet gives `pending`.
    static BrokerRender broker(const std::optional<Outcome<BrokerStatus>>& outcome);

    static std::optional<std::string> reviewsCaption(const ReviewsRender& render);
    static std::optional<std::string> searchCaption(const SearchRender& render);
    static std::optional<std::string> brokerCaption(const BrokerRender& render);

    // "No results for “" + query + "”."
    static std::string noSearchResults(std::string_view query);
    // "Secrets brokered" or "No broker".
    static std::string brokerTitle(const BrokerStatus& status);
    // The tripwire hits in decimal, then " held out".
    static std::string brokerHeldOut(const BrokerStatus& status);
    // Only a review "in_review" (exactly) can be decided on.
    static bool reviewAllowsDecision(std::string_view state) noexcept;
};

}  // namespace orvel::sync_model
