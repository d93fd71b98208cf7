/*
 * These tests pin the byte-exact text of the drive control protocol and the bounded reading and
 * writing of its lines. Tables of requests and answers are encoded and compared with literal JSON,
 * then decoded and compared with the value they came from; further tables hold lines that have to
 * be refused. The last two tests send lines through a connected socket pair, where closing one end
 * plays a peer that went away. The tests share one constant domain and no changing state, so their
 * order does not matter.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/DriveControlProtocol.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace {

using namespace orvel::platform::file_provider;
using ProtocolCode = DriveControlProtocolError::Code;

const FileProviderDomain quillbankDomain{"com.vorne.orvel.drive", "Quillbank \xE2\x80\x94 Work",
                                         FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", "7"}}};

// `line` is the whole encoded text without a newline, compared byte for byte; `name` labels the
// case in failure output.
struct RequestCase {
    const char* name;
    DriveControlRequest request;
    const char* line;
};

// Keys stand in alphabetical order at each level (displayName, identifier, userInfo; domain before
// method), and absent user information leaves its key out instead of writing null. Changing either
// breaks the peer's byte-for-byte check.
TEST(DriveControlProtocol, RequestsTravelAsOneCanonicalLineAndReadBackEqual) {
    const std::vector<RequestCase> cases = {
        {"add", DriveControlRequest::add(quillbankDomain),
         R"({"domain":{"displayName":"Quillbank — Work","identifier":"com.vorne.orvel.drive",)"
         R"("userInfo":{"quillbankGenerationEpoch":"7"}},"method":"add"})"},
        {"add without user information", DriveControlRequest::add({"d", "Drive two", std::nullopt}),
         R"({"domain":{"displayName":"Drive two","identifier":"d"},"method":"add"})"},
        {"remove", DriveControlRequest::remove("d", DomainRemovalMode::preserveDirtyUserData),
         R"({"identifier":"d","method":"remove","mode":"preserveDirtyUserData"})"},
        {"remove all", DriveControlRequest::remove("d", DomainRemovalMode::removeAll),
         R"({"identifier":"d","method":"remove","mode":"removeAll"})"},
        {"list", DriveControlRequest::list(), R"({"method":"list"})"},
        {"signal",
         DriveControlRequest::signal("d", std::string(FileProviderItemIdentifier::workingSet)),
         R"({"container":"NSFileProviderWorkingSetContainerItemIdentifier","identifier":"d","method":"signal"})"},
        {"evict", DriveControlRequest::evict("d", "item:1"), R"({"identifier":"d","item":"item:1","method":"evict"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = encodeRequest(c.request);
        EXPECT_EQ(line, c.line);
        // Decodes the encoder's own output, so a case whose text differs from the literal still
        // shows whether it survives the round trip.
        EXPECT_EQ(decodeRequest(line), c.request);
    }
}

// A success names just what it carries: without domains or a preserved path it is {"ok":true}. A
// failure carries the case name, the detail and the readable text, with an empty detail written as
// "" and not dropped.
TEST(DriveControlProtocol, AnswersCarryDomainsPreservedPathsAndTypedErrors) {
    DriveControlResponse listing;
    listing.domains = {quillbankDomain, {"d", "Drive two", std::nullopt}};
    DriveControlResponse removal;
    removal.preservedPath = "/home/u/Library/Application Support/FileProvider/Preserved/d";
    const std::vector<std::pair<DriveControlResponse, std::string>> cases = {
        {DriveControlResponse{}, R"({"ok":true})"},
        {listing,
         R"({"domains":[{"displayName":"Quillbank — Work","identifier":"com.vorne.orvel.drive","userInfo":)"
         R"({"quillbankGenerationEpoch":"7"}},{"displayName":"Drive two","identifier":"d"}],"ok":true})"},
        {removal, R"({"ok":true,"preserved":"/home/u/Library/Application Support/FileProvider/Preserved/d"})"},
        {DriveControlResponse::failure(FileProviderError::noSuchDomain("d")),
         R"({"error":{"case":"noSuchDomain","detail":"d","text":"no such drive domain: d"},"ok":false})"},
        {DriveControlResponse::failure(FileProviderError::hostUnavailable()),
         R"({"error":{"case":"hostUnavailable","detail":"","text":"the drive host is not available on this system"},"ok":false})"},
        {DriveControlResponse::failure(FileProviderError::listingAbandoned()),
         R"({"error":{"case":"listingAbandoned","detail":"","text":"the drive host abandoned the domain listing without answering"},"ok":false})"},
        {DriveControlResponse::failure(FileProviderError::operationFailed("mount failed")),
         R"({"error":{"case":"operationFailed","detail":"mount failed","text":"the drive host reported a failure: mount failed"},"ok":false})"},
    };
    for (const auto& [response, line] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(encodeResponse(response), line);
        const auto decoded = decodeResponse(line);
        EXPECT_EQ(decoded, response);
        // The error is an optional, so its presence is asserted before it is dereferenced. Code
        // and text are compared as well, to show that the error rebuilt from the line is the one
        // that was sent.
        if (response.error) {
            ASSERT_TRUE(decoded.error);
            EXPECT_EQ(decoded.error->code(), response.error->code());
            EXPECT_STREQ(decoded.error->what(), response.error->what());
        }
    }
}

TEST(DriveControlProtocol, LinesThatAreNoRequestAreRefusedWithTheirCase) {
    // The padding alone fills the bound and the JSON around it adds 26 bytes. A short pad of the
    // same shape is malformed further down, so lineTooLong here shows that the length is judged
    // before the content.
    const std::string overlong = R"({"method":"list","pad":")" + std::string(maximumControlLineBytes, 'x') + "\"}";
    // The malformed cases cover text that is not a single JSON object, wrong types, missing
    // fields, an unknown removal mode, a repeated key and bytes that are not UTF-8. An unknown
    // method has a code of its own, but a method that is not a string is malformed.
    const std::vector<std::tuple<std::string, ProtocolCode>> requests = {
        {overlong, ProtocolCode::lineTooLong},
        {"", ProtocolCode::malformed},
        {"list", ProtocolCode::malformed},
        {R"(["list"])", ProtocolCode::malformed},
        {R"({"method":"list"} {})", ProtocolCode::malformed},
        {R"({"method":"format"})", ProtocolCode::unknownMethod},
        {R"({"method":7})", ProtocolCode::malformed},
        {R"({"method":"add"})", ProtocolCode::malformed},
        {R"({"domain":{"identifier":"d"},"method":"add"})", ProtocolCode::malformed},
        {R"({"domain":{"displayName":"D","identifier":"d","userInfo":{"e":7}},"method":"add"})", ProtocolCode::malformed},
        {R"({"identifier":"d","method":"remove","mode":"some"})", ProtocolCode::malformed},
        {R"({"identifier":"d","method":"remove"})", ProtocolCode::malformed},
        {R"({"identifier":"d","method":"signal"})", ProtocolCode::malformed},
        {R"({"method":"list","method":"add"})", ProtocolCode::malformed},
        {"{\"method\":\"l\xFFst\"}", ProtocolCode::malformed},
        // Readable, but not as written: refused byte for byte.
        {R"({"method":"list","pad":"x"})", ProtocolCode::malformed},
        {R"({"domain":{"displayName":"D","identifier":"d","size":1},"method":"add"})", ProtocolCode::malformed},
        {R"({"mode":"removeAll","identifier":"d","method":"remove"})", ProtocolCode::malformed},
        {R"({"method": "list"})", ProtocolCode::malformed},
        {R"({"identifier":"\u0064","method":"remove","mode":"removeAll"})", ProtocolCode::malformed},
    };
    for (const auto& [line, code] : requests) {
        // Cut to 80 bytes so that the overlong line does not flood the failure output.
        SCOPED_TRACE(line.substr(0, 80));
        try {
            decodeRequest(line);
            ADD_FAILURE() << "read as a request";
        } catch (const DriveControlProtocolError& error) {
            EXPECT_EQ(error.code(), code) << error.what();
        }
    }
    // Refused answers: a failure without its error, an unknown error case, an `ok` that is not a
    // boolean, a domain without a display name, an unknown key, and three readable spellings the
    // encoder does not produce: an empty domain list, a stray space and an escaped slash.
    const std::vector<std::string> answers = {
        R"({"ok":false})", R"({"error":{"case":"lost","detail":"","text":""},"ok":false})", R"({"ok":"yes"})",
        R"({"domains":[{"identifier":"d"}],"ok":true})", R"({"extra":1,"ok":true})", R"({"domains":[],"ok":true})",
        R"({ "ok":true})", R"({"ok":true,"preserved":"\/p"})"};
    for (const auto& line : answers) {
        SCOPED_TRACE(line);
        EXPECT_THROW(decodeResponse(line), DriveControlProtocolError);
    }
    // The encoder refuses invalid UTF-8 too, so it cannot send a line that the decoder at the
    // other end would turn down.
    EXPECT_THROW(encodeRequest(DriveControlRequest::add({"d\xFF", "D", std::nullopt})), DriveControlProtocolError);
}

// A connected pair of stream sockets.
std::pair<orvel::platform::files::UniqueFd, orvel::platform::files::UniqueFd> controlSocketPair() {
    int ends[2];
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that returns
    // void.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {orvel::platform::files::UniqueFd(ends[0]), orvel::platform::files::UniqueFd(ends[1])};
}

TEST(DriveControlProtocol, ReadingALineStopsAtItsBoundAndAtAnEndWithoutNewline) {
    struct Case {
        const char* name;
        std::string sent;
        bool closeAfter;
        // Set when the read succeeds; empty when it has to throw, and only then is `code` looked
        // at.
        std::optional<std::string> line;
        ProtocolCode code;
    };
    // Small enough for a case to fit in the socket buffer, since each case is sent and then read
    // on the same thread.
    const std::size_t bound = 1000;
    // The bound counts the line without its newline: 1000 bytes and a newline pass, 1001 bytes do
    // not. In the case left open neither a newline nor an end ever comes, so the reader has to
    // give up on the count alone or the test would hang.
    const std::vector<Case> cases = {
        {"a line and what follows it", "{\"method\":\"list\"}\nmore", true, "{\"method\":\"list\"}", {}},
        {"exactly the bound", std::string(bound, 'a') + "\n", true, std::string(bound, 'a'), {}},
        {"one byte past the bound, never ending", std::string(bound + 1, 'a'), false, std::nullopt,
         ProtocolCode::lineTooLong},
        {"past the bound before its newline", std::string(bound + 1, 'a') + "\n", true, std::nullopt,
         ProtocolCode::lineTooLong},
        {"closed inside a line", "{\"method\"", true, std::nullopt, ProtocolCode::truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [reader, writer] = controlSocketPair();
        ASSERT_EQ(::send(writer.get(), c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
        // The bytes already sent stay readable; the reader meets the end of the stream after them.
        if (c.closeAfter) writer.reset();
        try {
            const auto line = readControlLine(reader.get(), bound);
            ASSERT_TRUE(c.line) << "read " << line.size() << " bytes";
            EXPECT_EQ(line, *c.line);
        } catch (const DriveControlProtocolError& error) {
            ASSERT_FALSE(c.line) << error.what();
            EXPECT_EQ(error.code(), c.code);
        }
    }
}

TEST(DriveControlProtocol, AWrittenLineIsReadBackWhole) {
    auto [reader, writer] = controlSocketPair();
    const std::string line = encodeRequest(DriveControlRequest::add(quillbankDomain));
    // Writing on a second thread keeps the test independent of how much the socket buffer holds.
    // The text has no newline and the writer stays open, so the read returns only because
    // writeControlLine ends the line itself.
    std::thread sender([&] { writeControlLine(writer.get(), line); });
    EXPECT_EQ(readControlLine(reader.get()), line);
    sender.join();
    // With the peer closed the write has to come back as an exception and not as SIGPIPE, whose
    // default action would end the test process.
    writer.reset();
    EXPECT_THROW(writeControlLine(reader.get(), "x"), DriveControlProtocolError);
}

}  // namespace
