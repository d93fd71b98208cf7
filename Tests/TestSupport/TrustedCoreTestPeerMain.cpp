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
//                              through the same wire client
//                              -> "reply: <code> <message>" (a status-0
//                                 reply) or "failure: <reason>" (the wire
//                                 client's failure: a refusal frame's code)
//   mount <account> <checkout> <namespace> <capability>
//                              mount adapter: negotiate, then mount
//                              -> "mount: <mount id>" or "error: <text>"
//   mount-and-hold ...         the same, then waits for standard input to
//                              end (the test kills it)
//   read <account> <checkout> <namespace> <capability> <view hash>
//        <generation> <root handle> <path>
//                              mount adapter: negotiate, mount, lease the
//                              view, look the path up one name at a time
//                              from the root handle, open the file for
//                              reading, read it to its end, close it,
//                              release the lease
//                              -> "read: <Base64 of the bytes>",
//                                 "refused: <code> <message>" (the data
//                                 plane's refusal) or "error: <text>"
//   replay <role> <folder>     as "mount-adapter" or "host-control": each
//                              file of the folder is an input of the bounded
//                              peer handler's fuzz target, whose messages are
//                              sent on a connection of their own (the
//                              target's connection ends close it and open
//                              the next); every message must be answered
//                              with status 0, 1 or 2 or end the connection
//                              -> "replayed: <inputs> inputs, <messages>
//                                 messages, <answered> answered (status 0:
//                                 <n>, 1: <n>, 2: <n>), <closed> closed"
//
// Exit status 0 when the command ran, 1 when the daemon refused it or the
// transport failed, 2 for a wrong command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "fuzz/TrustedBoundedXPCPeerHandlerFuzzMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCloseOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedLookupPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPCClient/TrustedBoundedXPCRoleTransports.hpp"
#include "OrvelTrustedIPCClient/TrustedBoundedXPCWireClient.hpp"
#include "OrvelTrustedIPCClient/TrustedHostControlClient.hpp"
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientPeerFacts.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCRequestIDSource.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcServiceDirectory.hpp"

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
    // The mount, sent by the negotiated connection's wire client; what it
    // makes of the reply frame is the line.
    const auto payload = trusted_ipc::TrustedCanonicalXPCPayloadCodec::encode(
        mountRequest(words, *session, trusted_ipc_client::TrustedUUIDRequestIDSource().requestID()));
    std::promise<trusted_ipc_client::TrustedBoundedXPCWireClient::Result> answered;
    wire->send(trusted_ipc::TrustedBoundedXPCOperation::mount, payload,
               [&answered](trusted_ipc_client::TrustedBoundedXPCWireClient::Result result) {
                   answered.set_value(std::move(result));
               });
    const auto result = answered.get_future().get();
    if (const auto* failure = std::get_if<trusted_ipc_client::TrustedXPCTransportFailure>(&result)) {
        return say("failure: " + failure->reason(), 1);
    }
    try {
        const auto control = trusted_ipc::TrustedCanonicalXPCPayloadCodec::decodeReply(
            std::get<platform::crypto::Bytes>(result));
        return say("reply: " + (control.ok ? std::string("ok") : control.code) + " " + control.message, 0);
    } catch (const std::exception& error) {
        return say(std::string("failure: unreadable reply: ") + error.what(), 1);
    }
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

// The words of "read": the mount's four, then the view, its generation, the
// root's handle and the path.
struct PeerReadRequest {
    std::vector<std::string> mount;
    std::string viewHash;
    std::string generationID;
    std::string rootHandleID;
    std::filesystem::path path;
};

