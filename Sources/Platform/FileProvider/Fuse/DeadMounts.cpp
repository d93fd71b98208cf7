#include "Platform/FileProvider/Fuse/DeadMounts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/FileProvider/Fuse/FuseMount.hpp"

namespace orvel::platform::file_provider::fuse {

namespace {

namespace fs = std::filesystem;

// A field of the mount table with its escapes (a backslash and three octal
// digits, for a space, tab, line feed or backslash) undone.
std::string unescaped(std::string_view field) {
    const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(
                static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The folder as the mount table names it: its folder resolved, its own name
// kept (a dead mount cannot be resolved).
fs::path asMounted(const fs::path& mountPoint) {
    fs::path absolute = mountPoint.lexically_normal();
    if (absolute.filename().empty()) absolute = absolute.parent_path();
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
    return error ? absolute : folder / absolute.filename();
}

bool answersNotConnected(const fs::path& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) != 0 && errno == ENOTCONN;
}

}  // namespace

std::size_t driveMountsAt(const fs::path& mountPoint, const fs::path& table) {
    const std::string wanted = asMounted(mountPoint).string();
    std::ifstream lines(table);
    std::size_t count = 0;
    std::string line;
    while (std::getline(lines, line)) {
        // "<id> <parent> <major:minor> <root> <mount point> <options>
        //  [<optional fields>] - <type> <source> <super options>"
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
        if (fields.size() < 7) continue;
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 1 >= fields.size()) continue;
        if (fields[separator + 1] == "fuse.orvel" && unescaped(fields[4]) == wanted) ++count;
    }
    return count;
}

void detachDeadMounts(const fs::path& mountPoint, const DeadMountProbes& given) {
    const auto mountsAt = given.mountsAt ? given.mountsAt : [](const fs::path& at) { return driveMountsAt(at); };
    const auto notConnected = given.notConnected ? given.notConnected : answersNotConnected;
    const auto detach = given.detach ? given.detach : detachMount;
    const auto sleep = given.sleep ? given.sleep : [](std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
    };
    constexpr std::chrono::milliseconds step{50};
    // Bounded, whatever the probes answer.
    for (int round = 0; round < 16; ++round) {
        bool dead = notConnected(mountPoint);
        if (!dead && mountsAt(mountPoint) > 0) {
            for (auto waited = std::chrono::milliseconds(0); !dead && waited < given.rootCacheBound; waited += step) {
                sleep(step);
                dead = notConnected(mountPoint);
            }
        }
        if (!dead || !detach(mountPoint)) return;
    }
}

}  // namespace orvel::platform::file_provider::fuse
