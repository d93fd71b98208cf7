// The replies ContentTestWorker writes to a connection, buffered and ended
// by a line feed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Unicode/Unicode.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/TestWorkerJsonText.hpp"
#include "TestSupport/TestWorkerRequestReader.hpp"

namespace orvel::sync_model::testing {

// Pieces of a reply gather in buffer_ and go to the connection whenever 65536 bytes or more are
// waiting; finish() adds the line feed and sends the rest. Once a write fails, gone_ turns later
// pieces into nothing.
void ConnectionReplySink::write(std::string_view piece) {
    if (gone_) return;
    buffer_.append(piece);
    if (buffer_.size() >= (1u << 16)) {
        gone_ = !connection_.write(buffer_);
        buffer_.clear();
    }
}

// A second call does nothing, so a reply gets one line feed.
void ConnectionReplySink::finish() {
    if (finished_) return;
    finished_ = true;
    buffer_ += '\n';
    if (!gone_) connection_.write(buffer_);
    buffer_.clear();
}

// Unsent bytes are dropped, and a later finish() sends nothing.
void ConnectionReplySink::abandon() {
    finished_ = true;
    gone_ = true;
    buffer_.clear();
}

}  // namespace orvel::sync_model::testing
