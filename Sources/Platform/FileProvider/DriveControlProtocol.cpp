/*
 * Encodes drive control requests and responses as single JSON lines, decodes them, and moves such
 * lines over a socket. A sender encodes a value and passes the text to writeControlLine; the
 * receiver gets it from readControlLine, or from readControlLineBy when it has a deadline, and
 * decodes it. Decoding encodes the result again and compares it with the line, so encoder and
 * reader must change together. Failures of the JSON, the protocol or the socket surface as
 * DriveControlProtocolError.
 */
#include "Platform/FileProvider/DriveControlProtocol.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::platform::file_provider {
namespace {

using Json = nlohmann::json;
using Method = DriveControlRequest::Method;

// readRequest looks a method up by trying these, so a method left out here can be sent but is
// refused as unknown on arrival.
constexpr std::array allMethods{Method::add, Method::remove, Method::list, Method::signal, Method::evict};
// readResponse knows only the codes in this list; a response with another one is refused as
// malformed.
constexpr std::array allErrorCodes{FileProviderError::Code::hostUnavailable, FileProviderError::Code::noSuchDomain,
                                   FileProviderError::Code::listingAbandoned,
                                   FileProviderError::Code::operationFailed};

// These names travel on the wire and are also what readResponse compares with, so both directions
// share one spelling.
std::string_view errorCaseName(FileProviderError::Code code) noexcept {
    switch (code) {
        case FileProviderError::Code::hostUnavailable: return "hostUnavailable";
        case FileProviderError::Code::noSuchDomain: return "noSuchDomain";
        case FileProviderError::Code::listingAbandoned: return "listingAbandoned";
        case FileProviderError::Code::operationFailed: return "operationFailed";
    }
    return "operationFailed";
}

Json domainJson(const FileProviderDomain& domain) {
    Json value = {{"identifier", domain.identifier}, {"displayName", domain.displayName}};
    // A domain without userInfo gets no key, while an empty userInfo is written as {}; readDomain
    // keeps the two apart.
    if (domain.userInfo) {
        value["userInfo"] = Json::object();
        for (const auto& [key, text] : *domain.userInfo) value["userInfo"][key] = text;
    }
    return value;
}

FileProviderDomain readDomain(const json::JsonView& view) {
    FileProviderDomain domain;
    domain.identifier = view.string("identifier");
    domain.displayName = view.string("displayName");
    if (const auto info = view.find("userInfo")) {
        FileProviderDomain::UserInfo values;
        for (const auto& [key, text] : info->members()) values.emplace(std::string(key), text.asString());
        domain.userInfo = std::move(values);
    }
    return domain;
}

// Callers of the encoders see one error type: a value the JSON writer refuses becomes a malformed
// line.
std::string write(const Json& value) {
    try {
        return json::writeCanonical(value);
    } catch (const json::JsonError& error) {
        throw DriveControlProtocolError(DriveControlProtocolError::Code::malformed, error.what());
    }
}

// Parses the line and runs `read` over it, turning every JSON error into
// a malformed line.
template <class Read>
auto readLine(std::string_view line, Read read) {
    // The size is checked before the parser sees the text, whichever way the line was obtained.
    if (line.size() > maximumControlLineBytes) {
        throw DriveControlProtocolError(DriveControlProtocolError::Code::lineTooLong,
                                        std::to_string(line.size()) + " bytes");
    }
    try {
        const Json document = json::parseStrict(line, json::ParseOptions{.maxDepth = 8});
        const json::JsonView view(document);
        // Fails through the view so that the error takes the same path as those raised inside
        // `read`.
        if (!view.isObject()) view.fail(json::JsonError::Case::wrongType, "expected an object");
        // Only JSON errors are translated below; a DriveControlProtocolError thrown by `read`,
        // such as unknownMethod, passes through with its own code.
        return read(view);
    } catch (const json::JsonError& error) {
        throw DriveControlProtocolError(DriveControlProtocolError::Code::malformed, error.what());
    }
}

}  // namespace

DriveControlProtocolError::DriveControlProtocolError(Code code, std::string detail)
    : std::runtime_error(std::string(codeText(code)) + (detail.empty() ? "" : ": " + detail)), code_(code) {}

std::string_view DriveControlProtocolError::codeText(Code code) noexcept {
    switch (code) {
        case Code::lineTooLong: return "control line too long";
        case Code::malformed: return "malformed control line";
        case Code::unknownMethod: return "unknown control method";
        case Code::truncated: return "control connection ended inside a line";
        case Code::connectionFailed: return "control connection failed";
    }
    return "malformed control line";
}

DriveControlRequest DriveControlRequest::add(FileProviderDomain domain) {
    DriveControlRequest request;
    request.method = Method::add;
    request.domain = std::move(domain);
    return request;
}

DriveControlRequest DriveControlRequest::remove(std::string identifier, DomainRemovalMode mode) {
    DriveControlRequest request;
    request.method = Method::remove;
    request.domain.identifier = std::move(identifier);
    request.mode = mode;
    return request;
}

