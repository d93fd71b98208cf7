/*
 * Reads the installed-state receipt through a chain of open directories and returns its projection
 * only if nothing moved or changed meanwhile. The directories are opened one below the other and
 * their state recorded; the receipt is then opened relative to the last one and read into a
 * snapshot. Parsing works on that snapshot, while the chain, the file and its name are compared
 * with the recorded state again at several points up to the return. The descriptors stay open
 * throughout, since those comparisons need them, and are closed together when the read ends.
 */
#include "orvel-trusted-core/TrustedRootDaemonInstalledReceiptReader.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "orvel-trusted-core/TrustedRootDaemonInstalledReceiptValidator.hpp"

namespace orvel::orvel_trusted_core {

namespace {

using platform::files::FileStat;
using trusted_core::TrustedProductionDirectoryPolicy;
using trusted_durability::TrustedDescriptorBoundRead;
using trusted_durability::TrustedDescriptorBoundReadError;
using trusted_durability::TrustedDescriptorBoundReadSnapshot;
using Reader = TrustedRootDaemonInstalledReceiptReader;
using Seam = TrustedRootDaemonReceiptReadSeam;

// O_NOFOLLOW covers only the last component of a path, which is why the directories are opened by
// single names wherever the whole chain matters. O_DIRECTORY refuses anything that is not a
// directory.
constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// Non-blocking and without a controlling terminal, so that a FIFO or a device
// planted under the receipt's name is refused by the leaf check instead of
// blocking the start-up in open.
constexpr int kReceiptFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

[[noreturn]] void refuseRead() { throw TrustedRootDaemonBuildReceiptError::invalid(); }

// One opened directory and the state it must keep. The first entry of a chain has no parentFD and
// no name, so only its descriptor is rechecked; an entry without a policy is not held to an owner,
// group or mode.
struct AncestryEntry {
    std::optional<int> parentFD;
    int descriptor = -1;
    std::optional<std::string> name;
    // Captured right after opening; validateAncestry compares later states with this one and never
    // renews it.
    FileStat identity;
    std::optional<TrustedProductionDirectoryPolicy> policy;
};

// Every descriptor one read opened. Closed when the read ends, however it
// ends: the receipt first, then the directories from the last opened to the
// first.
struct OpenDescriptors {
    // This list owns the descriptors and entries only refers to them. A descriptor is added here
    // before its directory is checked, so that a refusal still closes it.
    std::vector<int> ancestry;
    std::vector<AncestryEntry> entries;
    int receipt = -1;

