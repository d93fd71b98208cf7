/*
 * Turns messages into single prefixed lines and hands them to standard error or to an in-memory
 * list. Both sinks share one formatter, so what the recording sink reports as written matches the
 * bytes the real one sends. Each sink guards its own state or output with a mutex.
 */
#include "Quillbank/DiagnosticSink.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvel::quillbank {

std::string DiagnosticSink::format(std::string_view text) {
    std::string out = "orvel: ";
    out.reserve(out.size() + text.size() + 1);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            // The longest result is four characters and a terminator, such as \x1b for the escape
            // character. Bytes of 0x80 and above take the last branch, so UTF-8 text passes
            // unchanged.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '\n';
    return out;
}

void StandardErrorDiagnosticSink::line(std::string_view text) {
    const std::string bytes = format(text);
    // Held across the whole loop, so a line that needs several writes is not mixed with another
    // thread's line through this sink.
    std::lock_guard lock(mutex_);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(STDERR_FILENO, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // Any other failure drops the rest of the line without telling the caller.
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

void RecordingDiagnosticSink::line(std::string_view text) {
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
}

std::vector<std::string> RecordingDiagnosticSink::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

std::vector<std::string> RecordingDiagnosticSink::writes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(texts_.size());
    // Formatted on reading, because the list keeps the raw texts that contains() searches.
    for (const auto& text : texts_) out.push_back(format(text));
    return out;
}

std::string RecordingDiagnosticSink::last() const {
    std::lock_guard lock(mutex_);
    return texts_.empty() ? std::string() : texts_.back();
}

bool RecordingDiagnosticSink::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& text : texts_) {
        if (text.find(fragment) != std::string::npos) return true;
    }
    return false;
}

void RecordingDiagnosticSink::clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
}

}  // namespace orvel::quillbank
