/*
 * Checks a reader that takes a fetch reply in pieces against one that decodes the same line whole.
 * Most tests run both paths over one line through outcomeOf, which turns a reply or a thrown error
 * into one comparable value, so a refusal has to match in its text as well. The lines cover short
 * replies of many shapes, contents longer than the reader's own piece, and faults placed around a
 * piece's edge. Two tests go beyond that comparison: one checks the decoded bytes against the
 * source file, the other sets small bounds and checks what is held and what is refused.
 */
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Utf8Repair.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/FetchReplyReader.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model::fetch_reply_reader_tests {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Positions in the long tests are worked out from this constant, so they follow the reader's piece
// size if it changes.
constexpr std::size_t piece = FetchReplyReader::pieceBytes;

// What reading gave: the reply, or the refusal's description.
using Outcome = std::variant<ContentBytes, std::string>;

// Runs the call and keeps a thrown error as text. The prefix keeps a protocol error apart from
// another exception with the same message, so the two never compare equal. The protocol catch has
// to stay ahead of the general one, or a refusal could be labelled "other".
template <class Read>
Outcome outcomeOf(Read read) {
    try {
        return read();
    } catch (const DaemonProtocolError& error) {
        return std::string("protocol: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// The line read whole, as written, through the JSON reader.
Outcome readWhole(const std::string& line) {
    // The repair runs on the complete line before parsing, so this path sees every byte at once.
    // That makes it the reference for the reader in pieces.
    return outcomeOf([&] { return DaemonLineDecoder::decodeFetchAsWritten(repairUtf8(line)); });
}

// The line given to the reader `size` bytes at a time.
Outcome readInPieces(const std::string& line, std::size_t size) {
    // Both take and finish run inside the guarded call, so a refusal counts the same whether it
    // comes while pieces arrive or only at the end.
    return outcomeOf([&] {
        FetchReplyReader reader;
        // substr clips the last piece to what is left, so the line's length need not be a multiple
        // of the size.
        for (std::size_t at = 0; at < line.size(); at += size) reader.take(std::string_view(line).substr(at, size));
        return reader.finish();
    });
}

std::string describe(const Outcome& outcome) {
    // Gives only the length and the identifier. Two replies of equal length with different bytes
    // print alike, so a failure can show the same text on both sides.
    if (const auto* text = std::get_if<std::string>(&outcome)) return *text;
    const auto& reply = std::get<ContentBytes>(outcome);
    return "reply of " + std::to_string(reply.bytes.size()) + " bytes, content " + reply.contentId;
}

// A line reads the same in pieces of each size as it does whole (and in one
// piece).
void expectReadsAsWhole(const std::string& line, const std::string& name, std::vector<std::size_t> sizes) {
    const Outcome whole = readWhole(line);
    // One more than the length gives the whole line in a single take. For the empty line no take
    // happens at all, and finish runs on a reader that was given nothing.
    sizes.push_back(line.size() + 1);
    for (const std::size_t size : sizes) {
        const Outcome pieces = readInPieces(line, size);
        // The comparison covers the whole variant, including the reply's bytes; only the failure
        // message is shortened by describe.
        EXPECT_TRUE(pieces == whole) << name << ", in pieces of " << size << ": " << describe(pieces)
                                     << " where whole gives " << describe(whole);
    }
}

// JSON reads "\/" as "/", so the content stays the same while each slash costs one more byte on
// the line: "a/b" becomes "a\/b".
std::string escapeSlashes(const std::string& base64) {
    std::string escaped;
    for (const char c : base64) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The text goes between the quotes exactly as given, so the caller does any escaping, and can also
// break the string on purpose. What comes after lands inside the result object, right behind the
// content's closing quote, so it has to start with a comma to add a field.
std::string replyWith(const std::string& text, const std::string& after = "") {
    return R"({"ok":true,"result":{"contentId":"c","bytesBase64":")" + text + "\"" + after + "}}";
}

// Small lines, one of each way a reply is written or refused.
TEST(FetchReplyReader, ReadsEveryLineAsTheWholeLineReads) {
    // Nearly all lines are raw literals, so their backslashes reach the reader as JSON escapes.
    // The one with doubled quotes is an ordinary literal and carries a real tab character inside
    // the string.
    const std::vector<std::string> lines = {
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk="}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"a\/8="}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"\u0061Gk="}})",
        R"( { "result" : { "bytesBase64" : "aGk=" , "contentId" : "c" } , "ok" : true } )",
        R"({"ok":true,"bytesBase64":"QQ==","result":{"contentId":"c","list":["QQ=="],"bytesBase64":"aGk="}})",
        R"({"ok":true,"result":{"note":"a\"b\\","contentId":"c","bytesBase64":"\/\/\/\/aGk\/","x":"\""}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":""}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk"}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk=\n"}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aG\"k="}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk=\/"}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk=aGk="}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk="})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk=","bytesBase64":"aGk="}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk="},"result":{}})",
        "{\"ok\":true,\"result\":{\"contentId\":\"c\",\"bytesBase64\":\"aG\tk=\"}}",
        R"({"ok":false,"error":"gone","result":{"bytesBase64":"aGk="}})",
        R"({"ok":true,"result":[{"bytesBase64":"aGk="}]})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":123}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64" "aGk="}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk=)",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk=\)",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk="}}}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk=","item":{"identifier":"f1"}}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk=","item":{"identifier":7}}})",
        R"({"ok":true,"result":{"contentId":"c\xff","bytesBase64":"aGk=","note":"\xe0A"}})",
        R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk="}} trailing)",
        R"({"ok":true})",
        "",
        "{}",
        std::string(70, '[') + R"({"ok":true,"result":{"contentId":"c","bytesBase64":"aGk="}})" + std::string(70, ']'),
    };
    // Size 1 puts a boundary between every two bytes, so a backslash is parted from the character
    // it escapes. The larger sizes move the boundaries to other places in the same line.
    for (const auto& line : lines) expectReadsAsWhole(line, line, {1, 2, 3, 7});
}

