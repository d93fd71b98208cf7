#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/FetchReplyReader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "OrvelSyncModel/DriveContent/ContentLimits.hpp"
#include "OrvelSyncModel/Utf8Repair.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWireKeys.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/EncodingError.hpp"

namespace orvel::sync_model {
namespace {

// Nesting the scan follows; deeper lines are read whole.
constexpr std::size_t mostFrames = 64;

}  // namespace

void FetchReplyReader::take(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        switch (mode_) {
            case Mode::whole:
                checkLine(whole_.size() + (bytes.size() - at));
                whole_.append(bytes.substr(at));
                return;
            case Mode::structure: at = takeStructure(bytes, at); break;
            case Mode::string: at = takeString(bytes, at); break;
            case Mode::content: at = takeContent(bytes, at); break;
        }
    }
    checkLine(reduced_.size());
}

void FetchReplyReader::checkLine(std::size_t held) const {
    if (held > bounds_.lineBytes) {
        throw DaemonProtocolError::malformedReply("reply line longer than " + std::to_string(bounds_.lineBytes) +
                                                  " bytes");
    }
}

bool FetchReplyReader::atContentPlace() const {
    return frames_.size() == 2 && frames_[0].isObject && frames_[0].key == wire::envelope::result &&
           frames_[1].isObject && frames_[1].key == wire::content_fetch::bytesBase64;
}

std::size_t FetchReplyReader::takeStructure(std::string_view bytes, std::size_t at) {
    const char c = bytes[at];
    reduced_.push_back(c);
    switch (c) {
        case '{':
        case '[':
            if (frames_.size() >= mostFrames) {
                keepWhole();
                break;
            }
            frames_.push_back(Frame{c == '{', c == '{', {}});
            break;
        case '}':
        case ']':
            if (frames_.empty()) {
                keepWhole();
                break;
            }
            frames_.pop_back();
            break;
        case ',':
            if (!frames_.empty() && frames_.back().isObject) frames_.back().expectingKey = true;
            break;
        case ':':
            if (!frames_.empty()) frames_.back().expectingKey = false;
            break;
        case '"': {
            const bool isKey = !frames_.empty() && frames_.back().isObject && frames_.back().expectingKey;
            escaped_ = false;
            if (!isKey && atContentPlace()) {
                if (found_) {
                    // A second one: the line is read whole, which refuses it.
                    keepWhole();
                    break;
                }
                mode_ = Mode::content;
                contentAt_ = reduced_.size();
            } else {
                mode_ = Mode::string;
                stringIsKey_ = isKey;
                key_.clear();
            }
            break;
        }
        default: break;  // white space, numbers and literals
    }
    return at + 1;
}

std::size_t FetchReplyReader::takeString(std::string_view bytes, std::size_t at) {
    for (; at < bytes.size(); ++at) {
        const char c = bytes[at];
        reduced_.push_back(c);
        if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            if (stringIsKey_) frames_.back().key = std::move(key_);
            mode_ = Mode::structure;
            return at + 1;
        }
        if (stringIsKey_) key_.push_back(c);
    }
    return at;
}

std::size_t FetchReplyReader::takeContent(std::string_view bytes, std::size_t at) {
    // The first quote ahead closes the text: an escaped one would be an
    // escape other than "\/", which ends the reading as it comes first.
    const void* quote = std::memchr(bytes.data() + at, '"', bytes.size() - at);
    const std::size_t quoteAt =
        quote == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(quote) - bytes.data());
    while (at < bytes.size()) {
        if (escaped_) {
            // Only "\/" is taken out as it comes.
            if (bytes[at] != '/') {
                keepWhole();
                return at;
            }
            escaped_ = false;
            if (!addContent(bytes.substr(at, 1), true)) return at + 1;
            ++at;
            continue;
        }
        const void* backslash = std::memchr(bytes.data() + at, '\\', quoteAt - at);
        const std::size_t stop = backslash == nullptr
                                     ? quoteAt
                                     : static_cast<std::size_t>(static_cast<const char*>(backslash) - bytes.data());
        if (!addContent(bytes.substr(at, stop - at), false)) return stop;
        at = stop;
        if (at == bytes.size()) break;
        if (bytes[at] == '\\') {
            escaped_ = true;
            ++at;
            continue;
        }
        // The closing quote: the text is whole.
        if (!decodePiece(true)) {
            keepWhole();
            return at;
        }
        found_ = true;
        mode_ = Mode::structure;
        reduced_.push_back('"');
        return at + 1;
    }
    return at;
}