// One file read through the data plane as a mount adapter reads it.
int readFile(const Setting& setting, const PeerReadRequest& read) {
    using trusted_ipc::TrustedXPCDataPlaneOperation;
    using trusted_ipc::TrustedXPCVolumeWireCodec;
    // How much one read asks for: the most a read payload may name.
    constexpr std::int64_t chunk = 2048;
    constexpr std::int64_t leaseMilliseconds = 60000;
    const auto client = trusted_ipc_client::TrustedMountAdapterClient::current(
        bundleOf(TrustedXPC::mountAdapterBundleIdentifier, setting), environmentOf(setting));
    client->connect();
    const auto& words = read.mount;
    const auto access = client->mount(words.at(0), words.at(1), "instance-1", words.at(2), "15.4", words.at(3));
    const auto lease = client->acquire(access.mountID, read.viewHash, leaseMilliseconds);
    const trusted_ipc::TrustedXPCDataPlaneScope scope{words.at(0), words.at(1), words.at(2),   access.mountID,
                                                      access.mountIncarnationID, lease.first, lease.second,
                                                      read.generationID};
    const auto call = [&](TrustedXPCDataPlaneOperation operation, const std::optional<std::string>& openID,
                          const platform::crypto::Bytes& payload) {
        return client->dataPlane(operation, scope, std::nullopt, openID, std::nullopt, 0, true, payload).payload();
    };
    std::string bytes;
    try {
        std::optional<trusted_ipc::TrustedVolumeNode> node;
        std::string handle = read.rootHandleID;
        for (const auto& name : read.path.relative_path()) {
            node = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedVolumeNode>(call(
                TrustedXPCDataPlaneOperation::lookup, std::nullopt,
                TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedLookupPayload{handle, name.string()})));
            handle = node->handleID;
        }
        if (!node) return say("error: the path names no entry below the root", 2);
        trusted_ipc::TrustedOpenPayload opening;
        opening.inode = node->inode;
        opening.handleID = node->handleID;
        const auto open = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedVolumeOpenHandle>(
            call(TrustedXPCDataPlaneOperation::openFile, std::nullopt, TrustedXPCVolumeWireCodec::encode(opening)));
        for (std::uint64_t offset = 0;;) {
            const auto reply = TrustedXPCVolumeWireCodec::decode<trusted_ipc::TrustedReadReply>(
                call(TrustedXPCDataPlaneOperation::read, open.openID,
                     TrustedXPCVolumeWireCodec::encode(
                         trusted_ipc::TrustedReadPayload{node->handleID, open.openID, offset, chunk})));
            bytes.append(reply.bytes.begin(), reply.bytes.end());
            offset += reply.bytes.size();
            if (reply.eof) break;
            if (reply.bytes.empty()) return say("error: a read before the end gave no bytes", 1);
        }
        call(TrustedXPCDataPlaneOperation::closeFile, open.openID,
             TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedCloseOpenPayload{open, std::nullopt}));
    } catch (const trusted_ipc::TrustedXPCDataPlaneFailure& refusal) {
        // The refusal is the answer; the lease goes with the session if its
        // release fails too.
        try {
            client->release(access.mountID, lease.first);
        } catch (const std::exception&) {
        }
        return say("refused: " + std::string(trusted_ipc::wireText(refusal.code())) + " " + refusal.message(), 1);
    }
    client->release(access.mountID, lease.first);
    return say("read: " + platform::encoding::base64Encode(platform::crypto::bytesOf(bytes)), 0);
}