// Lines whose content runs over several of the pieces the reader decodes at
// a time, read as they are and with something wrong placed on and around a
// piece's edge, in the text or after it.
TEST(FetchReplyReader, ReadsALongContentAsTheWholeLineReadsItWhereverItGoesWrong) {
    // Base64 a little longer than one piece.
    Bytes file(piece / 4 * 3 + 300);
    // Four bytes in five are 0xff, which fills the base64 with slashes, since a group of three
    // such bytes encodes as "////". The extra 300 bytes add 400 characters, so the text runs past
    // the piece's edge and an insertion just behind that edge still has content after it.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i % 5 == 0 ? i : 0xff);
    const std::string plain = platform::encoding::base64Encode(file);
    const std::string escaped = escapeSlashes(plain);
    const std::string digest = platform::crypto::Sha256::hex(file);
    struct Case {
        std::string name;
        std::string line;
    };
    // The first group goes wrong, if at all, outside the content's characters or at its very end,
    // so the reader has already decoded a full piece when it meets the trouble.
    std::vector<Case> cases = {
        {"plain", replyWith(plain)},
        {"escaped", replyWith(escaped)},
        {"with an item", replyWith(escaped, R"(,"item":{"identifier":"f1","parent":"root","filename":"a","contentId":")" +
                                              digest + R"(","version":"v1"})")},
        {"with an item that is refused", replyWith(escaped, R"(,"item":{"identifier":5})")},
        {"refused by its envelope", R"({"ok":false,"error":"gone","result":{"bytesBase64":")" + escaped + "\"}}"},
        {"twice", replyWith(escaped, R"(,"bytesBase64":")" + escaped + "\"")},
        {"cut", R"({"ok":true,"result":{"contentId":"c","bytesBase64":")" + escaped},
        {"cut after an escape", R"({"ok":true,"result":{"contentId":"c","bytesBase64":")" + escaped + "\\"},
        {"a quantum cut at its end", replyWith(escaped.substr(0, escaped.size() - 2))},
    };
    // One before the edge, on it and one past it.
    for (const std::size_t at : {piece - 1, piece, piece + 1}) {
        // A character outside the alphabet, an escape that spells a valid letter, an escaped
        // quote, padding too early and an escaped newline. With the three positions this adds
        // fifteen lines.
        for (const std::string& wrong : {std::string("*"), std::string("\\u0041"), std::string("\\\""),
                                         std::string("="), std::string("\\n")}) {
            std::string text = plain;
            // The insertion comes before the slashes are escaped, so the position counts content
            // characters and not bytes on the line. Escaping touches slashes alone and leaves the
            // inserted backslashes as they are.
            text.insert(at, wrong);
            cases.push_back({"\"" + wrong + "\" at " + std::to_string(at), replyWith(escapeSlashes(text))});
        }
    }
    // Cut where the socket's receives do not.
    for (const auto& c : cases) expectReadsAsWhole(c.line, c.name, {4093});
}

TEST(FetchReplyReader, HandsOverTheBytesOfALongContent) {
    // The base64 of this many bytes is more than two and a half pieces long, so the decoded parts
    // have to be joined in order across several edges.
    Bytes file(2 * piece + 1, 0xff);
    FetchReplyReader reader;
    const std::string line = replyWith(escapeSlashes(platform::encoding::base64Encode(file)));
    for (std::size_t at = 0; at < line.size(); at += 4096) reader.take(std::string_view(line).substr(at, 4096));
    const ContentBytes reply = reader.finish();
    // Compared with the source bytes themselves, so a mistake shared by both ways of reading would
    // still show here.
    EXPECT_TRUE(reply.bytes == file);
    EXPECT_EQ(reply.contentId, "c");
}

