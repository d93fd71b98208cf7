/*
 * Reads JSON text into a document under strict rules and gives typed, checked access to its
 * values. parseStrict refuses some inputs up front, then lets nlohmann's SAX parser drive
 * StrictDomBuilder, which fills the root value in place and records the first failure for
 * parseStrict to throw. JsonView then looks at values inside such a document by pointer, so the
 * document has to outlive its views and stay unchanged. A view works out its path by searching
 * down from the root when a path is asked for, so successful reads do no path building.
 */
#include "Platform/Json/JsonReader.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace orvel::platform::json {

namespace {

// Builds the document from nlohmann's SAX events, refusing what the DOM
// parser would accept silently: repeated keys (the DOM parser keeps the last)
// and nesting beyond the configured depth. The first failure is kept and
// parsing stops there.
class StrictDomBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    StrictDomBuilder(Json& root, std::size_t maxDepth) : root_(root), maxDepth_(maxDepth) {}

    // The value handlers return whether the value was placed; place gives back a non-null pointer
    // on both its routes, so these let parsing go on.
    bool null() { return place(Json(nullptr)) != nullptr; }
    bool boolean(bool value) { return place(Json(value)) != nullptr; }
    bool number_integer(number_integer_t value) { return place(Json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return place(Json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t& /*literal*/) { return place(Json(value)) != nullptr; }
    // The parser hands over its own string buffer, so the text is moved into the document instead
    // of being copied.
    bool string(string_t& value) { return place(Json(std::move(value))) != nullptr; }
    bool binary(binary_t& /*value*/) {
        // JSON text has no binary values; nlohmann only reports them for
        // binary formats.
        fail(JsonError::Case::invalidJson, currentPath(), "unexpected binary value");
        return false;
    }

    // The element count is ignored because a text parser cannot know it before reading the
    // container.
    bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
    bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
    // The container has been in its parent since open placed it, so closing it has nothing left to
    // store.
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        Frame& frame = frames_.back();
        // One look-up both refuses a repeated key and makes the member's
        // slot; try_emplace leaves `key` untouched when the key is present.
        auto [member, inserted] = frame.container->get_ref<Json::object_t&>().try_emplace(std::move(key));
        // `frame.key` still names the previous member here, so the path is built from the
        // untouched `key`. For {"a":{"b":1,"b":2}} containerPath gives $.a and the error names
        // $.a.b.
        if (!inserted) {
            fail(JsonError::Case::duplicateKey, memberPath(containerPath(frames_.size() - 1), key),
                 "the key appears more than once in its object");
            return false;
        }
        // try_emplace has put a null value in the object, and place overwrites it through `slot`.
        // Map nodes do not move when other members are added, so both pointers stay good.
        frame.key = &member->first;
        frame.slot = &member->second;
        frame.awaitingValue = true;
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                     const nlohmann::detail::exception& error) {
        fail(JsonError::Case::invalidJson, currentPath(), error.what());
        return false;
    }

    // Returned by mutable reference so that parseStrict can move the error out when it throws.
    std::optional<JsonError>& error() { return error_; }

private:
    // One open container. The frames run from the root to the innermost container, and both the
    // place for the next value and the error paths are read from them.
    struct Frame {
        Json* container;
        const std::string* key = nullptr;  // objects: the member being read (its key in the container)
        Json* slot = nullptr;              // objects: where that member's value goes
        bool awaitingValue = false;

        std::string_view keyText() const { return key != nullptr ? std::string_view(*key) : std::string_view(); }
    };

    // Stores a finished value or an opened container at the current position
    // and returns where it now lives.
    Json* place(Json&& value) {
        // With no container open, the value is the whole document and goes straight into the
        // caller's root.
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& frame = frames_.back();
        if (frame.container->is_array()) {
            frame.container->push_back(std::move(value));
            return &frame.container->back();
        }
        *frame.slot = std::move(value);
        // Once the member has its value, an error after it is located at the object: in {"a":1 x}
        // the path is $, not $.a.
        frame.awaitingValue = false;
        return frame.slot;
    }

    bool open(Json&& container) {
        // The test comes before placing, so a container that is too deep is not stored and
        // currentPath still points at where it would go. With a limit of 2, [[1]] passes, while
        // [[[ fails at the third bracket with path $[0][0]. Scalars do not count as a level.
        if (frames_.size() >= maxDepth_) {
            fail(JsonError::Case::tooDeep, currentPath(),
                 "nesting deeper than " + std::to_string(maxDepth_) + " levels");
            return false;
        }
        // Pointers into the parent stay valid: nothing is added to a parent
        // while one of its children is open.
        Json* placed = place(std::move(container));
        frames_.push_back(Frame{placed, nullptr, nullptr, false});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    // Path of the container at `level` (0 = the root).
    std::string containerPath(std::size_t level) const {
        std::string path = "$";
        // The frames above `level` each contribute the step to the child that is open in them, so
        // level 0 adds nothing and gives $.
        for (std::size_t i = 0; i < level; ++i) path = childPath(path, frames_[i]);
        return path;
    }

    static std::string childPath(const std::string& parent, const Frame& frame) {
        if (frame.container->is_array()) {
            // The element being read is the last one appended.
            const std::size_t size = frame.container->size();
            // open appends a child before pushing its frame, so the open child's index is size -
            // 1. With [7,[ the outer array has size 2 and the step is [1].
            return elementPath(parent, size == 0 ? 0 : size - 1);
        }
        return memberPath(parent, frame.keyText());
    }

    // Best-effort location of the value being read when an error occurs.
    std::string currentPath() const {
        if (frames_.empty()) return "$";
        std::string path = containerPath(frames_.size() - 1);
        const Frame& innermost = frames_.back();
        // Here the failing element has not been appended yet, so its index is the size itself: in
        // [1,2,x the path is $[2].
        if (innermost.container->is_array()) return elementPath(path, innermost.container->size());
        if (innermost.awaitingValue) return memberPath(path, innermost.keyText());
        return path;
    }

    void fail(JsonError::Case c, std::string path, const std::string& detail) {
        // Keeps the earliest failure, since a later one could only describe its consequences.
        if (!error_) error_.emplace(c, std::move(path), detail);
    }

    Json& root_;
    std::size_t maxDepth_;
    std::vector<Frame> frames_;
    std::optional<JsonError> error_;
};

// Both powers of two are exact as doubles, whereas INT64_MAX and UINT64_MAX are not and would
// round up to them. The range checks therefore compare with >= against these bounds.
constexpr double kReaderTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// Gives the type with its article so that it can follow "found " in the messages. Integers and
// floating-point numbers are told apart, signed and unsigned integers are not.
const char* typeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "an object";
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "an integer";
        case Json::value_t::number_float: return "a number";
        case Json::value_t::binary: return "binary data";
        case Json::value_t::discarded: return "a discarded value";
    }
    return "an unknown value";
}

