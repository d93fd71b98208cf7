/*
 * Keeps two absolute root folders and resolves written paths against them. Both lookups strip
 * leading separators first, because the `/` operator of std::filesystem drops its left side when
 * the right side is absolute.
 */
#include "Platform/System/SystemRoots.hpp"

#include <stdexcept>

namespace orvel::platform::system {

namespace {

// Strips the leading separators (and a "~/" prefix) so the rest appends below
// a root instead of replacing it.
std::string_view relativePart(std::string_view path) {
    // The prefix goes before the separators, so "~//Library" becomes "Library"; a lone "~" stays
    // as an ordinary name.
    if (path.starts_with("~/")) path.remove_prefix(2);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path;
}

}  // namespace

SystemRoots::SystemRoots(std::filesystem::path home, std::filesystem::path systemRoot)
    : home_(std::move(home)), systemRoot_(std::move(systemRoot)) {
    if (home_.empty() || !home_.is_absolute()) throw std::invalid_argument("home folder must be an absolute path");
    if (systemRoot_.empty() || !systemRoot_.is_absolute())
        throw std::invalid_argument("system root must be an absolute path");
}

SystemRoots SystemRoots::fromEnvironment(const Environment& environment) {
    const auto home = environment.nonEmpty("HOME");
    if (!home) throw std::invalid_argument("HOME is not set");
    return SystemRoots(*home, "/");
}

std::filesystem::path SystemRoots::inHome(std::string_view relative) const {
    const auto rest = relativePart(relative);
    // Appending an empty path would add a trailing separator ("/home/a" becomes "/home/a/"), so an
    // empty rest gives the root unchanged.
    return rest.empty() ? home_ : home_ / std::filesystem::path(rest);
}

std::filesystem::path SystemRoots::inSystem(std::string_view absolute) const {
    const auto rest = relativePart(absolute);
    return rest.empty() ? systemRoot_ : systemRoot_ / std::filesystem::path(rest);
}

}  // namespace orvel::platform::system
