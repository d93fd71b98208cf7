/*
 * Holds the outcome of a mutation as a value without setters. The constructor is private and the
 * Coding templates are friends, so a receipt is built on their side and callers then read it
 * through the accessors. codingFields() has to be a member because it names private data, and
 * codingWriteOrder lists the same seven keys in another sequence.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewReceipt.hpp"

namespace orvel::sync_model {

// The authority's answer to a mutation request. Only decoding makes one.
class TrustedLogicalMutationReceipt {
public:
    // The accessors for the view and the texts return references into the receipt, so a reference
    // kept from a temporary receipt is left dangling.
    const TrustedViewReceipt& view() const noexcept { return view_; }
    const std::string& overlayID() const noexcept { return overlayID_; }
    std::int64_t operationCount() const noexcept { return operationCount_; }
    const std::string& overlayDigest() const noexcept { return overlayDigest_; }
    std::int64_t sequence() const noexcept { return sequence_; }
    const std::string& eventHash() const noexcept { return eventHash_; }
    bool replayed() const noexcept { return replayed_; }

    bool operator==(const TrustedLogicalMutationReceipt&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedLogicalMutationReceipt;
        return std::make_tuple(field("view", &R::view_), field("overlayId", &R::overlayID_),
                               field("operationCount", &R::operationCount_),
                               field("overlayDigest", &R::overlayDigest_), field("sequence", &R::sequence_),
                               field("eventHash", &R::eventHash_), field("replayed", &R::replayed_));
    }
    static constexpr std::array<std::string_view, 7> codingWriteOrder = {
        "view", "operationCount", "overlayDigest", "sequence", "eventHash", "replayed", "overlayId"};

private:
    // Befriends every specialization of Coding, not just the one for this class; without this no
    // code outside the class could reach the constructor.
    template <typename>
    friend struct trusted_authority_coding::Coding;

    // The parameters run in the same order as codingFields() and the members. Three are strings
    // and two are integers, so a swapped pair of one type would compile and fill the wrong
    // members.
    TrustedLogicalMutationReceipt(TrustedViewReceipt view, std::string overlayID, std::int64_t operationCount,
                                  std::string overlayDigest, std::int64_t sequence, std::string eventHash,
                                  bool replayed)
        : view_(std::move(view)),
          overlayID_(std::move(overlayID)),
          operationCount_(operationCount),
          overlayDigest_(std::move(overlayDigest)),
          sequence_(sequence),
          eventHash_(std::move(eventHash)),
          replayed_(replayed) {}

    TrustedViewReceipt view_;
    std::string overlayID_;
    std::int64_t operationCount_;
    std::string overlayDigest_;
    std::int64_t sequence_;
    std::string eventHash_;
    bool replayed_;
};

}  // namespace orvel::sync_model
