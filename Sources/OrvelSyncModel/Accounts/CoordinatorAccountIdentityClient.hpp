#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Accounts/CoordinatorAccountIdentityError.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Url/Url.hpp"

namespace orvel::sync_model {

// Asks a coordinator which account a bearer token belongs to: one
// "GET <base path>/api/identity". Immutable after construction; one client
// may serve concurrent calls, which share its session. It writes nothing and
// logs nothing; the token travels only in the request's Authorization header.
class CoordinatorAccountIdentityClient {
public:
    static constexpr std::string_view identityPath = "/api/identity";
    static constexpr std::chrono::seconds requestTimeout{60};
    // The default session's limits: the longest wait for the next byte, and
    // the longest whole exchange.
    static constexpr std::chrono::seconds defaultIdleTimeout{10};
    static constexpr std::chrono::seconds defaultTotalTimeout{15};
    // The largest identity reply read; a longer one stops the transfer with
    // the session's HttpError::bodyTooLarge.
    static constexpr std::size_t maxReplyBytes = std::size_t{64} << 10;

    // The identity reply: a JSON object with the integer "version" (must be
    // 1) and the string "accountId" (an account identifier); other keys are
    // ignored.
    struct ResponseBody {
        std::int64_t version = 0;
        std::string accountId;

        // Nothing when the body is no JSON object, "version" is missing, not
        // an integer or not 1, or "accountId" is missing, not a string or no
        // valid account identifier.
        static std::optional<ResponseBody> decode(std::string_view body);
    };

    // A new session that keeps nothing (no cookies, no cache, no
    // credentials) with the default idle and total limits.
    static std::shared_ptr<platform::http::HttpSession> makeDefaultSession();

    // Without a session the client makes its own default session.
    CoordinatorAccountIdentityClient(platform::url::Url baseURL, std::string token,
                                     std::shared_ptr<platform::http::HttpSession> session = nullptr);

    const platform::url::Url& baseURL() const noexcept { return baseURL_; }
    const std::shared_ptr<platform::http::HttpSession>& session() const noexcept { return session_; }

    // The identity request's address: the base's scheme and authority, its
    // path with one trailing "/" removed and "/api/identity" appended, no
    // query and no fragment. Nothing when no such address can be built.
    static std::optional<platform::url::Url> identityURL(const platform::url::Url& baseURL);

    // Performs one identity request and returns the account identifier
    // exactly as the coordinator sent it. Throws
    // CoordinatorAccountIdentityError: malformedEndpoint (before any request)
    // when TrustedCoordinatorEndpoint refuses the base, so the token never
    // goes in the clear to anything but a loopback host; unauthorized on 401;
    // malformedResponse for no HTTP status or a 200 reply that is no valid
    // identity reply; rejected(status) for every other status, redirects
    // (never followed) and other 2xx included. Transport failures of the
    // session (platform::http::HttpError, a reply beyond maxReplyBytes
    // included) pass through unchanged.
    std::string accountID() const;

private:
    platform::url::Url baseURL_;
    std::string token_;
    std::shared_ptr<platform::http::HttpSession> session_;
};

}  // namespace orvel::sync_model
