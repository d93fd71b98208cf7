#include "Platform/Bundle/KeyValueDocument.hpp"

#include <fstream>
#include <sstream>

#include "Platform/Bundle/BundleError.hpp"

namespace orvel::platform::bundle {

KeyValueDocument::KeyValueDocument(json::Json values) : values_(std::move(values)) {
    if (!values_.is_object()) throw BundleError(BundleError::Case::malformed, "top level is not an object");
}

KeyValueDocument KeyValueDocument::fromFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw BundleError(BundleError::Case::unreadable, file.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw BundleError(BundleError::Case::unreadable, file.string());
    json::Json parsed;
    try {
        parsed = json::parseStrict(buffer.str());
    } catch (const json::JsonError& error) {
        throw BundleError(BundleError::Case::malformed, file.string() + ": " + error.what());
    }
    return KeyValueDocument(std::move(parsed));
}

const json::Json* KeyValueDocument::value(std::string_view key) const {
    auto found = values_.find(key);
    return found == values_.end() ? nullptr : &*found;
}

std::optional<std::string> KeyValueDocument::string(std::string_view key) const {
    const json::Json* found = value(key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace orvel::platform::bundle
