// Feeds arbitrary bytes to the action extension's request reader, as one
// line and as the input it reads that line from. An accepted request keeps
// to the limits and identifier rules, and its canonical line reads back to
// the same request and writes the same bytes again. A line read from the
// input is the input's first bytes up to a newline, never longer than the
// limit it was read under.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/FileProvider/ActionRequest.hpp"

namespace {

using namespace orvel::platform::file_provider;

[[noreturn]] void finding(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_action_request: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool controlFree(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

void checkIdentifier(std::string_view identifier, std::string_view line) {
    if (identifier.empty() || identifier.size() > maximumActionIdentifierBytes || !controlFree(identifier)) {
        finding("an accepted identifier breaks the rules", line);
    }
}

void checkAccepted(const ActionRequest& request, std::string_view line) {
    checkIdentifier(request.actionIdentifier, line);
    if (request.itemIdentifiers.size() > maximumActionRequestItems) finding("too many items accepted", line);
    for (const auto& item : request.itemIdentifiers) checkIdentifier(item, line);
    std::string canonical;
    try {
        canonical = encodeActionRequest(request);
    } catch (const ActionRequestError& error) {
        finding("an accepted request cannot be written", error.what());
    }
    ActionRequest reread;
    try {
        reread = decodeActionRequest(canonical);
    } catch (const ActionRequestError& error) {
        finding("the canonical line is refused", canonical + "\n" + error.what());
    }
    if (!(reread == request)) finding("the canonical line reads back as another request", canonical);
    if (encodeActionRequest(reread) != canonical) finding("the canonical line is not stable", canonical);
}

// One input descriptor for every run, refilled each time.
int inputDescriptor() {
    static const int descriptor = ::memfd_create("fuzz-action-request", MFD_CLOEXEC);
    if (descriptor < 0) finding("memfd_create failed", "");
    return descriptor;
}

void checkLineReading(std::string_view input) {
    const int descriptor = inputDescriptor();
    if (::ftruncate(descriptor, 0) != 0 || ::pwrite(descriptor, input.data(), input.size(), 0) !=
                                               static_cast<ssize_t>(input.size())) {
        finding("cannot fill the input", "");
    }
    ::lseek(descriptor, 0, SEEK_SET);
    // A small limit, so that the fuzzer reaches it.
    constexpr std::size_t maximum = 64;
    std::string line;
    try {
        line = readActionRequestLine(descriptor, maximum);
    } catch (const ActionRequestError&) {
        return;
    }
    if (line.size() > maximum) finding("a line past the limit was read", input);
    if (line.find('\n') != std::string::npos) finding("the line holds its newline", input);
    if (input.substr(0, line.size()) != line) finding("the line is not where the input starts", input);
    if (line.size() < input.size() && input[line.size()] != '\n') finding("the line stops before its end", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        checkAccepted(decodeActionRequest(text), text);
    } catch (const ActionRequestError&) {
        // Refusals are expected; only crashes, sanitizer reports and broken
        // rules count.
    }
    checkLineReading(text);
    return 0;
}
