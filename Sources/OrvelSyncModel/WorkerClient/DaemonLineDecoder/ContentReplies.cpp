/*
 * Decodes the replies of the content methods into items, pages, change sets, file bytes and
 * receipts. A decoder builds a reply::Line for its method, unwraps the envelope and reads the
 * result's members, throwing DaemonProtocolError at the first one it cannot accept. Item objects
 * all pass through decodeContentItemObject, and the create, modify and rename replies add the
 * demand for a version. Mutation decoders run inside withConflictMapping, so that a conflict
 * reported by the worker surfaces as its own case. Fetch replies have a second route, in which the
 * file's bytes were decoded before the JSON was read.
 */
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/FetchReplyReader.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/ReplyReading.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWireKeys.hpp"
#include "Platform/Encoding/Base64.hpp"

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
    // The decoder has to do its unwrapping inside this call, because the worker's conflict text is
    // thrown by Line::unwrap. A daemonError with "conflict: stale" leaves here as conflict with
    // "stale"; a missing field or malformed reply leaves with its case unchanged.
    try {
        return decode();
    } catch (const DaemonProtocolError& error) {
        throw DaemonLineDecoder::mapConflict(error);
    }
}

// "generation" and "syncAnchor": absent, or a non-empty string.
std::optional<std::string> optionalNonEmpty(const Json& result, std::string_view key) {
    // A missing key is a normal answer, but a key that is present with an empty or non-string
    // value refuses the whole reply instead of being read as absent.
    const Json* v = member(result, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string() || v->get_ref<const std::string&>().empty()) {
        throw DaemonProtocolError::malformedReply("content.enumerate " + std::string(key) +
                                                  " is not a nonempty string");
    }
    return v->get<std::string>();
}

// For replies to mutations, whose callers get the item's new version. The general reader turns a
// missing version into an empty string, so testing for empty here covers both a missing and an
// empty one.
ContentItem itemWithVersion(const Json& value) {
    ContentItem item = DaemonLineDecoder::decodeContentItemObject(value);
    if (item.version.empty()) throw DaemonProtocolError::missingField(std::string(item::version));
    return item;
}

}  // namespace

// Identifier, parent and filename are required; the other members fall back to a default or stay
// unset, apart from the content id rule below.
ContentItem DaemonLineDecoder::decodeContentItemObject(const Json& value) {
    if (!value.is_object()) throw DaemonProtocolError::malformedReply("content item is not an object");
    ContentItem out;
    out.identifier = reply::requiredString(value, item::identifier);
    out.parent = reply::requiredString(value, item::parent);
    out.filename = reply::requiredString(value, item::filename);
    out.isDirectory = reply::boolMember(value, item::isDirectory).value_or(false);
    out.contentId = reply::optionalString(value, item::contentId);
    // Follows the shared integer rule, so 15.9 reads as 15, and a value that gives no integer,
    // such as a string, reads as 0 without refusing the item.
    out.size = integerValue(member(value, item::size)).value_or(0);
    // Only a directory may lack a content id. As isDirectory defaults to false, an item that has
    // neither member counts as a file and is refused. This test needs both values, so it must come
    // after they are read.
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
    // An empty array is a valid page with no items; a missing or non-array value is refused, so
    // the two cannot be confused.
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
    // Without a reset member the changes count as an ordinary increment.
    changes.reset = reply::boolMember(result, k::reset).value_or(false);
    const Json* updated = member(result, k::updated);
    if (updated == nullptr || !updated->is_array()) throw DaemonProtocolError::missingField(std::string(k::updated));
    changes.updated = reply::readEach(*updated, [](const Json& e) { return decodeContentItemObject(e); });
    auto deleted = reply::stringArray(member(result, k::deleted));
    // Both lists must be present: a reply that leaves one out is refused rather than taken to mean
    // that nothing was updated or deleted.
    if (!deleted) throw DaemonProtocolError::missingField(std::string(k::deleted));
    changes.deleted = std::move(*deleted);
    return changes;
}

ContentItem DaemonLineDecoder::decodeItem(std::string_view text) {
    // No object check is needed before this call, since decodeContentItemObject refuses anything
    // else itself.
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
        // This refers to the string inside the result, so it must not be used once that member is
        // overwritten with null below. The validity check comes after the overwrite and looks only
        // at the decoded value.
        const std::string& inReader = encoded->get_ref<const std::string&>();
        // The caller's bytes are used only if the reader found an empty string in the text's
        // place. A non-empty string is decoded here as usual, and the caller's bytes stay
        // untouched.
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
    // The base64 text is decoded where it lies and left out of what the JSON
    // reader reads (FetchReplyReader); anything else is read the plain way.
    FetchReplyReader reader(false);
    // The whole line is handed over as a single piece, and finish then gives the result or throws.
    reader.take(text);
    return reader.finish();
}

ContentBytes DaemonLineDecoder::decodeFetchAsWritten(std::string_view text) {
    const reply::Line line(text, m::contentFetch);
    // The null pointer says that no bytes were decoded beforehand, so the base64 is taken from the
    // JSON string itself.
    return fetchResult(line, line.unwrap(), nullptr);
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
            // The parent receipt is optional, but when sent it must repeat the item's version:
            // with item version "v2", a receipt of "v2" is kept, while "v1" or a number refuses
            // the reply. The item has to be decoded first to have a version to compare with.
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
        // Success needs an explicit true; an ok envelope whose result says false, or has another
        // type here, is refused.
        if (deleted == nullptr || !deleted->is_boolean() || !deleted->get<bool>()) {
            throw DaemonProtocolError::malformedReply("content.delete result missing deleted:true: " + line.quoted());
        }
        ContentDeleteReceipt receipt;
        receipt.version = reply::nonEmptyString(result, k::version);
        // A list sent by the worker is taken as it stands. Without one, a plain delete is recorded
        // as having removed just the requested identifier, while a recursive delete leaves the
        // list empty and so fails the check below.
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
        // A recursive delete of "a" answered with ["a", "b"] passes, but ["b"] or no list at all
        // is refused, because the receipt would not account for the item the caller asked to
        // remove.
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
