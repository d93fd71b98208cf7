#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAncestorRule.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCartridgeHeaderRead.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCartridgeProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDescriptorRelativeOpen.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIdentityDigests.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::sync_model {
namespace {

// A cartridge under a temporary system root, owned by the test's own user:
// <root>/Library/Trusted/cartridge.raw, 8192 bytes, mode 0600, directories 0755.
class TrustedActivationCartridgeProbeTest : public ::testing::Test {
protected:
    using Descriptor = trusted_ipc::TrustedCartridgeDescriptor;
    using Bytes = platform::crypto::Bytes;
    using ErrorCase = TrustedActivationAdminError::Case;

    static constexpr const char* cartridgeWrittenPath = "/Library/Trusted/cartridge.raw";
    static constexpr std::int64_t cartridgeSize = 8192;

    void SetUp() override {
        std::filesystem::create_directories(tree / "Library/Trusted");
        ::chmod((tree / "Library").c_str(), 0755);
        ::chmod((tree / "Library/Trusted").c_str(), 0755);
        header = descriptor.encode();
        Bytes content = header;
        content.resize(static_cast<std::size_t>(cartridgeSize), 0x5a);
        test_support::writeFile(cartridgeFile(), std::string(content.begin(), content.end()), 0600);
        ::chmod(cartridgeFile().c_str(), 0600);
    }

    std::filesystem::path cartridgeFile() const { return tree / "Library/Trusted/cartridge.raw"; }

    TrustedActivationProductionProbeConfiguration configuration() const {
        return TrustedActivationProductionProbeConfiguration{
            .anchorPath = "/",
            .trustedAppPath = "/Applications/Quillbank.app",
            .cartridgePath = cartridgeWrittenPath,
            .mountPoint = "/Volumes/Quillbank",
            .requiredOwnerUID = static_cast<std::uint32_t>(::geteuid()),
            .validateAncestorOwnership = true,
            .systemRoot = tree.root().string(),
        };
    }

    std::string backingDigestOnDisk() const {
        struct stat status {};
        ::stat(cartridgeFile().c_str(), &status);
        return TrustedActivationIdentityDigests::backing(status.st_dev, status.st_ino, cartridgeSize, 4096);
    }

    struct CartridgeFields {
        std::string volumeUUID;
        std::string namespaceDigest;
        std::string bindingDigest;
        std::string headerDigest;
        std::string backingDigest;
        std::int64_t byteCount = cartridgeSize;
        std::int64_t blockSize = 4096;
    };

    CartridgeFields admittedFields() const {
        return CartridgeFields{descriptor.volumeUUID().lowercase(), descriptor.namespaceDigest(),
                               descriptor.bindingDigest(),
                               platform::crypto::Sha256::hex(platform::crypto::ByteView(header.data(), header.size())),
                               backingDigestOnDisk()};
    }

    // Only the cartridge members take part in the rederivation.
    static TrustedActivationAdminPlan planWith(const CartridgeFields& fields) {
        TrustedActivationAdminPlan plan;
        plan.cartridgeVolumeUUID = fields.volumeUUID;
        plan.namespaceDigest = fields.namespaceDigest;
        plan.cartridgeBindingDigest = fields.bindingDigest;
        plan.cartridgeHeaderDigest = fields.headerDigest;
        plan.cartridgeBackingIdentityDigest = fields.backingDigest;
        plan.cartridgeByteCount = fields.byteCount;
        plan.cartridgeBlockSize = fields.blockSize;
        return plan;
    }

    static void expectAdminError(const std::function<void()>& body, ErrorCase expectedCase, const std::string& text) {
        try {
            body();
            ADD_FAILURE() << "no error; expected " << text;
        } catch (const TrustedActivationAdminError& error) {
            EXPECT_EQ(error.errorCase(), expectedCase) << error.what();
            EXPECT_EQ(error.text(), text);
        }
    }

