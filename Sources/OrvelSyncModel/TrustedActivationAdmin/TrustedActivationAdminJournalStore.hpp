#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournal.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountReceipt.hpp"

namespace orvel::sync_model {

// Where the activation administrator keeps its journal, its public status and
// the active receipt of a completed activation. Every call except
// `withExclusiveLock` assumes that the caller runs inside the exclusive
// section. Failures are TrustedActivationAdminError (or the JSON coder's).
class TrustedActivationAdminJournalStore {
public:
    virtual ~TrustedActivationAdminJournalStore() = default;

    // Runs `body` inside the exclusive section; another holder of the section
    // fails at once with lockUnavailable.
    virtual void withExclusiveLockRunning(const std::function<void()>& body) = 0;
    virtual std::optional<TrustedActivationAdminJournal> load() = 0;
    virtual void persist(const TrustedActivationAdminJournal& journal) = 0;
    virtual void persistActiveReceipt(const TrustedActivationMountReceipt& receipt, const std::string& planDigest) = 0;
    virtual std::optional<TrustedActivationMountReceipt> loadActiveReceipt(const std::string& planDigest) = 0;
    virtual void clearActiveReceipt(const std::string& planDigest) = 0;

    // The body's value, or its failure.
    template <class Body>
    auto withExclusiveLock(Body&& body) -> std::invoke_result_t<Body&> {
        using Result = std::invoke_result_t<Body&>;
        if constexpr (std::is_void_v<Result>) {
            withExclusiveLockRunning([&] { body(); });
        } else {
            std::optional<Result> result;
            withExclusiveLockRunning([&] { result.emplace(body()); });
            return std::move(*result);
        }
    }
};

}  // namespace orvel::sync_model
