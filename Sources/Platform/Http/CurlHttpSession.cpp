/*
 * Sends one HTTP request per call through a fresh libcurl easy handle and gathers the reply in
 * memory. send validates the request, sets the options and blocks in curl_easy_perform, while
 * onHeader, onBody and onProgress work on one Transfer on its stack. A callback stops the transfer
 * through its return value and, for an idle or oversized reply, leaves a flag that send reads
 * before libcurl's own result code. Redirects are not followed, and error texts name only the
 * scheme and host of the URL.
 */
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "Platform/Http/HttpSession.hpp"

namespace orvel::platform::http {

namespace {

// The outcome is stored, so after a failed setup every later request throws as well instead of
// trying again.
void initialiseCurlOnce() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        throw HttpError(HttpError::Case::transport, "the HTTP library could not be initialised");
    }
}

// Frees the handle on each way out of send, including its many throws.
struct EasyHandle {
    CURL* handle = curl_easy_init();
    ~EasyHandle() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
    EasyHandle() = default;
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
};

// Owns the header lines of one request. libcurl does not copy the list given to
// CURLOPT_HTTPHEADER, so this object must live until the transfer ends.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    bool append(const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list intact; assigning the
        // result directly would lose that list.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) return false;
        list = grown;
        return true;
    }
};

bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL of its string, so '\0' has to be ruled out first.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!isTokenCharacter(c)) return false;
    }
    return true;
}

// Refuses control characters other than tab; a CR or LF would end the header line early. An empty
// value passes.
bool isFieldValue(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the comparison with
        // 0x20; as unsigned they are accepted.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    return true;
}

// Handles A to Z by hand so that the result does not depend on the process locale.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Where the request went, for error texts: scheme and host, never the path,
// the query, user information or a header.
std::string destination(const url::Url& url) {
    std::string text = url.scheme().value_or("") + "://";
    const std::string host = url.host().value_or("");
    // A colon in the host means an IPv6 literal, which a URL writes in brackets: "::1" becomes
    // "[::1]".
    if (host.find(':') != std::string::npos) {
        text += "[" + host + "]";
    } else {
        text += host;
    }
    return text;
}

// State shared with the transfer's callbacks.
struct Transfer {
    using Clock = std::chrono::steady_clock;
    // The largest body accepted; 0 refuses any reply that has body bytes.
    std::size_t maxBodyBytes = 0;
    std::optional<std::chrono::milliseconds> idleTimeout;
    // Borrowed from the request, which outlives the transfer because send blocks until it ends.
    const HttpCancellation* cancellation = nullptr;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDownloaded = 0;
    curl_off_t lastUploaded = 0;
    // Tells an idle stop from a cancellation, since libcurl reports both as aborted by a callback.
    bool idleExpired = false;
    // False for HEAD, whose reply may announce a length although no body follows.
    bool expectsBody = true;
    bool bodyTooLarge = false;
    std::int64_t status = 0;
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    std::vector<Header> headers;
    std::vector<std::uint8_t> body;
};

// Accepts digits alone: "12a", "+5" and an empty text give nullopt, as does a number past 64 bits.
std::optional<std::uint64_t> parseContentLength(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 so far, a
        // next digit 5 gives exactly the maximum and passes, while 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Called once per header line, the status line and the blank line included;
// a new status line (an interim 1xx reply) starts the header list afresh.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    transfer.lastActivity = Transfer::Clock::now();
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // Whatever an earlier reply on this transfer announced must not decide how the next one is
        // judged.
        transfer.headers.clear();
        transfer.contentLength.reset();
        transfer.chunked = false;
        transfer.status = 0;
        const auto space = line.find(' ');
        // Needs three characters after the space: in "HTTP/1.1 200" the space is at 8, so the line
        // must have at least 12. Anything that is not a digit leaves the status at 0.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            std::int64_t status = 0;
            for (std::size_t i = space + 1; i < space + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') {
                    status = 0;
                    break;
                }
                status = status * 10 + (line[i] - '0');
            }
            transfer.status = status;
        }
        return length;
    }
    const auto content = trimmed(line);
    if (content.empty()) {
        // End of this reply's headers: refuse an announced body past the
        // limit before any of it arrives, and hold a fitting one once.
        const bool final = transfer.status >= 200;
        // A 304 may state the length of a body it does not send, so its Content-Length must not
        // trip the limit.
        const bool bodyFollows = transfer.expectsBody && transfer.status != 204 && transfer.status != 304;
        // With a transfer coding the announced length does not describe the bytes to come; onBody
        // then enforces the limit alone.
        if (final && bodyFollows && transfer.contentLength && !transfer.chunked) {
            if (*transfer.contentLength > transfer.maxBodyBytes) {
                transfer.bodyTooLarge = true;
                // Any count other than the line's length makes libcurl stop. The flag set above
                // later turns that into bodyTooLarge.
                return 0;
            }
            // The length is within maxBodyBytes here, so a reply cannot cause a larger reservation
            // than the caller allowed.
            transfer.body.reserve(static_cast<std::size_t>(*transfer.contentLength));
        }
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
        // An obsolete folded continuation of the previous value.
        auto& value = transfer.headers.back().second;
        value += ' ';
        value += content;
        return length;
    }
    const auto colon = content.find(':');
    // A line without a colon is skipped and does not fail the reply.
    if (colon == std::string_view::npos) return length;
    auto name = lowerAscii(trimmed(content.substr(0, colon)));
    const auto value = trimmed(content.substr(colon + 1));
    if (name == "content-length") {
        // A later Content-Length replaces an earlier one, and one that cannot be parsed leaves no
        // length, so the early check is skipped.
        transfer.contentLength = parseContentLength(value);
    } else if (name == "transfer-encoding") {
        transfer.chunked = true;
    }
    // Names are stored in lower case. Repeated headers stay separate entries in order of arrival.
    transfer.headers.emplace_back(std::move(name), std::string(value));
    return length;
}

