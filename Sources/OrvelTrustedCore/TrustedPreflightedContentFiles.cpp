#include "OrvelTrustedCore/TrustedPreflightedContentFiles.hpp"

#include <cstring>

namespace orvel::trusted_core {

std::size_t TrustedPreflightedContentFiles::KeyHash::operator()(const Key& key) const noexcept {
    // The digest's characters are of a hash already: two of its words mixed
    // are as good a hash as any.
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::memcpy(&first, key.data() + 1, sizeof first);
    std::memcpy(&second, key.data() + 33, sizeof second);
    return static_cast<std::size_t>((first ^ (second * 0x9e3779b97f4a7c15ull)) + static_cast<unsigned char>(key[0]));
}

bool TrustedPreflightedContentFiles::keyOf(Kind kind, std::string_view digest, Key& key) {
    // Only the preflight's canonical leaf names are remembered, and only
    // proved digests are looked for; a name of another length is neither.
    if (digest.size() != 64) return false;
    key[0] = static_cast<char>(kind);
    std::memcpy(key.data() + 1, digest.data(), 64);
    return true;
}

void TrustedPreflightedContentFiles::remember(Kind kind, std::string_view digest,
                                              const TrustedStoredFileIdentity& identity,
                                              platform::files::FileTime observedAt) {
    Key key;
    if (!keyOf(kind, digest, key)) return;
    const std::lock_guard guard(lock_);
    if (!identity.settledBy(observedAt)) {
        checked_.erase(key);
        return;
    }
    if (const auto known = checked_.find(key); known != checked_.end()) {
        known->second = identity;
        return;
    }
    if (checked_.size() < maximumEntries) {
        checked_.emplace(key, identity);
    }
}

bool TrustedPreflightedContentFiles::take(Kind kind, std::string_view digest,
                                          const TrustedStoredFileIdentity& identity) {
    Key key;
    if (!keyOf(kind, digest, key)) return false;
    const std::lock_guard guard(lock_);
    const auto known = checked_.find(key);
    if (known == checked_.end()) {
        return false;
    }
    const bool unchanged = known->second == identity;
    checked_.erase(known);
    return unchanged;
}

void TrustedPreflightedContentFiles::clear() {
    const std::lock_guard guard(lock_);
    checked_.clear();
}

std::size_t TrustedPreflightedContentFiles::size() const {
    const std::lock_guard guard(lock_);
    return checked_.size();
}

}  // namespace orvel::trusted_core
