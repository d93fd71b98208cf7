#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "Platform/Files/UniqueFd.hpp"

namespace orvel::platform::file_provider::fuse::testing {

// A fresh folder under the temporary directory holding a home and a runtime
// folder (0700, as the session's runtime folder is) for the control socket;
// it goes away with the test.
class ControlSocketFolderTest : public ::testing::Test {
protected:
    // `prefix` names the temporary folder.
    explicit ControlSocketFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
        root = ::mkdtemp(pattern.data());
        home = root / "home";
        runtime = root / "run";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::filesystem::path root;
    std::filesystem::path home;
    std::filesystem::path runtime;

private:
    std::string prefix_;
};

// The address of the local socket at `path`.
inline sockaddr_un unixAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    return address;
}

// A connection to the local socket at `path`; an invalid descriptor when
// nothing accepts it.
inline files::UniqueFd connectTo(const std::filesystem::path& path) {
    files::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unixAddress(path);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return files::UniqueFd();
    }
    return client;
}

}  // namespace orvel::platform::file_provider::fuse::testing
