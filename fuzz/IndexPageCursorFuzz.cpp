// Feeds arbitrary input to the item index's page cursor decoder. The first
// byte picks the form: even, the rest is a cursor text as a caller hands it
// back; odd, the rest is the cursor's bytes, Base64-encoded first so that the
// decoder's field parsing sees every shape. A cursor that decodes must encode
// to the very text it came from, and any key must survive a round trip.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/ItemIndex/IndexPageCursor.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace {

using orvel::sync_model::IndexPageCursor;

[[noreturn]] void indexPageCursorFinding(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz_item_index_page_cursor: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

void checkDecoding(std::string_view text) {
    const auto cursor = IndexPageCursor::decode(text);
    if (!cursor) return;
    if (cursor->encode() != text) indexPageCursorFinding("a decoded cursor encodes to another text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        checkDecoding(rest);
    } else {
        checkDecoding(orvel::platform::encoding::base64Encode(
            orvel::platform::encoding::ByteView(data + 1, size - 1)));
    }

    // The input split in two as a key: it must come back unchanged.
    const std::size_t half = rest.size() / 2;
    const IndexPageCursor key{(data[0] & 2) != 0, std::string(rest.substr(0, half)), std::string(rest.substr(half))};
    const std::string text = key.encode();
    const auto back = IndexPageCursor::decode(text);
    if (!back || *back != key) indexPageCursorFinding("a key does not survive a round trip", text);
    return 0;
}
