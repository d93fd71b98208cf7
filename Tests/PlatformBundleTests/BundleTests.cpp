/*
 * Checks reading a bundle's Info.json and Entitlements.json from a folder, and finding a group
 * container under a home folder. The file tests write small JSON files into a temporary folder and
 * compare values or the kind of BundleError. The container test rebuilds the home folder for each
 * row of a table, asks for the same group name and checks both the answer and the folders left on
 * disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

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
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // writable buffer, and the path may be copied only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line reads it. Opening it truncates the file, which lets a loop reuse one name.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    std::filesystem::path dir_;
};

TEST_F(BundleFiles, ReadsInfoAndEntitlements) {
    write("Info.json", R"({"ORVELAppGroup":" T.com.vorne.orvel ","n":3})");
    write("Entitlements.json", R"({"com.apple.security.application-groups":["A.com.vorne.orvel"]})");
    auto info = BundleInfo::fromDirectory(dir_);
    // The spaces around the value come back untouched: trimming is left to whoever uses the
    // string.
    EXPECT_EQ(info.string("ORVELAppGroup"), " T.com.vorne.orvel ");
    EXPECT_EQ(info.string("n"), std::nullopt);  // not a string
    EXPECT_EQ(info.value("missing"), nullptr);
    auto entitlements = Entitlements::fromDirectory(dir_);
    ASSERT_NE(entitlements.value(Entitlements::applicationGroupsKey), nullptr);
    EXPECT_TRUE(entitlements.value(Entitlements::applicationGroupsKey)->is_array());
}

TEST_F(BundleFiles, RefusesBadFilesWithTypedErrors) {
    // A root that is not an object, a repeated key and a cut-off text all count as malformed. A
    // missing file is a different case, unreadable, checked after the loop.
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
    // The same missing file that threw above gives an empty set of values here.
    EXPECT_EQ(BundleInfo::fromDirectoryOrEmpty(dir_).values().size(), 0u);
}

TEST(GroupContainers, LiveUnderTheHomeFolderAndExistOnceAskedFor) {
    namespace fs = std::filesystem;
    std::string pattern = "/tmp/qbg-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    const fs::path containers = root / "home/Library/Group Containers";
    const fs::path container = containers / "T.com.vorne.orvel";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool otherUser;
        bool answered;
    };
    const Case cases[] = {
        {"fresh home: container and its folders made", [&] { fs::create_directories(root / "home"); }, false, true},
        {"existing container kept", [&] { fs::create_directories(container / "kept"); }, false, true},
        {"container is a file", [&] { fs::create_directories(containers); std::ofstream(container) << "x"; }, false,
         false},
        {"container is a link to a folder",
         [&] {
             fs::create_directories(root / "elsewhere");
             fs::create_directories(containers);
             fs::create_directory_symlink(root / "elsewhere", container);
         },
         false, false},
        {"container of another user", [&] { fs::create_directories(container); }, true, false},
        {"no home folder", [] {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, so each prepare starts from the same state.
        // remove_all deletes a link itself and not the folder it points to, which is why
        // "elsewhere" is removed separately.
        fs::remove_all(root / "home");
        fs::remove_all(root / "elsewhere");
        c.prepare();
        // Passing the current user id plus one makes folders owned by this process look like
        // another user's, so the row needs no second account.
        const auto answer = c.otherUser ? HomeGroupContainers(system::SystemRoots(root / "home", "/"), ::geteuid() + 1)
                                              .containerURL("T.com.vorne.orvel")
                                        : HomeGroupContainers(system::SystemRoots(root / "home", "/"))
                                              .containerURL("T.com.vorne.orvel");
        EXPECT_EQ(answer, c.answered ? std::optional<fs::path>(container) : std::nullopt);
        if (!c.answered) continue;
        EXPECT_TRUE(fs::is_directory(container));
        // This row's folders were made by the test itself with whatever mode the umask gave, so
        // the mode check applies only to folders that containerURL created.
        if (fs::exists(container / "kept")) continue;
        for (const auto& made : {root / "home/Library", containers, container}) {
            struct stat status {};
            ASSERT_EQ(::lstat(made.c_str(), &status), 0) << made;
            // The mask includes the set-id and sticky bits, so exactly owner-only access is
            // required, on the parent folders as well as the container.
            EXPECT_EQ(status.st_mode & 07777, 0700u) << made;
        }
    }
    HomeGroupContainers home(system::SystemRoots(root / "home", "/"));
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(home.containerURL(bad), std::nullopt) << bad;
    EXPECT_FALSE(fs::exists(containers / "a"));
    EXPECT_EQ(UnavailableGroupContainers().containerURL("T.com.vorne.orvel"), std::nullopt);
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvel::platform::bundle
