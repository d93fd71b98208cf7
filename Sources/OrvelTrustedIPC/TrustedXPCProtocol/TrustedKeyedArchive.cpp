/*
 * Writes and reads a compact tagged binary archive: a magic, a class name, an entry count, then
 * key, tag and value for each entry, with big-endian numbers and length-prefixed texts. The
 * archiver gathers values by key and finish() serialises them. open() parses and checks the whole
 * input before handing out an unarchiver, so the getters only look up values already decoded.
 * finish() and open() must agree on every tag and width; a change to one needs the same change in
 * the other.
 */
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedKeyedArchive.hpp"

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_ipc {

namespace {

constexpr std::string_view magic = "QKA1";

// Most significant byte first: 0x0102 with width 2 gives 01 02. Higher bytes are dropped silently,
// so the value has to fit the width; for keys, the class name and the entry count that means at
// most 65535.
void put(Bytes& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putText(Bytes& out, std::string_view text, int width) {
    put(out, text.size(), width);
    for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
}

// Cursor over the input that keeps offset at or below bytes.size(). A failed call leaves the
// offset where it was.
struct Reader {
    ByteView bytes;
    std::size_t offset = 0;

    bool read(std::size_t width, std::uint64_t& value) {
        // Comparing with what is left, instead of adding to offset, cannot overflow, and the
        // invariant keeps the subtraction from wrapping.
        if (bytes.size() - offset < width) return false;
        value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[offset + i];
        offset += width;
        return true;
    }
    // The result is a view into the input, not a copy; open() copies whatever it keeps, so the
    // unarchiver does not depend on the input buffer.
    bool take(std::size_t count, ByteView& out) {
        if (bytes.size() - offset < count) return false;
        out = bytes.subspan(offset, count);
        offset += count;
        return true;
    }
};

}  // namespace

TrustedKeyedArchiver::TrustedKeyedArchiver(std::string className) : className_(std::move(className)) {}

// As with the other encoders, a second value under the same key replaces the first, even one of
// another type, so a key is written once at most.
void TrustedKeyedArchiver::encodeString(std::string_view key, std::string_view value) {
    values_.insert_or_assign(std::string(key), Value(std::string(value)));
}
void TrustedKeyedArchiver::encodeData(std::string_view key, ByteView value) {
    values_.insert_or_assign(std::string(key), Value(Bytes(value.begin(), value.end())));
}
void TrustedKeyedArchiver::encodeInt64(std::string_view key, std::int64_t value) {
    values_.insert_or_assign(std::string(key), Value(Int64{value}));
}
// Kept as a type separate from Int64: both are written as eight bytes, but under different tags.
void TrustedKeyedArchiver::encodeInteger(std::string_view key, std::int64_t value) {
    values_.insert_or_assign(std::string(key), Value(Integer{value}));
}
void TrustedKeyedArchiver::encodeBool(std::string_view key, bool value) {
    values_.insert_or_assign(std::string(key), Value(value));
}
void TrustedKeyedArchiver::encodeNull(std::string_view key) { values_.insert_or_assign(std::string(key), Value(Null{})); }
// An absent value still gets an entry, tagged null. optionalString() reads that the same way as a
// missing key.
void TrustedKeyedArchiver::encodeOptionalString(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
        encodeString(key, *value);
    } else {
        encodeNull(key);
    }
}
void TrustedKeyedArchiver::encodeOptionalData(std::string_view key, const std::optional<Bytes>& value) {
    if (value) {
        encodeData(key, *value);
    } else {
        encodeNull(key);
    }
}

// The bytes are stored as they are, without checking that they form an archive.
void TrustedKeyedArchiver::encodeObject(std::string_view key, ByteView archive) {
    values_.insert_or_assign(std::string(key), Value(Object{Bytes(archive.begin(), archive.end())}));
}
void TrustedKeyedArchiver::encodeObjectArray(std::string_view key, const std::vector<Bytes>& archives) {
    values_.insert_or_assign(std::string(key), Value(ObjectArray{archives}));
}

// Leaves the archiver unchanged, so it can be called again after more values are added. Class "C"
// with the flag "ok" set gives 15 bytes: QKA1, 00 01 and "C", 00 01 for one entry, 00 02 and "ok",
// tag 05, value 01.
Bytes TrustedKeyedArchiver::finish() const {
    Bytes out;
    for (char c : magic) out.push_back(static_cast<std::uint8_t>(c));
    putText(out, className_, 2);
    put(out, values_.size(), 2);
    for (const auto& [key, value] : values_) {
        putText(out, key, 2);
        if (std::holds_alternative<Null>(value)) {
            out.push_back(0);
        } else if (const auto* s = std::get_if<std::string>(&value)) {
            out.push_back(1);
            putText(out, *s, 4);
        } else if (const auto* b = std::get_if<Bytes>(&value)) {
            out.push_back(2);
            put(out, b->size(), 4);
            out.insert(out.end(), b->begin(), b->end());
        } else if (const auto* i = std::get_if<Int64>(&value)) {
            out.push_back(3);
            // The cast keeps the two's complement bits: -1 becomes eight FF bytes, which open()
            // casts back to -1.
            put(out, static_cast<std::uint64_t>(i->value), 8);
        } else if (const auto* w = std::get_if<Integer>(&value)) {
            out.push_back(4);
            put(out, static_cast<std::uint64_t>(w->value), 8);
        } else if (const auto* flag = std::get_if<bool>(&value)) {
            out.push_back(5);
            out.push_back(*flag ? 1 : 0);
        } else if (const auto* o = std::get_if<Object>(&value)) {
            out.push_back(6);
            put(out, o->archive.size(), 4);
            out.insert(out.end(), o->archive.begin(), o->archive.end());
        } else {
            // ObjectArray is the one left over. A new alternative without a branch of its own
            // would land here and make std::get throw.
            const auto& elements = std::get<ObjectArray>(value).archives;
            out.push_back(7);
            put(out, elements.size(), 4);
            for (const Bytes& element : elements) {
                put(out, element.size(), 4);
                out.insert(out.end(), element.begin(), element.end());
            }
        }
    }
    return out;
}

// Any defect gives nullopt, and the entries read so far are discarded with the local archive, so a
// caller never sees a partial result.
std::optional<TrustedKeyedUnarchiver> TrustedKeyedUnarchiver::open(ByteView bytes, std::string_view expectedClassName,
                                                                   std::size_t maximumBytes) {
    // Checked before any parsing, which also bounds how much the copies below can take from the
    // input.
    if (bytes.size() > maximumBytes) return std::nullopt;
    Reader reader{bytes};
    ByteView view;
    std::uint64_t n = 0;
    if (!reader.take(magic.size(), view) || platform::crypto::toString(view) != magic) return std::nullopt;
    // The class name must match exactly, so an archive of one type cannot be opened as another.
    if (!reader.read(2, n) || !reader.take(n, view) || platform::crypto::toString(view) != expectedClassName) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    if (!reader.read(2, count) || count > maximumEntries) return std::nullopt;
    TrustedKeyedUnarchiver archive;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!reader.read(2, n) || !reader.take(n, view)) return std::nullopt;
        std::string key = platform::crypto::toString(view);
        std::uint64_t tag = 0;
        if (!reader.read(1, tag)) return std::nullopt;
        Value value;
        switch (tag) {
            case 0: value = TrustedKeyedArchiver::Null{}; break;
            case 1: {
                if (!reader.read(4, n) || !reader.take(n, view)) return std::nullopt;
                std::string text = platform::crypto::toString(view);
                // Text must be well-formed UTF-8, or the whole archive is refused; arbitrary bytes
                // belong under the data tag.
                if (!platform::unicode::isValidUtf8(text)) return std::nullopt;
                value = std::move(text);
                break;
            }
            case 2:
                if (!reader.read(4, n) || !reader.take(n, view)) return std::nullopt;
                value = Bytes(view.begin(), view.end());
                break;
            case 3:
                if (!reader.read(8, n)) return std::nullopt;
                value = TrustedKeyedArchiver::Int64{static_cast<std::int64_t>(n)};
                break;
            case 4:
                if (!reader.read(8, n)) return std::nullopt;
                value = TrustedKeyedArchiver::Integer{static_cast<std::int64_t>(n)};
                break;
            case 5:
                // Only 0 and 1 are accepted, so a flag has a single encoding for each state.
                if (!reader.read(1, n) || n > 1) return std::nullopt;
                value = n == 1;
                break;
            case 6:
                if (!reader.read(4, n) || !reader.take(n, view)) return std::nullopt;
                // A nested archive stays opaque here: its magic, class and entries are checked
                // only when the caller opens these bytes in turn.
                value = TrustedKeyedArchiver::Object{Bytes(view.begin(), view.end())};
                break;
            case 7: {
                std::uint64_t elements = 0;
                if (!reader.read(4, elements)) return std::nullopt;
                TrustedKeyedArchiver::ObjectArray array;
                for (std::uint64_t k = 0; k < elements; ++k) {
                    // Every element costs at least its 4-byte length, so a
                    // forged count runs out of bytes before it allocates.
                    if (!reader.read(4, n) || !reader.take(n, view)) return std::nullopt;
                    array.archives.emplace_back(view.begin(), view.end());
                }
                value = std::move(array);
                break;
            }
            // An unknown tag has no known length, so the entries after it could not be located.
            default: return std::nullopt;
        }
        // emplace() does not overwrite, so a repeated key shows up as a failed insertion and
        // rejects the archive instead of letting one of the two values win.
        if (!archive.values_.emplace(std::move(key), std::move(value)).second) return std::nullopt;
    }
    // The entries must use up the input exactly; even one extra byte at the end is refused.
    if (reader.offset != bytes.size()) return std::nullopt;
    return archive;
}

