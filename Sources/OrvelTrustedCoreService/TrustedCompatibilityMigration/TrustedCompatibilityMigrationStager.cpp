/*
 * Opens a staging root one directory at a time and hands the resulting chain of descriptors to a
 * staging authority. The logical path is first split into components and each directory gets a
 * policy; the walk then opens a child relative to its parent, proves it and checks that its name
 * still leads to it. Descriptors belong to a local holder until the authority has been built, so a
 * throw on the way closes them. Findings about the tree become stagingCorrupt, while failed system
 * calls carry their errno.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationStager.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationError.hpp"
#include "Platform/Files/FileSystemCalls.hpp"

namespace orvel::trusted_core_service {

namespace {

using StagingPolicy = TrustedCompatibilityStagingAuthority::DirectoryPolicy;
using StagingError = TrustedCompatibilityMigrationError;

[[noreturn]] void stagingCorrupt() { throw StagingError::of(StagingError::Case::stagingCorrupt); }

// The components of an absolute logical path; stagingCorrupt for a relative
// path, an empty, "." or ".." component or a NUL.
std::vector<std::string> stagingComponents(const std::filesystem::path& rootURL) {
    const std::string text = rootURL.string();
    // A lone "/" has no component to open and is refused by the size test. A NUL would cut the
    // name short once it is passed on as a C string.
    if (text.size() < 2 || text.front() != '/' || text.find('\0') != std::string::npos) stagingCorrupt();
    std::vector<std::string> components;
    std::size_t start = 1;
    // The bound includes `text.size()` so that a trailing slash is seen: for "/a/" the second
    // round starts at 3, the length, and yields an empty piece, which is refused. "/a/b" gives "a"
    // and "b".
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::string piece = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") stagingCorrupt();
        components.push_back(piece);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return components;
}

// Descriptors opened so far; closed unless handed on.
struct OpenedStagingDescriptors {
    std::vector<int> fds;
    // Closes children before their parents. In the throws below, errno is read to build the error
    // before unwinding gets here, so these closes can't change the reported value.
    ~OpenedStagingDescriptors() {
        for (auto fd = fds.rbegin(); fd != fds.rend(); ++fd) (void)::close(*fd);
    }
};

// Checks the open descriptor rather than a path, so the answer is about the very directory that
// later steps use. Returns the status for the link records.
platform::files::FileStat provenStagingDirectory(int fd, const StagingPolicy& policy) {
    platform::files::FileStat status;
    if (platform::files::statDescriptor(fd, status) != 0) throw StagingError::ioFailure(errno);
    // Flags the platform doesn't report count as none, and bits outside the mask are ignored. The
    // rest must equal the policy exactly, so an extra flag is refused just as a missing one is.
    const std::uint32_t flags = status.flags.value_or(0) & platform::files::kMeaningfulInodeFlags;
    if (!status.isDirectory() || status.owner != policy.owner || status.group != policy.group ||
        status.permissions() != policy.permissions || flags != policy.flags) {
        stagingCorrupt();
    }
    // Any count means that an extended ACL is present, even a count of zero. A negative result
    // leaves the reason in errno.
    if (platform::files::extendedAclEntries(fd) >= 0) stagingCorrupt();
    // These three codes are accepted as having no ACL; with any other the question stays open, so
    // the directory is not accepted.
    if (errno != ENOENT && errno != ENOTSUP && errno != ENODATA) throw StagingError::ioFailure(errno);
    return status;
}

int openStagingChild(int parent, const std::string& name) {
    // O_NOFOLLOW guards just the last component of a path, which is why one name is opened at a
    // time.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) stagingCorrupt();
        throw StagingError::ioFailure(errno);
    }
    return fd;
}

std::shared_ptr<const TrustedCompatibilityStagingAuthority> openStagingAuthority(
    const std::filesystem::path& systemRoot, const std::filesystem::path& rootURL, std::uint32_t expectedOwner,
    bool productionBoundary, TrustedCompatibilityDirectorySync directorySync) {
    const auto components = stagingComponents(rootURL);
    // Entry 0 is for the system root and entry i + 1 for component i; "/a/b" needs three entries.
    std::vector<StagingPolicy> policies;
    std::uint32_t expectedGroup = 0;
    if (productionBoundary) {
        const auto production = trusted_core::TrustedProductionHierarchy::anchoredPolicies(components);
        if (!production) stagingCorrupt();
        for (const auto& p : *production) policies.push_back({p.owner, p.group, p.permissions, p.flags});
        // The last policy belongs to the staging root itself, so its group becomes the authority's
        // expected group.
        expectedGroup = policies.back().group;
    } else {
        const auto group = platform::files::primaryGroupOf(expectedOwner);
        if (!group) stagingCorrupt();
        expectedGroup = *group;
        policies.assign(components.size() + 1, StagingPolicy{expectedOwner, expectedGroup, 0700, 0});
    }

    OpenedStagingDescriptors opened;
    const int anchor = ::open(systemRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (anchor < 0) {
        if (errno == ELOOP || errno == ENOTDIR) stagingCorrupt();
        throw StagingError::ioFailure(errno);
    }
    opened.fds.push_back(anchor);
    auto parentStatus = provenStagingDirectory(anchor, policies[0]);

    std::vector<TrustedCompatibilityStagingAuthority::Link> links;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const int parent = opened.fds.back();
        const int child = openStagingChild(parent, components[i]);
        opened.fds.push_back(child);
        const auto childStatus = provenStagingDirectory(child, policies[i + 1]);
        // The name must still lead to the directory just opened.
        platform::files::FileStat named;
        if (platform::files::statAt(parent, components[i].c_str(), named) != 0) throw StagingError::ioFailure(errno);
        // An inode number is unique only within its device, so both must match. A difference means
        // the name was pointed at another directory after the open.
        if (named.device != childStatus.device || named.inode != childStatus.inode) stagingCorrupt();
        // Each link repeats the child of the one before as its parent, so adjacent links share a
        // descriptor number and a status.
        links.push_back({parent, child, components[i], parentStatus, childStatus, policies[i], policies[i + 1]});
        parentStatus = childStatus;
    }
    auto authority = std::make_shared<const TrustedCompatibilityStagingAuthority>(
        rootURL, expectedOwner, expectedGroup, std::move(links), std::move(directorySync));
    // Emptying the list closes nothing. It must follow the construction: earlier, a throw would
    // leave descriptors open; without it, the holder would close those the authority uses.
    opened.fds.clear();  // the authority owns them now
    return authority;
}

}  // namespace

// The inventory bound and the fault injector are just stored here, neither checked nor called.
TrustedCompatibilityMigrationStager::TrustedCompatibilityMigrationStager(
    const std::filesystem::path& systemRoot, const std::filesystem::path& rootURL, std::uint32_t expectedOwner,
    bool productionBoundary, std::optional<TrustedCompatibilityDirectorySync> stagingDirectorySync,
    std::int64_t maximumCanonicalSourceInventoryBytesForTesting,
    std::optional<TrustedCompatibilityMigrationStagerFaultInjector> faultInjector)
    : expectedOwner_(expectedOwner),
      maximumCanonicalSourceInventoryBytes_(maximumCanonicalSourceInventoryBytesForTesting),
      faultInjector_(std::move(faultInjector)) {
    TrustedCompatibilityDirectorySync sync = stagingDirectorySync ? std::move(*stagingDirectorySync)
                                                                  : TrustedCompatibilityDirectorySync([](std::int32_t fd) {
                                                                        if (platform::files::fullSync(fd) != 0) {
                                                                            throw StagingError::ioFailure(errno);
                                                                        }
                                                                    });
    authority_ = openStagingAuthority(systemRoot, rootURL, expectedOwner, productionBoundary, std::move(sync));
}

}  // namespace orvel::trusted_core_service
