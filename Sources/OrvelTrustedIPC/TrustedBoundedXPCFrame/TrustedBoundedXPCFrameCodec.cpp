#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Platform/Crypto/Sha256.hpp"
#include "Platform/XPC/XpcError.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"

namespace orvel::trusted_ipc {

namespace {

using platform::xpc::XpcDictionary;
using platform::xpc::XpcType;
using platform::xpc::XpcValue;
using Error = TrustedBoundedXPCFrameError;

enum class KeyKind { payload, scalar, foreign };

constexpr std::array<std::string_view, 4> contextKeys{"c0", "c1", "c2", "c3"};
constexpr std::array<std::string_view, 4> digestKeys{"h0", "h1", "h2", "h3"};

// What a request may be as an encoded message: room for a status key too, so
// that a reply offered as a request is judged by the frame checks. No byte
// limit: the message is already in memory and reading it in place allocates
// nothing, so an oversized payload reaches the frame checks, which record its
// length and refuse it as over the operation's limit.
constexpr platform::xpc::XpcDecodeLimits requestMessageLimits{TrustedBoundedXPCFrame::responseKeyCount,
                                                              std::numeric_limits<std::size_t>::max()};

// The frame's keys: the twelve scalar keys in their order, then the payload
// and the reply status. A key's slot is its index here.
constexpr std::array<std::string_view, 14> frameKeys{"v",  "op", "seq", "len", "c0", "c1",      "c2",
                                                     "c3", "h0", "h1",  "h2",  "h3", "payload", "status"};
constexpr std::size_t payloadSlot = 12;
constexpr std::size_t statusSlot = 13;
constexpr std::size_t foreignSlot = 14;

// A key of one to seven bytes as one word: its length in the top byte over
// its bytes, big-endian, so two such keys have the same word exactly when
// they are the same bytes. Every other key is 0, which no frame key is.
constexpr std::uint64_t keyWord(std::string_view key) noexcept {
    if (key.empty() || key.size() > 7) return 0;
    std::uint64_t word = std::uint64_t{key.size()} << 56;
    for (std::size_t i = 0; i < key.size(); ++i) {
        word |= std::uint64_t{static_cast<std::uint8_t>(key[i])} << (8 * (key.size() - 1 - i));
    }
    return word;
}

constexpr std::array<std::uint64_t, frameKeys.size()> frameKeyWords = [] {
    std::array<std::uint64_t, frameKeys.size()> words{};
    for (std::size_t i = 0; i < frameKeys.size(); ++i) words[i] = keyWord(frameKeys[i]);
    return words;
}();

// The slot of a key by exact byte comparison (as one word, without memcmp);
// foreignSlot for a key that is none of the frame's.
constexpr std::size_t slotOf(std::string_view key) noexcept {
    const std::uint64_t word = keyWord(key);
    for (std::size_t i = 0; i < frameKeyWords.size(); ++i) {
        if (word == frameKeyWords[i]) return i;
    }
    return foreignSlot;
}

constexpr bool slotsMatchTheFrameKeys() {
    for (std::size_t i = 0; i < TrustedBoundedXPCFrame::scalarKeys.size(); ++i) {
        if (frameKeys[i] != TrustedBoundedXPCFrame::scalarKeys[i]) return false;
    }
    if (frameKeys[payloadSlot] != TrustedBoundedXPCFrame::payloadKey) return false;
    if (frameKeys[statusSlot] != TrustedBoundedXPCFrame::statusKey) return false;
    for (std::size_t i = 0; i < frameKeys.size(); ++i) {
        if (slotOf(frameKeys[i]) != i) return false;
        // The message reader skips its key-form checks for a frame key.
        if (frameKeys[i].empty() || frameKeys[i].size() > XpcDictionary::maximumKeyBytes ||
            frameKeys[i].find('\0') != std::string_view::npos) {
            return false;
        }
    }
    for (std::string_view other : {std::string_view(), std::string_view("V"), std::string_view("c4"),
                                   std::string_view("c0 "), std::string_view("payloa"), std::string_view("payloadX"),
                                   std::string_view("\0v", 2), std::string_view("v\0", 2)}) {
        if (slotOf(other) != foreignSlot) return false;
    }
    return true;
}
static_assert(slotsMatchTheFrameKeys());

// Classifies one key by its slot (slotOf: exact byte comparison).
KeyKind payloadField(std::size_t slot, bool includeStatus) {
    if (slot == payloadSlot) return KeyKind::payload;
    if (slot == statusSlot) return includeStatus ? KeyKind::scalar : KeyKind::foreign;
    return slot < payloadSlot ? KeyKind::scalar : KeyKind::foreign;
}

// A message dictionary as the frame checks read it.
class DictionaryMessage {
public:
    explicit DictionaryMessage(const XpcDictionary& message) : message_(message) {}

