/*
 * Turns log calls into records and hands them to a sink. A Logger adds its subsystem and category
 * to each message and passes the record to a sink it may share with other loggers. The stderr
 * sinks format the record as one line with the message's control characters escaped, while
 * CapturingSink keeps the record as it came. Each sink guards its output or its list with its own
 * mutex, so loggers on several threads can share one.
 */
#include "Platform/Log/Logger.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

namespace orvel::platform::log {

const char* levelText(Level level) noexcept {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::notice: return "notice";
        case Level::error: return "error";
        case Level::fault: return "fault";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown";
}

namespace {

// A record is always one line: line breaks and other control characters in
// the message are written as escapes.
std::string oneLine(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (const char c : message) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Plain char may be signed, and then a UTF-8 byte such as 0xc3 would be negative
                // and count as a control character. The cast lets bytes from 0x80 up pass
                // unchanged, while 0x1b becomes the four characters \x1b.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace

void StderrSink::write(const LogRecord& record) {
    std::string line = levelText(record.level);
    line += ' ';
    line += record.subsystem;
    line += '[';
    line += record.category;
    line += "]: ";
    line += oneLine(record.message);
    line += '\n';
    // The line is complete before the lock is taken, so the mutex covers just the write and the
    // flush, and threads sharing this sink cannot mix their lines.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int JournalStderrSink::priority(Level level) noexcept {
    switch (level) {
        case Level::debug: return 7;
        case Level::info: return 6;
        case Level::notice: return 5;
        case Level::error: return 3;
        case Level::fault: return 2;
    }
    return 5;
}

// An error record of subsystem "app", category "net" and message "up" gives "<3>error app[net]:
// up" and a line feed.
std::string JournalStderrSink::line(const LogRecord& record) {
    std::string line = "<";
    line += std::to_string(priority(record.level));
    line += '>';
    line += levelText(record.level);
    line += ' ';
    line += record.subsystem;
    line += '[';
    line += record.category;
    line += "]: ";
    line += oneLine(record.message);
    line += '\n';
    return line;
}

void JournalStderrSink::write(const LogRecord& record) {
    const std::string bytes = line(record);
    std::lock_guard lock(mutex_);
    // One call may take only part of the line: if 60 of 100 bytes go out, the next round starts at
    // offset 60 with 40 left. The lock is held over all rounds, so another thread's line cannot
    // land in the gap.
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(descriptor_, bytes.data() + written, bytes.size() - written);
        // Nothing was written when a signal interrupts the call this way, so the same offset is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        // A log that cannot be written is dropped; logging never fails its caller.
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

void PlainStderrSink::write(const LogRecord& record) {
    std::string line = oneLine(record.message);
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void CapturingSink::write(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep writing.
std::vector<LogRecord> CapturingSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CapturingSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const auto& record : records_) out.push_back(record.message);
    return out;
}

bool CapturingSink::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        if (record.message.find(fragment) != std::string::npos) return true;
    }
    return false;
}

void CapturingSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

Logger::Logger(std::shared_ptr<LogSink> sink, std::string subsystem, std::string category)
    : sink_(std::move(sink)), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

Logger Logger::standard(std::string subsystem, std::string category) {
    // Created on first use and shared by every standard logger, so a single mutex orders all their
    // lines.
    static const auto sink = std::make_shared<StderrSink>();
    return Logger(sink, std::move(subsystem), std::move(category));
}

void Logger::log(Level level, std::string_view message) const {
    // A logger without a sink drops its messages silently. Otherwise the message is copied into
    // the record, so the caller's buffer need only last for this call.
    if (!sink_) return;
    sink_->write(LogRecord{level, subsystem_, category_, std::string(message)});
}

Logger Logger::withCategory(std::string category) const { return Logger(sink_, subsystem_, std::move(category)); }

}  // namespace orvel::platform::log
