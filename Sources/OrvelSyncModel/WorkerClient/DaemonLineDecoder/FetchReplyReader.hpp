#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DecodedContent.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonReplyLimits.hpp"
#include "OrvelSyncModel/WorkerClient/UnixLineSocket.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64Stream.hpp"

namespace orvel::sync_model {

// Reads a "content.fetch" reply line as it arrives and decodes the file's
// base64 on the way, so that the reply's text is never held whole: what it
// keeps is the line without that text, and the bytes. finish() gives exactly
// what reading the whole line as written gives
// (DaemonLineDecoder::decodeFetchAsWritten) once its ill-formed UTF-8 is
// replaced, refusals included. DaemonLineDecoder::decodeFetch is this reader
// over a whole line.
//
// The text taken out is the string value of "bytesBase64" in the top-level
// "result" object. When it cannot be taken out as it comes (an escape other
// than "\/" in it, text that does not decode, a second such value, a
// structure the scan does not follow) or the reply is refused, the line is
// put back together from the bytes and read as written
// (DaemonLineDecoder::decodeFetchAsWritten).
class FetchReplyReader final : public ReplyLineSink {
public:
    // Unescaped text decoded at a time: whole base64 quanta.
    static constexpr std::size_t pieceBytes = 64 * 1024;

    // What a reader holds at most, or refuses the reply as malformed: the
    // content's bytes, and the rest of the line (the whole line, when it is
    // read as written).
    struct Bounds {
        std::size_t contentBytes = DaemonReplyLimits::fetchedContentBytes;
        std::size_t lineBytes = DaemonReplyLimits::contentReplyBytes;
    };

    FetchReplyReader() = default;
    // A reader of a line whose ill-formed UTF-8 was already replaced, or is
    // to be read as it stands (`repairsUtf8` false).
    explicit FetchReplyReader(bool repairsUtf8) : repairsUtf8_(repairsUtf8) {}
    FetchReplyReader(bool repairsUtf8, Bounds bounds) : repairsUtf8_(repairsUtf8), bounds_(bounds) {}

    void take(std::string_view bytes) override;
    // Once, after the line has ended.
    ContentBytes finish();

private:
    enum class Mode {
        structure,  // between strings
        string,     // inside a key or a value other than the file's
        content,    // inside the file's base64
        whole,      // the line kept as it came
    };
    struct Frame {
        bool isObject;
        bool expectingKey;
        std::string key;
    };

    std::size_t takeStructure(std::string_view bytes, std::size_t at);
    std::size_t takeString(std::string_view bytes, std::size_t at);
    std::size_t takeContent(std::string_view bytes, std::size_t at);
    // Adds unescaped content text; false once its decoding failed, the line
    // then kept whole with this text.
    bool addContent(std::string_view text, bool escapedSlash);
    // Decodes the text held, the last of it when `last`; false when it does
    // not decode, the bytes then as they were.
    bool decodePiece(bool last);
    // Keeps the line whole from here on: the text so far, with the content
    // text put back where it was from `decoded`, what it decoded to.
    void keepWhole(platform::crypto::ByteView decoded);
    void keepWhole() { keepWhole(bytes_.view()); }
    bool atContentPlace() const;
    // Refuses a line whose rest outgrew the bound.
    void checkLine(std::size_t held) const;
    // The length of the line put back together with `decoded` (keepWhole).
    std::size_t rebuiltBytes(platform::crypto::ByteView decoded) const;

    bool repairsUtf8_ = true;
    Bounds bounds_;
    Mode mode_ = Mode::structure;
    std::vector<Frame> frames_;
    bool stringIsKey_ = false;
    std::string key_;
    bool escaped_ = false;  // the next character of a string is escaped

    bool found_ = false;      // the content was read to its end and decoded
    std::size_t contentAt_ = 0;  // where its text belongs in reduced_
    platform::encoding::Base64StreamDecoder decoder_;
    DecodedContent bytes_;
    platform::crypto::Bytes decodedPiece_;
    std::string piece_;                 // unescaped text not yet decoded
    std::vector<bool> escapedSlashes_;  // each "/" of the text in turn: written "\/"?

    std::string reduced_;  // the line without the content's text
    std::string whole_;    // the line as it came, once kept whole
};

}  // namespace orvel::sync_model
