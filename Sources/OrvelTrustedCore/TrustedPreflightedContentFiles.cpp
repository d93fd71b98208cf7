#include "OrvelTrustedCore/TrustedPreflightedContentFiles.hpp"

#include <cstring>

namespace orvel::trusted_core {

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::size_t TrustedPreflightedContentFiles::KeyHash::operator()(const Key& key) const noexcept {
    // The digest's bytes are a hash already.
    std::size_t value = 0;
    std::memcpy(&value, key.data() + 1, sizeof value);
    return value ^ key[0];
}

bool TrustedPreflightedContentFiles::keyOf(Kind kind, std::string_view digest, Key& key) {
    if (digest.size() != 64) return false;
    key[0] = static_cast<std::uint8_t>(kind);
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = nibble(digest[2 * i]);
        const int low = nibble(digest[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        key[i + 1] = static_cast<std::uint8_t>(high << 4 | low);
    }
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
