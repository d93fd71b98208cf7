/*
 * Asks a coordinator which account a bearer token belongs to, with one GET request and a strict
 * check of the reply. The endpoint is checked and the address built before the token goes into a
 * request, then the status is sorted into errors, and only a 200 reply has its body decoded.
 * Failures found here are thrown as CoordinatorAccountIdentityError; what the session throws
 * passes through unchanged.
 */
#include "OrvelSyncModel/Accounts/CoordinatorAccountIdentityClient.hpp"

#include "OrvelSyncModel/Accounts/DesktopEnrollCallback.hpp"
#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

namespace http = platform::http;

std::optional<CoordinatorAccountIdentityClient::ResponseBody> CoordinatorAccountIdentityClient::ResponseBody::decode(
    std::string_view body) {
    // The try block covers reading the members as well as parsing, so a JsonError from either
    // becomes an empty result, which accountID reports as a malformed response.
    try {
        const auto document = platform::json::parseStrict(body);
        const platform::json::JsonView reply(document);
        if (!reply.isObject()) return std::nullopt;
        ResponseBody decoded{reply.int64("version"), reply.string("accountId")};
        // Only version 1 is understood; a reply of another version is refused even if its account
        // ID is valid.
        if (decoded.version != 1 || !DesktopEnrollCallback::isValidAccountID(decoded.accountId)) return std::nullopt;
        return decoded;
    } catch (const platform::json::JsonError&) {
        return std::nullopt;
    }
}

std::shared_ptr<http::HttpSession> CoordinatorAccountIdentityClient::makeDefaultSession() {
    http::CurlHttpSession::Options options;
    options.idleTimeout = defaultIdleTimeout;
    options.totalTimeout = defaultTotalTimeout;
    return std::make_shared<http::CurlHttpSession>(std::move(options));
}

CoordinatorAccountIdentityClient::CoordinatorAccountIdentityClient(platform::url::Url baseURL, std::string token,
                                                                   std::shared_ptr<http::HttpSession> session)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      session_(session ? std::move(session) : makeDefaultSession()) {}

std::optional<platform::url::Url> CoordinatorAccountIdentityClient::identityURL(const platform::url::Url& baseURL) {
    if (!baseURL.scheme() || !baseURL.authority()) return std::nullopt;
    std::string path = baseURL.path();
    // Drops one trailing slash before the identity path is appended, so bases ending in "/api" and
    // "/api/" give the same address. The result is built from scheme, authority and path alone, so
    // a query or fragment of the base is not carried over.
    if (!path.empty() && path.back() == '/') path.pop_back();
    path += identityPath;
    return platform::url::Url::parse(*baseURL.scheme() + "://" + *baseURL.authority() + path);
}

std::string CoordinatorAccountIdentityClient::accountID() const {
    // Must stay ahead of the request, which carries the token in its Authorization header.
    if (!TrustedCoordinatorEndpoint::accepts(baseURL_)) throw CoordinatorAccountIdentityError::malformedEndpoint();
    auto address = identityURL(baseURL_);
    if (!address) throw CoordinatorAccountIdentityError::malformedEndpoint();

    http::HttpRequest request{
        .method = "GET",
        .url = std::move(*address),
        .headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}},
        .timeout = requestTimeout,
        .maxBodyBytes = maxReplyBytes,
    };
    const auto response = session_->send(request);
    // Every status a server can send has three digits; anything else came
    // from no HTTP reply.
    if (response.status < 100 || response.status > 999) throw CoordinatorAccountIdentityError::malformedResponse();
    // Tested before the general case so that callers can tell a refused token from other
    // rejections, which carry their status code. Other 2xx codes, such as 204, count as rejected
    // too.
    if (response.status == 401) throw CoordinatorAccountIdentityError::unauthorized();
    if (response.status != 200) throw CoordinatorAccountIdentityError::rejected(response.status);
    // The view borrows the bytes of the response, which outlives the decoding.
    const auto body = ResponseBody::decode(
        std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
    if (!body) throw CoordinatorAccountIdentityError::malformedResponse();
    return body->accountId;
}

}  // namespace orvel::sync_model