    std::size_t count() const noexcept { return message_.count(); }
    // Calls `visitor(slot, type)` with each key's slot in entry order until
    // it returns false.
    template <typename Visitor>
    void visitTypes(Visitor&& visitor) const {
        message_.visit([&](std::string_view key, const XpcValue& value) {
            return visitor(slotOf(key), platform::xpc::typeOf(value));
        });
    }
    // After the key check every scalar is known to be present and typed, and
    // so is the payload.
    std::uint64_t scalar(std::string_view key) const { return *message_.uint64(key); }
    ByteView payload() const { return *message_.dataBytes(TrustedBoundedXPCFrame::payloadKey); }

private:
    const XpcDictionary& message_;
};

// An encoded message dictionary read in place: keys and data values are
// views into the encoded bytes, nothing is copied.
class EncodedMessage {
public:
    // False for exactly the bytes XpcMessageCodec::decode refuses under
    // requestMessageLimits: over the entry limit, truncated, a key
    // that is empty, too long, holds NUL or repeats, an unknown type tag, or
    // bytes after the last entry.
    bool read(ByteView bytes) noexcept {
        count_ = 0;
        entryOfSlot_.fill(noEntry);
        std::size_t offset = 0;
        const auto has = [&](std::size_t count) { return bytes.size() - offset >= count; };
        const auto readBE = [&](std::size_t width) {
            std::uint64_t value = 0;
            for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[offset + i];
            offset += width;
            return value;
        };
        if (!has(4)) return false;
        const std::uint64_t count = readBE(4);
        if (count > entries_.size()) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!has(2)) return false;
            const auto keyLength = static_cast<std::size_t>(readBE(2));
            if (!has(keyLength)) return false;
            const std::string_view key(reinterpret_cast<const char*>(bytes.data() + offset), keyLength);
            offset += keyLength;
            // A frame key is none of the keys refused here (empty, too long,
            // holding NUL): only another key is looked at for them.
            const std::size_t slot = slotOf(key);
            if (slot == foreignSlot && (key.empty() || key.size() > XpcDictionary::maximumKeyBytes ||
                                        key.find('\0') != std::string_view::npos)) {
                return false;
            }
            // A frame key repeats when its slot is taken; any other key can
            // only repeat another foreign key.
            if (slot != foreignSlot) {
                if (entryOfSlot_[slot] != noEntry) return false;
                entryOfSlot_[slot] = i;
            } else {
                for (std::size_t j = 0; j < i; ++j) {
                    if (entries_[j].slot == foreignSlot && entries_[j].key == key) return false;
                }
            }
            if (!has(1)) return false;
            Entry& entry = entries_[i];
            entry.key = key;
            entry.slot = slot;
            const std::uint64_t tag = readBE(1);
            if (tag == static_cast<std::uint8_t>(XpcType::uint64)) {
                if (!has(8)) return false;
                entry.type = XpcType::uint64;
                entry.number = readBE(8);
                entry.data = {};
            } else if (tag == static_cast<std::uint8_t>(XpcType::data)) {
                if (!has(4)) return false;
                const auto length = static_cast<std::size_t>(readBE(4));
                if (!has(length)) return false;
                entry.type = XpcType::data;
                entry.number = 0;
                entry.data = bytes.subspan(offset, length);
                offset += length;
            } else {
                return false;
            }
        }
        if (offset != bytes.size()) return false;
        count_ = static_cast<std::size_t>(count);
        return true;
    }

