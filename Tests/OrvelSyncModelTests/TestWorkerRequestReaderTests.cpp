// The test worker's reading of request lines: a line past the inline limit
// is read in pieces, its content decoded into the store as it arrives, the
// request kept without it, and the line as received kept for the log.

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/TestWorkerContents.hpp"
#include "TestSupport/TestWorkerRequestReader.hpp"

namespace orvel::sync_model::test_worker_request_reader_tests {
namespace {

using testing::ContentTestWorker;
using testing::ReceivedRequest;
using testing::TempDirectory;
using testing::TestWorkerContents;
using testing::TestWorkerRequestReader;
using testing::WorkerConnection;

const std::string root(ContentItem::rootContainerIdentifier);

// The platform encoder takes bytes rather than text, so the view is reinterpreted first; nothing
// is copied into a line or escaped here.
std::string base64(std::string_view bytes) {
    return platform::encoding::base64Encode(platform::crypto::bytesOf(bytes));
}

// Bytes whose base64 holds "/" and "+", so that the line escapes slashes.
std::string awkwardBytes(std::size_t size) {
    // Every third byte is 0xff, so each group of three starts with six set bits and its base64
    // starts with "/". The first group is ff 25 4a (1 * 37 = 0x25, 2 * 37 = 0x4a), which encodes
    // as "/yVK".
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 3 == 0 ? 0xff : (i * 37) & 0xff);
    return bytes;
}

// The real request encoder builds the line, so the tests read exactly the member order and slash
// escaping that a client would send. An empty `bytesBase64` gives the form the reader is expected
// to keep after taking the content out.
std::string createLine(const std::string& bytesBase64) {
    return DaemonRequest(DaemonRequest::ContentCreate{root, std::nullopt, "big.bin", bytesBase64, std::nullopt, false})
        .encodedLine();
}

// Sends `text` over one end of a socket pair in pieces of `piece` bytes
// (then closes it, when `close`) while the other end is read.
class Pipe {
public:
    // A stream socket pair keeps no message boundaries, so a reader must cope with bytes split or
    // joined at any point.
    Pipe() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
        read_ = ends[0];
        write_ = ends[1];
    }
    // The sender is joined before either end is closed, because its thread still uses `write_` and
    // may set it to -1. Closing first could pull the descriptor away from under a running send.
    ~Pipe() {
        if (sender_.joinable()) sender_.join();
        ::close(read_);
        // Still open unless the sender closed it, in which case -1 keeps it from being closed
        // twice.
        if (write_ >= 0) ::close(write_);
    }
    // Call it once per Pipe: assigning a new thread over one that is still joinable would end the
    // process.
    void send(std::string text, std::size_t piece, bool close) {
        // A line of several hundred kilobytes may not fit in the socket's buffer, so sending it
        // from the test's own thread could block before the read begins. The text is moved into
        // the thread, which therefore depends on no caller's string.
        sender_ = std::thread([this, text = std::move(text), piece, close] {
            for (std::size_t at = 0; at < text.size(); at += piece) {
                // The last piece is cut to what remains: 10 bytes in pieces of 7 go out as 7 and
                // 3.
                const std::string_view part = std::string_view(text).substr(at, piece);
                // With MSG_NOSIGNAL a reader that has gone gives an error here instead of a
                // SIGPIPE that would kill the test program. A failed or partial send ends the
                // thread.
                if (::send(write_, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) return;
            }
            // Closing gives the reader an end of stream in place of a newline; with the end left
            // open it would go on waiting for the rest of the line.
            if (close) {
                ::close(write_);
                write_ = -1;
            }
        });
    }
    int readEnd() const { return read_; }

private:
    int read_ = -1;
    int write_ = -1;
    std::thread sender_;
};

// The line a reader kept for the log.
std::string logged(const ReceivedRequest& request, const TempDirectory& temp) {
    // The request writes itself to a descriptor, so the log goes through a real file and is read
    // back to its end. O_TRUNC drops what an earlier call left at the same path, so the result is
    // this request's line alone.
    const std::string path = (temp / "log").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    request.appendTo(fd);
    ::close(fd);
    std::string text;
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char chunk[65536];
    for (ssize_t n; (n = ::read(in, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(in);
    return text;
}

// What one read needs. The options point into `contents` and name the folder of `temp`, so a
// Reading must outlive the readers and requests made from it.
struct Reading {
    TempDirectory temp;
    TestWorkerContents contents;
    TestWorkerRequestReader::Options options() {
        TestWorkerRequestReader::Options options;
        // Low enough for small test lines to take the long path, while the 25 characters of the
        // runtime.info line stay under it.
        options.inlineLimit = 64;
        options.contents = &contents;
        options.keepLongLinesIn = temp.path();
        // Bounds what is kept of a long line besides its content: 2000 characters of paths pass
        // and 5000 do not, yet a create with 400,000 characters of base64 is accepted.
        options.membersLimit = 4096;
        return options;
    }
};

TEST(TestWorkerRequestReader, ALongCreateArrivesAsItsRequestWithoutItsContentAndTheContentDecoded) {
    // 300,000 bytes make 400,000 base64 characters, and every fourth one, starting with the first,
    // is a slash to be escaped.
    const std::string bytes = awkwardBytes(300'000);
    const std::string line = createLine(base64(bytes));
    ASSERT_NE(line.find("\\/"), std::string::npos) << "the line escapes the slashes of its base64";
    // Pieces of 7 fall out of step with the four-character base64 groups and can part a backslash
    // from its slash. The last size sends the line and its newline at once.
    for (const std::size_t piece : {std::size_t(7), std::size_t(4096), line.size() + 1}) {
        Reading reading;
        Pipe pipe;
        // A second request follows on the same stream, so a reader that took bytes past the first
        // newline and dropped them would be found out below.
        pipe.send(line + "\n" + R"({"method":"runtime.info"})" + "\n", piece, false);
        WorkerConnection connection(pipe.readEnd());
        auto request = TestWorkerRequestReader(reading.options()).read(connection);
        ASSERT_TRUE(request) << piece;
        EXPECT_TRUE(request->isLong());
        // The message is evaluated only when the expectation fails, which is just when `refusal`
        // holds a value to dereference.
        EXPECT_FALSE(request->refusal) << *request->refusal;
        EXPECT_EQ(request->method, "content.create");
        // The content member stays in the kept line with an empty string as its value; it is not
        // removed.
        EXPECT_EQ(request->line, createLine(""));
        ASSERT_TRUE(request->content);
        // The digest is that of the decoded bytes, not of the base64 text.
        EXPECT_EQ(request->content->content().digest, platform::crypto::Sha256::hex(bytes));
        EXPECT_EQ(logged(*request, reading.temp), line + "\n") << "the log holds the line as it came";
        // The next line on the connection is read after it.
        EXPECT_EQ(connection.readLine(), std::optional<std::string>(R"({"method":"runtime.info"})"));
    }
}

TEST(TestWorkerRequestReader, LongLinesThatAreNotReadableRequestsAreRefusedWhole) {
    // 3000 bytes make 4000 characters without padding, so dropping the first one leaves 3999,
    // which is not a whole number of four-character groups.
    const std::string content = base64(awkwardBytes(3000));
    std::string escaped;  // every character of the base64 written as \u00XX
    for (char c : content.substr(0, 400)) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(c));
        escaped += code;
    }
    // A case without a `refusal` must be accepted, and only then is its `method` compared. `what`
    // labels a failure.
    const struct {
        const char* what;
        std::string line;
        std::optional<std::string> refusal;
        std::string method;
    } cases[] = {
        {"content written with \\u escapes",
         R"({"bytesBase64":")" + escaped + R"(","id":"x","method":"content.modify"})", std::nullopt, "content.modify"},
        {"a content with a line break escaped into it",
         R"({"bytesBase64":")" + content.substr(0, 200) + "\\n" + content.substr(200) +
             R"(","id":"x","method":"content.modify"})",
         "bad_request: bytesBase64 is not base64", ""},
        {"a content cut within a quantum",
         R"({"bytesBase64":")" + content.substr(1) + R"(","method":"content.create"})",
         "bad_request: bytesBase64 is not base64", ""},
        {"an array", "[\"" + content + "\"]", "bad_request: not a JSON object with a method", ""},
        {"an object never closed", R"({"bytesBase64":")" + content + R"(","method":"content.create")",
         "bad_request: not a JSON object with a method", ""},
        {"an object followed by more", R"({"bytesBase64":")" + content + R"(","method":"content.create"} 1)",
         "bad_request: not a JSON object with a method", ""},
        {"a long line without content",
         R"({"method":"restore.to","paths":[")" + std::string(2000, 'p') + R"(",{"x":"]"}]})", std::nullopt,
         "restore.to"},
        {"members past the limit", R"({"method":"restore.to","paths":[")" + std::string(5000, 'p') + R"("]})",
         "bad_request: the request line is too long", ""},
    };
    for (const auto& c : cases) {
        Reading reading;
        Pipe pipe;
        pipe.send(c.line + "\n", 1000, false);
        WorkerConnection connection(pipe.readEnd());
        auto request = TestWorkerRequestReader(reading.options()).read(connection);
        ASSERT_TRUE(request) << c.what;
        // Both sides are optional, so this also fails when a line that should be accepted is
        // refused.
        EXPECT_EQ(request->refusal, c.refusal) << c.what;
        // Refused lines are logged whole too, including what came after the point where reading
        // them went wrong.
        EXPECT_EQ(logged(*request, reading.temp), c.line + "\n") << c.what;
        if (c.refusal) {
            EXPECT_FALSE(request->content) << c.what;
            continue;
        }
        EXPECT_EQ(request->method, c.method) << c.what;
        // No content was taken out of this line, so the kept line equals the received one. Its "]"
        // inside a string must not be counted as closing the array.
        if (c.method == "restore.to") {
            EXPECT_EQ(request->line, c.line) << c.what;
            EXPECT_FALSE(request->content) << c.what;
        } else {
            ASSERT_TRUE(request->content) << c.what;
            // The accepted content is the escaped one, so the expected bytes are those of the
            // first 400 characters.
            EXPECT_EQ(request->content->content().digest,
                      platform::crypto::Sha256::hex(platform::encoding::base64Decode(content.substr(0, 400))))
                << c.what;
        }
    }
}

