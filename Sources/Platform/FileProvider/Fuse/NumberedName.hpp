#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::platform::file_provider::fuse {

// The n-th name of a series that starts at `name`, at most `longest` bytes:
// `name` itself for n = 1, else the number before the extension
// ("report.txt", "report 2.txt", "report 3.txt"). A name too long loses the
// end of its stem; when the extension leaves the stem no room, the whole
// name is shortened and the number ends it. Never cut inside a UTF-8
// sequence.
std::string numberedName(std::string_view name, int n, std::size_t longest);

}  // namespace orvel::platform::file_provider::fuse