    std::size_t count() const noexcept { return count_; }
    // The same, with the slot each key was given when it was read.
    template <typename Visitor>
    void visitTypes(Visitor&& visitor) const {
        for (std::size_t i = 0; i < count_; ++i) {
            if (!visitor(entries_[i].slot, entries_[i].type)) return;
        }
    }
    std::uint64_t scalar(std::string_view key) const { return find(slotOf(key)).number; }
    ByteView payload() const { return find(payloadSlot).data; }

private:
    static constexpr std::size_t noEntry = requestMessageLimits.maximumEntries;

    struct Entry {
        std::string_view key;
        std::size_t slot;
        XpcType type;
        std::uint64_t number;
        ByteView data;
    };

    // Only called once the key check has passed: thirteen distinct known
    // keys are all the frame's keys, so every slot asked for is filled.
    const Entry& find(std::size_t slot) const {
        if (slot == foreignSlot || entryOfSlot_[slot] == noEntry) throw Error(Error::Case::malformedDictionary);
        return entries_[entryOfSlot_[slot]];
    }

    // Only the first count_ entries hold anything (each is written whole as
    // it is read), so the table is not filled ahead of a parse.
    std::array<Entry, requestMessageLimits.maximumEntries> entries_;
    std::array<std::size_t, frameKeys.size()> entryOfSlot_;  // filled by each read
    std::size_t count_ = 0;
};

// Step 2 of both parses: every key known and of its type.
template <typename Message>
void checkKeys(const Message& message, bool includeStatus) {
    std::optional<Error::Case> failure;
    message.visitTypes([&](std::size_t slot, XpcType type) {
        switch (payloadField(slot, includeStatus)) {
            case KeyKind::foreign: failure = Error::Case::unknownKey; return false;
            case KeyKind::payload:
                if (type != XpcType::data) failure = Error::Case::typeMismatch;
                break;
            case KeyKind::scalar:
                if (type != XpcType::uint64) failure = Error::Case::typeMismatch;
                break;
        }
        return !failure.has_value();
    });
    if (failure) throw Error(*failure);
}

template <typename Message>
TrustedBoundedXPCContext readWords(const Message& message, const std::array<std::string_view, 4>& keys) {
    return TrustedBoundedXPCContext(message.scalar(keys[0]), message.scalar(keys[1]), message.scalar(keys[2]),
                                    message.scalar(keys[3]));
}

std::array<std::uint64_t, 4> digestWords(const std::array<std::uint8_t, 32>& digest) {
    return TrustedBoundedXPCContext::fromDigest(std::span<const std::uint8_t, 32>(digest)).words;
}

