#pragma once

// The completion call shared by the store's source files (never by its
// callers).

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

namespace orvel::orvel_menu_bar::store_completion {

// Calls `done` when one was given.
inline void finish(const SyncStore::Completion& done) {
    if (done) done();
}

}  // namespace orvel::orvel_menu_bar::store_completion
