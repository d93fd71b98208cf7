#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::quillbank {

// Where the application's diagnostics go: one line per message, "orvel: ",
// the text and a line feed, written in one piece. A control character in the
// text (a line feed inside an error description, say) is written as an
// escape, so a message never spans lines.
class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    virtual void line(std::string_view text) = 0;

    // "orvel: " + the escaped text + "\n": the bytes a sink writes for `text`.
    static std::string format(std::string_view text);
};

// The process's standard error, one write(2) per line.
class StandardErrorDiagnosticSink final : public DiagnosticSink {
public:
    void line(std::string_view text) override;

private:
    std::mutex mutex_;
};

// Keeps every line, for tests. Thread-safe.
class RecordingDiagnosticSink final : public DiagnosticSink {
public:
    void line(std::string_view text) override;

    // The texts as given, in order.
    std::vector<std::string> texts() const;
    // The bytes each line was written as.
    std::vector<std::string> writes() const;
    // The last text; "" when none was written.
    std::string last() const;
    bool contains(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

}  // namespace orvel::quillbank