// Every request check in order, over either form of the message. Counts the
// refusals and the inspected length; the caller counts the admission once it
// has taken the payload.
template <typename Message>
TrustedBoundedXPCFrameView admitRequest(const Message& message, const TrustedBoundedXPCAdmission& admission,
                                        std::uint64_t expectedSequence, TrustedBoundedXPCCopyMetrics& metrics) {
    const auto refuse = [&](Error::Case c) -> Error {
        metrics.recordRefused();
        return Error(c);
    };
    if (message.count() != TrustedBoundedXPCFrame::requestKeyCount) throw refuse(Error::Case::malformedDictionary);
    try {
        checkKeys(message, false);
    } catch (const Error& error) {
        throw refuse(error.errorCase());
    }
    const auto operation = parseTrustedBoundedXPCOperation(message.scalar("op"));
    if (message.scalar("v") != TrustedBoundedXPCFrame::version || !operation) {
        throw refuse(Error::Case::operationDenied);
    }
    const std::uint64_t sequence = message.scalar("seq");
    if (sequence != expectedSequence || sequence == 0) throw refuse(Error::Case::replayDenied);
    const ByteView payload = message.payload();
    metrics.recordInspected(payload.size());
    if (message.scalar("len") != payload.size()) throw refuse(Error::Case::declaredLengthMismatch);
    if (payload.size() > maximumRequestBytes(*operation)) throw refuse(Error::Case::overLimit);
    if (readWords(message, contextKeys) != admission.context) throw refuse(Error::Case::contextMismatch);
    const auto carried = readWords(message, digestKeys);
    const auto digest = TrustedBoundedXPCFrameCodec::frameDigest(
        rawValue(*operation), sequence, TrustedBoundedXPCFrame::requestStatus, admission.context, payload);
    if (carried.words != digestWords(digest)) throw refuse(Error::Case::digestMismatch);
    return TrustedBoundedXPCFrameView{*operation, sequence, admission.context, payload};
}

std::uint8_t* putBE(std::uint8_t* out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    return out + width;
}

void putWord(std::uint8_t* out, std::uint64_t value) { putBE(out, value, 8); }

void setWords(XpcDictionary& message, const std::array<std::string_view, 4>& keys,
              const std::array<std::uint64_t, 4>& words) {
    for (std::size_t i = 0; i < 4; ++i) message.setUInt64(keys[i], words[i]);
}

}  // namespace

std::array<std::uint8_t, 103> TrustedBoundedXPCFrameCodec::digestHeader(std::uint64_t operationCode,
                                                                         std::uint64_t sequence, std::uint64_t status,
                                                                         std::uint64_t payloadCount,
                                                                         const TrustedBoundedXPCContext& context) {
    std::array<std::uint8_t, 103> header{};
    std::memcpy(header.data(), TrustedBoundedXPCFrame::digestPurpose.data(), 30);
    header[30] = 0;
    putWord(&header[31], TrustedBoundedXPCFrame::version);
    putWord(&header[39], operationCode);
    putWord(&header[47], sequence);
    putWord(&header[55], status);
    putWord(&header[63], payloadCount);
    for (std::size_t i = 0; i < 4; ++i) putWord(&header[71 + 8 * i], context.words[i]);
    return header;
}

std::array<std::uint8_t, 32> TrustedBoundedXPCFrameCodec::frameDigest(std::uint64_t operationCode,
                                                                      std::uint64_t sequence, std::uint64_t status,
                                                                      const TrustedBoundedXPCContext& context,
                                                                      ByteView payload) {
    const auto header = digestHeader(operationCode, sequence, status, payload.size(), context);
    // The header and the payload where it lies, on the thread's reused digest
    // context: every frame is digested once each way, so no hasher is made
    // per frame.
    return platform::crypto::Sha256::hashParts({ByteView(header.data(), header.size()), payload}).bytes;
}

XpcDictionary TrustedBoundedXPCFrameCodec::makeRequest(TrustedBoundedXPCOperation operation, std::uint64_t sequence,
                                                       const TrustedBoundedXPCContext& context, ByteView payload,
                                                       std::optional<std::uint64_t> declaredLength) {
    XpcDictionary message;
    message.setUInt64("v", TrustedBoundedXPCFrame::version);
    message.setUInt64("op", rawValue(operation));
    message.setUInt64("seq", sequence);
    message.setUInt64("len", declaredLength.value_or(payload.size()));
    setWords(message, contextKeys, context.words);
    const auto digest =
        frameDigest(rawValue(operation), sequence, TrustedBoundedXPCFrame::requestStatus, context, payload);
    setWords(message, digestKeys, digestWords(digest));
    message.setData(TrustedBoundedXPCFrame::payloadKey, payload);
    return message;
}

