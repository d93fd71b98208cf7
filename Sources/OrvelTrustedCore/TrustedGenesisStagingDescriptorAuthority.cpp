/*
 * Builds and holds a chain of open directory descriptors that ends at a staging root. Both
 * factories, one for the fixed production path and one for a test root, hand an anchor path,
 * component names and policies to a shared walk, which opens one level at a time, checks it and
 * records it as a link between parent and child. The finished object owns the descriptors and
 * keeps the state seen during the walk. Asking for the root descriptor first compares the whole
 * chain with that state, and a mismatch is thrown as a corrupt store.
 */
#include "OrvelTrustedCore/TrustedGenesisStagingDescriptorAuthority.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using platform::files::FileStat;
using platform::files::UniqueFd;

namespace {

// O_NOFOLLOW refuses a symbolic link in the last path component, so opening one component per call
// extends that refusal to each level below the anchor.
constexpr int kStagingAnchorDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

[[noreturn]] void corrupt(const std::string& reason) { throw TrustedViewStoreError::corruptStore(reason); }

// Checks the open descriptor rather than a path, so the answer concerns the directory actually
// held. Missing flags count as 0, which lets a policy with flags 0 pass where the platform reports
// none.
FileStat validateDirectory(int fd, const TrustedGenesisStagingDescriptorAuthority::Policy& policy,
                           const std::string& label) {
    FileStat record;
    if (platform::files::statDescriptor(fd, record) != 0 || !record.isDirectory() || record.owner != policy.owner ||
        record.group != policy.group || record.permissions() != policy.permissions ||
        record.flags.value_or(0) != policy.flags || record.linkCount < 1) {
        corrupt(label);
    }
    // A count of 0 or more means an extended ACL exists, which could grant access beyond the mode
    // bits. ENOENT is the one accepted failure and stands for no ACL; errno is cleared first so
    // that a stale value cannot be read as the query's result.
    errno = 0;
    if (platform::files::extendedAclEntries(fd) >= 0) {
        corrupt("authority ACL");
    }
    if (errno != ENOENT) {
        corrupt("authority ACL query failure");
    }
    trusted_durability::TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(fd);
    return record;
}

// Device and inode identify the directory, while owner, group, mode and flags show that its
// protection is unchanged. The link count is not compared, so adding or removing subdirectories
// does not count as a change.
bool sameDirectory(const FileStat& a, const FileStat& b) {
    return a.isDirectory() && b.isDirectory() && a.device == b.device && a.inode == b.inode && a.owner == b.owner &&
           a.group == b.group && a.mode == b.mode && platform::files::sameWhereKnown(a.flags, b.flags);
}

}  // namespace

TrustedGenesisStagingDescriptorAuthority::TrustedGenesisStagingDescriptorAuthority(std::uint32_t owner,
                                                                                   std::uint32_t group,
                                                                                   std::vector<Link> links)
    : expectedOwner_(owner), expectedGroup_(group), links_(std::move(links)) {}

// Neighbouring links share a descriptor, so each link closes its child and the first link also
// closes the anchor: six links close seven descriptors, each once.
TrustedGenesisStagingDescriptorAuthority::~TrustedGenesisStagingDescriptorAuthority() {
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
        ::close(it->childFD);
        if (std::next(it) == links_.rend()) {
            ::close(it->parentFD);  // the anchor; every other parent is the previous link's child
        }
    }
}