TEST(TestWorkerRequestReader, AShortLineIsReadWholeAndAClientGoneMidLineIsNoRequest) {
    Reading reading;
    {
        Pipe pipe;
        pipe.send(R"({"method":"runtime.info"})" "\n", 3, false);
        WorkerConnection connection(pipe.readEnd());
        auto request = TestWorkerRequestReader(reading.options()).read(connection);
        ASSERT_TRUE(request);
        EXPECT_FALSE(request->isLong());
        EXPECT_EQ(request->line, R"({"method":"runtime.info"})");
        EXPECT_EQ(request->method, "runtime.info");
        EXPECT_EQ(logged(*request, reading.temp), R"({"method":"runtime.info"})" "\n");
    }
    // One cut ends after 15 characters, below the inline limit, and the other within the base64 of
    // a long create, so both ways of reading meet the end of the stream.
    for (const std::string& cut :
         {std::string(R"({"method":"runt)"), createLine(base64(awkwardBytes(5000))).substr(0, 3000)}) {
        Pipe pipe;
        pipe.send(cut, 100, true);
        WorkerConnection connection(pipe.readEnd());
        EXPECT_FALSE(TestWorkerRequestReader(reading.options()).read(connection)) << cut.size() << " bytes";
    }
    // What the cut create was receiving left nothing in the store.
    TempDirectory temp;
    {
        // A store kept in a folder lets the test look for files left behind by the abandoned
        // content.
        TestWorkerContents folder(temp / "store");
        TestWorkerRequestReader::Options options = reading.options();
        // Only the store is replaced; the long line itself is still kept in the folder of
        // `reading`, which outlives this block.
        options.contents = &folder;
        Pipe pipe;
        pipe.send(createLine(base64(awkwardBytes(5000))).substr(0, 3000), 100, true);
        WorkerConnection connection(pipe.readEnd());
        EXPECT_FALSE(TestWorkerRequestReader(options).read(connection));
        EXPECT_TRUE(std::filesystem::is_empty(temp / "store" / "contents"));
    }
    // Looked at after the block, when the connection and the store have been destroyed.
    EXPECT_TRUE(std::filesystem::is_empty(temp / "store" / "staging"));
}

// Through the worker: a long create answers as the short one would, and a
// long line the worker cannot read is refused with the text a short one gets.
TEST(TestWorkerRequestReader, TheWorkerAnswersALongRequestAsItWouldAShortOne) {
    TempDirectory temp;
    ContentTestWorker::Options options;
    options.stateFolder = temp / "drive";
    ContentTestWorker worker(options);
    TestWorkerRequestReader::Options reading;
    reading.inlineLimit = 64;
    // The reader must decode into the worker's own store, since the worker then answers from the
    // content the request carries.
    reading.contents = &worker.contents();
    const std::string bytes = awkwardBytes(20'000);
    // Takes one line through the whole path: sent in pieces, read into a request, answered by the
    // worker, and the reply gathered and parsed as JSON. Each call has a connection of its own,
    // but the worker and its files carry over.
    const auto answer = [&](const std::string& line) {
        Pipe pipe;
        pipe.send(line + "\n", 512, false);
        WorkerConnection connection(pipe.readEnd());
        auto request = TestWorkerRequestReader(reading).read(connection);
        EXPECT_TRUE(request);
        struct Text : testing::ReplySink {
            // Appending lets the reply arrive in any number of writes.
            void write(std::string_view piece) override { text.append(piece); }
            std::string text;
        } sink;
        worker.answer(*request, sink);
        return nlohmann::json::parse(sink.text);
    };
    const auto created = answer(createLine(base64(bytes)));
    // The default makes a reply without "ok" fail here; the refusal below defaults to true for the
    // same reason.
    ASSERT_TRUE(created.value("ok", false)) << created.dump();
    const std::string id = created["result"]["identifier"];
    EXPECT_EQ(worker.contents(id), std::optional<std::string>(bytes));
    EXPECT_EQ(created["result"]["contentId"], platform::crypto::Sha256::hex(bytes));
    // The modify names the version that the create returned. 20,000 bytes leave two over and end
    // in one "=", while the 20,001 sent here divide by three and need no padding, so both endings
    // are read.
    const auto modified =
        answer(DaemonRequest(DaemonRequest::ContentModify{id, created["result"]["version"].get<std::string>(),
                                                          base64(bytes + "!")})
                   .encodedLine());
    ASSERT_TRUE(modified.value("ok", false)) << modified.dump();
    EXPECT_EQ(worker.contents(id), std::optional<std::string>(bytes + "!"));
    // Two content members: refused as a short line with a repeated key is.
    const std::string twice = R"({"bytesBase64":")" + base64(bytes) + R"(","bytesBase64":"","container":")" + root +
                              R"(","filename":"twice.bin","method":"content.create"})";
    const auto refused = answer(twice);
    EXPECT_FALSE(refused.value("ok", true));
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(refused.value("error", "").rfind("bad_request: ", 0), 0u) << refused.dump();
    EXPECT_FALSE(worker.findPath("twice.bin"));
    // The "*" comes after 4000 valid characters, so 3000 bytes can already have been decoded when
    // the content turns out to be bad.
    const auto notBase64 = answer(createLine(base64(bytes).substr(0, 4000) + "*" + base64(bytes).substr(4000)));
    EXPECT_EQ(notBase64.value("error", ""), "bad_request: bytesBase64 is not base64");
}

}  // namespace
}  // namespace orvel::sync_model::test_worker_request_reader_tests
