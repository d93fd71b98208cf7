/*
 * Handles each worker answer in two steps: reviews, search and broker turn an outcome into a
 * render value, and the matching caption function turns that render into an optional line of text.
 * Failures arrive as exception pointers and are first checked with isUnsupported, so a request the
 * worker lacks gets its own wording while other failures are reported as such. A missing caption
 * means that the render carries content to show instead. The functions keep no state between
 * calls.
 */
#include "OrvelSyncModel/Presentation/DesktopSurfaceReducer.hpp"

#include "OrvelSyncModel/ActivityHistory.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"

namespace orvel::sync_model {

namespace {

// True when the failure means that the worker does not offer the request; a
// missing failure or one that is no std::exception never does.
bool isUnsupported(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    // Rethrowing is the only standard way to look inside an exception_ptr. Catching by reference
    // keeps the dynamic type for isDaemonUnsupportedError. The function is noexcept, so an
    // exception leaving that call would end the program.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isDaemonUnsupportedError(e);
    } catch (...) {
        return false;
    }
}

// Merges several lambdas into one visitor by inheriting all their call operators. The visits below
// have no catch-all lambda, so a new alternative in a render variant fails to compile until it has
// a caption.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas passed in.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string DesktopSurfaceReducer::brokerOlderDaemon() {
    return "Secret-broker status isn\u2019t available on this daemon \u2014 update the " + Brand::productName() +
           " daemon to use it.";
}

DesktopSurfaceReducer::ReviewsRender DesktopSurfaceReducer::reviews(
    const Outcome<std::vector<ReviewSummary>>& outcome) {
    // The result is tested first, so an empty vector still counts as an answer and becomes an
    // empty list, which reviewsCaption later words. This function never returns Pending, since its
    // input has no "not answered yet" state.
    if (const auto* list = std::get_if<std::vector<ReviewSummary>>(&outcome)) return ReviewsRender::list(*list);
    const auto& error = std::get<std::exception_ptr>(outcome);
    if (isUnsupported(error)) return ReviewsRender::webFallback(std::string(reviewWebFallback));
    return ReviewsRender::unavailable("Review unavailable: " + DaemonErrorMessage::describe(error));
}

DesktopSurfaceReducer::SearchRender DesktopSurfaceReducer::search(
    const std::string& query, const std::optional<Outcome<std::vector<OmniHit>>>& result) {
    // The query is checked before the result, so an answer left over from an earlier query is
    // ignored once the field is empty. A query of one space is not empty and goes on to the
    // result.
    if (query.empty() || !result) return SearchRender::prompt();
    if (const auto* error = std::get_if<std::exception_ptr>(&*result)) {
        if (isUnsupported(*error)) return SearchRender::webFallback(std::string(searchWebFallback));
        return SearchRender::unavailable("Search unavailable: " + DaemonErrorMessage::describe(*error));
    }
    const auto& hits = std::get<std::vector<OmniHit>>(*result);
    if (!hits.empty()) return SearchRender::hits(hits);
    return SearchRender::none(query);
}

DesktopSurfaceReducer::BrokerRender DesktopSurfaceReducer::broker(const std::optional<Outcome<BrokerStatus>>& outcome) {
    if (!outcome) return BrokerRender::pending();
    if (const auto* status = std::get_if<BrokerStatus>(&*outcome)) return BrokerRender::status(*status);
    // The unsupported case must come before the general one, or an older worker would be shown as
    // a failed load. Unlike reviews and search, the general case uses a fixed text and drops the
    // error's own description.
    if (isUnsupported(std::get<std::exception_ptr>(*outcome))) return BrokerRender::olderDaemon(brokerOlderDaemon());
    return BrokerRender::failed(std::string(brokerFailed));
}

std::optional<std::string> DesktopSurfaceReducer::reviewsCaption(const ReviewsRender& render) {
    return std::visit(Overloaded{
                          [](const ReviewsRender::List& c) -> std::optional<std::string> {
                              // Only an empty list needs words; with one or more reviews the rows
                              // speak for themselves and there is no caption.
                              if (c.reviews.empty()) return std::string(emptyReviews);
                              return std::nullopt;
                          },
                          [](const ReviewsRender::WebFallback& c) -> std::optional<std::string> { return c.text; },
                          [](const ReviewsRender::Unavailable& c) -> std::optional<std::string> { return c.text; },
                          [](const ReviewsRender::Pending&) -> std::optional<std::string> {
                              return std::string(reviewsPending);
                          },
                      },
                      render.value);
}

std::optional<std::string> DesktopSurfaceReducer::searchCaption(const SearchRender& render) {
    return std::visit(Overloaded{
                          [](const SearchRender::Hits&) -> std::optional<std::string> { return std::nullopt; },
                          [](const SearchRender::None& c) -> std::optional<std::string> {
                              // The text is built from the query stored in the render, so it names
                              // the query that was passed to search together with the empty
                              // result.
                              return noSearchResults(c.query);
                          },
                          [](const SearchRender::WebFallback& c) -> std::optional<std::string> { return c.text; },
                          [](const SearchRender::Unavailable& c) -> std::optional<std::string> { return c.text; },
                          [](const SearchRender::Prompt&) -> std::optional<std::string> {
                              return std::string(searchPrompt);
                          },
                      },
                      render.value);
}

std::optional<std::string> DesktopSurfaceReducer::brokerCaption(const BrokerRender& render) {
    return std::visit(Overloaded{
                          [](const BrokerRender::Status&) -> std::optional<std::string> { return std::nullopt; },
                          [](const BrokerRender::OlderDaemon& c) -> std::optional<std::string> { return c.text; },
                          [](const BrokerRender::Failed& c) -> std::optional<std::string> { return c.text; },
                          [](const BrokerRender::Pending&) -> std::optional<std::string> {
                              return std::string(brokerPending);
                          },
                      },
                      render.value);
}

std::string DesktopSurfaceReducer::noSearchResults(std::string_view query) {
    return "No results for \u201C" + std::string(query) + "\u201D.";
}

std::string DesktopSurfaceReducer::brokerTitle(const BrokerStatus& status) {
    return status.brokered ? "Secrets brokered" : "No broker";
}

std::string DesktopSurfaceReducer::brokerHeldOut(const BrokerStatus& status) {
    return std::to_string(status.tripwireHits) + " held out";
}

bool DesktopSurfaceReducer::reviewAllowsDecision(std::string_view state) noexcept { return state == "in_review"; }

}  // namespace orvel::sync_model
