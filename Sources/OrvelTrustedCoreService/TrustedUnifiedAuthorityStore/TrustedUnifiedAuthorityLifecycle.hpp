#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The store no longer admits work: it is closing, closed, or its open failed.
// Carries the label of the refused operation.
class TrustedUnifiedAuthorityStoreClosed : public std::runtime_error {
public:
    explicit TrustedUnifiedAuthorityStoreClosed(std::string operation);
    const std::string& operation() const noexcept { return operation_; }
    friend bool operator==(const TrustedUnifiedAuthorityStoreClosed& a,
                           const TrustedUnifiedAuthorityStoreClosed& b) noexcept {
        return a.operation_ == b.operation_;
    }

private:
    std::string operation_;
};

// What one cleanup attempt releases.
enum class TrustedUnifiedAuthorityResource {
    rootDescriptor,
    journalDescriptor,
    lockDescriptor,
    authorityLockHold,  // the exclusive advisory lock held on the lock file during a scope
};

// One admitted operation: its number (from 1, never reused per store object)
// and its label, the operation's signature text ("decide(_:)", "initialize").
struct TrustedUnifiedAuthorityScopeIdentity {
    std::uint64_t scopeID = 0;
    std::string operation;
    friend bool operator==(const TrustedUnifiedAuthorityScopeIdentity&,
                           const TrustedUnifiedAuthorityScopeIdentity&) = default;
};

// A numbered, retained attempt to release one resource.
struct TrustedUnifiedAuthorityCleanupRecord {
    enum class Attempt { scopedUnlock, descriptorClose };

    std::uint64_t sequence = 0;  // from the store's cleanup counter, from 1
    Attempt attempt = Attempt::scopedUnlock;
    TrustedUnifiedAuthorityResource resource = TrustedUnifiedAuthorityResource::authorityLockHold;
    // Absent for attempts made at the terminal or after a failed open.
    std::optional<TrustedUnifiedAuthorityScopeIdentity> scope;
    std::int32_t attemptedDescriptor = -1;  // the number passed to the release call
    std::int32_t ownedDescriptor = -1;      // the number the store held
    bool succeeded = false;
    std::int32_t failureErrno = 0;  // 0 when it succeeded
    friend bool operator==(const TrustedUnifiedAuthorityCleanupRecord&,
                           const TrustedUnifiedAuthorityCleanupRecord&) = default;
};

// An error that is not the store's own, as a failure product records it.
// Equality compares the four descriptive fields, never the error object.
//
// `typeName` is the demangled name of the thrown object's dynamic type. The
// domain and code follow this platform's error bridging: a std::system_error
// reports its category's name and its code's value (a PosixError the
// "generic" category and its errno, as std::generic_category() names it);
// any other error has no domain of its own and reports its type name as the
// domain and code 1. `describedValue` is what() of a std::exception, empty for
// a thrown value that is not one. An empty pointer records empty texts and 0.
struct TrustedUnifiedAuthorityCallbackFailure {
    std::string typeName;        // the error's dynamic type
    std::string errorDomain;
    std::int64_t errorCode = 0;
    std::string describedValue;  // the error's own description
    std::exception_ptr error;    // kept

    explicit TrustedUnifiedAuthorityCallbackFailure(std::exception_ptr error);
    friend bool operator==(const TrustedUnifiedAuthorityCallbackFailure& a,
                           const TrustedUnifiedAuthorityCallbackFailure& b) noexcept {
        return a.typeName == b.typeName && a.errorDomain == b.errorDomain && a.errorCode == b.errorCode &&
               a.describedValue == b.describedValue;
    }
};

// The primary cause of a failure product.
struct TrustedUnifiedAuthorityFailurePrimary {
    std::variant<TrustedUnifiedAuthorityError, TrustedUnifiedAuthorityCallbackFailure> cause;

