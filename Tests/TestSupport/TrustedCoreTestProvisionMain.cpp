// orvel-trusted-core-test-provision: writes the installed state of a test
// deployment of the trusted core below a temporary system root (see
// TrustedCoreTestProvisioning.hpp) and prints what a caller needs to start it,
// one "key=value" line each:
//
//   orvel-trusted-core-test-provision <system root> <test-deployment program> [<test peer program>]
//
//   daemon=<installed daemon>   build=<service build>   checkout=<checkout id>
//   environment=<the unit's environment file, with the checkout>
//   peer.<role>=<installed peer>  (with a peer program)
//   account=, namespace=, capability=
//                               the enrolled mount's words beside the checkout
//   view=<genesis view hash>   generation=<its generation>
//   root-handle=<the volume root's handle>
//
// Must run as root (or as root of a user namespace). Exit status 0 on
// success, 1 with the reason on standard error otherwise, 2 for a wrong
// command line.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "TestSupport/TrustedCoreTestProvisioning.hpp"
#include "TestSupport/TrustedCoreTestVolume.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr,
                     "usage: orvel-trusted-core-test-provision <system root> <test-deployment program> "
                     "[<test peer program>]\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "orvel-trusted-core-test-provision: needs root (the installed state is root's)\n");
        return 1;
    }
    try {
        orvel::test_support::TrustedCoreTestProvision provision;
        provision.systemRoot = std::filesystem::absolute(argv[1]);
        provision.daemonProgram = std::filesystem::absolute(argv[2]);
        if (argc == 4) provision.peerProgram = std::filesystem::absolute(argv[3]);
        const auto deployment = orvel::test_support::TrustedCoreTestProvisioning::provision(provision);
        std::printf("daemon=%s\nbuild=%s\ncheckout=%s\nenvironment=%s\n", deployment.daemon->c_str(),
                    deployment.serviceBuild.c_str(), deployment.checkoutID.c_str(),
                    orvel::test_support::TrustedCoreTestProvisioning::at(
                        deployment.systemRoot, orvel::test_support::TrustedCoreTestProvisioning::environmentFilePath)
                        .c_str());
        for (const auto& [role, path] : deployment.peers) std::printf("peer.%s=%s\n", role.c_str(), path.c_str());
        const auto& enrollment = *deployment.enrollment;
        std::printf("account=%s\nnamespace=%s\ncapability=%s\nview=%s\ngeneration=%s\nroot-handle=%s\n",
                    enrollment.accountID.c_str(), enrollment.namespaceID.c_str(),
                    enrollment.capabilityEvidenceHash.c_str(), deployment.genesis.viewHash.c_str(),
                    deployment.genesis.generationID.c_str(), orvel::test_support::trusted_core_test_volume::kRootID.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvel-trusted-core-test-provision: %s\n", error.what());
        return 1;
    }
    return 0;
}
