// The contents file a create or modify sends: measured before it is read,
// read up to the maximum and no further, and refused with a text naming both
// sizes.

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "OrvelFileProvider/ContentsFileError.hpp"
#include "OrvelFileProvider/FileProviderErrorMapping.hpp"
#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelFileProviderTests/OrvelFileProviderExtension/OrvelFileProviderExtensionTesting.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"

namespace orvel::file_provider {
namespace {

namespace fs = std::filesystem;
namespace pfp = platform::file_provider;
using sync_model::ContentPolicy;
using testing::ExtensionWorld;
using testing::fileItem;
using testing::kItemA;
using testing::revision;
using testing::templateNamed;
using testing::versionOf;

// The contents file is measured before it is read: one past the maximum is
// refused with a text naming the sizes, and nothing reaches the worker.
TEST(OrvelFileProviderExtensionTest, ContentsAboveTheMaximumAreRefusedBeforeReading) {
    ExtensionWorld world;
    const fs::path big = world.scratch / "big";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(OrvelFileProviderExtension::maximumContentsBytes + 1)), 0);  // sparse
        ::close(fd);
    }
    std::promise<std::optional<pfp::ExtensionError>> created, modified;
    world.extension->createItem(std::make_shared<pfp::BasicFileProviderItem>(templateNamed("big")), 0, big,
                                [&](pfp::ItemPointer, std::uint32_t, bool, std::optional<pfp::ExtensionError> e) {
                                    created.set_value(e);
                                });
    auto item = fileItem(kItemA, revision('1'), 1);
    world.extension->modifyItem(OrvelItem::make(item, ContentPolicy::downloadLazily), versionOf(kItemA, revision('1')),
                                pfp::ItemFields::contents, big,
                                [&](pfp::ItemPointer, std::uint32_t, bool, std::optional<pfp::ExtensionError> e) {
                                    modified.set_value(e);
                                });
    for (auto* answer : {&created, &modified}) {
        auto future = answer->get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto error = future.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), -2005);
        EXPECT_EQ(error->localizedDescription(),
                  "The file is too large to sync: 1073741825 bytes, more than the maximum of 1073741824 bytes");
    }
    EXPECT_TRUE(world.client->requests().empty());
    EXPECT_TRUE(world.refreshRequested());
}

TEST(OrvelFileProviderExtensionTest, ReadContentsFileBoundary) {
    ExtensionWorld world;
    const fs::path file = world.scratch / "f";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fputs("12345", out);
    std::fclose(out);
    EXPECT_EQ(OrvelFileProviderExtension::readContentsFile(file, 5).size(), 5u);
    EXPECT_THROW(OrvelFileProviderExtension::readContentsFile(file, 4), ContentsFileError);
    EXPECT_THROW(OrvelFileProviderExtension::readContentsFile(world.scratch, 100), std::system_error);
    const fs::path pipe = world.scratch / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_THROW(OrvelFileProviderExtension::readContentsFile(pipe, 100), std::system_error);  // no writer: no wait
    // A file longer than its size said (a procfs file reports 0, and gives
    // at most a page a read) is read to its end over several reads, within
    // the maximum.
    const auto maps = OrvelFileProviderExtension::readContentsFile("/proc/self/smaps", 64 << 20);
    EXPECT_GT(maps.size(), 4096u) << "too short to need several reads past its size";
    EXPECT_NE(std::string(maps.begin(), maps.end()).find("Rss:"), std::string::npos);
    const auto status = OrvelFileProviderExtension::readContentsFile("/proc/self/status", 64 << 20);
    EXPECT_EQ(std::string(status.begin(), status.end()).rfind("Name:", 0), 0u);
}

// The refusal text names both sizes and nothing else, both when the size is
// known before reading and when the file turns out longer while it is read.
// A procfs file stands for the latter: it reports a size of 0 and holds more.
TEST(OrvelFileProviderExtensionTest, ContentsFileRefusalTexts) {
    ExtensionWorld world;
    const fs::path five = world.scratch / "five";
    {
        std::FILE* out = std::fopen(five.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs("12345", out);
        std::fclose(out);
    }
    const fs::path growing = "/proc/self/status";
    struct Case {
        const char* name;
        fs::path file;
        std::uint64_t maximum;
        ContentsFileError expected;
        const char* text;
    };
    std::vector<Case> cases = {
        {"known before reading", five, 4, ContentsFileError::tooLarge(5, 4),
         "The file is too large to sync: 5 bytes, more than the maximum of 4 bytes"},
    };
    std::error_code noProcfs;
    if (fs::file_size(growing, noProcfs) == 0 && !noProcfs) {
        cases.push_back({"grown while read", growing, 16, ContentsFileError::tooLarge(17, 16),
                         "The file is too large to sync: 17 bytes, more than the maximum of 16 bytes"});
    } else {
        ADD_FAILURE() << "no procfs file reporting size 0 to stand for a growing file";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            OrvelFileProviderExtension::readContentsFile(c.file, c.maximum);
            ADD_FAILURE() << "read whole";
        } catch (const ContentsFileError& error) {
            EXPECT_EQ(error, c.expected);
            EXPECT_STREQ(error.what(), c.text);
            const auto mapped = mutationError(error, world.environment().mutationLog);
            EXPECT_EQ(mapped.code(), -2005);
            EXPECT_EQ(mapped.localizedDescription(), std::string(c.text));
        }
    }
}

}  // namespace
}  // namespace orvel::file_provider
