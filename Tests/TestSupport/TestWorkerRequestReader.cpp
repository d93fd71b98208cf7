/*
 * Takes one request line off a connection and turns it into a ReceivedRequest. Lines that arrive
 * whole are parsed at once; longer ones go piece by piece through a scanner, a state machine that
 * rebuilds a short line without the base64 text and streams the decoded bytes into a content
 * intake. Both paths end with methodIn or a strict parse naming the method. Scanner state lives
 * across pieces, so end() must be called once, after the last piece, before the request is used. A
 * request may also own a descriptor holding the raw bytes of its long line, which appendTo()
 * copies to a log.
 */
#include "TestSupport/TestWorkerRequestReader.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Encoding/Base64Stream.hpp"
#include "Platform/Encoding/EncodingError.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TestSupport/TestWorkerWrites.hpp"

namespace orvel::sync_model::testing {

namespace {

constexpr const char* notARequest = "bad_request: not a JSON object with a method";
constexpr const char* notBase64 = "bad_request: bytesBase64 is not base64";
constexpr std::string_view contentKey = "bytesBase64";

// Parses leniently and returns an empty string for anything that has no string "method": broken
// JSON, an array, or a number under that key. Callers therefore get no exception from a malformed
// line, just an empty method.
std::string methodIn(const std::string& line) {
    try {
        const auto value = nlohmann::json::parse(line);
        if (value.is_object()) {
            const auto found = value.find("method");
            if (found != value.end() && found->is_string()) return found->get<std::string>();
        }
    } catch (const nlohmann::json::exception&) {
    }
    return {};
}

// Newline is left out because read() cuts the line before it; '\r' is in, so a line ending in
// "\r\n" still scans.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// An unnamed file in `folder` (a named one, removed at once, where the file
// system makes no unnamed files); -1 with errno set when neither can be made.
int unnamedFile(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors are taken as "no unnamed files here" (EISDIR is what kernels without
    // O_TMPFILE give for a directory) and lead to the named fallback. Other errors, such as a
    // missing folder or no permission, go back to the caller with errno intact.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string pattern = (folder / ".long-request-XXXXXX").string();
    const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    // Once the name is removed the data lives as long as the descriptor, so closing it is all the
    // cleanup needed, even if the process dies.
    if (named >= 0) ::unlink(pattern.c_str());
    return named;
}

// Reads a long request line as it arrives: the members of its one JSON
// object are kept as written, except the text of "bytesBase64", which is
// unescaped and decoded into a content intake piece by piece. Anything that
// is not such an object leaves the rest of the line unread and the request
// refused.
class LongLineScanner {
public:
    LongLineScanner(ReceivedRequest& request, const TestWorkerRequestReader::Options& options)
        : request_(request), options_(options) {}

    // May be called with the line cut anywhere, even inside an escape, since what is unfinished
    // stays in the members. Base64 gathered by the end of the part is decoded at once, so piece_
    // does not pile up over a long content.
    void feed(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size() && state_ != State::refused) i = step(bytes, i);
        if (state_ == State::content || state_ == State::contentEscape || state_ == State::contentUnicode) {
            decodePiece();
        }
    }

    // Settles the request. A refusal comes first, then a line that stopped before its closing
    // brace, and only a complete object gets its line, method and content.
    void end() {
        if (state_ == State::refused) {
            request_.content.reset();
            request_.refusal = refusal_;
            return;
        }
        if (state_ != State::afterObject) {
            request_.content.reset();
            request_.refusal = notARequest;
            return;
        }
        // Rebuilt from the kept members, without the blanks between them. For example
        // {"method":"x", "bytesBase64":"QUJD"} becomes {"method":"x","bytesBase64":""}, while the
        // three bytes "ABC" are in the intake.
        request_.line = "{" + members_ + "}";
        request_.method = methodIn(request_.line);
        if (intake_) {
            try {
                // Some base64 errors show up only when the text is over, so the content is handed
                // to the request after this check and not before.
                decoder_.finish();
            } catch (const platform::encoding::EncodingError&) {
                request_.refusal = notBase64;
                return;
            }
            intake_->finish();
            request_.content = std::move(intake_);
        }
    }

private:
    enum class State {
        objectStart,
        keyOrEnd,
        key,
        keyRequired,
        afterKey,
        beforeValue,
        rawString,
        rawScalar,
        rawNested,
        content,
        contentEscape,
        contentUnicode,
        afterValue,
        afterObject,
        refused,
    };

    // The first reason stands; later calls change nothing. The intake is dropped here, so no
    // partly received content reaches the request.
    void refuse(const char* why) {
        if (state_ == State::refused) return;
        refusal_ = why;
        state_ = State::refused;
        intake_.reset();
    }

    // Adds a character to a key or value; false (the request refused) past the limit.
    bool grow(std::string& text, char c) {
        // The limit covers the members already kept plus the text being read. Content text never
        // passes through here, so its size is not bounded by membersLimit.
        text += c;
        if (members_.size() + text.size() <= options_.membersLimit) return true;
        refuse("bad_request: the request line is too long");
        return false;
    }

    // Appends the key and value as they were written, with a comma before all but the first. It
    // also sets the state to afterValue, so a caller that wants another state must set it after
    // this call.
    void member() {
        if (!members_.empty()) members_ += ',';
        members_ += rawKey_;
        members_ += ':';
        members_ += rawValue_;
        rawValue_.clear();
        state_ = State::afterValue;
    }

    // Pieces may end at any character, so the one decoder is kept for the whole content. Only
    // encoding errors become a refusal; an exception of another type from the intake's write
    // leaves read().
    void decodePiece() {
        if (piece_.empty()) return;
        try {
            decoded_.clear();
            decoder_.decode(piece_, decoded_);
            intake_->write(platform::crypto::ByteView(decoded_));
        } catch (const platform::encoding::EncodingError&) {
            refuse(notBase64);
        }
        piece_.clear();
    }

    // Reads from bytes[i]; the index of the next byte to read.
    std::size_t step(std::string_view bytes, std::size_t i) {
        const char c = bytes[i];
        switch (state_) {
            case State::objectStart:
                if (c == '{') {
                    state_ = State::keyOrEnd;
                } else if (!blank(c)) {
                    refuse(notARequest);
                }
                return i + 1;
            case State::keyOrEnd:
            case State::keyRequired:
                if (c == '"') {
                    rawKey_ = "\"";
                    escape_ = false;
                    state_ = State::key;
                } else if (c == '}' && state_ == State::keyOrEnd) {
                    // A closing brace is accepted right after the opening one but not after a
                    // comma: {} passes, {"a":1,} is refused, because the comma leads to
                    // keyRequired.
                    state_ = State::afterObject;
                } else if (!blank(c)) {
                    refuse(notARequest);
                }
                return i + 1;
            case State::key:
                if (!grow(rawKey_, c)) return bytes.size();
                if (escape_) {
                    escape_ = false;
                } else if (c == '\\') {
                    escape_ = true;
                } else if (c == '"') {
                    try {
                        key_ = nlohmann::json::parse(rawKey_).get<std::string>();
                    } catch (const nlohmann::json::exception&) {
                        refuse(notARequest);
                    }
                    if (state_ != State::refused) state_ = State::afterKey;
                }
                return i + 1;
            case State::afterKey:
                if (c == ':') {
                    state_ = State::beforeValue;
                } else if (!blank(c)) {
                    refuse(notARequest);
                }
                return i + 1;
            case State::beforeValue:
                if (blank(c)) return i + 1;
                // Only the first string under this key is streamed. A second one, or a value that
                // is not a string, is kept as written like any other member and counts towards the
                // limit.
                if (c == '"' && key_ == contentKey && !intake_ && options_.contents != nullptr && !sawContent_) {
                    sawContent_ = true;
                    rawValue_ = "\"\"";
                    member();
                    intake_ = options_.contents->receive();
                    // Must follow member(), which has just set the state to afterValue.
                    state_ = State::content;
                    return i + 1;
                }
                rawValue_ = c;
                escape_ = false;
                inString_ = false;
                if (c == '"') {
                    state_ = State::rawString;
                } else if (c == '{' || c == '[') {
                    depth_ = 1;
                    state_ = State::rawNested;
                } else {
                    state_ = State::rawScalar;
                }
                return i + 1;
            case State::rawString:
                if (!grow(rawValue_, c)) return bytes.size();
                if (escape_) {
                    escape_ = false;
                } else if (c == '\\') {
                    escape_ = true;
                } else if (c == '"') {
                    member();
                }
                return i + 1;
            case State::rawScalar:
                if (blank(c) || c == ',' || c == '}') {
                    member();
                    // A scalar has no closing mark of its own, so the character that ends it is
                    // not consumed. In {"n":12} the brace first completes the member "n":12, then
                    // is read again in afterValue, where it closes the object.
                    return i;  // read again after the value
                }
                if (!grow(rawValue_, c)) return bytes.size();
                return i + 1;
            case State::rawNested:
                if (!grow(rawValue_, c)) return bytes.size();
                if (inString_) {
                    if (escape_) {
                        escape_ = false;
                    } else if (c == '\\') {
                        escape_ = true;
                    } else if (c == '"') {
                        inString_ = false;
                    }
                } else if (c == '"') {
                    inString_ = true;
                } else if (c == '{' || c == '[') {
                    // Counts depth without matching the kinds of bracket, since the aim is just to
                    // find where the value ends. Brackets inside strings are skipped through
                    // inString_. Whether the value is valid JSON shows when methodIn parses the
                    // rebuilt line.
                    ++depth_;
                } else if ((c == '}' || c == ']') && --depth_ == 0) {
                    member();
                }
                return i + 1;
            case State::content: {
                // A run of base64 up to the next quote or escape, in one go.
                std::size_t end = i;
                while (end < bytes.size() && bytes[end] != '"' && bytes[end] != '\\') ++end;
                piece_.append(bytes.substr(i, end - i));
                if (end == bytes.size()) return end;
                if (bytes[end] == '"') {
                    decodePiece();
                    // decodePiece() may have refused the request, and that state must not be
                    // overwritten.
                    state_ = state_ == State::refused ? State::refused : State::afterValue;
                } else {
                    state_ = State::contentEscape;
                }
                // Bounds piece_ within one part when the text is full of escapes, which split it
                // into many short runs.
                if (piece_.size() >= (1u << 16)) decodePiece();
                return end + 1;
            }
            case State::contentEscape:
                state_ = State::content;
                // JSON escapes are undone before decoding, as some writers send the base64
                // character '/' as "\/". Escaped control characters are passed on, and the decoder
                // decides about them.
                switch (c) {
                    case '"': case '\\': case '/': piece_ += c; break;
                    case 'b': piece_ += '\b'; break;
                    case 'f': piece_ += '\f'; break;
                    case 'n': piece_ += '\n'; break;
                    case 'r': piece_ += '\r'; break;
                    case 't': piece_ += '\t'; break;
                    case 'u':
                        unicode_.clear();
                        state_ = State::contentUnicode;
                        break;
                    default: refuse(notARequest);
                }
                return i + 1;
            case State::contentUnicode: {
                const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                if (!hex) {
                    refuse(notARequest);
                    return i + 1;
                }
                unicode_ += c;
                if (unicode_.size() == 4) {
                    const unsigned long code = std::stoul(unicode_, nullptr, 16);
                    // Only an ASCII character can be base64; anything else is refused by the decoder.
                    piece_ += code < 0x80 ? static_cast<char>(code) : '\x80';
                    state_ = State::content;
                }
                return i + 1;
            }
            case State::afterValue:
                if (c == ',') {
                    state_ = State::keyRequired;
                } else if (c == '}') {
                    state_ = State::afterObject;
                } else if (!blank(c)) {
                    refuse(notARequest);
                }
                return i + 1;
            case State::afterObject:
                if (!blank(c)) refuse(notARequest);
                return i + 1;
            case State::refused:
                return bytes.size();
        }
        return i + 1;
    }

    ReceivedRequest& request_;
    const TestWorkerRequestReader::Options& options_;
    State state_ = State::objectStart;
    std::string members_;
    std::string rawKey_;
    std::string key_;
    std::string rawValue_;
    bool escape_ = false;
    bool inString_ = false;
    int depth_ = 0;
    bool sawContent_ = false;
    std::optional<TestWorkerContents::Intake> intake_;
    platform::encoding::Base64StreamDecoder decoder_;
    std::string piece_;
    std::string unicode_;
    platform::crypto::Bytes decoded_;
    const char* refusal_ = notARequest;
};

}  // namespace

// ---- ReceivedRequest ----

ReceivedRequest::ReceivedRequest(ReceivedRequest&& other) noexcept
    : line(std::move(other.line)),
      method(std::move(other.method)),
      document(std::move(other.document)),
      content(std::move(other.content)),
      refusal(std::move(other.refusal)),
      long_(other.long_),
      raw_(std::exchange(other.raw_, -1)),
      rawBytes_(other.rawBytes_) {}

// Closes the descriptor held so far before taking the other's, and leaves -1 there, so each
// descriptor is closed by exactly one owner.
ReceivedRequest& ReceivedRequest::operator=(ReceivedRequest&& other) noexcept {
    if (this != &other) {
        if (raw_ >= 0) ::close(raw_);
        line = std::move(other.line);
        method = std::move(other.method);
        document = std::move(other.document);
        content = std::move(other.content);
        refusal = std::move(other.refusal);
        long_ = other.long_;
        raw_ = std::exchange(other.raw_, -1);
        rawBytes_ = other.rawBytes_;
    }
    return *this;
}

ReceivedRequest::~ReceivedRequest() {
    if (raw_ >= 0) ::close(raw_);
}

// The document is set only when the strict parse succeeds. A line that only the lenient parser
// accepts still gets its method, with the document left as it was constructed. The line is moved
// last because both parses read it.
ReceivedRequest ReceivedRequest::whole(std::string line) {
    ReceivedRequest request;
    try {
        // A line that is strict JSON reads alike leniently: the method is the same.
        nlohmann::json document = platform::json::parseStrict(line);
        if (document.is_object()) {
            const auto found = document.find("method");
            if (found != document.end() && found->is_string()) request.method = found->get<std::string>();
        }
        request.document = std::move(document);
    } catch (const platform::json::JsonError&) {
        request.method = methodIn(line);
    }
    request.line = std::move(line);
    return request;
}

// Without a kept copy it writes `line`, which for a long request is the rebuilt one with its
// content text emptied. With a copy it writes the bytes as received, in chunks of up to 1 MiB;
// pread takes its own offset, so the call can be repeated.
void ReceivedRequest::appendTo(int fd) const {
    if (raw_ < 0) {
        writeAll(fd, line + "\n", "cannot log a request");
        return;
    }
    std::vector<char> chunk(1u << 20);
    for (std::size_t at = 0; at < rawBytes_;) {
        const ssize_t got = ::pread(raw_, chunk.data(), std::min(chunk.size(), rawBytes_ - at), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::system_error(errno, std::generic_category(), "cannot read a kept request line");
        writeAll(fd, std::string_view(chunk.data(), static_cast<std::size_t>(got)), "cannot log a request");
        at += static_cast<std::size_t>(got);
    }
    writeAll(fd, "\n", "cannot log a request");
}

// ---- Reading ----

std::optional<ReceivedRequest> TestWorkerRequestReader::read(WorkerConnection& connection) const {
    // With nowhere to put content, lines of any length are read whole and the scanner is not used.
    if (options_.contents == nullptr) {
        auto line = connection.readLine();
        if (!line) return std::nullopt;
        return ReceivedRequest::whole(std::move(*line));
    }
    auto start = connection.readLineStart(options_.inlineLimit);
    if (!start) return std::nullopt;
    if (start->whole) return ReceivedRequest::whole(std::move(start->bytes));

    ReceivedRequest request;
    request.long_ = true;
    if (options_.keepLongLinesIn) {
        request.raw_ = unnamedFile(*options_.keepLongLinesIn);
        if (request.raw_ < 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot keep a long request line in " + options_.keepLongLinesIn->string());
        }
    }
    // Counts the bytes without the line's newline, which appendTo() adds back.
    const auto keep = [&](std::string_view bytes) {
        if (request.raw_ < 0) return;
        writeAll(request.raw_, bytes, "cannot keep a long request line");
        request.rawBytes_ += bytes.size();
    };
    LongLineScanner scanner(request, options_);
    for (std::string piece = std::move(start->bytes);; piece = connection.readSome(1u << 16)) {
        // The half-read request is discarded, and its destructor closes the raw copy.
        if (piece.empty()) return std::nullopt;  // the client went before its line ended
        const auto newline = piece.find('\n');
        const std::string_view part = std::string_view(piece).substr(0, newline);
        keep(part);
        // Called even after a refusal, when it does nothing: the loop still has to reach the
        // newline so that the raw copy is complete and the next request starts at its own first
        // byte.
        scanner.feed(part);
        if (newline != std::string::npos) {
            // Bytes after the newline belong to the next request, so they go back to the
            // connection.
            connection.unread(std::string_view(piece).substr(newline + 1));
            break;
        }
    }
    scanner.end();
    return request;
}

}  // namespace orvel::sync_model::testing
