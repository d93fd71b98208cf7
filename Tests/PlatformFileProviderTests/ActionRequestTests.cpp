/*
 * Checks the one-line JSON form of an action request and the reader that takes such a line from a
 * file descriptor. Tables of accepted and refused lines go through decodeActionRequest, a round
 * trip goes through encodeActionRequest, and readActionRequestLine runs against temporary files
 * whose offset shows how much was consumed. Refusals are compared by error code, and one test also
 * looks at the message text. The size limits come from constants of the request header, so the
 * boundary cases move along with them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/FileProvider/ActionRequest.hpp"

namespace orvel::platform::file_provider::action_request_tests {

using Code = ActionRequestError::Code;

constexpr const char* resolve = "com.vorne.orvel.action.resolve-conflict";

// Writes a comma before every entry but the first, so a count of 2 gives ["i0","i1"] and a count
// of 0 gives an empty array. The names must stay the same as those of numberedItems, because the
// case at the item limit compares the two.
std::string itemsLine(std::size_t count) {
    std::string line = R"({"actionIdentifier":"a","itemIdentifiers":[)";
    for (std::size_t i = 0; i < count; ++i) line += (i ? ",\"i" : "\"i") + std::to_string(i) + "\"";
    return line + "]}";
}

std::vector<std::string> numberedItems(std::size_t count) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < count; ++i) items.push_back("i" + std::to_string(i));
    return items;
}

// Gives nullopt for a line that was accepted, so a wrongly accepted line differs from the expected
// code instead of passing unnoticed. Exceptions of other types pass through and fail the test.
std::optional<Code> refusal(std::string_view line) {
    try {
        (void)decodeActionRequest(line);
    } catch (const ActionRequestError& error) {
        return error.code();
    }
    return std::nullopt;
}

TEST(ActionRequest, AcceptedLinesGiveTheIdentifiersExactlyAsWritten) {
    struct Case {
        const char* name;
        std::string line;
        ActionRequest expected;
    };
    // Exactly at the limit. Together with the string one byte longer in the refusal test, it pins
    // the limit from both sides.
    const std::string longest(maximumActionIdentifierBytes, 'x');
    const std::vector<Case> cases = {
        {"one item", std::string(R"({"actionIdentifier":")") + resolve + R"(","itemIdentifiers":["item-1"]})",
         {resolve, {"item-1"}}},
        {"no item", R"({"actionIdentifier":"a","itemIdentifiers":[]})", {"a", {}}},
        {"two items in the given order", R"({"actionIdentifier":"a","itemIdentifiers":["z","b"]})", {"a", {"z", "b"}}},
        {"keys in the other order, white space between tokens, a carriage return at the end",
         " {\t\"itemIdentifiers\" : [ \"b\" ] , \"actionIdentifier\" : \"A\" }\r", {"A", {"b"}}},
        {"escapes and characters beyond ASCII kept as they read",
         R"({"actionIdentifier":"Com.Vorne.ORVEL","itemIdentifiers":["caf\u00e9 \ud83d\ude00","<b>x</b> & y"]})",
         {"Com.Vorne.ORVEL", {"café 😀", "<b>x</b> & y"}}},
        {"identifiers of the greatest length",
         R"({"actionIdentifier":")" + longest + R"(","itemIdentifiers":[")" + longest + R"("]})", {longest, {longest}}},
        {"the greatest number of items", itemsLine(maximumActionRequestItems),
         {"a", numberedItems(maximumActionRequestItems)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeActionRequest(c.line), c.expected);
    }
}

TEST(ActionRequest, RefusedLinesNameTheirReason) {
    struct Case {
        const char* name;
        std::string line;
        Code code;
    };
    const std::string tooLong(maximumActionIdentifierBytes + 1, 'x');
    const std::vector<Case> cases = {
        {"an empty line", "", Code::malformed},
        {"not JSON", "resolve-conflict item-1", Code::malformed},
        {"an array", R"(["a",["b"]])", Code::malformed},
        {"a string", R"("a")", Code::malformed},
        {"two objects", R"({"actionIdentifier":"a","itemIdentifiers":[]}{})", Code::malformed},
        {"bytes after the object", R"({"actionIdentifier":"a","itemIdentifiers":[]} x)", Code::malformed},
        {"no action", R"({"itemIdentifiers":["b"]})", Code::malformed},
        {"no items", R"({"actionIdentifier":"a"})", Code::malformed},
        {"a number as the action", R"({"actionIdentifier":7,"itemIdentifiers":[]})", Code::malformed},
        {"null as the action", R"({"actionIdentifier":null,"itemIdentifiers":[]})", Code::malformed},
        {"the items as one string", R"({"actionIdentifier":"a","itemIdentifiers":"b"})", Code::malformed},
        {"null as the items", R"({"actionIdentifier":"a","itemIdentifiers":null})", Code::malformed},
        {"a number among the items", R"({"actionIdentifier":"a","itemIdentifiers":["b",1]})", Code::malformed},
        {"null among the items", R"({"actionIdentifier":"a","itemIdentifiers":[null]})", Code::malformed},
        {"an array among the items", R"({"actionIdentifier":"a","itemIdentifiers":[["b"]]})", Code::malformed},
        {"an object among the items", R"({"actionIdentifier":"a","itemIdentifiers":[{}]})", Code::malformed},
        {"the action twice", R"({"actionIdentifier":"a","actionIdentifier":"b","itemIdentifiers":[]})",
         Code::malformed},
        {"the items twice", R"({"actionIdentifier":"a","itemIdentifiers":[],"itemIdentifiers":["b"]})",
         Code::malformed},
        {"another key", R"({"actionIdentifier":"a","itemIdentifiers":[],"domain":"d"})", Code::malformed},
        {"ill-formed UTF-8", "{\"actionIdentifier\":\"\xC3\x28\",\"itemIdentifiers\":[]}", Code::malformed},
        {"a NUL byte", std::string("{\"actionIdentifier\":\"a") + '\0' + "\",\"itemIdentifiers\":[]}", Code::malformed},
        {"one item too many", itemsLine(maximumActionRequestItems + 1), Code::tooManyItems},
        {"an action one byte too long", R"({"actionIdentifier":")" + tooLong + R"(","itemIdentifiers":[]})",
         Code::identifierTooLong},
        {"an item one byte too long", R"({"actionIdentifier":"a","itemIdentifiers":[")" + tooLong + R"("]})",
         Code::identifierTooLong},
        {"an empty action", R"({"actionIdentifier":"","itemIdentifiers":["b"]})", Code::invalidIdentifier},
        {"an empty item", R"({"actionIdentifier":"a","itemIdentifiers":["b",""]})", Code::invalidIdentifier},
        {"a line break in an item", R"({"actionIdentifier":"a","itemIdentifiers":["b\nc"]})",
         Code::invalidIdentifier},
        {"an escaped NUL in the action", R"({"actionIdentifier":"a\u0000","itemIdentifiers":[]})",
         Code::invalidIdentifier},
        {"DEL in an item", R"({"actionIdentifier":"a","itemIdentifiers":["\u007f"]})", Code::invalidIdentifier},
        {"a C1 control in an item", R"({"actionIdentifier":"a","itemIdentifiers":["x\u0085"]})",
         Code::invalidIdentifier},
        {"a line one byte too long", std::string(maximumActionRequestLineBytes + 1, ' '), Code::lineTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The left side is an optional, and an empty one equals no code, so an accepted line fails
        // here.
        EXPECT_EQ(refusal(c.line), c.code);
    }
}

TEST(ActionRequest, RefusalsNeverRepeatTheBytesReceived) {
    // In these lines the word "line" comes right after a line break, raw in the first and escaped
    // in the other two. A message that quoted the input would therefore contain one of the two
    // things searched for below. It also means that the messages for these refusals cannot use the
    // word "line" themselves.
    const std::vector<std::string> lines = {
        "{\"actionIdentifier\":\"a\",\"secret\nline\":1,\"itemIdentifiers\":[]}",
        R"({"actionIdentifier":"a","evil\u000aline":1,"evil\u000aline":2,"itemIdentifiers":[]})",
        R"({"actionIdentifier":"a","itemIdentifiers":["ok","bad\u000aline"]})",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        try {
            (void)decodeActionRequest(line);
            ADD_FAILURE() << "accepted";
        } catch (const ActionRequestError& error) {
            const std::string text = error.what();
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
            EXPECT_EQ(text.find("line"), std::string::npos) << text;
        }
    }
}

TEST(ActionRequest, EncodingWritesTheLineTheReaderTakesBack) {
    const ActionRequest request{resolve, {"b/c", "é", "<i>"}};
    const std::string line = encodeActionRequest(request);
    // Slashes, angle brackets and characters beyond ASCII are expected as they are, without
    // escapes; an encoder that escaped them would still round-trip but fail this comparison.
    EXPECT_EQ(line, std::string(R"({"actionIdentifier":")") + resolve + R"(","itemIdentifiers":["b/c","é","<i>"]})");
    EXPECT_EQ(decodeActionRequest(line), request);

    // The encoder has to apply the same limits as the decoder, so that it cannot write a line the
    // reader refuses. The byte FF occurs nowhere in UTF-8, which makes that row malformed rather
    // than an invalid identifier.
    const std::vector<std::pair<ActionRequest, Code>> refused = {
        {{"", {}}, Code::invalidIdentifier},
        {{"a", {"\t"}}, Code::invalidIdentifier},
        {{"a", numberedItems(maximumActionRequestItems + 1)}, Code::tooManyItems},
        {{"a", {std::string(maximumActionIdentifierBytes + 1, 'x')}}, Code::identifierTooLong},
        {{"a", {"\xFF"}}, Code::malformed},
    };
    for (const auto& [bad, code] : refused) {
        try {
            (void)encodeActionRequest(bad);
            ADD_FAILURE() << "encoded";
        } catch (const ActionRequestError& error) {
            EXPECT_EQ(error.code(), code);
        }
    }
}

// A temporary file holding `content`, opened for reading at its start.
struct InputFile {
    explicit InputFile(const std::string& content) {
        // mkstemp replaces the X characters in place, so the name needs a writable array, and the
        // path can be taken only after the call.
        char name[] = "/tmp/action-request-XXXXXX";
        descriptor = ::mkstemp(name);
        path = name;
        EXPECT_GE(descriptor, 0);
        // Writing leaves the offset at the end of the file; without the seek that follows, the
        // reader would see an empty input.
        EXPECT_EQ(::write(descriptor, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::lseek(descriptor, 0, SEEK_SET);
    }
    ~InputFile() {
        ::close(descriptor);
        std::filesystem::remove(path);
    }
    // Seeking by zero from the current place returns the offset without moving it. The reader
    // works on the same descriptor, so this is the number of bytes it has taken.
    off_t position() const { return ::lseek(descriptor, 0, SEEK_CUR); }

    int descriptor = -1;
    std::filesystem::path path;
};

TEST(ActionRequest, TheLineIsReadUpToItsNewlineOrTheEndOfTheInput) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t maximum;
        // Each row sets exactly one of line and refused, and the checks below depend on that.
        std::optional<std::string> line;
        std::optional<Code> refused;
    };
    // The newline does not count towards the limit: 100 bytes plus a newline pass with a limit of
    // 100, and a lone newline passes with a limit of 0. An empty line is an answer, but an input
    // with no bytes is refused as empty. For the greatest limit, maximum + 1 would wrap to zero,
    // so the reader must not depend on that sum.
    const std::vector<Case> cases = {
        {"a line and what follows it", "{\"a\":1}\nsecond line\n", 100, "{\"a\":1}", std::nullopt},
        {"a last line without a newline", "{\"a\":1}", 100, "{\"a\":1}", std::nullopt},
        {"an empty line", "\n", 100, "", std::nullopt},
        {"a line of the greatest length", std::string(100, 'x') + "\n", 100, std::string(100, 'x'), std::nullopt},
        {"no input at all", "", 100, std::nullopt, Code::empty},
        {"a line one byte too long", std::string(101, 'x') + "\n", 100, std::nullopt, Code::lineTooLong},
        {"a long input without a newline", std::string(50'000, 'x'), 100, std::nullopt, Code::lineTooLong},
        {"the greatest limit there is", "{\"a\":1}\nrest", std::numeric_limits<std::size_t>::max(), "{\"a\":1}",
         std::nullopt},
        {"a limit of nothing", "\n", 0, "", std::nullopt},
        {"a limit of nothing, one byte", "x\n", 0, std::nullopt, Code::lineTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputFile input(c.input);
        try {
            const std::string line = readActionRequestLine(input.descriptor, c.maximum);
            // Compares a string with an optional, so a row that expected a refusal fails here if
            // the reader returns, even with an empty line.
            EXPECT_EQ(line, c.line);
            EXPECT_FALSE(c.refused.has_value());
        } catch (const ActionRequestError& error) {
            EXPECT_EQ(error.code(), c.refused);
            EXPECT_FALSE(c.line.has_value());
        }
        // Never more than one byte past the limit is read.
        if (c.maximum < 1'000'000) {
            // The extra byte is what tells a line of full length, followed by its newline, from
            // one that is too long. With a limit of 100, the input of 50,000 bytes may leave the
            // offset at 101 at most. The greatest limit is left out because the sum would wrap.
            EXPECT_LE(input.position(), static_cast<off_t>(c.maximum + 1));
        }
    }
}

// Descriptor -1 is never open, so reading from it fails. That must be reported as unreadable and
// not be mistaken for an input that ended without a byte.
TEST(ActionRequest, AnUnreadableInputIsRefused) {
    try {
        (void)readActionRequestLine(-1);
        ADD_FAILURE() << "read";
    } catch (const ActionRequestError& error) {
        EXPECT_EQ(error.code(), Code::unreadable);
    }
}

}  // namespace orvel::platform::file_provider::action_request_tests
