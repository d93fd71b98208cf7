#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform::code_signing {

// The signing facts a requirement is judged against.
struct RequirementSubject {
    bool anchored = false;              // carries a trusted signature at all
    bool developerIDApplication = false;  // leaf certificate has the Developer ID application marker
    std::optional<std::string> teamIdentifier;
    std::string identifier;
    std::optional<std::string> bundleVersion;
};

// A code requirement text of the conjunctive form the system writes:
// clauses joined by " and ", each one of
//   anchor apple generic
//   certificate leaf[field.1.2.840.113635.100.6.1.13] exists
//   certificate leaf[subject.OU] = "<team>"
//   identifier "<id>"
//   info[CFBundleVersion] = "<build>"
// Any other clause, or any other spelling, makes `parse` give nothing.
class CodeRequirement {
public:
    static std::optional<CodeRequirement> parse(std::string_view text);
    bool isSatisfiedBy(const RequirementSubject& subject) const;

private:
    enum class Kind { anchorAppleGeneric, developerIDMarker, teamOU, identifier, bundleVersion };
    struct Clause {
        Kind kind;
        std::string value;
    };
    std::vector<Clause> clauses_;
};

}  // namespace orvel::platform::code_signing
