#include "Platform/CodeSigning/CodeRequirement.hpp"

namespace orvel::platform::code_signing {

namespace {

// `"value"` with no quote or backslash inside; gives the value.
std::optional<std::string> quoted(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
    std::string_view inner = text.substr(1, text.size() - 2);
    if (inner.find('"') != std::string_view::npos || inner.find('\\') != std::string_view::npos) return std::nullopt;
    return std::string(inner);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<CodeRequirement> CodeRequirement::parse(std::string_view text) {
    static constexpr std::string_view separator = " and ";
    static constexpr std::string_view teamPrefix = "certificate leaf[subject.OU] = ";
    static constexpr std::string_view identifierPrefix = "identifier ";
    static constexpr std::string_view versionPrefix = "info[CFBundleVersion] = ";
    CodeRequirement requirement;
    if (text.empty()) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        std::string_view clause = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (clause == "anchor apple generic") {
            requirement.clauses_.push_back({Kind::anchorAppleGeneric, {}});
        } else if (clause == "certificate leaf[field.1.2.840.113635.100.6.1.13] exists") {
            requirement.clauses_.push_back({Kind::developerIDMarker, {}});
        } else if (startsWith(clause, teamPrefix)) {
            auto value = quoted(clause.substr(teamPrefix.size()));
            if (!value) return std::nullopt;
            requirement.clauses_.push_back({Kind::teamOU, *value});
        } else if (startsWith(clause, identifierPrefix)) {
            auto value = quoted(clause.substr(identifierPrefix.size()));
            if (!value) return std::nullopt;
            requirement.clauses_.push_back({Kind::identifier, *value});
        } else if (startsWith(clause, versionPrefix)) {
            auto value = quoted(clause.substr(versionPrefix.size()));
            if (!value) return std::nullopt;
            requirement.clauses_.push_back({Kind::bundleVersion, *value});
        } else {
            return std::nullopt;
        }
        if (end == std::string_view::npos) break;
        start = end + separator.size();
    }
    return requirement;
}

bool CodeRequirement::isSatisfiedBy(const RequirementSubject& subject) const {
    for (const Clause& clause : clauses_) {
        switch (clause.kind) {
            case Kind::anchorAppleGeneric:
                if (!subject.anchored) return false;
                break;
            case Kind::developerIDMarker:
                if (!subject.developerIDApplication) return false;
                break;
            case Kind::teamOU:
                if (subject.teamIdentifier != clause.value) return false;
                break;
            case Kind::identifier:
                if (subject.identifier != clause.value) return false;
                break;
            case Kind::bundleVersion:
                if (subject.bundleVersion != clause.value) return false;
                break;
        }
    }
    return true;
}

}  // namespace orvel::platform::code_signing
