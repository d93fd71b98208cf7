/*
 * Lays out an installed trusted core below a chosen system root, so that a daemon, its peers or an
 * in-process authority can run against it. provision() is the full path: it builds the folder
 * hierarchy, installs the programs with their identity manifests, writes a receipt that carries
 * the installed daemon's hash, and then creates the view store and the authority store. The order
 * matters, because the receipt hashes the installed copy and the enrollment names the genesis view
 * already persisted. The steps share no state beyond the files on disk and the returned
 * installation, from which openAuthorityStore() and machine() work later.
 */
#include "TestSupport/TrustedCoreTestProvisioning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "OrvelTrustedCore/TrustedCoreServiceComposition.hpp"
#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreService/TrustedProductionProjectionAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityConfiguration.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Hex.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/System/HostPlatformVersion.hpp"
#include "TestSupport/InstalledReceiptTestSupport.hpp"
#include "TestSupport/TrustedCoreTestVolume.hpp"

namespace orvel::test_support {

namespace {

namespace fs = std::filesystem;
using trusted_core_service::TrustedUnifiedEnrollment;
using trusted_core_service::TrustedUnifiedPublishedView;
using trusted_ipc::TrustedXPC;

// The message ends with the text of errno as it stands on entry, so this is for failed system
// calls. Argument checks and std::filesystem errors throw their own exceptions, since they do not
// report through errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("test deployment: " + what + ": " + std::strerror(errno));
}

// The SHA-256 of the file's bytes.
platform::crypto::Bytes fileHash(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    platform::crypto::Sha256 hasher;
    std::array<char, 65536> buffer{};
    // A read that meets the end of the file sets the fail bit but still delivers bytes, so
    // gcount() decides what is hashed, not the stream state. A file of 70000 bytes gives 65536,
    // then 4464, and the loop ends. A file of exactly 65536 bytes needs a second read that gives
    // 0, which is skipped.
    while (in) {
        in.read(buffer.data(), buffer.size());
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n != 0) hasher.update(platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), n));
    }
    const auto digest = hasher.finalize();
    return platform::crypto::Bytes(digest.bytes.begin(), digest.bytes.end());
}

// Replaces the whole content of the file and leaves it owned by root with exactly `mode`. The
// parent folder must exist.
void writeOwned(const fs::path& path, const std::string& text, mode_t mode) {
    // A new file starts as 0600 and gets its wider mode only once the content is complete.
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the text
    // cannot land in the link's target.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write " + path.string());
    std::size_t written = 0;
    while (written < text.size()) {
        // write() may take fewer bytes than offered, so the loop goes on from the count written so
        // far. Empty text skips the loop and leaves an empty file.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            ::close(fd);
            fail("cannot write " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    // fchmod sets the mode exactly, whereas the mode given to open() is narrowed by the umask. All
    // three calls work on the open descriptor, so they reach the file just written even if the
    // path changes meanwhile.
    if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        ::close(fd);
        fail("cannot seal " + path.string());
    }
    ::close(fd);
}

// Makes `path` when missing, then gives it the owner, group and mode.
void directory(const fs::path& path, std::uint32_t owner, std::uint32_t group, mode_t mode) {
    // EEXIST is accepted so that a system root can be provisioned again. mkdir makes a single
    // level, so callers go from the top down.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make " + path.string());
    // The owner is settled before the mode is widened from 0700. An explicit chmod is needed
    // because the umask applies to mkdir and because an existing folder may have another mode.
    if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), mode) != 0) {
        fail("cannot set up " + path.string());
    }
}

// Root-owned 0755 folders from the system root down to `logical`.
void plainDirectories(const fs::path& systemRoot, std::string_view logical) {
    // The system root itself must already exist and is left as it is. Each component below it is
    // set to root and 0755 even when it was there before, so this also resets folders shared with
    // an earlier call.
    fs::path path = systemRoot;
    for (const auto& component : fs::path(std::string(logical)).relative_path()) {
        path /= component;
        directory(path, 0, 0, 0755);
    }
}

