#pragma once

#include <cstdint>
#include <stdexcept>

namespace orvel::sync_model {

// Why the coordinator did not confirm the account of a token. Its text names
// the case (and the status) only: never the token, the address or the reply.
class CoordinatorAccountIdentityError : public std::runtime_error {
public:
    enum class Case {
        rejected,           // status: a status other than 200 and 401
        malformedEndpoint,  // the base address may not receive the token, or no request URL comes of it
        unauthorized,       // the coordinator answered 401
        malformedResponse,  // no HTTP reply, or a 200 reply that is no valid identity reply
    };

    static CoordinatorAccountIdentityError rejected(std::int64_t status) { return {Case::rejected, status}; }
    static CoordinatorAccountIdentityError malformedEndpoint() { return {Case::malformedEndpoint, 0}; }
    static CoordinatorAccountIdentityError unauthorized() { return {Case::unauthorized, 0}; }
    static CoordinatorAccountIdentityError malformedResponse() { return {Case::malformedResponse, 0}; }

    Case errorCase() const noexcept { return case_; }
    // The status of `rejected`; 0 for the other cases.
    std::int64_t status() const noexcept { return status_; }
    static const char* caseName(Case c) noexcept;

    friend bool operator==(const CoordinatorAccountIdentityError& a, const CoordinatorAccountIdentityError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_;
    }

private:
    CoordinatorAccountIdentityError(Case c, std::int64_t status);

    Case case_;
    std::int64_t status_;
};

}  // namespace orvel::sync_model
