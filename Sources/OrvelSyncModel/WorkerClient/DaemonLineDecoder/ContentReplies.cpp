#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/ReplyReading.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWireKeys.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/Base64Stream.hpp"
#include "Platform/Encoding/EncodingError.hpp"

#include <algorithm>
#include <cstring>

namespace orvel::sync_model {
namespace {

using Json = platform::json::Json;
using reply::member;
namespace item = wire::content_item;
namespace m = wire::method;

// Runs a mutation decoder, passing every protocol error through the
// conflict mapping.
template <class Decode>
auto withConflictMapping(Decode decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (const DaemonProtocolError& error) {
        throw DaemonLineDecoder::mapConflict(error);
    }
}

// "generation" and "syncAnchor": absent, or a non-empty string.
std::optional<std::string> optionalNonEmpty(const Json& result, std::string_view key) {
    const Json* v = member(result, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string() || v->get_ref<const std::string&>().empty()) {
        throw DaemonProtocolError::malformedReply("content.enumerate " + std::string(key) +
                                                  " is not a nonempty string");
    }
    return v->get<std::string>();
}

// Where the base64 text of a fetch reply lies in its line: the characters
// between the quotes of the string value of "bytesBase64" inside the
// top-level "result" object, when its only escapes are escaped slashes
// ("\/"). That text is most of a fetch reply; decoding it where it lies
// spares the JSON reader a character-by-character copy of a whole file.
struct Base64Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool escapedSlashes = false;
};

// A structural scan of the line, enough to follow keys and nesting in valid
// JSON. It proves nothing: the line is still read strictly (with this text
// left out, once it has decoded as base64) and anything the scan does not
// understand gives no span.
std::optional<Base64Span> findBase64Span(std::string_view line) {
    struct Frame {
        bool isObject;
        bool expectingKey;
        std::string_view key;
    };
    std::vector<Frame> frames;
    std::optional<Base64Span> found;
    std::size_t i = 0;
    const std::size_t n = line.size();
    const char* const data = line.data();
    while (i < n) {
        const char c = line[i];
        switch (c) {
            case '{':
            case '[':
                if (frames.size() >= 64) return std::nullopt;
                frames.push_back(Frame{c == '{', c == '{', {}});
                ++i;
                break;
            case '}':
            case ']':
                if (frames.empty()) return std::nullopt;
                frames.pop_back();
                ++i;
                break;
            case ',':
                if (!frames.empty() && frames.back().isObject) frames.back().expectingKey = true;
                ++i;
                break;
            case ':':
                if (!frames.empty()) frames.back().expectingKey = false;
                ++i;
                break;
            case '"': {
                // Jumps from escape to escape up to the closing quote. The
                // next quote is looked for again only once an escape has
                // passed it, so a long string full of escapes (a file's
                // base64 with its slashes escaped) is read once, not once
                // per escape.
                const std::size_t begin = i + 1;
                std::size_t j = begin;
                bool onlySlashEscapes = true;
                bool escaped = false;
                std::size_t close = 0;
                bool closeKnown = false;
                for (;;) {
                    if (!closeKnown || close < j) {
                        const void* quote = j < n ? std::memchr(data + j, '"', n - j) : nullptr;
                        if (quote == nullptr) return std::nullopt;
                        close = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
                        closeKnown = true;
                    }
                    const void* backslash = std::memchr(data + j, '\\', close - j);
                    if (backslash == nullptr) {
                        j = close;
                        break;
                    }
                    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(backslash) - data);
                    if (at + 1 >= n) return std::nullopt;
                    if (line[at + 1] == '/') {
                        escaped = true;
                    } else {
                        onlySlashEscapes = false;
                    }
                    j = at + 2;
                }
                const std::string_view text = line.substr(begin, j - begin);
                if (!frames.empty() && frames.back().isObject && frames.back().expectingKey) {
                    frames.back().key = text;
                } else if (frames.size() == 2 && frames[0].isObject && frames[0].key == wire::envelope::result &&
                           frames[1].isObject && frames[1].key == wire::content_fetch::bytesBase64) {
                    if (found || !onlySlashEscapes) return std::nullopt;
                    found = Base64Span{begin, j, escaped};
                }
                i = j + 1;
                break;
            }
            default:
                ++i;  // white space, numbers and literals
                break;
        }
    }
    return found;
}

