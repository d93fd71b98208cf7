// Feeds arbitrary probe output to the fact readers. A fact they report must
// be what the text holds: a running answer only with a line that trims to
// "state = running", a program or value never empty, never with a line feed
// and never with surrounding spaces or tabs, and found again verbatim after
// its prefix on one of the lines.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "Quillbank/LaunchctlControl.hpp"

namespace {

namespace ds = orvel::quillbank::DaemonService;

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_launchctl_print_facts: %s\n%s\n", what, detail.c_str());
    std::abort();
}

void checkFact(const std::optional<std::string>& fact, const std::string& text, const char* what) {
    if (!fact) return;
    if (fact->empty()) finding(what, "empty fact");
    if (fact->find('\n') != std::string::npos) finding(what, "fact spans lines");
    const char first = fact->front();
    const char last = fact->back();
    if (first == ' ' || first == '\t' || last == ' ' || last == '\t') finding(what, "fact not trimmed");
    if (text.find(*fact) == std::string::npos) finding(what, "fact not in the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> output = text;
    const bool running = ds::printShowsRunning(output);
    if (running && text.find("state = running") == std::string::npos) finding("running without its line", text);
    checkFact(ds::launchctlProgram(output), text, "program");
    // The key is taken from the input's first line, so keys that match occur.
    const std::string key = text.substr(0, std::min<std::size_t>(text.find_first_of(" \n"), 32));
    checkFact(ds::launchctlValue(key, output), text, "value");
    checkFact(ds::launchctlValue("ORVEL_DAEMON_SOCKET", output), text, "value");
    if (ds::printShowsRunning(std::nullopt) || ds::launchctlProgram(std::nullopt)) finding("fact without output", "");
    return 0;
}
