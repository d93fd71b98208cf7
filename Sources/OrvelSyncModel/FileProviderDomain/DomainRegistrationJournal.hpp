#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace orvel::sync_model {

// How the most recent attempt to register or repair the drive domain ended,
// for the life of the process (nothing is written to disk). The launch
// registration and repair paths record into `shared()`; the permission
// checklist reads it to explain an unregistered drive. Any thread may record
// or read; the lock is held only for the copy or the replacement.
class DomainRegistrationJournal {
public:
    // Equality compares the case and the message.
    class Outcome {
    public:
        enum class Case { failed, succeeded, skippedSignedOut };

        // The attempt threw; `message` is the error's description.
        static Outcome failed(std::string message) { return Outcome(Case::failed, std::move(message)); }
        // The domain was registered, re-registered or repaired.
        static Outcome succeeded() { return Outcome(Case::succeeded, {}); }
        // Not attempted: nobody is signed in.
        static Outcome skippedSignedOut() { return Outcome(Case::skippedSignedOut, {}); }

        Case outcomeCase() const noexcept { return case_; }
        // The failure's message; empty for the other cases.
        const std::string& message() const noexcept { return message_; }

        friend bool operator==(const Outcome&, const Outcome&) = default;

    private:
        Outcome(Case c, std::string message) : case_(c), message_(std::move(message)) {}

        Case case_;
        std::string message_;
    };

    // An independent, empty journal.
    DomainRegistrationJournal() = default;
    DomainRegistrationJournal(const DomainRegistrationJournal&) = delete;
    DomainRegistrationJournal& operator=(const DomainRegistrationJournal&) = delete;

    // The process-wide journal: made on first use (once, also under
    // concurrent first use), never replaced or released.
    static DomainRegistrationJournal& shared();

    // Replaces the last outcome.
    void record(Outcome outcome);
    // The last recorded outcome, or nullopt when nothing was recorded.
    std::optional<Outcome> last() const;

private:
    mutable std::mutex lock_;
    std::optional<Outcome> lastOutcome_;
};

}  // namespace orvel::sync_model
