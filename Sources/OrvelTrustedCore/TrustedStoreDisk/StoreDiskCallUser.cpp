/*
 * Remembers one effective user ID per thread while a scope object lives; outside such a scope,
 * current() asks the system.
 */
#include <unistd.h>

#include "OrvelTrustedCore/TrustedStoreDisk/StoreDiskSupport.hpp"

namespace orvel::trusted_core::store_disk {

namespace {

thread_local const CallEffectiveUser* innermostCallUser = nullptr;

}  // namespace

CallEffectiveUser::CallEffectiveUser() : user_(::geteuid()), enclosing_(innermostCallUser) {
    innermostCallUser = this;
}

// Scopes must end in reverse order on their own thread.
CallEffectiveUser::~CallEffectiveUser() { innermostCallUser = enclosing_; }

uid_t CallEffectiveUser::current() {
    const CallEffectiveUser* innermost = innermostCallUser;
    return innermost != nullptr ? innermost->user_ : ::geteuid();
}

}  // namespace orvel::trusted_core::store_disk
