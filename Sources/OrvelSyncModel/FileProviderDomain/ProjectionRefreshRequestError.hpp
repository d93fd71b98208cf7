#pragma once

#include <stdexcept>
#include <string_view>

namespace orvel::sync_model {

// The error of the projection refresh markers
// (ProjectionRefreshRequest::RequestError). Its text is the case name.
class ProjectionRefreshRequestError : public std::runtime_error {
public:
    enum class Case {
        controlGroupUnavailable,   // no control container when a request is written
        invalidReprojectionToken,  // a token marker that is missing, a directory, not a lowercase
                                   // UUID text, or that holds another token than expected
    };

    explicit ProjectionRefreshRequestError(Case c);
    static ProjectionRefreshRequestError controlGroupUnavailable() {
        return ProjectionRefreshRequestError(Case::controlGroupUnavailable);
    }
    static ProjectionRefreshRequestError invalidReprojectionToken() {
        return ProjectionRefreshRequestError(Case::invalidReprojectionToken);
    }

    Case errorCase() const noexcept { return case_; }
    static std::string_view text(Case c) noexcept;

    friend bool operator==(const ProjectionRefreshRequestError& a, const ProjectionRefreshRequestError& b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace orvel::sync_model
