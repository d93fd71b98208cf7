#pragma once

// Helpers shared by the reply decoders; not part of the module's interface.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model::reply {

using Json = platform::json::Json;

// A reply line together with the method it answers, so that error texts can
// quote the line, or describe it when the method's replies carry secrets.
class Line {
public:
    Line(std::string_view text, std::string_view method);

    std::string_view text() const noexcept { return text_; }
    std::string_view method() const noexcept { return method_; }
    // The line itself, or its redacted description.
    std::string quoted() const;
    // The envelope step for this line.
    Json unwrap() const;
    // The envelope step on `parsedText`, a stand-in for this line that must
    // be valid exactly when the line is; error texts still quote the line.
    Json unwrap(std::string_view parsedText) const;
    // malformedReply("<method> result is not an object: " + quoted()).
    [[noreturn]] void failNotObject() const;
    [[noreturn]] void failNotArray() const;

private:
    std::string_view text_;
    std::string_view method_;
    bool secret_;
};

// The member `key` of `object` (which must be an object), or nullptr when
// absent. JSON null counts as present.
inline const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline const std::string* stringMember(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

inline std::optional<bool> boolMember(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (v != nullptr && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

inline std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    const std::string* s = stringMember(object, key);
    return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

// A required string; `missingText` names the key in the error.
inline std::string requiredString(const Json& object, std::string_view key, std::string_view missingText) {
    const std::string* s = stringMember(object, key);
    if (s == nullptr) throw DaemonProtocolError::missingField(std::string(missingText));
    return *s;
}
inline std::string requiredString(const Json& object, std::string_view key) {
    return requiredString(object, key, key);
}

inline std::string nonEmptyString(const Json& object, std::string_view key) {
    const std::string* s = stringMember(object, key);
    if (s == nullptr || s->empty()) throw DaemonProtocolError::missingField(std::string(key));
    return *s;
}

// A required integer by the one integer rule.
inline std::int64_t requiredInteger(const Json& object, std::string_view key, std::string_view missingText) {
    auto v = DaemonLineDecoder::integerValue(member(object, key));
    if (!v) throw DaemonProtocolError::missingField(std::string(missingText));
    return *v;
}
inline std::int64_t requiredInteger(const Json& object, std::string_view key) {
    return requiredInteger(object, key, key);
}

// An array whose every element is a string, or none.
inline std::optional<std::vector<std::string>> stringArray(const Json* value) {
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(value->size());
    for (const Json& e : *value) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Reads every element with `reader`; the first failure ends the decoding.
template <class Reader>
auto readEach(const Json& array, Reader reader) {
    std::vector<decltype(reader(array))> out;
    out.reserve(array.size());
    for (const Json& e : array) out.push_back(reader(e));
    return out;
}

}  // namespace orvel::sync_model::reply