// The fuzz target's inputs at the daemon's socket of `roleName`.
int replay(const Setting& setting, const std::string& roleName, const std::filesystem::path& folder) {
    namespace messages = fuzz_support::bounded_peer_messages;
    const auto role = roleName == "mount-adapter"  ? trusted_ipc::TrustedXPCRole::mountAdapter
                      : roleName == "host-control" ? trusted_ipc::TrustedXPCRole::hostControl
                                                   : std::optional<trusted_ipc::TrustedXPCRole>();
    if (!role) return say("error: no such role " + roleName, 2);
    const auto environment = environmentOf(setting);
    const platform::system::SystemRoots roots(setting.systemRoot, setting.systemRoot);
    const auto service = *role == trusted_ipc::TrustedXPCRole::mountAdapter ? TrustedXPC::mountMachService
                                                                             : TrustedXPC::controlMachService;
    const auto socket = platform::xpc::XpcServiceDirectory::socketPath(roots, service);
    const auto options = trusted_ipc_client::TrustedBoundedXPCWireClient::connectionOptions(setting.build, environment);
    // The frame context this process proves for the role.
    const trusted_ipc::TrustedBoundedXPCContext context =
        trusted_ipc_client::TrustedBoundedXPCWireClient(*role, setting.build, environment,
                                                        platform::xpc::XpcConnection::toService(socket, options))
            .context();

    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    std::size_t sent = 0;
    std::size_t answered = 0;
    std::array<std::size_t, 3> byStatus{};
    std::size_t closed = 0;
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        messages::Input input(bytes.data(), bytes.size());
        // The role and the backend's mode of the fuzz target: here the
        // installed peer's role and the daemon's own backend.
        static_cast<void>(input.byte());
        static_cast<void>(input.byte());
        auto connection = platform::xpc::XpcConnection::toService(socket, options);
        std::uint64_t expected = 1;
        std::pair<std::string, std::string> session;
        std::int64_t requestSequence = 1;
        const auto reconnect = [&] {
            connection->cancel();
            connection = platform::xpc::XpcConnection::toService(socket, options);
            expected = 1;
            session = {};
        };
        for (int events = 0; !input.empty() && events < messages::kEventsPerInput; ++events) {
            const auto message = messages::nextMessage(input, expected, context, session, requestSequence, setting.build);
            if (!message) {
                reconnect();
                continue;
            }
            ++sent;
            auto promise = std::make_shared<std::promise<platform::xpc::XpcReplyResult>>();
            auto future = promise->get_future();
            connection->sendWithReply(*message, [promise](platform::xpc::XpcReplyResult result) {
                promise->set_value(std::move(result));
            });
            if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                return say("failure: no answer to a message of " + path.filename().string(), 1);
            }
            const auto result = future.get();
            const auto* reply = std::get_if<platform::xpc::XpcDictionary>(&result);
            if (reply == nullptr) {
                ++closed;
                reconnect();
                continue;
            }
            const auto status = reply->uint64("status");
            if (!status || *status > 2) return say("failure: an answer without a status 0, 1 or 2", 1);
            ++answered;
            ++byStatus[*status];
            const auto sequence = message->uint64("seq");
            if (*status != 1 && sequence && *sequence == expected) ++expected;
            if (*status == 0 && message->uint64("op") == trusted_ipc::rawValue(trusted_ipc::TrustedBoundedXPCOperation::negotiate)) {
                if (const auto payload = reply->dataBytes("payload")) {
                    try {
                        const auto control = trusted_ipc::TrustedCanonicalXPCPayloadCodec::decodeReply(*payload);
                        if (control.sessionID && control.peerSessionBindingHash) {
                            session = {*control.sessionID, *control.peerSessionBindingHash};
                        }
                    } catch (const std::exception&) {
                    }
                }
            }
        }
        connection->cancel();
    }
    return say("replayed: " + std::to_string(inputs.size()) + " inputs, " + std::to_string(sent) + " messages, " +
                   std::to_string(answered) + " answered (status 0: " + std::to_string(byStatus[0]) +
                   ", 1: " + std::to_string(byStatus[1]) + ", 2: " + std::to_string(byStatus[2]) + "), " +
                   std::to_string(closed) + " closed",
               0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        std::fprintf(stderr,
                     "usage: orvel-trusted-core-test-peer health | host-mount | mount | mount-and-hold | read | replay ...\n");
        return 2;
    }
    const Setting setting = settingFromEnvironment();
    const std::string& command = arguments.front();
    const std::vector<std::string> words(arguments.begin() + 1, arguments.end());
    try {
        if (command == "health") return health(setting);
        if (command == "replay" && words.size() == 2) return replay(setting, words[0], words[1]);
        if (command == "read" && words.size() == 8) {
            return readFile(setting, {{words.begin(), words.begin() + 4}, words[4], words[5], words[6], words[7]});
        }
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
