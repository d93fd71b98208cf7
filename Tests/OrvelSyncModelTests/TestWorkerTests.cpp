#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "TestSupport/TestWorker.hpp"

namespace orvel::sync_model::test_worker_tests {
namespace {

using testing::TempDirectory;
using testing::TestWorker;

// A client connection that gives up on a read after ten seconds.
class Client {
public:
    explicit Client(const std::filesystem::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool send(const std::string& line) {
        const std::string bytes = line + "\n";
        return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next line; empty when the worker closed or said nothing in time.
    std::string line() {
        for (;;) {
            if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return {};
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Whether the worker closed the connection (not merely went quiet).
    bool closedByWorker() {
        char byte = 0;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    int fd_;
    bool connected_ = false;
    std::string buffered_;
};

const std::string runtimeInfo = R"({"method":"runtime.info"})";

TEST(TestWorker, ConnectionsHeldOpenHoldBackNoOtherAndStopEndsThem) {
    TempDirectory temp;
    TestWorker worker(temp / "w.sock");
    worker.setReposJSON("[]");
    worker.start();
    // Each held connection keeps the thread that accepted it: another must
    // be waiting at the listener every time.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(std::make_unique<Client>(worker.socketPath()));
        ASSERT_TRUE(held.back()->send(R"({"method":"sync.subscribe"})"));
    }
    ASSERT_TRUE(worker.waitForSubscriptions(6, 10000));
    for (int i = 0; i < 20; ++i) {
        Client client(worker.socketPath());
        ASSERT_TRUE(client.send(runtimeInfo));
        EXPECT_NE(client.line().find(TestWorker::protocolIdentifier), std::string::npos) << i;
    }
    EXPECT_EQ(worker.accepted(), 26);
    worker.publish();
    for (auto& client : held) EXPECT_EQ(client->line(), R"({"ok":true,"result":[]})");
    // Stopping ends every connection still open, and the worker serves again
    // once started again.
    worker.stop();
    for (auto& client : held) EXPECT_TRUE(client->closedByWorker());
    worker.start();
    Client again(worker.socketPath());
    ASSERT_TRUE(again.send(runtimeInfo));
    EXPECT_NE(again.line().find(TestWorker::protocolIdentifier), std::string::npos);
    worker.stop();
}

}  // namespace
}  // namespace orvel::sync_model::test_worker_tests
