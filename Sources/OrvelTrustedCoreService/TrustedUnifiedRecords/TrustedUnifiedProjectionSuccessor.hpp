#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"

namespace orvel::trusted_core_service {

// The projection part of a decision: which prepared transaction, against
// which view, yielding which view, committed or aborted. A committed
// successor's authoritative view is its new view; an aborted one's is the
// view that stays published. The rules are checked where the decision is
// applied, not here.
struct TrustedUnifiedProjectionSuccessor {
    enum class Outcome { committed, aborted };

    std::string transactionID;
    std::string candidateDigest;
    std::string oldViewHash;
    TrustedUnifiedPublishedView oldView;
    TrustedUnifiedPublishedView newView;
    TrustedUnifiedPublishedView authoritativeView;
    Outcome outcome = Outcome::committed;

    // A successor whose authoritative view, when not given, is `newView`.
    // That default is right only for a committed outcome: an aborted
    // successor without its authoritative view would name the view it did
    // not publish, and is refused with std::invalid_argument.
    static TrustedUnifiedProjectionSuccessor make(std::string transactionID, std::string candidateDigest,
                                                  std::string oldViewHash, TrustedUnifiedPublishedView oldView,
                                                  TrustedUnifiedPublishedView newView,
                                                  std::optional<TrustedUnifiedPublishedView> authoritativeView,
                                                  Outcome outcome);

    static constexpr auto unifiedFields() {
        using S = TrustedUnifiedProjectionSuccessor;
        return std::tuple{
            unifiedField("transactionID", &S::transactionID),
            unifiedField("candidateDigest", &S::candidateDigest),
            unifiedField("oldViewHash", &S::oldViewHash),
            unifiedField("oldView", &S::oldView),
            unifiedField("newView", &S::newView),
            unifiedField("authoritativeView", &S::authoritativeView),
            unifiedField("outcome", &S::outcome),
        };
    }
    friend bool operator==(const TrustedUnifiedProjectionSuccessor&,
                           const TrustedUnifiedProjectionSuccessor&) = default;
};

template <>
struct TrustedUnifiedEnumText<TrustedUnifiedProjectionSuccessor::Outcome> {
    using Outcome = TrustedUnifiedProjectionSuccessor::Outcome;
    static constexpr std::array<std::string_view, 2> names{"committed", "aborted"};
    static std::string_view text(Outcome outcome) { return names[static_cast<std::size_t>(outcome)]; }
    static std::optional<Outcome> parse(std::string_view raw) { return parseUnifiedEnumeration<Outcome>(names, raw); }
    static constexpr std::string_view expected = "\"committed\" or \"aborted\"";
};

}  // namespace orvel::trusted_core_service