    test_support::TempTree tree;
    Descriptor descriptor{*platform::crypto::Uuid::parse("0f1e2d3c-4b5a-4697-8877-665544332211"), std::string(64, 'a'),
                          std::string(64, 'b')};
    Bytes header;
};

TEST_F(TrustedActivationCartridgeProbeTest, RederivesTheAdmittedCartridge) {
    const CartridgeFields fields = admittedFields();
    const TrustedActivationCartridgeIdentity identity =
        TrustedActivationCartridgeProbe::rederiveExact(planWith(fields), configuration());
    struct stat status {};
    ASSERT_EQ(::stat(cartridgeFile().c_str(), &status), 0);
    EXPECT_EQ(identity.descriptor, descriptor);
    EXPECT_EQ(identity.headerDigest, fields.headerDigest);
    EXPECT_EQ(identity.backingIdentityDigest, fields.backingDigest);
    EXPECT_EQ(identity.backingDevice, static_cast<std::uint64_t>(status.st_dev));
    EXPECT_EQ(identity.backingInode, static_cast<std::uint64_t>(status.st_ino));
    EXPECT_EQ(identity.byteCount, cartridgeSize);
    EXPECT_EQ(identity.blockSize, 4096);

    CartridgeFields upper = fields;
    upper.volumeUUID = descriptor.volumeUUID().uppercase();
    EXPECT_EQ(TrustedActivationCartridgeProbe::rederiveExact(planWith(upper), configuration()), identity);
}

TEST_F(TrustedActivationCartridgeProbeTest, RefusesBadGeometryBeforeOpeningAnything) {
    auto elsewhere = configuration();
    elsewhere.cartridgePath = "/nowhere/cartridge.raw";
    for (const auto& [byteCount, blockSize] : {std::pair<std::int64_t, std::int64_t>{8192, 512}, {6144, 4096},
                                               {0, 4096}, {-4096, 4096}}) {
        CartridgeFields fields = admittedFields();
        fields.byteCount = byteCount;
        fields.blockSize = blockSize;
        expectAdminError([&] { TrustedActivationCartridgeProbe::rederiveExact(planWith(fields), elsewhere); },
                         ErrorCase::invalidAdmission, "admitted cartridge geometry is invalid");
    }
    // One block passes the geometry test and reaches the open.
    CartridgeFields oneBlock = admittedFields();
    oneBlock.byteCount = 4096;
    expectAdminError([&] { TrustedActivationCartridgeProbe::rederiveExact(planWith(oneBlock), elsewhere); },
                     ErrorCase::commandFailed, "activation path ancestor cannot be opened");
}

TEST_F(TrustedActivationCartridgeProbeTest, RefusesACartridgeThatIsNotExactlyPrivate) {
    struct Planting {
        std::string name;
        std::function<bool(TrustedActivationProductionProbeConfiguration&)> plant;
    };
    const std::vector<Planting> plantings = {
        {"mode 0640", [this](auto&) { return ::chmod(cartridgeFile().c_str(), 0640) == 0; }},
        {"second link", [this](auto&) { return ::link(cartridgeFile().c_str(), (tree / "second").c_str()) == 0; }},
        {"another owner",
         [](auto& planted) {
             planted.requiredOwnerUID += 1;
             planted.validateAncestorOwnership = false;
             return true;
         }},
        {"one byte longer", [this](auto&) { return ::truncate(cartridgeFile().c_str(), cartridgeSize + 1) == 0; }},
        {"extended ACL", [this](auto&) { return test_support::addExtendedAcl(cartridgeFile()) == 0; }},
    };
    for (const auto& planting : plantings) {
        SCOPED_TRACE(planting.name);
        ::unlink((tree / "second").c_str());
        std::filesystem::remove(cartridgeFile());
        SetUp();
        auto planted = configuration();
        if (!planting.plant(planted)) {
            // Some file systems hold no ACLs.
            EXPECT_EQ(planting.name, "extended ACL");
            continue;
        }
        expectAdminError([&] { TrustedActivationCartridgeProbe::rederiveExact(planWith(admittedFields()), planted); },
                         ErrorCase::poisoned, "root cartridge is not an exact ACL-free private regular file");
    }
}

TEST_F(TrustedActivationCartridgeProbeTest, LooksOnlyAtThePermissionBitsOfTheCartridgeMode) {
    for (const mode_t mode : {mode_t{04600}, mode_t{01600}}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(cartridgeFile().c_str(), mode), 0);
        struct stat status {};
        ASSERT_EQ(::stat(cartridgeFile().c_str(), &status), 0);
        if ((status.st_mode & 07777) != mode) continue;  // the file system dropped the bit
        EXPECT_NO_THROW(TrustedActivationCartridgeProbe::rederiveExact(planWith(admittedFields()), configuration()));
    }
    ASSERT_EQ(::chmod(cartridgeFile().c_str(), 0400), 0);
    expectAdminError([&] { TrustedActivationCartridgeProbe::rederiveExact(planWith(admittedFields()), configuration()); },
                     ErrorCase::poisoned, "root cartridge is not an exact ACL-free private regular file");
}

