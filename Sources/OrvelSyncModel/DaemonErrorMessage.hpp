#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// Turns any failure of a worker exchange into one line of user text. The
// product name is passed in (the application's display name, or "Orvel"
// when it has none), so these stay pure functions.
struct DaemonErrorMessage {
    DaemonErrorMessage() = delete;

    static constexpr std::string_view defaultProductName = "Orvel";
    // The prefix of the worker's error texts for operations it does not offer.
    static constexpr std::string_view unsupportedPrefix = "unsupported:";

    static std::string describe(const std::exception& error, std::string_view productName = defaultProductName);
    // For a caught exception of any type; one that is no std::exception gives
    // "Unknown error.".
    static std::string describe(const std::exception_ptr& error, std::string_view productName = defaultProductName);
};

// The user text for the worker's own error text.
std::string describeDaemonError(std::string_view text,
                                std::string_view productName = DaemonErrorMessage::defaultProductName);

}  // namespace orvel::sync_model