void TrustedBoundedXPCFrameCodec::makeRequest(Bytes& encodedMessage, TrustedBoundedXPCOperation operation,
                                              std::uint64_t sequence, const TrustedBoundedXPCContext& context,
                                              ByteView payload, std::optional<std::uint64_t> declaredLength) {
    if (payload.size() > 0xffffffffULL) {
        throw platform::xpc::XpcError(platform::xpc::XpcError::Case::overLimit, "data value");
    }
    const auto digest = digestWords(
        frameDigest(rawValue(operation), sequence, TrustedBoundedXPCFrame::requestStatus, context, payload));
    // In the order of TrustedBoundedXPCFrame::scalarKeys, which is the key
    // order of the dictionary form.
    const std::array<std::uint64_t, TrustedBoundedXPCFrame::scalarKeys.size()> values{
        TrustedBoundedXPCFrame::version,
        rawValue(operation),
        sequence,
        declaredLength.value_or(payload.size()),
        context.words[0],
        context.words[1],
        context.words[2],
        context.words[3],
        digest[0],
        digest[1],
        digest[2],
        digest[3]};
    constexpr std::string_view payloadKey = TrustedBoundedXPCFrame::payloadKey;
    std::size_t size = 4 + 2 + payloadKey.size() + 1 + 4 + payload.size();
    for (std::string_view key : TrustedBoundedXPCFrame::scalarKeys) size += 2 + key.size() + 1 + 8;

    // Shrinking or regrowing to an earlier size keeps the allocation; every
    // byte is written below.
    encodedMessage.resize(size);
    std::uint8_t* out = putBE(encodedMessage.data(), TrustedBoundedXPCFrame::requestKeyCount, 4);
    const auto putKey = [&](std::string_view key, XpcType type) {
        out = putBE(out, key.size(), 2);
        std::memcpy(out, key.data(), key.size());
        out += key.size();
        *out++ = static_cast<std::uint8_t>(type);
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        putKey(TrustedBoundedXPCFrame::scalarKeys[i], XpcType::uint64);
        out = putBE(out, values[i], 8);
    }
    putKey(payloadKey, XpcType::data);
    out = putBE(out, payload.size(), 4);
    if (!payload.empty()) std::memcpy(out, payload.data(), payload.size());
}

XpcDictionary TrustedBoundedXPCFrameCodec::makeResponse([[maybe_unused]] const XpcDictionary* replyingTo,
                                                        TrustedBoundedXPCOperation operation, std::uint64_t sequence,
                                                        std::uint64_t status, const TrustedBoundedXPCContext& context,
                                                        ByteView payload) {
    if (payload.size() > maximumReplyBytes(operation)) throw Error(Error::Case::overLimit);
    XpcDictionary message;
    message.setUInt64("v", TrustedBoundedXPCFrame::version);
    message.setUInt64("op", rawValue(operation));
    message.setUInt64("seq", sequence);
    message.setUInt64("status", status);
    message.setUInt64("len", payload.size());
    setWords(message, contextKeys, context.words);
    setWords(message, digestKeys, digestWords(frameDigest(rawValue(operation), sequence, status, context, payload)));
    message.setData(TrustedBoundedXPCFrame::payloadKey, payload);
    return message;
}

