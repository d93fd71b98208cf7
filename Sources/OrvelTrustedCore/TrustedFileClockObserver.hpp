#pragma once

#include <functional>

namespace orvel::trusted_core {

// What runs just before each reading of the file clock
// (TrustedStoredFileIdentity::fileClockNow), when one is set: a test's hold
// on the moment a proof dates what it reads next, between the identities it
// took and its reads. None is set in a running system; a test sets and
// clears one only while no other thread reads the clock.
class TrustedFileClockObserver {
public:
    using Observer = std::function<void()>;

    // Sets `observer` (an empty one: none) and answers the one it replaces.
    static Observer exchange(Observer observer);
};

}  // namespace orvel::trusted_core