// Sets no field, so this is a list request only as long as Method::list is the default method.
DriveControlRequest DriveControlRequest::list() { return DriveControlRequest{}; }

DriveControlRequest DriveControlRequest::signal(std::string identifier, std::string containerIdentifier) {
    DriveControlRequest request;
    request.method = Method::signal;
    request.domain.identifier = std::move(identifier);
    // The container shares the field that evict uses for its item; the method decides whether it
    // is written as "container" or "item".
    request.itemIdentifier = std::move(containerIdentifier);
    return request;
}

DriveControlRequest DriveControlRequest::evict(std::string identifier, std::string itemIdentifier) {
    DriveControlRequest request;
    request.method = Method::evict;
    request.domain.identifier = std::move(identifier);
    request.itemIdentifier = std::move(itemIdentifier);
    return request;
}

std::string_view methodText(DriveControlRequest::Method method) noexcept {
    switch (method) {
        case Method::add: return "add";
        case Method::remove: return "remove";
        case Method::list: return "list";
        case Method::signal: return "signal";
        case Method::evict: return "evict";
    }
    return "list";
}

DriveControlResponse DriveControlResponse::failure(FileProviderError error) {
    DriveControlResponse response;
    response.error = std::move(error);
    return response;
}

std::string encodeRequest(const DriveControlRequest& request) {
    Json value = {{"method", methodText(request.method)}};
    // Only the fields that belong to the method are written. Others set on the request are
    // dropped: a mode on an evict request never reaches the line.
    switch (request.method) {
        case Method::add: value["domain"] = domainJson(request.domain); break;
        case Method::remove:
            value["identifier"] = request.domain.identifier;
            value["mode"] = removalModeText(request.mode);
            break;
        case Method::list: break;
        case Method::signal:
            value["identifier"] = request.domain.identifier;
            value["container"] = request.itemIdentifier;
            break;
        case Method::evict:
            value["identifier"] = request.domain.identifier;
            value["item"] = request.itemIdentifier;
            break;
    }
    return write(value);
}

std::string encodeResponse(const DriveControlResponse& response) {
    Json value = {{"ok", !response.error.has_value()}};
    if (response.error) {
        // "text" is for whoever reads the line: readResponse takes only the case and the detail.
        // It must still match, since decoding rebuilds the error from those two and compares the
        // whole line.
        value["error"] = {{"case", errorCaseName(response.error->code())},
                          {"detail", response.error->detail()},
                          {"text", response.error->what()}};
        // A failure carries nothing else; domains and a preserved path set beside an error are not
        // written.
        return write(value);
    }
    // An empty list gets no key. A received "domains":[] is therefore refused, because encoding it
    // again leaves the key out.
    if (!response.domains.empty()) {
        value["domains"] = Json::array();
        for (const auto& domain : response.domains) value["domains"].push_back(domainJson(domain));
    }
    if (response.preservedPath) value["preserved"] = response.preservedPath->string();
    return write(value);
}

