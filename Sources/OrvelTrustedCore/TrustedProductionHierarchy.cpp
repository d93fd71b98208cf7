/*
 * Answers, from a logical path alone, which owner, group, mode and flags a directory of the
 * trusted tree has; nothing here touches the file system. A single path is first checked for its
 * spelling and then matched against the fixed ancestors and the two private subtrees. The list
 * forms grow a path one component at a time and ask the same lookup for each prefix, so one
 * unknown prefix refuses the whole list.
 */
#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"

namespace orvel::trusted_core {

namespace {

using Table = TrustedPlatformOwnershipTable;

// With the table's Linux values this policy, the application support policy and the public policy
// compare equal; only the private one differs, by its mode.
constexpr TrustedProductionDirectoryPolicy kSystemPolicy{Table::rootUser, Table::wheelGroup, 0755,
                                                         Table::systemNoUnlinkFlag};
constexpr TrustedProductionDirectoryPolicy kApplicationSupportPolicy{Table::rootUser, Table::adminGroup, 0755, 0};
constexpr TrustedProductionDirectoryPolicy kPublicPolicy{Table::rootUser, Table::wheelGroup, 0755, 0};
constexpr TrustedProductionDirectoryPolicy kPrivatePolicy{Table::rootUser, Table::wheelGroup, 0700, 0};

// substr stops at the end of the text, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A slash inside a component would let one entry stand for two levels and leave the upper one
// without a policy of its own.
bool badComponent(std::string_view c) {
    return c.empty() || c == "." || c == ".." || c.find('/') != std::string_view::npos ||
           c.find('\0') != std::string_view::npos;
}

}  // namespace

const std::string& TrustedProductionHierarchy::publicTrustPath() {
    static const std::string path = std::string(quillbankPath) + "/PublicTrust";
    return path;
}

const std::string& TrustedProductionHierarchy::trustedPath() {
    static const std::string path = std::string(quillbankPath) + "/Trusted";
    return path;
}

TrustedProductionDirectoryPolicy TrustedProductionHierarchy::rootDirectoryPolicy() { return kSystemPolicy; }

std::optional<TrustedProductionDirectoryPolicy> TrustedProductionHierarchy::directoryPolicy(
    std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    if (path != "/" && path.back() == '/') {
        return std::nullopt;
    }
    if (path.find("//") != std::string_view::npos || path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (path == "/") {
        return kSystemPolicy;
    }
    // The prefix match further down compares text only, so ".." has to be refused here:
    // "/Library/Application Support/Quillbank/Trusted/../x" would otherwise count as private.
    std::string_view rest = path.substr(1);
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece == "." || piece == "..") {
            return std::nullopt;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest = rest.substr(slash + 1);
    }
    const std::string trustedCore = std::string(quillbankPath) + "/TrustedCore";
    if (path == "/Library") {
        return kSystemPolicy;
    }
    if (path == applicationSupportPath) {
        return kApplicationSupportPolicy;
    }
    // These match exactly; a directory below PublicTrust gets no policy.
    if (path == quillbankPath || path == publicTrustPath()) {
        return kPublicPolicy;
    }
    if (path == trustedPath() || path == trustedCore) {
        return kPrivatePolicy;
    }
    // The added slash keeps a sibling such as "TrustedOther" out of the private subtree.
    if (startsWith(path, trustedPath() + "/") || startsWith(path, trustedCore + "/")) {
        return kPrivatePolicy;
    }
    return std::nullopt;
}

// {"Library", "Application Support"} gives two policies, for "/Library" and "/Library/Application
// Support". The root is not among them, and an empty list gives an empty result, not nothing.
std::optional<std::vector<TrustedProductionDirectoryPolicy>> TrustedProductionHierarchy::policies(
    const std::vector<std::string>& absoluteComponents) {
    std::vector<TrustedProductionDirectoryPolicy> result;
    result.reserve(absoluteComponents.size());
    std::string accumulated;
    for (const auto& component : absoluteComponents) {
        if (badComponent(component)) {
            return std::nullopt;
        }
        accumulated += "/" + component;
        auto policy = directoryPolicy(accumulated);
        if (!policy) {
            return std::nullopt;
        }
        result.push_back(*policy);
    }
    return result;
}

// Puts the root's policy in front, so the result is one longer than the components and an empty
// list gives the root alone.
std::optional<std::vector<TrustedProductionDirectoryPolicy>> TrustedProductionHierarchy::anchoredPolicies(
    const std::vector<std::string>& absoluteComponents) {
    auto tail = policies(absoluteComponents);
    if (!tail) {
        return std::nullopt;
    }
    tail->insert(tail->begin(), rootDirectoryPolicy());
    return tail;
}

}  // namespace orvel::trusted_core
