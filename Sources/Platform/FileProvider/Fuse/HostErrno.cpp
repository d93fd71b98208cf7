/*
 * Maps an extension's error to an errno by domain first, then by code, and for cannotSynchronize
 * by how its description starts; whatever matches no case becomes EIO.
 */
#include "Platform/FileProvider/Fuse/HostErrno.hpp"

#include <cerrno>
#include <string_view>

namespace orvel::platform::file_provider::fuse {

namespace {

bool refusesName(const ExtensionError& error) {
    // Without a description there is no prefix to compare, so cannotSynchronize then gives EIO.
    if (!error.localizedDescription()) {
        return false;
    }
    const std::string_view text = *error.localizedDescription();
    return text.starts_with(excludedNameRefusal) || text.starts_with(reservedContainerRefusal);
}

}  // namespace

int hostErrno(const ExtensionError& error) noexcept {
    if (error.domain() != ExtensionError::fileProviderDomain) {
        return EIO;
    }
    switch (error.code()) {
    case ExtensionError::Code::noSuchItem:
        return ENOENT;
    case ExtensionError::Code::cannotSynchronize:
        return refusesName(error) ? EPERM : EIO;
    default:
        return EIO;
    }
}

}  // namespace orvel::platform::file_provider::fuse