void TrustedBoundedXPCFrameCodec::makeResponse(Bytes& encodedMessage, TrustedBoundedXPCOperation operation,
                                               std::uint64_t sequence, std::uint64_t status,
                                               const TrustedBoundedXPCContext& context, ByteView payload) {
    if (payload.size() > maximumReplyBytes(operation)) throw Error(Error::Case::overLimit);
    if (payload.size() > 0xffffffffULL) {
        throw platform::xpc::XpcError(platform::xpc::XpcError::Case::overLimit, "data value");
    }
    const auto digest = digestWords(frameDigest(rawValue(operation), sequence, status, context, payload));
    // The key order of the dictionary form: the request's scalar keys with
    // the status after the sequence.
    constexpr std::array<std::string_view, TrustedBoundedXPCFrame::responseKeyCount - 1> keys{
        "v", "op", "seq", TrustedBoundedXPCFrame::statusKey, "len", "c0", "c1", "c2", "c3", "h0", "h1", "h2", "h3"};
    const std::array<std::uint64_t, keys.size()> values{TrustedBoundedXPCFrame::version,
                                                        rawValue(operation),
                                                        sequence,
                                                        status,
                                                        payload.size(),
                                                        context.words[0],
                                                        context.words[1],
                                                        context.words[2],
                                                        context.words[3],
                                                        digest[0],
                                                        digest[1],
                                                        digest[2],
                                                        digest[3]};
    constexpr std::string_view payloadKey = TrustedBoundedXPCFrame::payloadKey;
    std::size_t size = 4 + 2 + payloadKey.size() + 1 + 4 + payload.size();
    for (std::string_view key : keys) size += 2 + key.size() + 1 + 8;

    encodedMessage.resize(size);
    std::uint8_t* out = putBE(encodedMessage.data(), TrustedBoundedXPCFrame::responseKeyCount, 4);
    const auto putKey = [&](std::string_view key, XpcType type) {
        out = putBE(out, key.size(), 2);
        std::memcpy(out, key.data(), key.size());
        out += key.size();
        *out++ = static_cast<std::uint8_t>(type);
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        putKey(keys[i], XpcType::uint64);
        out = putBE(out, values[i], 8);
    }
    putKey(payloadKey, XpcType::data);
    out = putBE(out, payload.size(), 4);
    if (!payload.empty()) std::memcpy(out, payload.data(), payload.size());
}

TrustedBoundedXPCParsedFrame TrustedBoundedXPCFrameCodec::parseRequest(const XpcDictionary& message,
                                                                       const TrustedBoundedXPCAdmission& admission,
                                                                       std::uint64_t expectedSequence,
                                                                       TrustedBoundedXPCCopyMetrics& metrics) {
    const auto view = parseRequestInPlace(message, admission, expectedSequence, metrics);
    return TrustedBoundedXPCParsedFrame{view.operation, view.sequence, view.context,
                                        Bytes(view.payload.begin(), view.payload.end())};
}

TrustedBoundedXPCFrameView TrustedBoundedXPCFrameCodec::parseRequestInPlace(const XpcDictionary& message,
                                                                            const TrustedBoundedXPCAdmission& admission,
                                                                            std::uint64_t expectedSequence,
                                                                            TrustedBoundedXPCCopyMetrics& metrics) {
    const auto view = admitRequest(DictionaryMessage(message), admission, expectedSequence, metrics);
    metrics.recordAccepted(view.payload.size());
    return view;
}

TrustedBoundedXPCParsedFrame TrustedBoundedXPCFrameCodec::parseRequest(ByteView encodedMessage,
                                                                       const TrustedBoundedXPCAdmission& admission,
                                                                       std::uint64_t expectedSequence,
                                                                       TrustedBoundedXPCCopyMetrics& metrics) {
    const auto view = parseRequestInPlace(encodedMessage, admission, expectedSequence, metrics);
    return TrustedBoundedXPCParsedFrame{view.operation, view.sequence, view.context,
                                        Bytes(view.payload.begin(), view.payload.end())};
}

TrustedBoundedXPCFrameView TrustedBoundedXPCFrameCodec::parseRequestInPlace(ByteView encodedMessage,
                                                                            const TrustedBoundedXPCAdmission& admission,
                                                                            std::uint64_t expectedSequence,
                                                                            TrustedBoundedXPCCopyMetrics& metrics) {
    EncodedMessage message;
    if (!message.read(encodedMessage)) {
        metrics.recordRefused();
        throw Error(Error::Case::malformedDictionary);
    }
    const auto view = admitRequest(message, admission, expectedSequence, metrics);
    metrics.recordAccepted(view.payload.size());
    return view;
}

