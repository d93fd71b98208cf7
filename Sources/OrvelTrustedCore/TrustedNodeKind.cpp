/*
 * Maps each node kind to its text form and back. The JSON functions go through the plain string
 * pair, so both share one spelling.
 */
#include "OrvelTrustedCore/TrustedNodeKind.hpp"

#include <string>

namespace orvel::trusted_core {

std::string_view rawValue(TrustedNodeKind kind) noexcept {
    return kind == TrustedNodeKind::directory ? std::string_view("directory") : std::string_view("file");
}

std::optional<TrustedNodeKind> nodeKindFromRawValue(std::string_view raw) noexcept {
    if (raw == "directory") return TrustedNodeKind::directory;
    if (raw == "file") return TrustedNodeKind::file;
    return std::nullopt;
}

Json toJson(TrustedNodeKind kind) { return Json(std::string(rawValue(kind))); }

TrustedNodeKind nodeKindFromJson(const JsonView& view) {
    const std::string raw = view.asString();
    if (const auto kind = nodeKindFromRawValue(raw)) return *kind;
    // Reached only for an unknown string; fail throws, so the function needs no return value here.
    view.fail(platform::json::JsonError::Case::wrongType, "node kind must be \"directory\" or \"file\"");
}

}  // namespace orvel::trusted_core