// The pointer refers into values_ and is valid only as long as this unarchiver; the getters copy
// from it.
const TrustedKeyedUnarchiver::Value* TrustedKeyedUnarchiver::find(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

bool TrustedKeyedUnarchiver::contains(std::string_view key) const { return find(key) != nullptr; }

// A missing key, a null and a value of another type all give nullopt; contains() tells the first
// from the other two.
std::optional<std::string> TrustedKeyedUnarchiver::string(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return std::nullopt;
}

std::optional<Bytes> TrustedKeyedUnarchiver::data(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* b = std::get_if<Bytes>(v)) return *b;
    return std::nullopt;
}

// Two levels of result: an empty outer optional means a value of the wrong type, an empty inner
// one means a null or missing key. Callers must test the outer level first.
std::optional<std::optional<std::string>> TrustedKeyedUnarchiver::optionalString(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr || std::holds_alternative<TrustedKeyedArchiver::Null>(*v)) {
        // in_place is needed: built from nullopt alone, the outer optional would be empty and an
        // absent value would look like a type error.
        return std::optional<std::optional<std::string>>(std::in_place, std::nullopt);
    }
    if (const auto* s = std::get_if<std::string>(v)) return std::optional<std::optional<std::string>>(std::in_place, *s);
    return std::nullopt;
}