// The authority store under `systemRoot` with the production configuration
// and verifiers, enrolled with `enrollment` when it is new.
std::shared_ptr<trusted_core_service::TrustedUnifiedAuthorityStore> openStore(
    const fs::path& systemRoot, const std::string& serviceBuild,
    const std::shared_ptr<const trusted_core::TrustedProtectedViewStore>& view,
    const std::optional<TrustedUnifiedEnrollment>& enrollment) {
    // The verifiers are built from the same view store that holds the genesis view, so the
    // authority store checks its records against that store's content.
    const auto verifiers = trusted_core_service::TrustedProductionProjectionAuthority::verifierSet(view);
    trusted_core_service::TrustedUnifiedAuthorityStore::ConstructionArguments arguments;
    // provisionStores() passes an enrollment here; openAuthorityStore() passes none and relies on
    // the one already stored.
    arguments.bootstrapEnrollment = enrollment;
    arguments.protectedNodeVerifier = verifiers.node;
    arguments.protectedViewVerifier = verifiers.view;
    arguments.allocatedInodeHighWaterVerifier = verifiers.inodeHighWater;
    return trusted_core_service::TrustedUnifiedAuthorityStore::construct(
        trusted_core_service::TrustedUnifiedAuthorityConfiguration::production(
            trusted_ipc::TrustedCodeSigningRequirements::mountAdapter(serviceBuild).authenticatedBuildIdentity(),
            platform::system::HostPlatformVersion::serviceManagerRelease, systemRoot),
        std::move(arguments));
}

}  // namespace

// Maps an installed absolute path below the system root: /tmp/r and /var/x give /tmp/r/var/x. The
// leading slash has to go first, because joining an absolute path with operator/ would discard the
// system root and reach the real host path.
fs::path TrustedCoreTestProvisioning::at(const fs::path& systemRoot, std::string_view logical) {
    return systemRoot / fs::path(std::string(logical)).relative_path();
}

fs::path TrustedCoreTestProvisioning::receiptPath(const fs::path& systemRoot) {
    return at(systemRoot, installRootPath) / std::string(receiptFileName);
}

// Creates the install root and the folders above it with the owners, groups and modes of the
// production policy, not with the plain 0755 of plainDirectories(). The parent of the system root
// must exist.
void TrustedCoreTestProvisioning::buildHierarchy(const fs::path& systemRoot) {
    const auto root = trusted_core::TrustedProductionHierarchy::rootDirectoryPolicy();
    directory(systemRoot, root.owner, root.group, root.permissions);
    std::vector<std::string> components;
    for (const auto& component : fs::path(std::string(installRootPath)).relative_path()) {
        components.push_back(component.string());
    }
    // The list holds one policy more than there are components, because entry 0 belongs to the
    // root. With three components there must be four policies, and component 0 takes policy 1. The
    // size check keeps the index i + 1 below in range.
    const auto policies = trusted_core::TrustedProductionHierarchy::anchoredPolicies(components);
    if (!policies || policies->size() != components.size() + 1) {
        throw std::logic_error("test deployment: the production hierarchy names no policy for the install root");
    }
    fs::path path = systemRoot;
    for (std::size_t i = 0; i < components.size(); ++i) {
        path /= components[i];
        const auto& policy = (*policies)[i + 1];
        directory(path, policy.owner, policy.group, policy.permissions);
    }
}

orvel_trusted_core::installed_receipt_test_support::ReceiptDraft TrustedCoreTestProvisioning::receiptDraft(
    std::uint64_t build, const fs::path& program) {
    using orvel_trusted_core::installed_receipt_test_support::ReceiptDraft;
    // Starts from a draft that is valid for the build and changes a single artifact field, so a
    // test can alter the returned draft further before turning it into text.
    ReceiptDraft draft = ReceiptDraft::valid(build);
    platform::crypto::Bytes hash;
    // Without a program the hash is that of zero bytes, so the field still has its usual length
    // and no file is opened.
    if (program.empty()) {
        const auto digest = platform::crypto::Sha256::hash(platform::crypto::ByteView());
        hash.assign(digest.bytes.begin(), digest.bytes.end());
    } else {
        hash = fileHash(program);
    }
    // Only the first 20 of the 32 digest bytes go in, as 40 hex digits. manifestText() writes all
    // 64 digits, so for the same file the receipt's value is the beginning of the manifest's
    // codeHash.
    draft.artifact()["helperCodeDirectoryHash"] =
        platform::encoding::hexLower(platform::crypto::ByteView(hash.data(), 20));
    return draft;
}

