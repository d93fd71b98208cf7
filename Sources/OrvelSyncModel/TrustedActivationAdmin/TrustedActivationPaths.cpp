#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationPaths.hpp"

#include <cstddef>

namespace orvel::sync_model {

bool isCanonicalActivationPath(std::string_view path) {
    if (!path.starts_with('/')) return false;
    if (path == "/") return false;
    if (path.ends_with('/')) return false;
    if (path.find("//") != std::string_view::npos) return false;
    if (path.size() > 4096) return false;
    std::string_view rest = path.substr(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest = rest.substr(slash + 1);
    }
}

bool isAdmittedActivationRoot(std::string_view root) { return root == "/" || isCanonicalActivationPath(root); }

bool liesUnderActivationRoot(std::string_view path, std::string_view root) {
    if (root == "/") return true;
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace orvel::sync_model
