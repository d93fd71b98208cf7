#pragma once

// A nested type of TrustedUnifiedAuthorityStore, defined after the class:
// TrustedUnifiedAuthorityStore.hpp includes this file at its end; include
// that header instead.

namespace orvel::trusted_core_service {

// One file reserved for publication: created under `temporaryName`,
// preallocated and sized to `bytes`, synced, still open. Releasing it
// closes `fd` when it is still open; nothing is removed.
class TrustedUnifiedAuthorityStore::PreparedWrite {
public:
    PreparedWrite(std::int32_t directoryFD, std::string temporaryName, std::string finalName, std::string bytes,
                  std::int32_t fd)
        : directoryFD(directoryFD),
          temporaryName(std::move(temporaryName)),
          finalName(std::move(finalName)),
          bytes(std::move(bytes)),
          fd(fd) {}
    PreparedWrite(const PreparedWrite&) = delete;
    PreparedWrite& operator=(const PreparedWrite&) = delete;
    ~PreparedWrite();

    const std::int32_t directoryFD;
    const std::string temporaryName;
    const std::string finalName;
    const std::string bytes;
    std::int32_t fd;  // -1 once written and closed
};

}  // namespace orvel::trusted_core_service