bool isContainer(const Json& value) { return value.is_object() || value.is_array(); }

// One level of the search for a value: a container and its child being
// looked at.
struct SearchStep {
    const Json* container;
    Json::object_t::const_iterator member;  // objects
    std::size_t index = 0;                  // arrays

    // For an array `member` stays default-constructed and must not be read; the other methods test
    // the container's type before choosing between `member` and `index`.
    static SearchStep start(const Json& container) {
        SearchStep step{&container, {}, 0};
        if (container.is_object()) step.member = container.get_ref<const Json::object_t&>().begin();
        return step;
    }
    // True at once for an empty container, so the search leaves it without calling child, which
    // needs a valid position.
    bool atEnd() const {
        return container->is_object() ? member == container->get_ref<const Json::object_t&>().end()
                                       : index >= container->size();
    }
    const Json& child() const { return container->is_object() ? member->second : (*container)[index]; }
    void advance() {
        if (container->is_object()) {
            ++member;
        } else {
            ++index;
        }
    }
};

// Appends to `path` the members and elements that lead from `root` down to
// `target`; false if `target` is not below `root`. Iterative, so that deep
// documents cannot exhaust the stack.
bool appendPathBelow(std::string& path, const Json& root, const Json* target) {
    if (!isContainer(root)) return false;
    std::vector<SearchStep> steps{SearchStep::start(root)};
    while (!steps.empty()) {
        SearchStep& step = steps.back();
        if (step.atEnd()) {
            steps.pop_back();
            // The parent was left pointing at this container while it was searched, so it moves on
            // only now.
            if (!steps.empty()) steps.back().advance();
            continue;
        }
        const Json& child = step.child();
        // Compares addresses, not contents, so equal values such as the two in [1,1] are told
        // apart.
        if (&child == target) {
            // The position of each step names the way down. For {"a":[5,6]} and the 6, the steps
            // are member "a" and index 1, which append .a and then [1].
            for (const SearchStep& s : steps) {
                path = s.container->is_object() ? memberPath(path, s.member->first) : elementPath(path, s.index);
            }
            return true;
        }
        if (isContainer(child)) {
            // Pushing may move the vector's storage, so `step` must not be used after this.
            steps.push_back(SearchStep::start(child));
        } else {
            step.advance();
        }
    }
    return false;
}

}  // namespace

