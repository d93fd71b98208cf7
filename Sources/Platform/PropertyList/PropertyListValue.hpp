#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::platform::property_list {

// One value of a property list: a string, an integer, a Boolean, an array or
// a dictionary whose keys are unique and kept in document order.
class PropertyListValue {
public:
    enum class Kind { string, integer, boolean, array, dictionary };
    using Array = std::vector<PropertyListValue>;
    using Dictionary = std::vector<std::pair<std::string, PropertyListValue>>;

    PropertyListValue() = default;
    static PropertyListValue makeString(std::string value);
    static PropertyListValue makeInteger(std::int64_t value);
    static PropertyListValue makeBoolean(bool value);
    static PropertyListValue makeArray(Array values);
    // Throws std::invalid_argument when a key occurs twice.
    static PropertyListValue makeDictionary(Dictionary entries);

    Kind kind() const noexcept { return kind_; }

    // The value when it is of that kind, else nullptr.
    const std::string* string() const noexcept { return kind_ == Kind::string ? &string_ : nullptr; }
    const std::int64_t* integer() const noexcept { return kind_ == Kind::integer ? &integer_ : nullptr; }
    const bool* boolean() const noexcept { return kind_ == Kind::boolean ? &boolean_ : nullptr; }
    const Array* array() const noexcept { return kind_ == Kind::array ? &array_ : nullptr; }
    const Dictionary* dictionary() const noexcept { return kind_ == Kind::dictionary ? &dictionary_ : nullptr; }

    // The entry of a dictionary; nullptr when absent or when this is no dictionary.
    const PropertyListValue* find(std::string_view key) const noexcept;
    // The string entry of a dictionary; nullptr when absent or of another kind.
    const std::string* findString(std::string_view key) const noexcept;

    friend bool operator==(const PropertyListValue&, const PropertyListValue&) = default;

private:
    Kind kind_ = Kind::string;
    std::string string_;
    std::int64_t integer_ = 0;
    bool boolean_ = false;
    Array array_;
    Dictionary dictionary_;
};

}  // namespace orvel::platform::property_list
