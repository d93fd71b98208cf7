/*
 * Counts open spans and keeps proofs keyed by manifest digest, with the count and the map changing
 * under the same mutex. A span raises the count when built and lowers it when destroyed. Proofs
 * enter through remember and leave as shared pointers, so a caller's copy outlives both a
 * replacement and the closing of the last span.
 */
#include "OrvelTrustedCore/TrustedVerifiedContentMemo.hpp"

#include <algorithm>
#include <utility>

namespace orvel::trusted_core {

// A null memo makes the span do nothing, here and in the destructor.
TrustedVerifiedContentMemo::Span::Span(std::shared_ptr<TrustedVerifiedContentMemo> memo) : memo_(std::move(memo)) {
    if (memo_) {
        memo_->open();
    }
}

TrustedVerifiedContentMemo::Span::~Span() {
    if (memo_) {
        memo_->close();
    }
}

void TrustedVerifiedContentMemo::open() {
    const std::lock_guard guard(lock_);
    ++openSpans_;
}

void TrustedVerifiedContentMemo::close() {
    std::unordered_map<std::string, std::shared_ptr<const Proof>> forgotten;
    {
        const std::lock_guard guard(lock_);
        // Testing for zero first keeps the unsigned count from wrapping around.
        if (openSpans_ > 0 && --openSpans_ == 0) {
            forgotten.swap(proofs_);
        }
    }
    // The proofs are destroyed here, outside the lock.
}

// The answer can be out of date on return, so remember tests the count again under its own lock.
bool TrustedVerifiedContentMemo::remembering() const {
    const std::lock_guard guard(lock_);
    return openSpans_ > 0;
}

std::shared_ptr<const TrustedVerifiedContentMemo::Proof> TrustedVerifiedContentMemo::proofOf(
    const TrustedContentReference& reference) const {
    const std::lock_guard guard(lock_);
    const auto found = proofs_.find(reference.manifestDigest);
    if (found == proofs_.end() || !(found->second->reference == reference)) {
        return nullptr;
    }
    return found->second;
}

void TrustedVerifiedContentMemo::remember(Proof proof, platform::files::FileTime observedAt) {
    if (!proof.manifest.settledBy(observedAt) || proof.chunks.size() != proof.chunkDigests.size() ||
        !std::all_of(proof.chunks.begin(), proof.chunks.end(),
                     [observedAt](const auto& chunk) { return chunk.settledBy(observedAt); })) {
        return;
    }
    auto kept = std::make_shared<const Proof>(std::move(proof));
    // Declared before the guard and so destroyed after it: a displaced proof is freed with the
    // mutex already released.
    std::shared_ptr<const Proof> replaced;
    const std::lock_guard guard(lock_);
    if (openSpans_ == 0) {
        return;
    }
    auto& slot = proofs_[kept->reference.manifestDigest];
    replaced = std::move(slot);
    slot = std::move(kept);
}

std::size_t TrustedVerifiedContentMemo::size() const {
    const std::lock_guard guard(lock_);
    return proofs_.size();
}

}  // namespace orvel::trusted_core