std::string TrustedCoreTestProvisioning::receiptText(std::uint64_t build, const fs::path& program) {
    return receiptDraft(build, program).text();
}

// The text is written as given, unchecked, so a test can store a receipt of its own making. The
// install root must exist, which buildHierarchy() sees to.
void TrustedCoreTestProvisioning::writeReceipt(const fs::path& systemRoot, const std::string& text) {
    writeOwned(receiptPath(systemRoot), text, 0600);
}

// The suffix is added to the full file name and replaces no extension: tool.bin gives
// tool.bin.identity.json in the same folder.
fs::path TrustedCoreTestProvisioning::manifestPath(const fs::path& program) {
    return program.string() + ".identity.json";
}

std::string TrustedCoreTestProvisioning::manifestText(const fs::path& program, std::string_view identifier,
                                                      std::string_view bundleVersion) {
    const auto hash = fileHash(program);
    // ordered_json keeps the order of insertion, so the keys come out alphabetically only because
    // they are added that way. A new key belongs at its alphabetical place.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    manifest["bundleVersion"] = std::string(bundleVersion);
    manifest["codeHash"] = platform::encoding::hexLower(platform::crypto::ByteView(hash.data(), hash.size()));
    manifest["identifier"] = std::string(identifier);
    manifest["teamIdentifier"] = std::string(TrustedXPC::teamIdentifier);
    return manifest.dump();
}

// Puts a root-owned copy of the program at the destination, with a manifest beside it unless the
// identifier is empty.
void TrustedCoreTestProvisioning::install(const fs::path& program, const fs::path& destination,
                                          std::string_view identifier, std::string_view bundleVersion) {
    std::error_code error;
    // copy_file without options refuses an existing destination, so the old copy goes first.
    // Removing it also lets a process still running from it keep its own file, where overwriting
    // would fail or disturb it. A missing file is no error here.
    fs::remove(destination, error);
    // An old manifest is removed even when no new one follows; otherwise a program installed
    // without an identifier would still have one beside it.
    fs::remove(manifestPath(destination), error);
    if (!fs::copy_file(program, destination, error) || error) {
        throw std::runtime_error("test deployment: cannot copy " + program.string() + ": " + error.message());
    }
    if (::chown(destination.c_str(), 0, 0) != 0 || ::chmod(destination.c_str(), 0755) != 0) {
        fail("cannot seal " + destination.string());
    }
    // The manifest hashes the installed copy, so it can be written only after the copy is
    // complete. Changing the program afterwards makes its codeHash stale.
    if (!identifier.empty()) {
        writeOwned(manifestPath(destination), manifestText(destination, identifier, bundleVersion), 0644);
    }
}

std::string TrustedCoreTestProvisioning::daemonIdentifier(std::string_view serviceBuild) {
    return trusted_ipc::TrustedCodeSigningRequirements::protectedServiceSigningIdentifier(serviceBuild);
}