    OpenDescriptors() = default;
    // A copy would close the same descriptors a second time.
    OpenDescriptors(const OpenDescriptors&) = delete;
    OpenDescriptors& operator=(const OpenDescriptors&) = delete;
    ~OpenDescriptors() {
        if (receipt >= 0) ::close(receipt);
        for (auto it = ancestry.rbegin(); it != ancestry.rend(); ++it) ::close(*it);
    }
    // The last directory opened is the one that holds the receipt. Needs a finished chain, as
    // back() on an empty vector is undefined.
    int installRoot() const { return ancestry.back(); }
};

FileStat statOf(int descriptor) {
    FileStat status;
    if (platform::files::statDescriptor(descriptor, status) != 0) refuseRead();
    return status;
}

// Exact equality, not a minimum: a mode stricter than the policy fails too. Flags that could not
// be determined count as a mismatch.
bool meets(const FileStat& status, const TrustedProductionDirectoryPolicy& policy) {
    return status.owner == policy.owner && status.group == policy.group &&
           status.permissions() == policy.permissions && status.flags.has_value() && *status.flags == policy.flags;
}

// No ACL beyond the mode bits (a file system without ACLs has none), and no
// extended attribute but the one the system attaches by itself.
void validateMetadata(int descriptor) {
    // Cleared because the result alone does not tell the absence of an ACL from a failed lookup. A
    // result of zero or more refuses, ENOENT and ENOTSUP pass as having none, and any other error,
    // such as EIO, refuses.
    errno = 0;
    if (platform::files::extendedAclEntries(descriptor) >= 0) refuseRead();
    if (errno != ENOENT && errno != ENOTSUP) refuseRead();
    try {
        trusted_durability::TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(descriptor);
    } catch (...) {
        refuseRead();
    }
}

// Used at opening and again at each revalidation. A link count of zero means the directory was
// removed while still open. Without a policy the type and metadata checks still apply.
FileStat checkedDirectory(int descriptor, const std::optional<TrustedProductionDirectoryPolicy>& policy) {
    const FileStat status = statOf(descriptor);
    if (!status.isDirectory() || status.linkCount == 0) refuseRead();
    if (policy && !meets(status, *policy)) refuseRead();
    validateMetadata(descriptor);
    return status;
}

// Resolves one name relative to an open directory, so a symbolic link in that place refuses and a
// later change higher up the path cannot redirect the lookup.
int openChild(int parent, const std::string& name) {
    const int child = ::openat(parent, name.c_str(), kDirectoryFlags);
    if (child < 0) refuseRead();
    return child;
}

void openProductionAncestry(OpenDescriptors& open, const TrustedRootDaemonReceiptReaderConfiguration& configuration,
                            const TrustedRootDaemonMachine& machine) {
    std::vector<std::string> components;
    // Iterating over an absolute path yields "/" first. It is dropped because the root is opened
    // from the machine's systemRoot: "/a/b" leaves "a" and "b".
    for (const auto& component : configuration.rootURL()) {
        if (component != "/") components.push_back(component.string());
    }
    const auto policies = trusted_core::TrustedProductionHierarchy::anchoredPolicies(components);
    // One policy for the root and one for each component, so "/a/b" needs three. The loop below
    // indexes policies by i + 1 and relies on this check.
    if (!policies || policies->size() != components.size() + 1) refuseRead();
    const int root = ::open(machine.systemRoot.c_str(), kDirectoryFlags);
    if (root < 0) refuseRead();
    open.ancestry.push_back(root);
    open.entries.push_back({std::nullopt, root, std::nullopt, checkedDirectory(root, policies->front()),
                            policies->front()});
    for (std::size_t i = 0; i < components.size(); ++i) {
        const int parent = open.ancestry.back();
        const int child = openChild(parent, components[i]);
        open.ancestry.push_back(child);
        const auto& policy = (*policies)[i + 1];
        open.entries.push_back({parent, child, components[i], checkedDirectory(child, policy), policy});
    }
}

// The chain outside the production root has two entries, the parent directory and the root itself.
// The parent is opened by its full path and carries no policy; the root must have the configured
// owner and group, mode 0700 and no flags.
void openLocalAncestry(OpenDescriptors& open, const TrustedRootDaemonReceiptReaderConfiguration& configuration) {
    const auto& rootURL = configuration.rootURL();
    if (!rootURL.is_absolute() || !rootURL.has_filename() || !rootURL.has_relative_path()) refuseRead();
    const std::string last = rootURL.filename().string();
    // Either name would open the parent itself or a directory above it, not a child of the parent.
    if (last == "." || last == "..") refuseRead();
    const int parent = ::open(rootURL.parent_path().c_str(), kDirectoryFlags);
    if (parent < 0) refuseRead();
    open.ancestry.push_back(parent);
    const int root = openChild(parent, last);
    open.ancestry.push_back(root);
    const TrustedProductionDirectoryPolicy policy{configuration.expectedOwnerID(), configuration.expectedGroupID(),
                                                  0700, 0};
    open.entries.push_back({std::nullopt, parent, std::nullopt, checkedDirectory(parent, std::nullopt), std::nullopt});
    open.entries.push_back({parent, root, last, checkedDirectory(root, policy), policy});
}

// Checks two things for each directory: that the open descriptor still has its captured metadata,
// and that the name in the parent still leads to it. The second catches a directory moved aside
// and replaced, where the old descriptor could look unchanged.
void validateAncestry(const OpenDescriptors& open) {
    for (const AncestryEntry& entry : open.entries) {
        const FileStat fresh = checkedDirectory(entry.descriptor, entry.policy);
        if (!TrustedDescriptorBoundRead::sameStableMetadata(entry.identity, fresh)) refuseRead();
        if (entry.parentFD && entry.name) {
            const FileStat again = statOf(entry.descriptor);
            FileStat named;
            if (platform::files::statAt(*entry.parentFD, entry.name->c_str(), named) != 0) refuseRead();
            if (again.device != entry.identity.device || again.inode != entry.identity.inode ||
                again.generation != entry.identity.generation) {
                refuseRead();
            }
            // A stat by name sees no generation; where it does, it must agree.
            if (named.device != again.device || named.inode != again.inode ||
                !platform::files::sameWhereKnown(named.generation, entry.identity.generation) ||
                !named.isDirectory()) {
                refuseRead();
            }
        }
    }
}

// Runs again on each revalidation, so the limits hold for the whole read. Exactly one link is
// accepted: zero means the file was deleted, and two or more mean it can also be reached under
// another name. An empty file refuses before any parsing.
FileStat validateReceiptLeaf(int descriptor, const TrustedRootDaemonReceiptReaderConfiguration& configuration) {
    const FileStat status = statOf(descriptor);
    if (!status.isRegular() || status.owner != configuration.expectedOwnerID() ||
        status.group != configuration.expectedGroupID() || status.permissions() != 0600 || status.linkCount != 1 ||
        !status.flags.has_value() || *status.flags != 0 || status.size < 1 ||
        status.size > Reader::maximumReceiptBytes) {
        refuseRead();
    }
    validateMetadata(descriptor);
    return status;
}

// Compares captured state, open descriptor and directory entry. A new file renamed over the
// receipt leaves the descriptor valid but changes the inode found by name, and is refused here.
void validateLeafBinding(int receipt, int installRoot, const FileStat& captured) {
    const FileStat opened = statOf(receipt);
    FileStat named;
    const std::string name(Reader::receiptFileName);
    if (platform::files::statAt(installRoot, name.c_str(), named) != 0) refuseRead();
    if (opened.device != captured.device || opened.inode != captured.inode ||
        opened.generation != captured.generation) {
        refuseRead();
    }
    if (named.device != opened.device || named.inode != opened.inode ||
        !platform::files::sameWhereKnown(named.generation, captured.generation) || !named.isRegular()) {
        refuseRead();
    }
}

// The effect at `seam`, then the chain, the file and its bytes again. The
// effect's own error and a revalidation's TrustedDescriptorBoundReadError
// leave as they are; every other failure is `invalid`.
void seam(const Seam& point, const TrustedRootDaemonReceiptReaderConfiguration& configuration,
          const OpenDescriptors& open, const TrustedDescriptorBoundReadSnapshot& snapshot) {
    // Runs first, so that anything the effect changes on disk is met by the checks after it.
    configuration.effect()(point);
    validateAncestry(open);
    TrustedDescriptorBoundRead::revalidate(
        open.receipt, snapshot, [&] { return validateReceiptLeaf(open.receipt, configuration); },
        [&](const FileStat& captured) { validateLeafBinding(open.receipt, open.installRoot(), captured); });
    // The file's revalidation takes time of its own, so the chain is checked on both sides of it.
    validateAncestry(open);
}

}  // namespace

// A descriptor seam without a phase is described as afterInitialValidation. The returns after the
// switches serve values outside the enumerators.
std::string TrustedRootDaemonReceiptReadSeam::description() const {
    switch (kind_) {
        case Kind::descriptor:
            switch (phase_.value_or(TrustedDescriptorReadPhase::afterInitialValidation)) {
                case TrustedDescriptorReadPhase::afterInitialValidation: return "descriptor(afterInitialValidation)";
                case TrustedDescriptorReadPhase::afterExactRead: return "descriptor(afterExactRead)";
                case TrustedDescriptorReadPhase::beforePrimitiveReturn: return "descriptor(beforePrimitiveReturn)";
            }
            return "descriptor";
        case Kind::beforeStrictParse: return "beforeStrictParse";
        case Kind::beforeProjection: return "beforeProjection";
        case Kind::beforeReturn: return "beforeReturn";
    }
    return "unknown";
}

TrustedRootDaemonReceiptReaderConfiguration::TrustedRootDaemonReceiptReaderConfiguration(
    const std::filesystem::path& rootURL, std::uint32_t expectedOwnerID, std::uint32_t expectedGroupID,
    bool requireProductionRoot, Effect effect)
    : rootURL_(rootURL.lexically_normal()),
      expectedOwnerID_(expectedOwnerID),
      expectedGroupID_(expectedGroupID),
      requireProductionRoot_(requireProductionRoot),
      effect_(effect ? std::move(effect) : Effect([](const TrustedRootDaemonReceiptReadSeam&) {})) {
    // Normalising "/a/./b/" gives "/a/b/", whose filename is empty; this reduces it to "/a/b".
    // Otherwise the comparison with productionRoot() would fail and the walk would meet an empty
    // last component. "/" has no relative path and stays as it is.
    if (!rootURL_.has_filename() && rootURL_.has_relative_path()) rootURL_ = rootURL_.parent_path();
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::filesystem::path& TrustedRootDaemonInstalledReceiptReader::productionRoot() {
    static const std::filesystem::path root = std::filesystem::path(trusted_core::TrustedProductionHierarchy::trustedPath()) /
                                              "install" / "v1";
    return root;
}

TrustedRootDaemonInstalledReceiptProjection TrustedRootDaemonInstalledReceiptReader::read(
    const TrustedRootDaemonReceiptReaderConfiguration& configuration, std::string_view team, std::string_view bundle,
    std::string_view destination, std::string_view prefix) {
    return read(configuration, TrustedRootDaemonMachine{}, team, bundle, destination, prefix);
}

TrustedRootDaemonInstalledReceiptProjection TrustedRootDaemonInstalledReceiptReader::read(
    const TrustedRootDaemonReceiptReaderConfiguration& configuration, const TrustedRootDaemonMachine& machine,
    std::string_view team, std::string_view bundle, std::string_view destination, std::string_view prefix) {
    // Decided before anything is opened. With the production root required, the path, both
    // expected IDs and the effective user must all match; otherwise the configuration's own root
    // and IDs apply.
    if (configuration.requireProductionRoot() &&
        (configuration.rootURL() != productionRoot() || configuration.expectedOwnerID() != 0 ||
         configuration.expectedGroupID() != 0 || machine.effectiveUser() != 0)) {
        refuseRead();
    }
    // Declared ahead of the opening steps, so that its destructor closes whatever was opened when
    // one of them throws.
    OpenDescriptors open;
    if (configuration.requireProductionRoot()) {
        openProductionAncestry(open, configuration, machine);
    } else {
        openLocalAncestry(open, configuration);
    }
    // The directories were checked one at a time while opening; this pass looks at the finished
    // chain before the receipt is opened.
    validateAncestry(open);

    const std::string name(receiptFileName);
    open.receipt = ::openat(open.installRoot(), name.c_str(), kReceiptFlags);
    if (open.receipt < 0) refuseRead();

    std::optional<TrustedDescriptorBoundReadSnapshot> snapshot;
    try {
        // The callbacks tie the read to this file: one checks the leaf, one checks that its name
        // still leads to it, and the last runs the effect and rechecks the chain at each phase.
        snapshot = TrustedDescriptorBoundRead::read(
            open.receipt, maximumReceiptBytes, receiptField, false,
            [&] { return validateReceiptLeaf(open.receipt, configuration); },
            [&](const FileStat& captured) { validateLeafBinding(open.receipt, open.installRoot(), captured); },
            [&](TrustedDescriptorReadPhase phase) {
                configuration.effect()(Seam::descriptor(phase));
                validateAncestry(open);
            });
    } catch (...) {
        // An error thrown by the effect during a descriptor phase ends here as invalid too, unlike
        // one from the seam before the parse or before the return, which lie outside the try
        // blocks.
        refuseRead();
    }

    seam(Seam::beforeStrictParse(), configuration, open, *snapshot);

    std::optional<TrustedRootDaemonInstalledReceiptProjection> projection;
    try {
        // Works on the snapshot's bytes, not on the file, so what is parsed is what was read. The
        // callback runs inside this try block, so its errors become invalid as well.
        projection = TrustedRootDaemonInstalledReceiptValidator::validate(
            snapshot->bytes(), team, bundle, destination, prefix,
            [&] { seam(Seam::beforeProjection(), configuration, open, *snapshot); });
    } catch (...) {
        refuseRead();
    }

    // The last comparison comes after the projection is complete, so a result is handed out only
    // if the receipt and its chain still match the snapshot.
    seam(Seam::beforeReturn(), configuration, open, *snapshot);
    return *projection;
}

}  // namespace orvel::orvel_trusted_core
