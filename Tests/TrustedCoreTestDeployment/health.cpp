// orvel-trusted-core-test-health <system root>: asks a running trusted core
// on that system root for its health as the host application does (host
// control: negotiate, then health) and prints the answer on one line. Its
// bundle information ("Info.json") and its identity manifest lie beside it,
// as a provisioned host application's do. 0 on an answer, 1 with the
// failure on standard error otherwise, 64 without the one argument.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "OrvelTrustedIPCClient/TrustedHostControlClient.hpp"
#include "Platform/Bundle/BundleInfo.hpp"

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "usage: orvel-trusted-core-test-health <absolute system root>\n");
        return 64;
    }
    try {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) throw std::filesystem::filesystem_error("cannot find this executable", error);
        orvel::trusted_ipc_client::TrustedXPCClientEnvironment environment;
        environment.systemRoot = argv[1];
        const auto client = orvel::trusted_ipc_client::TrustedHostControlClient::current(
            orvel::platform::bundle::BundleInfo::fromDirectory(self.parent_path()), environment);
        client->connect();
        const std::string health = client->health();
        std::printf("%s\n", health.c_str());
        client->invalidate();
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "orvel-trusted-core-test-health: %s\n", failure.what());
        return 1;
    }
}
