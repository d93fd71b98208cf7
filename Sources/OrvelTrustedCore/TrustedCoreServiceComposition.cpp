/*
 * Decides from two environment values whether the data plane is on, opens the store of the bound
 * checkout when it is, and reports a store recovery as a small JSON receipt. The constructor
 * settles mode, checkout and store together, so a newly built composition has all parts of a
 * required one or none. preflight then takes the store's file lock, runs the recovery and fills
 * the receipt from its result. The receipt's encoder and decoder share the mode texts with the
 * constructor.
 */
#include "OrvelTrustedCore/TrustedCoreServiceComposition.hpp"

#include <stdexcept>
#include <utility>

#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {

namespace {

constexpr std::string_view kDisabled = "disabled";
constexpr std::string_view kRequired = "required";
constexpr std::string_view kLockFileName = "store.lock";

}  // namespace

std::string_view rawValue(TrustedCoreDataPlaneMode mode) noexcept {
    return mode == TrustedCoreDataPlaneMode::required ? kRequired : kDisabled;
}

std::optional<TrustedCoreDataPlaneMode> dataPlaneModeFromRawValue(std::string_view raw) noexcept {
    if (raw == kDisabled) return TrustedCoreDataPlaneMode::disabled;
    if (raw == kRequired) return TrustedCoreDataPlaneMode::required;
    return std::nullopt;
}

// --- Preflight receipt -----------------------------------------------------------

nlohmann::ordered_json TrustedCorePreflightReceipt::toJson() const {
    // ordered_json keeps keys in insertion order, so the order of these assignments is the order
    // in the encoded text.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["mode"] = std::string(rawValue(mode));
    object["recoveredTransactionCount"] = recoveredTransactionCount;
    if (currentViewHash) object["currentViewHash"] = *currentViewHash;
    if (checkoutID) object["checkoutId"] = *checkoutID;
    return object;
}

std::string TrustedCorePreflightReceipt::encoded() const {
    platform::json::CanonicalJsonOptions options;
    // Asks the writer to keep the order in which toJson inserted the keys.
    options.keyOrder = platform::json::KeyOrder::listed;
    return platform::json::writeCanonical(toJson(), options);
}

TrustedCorePreflightReceipt TrustedCorePreflightReceipt::fromJson(const JsonView& view) {
    TrustedCorePreflightReceipt receipt;
    // The view of the member is kept so that an unknown mode text can be reported with its path.
    const JsonView mode = view.at("mode");
    const auto parsed = dataPlaneModeFromRawValue(mode.asString());
    if (!parsed) {
        throw platform::json::JsonError(platform::json::JsonError::Case::wrongType, mode.path(),
                                        "not a trusted data plane mode");
    }
    receipt.mode = *parsed;
    receipt.recoveredTransactionCount = view.int64("recoveredTransactionCount");
    receipt.currentViewHash = view.optionalString("currentViewHash");
    receipt.checkoutID = view.optionalString("checkoutId");
    return receipt;
}

TrustedCorePreflightReceipt TrustedCorePreflightReceipt::decode(std::string_view text) {
    const Json document = platform::json::parseStrict(text);
    return fromJson(JsonView(document));
}

// --- Composition -------------------------------------------------------------------

TrustedViewStoreLimits TrustedCoreServiceComposition::productionLimits() {
    // The byte limits are 512 MiB (536870912), 4 MiB (4194304) and 2 GiB (2147483648); the last is
    // one above the signed 32-bit maximum, so it needs a wider field. The lifetime of 86400000 ms
    // is 24 hours.
    TrustedViewStoreLimits limits;
    limits.maximumGenerationEntries = 100000;
    limits.maximumObjectBytes = 536870912;
    limits.maximumReadBytes = 4194304;
    limits.maximumOverlayOperations = 100000;
    limits.maximumRecoveryTransactions = 10000;
    limits.maximumLeases = 10000;
    limits.maximumLeaseTombstones = 10000;
    limits.maximumWriteAssemblies = 1024;
    limits.maximumWriteAssemblyBytes = 2147483648;
    limits.maximumWriteAssemblyLifetimeMilliseconds = 86400000;
    return limits;
}

