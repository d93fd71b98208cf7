/*
 * Builds values of each kind and looks up dictionary entries. A factory starts from a default
 * value, sets the kind and fills the one member that goes with it; the others keep their defaults,
 * so the memberwise equality depends only on the kind and its content.
 */
#include "Platform/PropertyList/PropertyListValue.hpp"

#include <set>
#include <stdexcept>

namespace orvel::platform::property_list {

PropertyListValue PropertyListValue::makeString(std::string value) {
    PropertyListValue v;
    v.kind_ = Kind::string;
    v.string_ = std::move(value);
    return v;
}

PropertyListValue PropertyListValue::makeInteger(std::int64_t value) {
    PropertyListValue v;
    v.kind_ = Kind::integer;
    v.integer_ = value;
    return v;
}

PropertyListValue PropertyListValue::makeBoolean(bool value) {
    PropertyListValue v;
    v.kind_ = Kind::boolean;
    v.boolean_ = value;
    return v;
}

PropertyListValue PropertyListValue::makeArray(Array values) {
    PropertyListValue v;
    v.kind_ = Kind::array;
    v.array_ = std::move(values);
    return v;
}

PropertyListValue PropertyListValue::makeDictionary(Dictionary entries) {
    // The views point into entries, which must stay unchanged until the check is over; the move
    // comes after it.
    std::set<std::string_view> keys;
    for (const auto& entry : entries) {
        if (!keys.insert(entry.first).second) throw std::invalid_argument("duplicate property list key");
    }
    PropertyListValue v;
    v.kind_ = Kind::dictionary;
    v.dictionary_ = std::move(entries);
    return v;
}

const PropertyListValue* PropertyListValue::find(std::string_view key) const noexcept {
    if (kind_ != Kind::dictionary) return nullptr;
    // A linear search; keys are unique, so the first match is the only one. The pointer refers
    // into this value and must not outlive it.
    for (const auto& entry : dictionary_) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

const std::string* PropertyListValue::findString(std::string_view key) const noexcept {
    const auto* value = find(key);
    return value ? value->string() : nullptr;
}

}  // namespace orvel::platform::property_list
