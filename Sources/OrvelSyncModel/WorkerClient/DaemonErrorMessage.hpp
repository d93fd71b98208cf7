#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// Turns any failure of a worker exchange into one line of user text. Texts
// that name the product read Brand::productName() on every call.
struct DaemonErrorMessage {
    DaemonErrorMessage() = delete;

    // The prefix of the worker's error texts for operations it does not offer.
    static constexpr std::string_view unsupportedPrefix = "unsupported:";

    static std::string describe(const std::exception& error);
    // For a caught exception of any type; one that is no std::exception gives
    // "Unknown error.".
    static std::string describe(const std::exception_ptr& error);
};

// The user text for the worker's own error text.
std::string describeDaemonError(std::string_view text);

}  // namespace orvel::sync_model