std::unique_ptr<TrustedGenesisStagingDescriptorAuthority> TrustedGenesisStagingDescriptorAuthority::walk(
    const std::filesystem::path& anchorPath, const std::vector<std::string>& components,
    const std::vector<Policy>& policies, bool strictComponents) {
    // Policy 0 belongs to the anchor and policy i + 1 to component i, so six components need seven
    // policies.
    if (components.empty() || policies.size() != components.size() + 1) {
        corrupt("genesis staging policy");
    }
    std::vector<UniqueFd> opened;
    opened.emplace_back(::open(anchorPath.c_str(), kStagingAnchorDirectoryFlags));
    if (!opened.back().valid()) {
        corrupt("genesis staging anchor");
    }
    FileStat parentRecord = validateDirectory(opened.back().get(), policies[0], "genesis staging anchor");
    std::vector<Link> links;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& component = components[i];
        // Both branches run before openat, because a slash would cross several levels in one call,
        // ".." would climb back up, and an embedded null would cut the name short.
        if (strictComponents) {
            TrustedStoreDisk::validatePathComponent(component, "genesis staging ancestry", 255);
        } else if (component.empty() || component == "." || component == ".." || component.size() > 255 ||
                   component.find('/') != std::string::npos || component.find('\0') != std::string::npos) {
            throw TrustedViewStoreError::invalidInput("genesis staging ancestry");
        }
        const int parent = opened.back().get();
        UniqueFd child(::openat(parent, component.c_str(), kStagingAnchorDirectoryFlags));
        if (!child.valid()) {
            corrupt("genesis staging ancestry");
        }
        const FileStat childRecord = validateDirectory(child.get(), policies[i + 1], "genesis staging ancestry");
        FileStat named;
        // Looks the name up again after the open and requires it to lead to the same directory,
        // which catches a rename or replacement between the two calls.
        if (platform::files::statAt(parent, component.c_str(), named) != 0 || !sameDirectory(named, childRecord)) {
            corrupt("genesis staging rebound");
        }
        links.push_back(Link{parent, child.get(), component, parentRecord, childRecord, policies[i], policies[i + 1]});
        opened.push_back(std::move(child));
        parentRecord = childRecord;
    }
    // Until this point a throw closes every opened descriptor through UniqueFd. Releasing any
    // earlier would leak them when a later component fails.
    for (auto& fd : opened) {
        fd.release();  // the authority owns them from here on
    }
    const Policy& last = policies.back();
    return std::unique_ptr<TrustedGenesisStagingDescriptorAuthority>(
        new TrustedGenesisStagingDescriptorAuthority(last.owner, last.group, std::move(links)));
}

std::unique_ptr<TrustedGenesisStagingDescriptorAuthority> TrustedGenesisStagingDescriptorAuthority::production(
    const std::filesystem::path& systemRoot) {
    const std::vector<std::string> components = {"Library", "Application Support", "Quillbank",
                                                 "Trusted", "v2",                  "migration-staging"};
    const auto table = TrustedProductionHierarchy::policies(components);
    if (!table) {
        corrupt("genesis staging policy");
    }
    std::vector<Policy> policies;
    const auto root = TrustedProductionHierarchy::rootDirectoryPolicy();
    // The root's policy goes in first because walk reads entry 0 as the anchor's; the table's
    // policies follow in component order.
    policies.push_back(Policy{root.owner, root.group, root.permissions, root.flags});
    for (const auto& p : *table) {
        policies.push_back(Policy{p.owner, p.group, p.permissions, p.flags});
    }
    // The fixed production names (one holds a space) are proven by the table
    // itself; the short path-component alphabet is for caller-chosen names.
    return walk(systemRoot, components, policies, false);
}

std::unique_ptr<TrustedGenesisStagingDescriptorAuthority> TrustedGenesisStagingDescriptorAuthority::test(
    const std::filesystem::path& rootURL, std::uint32_t expectedOwner) {
    const auto group = platform::files::primaryGroupOf(expectedOwner);
    if (!group) {
        corrupt("genesis staging account");
    }
    const std::filesystem::path root = TrustedStoreDisk::resolveTestSeamRoot(rootURL);
    const Policy policy{expectedOwner, *group, 0700, 0};
    // The parent serves as the anchor, so the root's own name is checked as well: for a root /a/b
    // the anchor is /a and the single component is b.
    return walk(root.parent_path(), {root.filename().string()}, {policy, policy}, true);
}

// Repeats the policy checks, then compares with the records from the walk. The name must still
// lead to the child as it is now, so a directory moved away and replaced under its old name is
// refused even though the held descriptor remains valid.
void TrustedGenesisStagingDescriptorAuthority::revalidate() const {
    for (const auto& link : links_) {
        const FileStat parentNow = validateDirectory(link.parentFD, link.parentPolicy, "genesis staging ancestry");
        const FileStat childNow = validateDirectory(link.childFD, link.childPolicy, "genesis staging ancestry");
        FileStat named;
        if (!sameDirectory(parentNow, link.parent) || !sameDirectory(childNow, link.child) ||
            platform::files::statAt(link.parentFD, link.name.c_str(), named) != 0 ||
            !sameDirectory(named, childNow)) {
            corrupt("changed genesis staging ancestry");
        }
    }
}

int TrustedGenesisStagingDescriptorAuthority::rootDescriptor() const {
    revalidate();
    // walk refuses an empty component list, so a chain it built has at least one link; the check
    // keeps back() from being called on an empty vector.
    if (links_.empty()) {
        corrupt("genesis staging root");
    }
    return links_.back().childFD;
}

}  // namespace orvel::trusted_core