TEST_F(TrustedActivationCartridgeProbeTest, RefusesAFifoInPlaceOfTheCartridgeWithoutWaitingForAWriter) {
    // Opening a FIFO for reading waits for a writer; the probe must refuse it at once instead.
    std::filesystem::remove(cartridgeFile());
    ASSERT_EQ(::mkfifo(cartridgeFile().c_str(), 0600), 0);
    for (const bool checkAncestors : {true, false}) {
        auto planted = configuration();
        planted.validateAncestorOwnership = checkAncestors;
        expectAdminError([&] { TrustedActivationCartridgeProbe::rederiveExact(planWith(admittedFields()), planted); },
                         ErrorCase::poisoned, "root cartridge is not an exact ACL-free private regular file");
    }
}

TEST_F(TrustedActivationCartridgeProbeTest, RefusesLinksOnThePath) {
    std::filesystem::create_directories(tree / "Real");
    ::chmod((tree / "Real").c_str(), 0755);
    std::filesystem::rename(cartridgeFile(), tree / "Real/cartridge.raw");
    std::filesystem::create_symlink(tree / "Real/cartridge.raw", cartridgeFile());
    expectAdminError([&] { TrustedActivationCartridgeProbe::rederiveExact(planWith(admittedFields()), configuration()); },
                     ErrorCase::commandFailed, "activation path final object cannot be opened");

    std::filesystem::remove(cartridgeFile());
    std::filesystem::rename(tree / "Real/cartridge.raw", tree / "Library/Trusted/cartridge.raw");
    std::filesystem::rename(tree / "Library/Trusted", tree / "Real/Trusted");
    std::filesystem::create_directory_symlink(tree / "Real/Trusted", tree / "Library/Trusted");
    expectAdminError([&] { TrustedActivationCartridgeProbe::rederiveExact(planWith(admittedFields()), configuration()); },
                     ErrorCase::commandFailed, "activation path ancestor cannot be opened");
}

TEST_F(TrustedActivationCartridgeProbeTest, AppliesTheAncestorRuleOnlyWhenAsked) {
    ::chmod((tree / "Library").c_str(), 0775);
    expectAdminError([&] { TrustedActivationCartridgeProbe::rederiveExact(planWith(admittedFields()), configuration()); },
                     ErrorCase::poisoned, "activation path ancestor is writable, linked, or ACL-bearing");
    auto unchecked = configuration();
    unchecked.validateAncestorOwnership = false;
    EXPECT_NO_THROW(TrustedActivationCartridgeProbe::rederiveExact(planWith(admittedFields()), unchecked));
}