std::optional<platform::crypto::Bytes> decodeBase64Span(std::string_view line, const Base64Span& span) {
    const std::string_view text = line.substr(span.begin, span.end - span.begin);
    if (!span.escapedSlashes) return platform::encoding::tryBase64Decode(text);
    // The escapes are taken out a piece at a time, so the text is never
    // copied whole beside the line and the bytes.
    constexpr std::size_t pieceBytes = 64 * 1024;
    platform::encoding::Base64StreamDecoder decoder;
    platform::crypto::Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::string piece;
    piece.reserve(pieceBytes);
    const auto take = [&](std::string_view run) {
        while (!run.empty()) {
            const std::size_t count = std::min(run.size(), pieceBytes - piece.size());
            piece.append(run.substr(0, count));
            run.remove_prefix(count);
            if (piece.size() == pieceBytes) {
                decoder.decode(piece, bytes);
                piece.clear();
            }
        }
    };
    try {
        // Runs between escapes, and the character each escape stands for
        // (the scan allowed only "\/").
        for (std::size_t i = 0; i < text.size();) {
            const void* backslash = std::memchr(text.data() + i, '\\', text.size() - i);
            const std::size_t end = backslash == nullptr
                                        ? text.size()
                                        : static_cast<std::size_t>(static_cast<const char*>(backslash) - text.data());
            take(text.substr(i, end - i));
            if (end == text.size()) break;
            take(text.substr(end + 1, 1));
            i = end + 2;
        }
        decoder.decode(piece, bytes);
        decoder.finish();
    } catch (const platform::encoding::EncodingError&) {
        return std::nullopt;
    }
    return bytes;
}

ContentItem itemWithVersion(const Json& value) {
    ContentItem item = DaemonLineDecoder::decodeContentItemObject(value);
    if (item.version.empty()) throw DaemonProtocolError::missingField(std::string(item::version));
    return item;
}

}  // namespace

ContentItem DaemonLineDecoder::decodeContentItemObject(const Json& value) {
    if (!value.is_object()) throw DaemonProtocolError::malformedReply("content item is not an object");
    ContentItem out;
    out.identifier = reply::requiredString(value, item::identifier);
    out.parent = reply::requiredString(value, item::parent);
    out.filename = reply::requiredString(value, item::filename);
    out.isDirectory = reply::boolMember(value, item::isDirectory).value_or(false);
    out.contentId = reply::optionalString(value, item::contentId);
    out.size = integerValue(member(value, item::size)).value_or(0);
    if (!out.contentId && !out.isDirectory) throw DaemonProtocolError::missingField(std::string(item::contentId));
    out.version = reply::optionalString(value, item::version).value_or(std::string());
    out.isDownloaded = reply::boolMember(value, item::isDownloaded).value_or(false);
    return out;
}

ContentPage DaemonLineDecoder::decodeEnumerate(std::string_view text) {
    namespace k = wire::content_page;
    const reply::Line line(text, m::contentEnumerate);
    const Json result = line.unwrap();
    if (!result.is_object()) line.failNotObject();
    const Json* items = member(result, k::items);
    if (items == nullptr || !items->is_array()) throw DaemonProtocolError::missingField(std::string(k::items));
    ContentPage page;
    page.items = reply::readEach(*items, [](const Json& e) { return decodeContentItemObject(e); });
    page.generation = optionalNonEmpty(result, k::generation);
    page.syncAnchor = optionalNonEmpty(result, k::syncAnchor);
    page.nextPage = reply::optionalString(result, k::nextPage);
    return page;
}

ContentChanges DaemonLineDecoder::decodeContentChanges(std::string_view text) {
    namespace k = wire::content_changes;
    const reply::Line line(text, m::contentChangesSince);
    const Json result = line.unwrap();
    if (!result.is_object()) line.failNotObject();
    ContentChanges changes;
    changes.newEpoch = reply::requiredString(result, k::newEpoch);
    changes.reset = reply::boolMember(result, k::reset).value_or(false);
    const Json* updated = member(result, k::updated);
    if (updated == nullptr || !updated->is_array()) throw DaemonProtocolError::missingField(std::string(k::updated));
    changes.updated = reply::readEach(*updated, [](const Json& e) { return decodeContentItemObject(e); });
    auto deleted = reply::stringArray(member(result, k::deleted));
    if (!deleted) throw DaemonProtocolError::missingField(std::string(k::deleted));
    changes.deleted = std::move(*deleted);
    return changes;
}

ContentItem DaemonLineDecoder::decodeItem(std::string_view text) {
    return decodeContentItemObject(reply::Line(text, m::contentItem).unwrap());
}

