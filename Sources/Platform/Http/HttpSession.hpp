#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Url/Url.hpp"

namespace orvel::platform::http {

using Header = std::pair<std::string, std::string>;

// Cancels, from any thread, every request that carries it: a transfer under
// way stops within about a second and a request sent afterwards fails before
// connecting, both with HttpError::cancelled. Cancelling cannot be undone.
class HttpCancellation {
public:
    void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> cancelled_{false};
};

struct HttpRequest {
    std::string method = "GET";
    url::Url url;
    std::vector<Header> headers{};  // sent in this order
    std::chrono::milliseconds timeout{60000};
    // The largest reply body accepted; a longer body aborts the transfer with
    // HttpError::bodyTooLarge.
    std::size_t maxBodyBytes = std::size_t{64} << 20;
    // The request body (POST, PUT...); a GET or HEAD carries none.
    std::vector<std::uint8_t> body{};
    // The longest wait for the next byte of the exchange (connecting, sending
    // or receiving); passing it fails with HttpError::timedOut. `timeout`
    // bounds the whole exchange. Checked about once a second. Every limit,
    // of the request or of the session, must be above zero: a request with
    // one at or below zero fails with HttpError::invalidRequest unsent.
    std::optional<std::chrono::milliseconds> idleTimeout{};
    std::shared_ptr<const HttpCancellation> cancellation{};

    // The value of the first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    std::int64_t status = 0;
    std::vector<Header> headers{};  // names lower-cased, in arrival order
    std::vector<std::uint8_t> body{};

    std::optional<std::string> header(std::string_view name) const;
};

// A failure to get an HTTP reply at all: the transport's error. Its text
// never holds a header value of the request.
class HttpError : public std::runtime_error {
public:
    enum class Case {
        invalidRequest,     // the request cannot be sent (unsupported scheme, bad method)
        connectionFailed,   // name resolution, connect, reset
        timedOut,           // the request's timeout passed
        tlsFailed,          // certificate or handshake refused
        bodyTooLarge,       // the reply body passed maxBodyBytes
        cancelled,
        transport,          // any other transport failure
    };

    HttpError(Case c, std::string detail);
    Case errorCase() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }
    static const char* caseName(Case c) noexcept;
    // A one-line description for users ("The request timed out.").
    std::string localizedDescription() const;

    friend bool operator==(const HttpError& a, const HttpError& b) {
        return a.case_ == b.case_ && a.detail_ == b.detail_;
    }

private:
    Case case_;
    std::string detail_;
};

// Sends requests; one instance serves any number of threads at once. Nothing
// is kept on disk: no cookies, no cache, no credentials, and no reply is
// served from a cache. Redirects are never followed: a 3xx is returned as it is.
class HttpSession {
public:
    virtual ~HttpSession() = default;
    // Blocks until the whole reply has arrived; throws HttpError.
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The real session over libcurl: one easy handle per request, TLS peer and
// host verification on, no redirects, no cookies, no proxy from the
// environment, never verbose. The request target is the URL's path and query
// exactly as the URL holds them (no dot-segment removal, no re-encoding).
class CurlHttpSession final : public HttpSession {
public:
    struct Options {
        // Extra CA bundle file (tests); the system store when absent.
        std::optional<std::string> caBundlePath;
        std::chrono::milliseconds connectTimeout{15000};
        // Limits of this session's every request, like a request's
        // `idleTimeout` and `timeout`: the shorter of the two applies.
        std::optional<std::chrono::milliseconds> idleTimeout{};
        std::optional<std::chrono::milliseconds> totalTimeout{};
    };
    CurlHttpSession();
    explicit CurlHttpSession(Options options);
    HttpResponse send(const HttpRequest& request) override;

private:
    Options options_;
};

// A new real session with the default options.
std::shared_ptr<HttpSession> makeDefaultHttpSession();

}  // namespace orvel::platform::http