// Creates the view store with its genesis view, then the authority store enrolled for it, and
// returns both records. extraFiles also raises the enrolled highest inode: 5 files take inodes 100
// to 104, and 99 + 5 = 104. A negative count is treated as 0 there.
std::pair<TrustedUnifiedEnrollment, TrustedUnifiedPublishedView> TrustedCoreTestProvisioning::provisionStores(
    const fs::path& systemRoot, const std::string& serviceBuild, const std::string& checkoutID, int extraFiles,
    bool durableViewStore) {
    using ViewStore = trusted_core::TrustedProtectedViewStore;
    using Internals = trusted_core::TrustedProtectedViewStoreInternals;
    // The test volume's content is tied to one checkout, so any other is refused before anything
    // is written.
    if (checkoutID != trusted_core_test_volume::kCheckout) {
        throw std::invalid_argument("test deployment: the test volume belongs to checkout " +
                                    trusted_core_test_volume::kCheckout);
    }
    ViewStore::ProductionMachine viewMachine;
    viewMachine.systemRoot = systemRoot;
    // Both barrier callbacks report success at once without syncing, which trades durability for
    // speed. A test that cuts a run short and looks at what survived needs durableViewStore.
    if (!durableViewStore) {
        viewMachine.durabilityBarrier =
            trusted_durability::TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; });
    }
    TrustedUnifiedPublishedView genesis;
    std::shared_ptr<const ViewStore> view;
    {
        view = std::make_shared<const ViewStore>(
            ViewStore::productionV2Projection(checkoutID, trusted_core::TrustedViewStoreLimits::production(), viewMachine));
        // The generation has to be prepared first, because the route is built for its ID and the
        // persisted view refers to both. The receipt then supplies the three values that identify
        // the genesis view.
        const std::string generationID =
            view->prepareGeneration(trusted_core_test_volume::volumeInput("alpha contents", extraFiles)).generationID;
        const auto route = Internals::buildOverlayRoute(*view, generationID, {});
        const auto receipt = Internals::persistView(*view, generationID, route);
        genesis = {receipt.viewHash, receipt.generationID, receipt.overlayRouteHash};
    }

    // This is computed from the same build as the identity openStore() puts into the
    // configuration, so the enrollment and the configuration name the same mount adapter.
    const std::string mountAdapterCodeIdentity =
        trusted_ipc::TrustedCodeSigningRequirements::mountAdapter(serviceBuild).authenticatedBuildIdentity();
    // The fixture supplies the fields not set below, such as the account, the namespace and the
    // volume UUID. The genesis fields must come from the view just persisted.
    TrustedUnifiedEnrollment enrollment = trusted_core_service::unified_record_test_support::boundEnrollment();
    enrollment.checkoutID = checkoutID;
    enrollment.mountAdapterCodeIdentity = mountAdapterCodeIdentity;
    enrollment.genesisViewHash = genesis.viewHash;
    enrollment.genesisGenerationID = genesis.generationID;
    enrollment.genesisRouteHash = genesis.routeHash;
    // The first inode the store allocates lies above every inode of the
    // genesis tree (the volume's further files take inodes from 100).
    enrollment.genesisMaximumInode =
        std::max<std::uint64_t>(enrollment.genesisMaximumInode, 99 + static_cast<std::uint64_t>(std::max(extraFiles, 0)));
    // The digest covers the genesis view hash, so it must be computed after that field is set; the
    // fixture's own digest would not match this view.
    enrollment.cartridgeBindingDigest = trusted_ipc::TrustedCartridgeDescriptor::bindingHash(
        enrollment.cartridgeVolumeUUID, enrollment.namespaceDigest, enrollment.genesisViewHash);

    // The store is constructed for what it writes to disk, and the returned pointer is dropped at
    // once. Later users open it again from the system root.
    static_cast<void>(openStore(systemRoot, serviceBuild, view, enrollment));
    return {enrollment, genesis};
}

// Opens the stores that provisionStores() made, from the installation's system root, checkout and
// build. No enrollment is passed, and the view store keeps its default durability barrier.
std::shared_ptr<trusted_core_service::TrustedUnifiedAuthorityStore> TrustedCoreTestProvisioning::openAuthorityStore(
    const TrustedCoreTestInstallation& deployment) {
    using ViewStore = trusted_core::TrustedProtectedViewStore;
    ViewStore::ProductionMachine viewMachine;
    viewMachine.systemRoot = deployment.systemRoot;
    const auto view = std::make_shared<const ViewStore>(ViewStore::productionV2Projection(
        deployment.checkoutID, trusted_core::TrustedViewStoreLimits::production(), viewMachine));
    return openStore(deployment.systemRoot, deployment.serviceBuild, view, std::nullopt);
}