namespace {

// A fetch reply's result, given its envelope step; `spanBytes`, when given,
// are what the base64 text left out of the line decoded to, and the reader
// must then find an empty string in its place.
ContentBytes fetchResult(const reply::Line& line, Json result, platform::crypto::Bytes* spanBytes) {
    namespace k = wire::content_fetch;
    if (!result.is_object()) line.failNotObject();
    ContentBytes out;
    out.contentId = reply::requiredString(result, k::contentId);
    bool taken = false;  // the bytes are `spanBytes`
    {
        // The text is decoded where it lies and dropped at once, so that the
        // file is held twice at most (as text and as bytes), never more.
        auto encoded = result.find(k::bytesBase64);
        if (encoded == result.end() || !encoded->is_string()) {
            throw DaemonProtocolError::missingField(std::string(k::bytesBase64));
        }
        const std::string& inReader = encoded->get_ref<const std::string&>();
        taken = spanBytes != nullptr && inReader.empty();
        if (!taken) {
            auto bytes = platform::encoding::tryBase64Decode(inReader);
            *encoded = nullptr;
            if (!bytes) throw DaemonProtocolError::malformedReply("content.fetch bytesBase64 is not valid base64");
            out.bytes = std::move(*bytes);
        }
    }
    if (const Json* itemValue = member(result, k::item)) out.item = DaemonLineDecoder::decodeContentItemObject(*itemValue);
    // Last, so that a reply refused on the way leaves the bytes with the
    // caller.
    if (taken) out.bytes = std::move(*spanBytes);
    return out;
}

}  // namespace

ContentBytes DaemonLineDecoder::decodeFetch(std::string_view text) {
    const reply::Line line(text, m::contentFetch);
    // The base64 text is decoded where it lies and left out of what the JSON
    // reader reads, an empty string standing in its place. Only text that
    // decodes (base64 characters alone, and escaped slashes) is left out, so
    // the reduced line is valid JSON exactly when the line is and fails with
    // the same errors; anything else is read the plain way.
    std::optional<Base64Span> span = findBase64Span(text);
    std::optional<platform::crypto::Bytes> spanBytes;
    if (span) {
        spanBytes = decodeBase64Span(text, *span);
        if (!spanBytes) span.reset();
    }
    if (!span) return fetchResult(line, line.unwrap(), nullptr);
    std::string reduced;
    reduced.reserve(text.size() - (span->end - span->begin));
    reduced.append(text.substr(0, span->begin));
    reduced.append(text.substr(span->end));
    return fetchResult(line, line.unwrap(reduced), &*spanBytes);
}

ContentBytes DaemonLineDecoder::decodeFetchWithoutContent(std::string_view reduced, platform::crypto::Bytes& bytes) {
    const reply::Line line(reduced, m::contentFetch);
    return fetchResult(line, line.unwrap(), &bytes);
}

ContentCreateReceipt DaemonLineDecoder::decodeCreateReceipt(std::string_view text) {
    return withConflictMapping([&] {
        const reply::Line line(text, m::contentCreate);
        const Json result = line.unwrap();
        if (!result.is_object()) line.failNotObject();
        ContentCreateReceipt receipt;
        receipt.item = itemWithVersion(result);
        if (const Json* parent = member(result, wire::content_create::parentReceiptVersion)) {
            if (!parent->is_string() || parent->get_ref<const std::string&>().empty() ||
                parent->get_ref<const std::string&>() != receipt.item.version) {
                throw DaemonProtocolError::malformedReply("content.create parent receipt does not match item version");
            }
            receipt.parentReceiptVersion = parent->get<std::string>();
        }
        return receipt;
    });
}

ContentItem DaemonLineDecoder::decodeMutationItem(std::string_view text) {
    return withConflictMapping([&] {
        // One decoder answers both "content.modify" and "content.rename".
        return itemWithVersion(reply::Line(text, m::contentModify).unwrap());
    });
}

ContentDeleteReceipt DaemonLineDecoder::decodeDeleteReceipt(std::string_view text,
                                                            std::string_view requestedIdentifier, bool recursive) {
    namespace k = wire::content_delete;
    return withConflictMapping([&] {
        const reply::Line line(text, m::contentDelete);
        const Json result = line.unwrap();
        if (!result.is_object()) line.failNotObject();
        const Json* deleted = member(result, k::deleted);
        if (deleted == nullptr || !deleted->is_boolean() || !deleted->get<bool>()) {
            throw DaemonProtocolError::malformedReply("content.delete result missing deleted:true: " + line.quoted());
        }
        ContentDeleteReceipt receipt;
        receipt.version = reply::nonEmptyString(result, k::version);
        if (const Json* ids = member(result, k::deletedIds)) {
            auto list = reply::stringArray(ids);
            if (!list) {
                throw DaemonProtocolError::malformedReply("content.delete result has invalid deletedIds: " +
                                                          line.quoted());
            }
            receipt.deletedIdentifiers = std::move(*list);
        } else if (!recursive) {
            receipt.deletedIdentifiers = {std::string(requestedIdentifier)};
        }
        if (recursive && std::find(receipt.deletedIdentifiers.begin(), receipt.deletedIdentifiers.end(),
                                   requestedIdentifier) == receipt.deletedIdentifiers.end()) {
            throw DaemonProtocolError::malformedReply(
                "recursive content.delete result must include the requested identifier in deletedIds: " +
                line.quoted());
        }
        return receipt;
    });
}

}  // namespace orvel::sync_model