// The reader holds a content up to its bound and the rest of the line up to
// its own, whatever the line's length on the wire: escaped slashes make the
// line longer, not what is held. A line read as written is held whole, so it
// has the line's bound.
TEST(FetchReplyReader, HoldsAContentAndTheRestOfItsLineUpToTheirBounds) {
    // The first number limits the decoded content, the second the rest of the line, or the whole
    // line when it is read as written.
    const FetchReplyReader::Bounds bounds{100000, 4096};
    const auto slashes = [](std::size_t size) { return escapeSlashes(platform::encoding::base64Encode(Bytes(size, 0xff))); };
    const std::string contentRefused = "protocol: malformedReply: reply content longer than 100000 bytes";
    const std::string lineRefused = "protocol: malformedReply: reply line longer than 4096 bytes";
    // 999 bytes of 0xff make 1332 slashes, so 2664 characters once escaped. Position 40 is even
    // and falls between two "\/" pairs; an odd one would part a backslash from its slash.
    std::string oddEscape = slashes(999);
    oddEscape.insert(40, "\\u0041");
    std::string longOddEscape = slashes(100000);
    // The same escape in a content of 100000 bytes. Its line has to be held as written, so the
    // line's bound of 4096 refuses it and not the content's.
    longOddEscape.insert(40, "\\u0041");
    struct Case {
        std::string name;
        std::string line;
        std::optional<std::size_t> bytes;  // none: refused as `refusal`
        std::string refusal;
    };
    // 100000 bytes become 133336 base64 characters, 133333 of them slashes, so the first content
    // takes 266669 bytes on the line and is still accepted. One more decoded byte is refused,
    // which makes the bound inclusive. The pad of 5000 passes the line's bound alone, whether it
    // stands before or after the content.
    const std::vector<Case> cases = {
        {"a content at its bound, every slash escaped", replyWith(slashes(100000)), 100000, ""},
        {"a content one byte over", replyWith(slashes(100001)), std::nullopt, contentRefused},
        {"the rest of the line over its bound", replyWith(slashes(10), R"(,"pad":")" + std::string(5000, 'p') + "\""),
         std::nullopt, lineRefused},
        {"the rest of the line before the content over its bound",
         R"({"ok":true,"result":{"pad":")" + std::string(5000, 'p') + R"(","contentId":"c","bytesBase64":")" +
             slashes(10) + "\"}}",
         std::nullopt, lineRefused},
        {"a line read as written over the line's bound", replyWith(longOddEscape), std::nullopt, lineRefused},
    };
    for (const auto& c : cases) {
        // Once in parts and once in a single take, because a bound must not depend on how the line
        // arrives.
        for (const std::size_t size : {std::size_t{4093}, c.line.size()}) {
            const Outcome read = outcomeOf([&] {
                FetchReplyReader reader(true, bounds);
                for (std::size_t at = 0; at < c.line.size(); at += size) {
                    reader.take(std::string_view(c.line).substr(at, size));
                }
                return reader.finish();
            });
            if (c.bytes) {
                const auto* reply = std::get_if<ContentBytes>(&read);
                // The assertion leaves the test on failure, so the pointer is not followed when
                // the outcome was a refusal.
                ASSERT_TRUE(reply) << c.name << ", in pieces of " << size << ": " << describe(read);
                EXPECT_EQ(reply->bytes, Bytes(*c.bytes, 0xff)) << c.name;
            } else {
                // If the line is accepted by mistake, describe gives the reply's length and
                // identifier, which then differ from the expected refusal.
                EXPECT_EQ(describe(read), c.refusal) << c.name << ", in pieces of " << size;
            }
        }
    }
    // Read as written within the bound, the line gives what it gives whole;
    // so does a refused line too long to be held whole (no content
    // identifier), from the line without its content.
    const std::string noIdentifier =
        R"({"ok":true,"result":{"bytesBase64":")" + platform::encoding::base64Encode(Bytes(3060, 0x41)) + "\"}}";
    // With its frame the first line is 2725 bytes, within the bound of 4096, so it can be held as
    // written. The second has 4080 characters of content in a line of 4119 bytes, over the bound,
    // but only 39 bytes remain without the content.
    for (const std::string& line : {replyWith(oddEscape), noIdentifier}) {
        const Outcome whole = readWhole(line);
        const Outcome bounded = outcomeOf([&] {
            FetchReplyReader reader(true, bounds);
            reader.take(line);
            return reader.finish();
        });
        EXPECT_TRUE(bounded == whole) << describe(bounded) << " where whole gives " << describe(whole);
    }
}

}  // namespace
}  // namespace orvel::sync_model::fetch_reply_reader_tests
