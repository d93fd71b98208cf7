#pragma once

#include <stdexcept>
#include <string>

namespace orvel::sync_model {

// Client-side failures of a worker exchange. Equality compares case and payload.
class DaemonError : public std::runtime_error {
public:
    enum class Case {
        unknownRepo,        // the client does not know the project a request names
        daemonUnreachable,  // no connection, no answer within the deadline, or access closed
        unsupported,        // the client in use does not offer the operation
    };

    static DaemonError unknownRepo(std::string repoID) { return {Case::unknownRepo, std::move(repoID)}; }
    static DaemonError daemonUnreachable() { return {Case::daemonUnreachable, {}}; }
    static DaemonError unsupported() { return {Case::unsupported, {}}; }

    Case errorCase() const noexcept { return case_; }
    // The project identifier of `unknownRepo`; empty otherwise.
    const std::string& repoID() const noexcept { return repoID_; }
    static const char* caseName(Case c) noexcept;

    friend bool operator==(const DaemonError& a, const DaemonError& b) {
        return a.case_ == b.case_ && a.repoID_ == b.repoID_;
    }

private:
    DaemonError(Case c, std::string repoID);

    Case case_;
    std::string repoID_;
};

}  // namespace orvel::sync_model
