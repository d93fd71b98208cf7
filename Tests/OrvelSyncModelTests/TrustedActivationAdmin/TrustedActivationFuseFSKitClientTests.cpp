#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFuseFSKitClient.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitApprovalProbe.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::sync_model {
namespace {

class TrustedActivationFuseFSKitClientTest : public ::testing::Test {
public:
    using Client = TrustedActivationFuseFSKitClient;
    using Error = TrustedActivationAdminError;
    using Record = TrustedActivationFSKitExtensionRecord;

    static constexpr const char* programPath =
        "/Applications/Quillbank.app/Contents/Extensions/OrvelTrustedFSKitExtension.appex";

    void SetUp() override {
        char pattern[] = "/tmp/fuse-fskit-client-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(::chmod(pattern, 0755), 0);
        std::filesystem::create_directories(root_ / "system/Applications/Quillbank.app/Contents/Extensions");
        std::filesystem::create_directories(root_ / "system/usr/bin");
        std::filesystem::create_directories(root_ / "dev");
        for (const char* directory : {"system", "system/Applications", "system/Applications/Quillbank.app",
                                      "system/Applications/Quillbank.app/Contents",
                                      "system/Applications/Quillbank.app/Contents/Extensions", "system/usr",
                                      "system/usr/bin", "dev"})
            ::chmod((root_ / directory).c_str(), 0755);
        write(system() / "Applications/Quillbank.app/Contents/Extensions/OrvelTrustedFSKitExtension.appex",
              "#!/bin/sh\n", 0755);
        writeManifest(R"({"identifier":"com.vorne.orvel.TrustedFSKit","teamIdentifier":"T","bundleVersion":"1"})",
                      0644);
        write(system() / "usr/bin/fusermount3", "helper", 04755);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path system() const { return root_ / "system"; }
    static void write(const std::filesystem::path& path, const std::string& content, mode_t mode) {
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << content;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    void writeManifest(const std::string& content, mode_t mode) const {
        write(system() / (std::string(programPath + 1) + ".identity.json"), content, mode);
    }
    static bool realFuseDevicePresent() {
        struct stat status {};
        return ::lstat("/dev/fuse", &status) == 0 && S_ISCHR(status.st_mode) && major(status.st_rdev) == 10 &&
               minor(status.st_rdev) == 229;
    }
    Client client(std::filesystem::path devRoot = "/dev") const {
        return Client(Client::Configuration{system(), std::move(devRoot), "/Applications/Quillbank.app",
                                            "/usr/bin/fusermount3", ::getuid()});
    }

    std::filesystem::path root_;
};

TEST_F(TrustedActivationFuseFSKitClientTest, EnabledOnlyWithTheFuseDeviceAndASetUserIDHelper) {
    struct Case {
        std::string name;
        std::function<void(TrustedActivationFuseFSKitClientTest&)> change;
        std::filesystem::path devRoot;  // relative: below the test root
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"everything in place", [](auto&) {}, "/dev", true},
        {"device is a regular file", [](auto& t) { write(t.root_ / "dev/fuse", "", 0666); }, "dev", false},
        {"device is a link to the FUSE device",
         [](auto& t) { std::filesystem::create_symlink("/dev/fuse", t.root_ / "dev/fuse"); }, "dev", false},
        {"no device", [](auto&) {}, "dev", false},
        {"helper not set-user-ID", [](auto& t) { ::chmod((t.system() / "usr/bin/fusermount3").c_str(), 0755); },
         "/dev", false},
        {"helper missing", [](auto& t) { std::filesystem::remove(t.system() / "usr/bin/fusermount3"); }, "/dev",
         false},
        {"helper is a link",
         [](auto& t) {
             std::filesystem::rename(t.system() / "usr/bin/fusermount3", t.system() / "usr/bin/real-fusermount3");
             std::filesystem::create_symlink("real-fusermount3", t.system() / "usr/bin/fusermount3");
         },
         "/dev", false},
        {"helper is a directory",
         [](auto& t) {
             std::filesystem::remove(t.system() / "usr/bin/fusermount3");
             std::filesystem::create_directory(t.system() / "usr/bin/fusermount3");
             ::chmod((t.system() / "usr/bin/fusermount3").c_str(), 04755);
         },
         "/dev", false},
    };
    if (!realFuseDevicePresent()) GTEST_SKIP() << "no FUSE character device 10:229 at /dev/fuse on this machine";
    for (const Case& c : cases) {
        TearDown();  // each case on a fresh tree
        SetUp();
        c.change(*this);
        const std::filesystem::path devRoot = c.devRoot.is_absolute() ? c.devRoot : root_ / c.devRoot;
        EXPECT_EQ(client(devRoot).installedModules(),
                  (std::vector<Record>{{"com.vorne.orvel.TrustedFSKit", programPath, c.enabled}}))
            << c.name;
    }
}

TEST_F(TrustedActivationFuseFSKitClientTest, ACharacterDeviceWithOtherNumbersIsNotTheFuseDevice) {
    if (::mknod((root_ / "dev/fuse").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "creating a character device needs privilege";
    EXPECT_FALSE(client(root_ / "dev").fuseIsEnabled());
}

TEST_F(TrustedActivationFuseFSKitClientTest, TheModuleIsTheProgramWithItsRootOwnedManifest) {
    const auto program = [this] {
        return system() / "Applications/Quillbank.app/Contents/Extensions/OrvelTrustedFSKitExtension.appex";
    };
    const Error malformed = Error::poisoned("FSKit extension availability input is malformed");
    struct Case {
        std::string name;
        std::function<void(TrustedActivationFuseFSKitClientTest&)> change;
        std::optional<std::vector<Record>> modules;  // nothing: fails
        std::optional<Error> error;                  // the failure when it is known exactly
    };
    const std::vector<Case> cases = {
        {"no program", [&](auto&) { std::filesystem::remove(program()); }, std::vector<Record>{}, std::nullopt},
        {"program is a directory",
         [&](auto&) {
             std::filesystem::remove(program());
             std::filesystem::create_directory(program());
         },
         std::vector<Record>{}, std::nullopt},
        {"program is a link",
         [&](auto& t) {
             std::filesystem::rename(program(), t.system() / "usr/bin/module");
             std::filesystem::create_symlink("../../../../usr/bin/module", program());
         },
         std::vector<Record>{}, std::nullopt},
        {"another identifier",
         [](auto& t) { t.writeManifest(R"({"identifier":"com.example.Other"})", 0644); },
         std::vector<Record>{{"com.example.Other", programPath, false}}, std::nullopt},
        {"manifest missing",
         [&](auto&) { std::filesystem::remove(program().string() + ".identity.json"); }, std::nullopt, std::nullopt},
        {"manifest writable by others", [](auto& t) { t.writeManifest(R"({"identifier":"x"})", 0666); },
         std::nullopt, std::nullopt},
        {"manifest without identifier", [](auto& t) { t.writeManifest(R"({"id":"x"})", 0644); }, std::nullopt,
         malformed},
        {"identifier not a text", [](auto& t) { t.writeManifest(R"({"identifier":7})", 0644); }, std::nullopt,
         malformed},
        {"manifest not JSON", [](auto& t) { t.writeManifest("identifier=x", 0644); }, std::nullopt, malformed},
        {"duplicate identifier",
         [](auto& t) { t.writeManifest(R"({"identifier":"a","identifier":"b"})", 0644); }, std::nullopt, malformed},
    };
    for (const Case& c : cases) {
        TearDown();  // each case on a fresh tree
        SetUp();
        c.change(*this);
        const Client fuseClient = client(root_ / "dev");
        if (c.modules) {
            EXPECT_EQ(fuseClient.installedModules(), *c.modules) << c.name;
        } else {
            try {
                fuseClient.installedModules();
                ADD_FAILURE() << c.name << ": no failure";
            } catch (const Error& error) {
                if (c.error) {
                    EXPECT_EQ(error, *c.error) << c.name;
                }
            }
        }
    }
}

TEST_F(TrustedActivationFuseFSKitClientTest, DiscoveryThroughTheClientApprovesTheInstalledModule) {
    platform::system::SystemClock clock;
    Client fuseClient = client(realFuseDevicePresent() ? std::filesystem::path("/dev") : root_ / "dev");
    const auto records = TrustedActivationFSKitApprovalProbe::discoverInstalledExtensions(fuseClient, clock);
    EXPECT_EQ(records, fuseClient.installedModules());
    if (realFuseDevicePresent()) {
        TrustedActivationFSKitApprovalProbe::verify(records, programPath);
    } else {
        EXPECT_THROW(TrustedActivationFSKitApprovalProbe::verify(records, programPath), Error);
    }

    // A failure of the lookup reaches the caller as the client's error.
    writeManifest("{}", 0644);
    try {
        TrustedActivationFSKitApprovalProbe::discoverInstalledExtensions(fuseClient, clock);
        ADD_FAILURE() << "no failure";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::poisoned("FSKit extension availability input is malformed"));
    }
}

}  // namespace
}  // namespace orvel::sync_model