    static TrustedUnifiedAuthorityFailurePrimary authority(TrustedUnifiedAuthorityError error) {
        return {std::move(error)};
    }
    static TrustedUnifiedAuthorityFailurePrimary callback(TrustedUnifiedAuthorityCallbackFailure failure) {
        return {std::move(failure)};
    }
    // The cause as an error value: the store error itself, or the kept error object.
    std::exception_ptr error() const;
    friend bool operator==(const TrustedUnifiedAuthorityFailurePrimary&,
                           const TrustedUnifiedAuthorityFailurePrimary&) = default;
};

// The report of one failed operation or failed open.
struct TrustedUnifiedAuthorityFailureProduct {
    enum class Stage { initialization, operation };

    Stage stage = Stage::operation;
    std::optional<TrustedUnifiedAuthorityScopeIdentity> scope;  // absent for `initialization`
    TrustedUnifiedAuthorityFailurePrimary primary;
    std::vector<TrustedUnifiedAuthorityCleanupRecord> cleanup;
    friend bool operator==(const TrustedUnifiedAuthorityFailureProduct&,
                           const TrustedUnifiedAuthorityFailureProduct&) = default;
};

// Published once per store object when it closes.
//
// The store retains only the newest cleanup records and failure products
// (TrustedUnifiedAuthorityStore::retainedCleanupRecordLimit and
// ::retainedFailureProductLimit); `cleanup` and `failures` hold those, and the
// two dropped counts say how many older ones were let go. `completion` covers
// every release attempt of the object's life, dropped ones included.
struct TrustedUnifiedAuthorityLifecycleTerminal {
    enum class Completion { completed, completedWithCleanupFailures };

    std::string terminalID;  // a random UUID made at publication
    Completion completion = Completion::completed;
    bool isExplicit = false;  // true when the close was asked for, false when the object was discarded
    std::uint64_t admittedOperations = 0;
    std::vector<TrustedUnifiedAuthorityCleanupRecord> cleanup;
    std::vector<TrustedUnifiedAuthorityFailureProduct> failures;
    std::uint64_t droppedCleanupRecords = 0;   // older records no longer retained
    std::uint64_t droppedFailureProducts = 0;  // older products no longer retained
    friend bool operator==(const TrustedUnifiedAuthorityLifecycleTerminal&,
                           const TrustedUnifiedAuthorityLifecycleTerminal&) = default;
};

// What `closeAuthority` ended with.
struct TrustedUnifiedAuthorityCloseOutcome {
    enum class Kind { terminal, requestedFromAdmittedWork, waitDeadlineElapsed };

    Kind kind = Kind::waitDeadlineElapsed;
    std::optional<TrustedUnifiedAuthorityLifecycleTerminal> terminal;  // with `terminal` only
    friend bool operator==(const TrustedUnifiedAuthorityCloseOutcome&,
                           const TrustedUnifiedAuthorityCloseOutcome&) = default;
};

// The points announced to the lifecycle barrier, in order.
enum class TrustedUnifiedAuthorityLifecyclePoint {
    beforeScopedRelease,
    afterScopedRelease,
    beforeScopedProductAppend,
    beforeFailureSinkCallback,
    afterExternalWaiterRegistered,
    beforeTerminalOwnershipReversal,
    beforeTerminalCleanupCallback,
    beforeTerminalPublication,
};

// Observer of lifecycle points, owned by the store; created without a handler.
// The handler runs outside `lock`, which is held only to copy it. Whatever
// the handler throws is dropped: an observer never changes the store's outcome.
struct TrustedUnifiedAuthorityLifecycleBarrier {
    std::mutex lock;
    std::function<void(TrustedUnifiedAuthorityLifecyclePoint)> handler;

    void install(std::function<void(TrustedUnifiedAuthorityLifecyclePoint)> newHandler);
    void announce(TrustedUnifiedAuthorityLifecyclePoint point);
};

// Raw texts: each case's name; parsing is exact (letter case included) and
// yields nothing for any other text.
std::string_view text(TrustedUnifiedAuthorityResource value) noexcept;
std::string_view text(TrustedUnifiedAuthorityCleanupRecord::Attempt value) noexcept;
std::string_view text(TrustedUnifiedAuthorityFailureProduct::Stage value) noexcept;
std::string_view text(TrustedUnifiedAuthorityLifecycleTerminal::Completion value) noexcept;
std::string_view text(TrustedUnifiedAuthorityLifecyclePoint value) noexcept;
std::optional<TrustedUnifiedAuthorityResource> parseTrustedUnifiedAuthorityResource(std::string_view text) noexcept;
std::optional<TrustedUnifiedAuthorityCleanupRecord::Attempt> parseTrustedUnifiedAuthorityCleanupAttempt(
    std::string_view text) noexcept;