TrustedCoreServiceComposition::TrustedCoreServiceComposition(const platform::system::Environment& environment,
                                                             const StoreFactory& storeFactory) {
    // Only an absent value falls back to disabled; an empty text matches neither mode and is
    // refused.
    const auto modeText = environment.get(modeEnvironmentKey).value_or(std::string(kDisabled));
    const auto mode = dataPlaneModeFromRawValue(modeText);
    if (!mode) throw TrustedViewStoreError::invalidInput("trusted data plane mode");
    const auto checkout = environment.get(checkoutEnvironmentKey);

    if (*mode == TrustedCoreDataPlaneMode::disabled) {
        if (checkout) throw TrustedViewStoreError::invalidInput("disabled trusted checkout binding");
        return;
    }
    if (!checkout) throw TrustedViewStoreError::invalidInput("trusted checkout binding");
    TrustedStoreDisk::validatePathComponent(*checkout, "checkout id", maximumCheckoutIDCharacters);
    // Tested only on the required path, so a disabled composition can be built with an empty
    // factory.
    if (!storeFactory) throw std::invalid_argument("a required composition needs a store factory");
    // The members are set only after the checks have passed; if the factory throws, no composition
    // comes into being.
    store_.emplace(storeFactory(*checkout));
    mode_ = TrustedCoreDataPlaneMode::required;
    checkoutID_ = *checkout;
}

TrustedCoreServiceComposition::TrustedCoreServiceComposition(TrustedCoreServiceComposition&& other) noexcept
    : mode_(other.mode_), checkoutID_(std::move(other.checkoutID_)), store_(std::move(other.store_)) {
    // A moved-from optional stays engaged and holds a moved-from value, so both are reset for
    // preflight to see the loss.
    other.checkoutID_.reset();
    other.store_.reset();
}

TrustedCoreServiceComposition& TrustedCoreServiceComposition::operator=(TrustedCoreServiceComposition&& other) noexcept {
    // Without this test a self-assignment would reset its own checkout and store.
    if (this != &other) {
        mode_ = other.mode_;
        checkoutID_ = std::move(other.checkoutID_);
        store_ = std::move(other.store_);
        other.checkoutID_.reset();
        other.store_.reset();
    }
    return *this;
}

TrustedCoreServiceComposition TrustedCoreServiceComposition::production(
    const platform::system::Environment& environment) {
    // The temporary machine lives until the end of this return statement, which is long enough
    // because the factory runs inside the constructor.
    return production(environment, TrustedProtectedViewStore::ProductionMachine());
}

TrustedCoreServiceComposition TrustedCoreServiceComposition::production(
    const platform::system::Environment& environment, const TrustedProtectedViewStore::ProductionMachine& machine) {
    // Capturing the machine by reference works because the constructor calls the factory at once
    // and does not keep it.
    return TrustedCoreServiceComposition(environment, [&machine](const std::string& checkoutID) {
        return TrustedProtectedViewStore::production(checkoutID, productionLimits(), machine);
    });
}

TrustedCorePreflightReceipt TrustedCoreServiceComposition::preflight() const {
    TrustedCorePreflightReceipt receipt;
    if (mode_ == TrustedCoreDataPlaneMode::disabled) return receipt;
    if (!checkoutID_ || !store_) throw TrustedViewStoreError::of(TrustedViewStoreError::Case::unsupportedStore);

    const TrustedProtectedViewStore& store = *store_;
    // The recovery runs as the callback, so the lock is held from before it starts until it
    // returns; a throw leaves no receipt.
    const TrustedRecoveryResult recovered = TrustedStoreDisk::withFileLock(
        store.root() / std::string(kLockFileName), true, [&store] { return store.recoverUnderHeldStoreLock(); });
    receipt.mode = TrustedCoreDataPlaneMode::required;
    receipt.checkoutID = checkoutID_;
    receipt.recoveredTransactionCount = recovered.inspected;
    receipt.currentViewHash = recovered.currentViewHash;
    return receipt;
}

}  // namespace orvel::trusted_core
