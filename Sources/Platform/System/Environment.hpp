#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform::system {

// A snapshot of environment variables. An absent variable and an empty one
// are different: `get` returns nullopt for the first and "" for the second.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}
    Environment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}

    static Environment fromProcess();

    std::optional<std::string> get(std::string_view name) const;
    // The value when set and non-empty, else nullopt.
    std::optional<std::string> nonEmpty(std::string_view name) const;

    Environment with(std::string name, std::string value) const;
    Environment without(std::string_view name) const;
    const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace orvel::platform::system
