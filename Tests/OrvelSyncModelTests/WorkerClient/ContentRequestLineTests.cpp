#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/ContentRequestLine.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model::content_request_line_tests {
namespace {

using R = DaemonRequest;
using Bytes = platform::crypto::Bytes;
constexpr std::size_t perPiece = ContentRequestLine::bytesPerPiece;

// Bytes whose base64 is mostly "/" (0xff) with other characters between,
// so the escape of "/" falls on every side of a piece's edge.
Bytes slashy(std::size_t size) {
    Bytes bytes(size, 0xff);
    for (std::size_t i = 0; i < size; i += 5) bytes[i] = static_cast<std::uint8_t>(i * 7);
    return bytes;
}

// The line's pieces, and the line of the same request carrying the bytes'
// base64 itself: joined, the first must be the second.
TEST(ContentRequestLine, ItsPiecesAreTheLineThatCarriesTheBase64) {
    const std::size_t sizes[] = {0, 1, 2, 3, 4, perPiece - 1, perPiece, perPiece + 1, 3 * perPiece + 2};
    for (const std::size_t size : sizes) {
        for (const bool modify : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (modify ? " bytes modified" : " bytes created"));
            const Bytes bytes = slashy(size);
            const std::string base64 = platform::encoding::base64Encode(bytes);
            const DaemonRequest carrying =
                modify ? DaemonRequest(R::ContentModify{"item:1", "v/2", base64})
                       : DaemonRequest(R::ContentCreate{"root", std::string("p/v"), "a/b.txt", base64, std::nullopt, false});
            const DaemonRequest given =
                modify ? DaemonRequest(R::ContentModify{"item:1", "v/2", "unread"})
                       : DaemonRequest(R::ContentCreate{"root", std::string("p/v"), "a/b.txt", "unread", std::nullopt, false});
            ContentRequestLine line(given, bytes);
            std::string joined;
            std::size_t pieces = 0;
            for (std::string_view piece = line.next(); !piece.empty(); piece = line.next()) {
                // One piece of the file's text at most: its base64 with every
                // character escaped.
                EXPECT_LE(piece.size(), perPiece / 3 * 8);
                joined += piece;
                ++pieces;
            }
            EXPECT_TRUE(joined == carrying.encodedLine()) << "the pieces differ from the line";
            // The text before, the file's pieces, the text after.
            EXPECT_EQ(pieces, 2 + (size + perPiece - 1) / perPiece);
            EXPECT_TRUE(line.next().empty()) << "the line went on after it ended";
        }
    }
}

TEST(ContentRequestLine, OnlyACreateOrAModifyCarriesAFile) {
    const Bytes bytes = slashy(4);
    EXPECT_THROW(ContentRequestLine(DaemonRequest(R::ContentRename{"item:1", "v3", "root", "c.txt"}), bytes),
                 std::logic_error);
    EXPECT_THROW(ContentRequestLine(DaemonRequest(R::ContentModify{"item:1", std::string("\xff"), ""}), bytes),
                 DaemonProtocolError);
}

}  // namespace
}  // namespace orvel::sync_model::content_request_line_tests
