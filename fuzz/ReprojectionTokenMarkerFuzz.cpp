// Feeds arbitrary bytes to the reprojection token marker reader: once as
// bytes and once as the content of a marker file read through the bounded
// reader. Whatever is accepted must be exactly a lowercase UUID text of 36
// characters that decodes to itself; the file read must agree with the byte
// decoding and refuse (never read) anything above the read limit.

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

#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"

namespace {

using orvel::sync_model::ProjectionRefreshRequest;
using orvel::sync_model::ProjectionRefreshRequestError;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_reprojection_token_marker: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
                 static_cast<int>(input.size()), input.data());
    std::abort();
}

bool isTokenShape(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// One marker file in a private directory, rewritten for every input.
const std::filesystem::path& markerFile() {
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qb-token-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern) / std::string(ProjectionRefreshRequest::activeName);
    }();
    return path;
}

void writeMarker(std::string_view bytes) {
    const int fd = ::open(markerFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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

    const std::optional<std::string> decoded = ProjectionRefreshRequest::decodeReprojectionToken(input);
    if (decoded) {
        if (*decoded != input) finding("accepted token differs from its bytes", input);
        if (!isTokenShape(*decoded)) finding("accepted text is not a lowercase UUID", input);
        if (ProjectionRefreshRequest::decodeReprojectionToken(*decoded) != decoded) {
            finding("accepted token does not decode to itself", input);
        }
    } else if (isTokenShape(input)) {
        finding("lowercase UUID text refused", input);
    }

    writeMarker(input);
    std::optional<std::string> read;
    try {
        read = ProjectionRefreshRequest::readReprojectionToken(markerFile());
    } catch (const ProjectionRefreshRequestError& error) {
        if (error.errorCase() != ProjectionRefreshRequestError::Case::invalidReprojectionToken) {
            finding("marker read failed with another case", input);
        }
    } catch (...) {
        finding("marker read of a regular file threw something else", input);
    }
    if (read != decoded) finding("marker read disagrees with the byte decoding", input);
    if (read && input.size() > ProjectionRefreshRequest::tokenMarkerReadLimit) {
        finding("marker above the read limit accepted", input);
    }
    return 0;
}