Json parseStrict(std::string_view text, const ParseOptions& options) {
    // nlohmann skips a leading UTF-8 byte order mark; a strict reader does not.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        throw JsonError(JsonError::Case::invalidJson, "$", "the text starts with a byte order mark");
    }
    // nlohmann's lexer takes a NUL byte for the end of the input and would
    // ignore whatever follows; no well-formed text contains a raw NUL.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw JsonError(JsonError::Case::invalidJson, "$", "NUL byte at offset " + std::to_string(nul));
    }
    // The builder writes into `root` by reference, so `root` is declared first and outlives it.
    Json root;
    StrictDomBuilder builder(root, options.maxDepth);
    const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder, nlohmann::detail::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    // The recorded error is thrown first because it carries the path and the cause. The general
    // error below covers a parse that fails without one.
    if (builder.error()) throw std::move(*builder.error());
    if (!ok) throw JsonError(JsonError::Case::invalidJson, "$", "the text is not one JSON value");
    return root;
}

// MARK: - JsonView

std::string JsonView::path() const {
    std::string path = rootPath_;
    // A view of the root itself has rootPath_ as its whole path. Otherwise the search adds the
    // steps below it, at a cost that grows with the part of the document walked through.
    if (value_ != root_) appendPathBelow(path, *root_, value_);
    return path;
}

// Does not return. The accessors rely on this: after a failed type check they would otherwise go
// on to read the value as the wrong type.
void JsonView::fail(JsonError::Case c, const std::string& detail) const { throw JsonError(c, path(), detail); }

std::string JsonView::asString() const {
    if (!value_->is_string()) fail(JsonError::Case::wrongType, std::string("expected a string, found ") + typeName(*value_));
    return value_->get_ref<const std::string&>();
}

bool JsonView::asBool() const {
    // Nothing is converted: 0, 1 and "true" are refused as the wrong type.
    if (!value_->is_boolean()) fail(JsonError::Case::wrongType, std::string("expected a boolean, found ") + typeName(*value_));
    return value_->get<bool>();
}

// Accepts a number in whichever of nlohmann's three forms it is stored, brings it into 64 bits
// without wrapping, then applies the caller's bounds, both inclusive.
std::int64_t JsonView::asInt64(std::int64_t min, std::int64_t max) const {
    const auto outOfRange = [&] {
        fail(JsonError::Case::outOfRange,
             "expected an integer in [" + std::to_string(min) + ", " + std::to_string(max) + "]");
    };
    std::int64_t result = 0;
    switch (value_->type()) {
        case Json::value_t::number_integer: result = value_->get<std::int64_t>(); break;
        // The parser stores integer literals without a minus sign as unsigned, so an ordinary 5
        // arrives here.
        case Json::value_t::number_unsigned: {
            const auto u = value_->get<std::uint64_t>();
            // Checked before the cast, which could otherwise turn a value such as
            // 9223372036854775808 into a negative one.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) outOfRange();
            result = static_cast<std::int64_t>(u);
            break;
        }
        case Json::value_t::number_float: {
            const double d = value_->get<double>();
            // Has to come before the fraction test: infinity equals its own truncation and would
            // pass it, and NaN would be reported as a fraction.
            if (!std::isfinite(d)) fail(JsonError::Case::outOfRange, "expected an integer, found a non-finite number");
            // A whole number in floating-point form is accepted, so 3.0 and 1e3 read as 3 and
            // 1000, while 2.5 is refused as fractional.
            if (std::trunc(d) != d) fail(JsonError::Case::fractional, "expected an integer, found a fraction");
            // -2^63 itself is refused too: integer literals below INT64_MIN
            // are read as doubles and round to it.
            if (d <= -kReaderTwoPow63 || d >= kReaderTwoPow63) outOfRange();
            result = static_cast<std::int64_t>(d);
            break;
        }
        default: fail(JsonError::Case::wrongType, std::string("expected an integer, found ") + typeName(*value_));
    }
    // Holds the result to the caller's range whichever form it came from; with bounds 0 and 255,
    // both 256 and 256.0 are refused here.
    if (result < min || result > max) outOfRange();
    return result;
}

