#pragma once

#include <stdexcept>
#include <string>

namespace orvel::quillbank::DaemonService {

// Why a loaded agent pair is not usable. what() is the one-line description.
class LoadedHelperError : public std::runtime_error {
public:
    enum class Case { incompatible, notLoaded, socketUnavailable, deadlineExceeded };

    static LoadedHelperError incompatible(std::string detail);
    static LoadedHelperError notLoaded();
    static LoadedHelperError socketUnavailable();
    static LoadedHelperError deadlineExceeded();

    Case errorCase() const noexcept { return case_; }
    // The detail string of incompatible; "" for the other cases.
    const std::string& detail() const noexcept { return detail_; }
    // The description of a case (with its detail for incompatible).
    static std::string description(Case errorCase, const std::string& detail = {});

    friend bool operator==(const LoadedHelperError& a, const LoadedHelperError& b) {
        return a.case_ == b.case_ && a.detail_ == b.detail_;
    }

private:
    LoadedHelperError(Case errorCase, std::string detail);

    Case case_;
    std::string detail_;
};

}  // namespace orvel::quillbank::DaemonService
