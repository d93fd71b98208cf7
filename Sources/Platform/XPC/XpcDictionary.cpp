/*
 * Keeps a message's entries in a flat vector searched from the front, so a lookup costs more as
 * entries grow and insertion order survives. Both typed setters go through `setValue`, which
 * checks the key and keeps keys unique. The typed const readers look up through `value` and report
 * a missing key and a value of the other type alike.
 */
#include "Platform/XPC/XpcDictionary.hpp"

#include <algorithm>

#include "Platform/XPC/XpcError.hpp"

namespace orvel::platform::xpc {

namespace {

void checkKey(std::string_view key) {
    if (key.empty() || key.size() > XpcDictionary::maximumKeyBytes ||
        key.find('\0') != std::string_view::npos) {
        // The detail holds at most the key's first 32 bytes, so a rejected 300-byte key does not
        // swell the message.
        throw XpcError(XpcError::Case::invalidKey, std::string(key.substr(0, 32)));
    }
}

}  // namespace

void XpcDictionary::setValue(std::string_view key, XpcValue value) {
    // Checked before the search, so a bad key throws with the entries untouched.
    checkKey(key);
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::string(key), std::move(value));
}

void XpcDictionary::setUInt64(std::string_view key, std::uint64_t value) { setValue(key, XpcValue(value)); }

void XpcDictionary::setData(std::string_view key, ByteView bytes) {
    setValue(key, XpcValue(Bytes(bytes.begin(), bytes.end())));
}

bool XpcDictionary::remove(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    // Later entries shift down in order, which invalidates pointers and views into them.
    entries_.erase(it);
    return true;
}

const XpcValue* XpcDictionary::value(std::string_view key) const noexcept {
    for (const auto& entry : entries_) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

std::optional<std::uint64_t> XpcDictionary::uint64(std::string_view key) const noexcept {
    const XpcValue* v = value(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* n = std::get_if<std::uint64_t>(v)) return *n;
    return std::nullopt;
}

std::optional<ByteView> XpcDictionary::dataBytes(std::string_view key) const noexcept {
    const XpcValue* v = value(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* b = std::get_if<Bytes>(v)) return ByteView(b->data(), b->size());
    return std::nullopt;
}

std::optional<Bytes> XpcDictionary::takeData(std::string_view key) noexcept {
    for (auto& entry : entries_) {
        if (entry.first != key) continue;
        auto* bytes = std::get_if<Bytes>(&entry.second);
        if (bytes == nullptr) return std::nullopt;
        Bytes taken = std::move(*bytes);
        // A moved-from vector is valid but its contents are unspecified; clearing it guarantees
        // that a second take returns empty bytes, not `nullopt`.
        bytes->clear();
        return taken;
    }
    return std::nullopt;
}

bool XpcDictionary::visit(const std::function<bool(std::string_view, const XpcValue&)>& visitor) const {
    for (const auto& entry : entries_) {
        if (!visitor(entry.first, entry.second)) return false;
    }
    return true;
}

}  // namespace orvel::platform::xpc
