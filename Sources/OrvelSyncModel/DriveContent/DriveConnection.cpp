/*
 * Sends authorized GET requests to the drive service and turns the replies into bytes or errors.
 * requestResponse resolves a path against the endpoint, sends the request and hands back the reply
 * whatever its three-digit status; requestData builds on it, returning the body for a 2xx status
 * and throwing otherwise. The ASCII part of a path must arrive already escaped, the way
 * drivePathSegment writes it.
 */
#include "OrvelSyncModel/ApiBase.hpp"
#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"

namespace orvel::sync_model {
namespace {

constexpr std::chrono::seconds requestTimeout{60};

// Path segments keep Unicode letters and digits as UTF-8; a URI carries them
// as the escapes of their bytes (the IRI to URI mapping).
std::string asUriReference(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        // ASCII passes unchanged, '%' included, so escapes already in the path are not escaped
        // twice. "é" is the bytes C3 A9 and becomes "%C3%A9".
        if (u < 0x80) {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 0x0F];
        }
    }
    return out;
}

}  // namespace

DriveConnection::DriveConnection(platform::url::Url endpoint_, std::string repo_, std::string token_,
                                 std::shared_ptr<platform::http::HttpSession> session_)
    : endpoint(std::move(endpoint_)),
      repo(std::move(repo_)),
      token(std::move(token_)),
      session(session_ ? std::move(session_) : platform::http::makeDefaultHttpSession()) {}

platform::http::HttpResponse DriveConnection::requestResponse(
    const std::string& path, std::string_view accept, std::size_t maxBodyBytes, const std::string& badUrlMessage,
    std::shared_ptr<const platform::http::HttpCancellation> cancellation) const {
    auto address = endpoint.resolve(asUriReference(path));
    // Both checks come before the request is built, so the bearer token goes into a header only
    // for an address that resolved and that isPermittedHttpAddress accepts.
    if (!address || !isPermittedHttpAddress(*address)) throw ContentCloudError::malformedResponse(badUrlMessage);
    platform::http::HttpRequest request{
        .method = "GET",
        .url = std::move(*address),
        .headers = {{"Authorization", "Bearer " + token}, {"Accept", std::string(accept)}},
        .timeout = requestTimeout,
        .maxBodyBytes = maxBodyBytes,
        .cancellation = std::move(cancellation),
    };
    auto response = session->send(request);
    // Any status a server can send is three digits; anything else did not
    // come from an HTTP reply.
    if (response.status < 100 || response.status > 999) {
        throw ContentCloudError::malformedResponse("non-HTTP response for " + path);
    }
    return response;
}

std::vector<std::uint8_t> DriveConnection::requestData(const std::string& path, std::string_view accept,
                                                       std::size_t maxBodyBytes,
                                                       const std::optional<std::string>& badUrlMessage) const {
    auto response =
        requestResponse(path, accept, maxBodyBytes, badUrlMessage ? *badUrlMessage : "bad url for path " + path);
    if (response.status >= 200 && response.status <= 299) return std::move(response.body);
    // 401 and 403 get their own error; another status outside 2xx, such as 404, keeps its number
    // in an http error, which callers can test.
    if (response.status == 401 || response.status == 403) throw ContentCloudError::unauthorized(response.status);
    throw ContentCloudError::http(response.status, driveErrorBodyText(response.body));
}

}  // namespace orvel::sync_model
