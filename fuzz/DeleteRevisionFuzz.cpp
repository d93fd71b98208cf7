// The fallback revision of a deletion on arbitrary metadata-version bytes,
// logical identifiers and recorded revisions, and the base version chosen
// from it. The input is split at its first two 0xFF bytes into
// metadata, logical identifier and recorded revision; the first byte says
// whether a recorded revision is present and whether the deletion is
// recursive.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"

namespace {

using orvel::file_provider::OrvelFileProviderExtension;

std::string_view take(std::string_view& rest) {
    const auto cut = rest.find('\xff');
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view metadata = take(rest);
    const std::string_view logicalID = take(rest);
    std::optional<std::string> recorded;
    if ((flags & 1) != 0) recorded = std::string(rest);
    const bool recursive = (flags & 2) != 0;

    const auto fallback = OrvelFileProviderExtension::deleteRevision(metadata, logicalID, recorded);
    if (metadata.empty()) {
        if (fallback != recorded) std::abort();
    } else {
        const auto receipt = orvel::sync_model::FileProviderItemIdentityVersion::decodeReceipt(
            {reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size()});
        if (!receipt || receipt->logicalID != logicalID) {
            if (fallback) std::abort();
        } else if (recorded && !recorded->empty()) {
            if (fallback != recorded) std::abort();
        } else if (fallback != receipt->revision) {
            std::abort();
        }
    }

    // The base version: the text when given, else the fallback of a
    // recursive deletion, else a missing-field refusal.
    const std::string_view baseText = logicalID;
    try {
        const std::string chosen = OrvelFileProviderExtension::deleteBaseVersion(baseText, recursive, fallback);
        if (!baseText.empty() ? chosen != baseText : (!recursive || chosen.empty() || chosen != fallback)) std::abort();
    } catch (const orvel::sync_model::DaemonProtocolError& error) {
        if (!baseText.empty()) std::abort();
        if (error.errorCase() != orvel::sync_model::DaemonProtocolError::Case::missingField) std::abort();
    }
    return 0;
}
