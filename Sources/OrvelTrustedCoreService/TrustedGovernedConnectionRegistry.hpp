#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionAuthorizer.hpp"

namespace orvel::trusted_core_service {

// The session authorizers of the connections the daemon has accepted and not
// yet let go. Invalidating the registry closes it for good: every later
// registration is refused (and counted), and every authorizer registered at
// that moment is revoked, after the registry's lock is released, so an
// authorizer's own lock is never taken under it. Every operation holds the
// lock for its whole critical section and calls nothing outside meanwhile.
class TrustedGovernedConnectionRegistry final {
public:
    // The kind of the governed row that holds the registry.
    static constexpr std::string_view governedTypeName = "TrustedGovernedConnectionRegistry";

    TrustedGovernedConnectionRegistry() = default;
    TrustedGovernedConnectionRegistry(const TrustedGovernedConnectionRegistry&) = delete;
    TrustedGovernedConnectionRegistry& operator=(const TrustedGovernedConnectionRegistry&) = delete;

    // Stores the authorizer under its own identity (replacing an entry of the
    // same identity) and counts an admission; false, counted as refused, once
    // the registry is invalidated. (`register` is a C++ keyword, hence the
    // trailing underscore.)
    bool register_(const std::shared_ptr<trusted_ipc::TrustedXPCSessionAuthorizer>& authorizer);
    // Removes the entry of that authorizer's identity; an absent one is no error.
    void unregister(const trusted_ipc::TrustedXPCSessionAuthorizer& authorizer);
    // Closes the registry and revokes every authorizer it held; a second call
    // finds nothing to revoke.
    void invalidate();

    std::int64_t registeredCount() const;
    bool isInvalidated() const;
    std::int64_t admittedConnectionCount() const;
    std::int64_t refusedConnectionCount() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<const trusted_ipc::TrustedXPCSessionAuthorizer*,
                       std::shared_ptr<trusted_ipc::TrustedXPCSessionAuthorizer>>
        authorizers_;
    bool invalidated_ = false;
    std::int64_t admittedCount_ = 0;
    std::int64_t refusedCount_ = 0;
};

// The rule that admits a connection through the registry.
struct TrustedGovernedConnectionAdmission {
    enum class Decision { accepted, refusedUnregistrable };

    // Registers the authorizer; when that succeeds calls `accept` and answers
    // `accepted`, otherwise revokes the authorizer (its session is dropped),
    // calls `refuse` and answers `refusedUnregistrable`.
    static Decision admit(const std::shared_ptr<trusted_ipc::TrustedXPCSessionAuthorizer>& authorizer,
                          TrustedGovernedConnectionRegistry& registry, const std::function<void()>& accept,
                          const std::function<void()>& refuse);
};

// "connection-accepted", "connection-refused-unregistrable".
std::string_view text(TrustedGovernedConnectionAdmission::Decision decision) noexcept;
// Exactly one of the two texts; nothing for any other.
std::optional<TrustedGovernedConnectionAdmission::Decision> parseTrustedGovernedConnectionAdmissionDecision(
    std::string_view text) noexcept;

}  // namespace orvel::trusted_core_service