std::optional<TrustedUnifiedAuthorityFailureProduct::Stage> parseTrustedUnifiedAuthorityFailureStage(
    std::string_view text) noexcept;
std::optional<TrustedUnifiedAuthorityLifecycleTerminal::Completion> parseTrustedUnifiedAuthorityCompletion(
    std::string_view text) noexcept;
std::optional<TrustedUnifiedAuthorityLifecyclePoint> parseTrustedUnifiedAuthorityLifecyclePoint(
    std::string_view text) noexcept;

// JSON forms: a single string holding the raw text; an unknown text is refused.
template <>
struct TrustedUnifiedEnumText<TrustedUnifiedAuthorityResource> {
    static std::string_view text(TrustedUnifiedAuthorityResource value) { return trusted_core_service::text(value); }
    static std::optional<TrustedUnifiedAuthorityResource> parse(std::string_view raw) {
        return parseTrustedUnifiedAuthorityResource(raw);
    }
    static constexpr std::string_view expected = "an authority resource";
};

template <>
struct TrustedUnifiedEnumText<TrustedUnifiedAuthorityCleanupRecord::Attempt> {
    static std::string_view text(TrustedUnifiedAuthorityCleanupRecord::Attempt value) {
        return trusted_core_service::text(value);
    }
    static std::optional<TrustedUnifiedAuthorityCleanupRecord::Attempt> parse(std::string_view raw) {
        return parseTrustedUnifiedAuthorityCleanupAttempt(raw);
    }
    static constexpr std::string_view expected = "\"scopedUnlock\" or \"descriptorClose\"";
};

template <>
struct TrustedUnifiedEnumText<TrustedUnifiedAuthorityFailureProduct::Stage> {
    static std::string_view text(TrustedUnifiedAuthorityFailureProduct::Stage value) {
        return trusted_core_service::text(value);
    }
    static std::optional<TrustedUnifiedAuthorityFailureProduct::Stage> parse(std::string_view raw) {
        return parseTrustedUnifiedAuthorityFailureStage(raw);
    }
    static constexpr std::string_view expected = "\"initialization\" or \"operation\"";
};

template <>
struct TrustedUnifiedEnumText<TrustedUnifiedAuthorityLifecycleTerminal::Completion> {
    static std::string_view text(TrustedUnifiedAuthorityLifecycleTerminal::Completion value) {
        return trusted_core_service::text(value);
    }
    static std::optional<TrustedUnifiedAuthorityLifecycleTerminal::Completion> parse(std::string_view raw) {
        return parseTrustedUnifiedAuthorityCompletion(raw);
    }
    static constexpr std::string_view expected = "\"completed\" or \"completedWithCleanupFailures\"";
};

}  // namespace orvel::trusted_core_service

template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedAuthorityScopeIdentity> {
    std::size_t operator()(const orvel::trusted_core_service::TrustedUnifiedAuthorityScopeIdentity& scope) const noexcept;
};

// The enumerations hash by their raw texts.
template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedAuthorityResource>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<orvel::trusted_core_service::TrustedUnifiedAuthorityResource> {};
template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedAuthorityCleanupRecord::Attempt>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<orvel::trusted_core_service::TrustedUnifiedAuthorityCleanupRecord::Attempt> {};
template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedAuthorityFailureProduct::Stage>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<orvel::trusted_core_service::TrustedUnifiedAuthorityFailureProduct::Stage> {};
template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedAuthorityLifecycleTerminal::Completion>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<orvel::trusted_core_service::TrustedUnifiedAuthorityLifecycleTerminal::Completion> {};
template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedAuthorityLifecyclePoint>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<orvel::trusted_core_service::TrustedUnifiedAuthorityLifecyclePoint> {};
