#pragma once

#include <string>

namespace orvel::sync_model {

// Makes `bytes` well-formed UTF-8, replacing each maximal ill-formed
// subsequence with U+FFFD. Well-formed input is returned as it is, without a
// copy.
std::string repairUtf8(std::string bytes);

}  // namespace orvel::sync_model
