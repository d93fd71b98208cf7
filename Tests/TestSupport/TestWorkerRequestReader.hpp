#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TestSupport/TestWorker.hpp"
#include "TestSupport/TestWorkerContents.hpp"

namespace orvel::sync_model::testing {

// One request line as the test worker read it from a connection.
//
// A line of up to the reader's inline limit is read whole, as it came. A
// longer one (a create or modify of a large file) is read in pieces and
// never held whole: the text of its "bytesBase64" member is decoded into a
// content intake as it arrives, `line` holds the request with that text left
// out ("bytesBase64":""), and `content` the bytes it carried. When the
// reader is asked to, it also keeps the line as received in an unnamed
// temporary file, for a requests log.
class ReceivedRequest {
public:
    ReceivedRequest() = default;
    ReceivedRequest(ReceivedRequest&&) noexcept;
    ReceivedRequest& operator=(ReceivedRequest&&) noexcept;
    ~ReceivedRequest();

    // A request read whole.
    static ReceivedRequest whole(std::string line);

    // The request line; a long one without its content text.
    std::string line;
    // The "method" of the line; empty when it names none.
    std::string method;
    // The line read as strict JSON, when it is one (a line read whole): it
    // is read once, for its method and for the request it makes.
    std::optional<nlohmann::json> document;
    // The decoded "bytesBase64" of a long line, finished.
    std::optional<TestWorkerContents::Intake> content;
    // A long line that cannot be read as a request: the error text to answer.
    std::optional<std::string> refusal;

    bool isLong() const { return long_; }
    // Appends the line as received and a line feed to `fd` (an O_APPEND
    // file); throws std::system_error when the write fails. A long line read
    // without keeping it is written as `line`.
    void appendTo(int fd) const;

private:
    friend class TestWorkerRequestReader;
    bool long_ = false;
    int raw_ = -1;  // the kept long line
    std::size_t rawBytes_ = 0;
};

// Reads one request from a test worker's connection (see ReceivedRequest).
class TestWorkerRequestReader {
public:
    struct Options {
        // Lines up to this many bytes are read whole.
        std::size_t inlineLimit = 1u << 20;
        // Where the content of a long line goes; without a store, every line
        // is read whole.
        TestWorkerContents* contents = nullptr;
        // When set, a long line is also kept as received, in an unnamed
        // temporary file in this folder.
        std::optional<std::filesystem::path> keepLongLinesIn;
        // The most bytes of a long line's members other than its content.
        std::size_t membersLimit = 16u << 20;
    };

    explicit TestWorkerRequestReader(Options options) : options_(std::move(options)) {}

    // The next request; nullopt when the client closed before a whole line.
    std::optional<ReceivedRequest> read(WorkerConnection& connection) const;

private:
    Options options_;
};

}  // namespace orvel::sync_model::testing
