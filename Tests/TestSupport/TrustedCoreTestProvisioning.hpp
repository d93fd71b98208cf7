#pragma once

// The installed state of a test deployment of the trusted core, written below
// a temporary system root the way an installer would leave it on a machine:
//
//   <root>/Library/Application Support/Quillbank/Trusted/install/v1/
//       installed-state.json    the sealed receipt of the installed build,
//                               naming the daemon executable's code hash
//   <root>/etc/quillbank/trusted-core.env
//                               the checkout identifier, where the system
//                               unit's EnvironmentFile= reads it
//   <root>/run/                 the parent of the daemon's socket folder
//                               (a service manager's runtime directory)
//   <root>/Applications/Quillbank.app/Contents/Helpers/
//       <daemon>                a copy of the test-deployment executable,
//       <daemon>.identity.json  with its identity manifest
//   <root>/Applications/Quillbank.app/Contents/Peers/<role>/
//       <peer>, <peer>.identity.json
//                               a copy of the test peer per client role
//                               ("mount-adapter", "host-control") with that
//                               role's manifest, and one ("unsigned") with
//                               none
//
// and the protected stores, written through their own interfaces: the view
// store of the checkout with the small volume (TrustedCoreTestVolume.hpp)
// published as its genesis view, and the unified authority store enrolled
// with that view. Every directory of the chain has the owner, group and mode
// of the production hierarchy; the receipt and the manifests belong to root
// (the caller runs as root, or as root of a user namespace).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "TestSupport/InstalledReceiptTestSupport.hpp"

namespace orvel::test_support {

// What to provision.
struct TrustedCoreTestProvision {
    std::filesystem::path systemRoot;
    // The executable the receipt and the daemon manifest describe; installed
    // as a copy. Empty: no daemon is installed and the receipt names no real
    // executable (its helper hash is of nothing).
    std::filesystem::path daemonProgram;
    // The client executable installed once per role. Empty: none.
    std::filesystem::path peerProgram;
    // The installed build (the receipt's `build`; its decimal text is the
    // service build).
    std::uint64_t build = 4242;
    std::string checkoutID = "checkout-1";
    // Further files of the volume, for larger stores.
    int extraFiles = 0;
    // false: the view store is written without flushing (for benchmarks of
    // large volumes, whose provisioning would otherwise wait on the disk for
    // every object); what a start-up then reads is the same.
    bool durableViewStore = true;
};

// What was provisioned.
struct TrustedCoreTestInstallation {
    std::filesystem::path systemRoot;
    std::string serviceBuild;
    std::string checkoutID;
    // The installed daemon (absent when none was given).
    std::optional<std::filesystem::path> daemon;
    // The installed peers by role name: "mount-adapter", "host-control",
    // "unsigned".
    std::map<std::string, std::filesystem::path> peers;
    // The enrolment the authority store holds (always present once
    // provisioned) and the genesis view it names.
    std::optional<trusted_core_service::TrustedUnifiedEnrollment> enrollment;
    trusted_core_service::TrustedUnifiedPublishedView genesis;
};

// The steps of the provisioning, for tests that break one of them.
struct TrustedCoreTestProvisioning {
    TrustedCoreTestProvisioning() = delete;

    static constexpr std::string_view installRootPath = "/Library/Application Support/Quillbank/Trusted/install/v1";
    static constexpr std::string_view helpersPath = "/Applications/Quillbank.app/Contents/Helpers";
    static constexpr std::string_view peersPath = "/Applications/Quillbank.app/Contents/Peers";
    static constexpr std::string_view receiptFileName = "installed-state.json";
    static constexpr std::string_view runPath = "/run";
    static constexpr std::string_view environmentFilePath = "/etc/quillbank/trusted-core.env";

    // `logical` (an absolute production path) below `systemRoot`.
    static std::filesystem::path at(const std::filesystem::path& systemRoot, std::string_view logical);
    static std::filesystem::path receiptPath(const std::filesystem::path& systemRoot);

    // Everything, in this order: the directory chain, the installed
    // programs with their manifests, the receipt, the stores.
    static TrustedCoreTestInstallation provision(const TrustedCoreTestProvision& provision);

    // The system root and every directory down to the install root, each
    // with the production hierarchy's owner, group and mode (made when
    // missing, set when present).
    static void buildHierarchy(const std::filesystem::path& systemRoot);

    // The receipt of `build` whose helper record names the code of `program`,
    // as a draft a test may change before it writes it.
    static orvel_trusted_core::installed_receipt_test_support::ReceiptDraft receiptDraft(
        std::uint64_t build, const std::filesystem::path& program);
    // The receipt text of `build` whose helper record names the code of
    // `program` (its code-directory hash: the first 20 bytes of the
    // executable's SHA-256). An empty path names the hash of no bytes.
    static std::string receiptText(std::uint64_t build, const std::filesystem::path& program);
    // Writes `text` as the receipt: root's, mode 0600.
    static void writeReceipt(const std::filesystem::path& systemRoot, const std::string& text);

    // The manifest of `program` as the Linux code identity reads it.
    static std::filesystem::path manifestPath(const std::filesystem::path& program);
    static std::string manifestText(const std::filesystem::path& program, std::string_view identifier,
                                    std::string_view bundleVersion);
    // Copies `program` to `destination` (mode 0755), then writes its manifest
    // (mode 0644) unless `identifier` is empty.
    static void install(const std::filesystem::path& program, const std::filesystem::path& destination,
                        std::string_view identifier, std::string_view bundleVersion);

    // The daemon's signing identifier for `serviceBuild`.
    static std::string daemonIdentifier(std::string_view serviceBuild);

    // The genesis view of the volume in the checkout's view store and the
    // authority store enrolled with it.
    static std::pair<trusted_core_service::TrustedUnifiedEnrollment, trusted_core_service::TrustedUnifiedPublishedView>
    provisionStores(const std::filesystem::path& systemRoot, const std::string& serviceBuild,
                    const std::string& checkoutID, int extraFiles, bool durableViewStore = true);

    // The deployment's authority store, opened as the daemon opens it (for
    // a look at its state while no daemon holds it).
    static std::shared_ptr<trusted_core_service::TrustedUnifiedAuthorityStore> openAuthorityStore(
        const TrustedCoreTestInstallation& deployment);

    // The machine a production composition over `deployment` runs on: the
    // checkout in its environment, the system root, a host at the service
    // manager's release.
    static trusted_core_service::TrustedNativeUnifiedProtectedCoreAuthority::Machine machine(
        const TrustedCoreTestInstallation& deployment);
};

}  // namespace orvel::test_support
