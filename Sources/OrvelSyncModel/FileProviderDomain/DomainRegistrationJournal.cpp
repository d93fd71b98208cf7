#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationJournal.hpp"

namespace orvel::sync_model {

DomainRegistrationJournal& DomainRegistrationJournal::shared() {
    // A function-local static is initialised exactly once, also when several
    // threads reach it first at the same time; it is deliberately never
    // destroyed, so late readers during exit still find it.
    static DomainRegistrationJournal* const instance = new DomainRegistrationJournal();
    return *instance;
}

void DomainRegistrationJournal::record(Outcome outcome) {
    std::optional<Outcome> previous;
    {
        const std::lock_guard guard(lock_);
        previous.swap(lastOutcome_);
        lastOutcome_.emplace(std::move(outcome));
    }
    // The replaced outcome is released here, outside the lock.
}

std::optional<DomainRegistrationJournal::Outcome> DomainRegistrationJournal::last() const {
    const std::lock_guard guard(lock_);
    return lastOutcome_;
}

}  // namespace orvel::sync_model
