#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "Platform/FileProvider/ActionExtensionContext.hpp"

namespace orvel::platform::file_provider {

// An extension context that keeps every call in order, later ones too, and
// tells an optional observer after each. Used on one thread.
class RecordingActionExtensionContext final : public ActionExtensionContext {
public:
    struct Call {
        enum class Kind { complete, cancel };
        Kind kind;
        // The error of a cancellation.
        std::optional<ExtensionError> error;

        friend bool operator==(const Call&, const Call&) = default;
    };

    explicit RecordingActionExtensionContext(std::function<void(const Call&)> observer = {});

    void completeRequest() override;
    void cancelRequest(const ExtensionError& error) override;

    const std::vector<Call>& calls() const noexcept { return calls_; }
    int completions() const noexcept;
    int cancellations() const noexcept;

private:
    void record(const Call& call);

    std::function<void(const Call&)> observer_;
    std::vector<Call> calls_;
};

}  // namespace orvel::platform::file_provider