namespace {

// Every check of a reply, in order; its status once it passes them all.
template <typename Message>
std::uint64_t admitResponse(const Message& message, TrustedBoundedXPCOperation expectedOperation,
                            const TrustedBoundedXPCContext& expectedContext, std::uint64_t expectedSequence) {
    if (message.count() != TrustedBoundedXPCFrame::responseKeyCount) throw Error(Error::Case::malformedDictionary);
    checkKeys(message, true);
    if (message.scalar("v") != TrustedBoundedXPCFrame::version ||
        message.scalar("op") != rawValue(expectedOperation) || message.scalar("seq") != expectedSequence) {
        throw Error(Error::Case::replayDenied);
    }
    if (readWords(message, contextKeys) != expectedContext) throw Error(Error::Case::contextMismatch);
    const ByteView payload = message.payload();
    if (payload.size() > maximumReplyBytes(expectedOperation)) throw Error(Error::Case::overLimit);
    if (message.scalar("len") != payload.size()) throw Error(Error::Case::overLimit);
    const std::uint64_t status = message.scalar("status");
    const auto carried = readWords(message, digestKeys);
    const auto digest = TrustedBoundedXPCFrameCodec::frameDigest(rawValue(expectedOperation), expectedSequence, status,
                                                                 expectedContext, payload);
    if (carried.words != digestWords(digest)) throw Error(Error::Case::digestMismatch);
    return status;
}

}  // namespace

TrustedBoundedXPCParsedResponse TrustedBoundedXPCFrameCodec::parseResponse(
    const XpcDictionary& dictionary, TrustedBoundedXPCOperation expectedOperation,
    const TrustedBoundedXPCContext& expectedContext, std::uint64_t expectedSequence) {
    const std::uint64_t status =
        admitResponse(DictionaryMessage(dictionary), expectedOperation, expectedContext, expectedSequence);
    const ByteView payload = *dictionary.dataBytes(TrustedBoundedXPCFrame::payloadKey);
    return TrustedBoundedXPCParsedResponse{expectedOperation, expectedSequence, status, expectedContext,
                                           Bytes(payload.begin(), payload.end())};
}

TrustedBoundedXPCParsedResponse TrustedBoundedXPCFrameCodec::parseResponse(
    XpcDictionary&& dictionary, TrustedBoundedXPCOperation expectedOperation,
    const TrustedBoundedXPCContext& expectedContext, std::uint64_t expectedSequence) {
    const std::uint64_t status =
        admitResponse(DictionaryMessage(dictionary), expectedOperation, expectedContext, expectedSequence);
    return TrustedBoundedXPCParsedResponse{expectedOperation, expectedSequence, status, expectedContext,
                                           *dictionary.takeData(TrustedBoundedXPCFrame::payloadKey)};
}

TrustedBoundedXPCResponseView TrustedBoundedXPCFrameCodec::parseResponseInPlace(
    ByteView encodedMessage, TrustedBoundedXPCOperation expectedOperation,
    const TrustedBoundedXPCContext& expectedContext, std::uint64_t expectedSequence) {
    EncodedMessage message;
    if (!message.read(encodedMessage)) throw Error(Error::Case::malformedDictionary);
    const std::uint64_t status = admitResponse(message, expectedOperation, expectedContext, expectedSequence);
    return TrustedBoundedXPCResponseView{expectedOperation, expectedSequence, status, expectedContext,
                                         message.payload()};
}

std::uint64_t TrustedBoundedXPCFrameCodec::checkedSuccessor(std::uint64_t sequence) {
    if (sequence == ~std::uint64_t{0}) throw Error(Error::Case::sequenceExhausted);
    return sequence + 1;
}

}  // namespace orvel::trusted_ipc