TrustedCoreTestInstallation TrustedCoreTestProvisioning::provision(const TrustedCoreTestProvision& provision) {
    if (provision.systemRoot.empty() || !provision.systemRoot.is_absolute()) {
        throw std::invalid_argument("test deployment: the system root must be an absolute folder");
    }
    TrustedCoreTestInstallation deployment;
    // Normalizing is purely textual: /tmp/a/../b becomes /tmp/b, and symbolic links are not
    // resolved.
    deployment.systemRoot = provision.systemRoot.lexically_normal();
    deployment.serviceBuild = std::to_string(provision.build);
    deployment.checkoutID = provision.checkoutID;

    // This comes first because it makes the system root, which plainDirectories() expects, and the
    // install root, which receives the receipt.
    buildHierarchy(deployment.systemRoot);
    plainDirectories(deployment.systemRoot, runPath);
    plainDirectories(deployment.systemRoot, fs::path(std::string(environmentFilePath)).parent_path().string());
    writeOwned(at(deployment.systemRoot, environmentFilePath),
               std::string(trusted_core::TrustedCoreServiceComposition::checkoutEnvironmentKey) + "=" +
                   deployment.checkoutID + "\n",
               0644);
    // The daemon is optional. Without one, deployment.daemon stays unset and the receipt below
    // carries the hash of no input.
    if (!provision.daemonProgram.empty()) {
        plainDirectories(deployment.systemRoot, helpersPath);
        const fs::path installed = at(deployment.systemRoot, helpersPath) / provision.daemonProgram.filename();
        install(provision.daemonProgram, installed, daemonIdentifier(deployment.serviceBuild), deployment.serviceBuild);
        deployment.daemon = installed;
    }
    if (!provision.peerProgram.empty()) {
        // One program is installed three times, in a folder per role, because its identity comes
        // from the manifest beside the copy. The "unsigned" role has an empty identifier, so
        // install() writes no manifest for it.
        const std::vector<std::pair<std::string, std::string_view>> roles{
            {"mount-adapter", TrustedXPC::mountAdapterBundleIdentifier},
            {"host-control", TrustedXPC::hostControlBundleIdentifier},
            {"unsigned", std::string_view()}};
        for (const auto& [role, identifier] : roles) {
            const std::string logical = std::string(peersPath) + "/" + role;
            plainDirectories(deployment.systemRoot, logical);
            const fs::path installed = at(deployment.systemRoot, logical) / provision.peerProgram.filename();
            install(provision.peerProgram, installed, identifier, deployment.serviceBuild);
            deployment.peers[role] = installed;
        }
    }
    // The daemon must be installed by now, as the receipt's hash is taken from the installed copy.
    writeReceipt(deployment.systemRoot,
                 receiptText(provision.build, deployment.daemon ? *deployment.daemon : fs::path()));
    auto [enrollment, genesis] = provisionStores(deployment.systemRoot, deployment.serviceBuild, deployment.checkoutID,
                                                 provision.extraFiles, provision.durableViewStore);
    deployment.enrollment = std::move(enrollment);
    deployment.genesis = std::move(genesis);
    return deployment;
}

// Describes the deployment to an authority running inside the test process. The environment holds
// just the checkout key, the same one provision() writes to the environment file, so nothing is
// taken from the test's own environment.
trusted_core_service::TrustedNativeUnifiedProtectedCoreAuthority::Machine TrustedCoreTestProvisioning::machine(
    const TrustedCoreTestInstallation& deployment) {
    trusted_core_service::TrustedNativeUnifiedProtectedCoreAuthority::Machine machine;
    machine.environment = {
        {std::string(trusted_core::TrustedCoreServiceComposition::checkoutEnvironmentKey),
         deployment.checkoutID}};
    machine.systemRoot = deployment.systemRoot;
    machine.hostPlatformVersion = std::make_shared<platform::system::FixedHostPlatformVersion>(
        platform::system::HostPlatformVersion::serviceManagerRelease);
    return machine;
}

}  // namespace orvel::test_support
