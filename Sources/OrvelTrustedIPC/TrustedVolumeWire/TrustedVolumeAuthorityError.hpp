#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// The closed set of failures of the volume authority. The text of a case is
// its keyed-form key and its message.
class TrustedVolumeAuthorityError : public std::runtime_error {
public:
    enum class Case {
        unavailable,
        unauthenticated,
        permissionDenied,
        noEntry,
        alreadyExists,
        notDirectory,
        isDirectory,
        directoryNotEmpty,
        invalidArgument,
        fileTooLarge,
        nameTooLong,
        noSpace,
        readOnly,
        busy,
        staleLease,
        revoked,
        badFileDescriptor,
        invalidDirectoryCookie,
        integrityFailure,
        unsupported,
        ioFailure,
    };
    static constexpr std::size_t caseCount = 21;
    static constexpr std::string_view wrongKeyCountDescription = "Invalid number of keys found, expected one.";

    explicit TrustedVolumeAuthorityError(Case c);

    Case errorCase() const noexcept { return case_; }
    static std::string_view text(Case c) noexcept;
    static std::optional<Case> fromText(std::string_view text) noexcept;

    // Keyed form: an object with exactly one member, named by the case's
    // text, holding an empty object ({"busy":{}}).
    nlohmann::json toJson() const;
    // Members that name no case are ignored; exactly one known member must
    // remain (else platform::json::JsonError wrongType with
    // wrongKeyCountDescription) and its value must be an object, whose own
    // members are ignored.
    static TrustedVolumeAuthorityError fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedVolumeAuthorityError& a, const TrustedVolumeAuthorityError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedVolumeAuthorityError> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedVolumeAuthorityError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.errorCase()));
    }
};
