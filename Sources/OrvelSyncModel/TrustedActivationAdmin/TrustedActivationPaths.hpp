#pragma once

#include <string_view>

namespace orvel::sync_model {

// The path rule shared by every activation probe that touches the file
// system. A canonical activation path begins with "/", is not "/" alone, has
// no trailing or doubled "/", at most 4096 UTF-8 bytes, and no empty, "." or
// ".." component.
bool isCanonicalActivationPath(std::string_view path);
// "/" or a canonical activation path.
bool isAdmittedActivationRoot(std::string_view root);
// True when the root is "/" or the path begins with the root and a "/".
bool liesUnderActivationRoot(std::string_view path, std::string_view root);

}  // namespace orvel::sync_model