// The unsigned counterpart of asInt64, with 0 as the fixed lower bound.
std::uint64_t JsonView::asUInt64(std::uint64_t max) const {
    const auto outOfRange = [&] {
        fail(JsonError::Case::outOfRange, "expected an integer in [0, " + std::to_string(max) + "]");
    };
    std::uint64_t result = 0;
    switch (value_->type()) {
        case Json::value_t::number_unsigned: result = value_->get<std::uint64_t>(); break;
        case Json::value_t::number_integer: {
            const auto i = value_->get<std::int64_t>();
            // A negative value has to be caught before the cast, which would wrap -1 to the
            // largest 64-bit number and could then pass a large `max`.
            if (i < 0) outOfRange();
            result = static_cast<std::uint64_t>(i);
            break;
        }
        case Json::value_t::number_float: {
            const double d = value_->get<double>();
            if (!std::isfinite(d)) fail(JsonError::Case::outOfRange, "expected an integer, found a non-finite number");
            if (std::trunc(d) != d) fail(JsonError::Case::fractional, "expected an integer, found a fraction");
            // Converting a double outside the target's range is undefined, so this stands before
            // the cast. -0.0 is not below 0 and reads as 0; -0.5 has already been refused as
            // fractional.
            if (d < 0 || d >= kTwoPow64) outOfRange();
            result = static_cast<std::uint64_t>(d);
            break;
        }
        default: fail(JsonError::Case::wrongType, std::string("expected an integer, found ") + typeName(*value_));
    }
    if (result > max) outOfRange();
    return result;
}

double JsonView::asDouble() const {
    // An integer that a double cannot hold exactly would change value on the
    // way, so it is refused rather than rounded.
    switch (value_->type()) {
        case Json::value_t::number_float: return value_->get<double>();
        case Json::value_t::number_integer: {
            const auto i = value_->get<std::int64_t>();
            const double d = static_cast<double>(i);
            // Casting back shows whether rounding took place: 9007199254740993 becomes
            // 9007199254740992 and is refused. The bound is tested first because INT64_MAX rounds
            // up to 2^63, which cannot be cast back.
            if (d >= kReaderTwoPow63 || static_cast<std::int64_t>(d) != i) {
                fail(JsonError::Case::outOfRange, "the integer has no exact floating-point value");
            }
            return d;
        }
        case Json::value_t::number_unsigned: {
            const auto u = value_->get<std::uint64_t>();
            const double d = static_cast<double>(u);
            // The same round trip for unsigned values, where those nearest UINT64_MAX round up to
            // 2^64.
            if (d >= kTwoPow64 || static_cast<std::uint64_t>(d) != u) {
                fail(JsonError::Case::outOfRange, "the integer has no exact floating-point value");
            }
            return d;
        }
        default: fail(JsonError::Case::wrongType, std::string("expected a number, found ") + typeName(*value_));
    }
}

// Tells whether the key is present at all; a member holding null counts, unlike in hasValue and
// find.
bool JsonView::has(std::string_view key) const {
    if (!value_->is_object()) fail(JsonError::Case::wrongType, std::string("expected an object, found ") + typeName(*value_));
    return value_->find(key) != value_->end();
}

bool JsonView::hasValue(std::string_view key) const {
    if (!value_->is_object()) fail(JsonError::Case::wrongType, std::string("expected an object, found ") + typeName(*value_));
    const auto it = value_->find(key);
    return it != value_->end() && !it->is_null();
}

JsonView JsonView::at(std::string_view key) const {
    if (!value_->is_object()) fail(JsonError::Case::wrongType, std::string("expected an object, found ") + typeName(*value_));
    const auto it = value_->find(key);
    // Throws directly instead of through fail, so that the path names the absent member and not
    // the object that lacks it. A member that is present but null is returned as a view.
    if (it == value_->end()) throw JsonError(JsonError::Case::missingKey, memberPath(path(), key), "required key is absent");
    return JsonView(*it, *this);
}

