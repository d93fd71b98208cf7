/*
 * Drives the line socket client against a worker that listens on a real Unix socket in a temporary
 * folder. Most tests give the worker a handler that writes, stalls or closes in a chosen way,
 * start it, and then check what the client returns or throws. Single requests are covered first:
 * framing, deadlines, length limits, and lines passed in pieces. Streams follow, with
 * cancellation, closing and a full listener backlog. Where an access gate is passed in, its count
 * of active readers shows whether the lease was taken and given back.
 */
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/UnixLineSocket.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "TestSupport/TestWorker.hpp"

namespace orvel::sync_model::transport_tests {
namespace {

using testing::TempDirectory;
using testing::TestWorker;
using testing::WorkerConnection;

// True only for the daemonUnreachable error. Another DaemonError or a body that returns normally
// gives false, and an exception of an unrelated type passes through to the test.
bool isUnreachable(const std::function<void()>& body) {
    try {
        body();
    } catch (const DaemonError& error) {
        return error == DaemonError::daemonUnreachable();
    }
    return false;
}

class TransportTest : public ::testing::Test {
protected:
    // Declared before worker, whose socket path is built from it. Members are destroyed in reverse
    // order, so the folder outlives the worker.
    TempDirectory temp;
    TestWorker worker{temp / "w.sock"};
    std::string path() const { return worker.socketPath().string(); }
    void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

TEST_F(TransportTest, RepliesAssembledFromWhatTheWorkerWrites) {
    // The reply ends at the first line feed and the rest is dropped: "he", "l", "lo\nworld\n"
    // gives "hello". A close also ends a line if some bytes came before it. The ill-formed byte
    // 0xFF is replaced by the three bytes of U+FFFD. The literal is split after \xff because the
    // following b would otherwise be read as another hex digit.
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::optional<std::string> reply;  // nullopt: unreachable
    } cases[] = {
        {"small pieces", {"he", "l", "lo\nworld\n"}, "hello"},
        {"two lines in one write", {"first\nsecond\n"}, "first"},
        {"partial line then close", {"no newline"}, "no newline"},
        {"close without a byte", {}, std::nullopt},
        {"ill-formed UTF-8", {"a\xff" "b\n"}, "a\xEF\xBF\xBD" "b"},
        {"carriage return kept", {"x\r\n"}, "x\r"},
    };
    for (const auto& c : cases) {
        // The handler refers to the current case, so it is set anew on each pass and the worker is
        // stopped before the case goes out of scope.
        worker.setHandler([&](WorkerConnection& connection) {
            connection.readLine();
            for (const auto& bytes : c.writes) {
                connection.write(bytes);
                // Gives the client time to receive each write by itself, so that the line really
                // has to be assembled.
                pause(5);
            }
        });
        worker.start();
        UnixLineSocket socket(path(), 5);
        if (c.reply) {
            EXPECT_EQ(socket.request("{\"method\":\"x\"}"), *c.reply) << c.name;
        } else {
            EXPECT_TRUE(isUnreachable([&] { socket.request("{}"); })) << c.name;
        }
        worker.stop();
    }
}

TEST_F(TransportTest, TheWorkerReceivesOneLine) {
    worker.start();
    UnixLineSocket socket(path(), 5);
    EXPECT_EQ(socket.request(R"({"method":"runtime.info"})"),
              R"({"ok":true,"result":{"helperVersion":15,"protocol":"quillbank-file-provider-v10"}})");
    // The caller passes no line feed; the socket adds the one that ends the line for the worker.
    EXPECT_EQ(worker.receivedLines(), std::vector<std::string>{R"({"method":"runtime.info"})"});
}

TEST_F(TransportTest, DeadlinesEndStalledAndTricklingWorkers) {
    struct Case {
        const char* name;
        std::function<void(WorkerConnection&)> handler;
        bool answers;
    } cases[] = {
        {"never answers", [](WorkerConnection& c) { c.readLine(); c.readLine(); }, false},
        {"never reads", [](WorkerConnection& c) { c.readLine(); c.readLine(); }, false},
        {"trickles without newline",
         [](WorkerConnection& c) {
             c.readLine();
             // Runs for up to 200 × 10 ms, about 2 seconds, against a deadline of 0.3. If each
             // byte renewed the deadline, the worker would finish and close, and the unfinished
             // line would come back as a reply instead of an error. The loop ends early once the
             // client is gone and the write fails.
             for (int i = 0; i < 200 && c.write("x"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         },
         false},
        {"answers slowly within the deadline",
         [](WorkerConnection& c) {
             c.readLine();
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             c.writeLine("late");
         },
         true},
    };
    for (const auto& c : cases) {
        worker.setHandler(c.handler);
        worker.start();
        // The answering worker needs 100 ms, well inside 5 seconds; the others are cut off at 0.3.
        UnixLineSocket socket(path(), c.answers ? 5 : 0.3);
        if (c.answers) {
            EXPECT_EQ(socket.request("{}"), "late") << c.name;
        } else {
            EXPECT_TRUE(isUnreachable([&] { socket.request("{}"); })) << c.name;
        }
        worker.stop();
    }
}

TEST_F(TransportTest, RefusesBeforeConnecting) {
    worker.start();
    EXPECT_TRUE(isUnreachable([&] { UnixLineSocket(path(), 0).request("{}"); }));
    EXPECT_TRUE(isUnreachable([&] { UnixLineSocket(path(), -1).request("{}"); }));
    // NaN needs its own case: it compares false with every number, so a test for "zero or less"
    // alone would let it through.
    EXPECT_TRUE(isUnreachable([&] { UnixLineSocket(path(), std::nan("")).request("{}"); }));
    EXPECT_TRUE(isUnreachable([&] { UnixLineSocket(path(), -std::numeric_limits<double>::infinity()).request("{}"); }));
    EXPECT_TRUE(isUnreachable([&] { UnixLineSocket((temp / "nobody.sock").string(), 30).request("{}"); }));
    // The worker was listening throughout, so zero accepted connections shows that the bad
    // timeouts were refused before connecting.
    EXPECT_EQ(worker.accepted(), 0);
}

TEST_F(TransportTest, TimeoutsAboveZeroAreAccepted) {
    // Only 0, negative and NaN are refused; an unbounded timeout is above 0.
    worker.start();
    // The last two values do not fit a 64-bit count of nanoseconds, which ends near 9.2e9 seconds,
    // so they cannot simply be converted into a point in time.
    for (double timeout : {1e-3 + 5, 1e9, std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()}) {
        UnixLineSocket socket(path(), timeout);
        EXPECT_EQ(socket.request(R"({"method":"runtime.info"})"),
                  R"({"ok":true,"result":{"helperVersion":15,"protocol":"quillbank-file-provider-v10"}})")
            << timeout;
        EXPECT_NO_THROW(socket.connectStream([] { return false; })->close()) << timeout;
    }
}

// Other tests here use these numbers as literals: the path test takes the lengths 103 and 104, and
// the reply limit test goes 4097 bytes, one more than a receive buffer, past its limit.
TEST(TransportConstantsTest, ReceiveBufferAndPathLimit) {
    EXPECT_EQ(UnixLineSocket::receiveBufferBytes, 4096u);
    EXPECT_EQ(UnixLineSocket::maxPathBytes, 103u);
    EXPECT_EQ(UnixLineSocket::maxWaitSliceMillis, 100);
}

TEST_F(TransportTest, PathLimitCountsBytes) {
    // 103 bytes connect; 104 bytes are refused without a connection attempt.
    for (std::size_t length : {std::size_t{103}, std::size_t{104}}) {
        std::string base = (temp.path() / "").string();
        // Leaves room for the two-byte ending: with a base of 21 bytes and a length of 103, the
        // name is 80 letters. Because of that ending, the refused 104-byte path has one character
        // fewer than bytes, so a limit counted in characters would come out one too high.
        std::string name(length - base.size() - 2, 'a');
        std::string full = base + name + "\xC3\xA9";  // a two-byte character at the end
        ASSERT_EQ(full.size(), length);
        TestWorker longWorker{full};
        // The worker does listen on the 104-byte path, so the refusal below comes from the
        // client's own limit and not from a missing listener.
        longWorker.start();
        UnixLineSocket socket(full, 5);
        if (length == 103) {
            EXPECT_NO_THROW(socket.request(R"({"method":"sync.status"})"));
        } else {
            EXPECT_TRUE(isUnreachable([&] { socket.request("{}"); }));
            EXPECT_EQ(longWorker.accepted(), 0);
        }
    }
}

TEST_F(TransportTest, GateLeaseSpansExactlyTheExchange) {
    auto gate = DaemonRuntimeAccessGate::make();
    // Written by the handler while the client waits for its reply, hence atomic. The start value
    // -1 cannot be mistaken for a count if the handler does not run.
    std::atomic<std::int64_t> during{-1};
    worker.setHandler([&](WorkerConnection& c) {
        c.readLine();
        during = gate->activeReaders();
        c.writeLine("ok");
    });
    worker.start();
    UnixLineSocket socket(path(), 5, gate);
    EXPECT_EQ(socket.request("{}"), "ok");
    EXPECT_EQ(during.load(), 1);
    EXPECT_EQ(gate->activeReaders(), 0);

    worker.setHandler([](WorkerConnection& c) { c.readLine(); });  // closes without a reply
    EXPECT_TRUE(isUnreachable([&] { socket.request("{}"); }));
    // The lease must come back after a failed exchange as well, or a later drain of the gate would
    // wait for a reader that is gone.
    EXPECT_EQ(gate->activeReaders(), 0);

    gate->closeAdmission();
    // Earlier requests in this test have already connected, so the count is compared with this
    // value and not with zero.
    int acceptedBefore = worker.accepted();
    EXPECT_TRUE(isUnreachable([&] { socket.request("{}"); }));
    EXPECT_EQ(gate->activeReaders(), 0);
    EXPECT_EQ(worker.accepted(), acceptedBefore);  // no socket was made
}

TEST_F(TransportTest, LargeReplyIsAssembledWhole) {
    // The extra 17 bytes keep the length from being a multiple of the 4096-byte receive buffer, so
    // the reply does not end on a buffer boundary.
    const std::string big(8 * 1024 * 1024 + 17, 'q');
    worker.setHandler([&](WorkerConnection& c) {
        c.readLine();
        c.writeLine(big);
    });
    worker.start();
    EXPECT_EQ(UnixLineSocket(path(), 30).request("{}"), big);
}

// A line handed to the socket in pieces of 1, 7 and 70,000 bytes in turn.
class LineInPieces final : public RequestLinePieces {
public:
    // Keeps a view and not a copy: the line must outlive this object.
    explicit LineInPieces(std::string_view line) : line_(line) {}
    // An empty piece means the line is finished. A line of 10 bytes comes out as 1, 7, 2 and then
    // 0 bytes. substr() shortens the last piece to what is left, so at_ stops at the line's length
    // and further calls stay valid.
    std::string_view next() override {
        static constexpr std::size_t sizes[] = {1, 7, 70000};
        const std::string_view piece = line_.substr(at_, sizes[count_++ % 3]);
        at_ += piece.size();
        return piece;
    }

private:
    std::string_view line_;
    std::size_t at_ = 0;
    std::size_t count_ = 0;
};

// A request line sent in many pieces (the worker reads slowly, so the
// socket's buffer fills mid-line) arrives whole, with one line feed and
// nothing after it, whether the caller gives it whole or in pieces; a worker
// that never reads it is left at the deadline.
TEST_F(TransportTest, ALongRequestLineArrivesWholeOrEndsAtTheDeadline) {
    for (const bool inPieces : {false, true}) {
        SCOPED_TRACE(inPieces ? "given in pieces" : "given whole");
        struct Case {
            const char* name;
            std::size_t length;
            bool reads;
        } cases[] = {
            {"an empty line", 0, true},
            {"one byte", 1, true},
            {"read in small pieces", 3 * 1024 * 1024 + 5, true},
            {"never read", 8 * 1024 * 1024, false},
        };
        for (const auto& c : cases) {
            std::string line(c.length, 'l');
            // Puts varying letters into the filler so that lost, repeated or swapped blocks change
            // the content and not just the length: byte 0 becomes 'a' and byte 8186 becomes 'w'.
            // The step of 4093 does not line up with buffer sizes that are powers of two.
            for (std::size_t i = 0; i < line.size(); i += 4093) line[i] = static_cast<char>('a' + i % 26);
            std::promise<std::string> received;
            // Tells the handler that the client has given up. Without it the handler would hold
            // the connection for its full 1000 × 10 ms, about 10 seconds.
            std::atomic<bool> given = false;
            worker.setHandler([&](WorkerConnection& connection) {
                if (!c.reads) {
                    // Held open unread: only the deadline ends the send.
                    for (int i = 0; i < 1000 && !given.load(); ++i) pause(10);
                    return;
                }
                std::string bytes;
                // An empty piece means the client closed, so the loop cannot hang when the line
                // feed is missing. The short pauses keep the reader behind the sender.
                while (bytes.empty() || bytes.back() != '\n') {
                    const std::string piece = connection.readSome(64 * 1024);
                    if (piece.empty()) break;
                    bytes += piece;
                    if (bytes.size() % 7 == 0) pause(1);
                }
                // The reply has to go out before the remaining bytes are read: the client keeps
                // the connection open until it has its answer, and the loop below ends when it
                // closes.
                connection.writeLine("done");
                // Anything the client sends after its line feed is read too.
                for (std::string rest = connection.readSome(4096); !rest.empty(); rest = connection.readSome(4096)) {
                    bytes += rest;
                }
                received.set_value(std::move(bytes));
            });
            worker.start();
            // The unread case has to run into its deadline, so it gets 0.2 seconds. Its 8 MiB line
            // is there to be more than the socket buffers hold, so the send is left waiting.
            UnixLineSocket socket(path(), c.reads ? 30 : 0.2);
            LineInPieces pieces(line);
            const auto send = [&] { return inPieces ? socket.request(pieces) : socket.request(line); };
            if (c.reads) {
                EXPECT_EQ(send(), "done") << c.name;
                auto future = received.get_future();
                ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
                const std::string bytes = future.get();
                EXPECT_EQ(bytes.size(), line.size() + 1) << c.name;
                // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of
                // several megabytes.
                EXPECT_TRUE(bytes == line + "\n") << c.name << ": the line arrived changed";
            } else {
                EXPECT_TRUE(isUnreachable([&] { send(); })) << c.name;
                // Set after the request has failed. Set any earlier, it would let the handler
                // close the connection, and the send could end for that reason instead of the
                // deadline.
                given = true;
            }
            worker.stop();
        }
    }
}

// A reply handed over as it arrives: the sink is given the line's bytes as
// the worker wrote them, ill-formed UTF-8 and all, with the same limit and
// failures as a reply returned whole; a sink that throws ends the request
// with its error and gives the access lease back.
TEST_F(TransportTest, AReplyTakenAsItArrivesHasTheSameLimitAndFailures) {
    class Kept final : public ReplyLineSink {
    public:
        void take(std::string_view bytes) override {
            // takes is raised before the comparison and so starts at 1: throwAt 1 fails the first
            // call, and the default 0 matches none.
            if (throwAt == ++takes) throw std::runtime_error("no room for the reply");
            text.append(bytes);
        }
        std::string text;
        int takes = 0;
        int throwAt = 0;
    };
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::optional<std::string> kept;  // none: refused
        int throwAt = 0;
    } cases[] = {
        {"in pieces", {"he", "l", "lo\nafter\n"}, "hello"},
        {"ill-formed UTF-8 as it came", {"a\xff" "b\n"}, "a\xff" "b"},
        {"partial line then close", {"no newline"}, "no newline"},
        {"close without a byte", {}, std::nullopt},
        {"one byte over the limit", {std::string(11, 'x') + "\n"}, std::nullopt},
        {"at the limit", {std::string(10, 'x') + "\n"}, std::string(10, 'x')},
        {"a sink that throws", {"a", "b", "c\n"}, std::nullopt, 1},
    };
    auto gate = DaemonRuntimeAccessGate::make();
    for (const auto& c : cases) {
        worker.setHandler([&](WorkerConnection& connection) {
            connection.readLine();
            for (const auto& piece : c.writes) {
                connection.write(piece);
                pause(2);
            }
        });
        worker.start();
        Kept kept;
        kept.throwAt = c.throwAt;
        bool refused = false;
        try {
            // The limit of 10 counts the bytes before the line feed: ten x and a line feed pass,
            // eleven are refused.
            UnixLineSocket(path(), 5, gate).request("{}", kept, 10);
        } catch (const std::exception&) {
            refused = true;
        }
        EXPECT_EQ(refused, !c.kept.has_value()) << c.name;
        // The sink is checked for accepted replies alone, since a refused one may have handed over
        // some bytes before it failed.
        if (c.kept) {
            EXPECT_EQ(kept.text, *c.kept) << c.name;
        }
        EXPECT_EQ(gate->activeReaders(), 0) << c.name;
        worker.stop();
    }
}

// A piece that cannot be made ends the request with its own error: the
// worker sees the connection end without a line feed, and nothing is left
// open.
TEST_F(TransportTest, APieceThatThrowsEndsTheRequestWithoutALineFeed) {
    class Failing final : public RequestLinePieces {
    public:
        std::string_view next() override {
            // The first two calls return "abc" and the third throws, so "abcabc" is what can reach
            // the worker.
            if (count_++ == 2) throw std::runtime_error("the file could not be read");
            return "abc";
        }

    private:
        int count_ = 0;
    };
    std::promise<std::string> received;
    worker.setHandler([&](WorkerConnection& connection) {
        std::string bytes;
        // Reads until the connection ends instead of to a line feed, because none may arrive here.
        for (std::string piece = connection.readSome(4096); !piece.empty(); piece = connection.readSome(4096)) {
            bytes += piece;
        }
        received.set_value(std::move(bytes));
    });
    worker.start();
    auto gate = DaemonRuntimeAccessGate::make();
    Failing pieces;
    try {
        UnixLineSocket(path(), 10, gate).request(pieces);
        ADD_FAILURE() << "the request went on";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the file could not be read");
    }
    EXPECT_EQ(gate->activeReaders(), 0) << "the access lease outlived the request";
    auto future = received.get_future();
    // The request has already returned, but the worker's thread may still be reading, so its
    // result is waited for.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "abcabc");
}

// A reply line may be as long as the limit the caller gives; one byte more,
// with or without its newline, is a malformed reply.
TEST_F(TransportTest, ReplyLinesLongerThanTheirLimitAreMalformed) {
    // The error text expected below spells this number out, so the two have to change together.
    constexpr std::size_t limit = 10000;
    struct Case {
        const char* name;
        std::size_t length;
        bool newline;
        bool refused;
    } cases[] = {
        {"at the limit", limit, true, false},
        {"one past the limit", limit + 1, true, true},
        {"past the limit without a newline", limit + 4097, false, true},
    };
    for (const auto& c : cases) {
        worker.setHandler([&](WorkerConnection& connection) {
            connection.readLine();
            // Without a line feed the client must refuse on length alone. The worker stays
            // connected afterwards, and a request that ran into its 30 second deadline would raise
            // a different error.
            connection.write(std::string(c.length, 'r') + (c.newline ? "\n" : ""));
            connection.readLine();  // held open: only the limit ends the read
        });
        worker.start();
        UnixLineSocket socket(path(), 30);
        if (c.refused) {
            try {
                socket.request("{}", limit);
                ADD_FAILURE() << c.name << ": no error";
            } catch (const DaemonProtocolError& error) {
                EXPECT_EQ(error, DaemonProtocolError::malformedReply("reply line longer than 10000 bytes")) << c.name;
            }
        } else {
            EXPECT_EQ(socket.request("{}", limit), std::string(c.length, 'r')) << c.name;
        }
        worker.stop();
    }
}

// A status line that grows past the small limit ends the stream.
TEST_F(TransportTest, StreamEndsAtAnOverlongLine) {
    worker.setHandler([](WorkerConnection& c) {
        c.readLine();
        c.writeLine("first");
        const std::string chunk(64 * 1024, 'x');
        // Writes one endless line until the client closes and the write fails, which is also what
        // lets the handler return.
        while (c.write(chunk)) {
        }
    });
    worker.start();
    UnixLineSocket socket(path(), 5);
    auto connection = socket.connectStream([] { return false; });
    std::vector<std::string> lines;
    // Returns normally: an overlong line ends the stream without an exception, and lines completed
    // before it have already been delivered.
    socket.stream(connection, "{}", [&](std::string line) { lines.push_back(std::move(line)); }, [] { return false; });
    EXPECT_EQ(lines, std::vector<std::string>{"first"});
    EXPECT_TRUE(connection->isClosed());
    worker.stop();
}

TEST_F(TransportTest, StreamPassesWholeNonEmptyLines) {
    worker.setHandler([](WorkerConnection& c) {
        c.readLine();
        // The line "one two" is split over two writes and surrounded by empty lines. The parts are
        // joined, the empty lines are skipped, and the stream ends when the handler returns and
        // the connection closes.
        c.write("\n\none");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.write(" two\n\nthree\n");
    });
    worker.start();
    UnixLineSocket socket(path(), 5);
    auto connection = socket.connectStream([] { return false; });
    std::vector<std::string> lines;
    socket.stream(connection, "{}", [&](std::string line) { lines.push_back(std::move(line)); }, [] { return false; });
    EXPECT_EQ(lines, (std::vector<std::string>{"one two", "three"}));
    EXPECT_TRUE(connection->isClosed());
}

TEST_F(TransportTest, CancellationBetweenLinesStopsBeforeTheNext) {
    worker.setHandler([](WorkerConnection& c) {
        c.readLine();
        c.write("a\nb\n");
        // Keeps the connection open, so the stream must end through the cancellation and not
        // through a close. Both lines went out in one write, so "b" can already have been received
        // when "a" is handled.
        c.readLine();
    });
    worker.start();
    UnixLineSocket socket(path(), 5);
    auto connection = socket.connectStream([] { return false; });
    std::vector<std::string> lines;
    bool cancelled = false;
    socket.stream(
        connection, "{}",
        [&](std::string line) {
            lines.push_back(std::move(line));
            cancelled = true;
        },
        [&] { return cancelled; });
    EXPECT_EQ(lines, std::vector<std::string>{"a"});
}

TEST_F(TransportTest, StreamEndsWhenClosedOrWhenTheGateCloses) {
    auto gate = DaemonRuntimeAccessGate::make();
    worker.start();  // the contract keeps "sync.subscribe" open
    UnixLineSocket socket(path(), 5, gate);
    // The gate case has to come last: the gate stays closed after it, which the refused connection
    // below the loop depends on.
    for (bool byGate : {false, true}) {
        auto connection = socket.connectStream([] { return false; });
        // The lease is taken by connectStream() already, before any streaming starts.
        EXPECT_EQ(gate->activeReaders(), 1);
        auto streaming = std::async(std::launch::async, [&] {
            socket.stream(connection, R"({"method":"sync.subscribe"})", [](std::string) {}, [] { return false; });
        });
        // Waits until the worker has seen the subscription, so that the close hits a running
        // stream and not one about to start.
        ASSERT_TRUE(worker.waitForSubscriptions(1, 5000));
        if (byGate) {
            gate->closeAndDrain();  // ends the stream instead of waiting for it forever
        } else {
            // The second call checks that closing twice does no harm.
            connection->close();
            connection->close();
        }
        streaming.get();
        EXPECT_EQ(gate->activeReaders(), 0);
        ASSERT_TRUE(worker.waitForSubscriptions(0, 5000));
    }
    EXPECT_TRUE(isUnreachable([&] { socket.connectStream([] { return false; }); }));
    gate->open();
    EXPECT_NO_THROW(socket.connectStream([] { return false; })->close());
}

TEST_F(TransportTest, ClosingWhileStreamingKeepsTheDescriptorUntilTheStreamLetsGo) {
    // close() from inside onLine (the streaming thread itself) stands for a
    // close from another thread racing the next receive: the descriptor
    // number must stay ours, and the lease held, until stream() is done.
    auto gate = DaemonRuntimeAccessGate::make();
    worker.setHandler([](WorkerConnection& c) {
        c.readLine();
        c.write("one\ntwo\n");
        c.readLine();
    });
    worker.start();
    UnixLineSocket socket(path(), 5, gate);
    auto connection = socket.connectStream([] { return false; });
    // Kept aside so that the descriptor can be asked about by number after close().
    const int fd = connection->fd();
    std::vector<std::string> lines;
    bool descriptorOpenAfterClose = false;
    std::int64_t readersAfterClose = -1;
    socket.stream(
        connection, "{}",
        [&](std::string line) {
            if (lines.empty()) {
                connection->close();
                // fcntl() with F_GETFD fails on a number that is not open, so any other result
                // shows that the descriptor still exists.
                descriptorOpenAfterClose = ::fcntl(fd, F_GETFD) != -1;
                readersAfterClose = gate->activeReaders();
            }
            lines.push_back(std::move(line));
        },
        [] { return false; });
    EXPECT_TRUE(descriptorOpenAfterClose);
    EXPECT_EQ(readersAfterClose, 1);
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(gate->activeReaders(), 0);
    // Lines already received are still handed over; then the stream ends.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
    // A stream on a connection closed before it started does nothing.
    auto closedFirst = socket.connectStream([] { return false; });
    // The lease must be given back here too, although stream() has not yet run on this connection.
    closedFirst->close();
    bool called = false;
    socket.stream(closedFirst, "{}", [&](std::string) { called = true; }, [] { return false; });
    EXPECT_FALSE(called);
    EXPECT_EQ(gate->activeReaders(), 0);
}

TEST_F(TransportTest, AThrowingLineHandlerStillClosesTheStream) {
    auto gate = DaemonRuntimeAccessGate::make();
    worker.start();
    UnixLineSocket socket(path(), 5, gate);
    auto connection = socket.connectStream([] { return false; });
    ASSERT_TRUE(worker.waitForSubscriptions(0, 60000));
    // stream() occupies the test's own thread, so the line has to be published from another one,
    // and not before the subscription exists.
    std::thread publisher([&] {
        if (worker.waitForSubscriptions(1, 60000)) worker.publish("boom");
    });
    EXPECT_THROW(socket.stream(
                     connection, R"({"method":"sync.subscribe"})",
                     [](std::string) { throw std::runtime_error("handler failed"); }, [] { return false; }),
                 std::runtime_error);
    publisher.join();
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(gate->activeReaders(), 0);
    // Would block here if the throwing handler had left a lease behind.
    gate->closeAndDrain();  // nothing left to wait for
}

TEST_F(TransportTest, CancellationIsHeardWhileTheListenerBacklogIsFull) {
    // A listener that never accepts, with its backlog filled: a non-blocking
    // connect then answers EAGAIN and the connection step retries. Those
    // retries must keep asking isCancelled, or a cancelled subscription would
    // sit out the whole deadline.
    const std::string full = (temp / "full.sock").string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above, so the copied path is followed by a terminating zero.
    std::memcpy(address.sun_path, full.data(), full.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    bool backlogFull = false;
    // The clients stay open in queued so that they keep their places in the backlog. The bound of
    // 256 ends the loop on a system that does not answer EAGAIN.
    for (int i = 0; i < 256 && !backlogFull; ++i) {
        int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        queued.push_back(client);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno == EAGAIN) {
            backlogFull = true;
        }
    }
    if (backlogFull) {
        int asks = 0;
        // The callback says no four times and yes on the fifth, so the count of 5 shows both that
        // the retries ask again and that they stop at once. The 20 second deadline is far longer
        // than that needs.
        EXPECT_TRUE(isUnreachable([&] { UnixLineSocket(full, 20).connectStream([&] { return ++asks > 4; }); }));
        EXPECT_EQ(asks, 5);  // it gave up on the first "yes", not at the deadline
    }
    // Closed before the skip below, because GTEST_SKIP returns from the test.
    for (int fd : queued) ::close(fd);
    ::close(listener);
    if (!backlogFull) GTEST_SKIP() << "this kernel never answered EAGAIN to a full backlog";
}

TEST_F(TransportTest, CancelledConnectionAttemptFails) {
    worker.start();
    // A listening worker is there, so the failure comes from the callback, which reports a
    // cancellation from its first call.
    EXPECT_TRUE(isUnreachable([&] { UnixLineSocket(path(), 5).connectStream([] { return true; }); }));
}

}  // namespace
}  // namespace orvel::sync_model::transport_tests
