/*
 * Builds a store object over its root directory and brings the directory tree into a proven state
 * before the object can be used. The production factories first turn a checkout ID into a
 * configuration, proving the directories above the root on the way; the canonical vector
 * constructor makes a simpler one with a fixed clock. Both end in the constructor that takes a
 * configuration, which fills the members in order of dependence. It then runs openLocked under the
 * exclusive store lock, where directories, identity, lease ledger and root inventory are created
 * or checked.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/LeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ListedOverlayDirectories.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/OpenTimeRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedRecordMemo.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedDurability/TrustedDurableProtectedCreate.hpp"
#include "OrvelTrustedDurability/TrustedImmutableFilePublication.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using internal::StoreIdentity;
using platform::files::PosixError;
using platform::files::UniqueFd;
using trusted_durability::TrustedDurableProtectedCreate;
using trusted_durability::TrustedImmutableFilePublication;
using trusted_durability::TrustedImmutableFilePublicationError;

namespace fs = std::filesystem;

namespace {

using store_files::kDirectoryPermissions;
constexpr std::int64_t kCheckoutIDCharacters = 128;
// The most bytes that are read of an existing identity file.
constexpr std::int64_t kIdentityBytes = 4096;
constexpr const char* kIdentityName = "identity.json";
// Shared by the two places that check the ID, so that both refuse it under the same name.
constexpr const char* kCheckoutIDField = "checkout id";

// These lists serve twice: they are handed to the ancestor chain check, and comparing a layout
// with them decides which production boundary flag is set.
const std::vector<std::string> kTrustedCoreComponents{"Library", "Application Support", "Quillbank", "TrustedCore"};
const std::vector<std::string> kV2ProjectionComponents{"Library", "Application Support", "Quillbank",
                                                       "Trusted", "v2",                  "projection"};

[[noreturn]] void unsupportedStore() { throw TrustedViewStoreError::of(TrustedViewStoreError::Case::unsupportedStore); }

// A directory path without "." or ".." steps and without a trailing "/".
fs::path standardized(const fs::path& url) {
    // Works on the text alone and resolves no links. "/a/b/../c/" becomes "/a/c", and the size
    // test keeps "/" from turning into an empty path.
    std::string text = url.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return fs::path(text);
}

// Where the logical path `logical` ("/Library/...") lies below `systemRoot`.
fs::path physicalPath(const fs::path& systemRoot, const fs::path& logical) {
    // The leading "/" has to go, because joining an absolute path would discard the system root.
    // With "/tmp/m" as system root, "/Library/x" becomes "/tmp/m/Library/x".
    return standardized(systemRoot / logical.relative_path());
}

// The inverse of physicalPath: below the system root "/tmp/m", "/tmp/m/Library/x" becomes
// "/Library/x" again. The physical path has to lie below the system root, or the relative part
// would begin with "..".
fs::path logicalPathBelow(const fs::path& systemRoot, const fs::path& physical) {
    return fs::path("/") / standardized(physical).lexically_relative(standardized(systemRoot));
}

// The time is cut to whole seconds before it is scaled, so the result is a multiple of 1000:
// 12.987 seconds gives 12000, not 12987.
std::int64_t wallClockMilliseconds() {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return static_cast<std::int64_t>(seconds.time_since_epoch().count()) * 1000;
}

// Creates the store root below its already proven base when it is missing:
// mode 0700, owned by the effective user and group, flushed with its parent.
// A root that exists, whatever it is, is left to the ancestor chain's check,
// which refuses one outside the policy as unsupported without changing it.
void createMissingStoreRoot(const fs::path& physicalRoot, const TrustedDurabilityBarrier& barrier) {
    const auto group = TrustedStoreDisk::runningUserGroup();
    if (!group) {
        throw TrustedViewStoreError::corruptStore("protected account");
    }
    // The parent is held by descriptor, so the look for the root and its creation happen in the
    // same directory even if the path is changed in between. O_NOFOLLOW refuses a parent that is
    // itself a link.
    UniqueFd base(::open(physicalRoot.parent_path().c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) {
        unsupportedStore();
    }
    platform::files::FileStat existing;
    errno = 0;
    // Only a definite ENOENT leads to creation. Any other failure returns like an existing root
    // does, and leaves the verdict to the chain check that the caller runs next.
    if (platform::files::statAt(base.get(), physicalRoot.filename().c_str(), existing) == 0 || errno != ENOENT) {
        return;
    }
    // Held only so that the descriptor of the new directory is closed on return.
    UniqueFd created(TrustedDurableProtectedCreate::directory(base.get(), physicalRoot.filename().string(),
                                                              ::geteuid(), *group, kDirectoryPermissions, 0, barrier,
                                                              {}, {}, {}));
}

// What differs between the two production stores. The components are held by reference, so they
// must outlive the layout; both callers pass constants of this file.
struct ProductionLayout {
    std::string_view base;
    const std::vector<std::string>& components;
    bool createsRootItself;
    std::optional<fs::path> genesisStagingRoot;
};

// Runs its checks from the cheapest to those that touch the disk, so a wrong user, limit or
// checkout ID is refused before any directory is looked at or created.
TrustedProtectedViewStore::Configuration productionConfiguration(const std::string& checkoutID,
                                                                 const TrustedViewStoreLimits& limits,
                                                                 const TrustedProtectedViewStore::ProductionMachine&
                                                                     machine,
                                                                 const ProductionLayout& layout) {
    // The machine may supply its own user ID, otherwise the process's effective one counts. Either
    // way only user 0 gets further.
    const auto effectiveUser = machine.effectiveUserID ? machine.effectiveUserID() : ::geteuid();
    if (effectiveUser != 0) {
        unsupportedStore();
    }
    // The limit has to equal the fixed value; a smaller one is refused as well.
    if (limits.maximumObjectBytes != TrustedViewStoreLimits::fixedD3MaximumObjectBytes) {
        throw TrustedViewStoreError::invalidInput("production D3 object limit");
    }
    // Has to precede the path building below, where the ID becomes the last component of the root.
    TrustedStoreDisk::validatePathComponent(checkoutID, kCheckoutIDField, kCheckoutIDCharacters);

    const fs::path base(layout.base);
    // The chain is proven twice on purpose. The base has to be proven before a root is created in
    // it, and the second pass, which reaches down to the root, covers that root whether it was
    // just created or already there.
    TrustedStoreDisk::ensureFixedProductionAncestorChain(machine.systemRoot, base, layout.components,
                                                         machine.durabilityBarrier);
    const fs::path logicalRoot = base / checkoutID;
    const fs::path physicalRoot = physicalPath(machine.systemRoot, logicalRoot);
    if (layout.createsRootItself) {
        createMissingStoreRoot(physicalRoot, machine.durabilityBarrier);
    }
    TrustedStoreDisk::ensureFixedProductionAncestorChain(machine.systemRoot, logicalRoot, layout.components,
                                                         machine.durabilityBarrier);

    TrustedProtectedViewStore::Configuration configuration;
    configuration.root = physicalRoot;
    configuration.checkoutID = checkoutID;
    configuration.limits = limits;
    configuration.genesisStagingRoot = layout.genesisStagingRoot;
    // The vectors are compared by content, so each of the two layouts sets exactly one of these
    // flags. The constructor reads them to choose the production path and its components.
    configuration.productionBoundary = layout.components == kTrustedCoreComponents;
    configuration.productionV2ProjectionBoundary = layout.components == kV2ProjectionComponents;
    configuration.systemRoot = machine.systemRoot;
    configuration.durabilityBarrier = machine.durabilityBarrier;
    return configuration;
}

// The fixed clock and the canonical limits make a store built this way independent of the time at
// which it runs.
TrustedProtectedViewStore::Configuration canonicalVectorConfiguration(const fs::path& root,
                                                                      const std::string& checkoutID) {
    TrustedProtectedViewStore::Configuration configuration;
    configuration.root = root;
    configuration.checkoutID = checkoutID;
    configuration.limits = TrustedViewStoreLimits::canonicalVector();
    configuration.now = [] { return TrustedProtectedViewStore::canonicalVectorMilliseconds; };
    return configuration;
}

}  // namespace

// --- Layout ------------------------------------------------------------------

const std::vector<std::string>& TrustedProtectedViewStore::storeDirectories() {
    // Parents stand before their children, as "transactions" does before "transactions/pending",
    // because ensureStoreDirectories creates them in this order. A new top-level directory also
    // belongs in requiredRootEntries, or the inventory check refuses the store.
    static const std::vector<std::string> names{
        "objects",      "content-chunks-v2",    "content-manifests-v2", "generations",   "overlays",
        "routes",       "views",                "transactions",         "transactions/pending",
        "leases",       "leases/active",        "leases/released",      "write-assemblies",
    };
    return names;
}

const std::vector<std::string>& TrustedProtectedViewStore::requiredRootEntries() {
    // Holds only names directly in the root, so nested ones such as "leases/active" are left out.
    // The identity file can be required because opening writes it before the inventory is checked.
    static const std::vector<std::string> names{
        "generations", "content-chunks-v2", "content-manifests-v2", "identity.json", "leases",          "objects",
        "overlays",    "routes",            "transactions",         "views",         "write-assemblies",
    };
    return names;
}

const std::vector<std::string>& TrustedProtectedViewStore::optionalRootEntries() {
    // Names that may be absent without harm: the published pointer, for example, does not exist
    // until a first publication.
    static const std::vector<std::string> names{
        "genesis-import-acknowledgement.json", "genesis-import-binding.json", "genesis-import-claim.json",
        "published-view.json",                 "store.lock",
    };
    return names;
}

// --- Construction ----------------------------------------------------------------

TrustedProtectedViewStore TrustedProtectedViewStore::production(const std::string& checkoutID,
                                                                const TrustedViewStoreLimits& limits) {
    return production(checkoutID, limits, ProductionMachine());
}

TrustedProtectedViewStore TrustedProtectedViewStore::productionV2Projection(const std::string& checkoutID,
                                                                            const TrustedViewStoreLimits& limits) {
    return productionV2Projection(checkoutID, limits, ProductionMachine());
}

TrustedProtectedViewStore TrustedProtectedViewStore::production(const std::string& checkoutID,
                                                                const TrustedViewStoreLimits& limits,
                                                                const ProductionMachine& machine) {
    // This layout has its root created when missing and names no genesis staging root, so that
    // member stays unset for such a store.
    return TrustedProtectedViewStore(
        productionConfiguration(checkoutID, limits, machine, {productionBasePath, kTrustedCoreComponents, true, {}}));
}

TrustedProtectedViewStore TrustedProtectedViewStore::productionV2Projection(const std::string& checkoutID,
                                                                            const TrustedViewStoreLimits& limits,
                                                                            const ProductionMachine& machine) {
    // The staging path is moved below the machine's system root like the store itself, so that a
    // substitute root holds both.
    const fs::path staging = physicalPath(machine.systemRoot, fs::path(productionGenesisStagingPath));
    // The false skips the separate root creation; here the root is left to the ancestor chain
    // calls.
    return TrustedProtectedViewStore(productionConfiguration(
        checkoutID, limits, machine, {productionV2ProjectionBasePath, kV2ProjectionComponents, false, staging}));
}

TrustedProtectedViewStore::TrustedProtectedViewStore(const fs::path& canonicalVectorRoot, const std::string& checkoutID)
    : TrustedProtectedViewStore(canonicalVectorConfiguration(canonicalVectorRoot, checkoutID)) {}

TrustedProtectedViewStore::~TrustedProtectedViewStore() = default;

TrustedProtectedViewStore::TrustedProtectedViewStore(Configuration configuration)
    : durabilityBarrier_(configuration.durabilityBarrier) {
    // Repeated from the production path, because a configuration can also reach this constructor
    // without passing through it.
    TrustedStoreDisk::validatePathComponent(configuration.checkoutID, kCheckoutIDField, kCheckoutIDCharacters);
    configuration.limits.validate();

    const bool productionChain = configuration.productionBoundary || configuration.productionV2ProjectionBoundary;
    fs::path root;
    std::optional<fs::path> genesisStagingRoot = configuration.genesisStagingRoot;
    if (productionChain) {
        // A production root is only tidied as text. Other roots are resolved first.
        root = standardized(configuration.root);
    } else {
        root = standardized(TrustedStoreDisk::resolveTestSeamRoot(configuration.root));
        if (!genesisStagingRoot) {
            // Without a configured staging root, it becomes a sibling of the store: the root
            // "/tmp/x/store" gives "/tmp/x/staging".
            genesisStagingRoot = root.parent_path() / "staging";
        }
    }
    try {
        // A trial opening whose descriptor is closed at once. Whatever goes wrong, the caller sees
        // the single error unsupportedStore.
        UniqueFd opened(TrustedStoreDisk::openDirectory(root));
    } catch (...) {
        unsupportedStore();
    }
    if (productionChain) {
        const auto& components =
            configuration.productionBoundary ? kTrustedCoreComponents : kV2ProjectionComponents;
        // The chain check takes the path as seen from the system root, so the physical root is
        // converted back first. This runs even when productionConfiguration has just done the
        // same, since the constructor trusts no earlier check.
        TrustedStoreDisk::ensureFixedProductionAncestorChain(configuration.systemRoot,
                                                             logicalPathBelow(configuration.systemRoot, root),
                                                             components, configuration.durabilityBarrier);
    }

    // Has to be set before the next two lines, because storeLockURL builds its path from this
    // member.
    root_ = root;
    storeLockDirectory_ = storeLockURL().parent_path();
    storeLockName_ = storeLockURL().filename().string();
    checkoutID_ = configuration.checkoutID;
    authoritativeRootLogicalID_ = TrustedAuthorityIdentity::rootLogicalID(checkoutID_);
    limits_ = configuration.limits;
    // One full tree's worth of generation nodes is remembered between calls.
    verifiedRecordMemo_ = std::make_shared<VerifiedRecordMemo>(
        static_cast<std::size_t>(std::max<std::int64_t>(limits_.maximumGenerationEntries, 1)));
    // These memos are created before openLocked runs, since the opening already uses the store's
    // own methods.
    verifiedStoreObjects_ = std::make_shared<TrustedVerifiedStoreObjects>();
    listedOverlayDirectories_ = std::make_shared<ListedOverlayDirectories>();
    preflightedContentFiles_ = std::make_shared<TrustedPreflightedContentFiles>();
    // Hooks that are not configured become functions that do nothing, so the code can call them
    // without testing for an empty one.
    faultInjector_ = configuration.faultInjector ? std::move(configuration.faultInjector)
                                                 : FaultInjector([](TrustedViewStoreFailpoint) {});
    now_ = configuration.now ? std::move(configuration.now) : Clock(wallClockMilliseconds);
    requiresExplicitNodeMetadata_ = true;
    if (configuration.streamingFullSync) {
        streamingFullSync_ = std::move(configuration.streamingFullSync);
    } else {
        // Turns the barrier's exceptions into a return code: 0 for success, the error's own code
        // for a PosixError, EIO for anything else. It captures a copy of the barrier and not the
        // store, so it does not depend on where the store object lives.
        streamingFullSync_ = [barrier = durabilityBarrier_](std::int32_t descriptor) -> std::int32_t {
            try {
                barrier.synchronize(descriptor);
                return 0;
            } catch (const PosixError& error) {
                return error.code();
            } catch (...) {
                return EIO;
            }
        };
    }
    // The default fallback reports ENOTSUP, so without a configured one a failed full sync is
    // never passed off as a success.
    streamingFallbackSync_ = configuration.streamingFallbackSync
                                 ? std::move(configuration.streamingFallbackSync)
                                 : StreamingSync([](std::int32_t) -> std::int32_t { return ENOTSUP; });
    streamingBeforeLink_ = configuration.streamingBeforeLink ? std::move(configuration.streamingBeforeLink)
                                                             : StreamingBeforeLink([] {});
    systemRoot_ = configuration.systemRoot;
    ContentBufferObserver observer = configuration.contentBufferObserver
                                         ? std::move(configuration.contentBufferObserver)
                                         : ContentBufferObserver([](const std::string&, std::int64_t) {});
    // Has to follow the setting of the fault injector, which it is given. It takes the largest
    // size the content authority supports and not the store's own limit, so the store's methods
    // have to check limits_.maximumObjectBytes themselves, as verifyProjectionObject does.
    contentAuthority_ = std::make_shared<TrustedChunkedContentAuthority>(
        root_ / "content-chunks-v2", root_ / "content-manifests-v2",
        TrustedChunkedContentAuthority::largestMaximumObjectBytes, faultInjector_,
        std::move(observer), durabilityBarrier_);
    contentProofs_ = std::make_shared<TrustedVerifiedContentMemo>();
    // Stays unset if neither the configuration nor the default above named one.
    if (genesisStagingRoot) {
        genesisStagingRoot_ = standardized(*genesisStagingRoot);
    }

    // The whole of opening runs under the exclusive store lock, so that no
    // other process sees or changes the tree while it is created and checked.
    withExclusiveStoreLock([this] { openLocked(); });
}

// --- Opening -------------------------------------------------------------------------

void TrustedProtectedViewStore::openLocked() {
    const LeaseRecords leases(*this);
    // The order of these steps matters. The directories must exist before anything is written or
    // listed in them, and temporaries are dealt with before the inventory, which refuses unknown
    // names. The identity comes before it too, because its file is a required entry. Leases are
    // reconciled last, once the rest has been accepted.
    ensureStoreDirectories();
    OpenTimeRecovery(*this).recoverAtomicTemporaryArtifacts(false);
    setProjectionSweepDue(ProjectionSweep::generations);
    initializeOrVerifyIdentity();
    leases.initializeOrVerifyLeaseLedger();
    validateRootInventory();
    // Only its refusal of an inconsistent import state matters here; every
    // genesis record present is proved, the binding's target view included.
    static_cast<void>(validatedGenesisImportIsPendingLocked(GenesisTargetCheck::withTargetView));
    leases.reconcileLeaseLedger();
}

void TrustedProtectedViewStore::ensureStoreDirectories() const {
    // Runs at every opening, so for an existing store these calls meet directories that are
    // already there.
    for (const auto& name : storeDirectories()) {
        TrustedStoreDisk::createDirectory(root_ / name, kDirectoryPermissions, durabilityBarrier_);
    }
}

void TrustedProtectedViewStore::initializeOrVerifyIdentity() const {
    const fs::path url = root_ / kIdentityName;
    // An existing identity is only compared and never rewritten. A store that belongs to another
    // checkout ID, or has another version or format, is refused as corrupt.
    if (TrustedStoreDisk::itemExists(url)) {
        const auto identity = TrustedStoreDisk::readCanonical<StoreIdentity>(url, kIdentityBytes, true);
        if (identity.version != StoreIdentity::schemaVersion || identity.checkoutID != checkoutID_ ||
            identity.format != storeFormat) {
            throw TrustedViewStoreError::corruptStore("store identity mismatch");
        }
        return;
    }
    // Only the checkout ID is filled in; the other fields keep the values the record type gives
    // them, which the comparison above expects at the next opening.
    StoreIdentity identity;
    identity.checkoutID = checkoutID_;
    const std::string bytes = TrustedCanonical::encode(identity);
    faultInjector_(TrustedViewStoreFailpoint::beforeImmutableWrite);
    TrustedStoreDisk::createDirectory(root_, kDirectoryPermissions, durabilityBarrier_);
    UniqueFd directory(TrustedStoreDisk::openDirectory(root_));
    try {
        // A collision found while publishing is reported as a corrupt store. Errors of other types
        // leave this method unchanged.
        TrustedImmutableFilePublication::renameNewOrRepairExact(platform::crypto::bytesOf(bytes), directory.get(),
                                                               kIdentityName, durabilityBarrier_, [] {});
    } catch (const TrustedImmutableFilePublicationError&) {
        throw TrustedViewStoreError::corruptStore("immutable identity collision");
    }
}

void TrustedProtectedViewStore::validateRootInventory() const {
    // With 11 required and 5 optional names, 16 are allowed and the listing is bounded at 17.
    const std::int64_t allowed =
        static_cast<std::int64_t>(requiredRootEntries().size() + optionalRootEntries().size());
    // One name more than allowed is listed and refused as unexpected; a
    // longer listing stops at the bound ("directory entries").
    const auto names = TrustedStoreDisk::directoryEntries(root_, allowed + 1, std::nullopt);
    const auto listed = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    const auto permitted = [](const std::string& name) {
        const auto& required = requiredRootEntries();
        const auto& optional = optionalRootEntries();
        return std::find(required.begin(), required.end(), name) != required.end() ||
               std::find(optional.begin(), optional.end(), name) != optional.end();
    };
    // Checks both directions: every required name is present, and every name present is on one of
    // the lists. A missing optional name passes, while one stray file in the root is enough to
    // refuse the store.
    if (!std::all_of(requiredRootEntries().begin(), requiredRootEntries().end(), listed) ||
        !std::all_of(names.begin(), names.end(), permitted)) {
        throw TrustedViewStoreError::corruptStore("unexpected store root inventory");
    }
}

}  // namespace orvel::trusted_core
