/*
 * Checks that a code identity tied to one connection speaks only for the process and executable
 * found when the connection was made. Real sockets, forked children and /proc supply the peer,
 * while FixedCodeIdentity says which code belongs to a pid. The tests first resolve the peer's
 * code, then let the peer exit, exec another program or have its file changed, and ask again.
 * Children wait for bytes on a socket pair where a step must come after the parent's preparations.
 * A pid must be registered with the inner service before the bound identity is built, because the
 * peer's code is resolved at that point.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <filesystem>
#include <functional>
#include <future>

#include "Platform/CodeSigning/ConnectionBoundCodeIdentity.hpp"
#include "Platform/CodeSigning/FixedCodeIdentity.hpp"
#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcListener.hpp"
#include "Platform/XPC/XpcSocket.hpp"
#include "PlatformXPCTests/XpcTestSupport.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::platform::code_signing {
namespace {

using ::orvel::test_support::ForkedChild;
using xpc::xpc_test::TemporaryFolder;

const std::string kConnectionBoundRequirement = "anchor apple generic and identifier \"com.example.client\"";

// Counts what reaches the identity service behind the bound one.
class CountingIdentity final : public CodeIdentity {
public:
    // Shares the inner service with the test, which can go on adding processes to it.
    explicit CountingIdentity(std::shared_ptr<FixedCodeIdentity> inner) : inner_(std::move(inner)) {}
    std::optional<CodeHandle> codeForMessage(const xpc::XpcConnectionFacts& c, const xpc::XpcDictionary& m) override {
        ++messageLookups;
        return inner_->codeForMessage(c, m);
    }
    std::optional<CodeHandle> codeForProcess(std::int32_t pid) override {
        ++processLookups;
        return inner_->codeForProcess(pid);
    }
    std::optional<CodeHandle> codeForSelf() override { return inner_->codeForSelf(); }
    bool checkValidity(const CodeHandle& code, std::string_view text) override {
        ++validityChecks;
        return inner_->checkValidity(code, text);
    }
    std::optional<SigningInformation> signingInformation(const CodeHandle& code) override {
        ++signingReads;
        return inner_->signingInformation(code);
    }
    // Atomic, so a count stays correct if lookups come from several threads. codeForSelf has no
    // counter because no expectation depends on it.
    std::atomic<int> messageLookups{0}, processLookups{0}, validityChecks{0}, signingReads{0};

private:
    std::shared_ptr<FixedCodeIdentity> inner_;
};

// signedProcess takes no start time, so it is set afterwards. A pid can be reused; pid and start
// time together tell one process from a later one with the same number.
FixedCodeIdentity::Process clientProcess(std::int32_t pid, std::uint64_t startTime) {
    auto process = FixedCodeIdentity::signedProcess(pid, "TEAM000001", "com.example.client", "42");
    process.code.startTime = startTime;
    return process;
}

// Both ends belong to this process, so the peer found through the first end is the test itself.
// The caller owns the descriptors and keeps the connection open for as long as it holds them.
// EXPECT is used because ASSERT cannot return from a function that has a result.
std::shared_ptr<const xpc::XpcPeerProcess> peerOfThisProcess(files::UniqueFd& a, files::UniqueFd& b) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
    return xpc::XpcPeerProcess::fromSocket(a.get());
}

TEST(ConnectionBoundCodeIdentity, ALivePeerGetsItsCodeResolvedOnceAndItsChecksCached) {
    files::UniqueFd a, b;
    const auto peer = peerOfThisProcess(a, b);
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(peer->isSameProcess());
    const auto pid = peer->facts().processIdentifier;
    auto fixed = std::make_shared<FixedCodeIdentity>();
    fixed->add(clientProcess(pid, peer->facts().processStartTime));
    // A second process, also named as the service's own code, gives the test something that is not
    // the peer and must therefore be passed on to the inner service.
    fixed->add(FixedCodeIdentity::signedProcess(4242, "TEAM000001", "com.example.other", "1"));
    fixed->setSelf(4242);
    auto counting = std::make_shared<CountingIdentity>(fixed);
    ConnectionBoundCodeIdentity bound(counting, peer);
    ASSERT_TRUE(bound.peerCode());

    // Repeats one admission 50 times through the different lookups. The counters afterwards must
    // read as if it had happened once.
    for (int i = 0; i < 50; ++i) {
        const auto code = bound.codeForMessage(peer->facts(), xpc::XpcDictionary{});
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, *bound.peerCode());
        EXPECT_TRUE(bound.checkValidity(*code, kConnectionBoundRequirement));
        const auto signing = bound.signingInformation(*code);
        ASSERT_TRUE(signing);
        EXPECT_EQ(signing->identifier, "com.example.client");
        EXPECT_EQ(bound.codeForProcess(pid), code);
        const auto both = bound.codeForMessageAndSender(peer->facts(), xpc::XpcDictionary{});
        EXPECT_EQ(both.message, code);
        EXPECT_EQ(both.process, code);
    }
    // The single process lookup is the one that resolved the peer. Messages and pid lookups for
    // the peer are then answered from that result, so the inner service sees no message lookup at
    // all.
    EXPECT_EQ(counting->processLookups.load(), 1);
    EXPECT_EQ(counting->messageLookups.load(), 0);
    EXPECT_EQ(counting->validityChecks.load(), 1);
    EXPECT_EQ(counting->signingReads.load(), 1);
    // A different requirement text is not covered by the cached answer, so this call reaches the
    // inner service and raises the count from 1 to 2.
    EXPECT_FALSE(bound.checkValidity(*bound.peerCode(), "identifier \"com.example.someone-else\""));

    // Everything else goes to the inner service.
    EXPECT_EQ(bound.codeForSelf()->processIdentifier, 4242);
    const auto other = bound.codeForProcess(4242);
    ASSERT_TRUE(other);
    EXPECT_EQ(counting->processLookups.load(), 2);
    EXPECT_TRUE(bound.checkValidity(*other, "identifier \"com.example.other\""));
    EXPECT_TRUE(bound.checkValidity(*other, "identifier \"com.example.other\""));
    // Two checks of the other process add two to the count, although their text is the same:
    // answers are kept for the peer's code only. The sum is 1 cached, 1 for the failing text and 2
    // here.
    EXPECT_EQ(counting->validityChecks.load(), 4);
}

TEST(ConnectionBoundCodeIdentity, RefusesWhatIsNotThePinnedProcess) {
    files::UniqueFd a, b;
    const auto peer = peerOfThisProcess(a, b);
    ASSERT_NE(peer, nullptr);
    const auto facts = peer->facts();
    struct Case {
        std::string label;
        std::optional<std::uint64_t> innerStart;  // nothing: the inner service does not know the pid
        xpc::XpcConnectionFacts messageFacts;
        bool resolved;
    };
    // The two altered copies change one fact each, so pid and start time are each shown to matter
    // on their own.
    auto otherPid = facts;
    otherPid.processIdentifier = facts.processIdentifier + 1;
    auto otherStart = facts;
    otherStart.processStartTime = facts.processStartTime + 1;
    // A start time of 0 from the inner service means it has none to compare, and the peer is still
    // resolved. A time that differs, here by 5, is treated as another process under the same pid.
    const std::vector<Case> cases = {
        {"the recorded start time", facts.processStartTime, facts, true},
        {"the inner service gives no start time", 0, facts, true},
        {"the inner service names a later process", facts.processStartTime + 5, facts, false},
        {"the inner service does not know the pid", std::nullopt, facts, false},
        {"facts of another pid", facts.processStartTime, otherPid, false},
        {"facts of another start time", facts.processStartTime, otherStart, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto fixed = std::make_shared<FixedCodeIdentity>();
        // Without a start time nothing is added, so the inner service does not know the pid when
        // the bound identity looks it up.
        if (c.innerStart) fixed->add(clientProcess(facts.processIdentifier, *c.innerStart));
        ConnectionBoundCodeIdentity bound(fixed, peer);
        EXPECT_EQ(bound.codeForMessage(c.messageFacts, xpc::XpcDictionary{}).has_value(), c.resolved);
        // The sender's code and its process's come together, or neither.
        const auto both = bound.codeForMessageAndSender(c.messageFacts, xpc::XpcDictionary{});
        EXPECT_EQ(both.message.has_value(), c.resolved);
        // Compares the two optionals directly, so it holds both when they name the same code and
        // when neither is set.
        EXPECT_EQ(both.process, both.message);
    }
    // A missing inner service is refused at construction instead of at the first lookup.
    EXPECT_THROW(ConnectionBoundCodeIdentity(nullptr, peer), std::invalid_argument);
}

// A client connects, hands its connected socket to this process and exits;
// its pid is then known to the inner identity service as valid code, as it
// would be once reused by another signed process. The connection must no
// longer speak for anybody.
TEST(ConnectionBoundCodeIdentity, ASocketHandedOnByAnExitedClientIsNobody) {
    TemporaryFolder folder;
    const auto path = folder.path() / "svc";
    auto fixed = std::make_shared<FixedCodeIdentity>();
    std::shared_ptr<ConnectionBoundCodeIdentity> bound;
    // Carries the result from the listener's callback to the test, which waits for it before it
    // lets the child exit. That order ensures the code was resolved while the client was still
    // alive.
    std::promise<bool> pinned;
    // The callbacks use the test's locals by reference, so the listener has to be cancelled before
    // those go away.
    auto listener = xpc::XpcListener::listen(path, [&](xpc::XpcServerConnection& connection) {
        bound = std::make_shared<ConnectionBoundCodeIdentity>(fixed, connection.peerProcess());
        pinned.set_value(bound->peerCode().has_value() && connection.peer().isSameProcess());
        return std::optional<xpc::XpcMessageHandler>(
            [&](xpc::XpcServerConnection& c, xpc::ByteView) -> std::optional<xpc::Bytes> {
                xpc::XpcDictionary reply;
                // Three answers about one message: whether the pinned process is still there,
                // whether the bound identity resolves it, and whether the inner service alone
                // would. The test needs the last to differ from the other two.
                reply.setUInt64("same", c.peer().isSameProcess() ? 1 : 0);
                reply.setUInt64("bound", bound->codeForMessage(c.facts(), {}).has_value() ? 1 : 0);
                reply.setUInt64("inner", fixed->codeForMessage(c.facts(), {}).has_value() ? 1 : 0);
                return xpc::XpcMessageCodec::encode(reply);
            });
    });

    sockaddr_un address{};
    // Filled in before the fork, so the child can connect without building a path or allocating
    // memory.
    ASSERT_TRUE(xpc::XpcSocket::address(path, address));
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    files::UniqueFd parentEnd(channel[0]), childEnd(channel[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only plain system calls in the child of a threaded process.
        char byte = 0;
        // The first byte holds the child back until the parent has registered its pid and start
        // time; the second, further down, lets it exit. Each step has its own exit code, so a
        // failed run shows how far the child came.
        if (::read(childEnd.get(), &byte, 1) != 1) ::_exit(1);
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(2);
        }
        if (!xpc::xpc_test::sendDescriptor(childEnd.get(), socket)) ::_exit(3);
        if (::read(childEnd.get(), &byte, 1) != 1) ::_exit(4);
        ::_exit(0);
    }
    // With the parent's copy closed, the child holds the only other end. If it dies early, the
    // parent sees the end of the stream instead of waiting for data that cannot come.
    childEnd.reset();
    // Every wait below is bounded; the child does not outlive the test.
    struct Reaper {
        pid_t child;
        // Set once the test waits for the child itself. After that the pid may belong to another
        // process, and the destructor must not signal it.
        bool reaped = false;
        ~Reaper() {
            if (reaped) return;
            ::kill(child, SIGKILL);
            (void)ForkedChild::waitForProcess(child);
        }
    } reaper{child};
    // Read while the child is blocked on its first byte, so its /proc entry is certain to be
    // there.
    const auto childStart = xpc::XpcPeerProcess::startTime("/proc", child);
    ASSERT_TRUE(childStart);
    fixed->add(clientProcess(child, *childStart));
    const char go = 1;
    ASSERT_EQ(::write(parentEnd.get(), &go, 1), 1);  // connect
    ASSERT_TRUE(ForkedChild::awaitReadable(parentEnd.get()));
    // The received descriptor refers to the same open connection, so it stays connected after the
    // child has closed its copy by exiting.
    files::UniqueFd handedOn = xpc::xpc_test::receiveDescriptor(parentEnd.get());
    ASSERT_TRUE(handedOn.valid());
    EXPECT_TRUE(pinned.get_future().get());  // resolved while the client was alive
    ASSERT_EQ(::write(parentEnd.get(), &go, 1), 1);  // exit
    reaper.reaped = true;
    const auto status = ForkedChild::waitForProcess(child);
    ASSERT_TRUE(status.has_value());
    // Exit code 0 means the child went through connect, hand-over and both bytes. The process is
    // gone and reaped before the message below is sent.
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    // Sends over the socket the exited client opened. On the server's side this is still the
    // connection it accepted from that client, with the facts recorded then.
    auto connection = xpc::XpcConnection::adopt(std::move(handedOn));
    std::promise<xpc::XpcReplyResult> result;
    connection->sendWithReply(xpc::XpcDictionary{}, [&](xpc::XpcReplyResult r) { result.set_value(std::move(r)); });
    const auto reply = result.get_future().get();
    ASSERT_TRUE(std::holds_alternative<xpc::XpcDictionary>(reply));
    const auto& answer = std::get<xpc::XpcDictionary>(reply);
    EXPECT_EQ(answer.uint64("same"), 0u);
    EXPECT_EQ(answer.uint64("bound"), 0u);
    EXPECT_EQ(answer.uint64("inner"), 1u);  // the pid alone would still pass
    connection->cancel();
    listener->cancel();
}

// A client that execs other code keeps its pid, start time and pidfd: the
// process is the same, its code is not, and the bound identity says nobody.
TEST(ConnectionBoundCodeIdentity, APeerThatExecsOtherCodeIsNobody) {
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    files::UniqueFd parentEnd(channel[0]), childEnd(channel[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int pair[2];
        // The child makes the pair itself because the peer credentials of a socket pair are those
        // of the process that created it. Without close-on-exec its ends also stay open in the new
        // program, so the connection outlives the exec.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(1);
        if (!xpc::xpc_test::sendDescriptor(childEnd.get(), pair[0])) ::_exit(2);
        char go = 0;
        if (::read(childEnd.get(), &go, 1) != 1) ::_exit(3);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(4);
    }
    childEnd.reset();
    // Every wait below is bounded; the child does not outlive the test.
    struct Reaper {
        pid_t child;
        bool reaped = false;
        ~Reaper() {
            if (reaped) return;
            ::kill(child, SIGKILL);
            (void)ForkedChild::waitForProcess(child);
        }
    } reaper{child};
    ASSERT_TRUE(ForkedChild::awaitReadable(parentEnd.get()));
    files::UniqueFd socket = xpc::xpc_test::receiveDescriptor(parentEnd.get());
    ASSERT_TRUE(socket.valid());
    const auto peer = xpc::XpcPeerProcess::fromSocket(socket.get());
    ASSERT_NE(peer, nullptr);
    auto fixed = std::make_shared<FixedCodeIdentity>();
    fixed->add(clientProcess(child, peer->facts().processStartTime));
    ConnectionBoundCodeIdentity bound(fixed, peer);
    // Confirms that the peer is accepted before the exec, so the refusals below can only come from
    // the change of program.
    EXPECT_TRUE(peer->isSameImage());
    EXPECT_TRUE(bound.codeForMessage(peer->facts(), {}));

    const char go = 1;
    ASSERT_EQ(::write(parentEnd.get(), &go, 1), 1);
    bool replaced = false;
    // Writing the byte only wakes the child, and the exec happens some time later, so the image is
    // polled. With one millisecond a round the loop gives up after roughly 20 seconds or a little
    // more.
    for (int i = 0; i < 20000 && !replaced; ++i) {
        replaced = !peer->isSameImage();
        if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(replaced);
    // The process check still passes here, so it would not notice the exec by itself; the image
    // check makes the difference.
    EXPECT_TRUE(peer->isSameProcess());
    EXPECT_FALSE(bound.codeForMessage(peer->facts(), {}));
    EXPECT_FALSE(bound.codeForProcess(child));
    ::kill(child, SIGKILL);
    reaper.reaped = true;
    ASSERT_TRUE(ForkedChild::waitForProcess(child).has_value());
}

// A child that has handed this process one end of a socket pair and execs
// /bin/sleep when told to; killed and reaped on destruction.
class ExecingPeer {
public:
    // A constructor cannot use ASSERT, so a failed step returns early and leaves the peer null or
    // the pid negative. A test has to check both before using the object.
    ExecingPeer() {
        int channel[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
        files::UniqueFd childEnd(channel[1]);
        parentEnd_.reset(channel[0]);
        child_ = ::fork();
        if (child_ == 0) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(1);
            if (!xpc::xpc_test::sendDescriptor(childEnd.get(), pair[0])) ::_exit(2);
            char go = 0;
            // Blocks until execAndWait writes its byte, so the parent can pin the peer and resolve
            // its code while the child still runs the test's program.
            if (::read(childEnd.get(), &go, 1) != 1) ::_exit(3);
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(4);
        }
        childEnd.reset();
        if (child_ < 0) return;
        if (!ForkedChild::awaitReadable(parentEnd_.get())) return;
        socket_ = xpc::xpc_test::receiveDescriptor(parentEnd_.get());
        if (socket_.valid()) peer_ = xpc::XpcPeerProcess::fromSocket(socket_.get());
    }
    ~ExecingPeer() {
        // The guard matters beyond tidiness: kill with -1 signals every process the user may
        // signal, and with 0 the whole process group.
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        (void)ForkedChild::waitForProcess(child_);
    }
    pid_t pid() const { return child_; }
    const std::shared_ptr<const xpc::XpcPeerProcess>& peer() const { return peer_; }
    // Tells the child to exec; true once its executable is no longer the pinned one.
    bool execAndWait() {
        // Works once per object: the child reads a single byte, and its end of the channel closes
        // on exec. The peer must not be null.
        const char go = 1;
        if (::write(parentEnd_.get(), &go, 1) != 1) return false;
        for (int i = 0; i < 20000; ++i) {
            if (!peer_->isSameImage()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    files::UniqueFd parentEnd_, socket_;
    // Stays -1 until the fork, which the destructor reads as no child to stop.
    pid_t child_ = -1;
    std::shared_ptr<const xpc::XpcPeerProcess> peer_;
};

// Every lookup of the peer's code looks at the pinned process again, whatever
// came before it: once the peer has exec'd other code it is nobody, for a pid
// lookup right after a message's successful check as much as for a lookup
// from another thread, after a whole admission, or after a refused one.
TEST(ConnectionBoundCodeIdentity, EveryLookupChecksThePeerAgain) {
    const std::string otherRequirement = "identifier \"com.example.someone-else\"";
    struct Case {
        std::string label;
        // Runs after the message's lookup and before the exec; null means that nothing happens in
        // between.
        std::function<void(ConnectionBoundCodeIdentity&, const CodeHandle&)> between;
        bool lookupOnAnotherThread;
        bool lookupOfBoth = false;  // the message's and the process's code at once
    };
    const std::vector<Case> cases = {
        {"nothing between the message's check and the lookup", nullptr, false},
        {"a whole admission",
         [&](ConnectionBoundCodeIdentity& b, const CodeHandle& code) {
             EXPECT_TRUE(b.checkValidity(code, kConnectionBoundRequirement));
             EXPECT_TRUE(b.signingInformation(code));
             EXPECT_TRUE(b.checkValidity(code, kConnectionBoundRequirement));
         },
         false},
        {"a requirement that fails",
         [&](ConnectionBoundCodeIdentity& b, const CodeHandle& code) {
             EXPECT_FALSE(b.checkValidity(code, otherRequirement));
         },
         false},
        {"signing information read",
         [&](ConnectionBoundCodeIdentity& b, const CodeHandle& code) { EXPECT_TRUE(b.signingInformation(code)); },
         false},
        {"a lookup of this process's own code",
         [&](ConnectionBoundCodeIdentity& b, const CodeHandle&) { EXPECT_TRUE(b.codeForSelf()); }, false},
        {"a lookup of another pid",
         [&](ConnectionBoundCodeIdentity& b, const CodeHandle&) { EXPECT_TRUE(b.codeForProcess(4242)); }, false},
        {"the lookup comes from another thread", nullptr, true},
        {"the lookup asks for the message's and the process's code at once", nullptr, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row gets its own child, because an exec cannot be undone and the next row needs a
        // peer that still runs the pinned program.
        ExecingPeer child;
        ASSERT_GT(child.pid(), 0);
        ASSERT_NE(child.peer(), nullptr);
        const auto& peer = child.peer();
        auto fixed = std::make_shared<FixedCodeIdentity>();
        fixed->add(clientProcess(child.pid(), peer->facts().processStartTime));
        fixed->add(FixedCodeIdentity::signedProcess(4242, "TEAM000001", "com.example.other", "1"));
        fixed->setSelf(4242);
        ConnectionBoundCodeIdentity bound(fixed, peer);
        // Three successful rounds through the different lookups leave behind whatever the bound
        // identity might remember, so a remembered success would show up as a wrong answer after
        // the exec.
        for (int i = 0; i < 3; ++i) {  // admissions while the peer runs its code
            ASSERT_TRUE(bound.codeForMessage(peer->facts(), {}));
            ASSERT_TRUE(bound.codeForProcess(child.pid()));
            const auto both = bound.codeForMessageAndSender(peer->facts(), {});
            ASSERT_TRUE(both.message && both.process);
        }
        const auto code = bound.codeForMessage(peer->facts(), {});
        ASSERT_TRUE(code);
        if (c.between) c.between(bound, *code);
        // Returns only after the image has been seen to change, so the lookup that follows cannot
        // run too early.
        ASSERT_TRUE(child.execAndWait());
        std::optional<CodeHandle> lookedUp;
        if (c.lookupOnAnotherThread) {
            // The join finishes the thread before the result is read, so the shared optional needs
            // no lock.
            std::thread([&] { lookedUp = bound.codeForProcess(child.pid()); }).join();
        } else if (c.lookupOfBoth) {
            const auto both = bound.codeForMessageAndSender(peer->facts(), {});
            EXPECT_FALSE(both.process);
            lookedUp = both.message;
        } else {
            lookedUp = bound.codeForProcess(child.pid());
        }
        EXPECT_FALSE(lookedUp);
        // The first refusal must not restore anything either: the message, pid and combined
        // lookups are asked once more and give nothing.
        EXPECT_FALSE(bound.codeForMessage(peer->facts(), {}));
        EXPECT_FALSE(bound.codeForProcess(child.pid()));
        const auto both = bound.codeForMessageAndSender(peer->facts(), {});
        EXPECT_FALSE(both.message);
        EXPECT_FALSE(both.process);
    }
}

// Every connection of a process records that process's start time, however
// many came before it from the same process: a code handle naming another
// start time is refused on each of them, and the matching one passes on each.
TEST(ConnectionBoundCodeIdentity, EveryConnectionOfAProcessIsJudgedByItsStartTime) {
    TemporaryFolder folder;
    const auto path = folder.path() / "svc";
    // The client and the listener are both in this process, so its own start time is what each
    // connection should record.
    const auto ownStart = xpc::XpcPeerProcess::startTime("/proc", static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(ownStart);
    auto stale = std::make_shared<FixedCodeIdentity>();
    // Right pid, wrong start time: this stands for another process that had the same number.
    stale->add(clientProcess(static_cast<std::int32_t>(::getpid()), *ownStart + 7));
    auto current = std::make_shared<FixedCodeIdentity>();
    current->add(clientProcess(static_cast<std::int32_t>(::getpid()), *ownStart));
    auto listener = xpc::XpcListener::listen(path, [&](xpc::XpcServerConnection& connection) {
        // New bound identities for each accepted connection, so each round resolves the peer again
        // from that connection's facts.
        const ConnectionBoundCodeIdentity staleBound(stale, connection.peerProcess());
        const ConnectionBoundCodeIdentity currentBound(current, connection.peerProcess());
        const auto recorded = connection.facts().processStartTime;
        const bool staleResolved = staleBound.peerCode().has_value();
        const bool currentResolved = currentBound.peerCode().has_value();
        return std::optional<xpc::XpcMessageHandler>(
            [=](xpc::XpcServerConnection&, xpc::ByteView) -> std::optional<xpc::Bytes> {
                xpc::XpcDictionary reply;
                reply.setUInt64("start", recorded);
                reply.setUInt64("stale", staleResolved ? 1 : 0);
                reply.setUInt64("current", currentResolved ? 1 : 0);
                return xpc::XpcMessageCodec::encode(reply);
            });
    });
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto connection = xpc::XpcConnection::toService(path);
        std::promise<xpc::XpcReplyResult> result;
        connection->sendWithReply(xpc::XpcDictionary{}, [&](xpc::XpcReplyResult r) { result.set_value(std::move(r)); });
        // Waits for the reply inside the round, because the reply callback refers to a promise
        // that ends with it.
        const auto reply = result.get_future().get();
        ASSERT_TRUE(std::holds_alternative<xpc::XpcDictionary>(reply));
        const auto& answer = std::get<xpc::XpcDictionary>(reply);
        EXPECT_EQ(answer.uint64("start"), *ownStart);
        EXPECT_EQ(answer.uint64("stale"), 0u);
        EXPECT_EQ(answer.uint64("current"), 1u);
        connection->cancel();
    }
    listener->cancel();
}

// The executable changed in place (same device and inode, a new status-change
// time, as a chmod or a rewrite leaves it) is no longer the code that was
// resolved for the connection.
TEST(ConnectionBoundCodeIdentity, AnExecutableChangedInPlaceIsNobody) {
    TemporaryFolder folder;
    const auto copy = folder.path() / "sleeper";
    // Uses a copy because the test has to change the file's mode, which it could not do to the
    // system's program and should not.
    std::filesystem::copy_file("/bin/sleep", copy);
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    files::UniqueFd parentEnd(channel[0]), childEnd(channel[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(1);
        // This child execs at once, without waiting for a byte, so the parent has to find out for
        // itself when the copy is running.
        if (!xpc::xpc_test::sendDescriptor(childEnd.get(), pair[0])) ::_exit(2);
        ::execl(copy.c_str(), "sleeper", "60", static_cast<char*>(nullptr));
        ::_exit(4);
    }
    childEnd.reset();
    // Needs no flag for a child already reaped, because the destructor is the only place that
    // waits for it.
    struct Reaper {
        pid_t child;
        ~Reaper() {
            ::kill(child, SIGKILL);
            (void)ForkedChild::waitForProcess(child);
        }
    } reaper{child};
    ASSERT_TRUE(ForkedChild::awaitReadable(parentEnd.get()));
    files::UniqueFd socket = xpc::xpc_test::receiveDescriptor(parentEnd.get());
    ASSERT_TRUE(socket.valid());
    // Pinned once the child runs the copy.
    const auto exe = "/proc/" + std::to_string(child) + "/exe";
    bool running = false;
    for (int i = 0; i < 20000 && !running; ++i) {
        std::error_code error;
        // Compares the files behind the two paths. The overload with an error code gives false
        // instead of throwing when the link cannot be read. Pinning before this holds would record
        // the test's own program, and the exec alone would then make the image differ.
        running = std::filesystem::equivalent(exe, copy, error);
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(running);
    const auto peer = xpc::XpcPeerProcess::fromSocket(socket.get());
    ASSERT_NE(peer, nullptr);
    auto fixed = std::make_shared<FixedCodeIdentity>();
    fixed->add(clientProcess(child, peer->facts().processStartTime));
    ConnectionBoundCodeIdentity bound(fixed, peer);
    EXPECT_TRUE(peer->isSameImage());
    EXPECT_TRUE(bound.codeForMessage(peer->facts(), {}));

    // Same file, same inode: only its status-change time moves.
    struct stat before {};
    ASSERT_EQ(::stat(copy.c_str(), &before), 0);
    bool changed = false;
    for (int i = 0; i < 2000 && !changed; ++i) {
        // Alternates between two modes that both keep the file readable and executable for its
        // owner. Each chmod renews the status-change time, but file timestamps can be coarse
        // enough to give the same value twice, so it is repeated until the time moves.
        ASSERT_EQ(::chmod(copy.c_str(), (i % 2 == 0) ? 0700 : 0755), 0);
        struct stat after {};
        ASSERT_EQ(::stat(copy.c_str(), &after), 0);
        // The inode must stay the same, otherwise the refusal below could come from a replaced
        // file instead of a changed one.
        ASSERT_EQ(after.st_ino, before.st_ino);
        changed = after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
        if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(changed);
    EXPECT_FALSE(peer->isSameImage());
    // The child was neither stopped nor made to exec, so the process check still passes and the
    // refusal rests on the executable alone.
    EXPECT_TRUE(peer->isSameProcess());
    EXPECT_FALSE(bound.codeForMessage(peer->facts(), {}));
}

}  // namespace
}  // namespace orvel::platform::code_signing
