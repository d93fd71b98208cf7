// orvel-trusted-core-test-peer: a client of a running test deployment of the
// trusted core, through the production client library and the daemon's real
// sockets under ORVEL_TEST_SYSTEM_ROOT, for the build ORVEL_TEST_SERVICE_BUILD.
// Its code identity is the manifest installed beside the copy that runs
// (TrustedCoreTestProvisioning). One command per run; each result is one line
// on standard output:
//
//   health                     host control: negotiate, then health
//                              -> "health: <text>"
//   host-mount <account> <checkout> <namespace> <capability>
//                              host control: negotiate, then send a mount
//                              -> "reply: <code>" or "failure: <reason>"
//   mount <account> <checkout> <namespace> <capability>
//                              mount adapter: negotiate, then mount
//                              -> "mount: <mount id>" or "error: <text>"
//   mount-and-hold ...         the same, then waits for standard input to
//                              end (the test kills it)
//
// Exit status 0 when the command ran, 1 when the daemon refused it or the
// transport failed, 2 for a wrong command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPCClient/TrustedBoundedXPCRoleTransports.hpp"
#include "OrvelTrustedIPCClient/TrustedBoundedXPCWireClient.hpp"
#include "OrvelTrustedIPCClient/TrustedHostControlClient.hpp"
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientPeerFacts.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCRequestIDSource.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace {

using namespace orvel;
using trusted_ipc::TrustedXPC;

struct Setting {
    std::string systemRoot;
    std::string build;
};

Setting settingFromEnvironment() {
    const char* root = std::getenv("ORVEL_TEST_SYSTEM_ROOT");
    const char* build = std::getenv("ORVEL_TEST_SERVICE_BUILD");
    if (root == nullptr || build == nullptr || *root == '\0' || *build == '\0') {
        std::fprintf(stderr, "orvel-trusted-core-test-peer: ORVEL_TEST_SYSTEM_ROOT and ORVEL_TEST_SERVICE_BUILD\n");
        std::exit(2);
    }
    return {root, build};
}

trusted_ipc_client::TrustedXPCClientEnvironment environmentOf(const Setting& setting) {
    trusted_ipc_client::TrustedXPCClientEnvironment environment;
    environment.systemRoot = setting.systemRoot;
    return environment.resolved();
}

platform::bundle::BundleInfo bundleOf(std::string_view identifier, const Setting& setting) {
    return platform::bundle::BundleInfo(
        platform::json::Json{{"CFBundleIdentifier", std::string(identifier)}, {"CFBundleVersion", setting.build}});
}

int say(const std::string& line, int status) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return status;
}

int health(const Setting& setting) {
    const auto client = trusted_ipc_client::TrustedHostControlClient::current(
        bundleOf(TrustedXPC::hostControlBundleIdentifier, setting), environmentOf(setting));
    client->connect();
    return say("health: " + client->health(), 0);
}

trusted_ipc::TrustedXPCMountRequest mountRequest(const std::vector<std::string>& words,
                                                 const trusted_ipc::TrustedXPCSession& session,
                                                 const std::string& requestID) {
    trusted_ipc::TrustedXPCMountRequest request;
    request.sessionID = session.sessionID;
    request.peerSessionBindingHash = session.peerSessionBindingHash;
    request.requestID = requestID;
    request.sequence = 1;
    request.accountID = words.at(0);
    request.checkoutID = words.at(1);
    request.mountInstanceID = "instance-1";
    request.namespaceID = words.at(2);
    request.operatingSystemVersion = "15.4";
    request.capabilityEvidenceHash = words.at(3);
    return request;
}

// Host control negotiates over one connection, then sends on that same
// connection the mount only a mount adapter may send.
int hostMount(const Setting& setting, const std::vector<std::string>& words) {
    const auto environment = environmentOf(setting);
    const auto wire = std::make_shared<trusted_ipc_client::TrustedBoundedXPCWireClient>(
        trusted_ipc::TrustedXPCRole::hostControl, setting.build, environment);
    const auto hostTransport = std::make_shared<trusted_ipc_client::TrustedBoundedXPCHostControlTransport>(wire);
    const auto bundle = bundleOf(TrustedXPC::hostControlBundleIdentifier, setting);
    trusted_ipc_client::TrustedHostControlClient client(
        setting.build, std::string(TrustedXPC::hostControlBundleIdentifier) + "@" + setting.build,
        trusted_ipc_client::TrustedXPCClientPeerFacts::currentProcess(environment.procRoot),
        std::make_shared<trusted_ipc::TrustedSystemNonceSource>(),
        std::make_shared<trusted_ipc_client::TrustedUUIDRequestIDSource>(),
        trusted_ipc_client::TrustedHostControlClient::defaultRequestTimeoutSeconds, [hostTransport] { return hostTransport; },
        environment);
    client.connect();
    const auto session = client.session();
    if (!session) return say("failure: no session", 1);
    trusted_ipc_client::TrustedBoundedXPCMountAdapterTransport mountTransport(wire);
    std::promise<trusted_ipc_client::TrustedXPCReplyResult> answered;
    mountTransport.mount(mountRequest(words, *session, trusted_ipc_client::TrustedUUIDRequestIDSource().requestID()),
                         [&answered](trusted_ipc_client::TrustedXPCReplyResult result) {
                             answered.set_value(std::move(result));
                         });
    const auto result = answered.get_future().get();
    if (const auto* reply = std::get_if<trusted_ipc::TrustedXPCReply>(&result)) {
        return say("reply: " + (reply->ok ? std::string("ok") : reply->code), 0);
    }
    return say("failure: " + std::get<trusted_ipc_client::TrustedXPCTransportFailure>(result).reason(), 1);
}

int mount(const Setting& setting, const std::vector<std::string>& words, bool hold) {
    const auto client = trusted_ipc_client::TrustedMountAdapterClient::current(
        bundleOf(TrustedXPC::mountAdapterBundleIdentifier, setting), environmentOf(setting));
    client->connect();
    const auto access = client->mount(words.at(0), words.at(1), "instance-1", words.at(2), "15.4", words.at(3));
    const int status = say("mount: " + access.mountID, 0);
    if (hold) {
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        std::fprintf(stderr, "usage: orvel-trusted-core-test-peer health | host-mount | mount | mount-and-hold ...\n");
        return 2;
    }
    const Setting setting = settingFromEnvironment();
    const std::string& command = arguments.front();
    const std::vector<std::string> words(arguments.begin() + 1, arguments.end());
    try {
        if (command == "health") return health(setting);
        if (words.size() != 4) {
            std::fprintf(stderr, "orvel-trusted-core-test-peer: %s takes account, checkout, namespace, capability\n",
                         command.c_str());
            return 2;
        }
        if (command == "host-mount") return hostMount(setting, words);
        if (command == "mount") return mount(setting, words, false);
        if (command == "mount-and-hold") return mount(setting, words, true);
    } catch (const std::exception& error) {
        return say(std::string("error: ") + error.what(), 1);
    }
    std::fprintf(stderr, "orvel-trusted-core-test-peer: unknown command %s\n", command.c_str());
    return 2;
}
