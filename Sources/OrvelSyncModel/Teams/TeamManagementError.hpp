#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvel::sync_model {

// The one error of the team management client. It carries no user wording
// of its own (the view model words each case) and never holds the bearer
// token: its messages hold only request paths, fixed texts, key names and
// decoder descriptions.
class TeamManagementError : public std::runtime_error {
public:
    enum class Case {
        httpError,          // status outside 200-299, neither 401 nor 403; status and body
        malformedResponse,  // no request URL, no HTTP reply, or a body the reader refuses; message
        transport,          // the HTTP layer failed (connection, time-out, cancellation, size); message
        notAuthorized,      // status 401
        notPermitted,       // status 403
        notConfigured,      // no usable credentials file
    };

    static TeamManagementError httpError(std::int64_t status, std::string body);
    static TeamManagementError malformedResponse(std::string message);
    static TeamManagementError transport(std::string message);
    static TeamManagementError notAuthorized();
    static TeamManagementError notPermitted();
    static TeamManagementError notConfigured();

    Case errorCase() const noexcept { return case_; }
    static const char* caseName(Case c) noexcept;
    // httpError only; 0 otherwise.
    std::int64_t status() const noexcept { return status_; }
    // httpError: the first 256 bytes of the reply body as text; empty otherwise.
    const std::string& body() const noexcept { return body_; }
    // malformedResponse and transport: the message; empty otherwise.
    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const TeamManagementError& a, const TeamManagementError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_ && a.body_ == b.body_ && a.message_ == b.message_;
    }

private:
    TeamManagementError(Case c, std::int64_t status, std::string body, std::string message);

    Case case_;
    std::int64_t status_;
    std::string body_;
    std::string message_;
};

}  // namespace orvel::sync_model
