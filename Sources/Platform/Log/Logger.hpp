#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform::log {

enum class Level { debug, info, notice, error, fault };
const char* levelText(Level level) noexcept;

struct LogRecord {
    Level level;
    std::string subsystem;
    std::string category;
    std::string message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// One line per record on standard error:
// "<level> <subsystem>[<category>]: <message>", with any line feed in the
// message written as "\n" so a record never spans lines.
class StderrSink final : public LogSink {
public:
    void write(const LogRecord& record) override;

private:
    std::mutex mutex_;
};

// One line per record on standard error: the message alone, with no level,
// subsystem or category before it (for diagnostics whose lines are defined
// by their own text); line breaks and other control characters are escaped
// as by StderrSink.
class PlainStderrSink final : public LogSink {
public:
    void write(const LogRecord& record) override;

private:
    std::mutex mutex_;
};

// One line per record on a descriptor (standard error by default) for a
// service whose standard error the journal reads: each line begins with the
// sd-daemon priority prefix "<N>" the journal takes as the line's priority,
// then the line StderrSink writes: "<N><level> <subsystem>[<category>]:
// <message>". Priorities: fault 2 (crit), error 3, notice 5, info 6,
// debug 7. Each line is written whole, in one call where the descriptor
// takes it.
class JournalStderrSink final : public LogSink {
public:
    explicit JournalStderrSink(int descriptor = 2) : descriptor_(descriptor) {}

    static int priority(Level level) noexcept;
    // The bytes written for `record`, line feed included.
    static std::string line(const LogRecord& record);

    void write(const LogRecord& record) override;

private:
    int descriptor_;
    std::mutex mutex_;
};

// Keeps every record, for tests. Thread-safe.
class CapturingSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
    std::vector<LogRecord> records() const;
    std::vector<std::string> messages() const;
    bool contains(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// A named log channel, cheap to copy. Messages are written as given; callers
// never pass secrets (tokens, recovery phrases, keys) into a message.
class Logger {
public:
    Logger(std::shared_ptr<LogSink> sink, std::string subsystem, std::string category);

    // A logger with the standard-error sink.
    static Logger standard(std::string subsystem, std::string category);

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }
    void log(Level level, std::string_view message) const;

    Logger withCategory(std::string category) const;
    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::shared_ptr<LogSink> sink_;
    std::string subsystem_;
    std::string category_;
};

}  // namespace orvel::platform::log
