#pragma once

#include <string>

namespace orvel::sync_model {

// What the application knows about the drive's File Provider domain, for the
// permission checklist. Equality compares the case and the message.
class FileProviderDomainFact {
public:
    enum class Case { registered, notRegistered, unavailable, queryFailed, lastAttemptFailed };

    // The domain list contains the drive's domain.
    static FileProviderDomainFact registered() { return FileProviderDomainFact(Case::registered, {}); }
    // Not in the list, and the last registration attempt did not fail.
    static FileProviderDomainFact notRegistered() { return FileProviderDomainFact(Case::notRegistered, {}); }
    // No drive domain can be formed in this build (no app group, no team).
    static FileProviderDomainFact unavailable() { return FileProviderDomainFact(Case::unavailable, {}); }
    // Listing the domains failed; `message` describes the error.
    static FileProviderDomainFact queryFailed(std::string message) {
        return FileProviderDomainFact(Case::queryFailed, std::move(message));
    }
    // Not in the list, and the registration journal's last outcome is this failure.
    static FileProviderDomainFact lastAttemptFailed(std::string message) {
        return FileProviderDomainFact(Case::lastAttemptFailed, std::move(message));
    }

    Case factCase() const noexcept { return case_; }
    // The payload of queryFailed and lastAttemptFailed; empty otherwise.
    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const FileProviderDomainFact&, const FileProviderDomainFact&) = default;

private:
    FileProviderDomainFact(Case c, std::string message) : case_(c), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

}  // namespace orvel::sync_model