std::optional<JsonView> JsonView::find(std::string_view key) const {
    if (!value_->is_object()) fail(JsonError::Case::wrongType, std::string("expected an object, found ") + typeName(*value_));
    const auto it = value_->find(key);
    // Null and absent look the same to the caller. The optional readers below are built on this,
    // so {"a":null} and {} both give them no value.
    if (it == value_->end() || it->is_null()) return std::nullopt;
    return JsonView(*it, *this);
}

std::vector<std::string> JsonView::keys() const {
    if (!value_->is_object()) fail(JsonError::Case::wrongType, std::string("expected an object, found ") + typeName(*value_));
    std::vector<std::string> result;
    result.reserve(value_->size());
    for (const auto& item : value_->items()) result.push_back(item.key());
    return result;
}

// The key views point into the document's own keys, so they are valid only while the document
// lives and keeps those members; keys() returns copies instead.
std::vector<std::pair<std::string_view, JsonView>> JsonView::members() const {
    if (!value_->is_object()) fail(JsonError::Case::wrongType, std::string("expected an object, found ") + typeName(*value_));
    const auto& object = value_->get_ref<const Json::object_t&>();
    std::vector<std::pair<std::string_view, JsonView>> result;
    result.reserve(object.size());
    for (const auto& [key, value] : object) result.emplace_back(std::string_view(key), JsonView(value, *this));
    return result;
}

std::size_t JsonView::size() const {
    // nlohmann also gives scalars a size, 1 for a string and 0 for null, so these are refused
    // before asking.
    if (!value_->is_array() && !value_->is_object()) {
        fail(JsonError::Case::wrongType, std::string("expected an array or an object, found ") + typeName(*value_));
    }
    return value_->size();
}

JsonView JsonView::operator[](std::size_t index) const {
    if (!value_->is_array()) fail(JsonError::Case::wrongType, std::string("expected an array, found ") + typeName(*value_));
    // The const operator[] of nlohmann does no bounds check, so the index is tested here. Reading
    // index 3 of a three-element array at $.items reports $.items[3].
    if (index >= value_->size()) {
        throw JsonError(JsonError::Case::outOfRange, elementPath(path(), index),
                        "the array has " + std::to_string(value_->size()) + " elements");
    }
    return JsonView((*value_)[index], *this);
}

// Gives one view per element in array order, and an empty vector for an empty array.
std::vector<JsonView> JsonView::elements() const {
    if (!value_->is_array()) fail(JsonError::Case::wrongType, std::string("expected an array, found ") + typeName(*value_));
    std::vector<JsonView> result;
    result.reserve(value_->size());
    for (std::size_t i = 0; i < value_->size(); ++i) result.push_back(JsonView((*value_)[i], *this));
    return result;
}

// Forgives absence, not a wrong type: a member that is present and not null must still be a
// string, or asString throws with that member's path.
std::optional<std::string> JsonView::optionalString(std::string_view key) const {
    const auto member = find(key);
    if (!member) return std::nullopt;
    return member->asString();
}

std::optional<bool> JsonView::optionalBool(std::string_view key) const {
    const auto member = find(key);
    if (!member) return std::nullopt;
    return member->asBool();
}

// The bounds apply to a value that is present, and one outside them throws instead of giving
// nullopt.
std::optional<std::int64_t> JsonView::optionalInt64(std::string_view key, std::int64_t min, std::int64_t max) const {
    const auto member = find(key);
    if (!member) return std::nullopt;
    return member->asInt64(min, max);
}

std::optional<std::uint64_t> JsonView::optionalUInt64(std::string_view key, std::uint64_t max) const {
    const auto member = find(key);
    if (!member) return std::nullopt;
    return member->asUInt64(max);
}

// Takes integers as well as floating-point numbers, but an integer that a double cannot hold
// exactly throws, as in asDouble.
std::optional<double> JsonView::optionalNumber(std::string_view key) const {
    const auto member = find(key);
    if (!member) return std::nullopt;
    return member->asDouble();
}

}  // namespace orvel::platform::json