TEST_F(TrustedActivationCartridgeProbeTest, RefusesAnInvalidHeaderWithoutTheDecodersError) {
    {
        platform::files::UniqueFd file(::open(cartridgeFile().c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(file.get(), "X", 1, 200), 1);
    }
    expectAdminError([&] { TrustedActivationCartridgeProbe::rederiveExact(planWith(admittedFields()), configuration()); },
                     ErrorCase::poisoned, "root cartridge header is invalid");
}

TEST_F(TrustedActivationCartridgeProbeTest, RefusesEveryDifferenceFromTheAdmittedIdentity) {
    const std::vector<std::function<void(CartridgeFields&)>> changes = {
        [](CartridgeFields& f) { f.volumeUUID = "0f1e2d3c-4b5a-4697-8877-665544332212"; },
        [](CartridgeFields& f) { f.namespaceDigest = std::string(64, 'c'); },
        [](CartridgeFields& f) { f.bindingDigest = std::string(64, 'd'); },
        [](CartridgeFields& f) { f.headerDigest = std::string(64, 'e'); },
        [](CartridgeFields& f) { f.backingDigest = TrustedActivationIdentityDigests::backing(1, 2, cartridgeSize, 4096); },
    };
    for (std::size_t index = 0; index < changes.size(); ++index) {
        SCOPED_TRACE(index);
        CartridgeFields fields = admittedFields();
        changes[index](fields);
        expectAdminError([&] { TrustedActivationCartridgeProbe::rederiveExact(planWith(fields), configuration()); },
                         ErrorCase::poisoned, "root cartridge no longer matches its admitted identity");
    }
}

TEST_F(TrustedActivationCartridgeProbeTest, OpensOnlyUnderAnAdmittedRoot) {
    ::mkdir((tree / "Volumes").c_str(), 0755);
    ::mkdir((tree / "Volumes/a").c_str(), 0755);
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    const std::string root = tree.root().string();
    EXPECT_TRUE(openDescriptorRelative("/Volumes/a", "/Volumes", true, uid, true, root).valid());
    for (const auto& [path, admitted] : {std::pair<std::string, std::string>{"/VolumesX/a", "/Volumes"},
                                        {"/Volumes", "/Volumes"}, {"/Volumes/a/", "/"}, {"/Volumes/./a", "/"},
                                        {"/Volumes/a", "/Volumes/"}}) {
        SCOPED_TRACE(path + " under " + admitted);
        expectAdminError([&] { openDescriptorRelative(path, admitted, true, uid, true, root); }, ErrorCase::poisoned,
                         "descriptor-relative activation path is outside its admitted root");
    }
    expectAdminError([&] { openDescriptorRelative("/Volumes/a", "/Volumes", true, uid, true, root + "/missing"); },
                     ErrorCase::commandFailed, "activation path root cannot be opened");
    // A final directory passes the ancestor rule too.
    ::chmod((tree / "Volumes/a").c_str(), 0777);
    expectAdminError([&] { openDescriptorRelative("/Volumes/a", "/Volumes", true, uid, true, root); },
                     ErrorCase::poisoned, "activation path ancestor is writable, linked, or ACL-bearing");
    EXPECT_TRUE(openDescriptorRelative("/Volumes/a", "/Volumes", false, uid, true, root).valid());
}

TEST_F(TrustedActivationCartridgeProbeTest, ReadsTheHeaderExactlyOrFails) {
    platform::files::UniqueFd file(::open(cartridgeFile().c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(readCartridgeHeader(file.get(), 4096), header);
    EXPECT_EQ(readCartridgeHeader(file.get(), 8192).size(), 8192u);
    expectAdminError([&] { readCartridgeHeader(file.get(), 8193); }, ErrorCase::commandFailed,
                     "root cartridge header cannot be read");
    platform::files::UniqueFd directory(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    expectAdminError([&] { readCartridgeHeader(directory.get(), 16); }, ErrorCase::commandFailed,
                     "root cartridge header cannot be read");
}

TEST_F(TrustedActivationCartridgeProbeTest, AncestorRuleSeesAclsOnDirectories) {
    platform::files::UniqueFd directory(::open((tree / "Library").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NO_THROW(validateActivationAncestor(directory.get(), static_cast<std::uint32_t>(::geteuid())));
    if (test_support::addExtendedAcl(tree / "Library") != 0) GTEST_SKIP() << "no ACLs on this file system";
    EXPECT_TRUE(activationDescriptorCarriesACL(directory.get()));
    expectAdminError([&] { validateActivationAncestor(directory.get(), static_cast<std::uint32_t>(::geteuid())); },
                     ErrorCase::poisoned, "activation path ancestor is writable, linked, or ACL-bearing");
}

TEST_F(TrustedActivationCartridgeProbeTest, ClosesEveryDescriptorOnEveryOutcome) {
    const auto openDescriptors = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    const std::string root = tree.root().string();
    const auto rederive = [this](const CartridgeFields& fields) {
        TrustedActivationCartridgeProbe::rederiveExact(planWith(fields), configuration());
    };
    const auto restoreHeader = [this] {
        platform::files::UniqueFd file(::open(cartridgeFile().c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(file.get(), header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    };
    struct Outcome {
        std::string name;
        std::function<void()> prepare;
        std::function<void()> call;
        std::function<void()> undo;
    };
    const std::vector<Outcome> outcomes = {
        {"rederived", [] {}, [&] { rederive(admittedFields()); }, [] {}},
        {"identity differs", [] {},
         [&] {
             CartridgeFields fields = admittedFields();
             fields.namespaceDigest = std::string(64, 'c');
             rederive(fields);
         },
         [] {}},
        {"header invalid",
         [this] {
             platform::files::UniqueFd file(::open(cartridgeFile().c_str(), O_WRONLY | O_CLOEXEC));
             ASSERT_EQ(::pwrite(file.get(), "X", 1, 200), 1);
         },
         [&] { rederive(admittedFields()); }, restoreHeader},
        {"cartridge not private", [this] { ::chmod(cartridgeFile().c_str(), 0640); },
         [&] { rederive(admittedFields()); }, [this] { ::chmod(cartridgeFile().c_str(), 0600); }},
        {"ancestor writable", [this] { ::chmod((tree / "Library/Trusted").c_str(), 0775); },
         [&] { rederive(admittedFields()); }, [this] { ::chmod((tree / "Library/Trusted").c_str(), 0755); }},
        {"final directory writable", [this] { ::chmod((tree / "Library/Trusted").c_str(), 0777); },
         [&] { (void)openDescriptorRelative("/Library/Trusted", "/", true, uid, true, root); },
         [this] { ::chmod((tree / "Library/Trusted").c_str(), 0755); }},
        {"final object missing", [] {},
         [&] { (void)openDescriptorRelative("/Library/Trusted/missing", "/", false, uid, true, root); }, [] {}},
        {"ancestor missing", [] {},
         [&] { (void)openDescriptorRelative("/Library/missing/cartridge.raw", "/", false, uid, true, root); }, [] {}},
        {"root missing", [] {},
         [&] { (void)openDescriptorRelative("/Library/Trusted", "/", true, uid, true, root + "/missing"); }, [] {}},
    };
    for (const auto& outcome : outcomes) {
        SCOPED_TRACE(outcome.name);
        outcome.prepare();
        const std::size_t before = openDescriptors();
        try {
            outcome.call();
            EXPECT_EQ(outcome.name, "rederived");
        } catch (const TrustedActivationAdminError& error) {
            EXPECT_NE(outcome.name, "rederived") << error.what();
        }
        EXPECT_EQ(openDescriptors(), before);
        outcome.undo();
    }
}

}  // namespace
}  // namespace orvel::sync_model