std::optional<std::optional<Bytes>> TrustedKeyedUnarchiver::optionalData(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr || std::holds_alternative<TrustedKeyedArchiver::Null>(*v)) {
        return std::optional<std::optional<Bytes>>(std::in_place, std::nullopt);
    }
    if (const auto* b = std::get_if<Bytes>(v)) return std::optional<std::optional<Bytes>>(std::in_place, *b);
    return std::nullopt;
}

std::optional<Bytes> TrustedKeyedUnarchiver::object(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* o = std::get_if<TrustedKeyedArchiver::Object>(v)) return o->archive;
    return std::nullopt;
}

// Follows optionalString() in its two levels; the inner value is the nested archive's raw bytes,
// still to be opened.
std::optional<std::optional<Bytes>> TrustedKeyedUnarchiver::optionalObject(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr || std::holds_alternative<TrustedKeyedArchiver::Null>(*v)) {
        return std::optional<std::optional<Bytes>>(std::in_place, std::nullopt);
    }
    if (const auto* o = std::get_if<TrustedKeyedArchiver::Object>(v)) {
        return std::optional<std::optional<Bytes>>(std::in_place, o->archive);
    }
    return std::nullopt;
}

std::optional<std::vector<Bytes>> TrustedKeyedUnarchiver::objectArray(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* a = std::get_if<TrustedKeyedArchiver::ObjectArray>(v)) return a->archives;
    return std::nullopt;
}

// Accepts either integer tag. A missing key and a value of another type both read as 0, the same
// as a stored 0, so a caller that must tell a missing key from zero has to ask contains() first.
std::int64_t TrustedKeyedUnarchiver::int64(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) return 0;
    if (const auto* i = std::get_if<TrustedKeyedArchiver::Int64>(v)) return i->value;
    if (const auto* w = std::get_if<TrustedKeyedArchiver::Integer>(v)) return w->value;
    return 0;
}

std::int64_t TrustedKeyedUnarchiver::integer(std::string_view key) const { return int64(key); }

// False also stands for a missing key or a value of another type; an integer 1 does not count as
// true.
bool TrustedKeyedUnarchiver::flag(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) return false;
    if (const auto* b = std::get_if<bool>(v)) return *b;
    return false;
}

}  // namespace orvel::trusted_ipc
