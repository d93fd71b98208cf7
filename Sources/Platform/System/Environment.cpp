#include "Platform/System/Environment.hpp"

#include <unistd.h>

extern char** environ;

namespace orvel::platform::system {

Environment Environment::fromProcess() {
    std::map<std::string, std::string, std::less<>> values;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        values.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return Environment(std::move(values));
}

std::optional<std::string> Environment::get(std::string_view name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> Environment::nonEmpty(std::string_view name) const {
    auto value = get(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

Environment Environment::with(std::string name, std::string value) const {
    auto copy = values_;
    copy.insert_or_assign(std::move(name), std::move(value));
    return Environment(std::move(copy));
}

Environment Environment::without(std::string_view name) const {
    auto copy = values_;
    if (const auto found = copy.find(name); found != copy.end()) copy.erase(found);
    return Environment(std::move(copy));
}

}  // namespace orvel::platform::system
