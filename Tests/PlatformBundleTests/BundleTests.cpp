#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Bundle/BundleError.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Bundle/GroupContainers.hpp"

namespace orvel::platform::bundle {
namespace {

class BundleFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/qbb-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    std::filesystem::path dir_;
};

TEST_F(BundleFiles, ReadsInfoAndEntitlements) {
    write("Info.json", R"({"ORVELAppGroup":" T.com.vorne.orvel ","n":3})");
    write("Entitlements.json", R"({"com.apple.security.application-groups":["A.com.vorne.orvel"]})");
    auto info = BundleInfo::fromDirectory(dir_);
    EXPECT_EQ(info.string("ORVELAppGroup"), " T.com.vorne.orvel ");
    EXPECT_EQ(info.string("n"), std::nullopt);  // not a string
    EXPECT_EQ(info.value("missing"), nullptr);
    auto entitlements = Entitlements::fromDirectory(dir_);
    ASSERT_NE(entitlements.value(Entitlements::applicationGroupsKey), nullptr);
    EXPECT_TRUE(entitlements.value(Entitlements::applicationGroupsKey)->is_array());
}

TEST_F(BundleFiles, RefusesBadFilesWithTypedErrors) {
    struct Case {
        const char* text;
        BundleError::Case expected;
    } cases[] = {
        {"[1,2]", BundleError::Case::malformed},
        {R"({"a":1,"a":2})", BundleError::Case::malformed},
        {"{", BundleError::Case::malformed},
    };
    for (const auto& c : cases) {
        write("Info.json", c.text);
        try {
            BundleInfo::fromDirectory(dir_);
            ADD_FAILURE() << c.text;
        } catch (const BundleError& error) {
            EXPECT_EQ(error.errorCase(), c.expected) << c.text;
        }
    }
    std::filesystem::remove(dir_ / "Info.json");
    try {
        BundleInfo::fromDirectory(dir_);
        ADD_FAILURE();
    } catch (const BundleError& error) {
        EXPECT_EQ(error.errorCase(), BundleError::Case::unreadable);
    }
    EXPECT_EQ(BundleInfo::fromDirectoryOrEmpty(dir_).values().size(), 0u);
}

TEST(GroupContainers, LiveUnderTheHomeFolder) {
    HomeGroupContainers containers(system::SystemRoots("/home/u", "/"));
    EXPECT_EQ(containers.containerURL("T.com.vorne.orvel"),
              std::filesystem::path("/home/u/Library/Group Containers/T.com.vorne.orvel"));
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(containers.containerURL(bad), std::nullopt) << bad;
    EXPECT_EQ(UnavailableGroupContainers().containerURL("T.com.vorne.orvel"), std::nullopt);
}

}  // namespace
}  // namespace orvel::platform::bundle