// Takes the body only while it stays within the limit; returning less than
// offered makes libcurl abandon the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    transfer.lastActivity = Transfer::Clock::now();
    // The body never exceeds the limit, so the subtraction cannot wrap, whereas a sum might. With
    // a limit of 10 and 8 bytes held, 2 more fit and 3 are refused.
    if (length > transfer.maxBodyBytes - transfer.body.size()) {
        transfer.bodyTooLarge = true;
        return 0;
    }
    transfer.body.insert(transfer.body.end(), reinterpret_cast<const std::uint8_t*>(data),
                         reinterpret_cast<const std::uint8_t*>(data) + length);
    return length;
}

// Called often during a transfer and about once a second while it waits:
// stops it when it is cancelled or has waited past its idle limit.
int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(context);
    // Checked first, so a cancelled transfer stops even while data is flowing.
    if (transfer.cancellation != nullptr && transfer.cancellation->isCancelled()) return 1;
    const auto now = Transfer::Clock::now();
    // A change in either direction counts as activity, so a long upload is not taken for idle
    // time.
    if (downloaded != transfer.lastDownloaded || uploaded != transfer.lastUploaded) {
        transfer.lastDownloaded = downloaded;
        transfer.lastUploaded = uploaded;
        transfer.lastActivity = now;
        return 0;
    }
    // The limit must be passed, not just reached, and as the callback may come about once a
    // second, the stop can be that much late.
    if (transfer.idleTimeout && now - transfer.lastActivity > *transfer.idleTimeout) {
        transfer.idleExpired = true;
        return 1;
    }
    return 0;
}

// An empty optional means no limit: 30 s and 10 s give 10 s, one value alone is taken as it is,
// and two empty ones stay empty.
template <typename T>
std::optional<T> shorterOf(const std::optional<T>& a, const std::optional<T>& b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Sorts libcurl's codes into the session's error cases; a code not listed becomes transport. send
// calls it after handling idle and oversized replies itself.
HttpError::Case caseOf(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpError::Case::invalidRequest;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return HttpError::Case::connectionFailed;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Case::timedOut;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return HttpError::Case::tlsFailed;
        // onProgress also returns 1 when idle, but send has thrown timedOut before it gets here.
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpError::Case::cancelled;
        default:
            return HttpError::Case::transport;
    }
}

}  // namespace

CurlHttpSession::CurlHttpSession() : CurlHttpSession(Options{}) {}

// The library (and the TLS library under it) is set up at the first
// request, not here: a program that holds a session it may never use keeps
// neither in memory. That first request may come from any thread, which
// libcurl allows from 7.84 on (Debian 12 ships 7.88); the setup itself runs
// once, under std::call_once.
CurlHttpSession::CurlHttpSession(Options options) : options_(std::move(options)) {}

