/*
 * Turns lifecycle values into text and back, records foreign exceptions in a comparable form, and
 * announces lifecycle points to an observer. The text and parse functions share one name table per
 * enumeration, so both directions use the same spelling. A callback failure keeps the original
 * exception beside its description, which lets a failure's primary cause be handed on later as an
 * exception pointer. The barrier runs its handler outside its mutex and drops what the handler
 * throws.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityLifecycle.hpp"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "Platform/Files/PosixError.hpp"

namespace orvel::trusted_core_service {

namespace {

// In this table and the ones below, a name's position is the numeric value of its enumerator. A
// new or moved enumerator needs the same change here, or values get the wrong name.
constexpr std::array<std::string_view, 4> kResourceNames{"rootDescriptor", "journalDescriptor", "lockDescriptor",
                                                         "authorityLockHold"};
constexpr std::array<std::string_view, 2> kAttemptNames{"scopedUnlock", "descriptorClose"};
constexpr std::array<std::string_view, 2> kStageNames{"initialization", "operation"};
constexpr std::array<std::string_view, 2> kCompletionNames{"completed", "completedWithCleanupFailures"};
constexpr std::array<std::string_view, 8> kLifecyclePointNames{
    "beforeScopedRelease",           "afterScopedRelease",
    "beforeScopedProductAppend",     "beforeFailureSinkCallback",
    "afterExternalWaiterRegistered", "beforeTerminalOwnershipReversal",
    "beforeTerminalCleanupCallback", "beforeTerminalPublication",
};

// A value outside the table gives an empty text instead of reading past the end; a negative one
// becomes a huge index and fails the same test. For example, authorityLockHold has the value 3 and
// yields the fourth name.
template <typename E, std::size_t N>
std::string_view nameOf(const std::array<std::string_view, N>& names, E value) noexcept {
    const auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : std::string_view();
}

// The name of a type as the compiler spells it in source, namespaces included.
std::string demangled(const std::type_info& type) {
    int status = 0;
    // The demangler allocates its result with malloc, so it must be released with free and not
    // delete. If demangling fails, the raw type name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

// The base class is initialised first, so the message is built from the label before the label is
// moved into the member.
TrustedUnifiedAuthorityStoreClosed::TrustedUnifiedAuthorityStoreClosed(std::string operation)
    : std::runtime_error("authority store closed: " + operation), operation_(std::move(operation)) {}

TrustedUnifiedAuthorityCallbackFailure::TrustedUnifiedAuthorityCallbackFailure(std::exception_ptr thrown)
    : error(std::move(thrown)) {
    // Rethrowing an empty pointer is undefined behaviour, so the fields keep their empty defaults.
    if (!error) return;
    // Rethrowing is how the stored object's type becomes accessible. The specific handlers must
    // stay ahead of std::exception, which would otherwise take a system_error and lose its
    // category and code. A system_error with ENOENT in the generic category is recorded as
    // "generic" and 2.
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
        typeName = demangled(typeid(failure));
        errorDomain = failure.code().category().name();
        errorCode = failure.code().value();
        describedValue = failure.what();
    } catch (const platform::files::PosixError& failure) {
        typeName = demangled(typeid(failure));
        errorDomain = std::generic_category().name();
        errorCode = failure.code();
        describedValue = failure.what();
    } catch (const std::exception& failure) {
        typeName = demangled(typeid(failure));
        errorDomain = typeName;
        errorCode = 1;
        describedValue = failure.what();
    } catch (...) {
        // There is no object to inspect here, so the runtime is asked for the type; it may have
        // none to give, hence the null test.
        const std::type_info* type = abi::__cxa_current_exception_type();
        typeName = type != nullptr ? demangled(*type) : std::string();
        errorDomain = typeName;
        errorCode = 1;
    }
}

// A store error is wrapped in a new exception object on each call, while a callback failure
// returns the pointer it kept, which is empty if it was built from an empty one.
std::exception_ptr TrustedUnifiedAuthorityFailurePrimary::error() const {
    if (const auto* authority = std::get_if<TrustedUnifiedAuthorityError>(&cause)) {
        return std::make_exception_ptr(*authority);
    }
    return std::get<TrustedUnifiedAuthorityCallbackFailure>(cause).error;
}

// Replaces the previous handler; an empty function removes it. An announcement that has already
// copied the old handler still runs it.
void TrustedUnifiedAuthorityLifecycleBarrier::install(std::function<void(TrustedUnifiedAuthorityLifecyclePoint)> newHandler) {
    std::lock_guard guard(lock);
    handler = std::move(newHandler);
}

void TrustedUnifiedAuthorityLifecycleBarrier::announce(TrustedUnifiedAuthorityLifecyclePoint point) {
    // Calling a copy with the mutex released lets the handler itself call install() or announce(),
    // which would deadlock on this non-recursive mutex.
    std::function<void(TrustedUnifiedAuthorityLifecyclePoint)> copied;
    {
        std::lock_guard guard(lock);
        copied = handler;
    }
    if (!copied) return;
    try {
        copied(point);
    } catch (...) {
        // An observer cannot change what the store does.
    }
}

std::string_view text(TrustedUnifiedAuthorityResource value) noexcept { return nameOf(kResourceNames, value); }
std::string_view text(TrustedUnifiedAuthorityCleanupRecord::Attempt value) noexcept {
    return nameOf(kAttemptNames, value);
}
std::string_view text(TrustedUnifiedAuthorityFailureProduct::Stage value) noexcept { return nameOf(kStageNames, value); }
std::string_view text(TrustedUnifiedAuthorityLifecycleTerminal::Completion value) noexcept {
    return nameOf(kCompletionNames, value);
}
std::string_view text(TrustedUnifiedAuthorityLifecyclePoint value) noexcept {
    return nameOf(kLifecyclePointNames, value);
}

std::optional<TrustedUnifiedAuthorityResource> parseTrustedUnifiedAuthorityResource(std::string_view raw) noexcept {
    return parseUnifiedEnumeration<TrustedUnifiedAuthorityResource>(kResourceNames, raw);
}
std::optional<TrustedUnifiedAuthorityCleanupRecord::Attempt> parseTrustedUnifiedAuthorityCleanupAttempt(
    std::string_view raw) noexcept {
    return parseUnifiedEnumeration<TrustedUnifiedAuthorityCleanupRecord::Attempt>(kAttemptNames, raw);
}
std::optional<TrustedUnifiedAuthorityFailureProduct::Stage> parseTrustedUnifiedAuthorityFailureStage(
    std::string_view raw) noexcept {
    return parseUnifiedEnumeration<TrustedUnifiedAuthorityFailureProduct::Stage>(kStageNames, raw);
}
std::optional<TrustedUnifiedAuthorityLifecycleTerminal::Completion> parseTrustedUnifiedAuthorityCompletion(
    std::string_view raw) noexcept {
    return parseUnifiedEnumeration<TrustedUnifiedAuthorityLifecycleTerminal::Completion>(kCompletionNames, raw);
}
std::optional<TrustedUnifiedAuthorityLifecyclePoint> parseTrustedUnifiedAuthorityLifecyclePoint(
    std::string_view raw) noexcept {
    return parseUnifiedEnumeration<TrustedUnifiedAuthorityLifecyclePoint>(kLifecyclePointNames, raw);
}

}  // namespace orvel::trusted_core_service

std::size_t std::hash<orvel::trusted_core_service::TrustedUnifiedAuthorityScopeIdentity>::operator()(
    const orvel::trusted_core_service::TrustedUnifiedAuthorityScopeIdentity& scope) const noexcept {
    // The number first, then the label, combined as boost::hash_combine does.
    std::size_t seed = std::hash<std::uint64_t>{}(scope.scopeID);
    // Both fields that equality compares go into the hash, so equal identities hash alike. The
    // shifts make the order of the two steps matter.
    seed ^= std::hash<std::string>{}(scope.operation) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
