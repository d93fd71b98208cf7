#include <unistd.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"

namespace orvel::trusted_core_service {

// Closes whatever descriptors the object still holds.
TrustedUnifiedAuthorityStore::~TrustedUnifiedAuthorityStore() {
    for (std::int32_t* fd : {&lockFD_, &journalFD_, &rootFD_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace orvel::trusted_core_service
