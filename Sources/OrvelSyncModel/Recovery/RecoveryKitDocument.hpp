#pragma once

#include <chrono>
#include <string>

namespace orvel::sync_model {

// What the printable recovery kit shows: the title, the account line, the day
// it was made, the recovery phrase and the worker's recovery kit text.
struct RecoveryKitDocument {
    std::string productName;
    std::string account;
    std::chrono::system_clock::time_point date;
    std::string phrase;
    std::string kit;

    bool operator==(const RecoveryKitDocument&) const = default;
};

}  // namespace orvel::sync_model
