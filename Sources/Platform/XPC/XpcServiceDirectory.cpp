#include "Platform/XPC/XpcServiceDirectory.hpp"

#include <stdexcept>
#include <string>

namespace orvel::platform::xpc {

std::filesystem::path XpcServiceDirectory::socketPath(const system::SystemRoots& roots, std::string_view serviceName) {
    if (serviceName.empty() || serviceName == "." || serviceName == ".." ||
        serviceName.find('/') != std::string_view::npos || serviceName.find('\0') != std::string_view::npos ||
        serviceName.size() > 100) {
        throw std::invalid_argument(
            "invalid service name: it must be one plain path component of 1 to 100 bytes without NUL");
    }
    return roots.inSystem(runDirectory) / std::filesystem::path(std::string(serviceName));
}

}  // namespace orvel::platform::xpc
