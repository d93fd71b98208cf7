/*
 * Builds and checks the requirement texts that pin a peer's code signature. clauses() is the
 * single source of the wording: render() joins its list, and validate() splits a given text and
 * compares it piece by piece with the same list. The role profiles go through
 * developerIDRequirement(), which names the build as a bundle version, while protectedService()
 * carries it as a hash inside the identifier; both check their own rendering before returning it.
 * validateCanonicalConjunctionOnly() stands apart and scans a text for signs of alternatives
 * without knowing the clauses.
 */
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"

#include <cctype>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCValidationError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_ipc {

namespace {

// Used for both joining and splitting, so the two stay inverse to each other. The blanks are part
// of it.
constexpr std::string_view joiner = " and ";

// Nothing is escaped, so the value must not contain a quote itself. developerIDRequirement()
// checks its identifier and build against patterns before they get here.
std::string quoted(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    out.append(value);
    out.push_back('"');
    return out;
}

// The order is part of the grammar, because validate() compares by position. leadingText() also
// relies on the first three clauses being independent of the specification.
std::vector<std::string> clauses(const TrustedExactCodeRequirementSpecification& s) {
    const auto clause = [](std::string_view head, std::string_view value) {
        std::string text(head);
        text.append(quoted(value));
        return text;
    };
    std::vector<std::string> list{
        "anchor apple generic",
        "certificate leaf[field.1.2.840.113635.100.6.1.13] exists",
        clause("certificate leaf[subject.OU] = ", TrustedXPC::teamIdentifier),
        clause("identifier ", s.identifier),
    };
    // Five clauses when the build is named on its own, four when the identifier already carries
    // it.
    if (!s.buildBoundByIdentifier) list.push_back(clause("info[CFBundleVersion] = ", s.build));
    return list;
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) text += joiner;
        text += parts[i];
    }
    return text;
}

// The pieces are views into the argument and must not outlive it. A text without a joiner, even an
// empty one, gives a single piece. Quotes are not recognised, so a joiner inside a quoted value
// splits there too.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(joiner, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + joiner.size();
    }
}

TrustedCodeRequirementProfile profile(std::string_view id, TrustedXPCRole role, std::string_view service,
                                      std::string_view bundle, std::string_view peerBuild) {
    // developerIDRequirement() takes a pointer to a std::string, hence the copy. The same build
    // goes into the profile and its requirement, so the two cannot disagree; a malformed one
    // throws before a profile exists.
    const std::string build(peerBuild);
    std::string requirement = TrustedCodeSigningRequirements::developerIDRequirement(bundle, &build);
    return TrustedCodeRequirementProfile{std::string(id),     role,  std::string(service), std::string(bundle),
                                         std::string(peerBuild), std::move(requirement)};
}

}  // namespace

// Ends with a joiner so that the identifier clause can follow directly. The empty identifier only
// reaches the fourth clause, which is not used.
std::string TrustedExactCodeRequirementGrammar::leadingText() {
    const auto list = clauses({"", "", true});
    return list[0] + std::string(joiner) + list[1] + std::string(joiner) + list[2] + std::string(joiner);
}

std::string TrustedExactCodeRequirementGrammar::render(const TrustedExactCodeRequirementSpecification& pinned) {
    return join(clauses(pinned));
}

void TrustedExactCodeRequirementGrammar::validate(std::string_view requirement,
                                                  const TrustedExactCodeRequirementSpecification& pinned) {
    // In this mode the text does not mention the build, so comparing clauses could not reveal a
    // build that belongs to another identifier. Deriving the identifier again from the build ties
    // the two together.
    if (pinned.buildBoundByIdentifier &&
        TrustedCodeSigningRequirements::protectedServiceSigningIdentifier(pinned.build) !=
            pinned.identifier) {
        throw TrustedXPCError::invalidRequest("codeRequirement.standaloneBuildBinding");
    }
    const auto expected = clauses(pinned);
    const auto parts = split(requirement);
    // The sizes are compared first, which keeps the index into expected within range. An
    // identifier such as "a and b" yields one piece more than expected, so even its own rendering
    // is refused.
    bool same = parts.size() == expected.size();
    for (std::size_t i = 0; same && i < parts.size(); ++i) same = parts[i] == expected[i];
    if (!same || join(expected) != requirement) {
        throw TrustedXPCError::invalidRequest("codeRequirement.notExactConjunction");
    }
}

