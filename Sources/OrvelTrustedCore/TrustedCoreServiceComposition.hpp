#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedViewStoreLimits.hpp"
#include "Platform/System/Environment.hpp"

namespace orvel::trusted_core {

// Whether the daemon serves the legacy data plane. Written in JSON as its
// raw value.
enum class TrustedCoreDataPlaneMode { disabled, required };

// "disabled" or "required".
std::string_view rawValue(TrustedCoreDataPlaneMode mode) noexcept;
// The mode whose raw value is exactly `raw` (no case folding, no trimming),
// or nothing.
std::optional<TrustedCoreDataPlaneMode> dataPlaneModeFromRawValue(std::string_view raw) noexcept;

// What one preflight of the legacy composition found. The encoded object
// lists "mode", "recoveredTransactionCount", "currentViewHash" and
// "checkoutId" in that order, leaving out the two optional keys when they
// are absent. Decoding requires the first two keys (platform::json::JsonError
// otherwise, wrongType also for an unknown mode text) and takes the other
// two when present.
struct TrustedCorePreflightReceipt {
    TrustedCoreDataPlaneMode mode = TrustedCoreDataPlaneMode::disabled;
    std::optional<std::string> checkoutID;  // absent when disabled
    std::int64_t recoveredTransactionCount = 0;  // transactions the recovery inspected
    std::optional<std::string> currentViewHash;  // absent when nothing is published, or when disabled

    nlohmann::ordered_json toJson() const;
    // The JSON text of `toJson`, without white space.
    std::string encoded() const;
    static TrustedCorePreflightReceipt fromJson(const JsonView& view);
    // Parses `text` strictly, then reads it as `fromJson` does.
    static TrustedCorePreflightReceipt decode(std::string_view text);

    friend bool operator==(const TrustedCorePreflightReceipt&, const TrustedCorePreflightReceipt&) = default;
};

// The legacy data-plane composition of the daemon: from its environment it
// decides whether the data plane is enabled and, when it is, opens the
// protected view store of the one checkout it serves. Immutable once built;
// every preflight recovers the store again under its exclusive lock.
class TrustedCoreServiceComposition final {
public:
    // "disabled" (also when absent) or "required".
    static constexpr std::string_view modeEnvironmentKey = "ORVEL_TRUSTED_DATA_PLANE_MODE";
    // The enrolled checkout the daemon serves; the native authority reads it too.
    static constexpr std::string_view checkoutEnvironmentKey = "ORVEL_TRUSTED_CHECKOUT_ID";
    static constexpr std::int64_t maximumCheckoutIDCharacters = 128;

    // Opens the view store of a checkout; its errors pass through the
    // constructor unchanged.
    using StoreFactory = std::function<TrustedProtectedViewStore(const std::string& checkoutID)>;

    // The limits the production store is opened with.
    static TrustedViewStoreLimits productionLimits();

    // Reads the mode and the checkout binding, then opens the store of a
    // required composition. Refusals are TrustedViewStoreError invalidInput:
    // "trusted data plane mode" for a mode text other than the two,
    // "disabled trusted checkout binding" for a checkout set (even empty)
    // while disabled, "trusted checkout binding" for none while required;
    // a checkout that is no path component of at most 128 characters is
    // refused by that check before the factory is called.
    TrustedCoreServiceComposition(const platform::system::Environment& environment, const StoreFactory& storeFactory);

    // The production store of the checkout, below the TrustedCore base of
    // "/" or of the machine's system root; needs euid 0.
    static TrustedCoreServiceComposition production(const platform::system::Environment& environment);
    static TrustedCoreServiceComposition production(const platform::system::Environment& environment,
                                                    const TrustedProtectedViewStore::ProductionMachine& machine);

    // The moved-from composition keeps its mode but loses its checkout and
    // store: a required one then refuses its preflight.
    TrustedCoreServiceComposition(TrustedCoreServiceComposition&& other) noexcept;
    TrustedCoreServiceComposition& operator=(TrustedCoreServiceComposition&& other) noexcept;
    TrustedCoreServiceComposition(const TrustedCoreServiceComposition&) = delete;
    TrustedCoreServiceComposition& operator=(const TrustedCoreServiceComposition&) = delete;

    TrustedCoreDataPlaneMode mode() const noexcept { return mode_; }
    const std::optional<std::string>& checkoutID() const noexcept { return checkoutID_; }
    const TrustedProtectedViewStore* store() const noexcept { return store_ ? &*store_ : nullptr; }

    // Disabled: the empty receipt, without touching the disk. Required: the
    // store's transaction recovery, run under the exclusive "store.lock" of
    // its root held across the whole recovery; the receipt carries the
    // checkout, the inspected count and the published view after recovery.
    // Lock and recovery failures pass through; a required composition
    // without its checkout or store is TrustedViewStoreError unsupportedStore.
    TrustedCorePreflightReceipt preflight() const;

private:
    TrustedCoreDataPlaneMode mode_ = TrustedCoreDataPlaneMode::disabled;
    std::optional<std::string> checkoutID_;
    std::optional<TrustedProtectedViewStore> store_;
};

}  // namespace orvel::trusted_core
