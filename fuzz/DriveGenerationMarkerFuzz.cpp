// Feeds arbitrary bytes to the drive-domain generation marker reader: once as
// bytes and once as the content of the marker file below a private home
// folder. What is accepted must be valid UTF-8 without white space at either
// end, never longer than the input; the file read must agree with the byte
// decoding and refuse anything above the read limit.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TextTrimming.hpp"
#include "Platform/Unicode/Unicode.hpp"
#include "Quillbank/DriveGenerationMarker.hpp"

namespace {

using orvel::quillbank::DriveGenerationMarker;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_drive_generation_marker: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
                 static_cast<int>(input.size()), input.data());
    std::abort();
}

const std::filesystem::path& home() {
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qb-marker-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::filesystem::create_directories(DriveGenerationMarker::path(pattern).parent_path());
        return std::filesystem::path(pattern);
    }();
    return path;
}

void writeMarker(std::string_view bytes) {
    const auto file = DriveGenerationMarker::path(home());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count <= 0) std::abort();
        written += static_cast<std::size_t>(count);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto decoded = DriveGenerationMarker::decode(input);
    if (decoded) {
        if (input.size() > DriveGenerationMarker::readLimit) finding("input above the read limit accepted", input);
        if (!orvel::platform::unicode::isValidUtf8(*decoded)) finding("accepted text is not UTF-8", input);
        if (decoded->size() > input.size()) finding("accepted text longer than its bytes", input);
        if (input.find(*decoded) == std::string_view::npos) finding("accepted text is not part of its bytes", input);
        if (orvel::sync_model::trimWhitespaceAndNewlines(*decoded) != *decoded) {
            finding("accepted text keeps white space at an end", input);
        }
        if (DriveGenerationMarker::decode(*decoded) != decoded) finding("accepted text does not decode to itself", input);
    } else if (input.size() <= DriveGenerationMarker::readLimit && orvel::platform::unicode::isValidUtf8(input)) {
        finding("UTF-8 within the limit refused", input);
    }

    writeMarker(input);
    std::optional<std::string> read;
    try {
        read = DriveGenerationMarker::read(home());
    } catch (...) {
        finding("marker read threw", input);
    }
    if (read != decoded) finding("marker read disagrees with the byte decoding", input);
    return 0;
}
