#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonError.hpp"

namespace orvel::platform::json {

using Json = nlohmann::json;

struct ParseOptions {
    std::size_t maxDepth = 512;
};

// Parses one JSON text strictly: the whole input must be one value (white
// space around it allowed), and no object may repeat a key. Integers keep
// their exact 64-bit value (integer literals beyond the 64-bit ranges are
// read as doubles, which the integer getters refuse as outOfRange). Comments,
// a leading byte order mark, NUL bytes and ill-formed UTF-8 are refused. `maxDepth`
// counts nested arrays and objects ("[[1]]" has depth 2). Throws
// JsonError(invalidJson, duplicateKey, tooDeep).
Json parseStrict(std::string_view text, const ParseOptions& options = {});

// A typed, read-only view of one JSON value that refuses every silent
// conversion. Errors carry the path of the offending value.
//
// A view reached from another one (at, find, operator[], elements) keeps
// only where its chain of views started; its path is written when an error
// is thrown or `path()` is asked for, by finding the value below that start.
// The document must therefore stay unchanged while views of it are in use,
// as it must anyway for the views to stay valid.
class JsonView {
public:
    explicit JsonView(const Json& value, std::string path = "$")
        : value_(&value), root_(&value), rootPath_(std::move(path)) {}
    // A view never owns its value: viewing a temporary would dangle.
    explicit JsonView(Json&&, std::string = "$") = delete;

    const Json& raw() const { return *value_; }
    // Where the value lies, e.g. "$.items[2].size".
    std::string path() const;

    bool isNull() const { return value_->is_null(); }
    bool isObject() const { return value_->is_object(); }
    bool isArray() const { return value_->is_array(); }
    bool isString() const { return value_->is_string(); }

    // Scalars: wrongType unless the value has that JSON type.
    std::string asString() const;
    bool asBool() const;
    // Integers: accept JSON integers (and doubles with no fraction within
    // range); fractional -> fractional, outside [min,max] -> outOfRange.
    // A double must lie strictly above -2^63 for asInt64: integer literals
    // beyond the 64-bit ranges arrive as doubles rounded onto the boundary.
    std::int64_t asInt64(std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX) const;
    std::uint64_t asUInt64(std::uint64_t max = UINT64_MAX) const;
    // Any JSON number; an integer a double cannot hold exactly -> outOfRange.
    double asDouble() const;

    // Objects.
    bool has(std::string_view key) const;  // wrongType unless an object
    // Present and not null.
    bool hasValue(std::string_view key) const;
    JsonView at(std::string_view key) const;  // missingKey if absent
    std::optional<JsonView> find(std::string_view key) const;  // nullopt if absent or null
    std::vector<std::string> keys() const;
    // Each member's key (held by the object) and a view of its value, in key
    // order; wrongType unless an object.
    std::vector<std::pair<std::string_view, JsonView>> members() const;

    // Arrays.
    std::size_t size() const;  // wrongType unless array or object
    JsonView operator[](std::size_t index) const;  // outOfRange past the end
    std::vector<JsonView> elements() const;

    // Shorthands for required and optional (absent or null) members.
    std::string string(std::string_view key) const { return at(key).asString(); }
    std::optional<std::string> optionalString(std::string_view key) const;
    bool boolean(std::string_view key) const { return at(key).asBool(); }
    std::optional<bool> optionalBool(std::string_view key) const;
    std::int64_t int64(std::string_view key, std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX) const {
        return at(key).asInt64(min, max);
    }
    std::optional<std::int64_t> optionalInt64(std::string_view key, std::int64_t min = INT64_MIN,
                                              std::int64_t max = INT64_MAX) const;
    std::uint64_t uint64(std::string_view key, std::uint64_t max = UINT64_MAX) const { return at(key).asUInt64(max); }
    std::optional<std::uint64_t> optionalUInt64(std::string_view key, std::uint64_t max = UINT64_MAX) const;
    double number(std::string_view key) const { return at(key).asDouble(); }
    std::optional<double> optionalNumber(std::string_view key) const;

    [[noreturn]] void fail(JsonError::Case c, const std::string& detail) const;

private:
    // A view of `value`, a member or element of `parent`'s value.
    JsonView(const Json& value, const JsonView& parent)
        : value_(&value), root_(parent.root_), rootPath_(parent.rootPath_) {}

    const Json* value_;
    const Json* root_;      // the value the chain of views started from
    std::string rootPath_;  // and its path
};

}  // namespace orvel::platform::json