bool FetchReplyReader::addContent(std::string_view text, bool escapedSlash) {
    if (escapedSlash) {
        escapedSlashes_.push_back(true);
    } else {
        const auto slashes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
        escapedSlashes_.insert(escapedSlashes_.end(), slashes, false);
    }
    while (!text.empty()) {
        const std::size_t count = std::min(text.size(), pieceBytes - piece_.size());
        piece_.append(text.substr(0, count));
        text.remove_prefix(count);
        if (piece_.size() == pieceBytes && !decodePiece(false)) {
            // The rest of the text goes with the line as it came.
            keepWhole();
            whole_.append(text);
            return false;
        }
    }
    return true;
}

bool FetchReplyReader::decodePiece(bool last) {
    // A piece decodes whole or not at all, so the bytes always stand for the
    // text before the piece: every piece but the last is whole quanta, so the
    // decoder holds nothing between them.
    decodedPiece_.clear();
    try {
        decoder_.decode(piece_, decodedPiece_);
        if (last) decoder_.finish();
    } catch (const platform::encoding::EncodingError&) {
        return false;
    }
    if (bytes_.view().size() + decodedPiece_.size() > bounds_.contentBytes) {
        throw DaemonProtocolError::malformedReply("reply content longer than " +
                                                  std::to_string(bounds_.contentBytes) + " bytes");
    }
    bytes_.append(decodedPiece_);
    piece_.clear();
    return true;
}

std::size_t FetchReplyReader::rebuiltBytes(platform::crypto::ByteView decoded) const {
    return reduced_.size() + static_cast<std::size_t>(ContentLimits::base64Length(decoded.size())) + piece_.size() +
           static_cast<std::size_t>(std::count(escapedSlashes_.begin(), escapedSlashes_.end(), true)) + 1;
}

void FetchReplyReader::keepWhole(platform::crypto::ByteView decoded) {
    const bool hadContent = found_ || mode_ == Mode::content;
    if (!hadContent) {
        whole_ = std::move(reduced_);
    } else {
        checkLine(rebuiltBytes(decoded));
        // The content's text as it came: its decoded quanta encoded again
        // (a strict decoding refuses every text that would not re-encode the
        // same), the text not yet decoded, each slash escaped as it was.
        std::string text;
        text.reserve(decoded.size() / 3 * 4 + 4 + piece_.size());
        platform::encoding::appendBase64(decoded, text);
        text += piece_;
        whole_.reserve(reduced_.size() + text.size() + escapedSlashes_.size() + 1);
        whole_.append(reduced_, 0, contentAt_);
        std::size_t slash = 0;
        for (const char c : text) {
            if (c == '/' && slash < escapedSlashes_.size() && escapedSlashes_[slash++]) whole_.push_back('\\');
            whole_.push_back(c);
        }
        if (mode_ == Mode::content && escaped_) whole_.push_back('\\');
        whole_.append(reduced_, contentAt_);
        std::string().swap(reduced_);
        bytes_.clear();
    }
    mode_ = Mode::whole;
}

ContentBytes FetchReplyReader::finish() {
    if (mode_ == Mode::structure && found_) {
        platform::crypto::Bytes bytes = bytes_.release();
        try {
            return DaemonLineDecoder::decodeFetchWithoutContent(repairsUtf8_ ? repairUtf8(reduced_) : reduced_, bytes);
        } catch (...) {
            // Refused: the line's own refusal comes from reading it whole,
            // unless it is too long to be held whole; then from the line
            // without its content.
            if (rebuiltBytes(bytes) > bounds_.lineBytes) throw;
        }
        keepWhole(bytes);
    } else if (mode_ != Mode::whole) {
        keepWhole();
    }
    return DaemonLineDecoder::decodeFetchAsWritten(repairsUtf8_ ? repairUtf8(std::move(whole_)) : std::move(whole_));
}

}  // namespace orvel::sync_model
