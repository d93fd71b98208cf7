#pragma once

#include <memory>
#include <string>

#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/Shell/ShellEvents.hpp"

namespace orvel::quillbank {

// The sign-in callback handling until the enrollment lands: notes
// "url-received" in the shell's events and says once per URL that sign-in
// callbacks are not available; never the URL. It runs as a task that may
// outlive the shell, so it holds the events weakly: once the shell is gone
// a callback does nothing at all.
class EnrollCallbackStandIn {
public:
    EnrollCallbackStandIn(std::weak_ptr<const ShellEvents> events, std::shared_ptr<DiagnosticSink> standardError)
        : events_(std::move(events)), standardError_(std::move(standardError)) {}

    void operator()(const std::string& url) const;

private:
    std::weak_ptr<const ShellEvents> events_;
    std::shared_ptr<DiagnosticSink> standardError_;
};

}  // namespace orvel::quillbank
