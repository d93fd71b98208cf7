/*
 * Provisions an installed state below a temporary system root and then reads it back through the
 * composition, the build identity and the code-signing checks. Each test but the last calls the
 * fixture's provision() first; those that judge running code start an installed copy through
 * RunningCopy and hand its process ID to LinuxCodeIdentity. The fixture owns the temporary tree,
 * so the files outlast the child processes that a test body starts. Without root, SetUp skips
 * every test, including the one that expects a refusal.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "Platform/CodeSigning/LinuxCodeIdentity.hpp"
#include "TestSupport/TrustedCoreTestProvisioning.hpp"
#include "orvel-trusted-core/TrustedRootDaemonBuildIdentity.hpp"

// The test deployment's installed state, checked against the library: the
// production composition composes over the provisioned stores, the receipt
// and the daemon's manifest prove the installed daemon's build, and each
// peer's manifest satisfies its own role's requirement and no other.
namespace orvel::orvel_trusted_core {
namespace trusted_core_test_provisioning_tests {

namespace fs = std::filesystem;
using test_support::TrustedCoreTestInstallation;
using test_support::TrustedCoreTestProvision;
using test_support::TrustedCoreTestProvisioning;
using Authority = trusted_core_service::TrustedNativeUnifiedProtectedCoreAuthority;

// A program that runs until it is killed, installed as the daemon and as
// every peer: its code identity is all these tests look at.
const fs::path kProgram = "/bin/sleep";

// A child running `program` (the installed copy), started without waiting on
// a clock: the pipe's write end closes when the exec succeeds.
class RunningCopy {
public:
    // Forks and then blocks on the pipe until the child's fate is known. End of file means the
    // exec replaced the child; one byte means execv returned. If the pipe cannot be made, no child
    // is started and running() stays false.
    explicit RunningCopy(const fs::path& program) {
        int ends[2];
        // Close-on-exec is what carries the success signal. Without it the new program would
        // inherit the write end, and the read below would block until that program ended.
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            const std::string path = program.string();
            // The argument is a duration in seconds for the sleep program, so a child that is not
            // killed still ends after ten minutes.
            char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("600"), nullptr};
            ::execv(path.c_str(), argv);
            // Reached only when execv fails. The byte tells the parent so, and _exit leaves
            // without running the exit handlers or flushing the stdio buffers copied from the
            // parent.
            const char failed = 1;
            static_cast<void>(::write(ends[1], &failed, 1));
            ::_exit(127);
        }
        ::close(ends[1]);
        char byte = 0;
        ssize_t n = 0;
        // The parent's own write end is closed before this loop; otherwise end of file could not
        // arrive. A signal that interrupts the read is no answer, so the read is repeated.
        do {
            n = ::read(ends[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        ::close(ends[0]);
        // After a failed fork there is no other writer either, and the read also returns 0. The
        // test on pid_ keeps that case from counting as a started program.
        execed_ = pid_ > 0 && n == 0;
    }
    // Kills and reaps the child, also one whose exec failed. Until waitpid collects it the process
    // ID cannot be reused, so the signal cannot hit an unrelated process.
    ~RunningCopy() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would kill and wait for the same process ID twice, the second time after it had been
    // released for reuse.
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    bool running() const { return execed_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool execed_ = false;
};

// Each test gets a fresh fixture and therefore its own tree. A skip raised in SetUp keeps the test
// body from running.
class TrustedCoreTestProvisioningTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::runningAsRoot()) {
            GTEST_SKIP() << "the installed state belongs to root: the provisioning chowns to 0 and needs root";
        }
    }

    // Passing false leaves both program paths unset, which is enough for tests that look only at
    // stores, owners and modes. Passing true installs the same program as the daemon and as the
    // peers, so the peers can differ only in what is installed around them.
    TrustedCoreTestInstallation provision(bool programs) {
        TrustedCoreTestProvision provision;
        provision.systemRoot = tree_.root() / "root";
        if (programs) {
            provision.daemonProgram = kProgram;
            provision.peerProgram = kProgram;
        }
        return TrustedCoreTestProvisioning::provision(provision);
    }

    // Destroyed with the fixture, after the locals of the test body. Running copies are thus
    // killed before their executables are removed.
    test_support::TempTree tree_;
};

TEST_F(TrustedCoreTestProvisioningTest, TheProductionCompositionComposesOverTheProvisionedStores) {
    const TrustedCoreTestInstallation deployment = provision(false);
    std::shared_ptr<Authority> authority;
    // The exception is caught here so that the failure shows the reason for the refusal; FAIL also
    // leaves the test before the null authority is used.
    try {
        authority = Authority::production(deployment.serviceBuild, TrustedCoreTestProvisioning::machine(deployment));
    } catch (const std::exception& error) {
        FAIL() << "the composition refused: " << error.what();
    }
    ASSERT_NE(authority, nullptr);
    ASSERT_TRUE(authority->preflightReceipt().has_value());
    // The receipt, the store and the projection are each compared with what provisioning returned,
    // so the composition must have opened these stores and not made new ones.
    EXPECT_EQ(authority->preflightReceipt()->currentViewHash, deployment.genesis.viewHash);
    ASSERT_TRUE(deployment.enrollment.has_value());
    EXPECT_EQ(authority->store()->enrollment(), *deployment.enrollment);
    ASSERT_NE(authority->projection(), nullptr);
    EXPECT_EQ(authority->projection()->checkoutID(), deployment.checkoutID);
    EXPECT_EQ(authority->store()->publishedView(), deployment.genesis);
}

// Every directory from the system root down to the install root has the
// hierarchy's owner, group and mode; the receipt is root's and 0600.
TEST_F(TrustedCoreTestProvisioningTest, TheInstallChainHasTheHierarchysOwnersAndModes) {
    const TrustedCoreTestInstallation deployment = provision(false);
    fs::path path = deployment.systemRoot;
    // The same directory under its production name. For an install root "/a/b" below system root
    // R, the loop inspects R/a and R/a/b on disk but looks up the policies of "/a" and "/a/b".
    std::string logical;
    // Uses lstat, so a symbolic link to a directory fails the type check. The mask 07777 keeps the
    // set-ID and sticky bits in the comparison. A failed ASSERT returns from this lambda only, and
    // the walk goes on with the next directory.
    const auto check = [](const fs::path& at, const trusted_core::TrustedProductionDirectoryPolicy& policy) {
        struct stat info {};
        ASSERT_EQ(::lstat(at.c_str(), &info), 0) << at;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << at;
        EXPECT_EQ(info.st_uid, policy.owner) << at;
        EXPECT_EQ(info.st_gid, policy.group) << at;
        EXPECT_EQ(info.st_mode & 07777, policy.permissions) << at;
    };
    check(path, trusted_core::TrustedProductionHierarchy::rootDirectoryPolicy());
    for (const auto& component : fs::path(std::string(TrustedCoreTestProvisioning::installRootPath)).relative_path()) {
        path /= component;
        logical += "/" + component.string();
        const auto policy = trusted_core::TrustedProductionHierarchy::directoryPolicy(logical);
        // Fatal because the policy is dereferenced next; a component that the hierarchy does not
        // know ends the test here.
        ASSERT_TRUE(policy.has_value()) << logical;
        check(path, *policy);
    }
    struct stat receipt {};
    ASSERT_EQ(::lstat(TrustedCoreTestProvisioning::receiptPath(deployment.systemRoot).c_str(), &receipt), 0);
    EXPECT_TRUE(S_ISREG(receipt.st_mode));
    EXPECT_EQ(receipt.st_uid, 0u);
    EXPECT_EQ(receipt.st_gid, 0u);
    EXPECT_EQ(receipt.st_mode & 07777, 0600u);
}

// The build identity, run for the installed daemon's process, reads the
// receipt below the system root and finds the running code to be the one it
// names.
TEST_F(TrustedCoreTestProvisioningTest, TheReceiptAndTheManifestProveTheInstalledDaemonsBuild) {
    const TrustedCoreTestInstallation deployment = provision(true);
    ASSERT_TRUE(deployment.daemon.has_value());
    const RunningCopy daemon(*deployment.daemon);
    ASSERT_TRUE(daemon.running());
    platform::code_signing::LinuxCodeIdentity::Options options;
    // Makes the child take the place of the calling process, so the identity judges the installed
    // copy and not the test binary.
    options.selfProcessIdentifier = daemon.pid();
    platform::code_signing::LinuxCodeIdentity code(options);
    TrustedRootDaemonMachine machine;
    machine.systemRoot = deployment.systemRoot;
    try {
        EXPECT_EQ(TrustedRootDaemonBuildIdentity::production(machine, code), "4242");
    } catch (const std::exception&) {
        ADD_FAILURE() << "the build identity refused the installed daemon";
    }

    // The same program, uninstalled (no manifest beside it), is not that daemon.
    const RunningCopy plain(kProgram);
    // The receipt and system root are unchanged for this second run; only the process in question
    // differs.
    ASSERT_TRUE(plain.running());
    options.selfProcessIdentifier = plain.pid();
    platform::code_signing::LinuxCodeIdentity plainCode(options);
    EXPECT_THROW(static_cast<void>(TrustedRootDaemonBuildIdentity::production(machine, plainCode)),
                 TrustedRootDaemonBuildIdentityError);
}

TEST_F(TrustedCoreTestProvisioningTest, EachPeerSatisfiesItsOwnRolesRequirementOnly) {
    const TrustedCoreTestInstallation deployment = provision(true);
    using Requirements = trusted_ipc::TrustedCodeSigningRequirements;
    const std::string mountAdapter = Requirements::mountAdapter(deployment.serviceBuild).requirement;
    const std::string hostControl = Requirements::hostControl(deployment.serviceBuild).requirement;
    // The host-control requirement for the next build number. Even the host-control peer must fail
    // it, which shows that the requirement binds the build as well as the role.
    const std::string otherBuild = Requirements::hostControl("4243").requirement;
    struct Case {
        std::string peer;
        bool mountAdapter;
        bool hostControl;
    };
    const std::vector<Case> cases = {
        {"mount-adapter", true, false},
        {"host-control", false, true},
        {"unsigned", false, false},
    };
    platform::code_signing::LinuxCodeIdentity identity;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        ASSERT_EQ(deployment.peers.count(c.peer), 1u);
        // Lives for one iteration, so each peer is killed and reaped before the next one starts.
        const RunningCopy peer(deployment.peers.at(c.peer));
        ASSERT_TRUE(peer.running());
        const auto code = identity.codeForProcess(peer.pid());
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(identity.checkValidity(*code, mountAdapter), c.mountAdapter);
        EXPECT_EQ(identity.checkValidity(*code, hostControl), c.hostControl);
        EXPECT_FALSE(identity.checkValidity(*code, otherBuild));
        // The unsigned peer is installed without a manifest, while the other two have one beside
        // the executable.
        EXPECT_EQ(fs::exists(TrustedCoreTestProvisioning::manifestPath(deployment.peers.at(c.peer))),
                  c.peer != "unsigned");
    }
}

TEST_F(TrustedCoreTestProvisioningTest, ARelativeSystemRootIsRefusedBeforeAnythingIsWritten) {
    TrustedCoreTestProvision provision;
    provision.systemRoot = "root";
    EXPECT_THROW(static_cast<void>(TrustedCoreTestProvisioning::provision(provision)), std::invalid_argument);
    // A relative root would resolve against the working directory, so that is where a premature
    // write would show up.
    EXPECT_FALSE(fs::exists(fs::current_path() / "root" / "Library"));
}

}  // namespace trusted_core_test_provisioning_tests
}  // namespace orvel::orvel_trusted_core
