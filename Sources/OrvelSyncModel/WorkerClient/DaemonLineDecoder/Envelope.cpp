/*
 * Splits a reply line into its envelope and result, and holds the integer and conflict rules that
 * other decoders share. Line::unwrap parses the text, checks the ok flag, then either moves the
 * result out or throws the worker's error as a protocol error. Error texts that show the line get
 * it from Line::quoted, which withholds it for methods whose replies carry secrets. The runtime
 * information decoder at the end uses the same steps.
 */
#include <cmath>
#include <limits>

#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/ReplyReading.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWireKeys.hpp"

namespace orvel::sync_model {
namespace {

using Json = platform::json::Json;

constexpr std::string_view unknownDaemonError = "unknown daemon error";
constexpr std::string_view conflictPrefix = "conflict:";

// Parses one reply line; any failure (not JSON, a repeated key, nesting too
// deep, a top level that is not an object) gives no value.
std::optional<Json> parseObject(std::string_view line) {
    try {
        Json value = platform::json::parseStrict(line);
        if (!value.is_object()) return std::nullopt;
        return value;
    } catch (const platform::json::JsonError&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::string_view withoutBlanksAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

namespace reply {

// Whether the line may be quoted is settled once here from the method, so each later error text
// follows the same decision.
Line::Line(std::string_view text, std::string_view method)
    : text_(text), method_(method), secret_(replyCarriesSecrets(method)) {}

std::string Line::quoted() const {
    return secret_ ? DaemonLineDecoder::redactedLine(method_, text_) : std::string(text_);
}

Json Line::unwrap() const { return unwrap(text_); }

// The text parsed may differ from the one the Line was built with: errors about the envelope still
// quote the Line's own text, not parsedText.
Json Line::unwrap(std::string_view parsedText) const {
    std::optional<Json> object = parseObject(parsedText);
    if (!object) throw DaemonProtocolError::malformedReply(quoted());
    const Json* ok = member(*object, wire::envelope::ok);
    // The flag must be a real Boolean; a reply with "ok": 1 is refused just like one without the
    // key.
    if (ok == nullptr || !ok->is_boolean()) throw DaemonProtocolError::malformedReply("missing 'ok': " + quoted());
    if (ok->get<bool>()) {
        auto result = object->find(wire::envelope::result);
        // Only a missing key is refused. A result that is present but null is returned as null,
        // and the caller decides whether that will do.
        if (result == object->end()) throw DaemonProtocolError::malformedReply("ok reply missing 'result': " + quoted());
        // Moved, not copied: a result can be as large as a whole file.
        return std::move(*result);
    }
    const std::string* error = stringMember(*object, wire::envelope::error);
    const std::string text = error != nullptr ? *error : std::string(unknownDaemonError);
    // These two codes must match the whole text. Any other text, including one that starts with
    // "conflict:", stays a daemonError; mapConflict converts the latter for the decoders that ask
    // for it.
    if (text == "repo_not_empty") throw DaemonProtocolError::repoNotEmpty();
    if (text == "scope_locked") throw DaemonProtocolError::scopeLocked();
    throw DaemonProtocolError::daemonError(text);
}

void Line::failNotObject() const {
    throw DaemonProtocolError::malformedReply(std::string(method_) + " result is not an object: " + quoted());
}

void Line::failNotArray() const {
    throw DaemonProtocolError::malformedReply(std::string(method_) + " result is not an array: " + quoted());
}

}  // namespace reply

// For a method "x" and a line of 120 bytes this gives "[x reply withheld: 120 bytes]"; only the
// length is taken from the line.
std::string DaemonLineDecoder::redactedLine(std::string_view method, std::string_view line) {
    std::string text = "[";
    text.append(method);
    text.append(" reply withheld: ");
    text.append(std::to_string(line.size()));
    text.append(" bytes]");
    return text;
}

Json DaemonLineDecoder::unwrapResult(std::string_view line) { return reply::Line(line, {}).unwrap(); }

Json DaemonLineDecoder::unwrapResult(std::string_view line, std::string_view method) {
    return reply::Line(line, method).unwrap();
}

std::optional<std::int64_t> DaemonLineDecoder::integerValue(const Json* value) noexcept {
    if (value == nullptr) return std::nullopt;
    // Tested before the signed case because the JSON library also reports unsigned numbers as
    // integers, and reading a large one as signed would wrap. 2^63 - 1 is accepted, while 2^63
    // gives no integer.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // The worker writes some counts as floating-point numbers: a fraction
        // is dropped toward zero (15.9 reads as 15, -0.5 as 0). 2^63 is exactly
        // representable; a double must lie strictly between -2^63 and 2^63,
        // because an integer literal below the signed range arrives as a
        // double rounded onto -2^63 and must not read as INT64_MIN. Outside
        // that range, or not finite, the conversion would be undefined: no
        // integer.
        constexpr double limit = 9223372036854775808.0;
        if (!std::isfinite(d) || d <= -limit || d >= limit) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(d));
    }
    return std::nullopt;
}

DaemonProtocolError DaemonLineDecoder::mapConflict(const DaemonProtocolError& error) {
    // The case is checked as well as the prefix, so a malformed reply whose text happens to begin
    // with "conflict:" is not converted. Taking the prefix with substr is fine for shorter texts,
    // which simply fail to match. A bare "conflict:" gives a conflict with an empty detail.
    if (error.errorCase() == DaemonProtocolError::Case::daemonError &&
        std::string_view(error.text()).substr(0, conflictPrefix.size()) == conflictPrefix) {
        return DaemonProtocolError::conflict(
            std::string(withoutBlanksAndTabs(std::string_view(error.text()).substr(conflictPrefix.size()))));
    }
    return error;
}

DaemonRuntimeInfo DaemonLineDecoder::decodeRuntimeInfo(std::string_view text) {
    const reply::Line line(text, wire::method::runtimeInfo);
    const Json result = line.unwrap();
    if (!result.is_object()) line.failNotObject();
    DaemonRuntimeInfo info;
    info.protocolIdentifier = reply::nonEmptyString(result, wire::runtime_info::protocol);
    auto version = integerValue(reply::member(result, wire::runtime_info::helperVersion));
    // The sign is tested after truncation, so -0.5 reads as 0 and passes, while -1 is refused. A
    // negative version is reported as a missing field, the same as an absent one.
    if (!version || *version < 0) {
        throw DaemonProtocolError::missingField(std::string(wire::runtime_info::helperVersion));
    }
    info.helperVersion = *version;
    return info;
}

}  // namespace orvel::sync_model
