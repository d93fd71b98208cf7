// Feeds arbitrary reply lines to what a version-bound fetch does once the
// reply is in: decoding, binding to the requested item version, digest proof
// and the logical bytes. Only typed errors may escape (DaemonProtocolError,
// ContentClientError); a success must agree with an independent reading of
// the same line: the item bound to the request, the verifier's verdict, and
// the logical bytes of the fetched bytes. The fetch decoder, which reads the
// base64 text where it lies, must agree with a plain reading of the whole
// line by the JSON reader, in its result and in its error; the reader that
// takes a reply as it arrives must agree with the line read as written,
// given in pieces of any size. (Inputs here stay far below the
// reader's 64 KiB decoding pieces; their edges have unit tests of their own.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "OrvelSyncModel/Utf8Repair.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/FetchReplyReader.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace {

using orvel::sync_model::ContentBytes;
using orvel::sync_model::ContentClientError;
using orvel::sync_model::ContentFetchVerifier;
using orvel::sync_model::ContentSocketClient;
using orvel::sync_model::DaemonLineDecoder;
using orvel::sync_model::DaemonProtocolError;
using orvel::sync_model::FetchReplyReader;
using orvel::sync_model::OrvelFileBytes;

void check(bool holds) {
    if (!holds) std::abort();
}

// The logical bytes of fetched bytes, read the stored-string way.
std::vector<std::uint8_t> logicalBytes(const std::vector<std::uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.starts_with(OrvelFileBytes::binaryPrefix)) {
        try {
            return OrvelFileBytes::decodeStoredString(text);
        } catch (const orvel::sync_model::OrvelFileBytesError&) {
        }
    }
    return bytes;
}

// The fetch reply read the plain way: the whole line through the reader.
ContentBytes plainDecode(const std::string& line) {
    auto result = DaemonLineDecoder::unwrapResult(line, "content.fetch");
    if (!result.is_object()) {
        throw DaemonProtocolError::malformedReply("content.fetch result is not an object: " + line);
    }
    ContentBytes out;
    auto contentId = result.find("contentId");
    if (contentId == result.end() || !contentId->is_string()) throw DaemonProtocolError::missingField("contentId");
    out.contentId = contentId->get<std::string>();
    auto encoded = result.find("bytesBase64");
    if (encoded == result.end() || !encoded->is_string()) throw DaemonProtocolError::missingField("bytesBase64");
    auto bytes = orvel::platform::encoding::tryBase64Decode(encoded->get<std::string>());
    if (!bytes) throw DaemonProtocolError::malformedReply("content.fetch bytesBase64 is not valid base64");
    out.bytes = std::move(*bytes);
    auto item = result.find("item");
    if (item != result.end()) out.item = DaemonLineDecoder::decodeContentItemObject(*item);
    return out;
}

// What one reading of a line gave: the reply, or its typed refusal.
struct Reading {
    std::optional<ContentBytes> reply;
    std::optional<DaemonProtocolError> refusal;
    bool operator==(const Reading&) const = default;
};

template <class Read>
Reading readingOf(Read read) {
    try {
        return Reading{read(), std::nullopt};
    } catch (const DaemonProtocolError& e) {
        return Reading{std::nullopt, e};
    }
}

void compareWithPlainReading(const std::string& line) {
    check(readingOf([&] { return DaemonLineDecoder::decodeFetch(line); }) ==
          readingOf([&] { return plainDecode(line); }));
}

// The line given to the reader in pieces of 1 to 8 bytes, the sizes taken
// from the line's own bytes, then whole.
void compareWithReaderInPieces(const std::string& line) {
    const Reading whole =
        readingOf([&] { return DaemonLineDecoder::decodeFetchAsWritten(orvel::sync_model::repairUtf8(line)); });
    for (const bool inPieces : {true, false}) {
        check(readingOf([&] {
                  FetchReplyReader reader;
                  if (!inPieces) reader.take(line);
                  for (std::size_t at = 0; inPieces && at < line.size();) {
                      const std::size_t size = 1 + static_cast<unsigned char>(line[at]) % 8;
                      reader.take(std::string_view(line).substr(at, size));
                      at += size;
                  }
                  return reader.finish();
              }) == whole);
    }
}

void run(const std::string& line, std::string_view id, std::string_view version) {
    ContentBytes result;
    try {
        result = ContentSocketClient::bindAndVerifyFetchReply(line, id, version);
    } catch (const DaemonProtocolError&) {
        return;
    } catch (const ContentClientError& e) {
        check(e.errorCase() != ContentClientError::Case::missingFetchVersion);
        if (e.errorCase() == ContentClientError::Case::verifyFailed) {
            // The verifier must reach the same verdict on the same bytes.
            const ContentBytes raw = DaemonLineDecoder::decodeFetch(line);
            const auto verdict = ContentFetchVerifier::verify(raw.bytes, raw.contentId);
            check(!verdict.isVerified());
            check(verdict.expected == e.expected() && verdict.actual == e.actual());
        }
        return;
    }
    const ContentBytes raw = DaemonLineDecoder::decodeFetch(line);
    check(ContentFetchVerifier::verify(raw.bytes, raw.contentId).isVerified());
    check(result.item && result.item->identifier == id && result.item->version == version);
    check(!result.item->isDirectory && result.item->contentId == result.contentId);
    check(result.item == raw.item && result.contentId == raw.contentId);
    check(result.bytes == logicalBytes(raw.bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    compareWithPlainReading(line);
    compareWithReaderInPieces(line);
    // The identifiers and versions the seeds use, and the empty ones.
    run(line, "f1", "v1");
    run(line, "", "");
    return 0;
}
