#pragma once

#include <stdexcept>

namespace orvel::trusted_core::protected_file_operations {

// The refusal of a store step whose code is not written yet.
[[noreturn]] inline void storeStepNotBuilt(const char* step) {
    throw std::logic_error(std::string("lifecycle store step not built yet: ") + step);
}

}  // namespace orvel::trusted_core::protected_file_operations