namespace {

// A line must be exactly what the writer makes of what was read: another
// key order, spacing or escaping, or a key nobody reads, is refused.
template <class Value, class Encode>
Value canonical(std::string_view line, Value value, Encode encode) {
    // Keys that the reader skips vanish when the value is encoded again, so one comparison catches
    // them along with stray spaces: {"method": "list"} differs from {"method":"list"} by one
    // blank.
    if (encode(value) != line) {
        throw DriveControlProtocolError(DriveControlProtocolError::Code::malformed,
                                        "not in canonical form, or with keys that are not read");
    }
    return value;
}

DriveControlRequest readRequest(std::string_view line) {
    return readLine(line, [](const json::JsonView& view) {
        const std::string name = view.string("method");
        std::optional<Method> method;
        for (const auto candidate : allMethods) {
            if (methodText(candidate) == name) method = candidate;
        }
        // Has a code of its own, so a caller can tell a well-formed request for a method it lacks
        // from a broken line.
        if (!method) throw DriveControlProtocolError(DriveControlProtocolError::Code::unknownMethod, name);
        switch (*method) {
            case Method::add: return DriveControlRequest::add(readDomain(view.at("domain")));
            case Method::remove: {
                const std::string mode = view.string("mode");
                for (const auto candidate : {DomainRemovalMode::removeAll, DomainRemovalMode::preserveDirtyUserData}) {
                    if (removalModeText(candidate) == mode) {
                        return DriveControlRequest::remove(view.string("identifier"), candidate);
                    }
                }
                // Has to throw: control that came back from here would run on into the next case
                // and turn a removal into a list request.
                view.at("mode").fail(json::JsonError::Case::wrongType, "unknown removal mode " + mode);
            }
            case Method::list: return DriveControlRequest::list();
            case Method::signal: return DriveControlRequest::signal(view.string("identifier"), view.string("container"));
            case Method::evict: return DriveControlRequest::evict(view.string("identifier"), view.string("item"));
        }
        return DriveControlRequest::list();
    });
}

DriveControlResponse readResponse(std::string_view line) {
    return readLine(line, [](const json::JsonView& view) {
        DriveControlResponse response;
        // "ok" alone decides which branch is read. An "error" beside a true "ok" is not looked at
        // here, and the comparison in canonical then refuses the line.
        if (!view.boolean("ok")) {
            const auto error = view.at("error");
            const std::string name = error.string("case");
            for (const auto code : allErrorCodes) {
                if (errorCaseName(code) == name) {
                    // The error is made anew from its code and detail.
                    response.error = FileProviderError(code, error.string("detail"));
                    return response;
                }
            }
            error.at("case").fail(json::JsonError::Case::wrongType, "unknown error case " + name);
        }
        if (const auto domains = view.find("domains")) {
            for (const auto& entry : domains->elements()) response.domains.push_back(readDomain(entry));
        }
        if (const auto preserved = view.optionalString("preserved")) response.preservedPath = *preserved;
        return response;
    });
}


// Reads one line; `wait` runs before each receive and throws when the
// line may not wait any longer.
template <class Wait>
std::string readLineWaiting(int descriptor, std::size_t maximum, Wait wait) {
    std::string line;
    std::array<char, 4096> buffer{};
    for (;;) {
        // Runs on each pass, also after an interrupted receive or a partial line, so a deadline
        // holds for the whole line and not for each chunk.
        wait();
        // At least 1 here, since a line past `maximum` has left the loop. That matters because a
        // receive of 0 bytes would look like a closed connection. With a maximum of 10 and 10
        // bytes held, room is 1: the newline, or the byte that makes the line too long.
        const std::size_t room = maximum + 1 - line.size();
        const ssize_t got = ::recv(descriptor, buffer.data(), std::min(buffer.size(), room), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw DriveControlProtocolError(DriveControlProtocolError::Code::connectionFailed, std::strerror(errno));
        }
        // The peer closed the connection. Unlike a line of an action request, a control line must
        // end with its newline, so what has arrived so far is not returned.
        if (got == 0) {
            throw DriveControlProtocolError(DriveControlProtocolError::Code::truncated,
                                            std::to_string(line.size()) + " bytes without a newline");
        }
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        if (const auto end = chunk.find('\n'); end != std::string_view::npos) {
            // Whatever follows the newline in this chunk is dropped, so a caller cannot count on
            // reading a second line sent straight after the first.
            line.append(chunk.substr(0, end));
            if (line.size() > maximum) break;
            return line;
        }
        line.append(chunk);
        if (line.size() > maximum) break;
    }
    throw DriveControlProtocolError(DriveControlProtocolError::Code::lineTooLong,
                                    "more than " + std::to_string(maximum) + " bytes");
}


}  // namespace

DriveControlRequest decodeRequest(std::string_view line) {
    // The line is read into a request, which is then encoded and compared with the line; a request
    // is returned only when both texts are equal.
    return canonical(line, readRequest(line), encodeRequest);
}

DriveControlResponse decodeResponse(std::string_view line) {
    return canonical(line, readResponse(line), encodeResponse);
}

std::string readControlLine(int descriptor, std::size_t maximum) {
    // The empty wait sets no time limit, so this takes as long as the receive itself blocks.
    return readLineWaiting(descriptor, maximum, [] {});
}

std::string readControlLineBy(int descriptor, const system::Clock& clock, std::int64_t deadlineMillis,
                              std::size_t maximum) {
    return readLineWaiting(descriptor, maximum, [&] {
        for (;;) {
            // Worked out afresh on each pass from the monotonic clock, so time spent on earlier
            // chunks, timeouts and interruptions counts and changes to the wall clock do not.
            const std::int64_t remaining = deadlineMillis - clock.monotonicMillis();
            if (remaining <= 0) {
                throw DriveControlProtocolError(DriveControlProtocolError::Code::connectionFailed,
                                                "the line did not arrive whole in time");
            }
            pollfd wait{descriptor, POLLIN, 0};
            // Capped at one minute so that the value fits poll's int. With 90,000 ms remaining,
            // poll waits up to 60,000, returns 0, and the next pass waits for the remaining
            // 30,000.
            const int ready = ::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(remaining, 60'000)));
            if (ready < 0 && errno != EINTR) {
                throw DriveControlProtocolError(DriveControlProtocolError::Code::connectionFailed,
                                                std::strerror(errno));
            }
            // Also true when the peer hung up or the socket failed; the receive that follows then
            // reports which. A timeout or an interruption goes round again instead.
            if (ready > 0) return;
        }
    });
}

void writeControlLine(int descriptor, std::string_view line) {
    std::string whole(line);
    // `line` must not hold a newline of its own, since the reader stops at the first one.
    whole.push_back('\n');
    std::size_t sent = 0;
    while (sent < whole.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error here; without it SIGPIPE
        // would by default end the process.
        const ssize_t wrote = ::send(descriptor, whole.data() + sent, whole.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            throw DriveControlProtocolError(DriveControlProtocolError::Code::connectionFailed, std::strerror(errno));
        }
        // A send may take only part of the data. If 4 of 10 bytes went out, the next pass sends
        // the other 6 from offset 4.
        sent += static_cast<std::size_t>(wrote);
    }
}

}  // namespace orvel::platform::file_provider