HttpResponse CurlHttpSession::send(const HttpRequest& request) {
    initialiseCurlOnce();
    const url::Url& url = request.url;
    const std::string where = destination(url);
    // Builds the exception without throwing it, so each check below shows its own throw.
    const auto invalid = [&where](const std::string& why) {
        return HttpError(HttpError::Case::invalidRequest, why + " (" + where + ")");
    };

    const auto scheme = url.scheme().value_or("");
    if (scheme != "http" && scheme != "https") throw invalid("unsupported scheme \"" + scheme + "\"");
    if (!url.host()) throw invalid("the URL has no host");
    if (!isToken(request.method)) throw invalid("the method is not a token");
    const bool head = request.method == "HEAD";
    if (!request.body.empty() && (head || request.method == "GET")) throw invalid("a GET or HEAD carries no body");

    EasyHandle easy;
    if (easy.handle == nullptr) throw HttpError(HttpError::Case::transport, "no transfer handle (" + where + ")");

    HeaderList headerList;
    bool hasAccept = false;
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        // Names are checked before values because the error for a bad value quotes the name.
        if (!isToken(name)) throw invalid("a header name is not a token");
        // The value is never quoted back: it may hold a credential.
        if (!isFieldValue(value)) throw invalid("the value of header " + name + " holds a control character");
        // The lower-case form serves the two comparisons; the line sent keeps the caller's
        // spelling.
        const auto lower = lowerAscii(name);
        hasAccept = hasAccept || lower == "accept";
        hasContentType = hasContentType || lower == "content-type";
        // libcurl sends "Name;" as a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (!headerList.append(line)) throw HttpError(HttpError::Case::transport, "out of memory (" + where + ")");
    }
    // No header beyond what the request holds (and Host): drop libcurl's own.
    const bool sendsBody = !head && request.method != "GET";
    // A name with nothing after the colon tells libcurl to leave out the header it would add by
    // itself.
    if (!hasAccept) headerList.append("Accept:");
    if (sendsBody && !hasContentType) headerList.append("Content-Type:");
    // Without this libcurl may announce "Expect: 100-continue" for a larger body and pause for the
    // server's answer.
    if (sendsBody) headerList.append("Expect:");

    // The request can shorten the session's limit but not extend it: 60 s asked against 30 s in
    // the options gives 30 s.
    const auto total = shorterOf<std::chrono::milliseconds>(request.timeout, options_.totalTimeout);
    const auto idle = shorterOf(request.idleTimeout, options_.idleTimeout);
    // libcurl takes a zero limit for none at all.
    const std::chrono::milliseconds none{0};
    if (*total <= none || (idle && *idle <= none) || options_.connectTimeout <= none) {
        throw invalid("a timeout is not above zero");
    }
    Transfer transfer;
    transfer.maxBodyBytes = request.maxBodyBytes;
    transfer.expectsBody = !head;
    transfer.idleTimeout = idle;
    transfer.cancellation = request.cancellation.get();
    // Avoids opening a connection for a request that was cancelled before it began.
    if (request.cancellation && request.cancellation->isCancelled()) {
        throw HttpError(HttpError::Case::cancelled, "cancelled before sending (" + where + ")");
    }

    CURL* h = easy.handle;
    const auto& text = url.absoluteString();
    bool ok = true;
    // One failed option keeps `ok` false for good, so a single test after the last option covers
    // them all.
    const auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_URL, text.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    // The target is the URL's path exactly: libcurl would otherwise remove
    // "." and ".." segments after the caller has checked the path.
    set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_VERBOSE, 0L));
    set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    if (options_.caBundlePath) set(curl_easy_setopt(h, CURLOPT_CAINFO, options_.caBundlePath->c_str()));
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count())));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count())));
    set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.list));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer));
    // Each branch fixes both the verb and whether a body is sent. In the last one
    // CURLOPT_POSTFIELDS implies POST, and CURLOPT_CUSTOMREQUEST then replaces the verb with the
    // caller's.
    if (head) {
        set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
    } else if (request.method == "GET") {
        set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    } else {
        // Always a Content-Length, 0 for an empty body.
        static const char empty[] = "";
        // An empty body's data() may be null, which would make libcurl ask a read callback for the
        // data. libcurl does not copy these bytes, so the request must stay alive during the
        // transfer.
        const void* data = request.body.empty() ? static_cast<const void*>(empty) : request.body.data();
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, data));
        set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }
    if (!ok) throw invalid("the transfer could not be set up");

    // The idle clock starts here, so setup time is left out while waiting for the connection
    // counts.
    transfer.lastActivity = Transfer::Clock::now();
    const CURLcode result = curl_easy_perform(h);
    // Both flags are tested before the result code, which alone would report an idle stop as
    // cancelled and an oversized body as transport.
    if (transfer.idleExpired) {
        throw HttpError(HttpError::Case::timedOut, "idle for more than " +
                                                       std::to_string(transfer.idleTimeout->count()) + " ms (" +
                                                       where + ")");
    }
    if (transfer.bodyTooLarge) {
        throw HttpError(HttpError::Case::bodyTooLarge,
                        "the reply body passed " + std::to_string(request.maxBodyBytes) + " bytes (" + where + ")");
    }
    // An HTTP error status is no failure here: a 404 or an unfollowed 302 is returned as an
    // ordinary response.
    if (result != CURLE_OK) throw HttpError(caseOf(result), std::string(curl_easy_strerror(result)) + " (" + where + ")");

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse response;
    response.status = status;
    // The lists are moved, not copied, which is possible because no callback runs after
    // curl_easy_perform has returned.
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    return response;
}

std::shared_ptr<HttpSession> makeDefaultHttpSession() { return std::make_shared<CurlHttpSession>(); }

}  // namespace orvel::platform::http