std::string TrustedCodeSigningRequirements::developerIDRequirement(std::string_view bundleIdentifier,
                                                                   const std::string* build) {
    if (!TrustedWirePatterns::codeRequirementValue(bundleIdentifier)) {
        throw TrustedXPCError::invalidRequest("bundleIdentifier");
    }
    // There is no form of this requirement without a build: a null pointer is an error of its own,
    // distinct from a malformed build.
    if (build == nullptr) throw TrustedXPCError::invalidRequest("codeRequirement.missingBuildBinding");
    if (!TrustedWirePatterns::releaseBuild(*build)) throw TrustedXPCError::invalidRequest("expectedBuild");
    const TrustedExactCodeRequirementSpecification pinned{std::string(bundleIdentifier), *build, false};
    std::string rendering = TrustedExactCodeRequirementGrammar::render(pinned);
    TrustedExactCodeRequirementGrammar::validate(rendering, pinned);
    return rendering;
}

TrustedCodeRequirementProfile TrustedCodeSigningRequirements::mountAdapter(std::string_view peerBuild) {
    return profile("production-mount-adapter-v2", TrustedXPCRole::mountAdapter, TrustedXPC::mountMachService,
                   TrustedXPC::mountAdapterBundleIdentifier, peerBuild);
}

TrustedCodeRequirementProfile TrustedCodeSigningRequirements::hostControl(std::string_view peerBuild) {
    return profile("production-host-control-v2", TrustedXPCRole::hostControl, TrustedXPC::controlMachService,
                   TrustedXPC::hostControlBundleIdentifier, peerBuild);
}

TrustedCodeRequirementProfile TrustedCodeSigningRequirements::syncAgent(std::string_view peerBuild) {
    return profile("production-sync-agent-v1", TrustedXPCRole::syncAgent, TrustedXPC::syncAgentMachService,
                   TrustedXPC::syncAgentBundleIdentifier, peerBuild);
}

std::vector<TrustedCodeRequirementProfile> TrustedCodeSigningRequirements::productionProfiles(
    std::string_view peerBuild) {
    // All three profiles pin the same build, so one malformed build fails the whole list.
    return {mountAdapter(peerBuild), hostControl(peerBuild), syncAgent(peerBuild)};
}

std::string TrustedCodeSigningRequirements::protectedServiceSigningIdentifier(std::string_view build) {
    if (!TrustedWirePatterns::releaseBuild(build)) throw TrustedXPCError::invalidRequest("expectedServiceBuild");
    // Hashing gives an identifier of fixed length and alphabet whatever the build looks like, and
    // another build leads to another identifier.
    return "com.vorne.orvel.trusted-core.build." + TrustedIPCSHA256::hex(build);
}

std::string TrustedCodeSigningRequirements::protectedService(std::string_view build) {
    const TrustedExactCodeRequirementSpecification pinned{protectedServiceSigningIdentifier(build),
                                                                   std::string(build), true};
    std::string rendering = TrustedExactCodeRequirementGrammar::render(pinned);
    TrustedExactCodeRequirementGrammar::validate(rendering, pinned);
    return rendering;
}

// Refuses "or" as a whole word in any letter case: "(a)OR(b)" throws, while "anchor" passes
// because it is one word. Quoted text gets no exemption, so identifier "a or b" is refused as
// well.
void TrustedCodeSigningRequirements::validateCanonicalConjunctionOnly(std::string_view requirement) {
    // Words are split at every character with the Unicode White_Space
    // property (a no-break or ideographic space separates words as well as a
    // blank does) and at parentheses. Bytes that are no well-formed UTF-8
    // belong to the word they stand in.
    std::string token;
    const auto flush = [&] {
        if (token == "or") throw TrustedIPCValidationError();
        token.clear();
    };
    std::size_t at = 0;
    while (at < requirement.size()) {
        const auto decoded = platform::unicode::codePointAt(requirement, at);
        // An undecodable byte counts as one unit, so the scan still moves forward. The unsigned
        // char cast below matters for such bytes, since std::tolower is undefined for negative
        // values other than EOF.
        const std::size_t length = decoded ? decoded->length : 1;
        if (decoded && (platform::unicode::isWhiteSpace(decoded->value) || decoded->value == U'(' ||
                        decoded->value == U')')) {
            flush();
        } else if (length == 1) {
            // Only ASCII letters lower-case to the letters of "or".
            token += static_cast<char>(std::tolower(static_cast<unsigned char>(requirement[at])));
        } else {
            token.append(requirement.substr(at, length));
        }
        at += length;
    }
    // The last word has no separator after it; without this call a text ending in "or" would pass.
    flush();
    // These are searched in the raw text because the word scan does not catch them: "||" and ";"
    // are ordinary word characters there, and line breaks merely separate words.
    if (requirement.find("||") != std::string_view::npos || requirement.find('\n') != std::string_view::npos ||
        requirement.find('\r') != std::string_view::npos || requirement.find(';') != std::string_view::npos) {
        throw TrustedIPCValidationError();
    }
}

}  // namespace orvel::trusted_ipc
