#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelSyncModel/Accounts/CoordinatorEnvLine.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

bool isManagedAssignment(const CoordinatorEnvLine& line) {
    return line.isAssignmentOf(CoordinatorEnvFile::urlKey) || line.isAssignmentOf(CoordinatorEnvFile::tokenKey) ||
           line.isAssignmentOf(CoordinatorEnvFile::accountKey);
}

}  // namespace

std::string CoordinatorEnvFile::render(const std::optional<std::string_view>& existing,
                                       const DesktopEnrollCallback& enroll) {
    std::vector<std::string_view> kept;
    if (existing && !existing->empty()) {
        for (const auto line : CoordinatorEnvLine::split(*existing)) {
            if (!isManagedAssignment(CoordinatorEnvLine::classify(line))) kept.push_back(line);
        }
        if (!kept.empty() && kept.back().empty()) kept.pop_back();
    }
    std::string text;
    for (const auto line : kept) {
        text.append(line);
        text += '\n';
    }
    text.append(urlKey).append("=").append(enroll.coordinatorURL.absoluteString()).append("\n");
    text.append(tokenKey).append("=").append(enroll.token).append("\n");
    text.append(accountKey).append("=").append(enroll.accountID).append("\n");
    return text;
}

std::optional<std::string> CoordinatorEnvFile::firstAssignment(std::string_view text, std::string_view key) {
    for (const auto line : CoordinatorEnvLine::split(text)) {
        const auto classified = CoordinatorEnvLine::classify(line);
        if (classified.isAssignmentOf(key)) return std::string(classified.value);
    }
    return std::nullopt;
}

std::optional<std::string> CoordinatorEnvFile::persistedAccountID(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    auto value = firstAssignment(*text, accountKey);
    if (!value || !DesktopEnrollCallback::isValidAccountID(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> CoordinatorEnvFile::readText(const std::filesystem::path& file) {
    // Non-blocking, so a FIFO planted under the name cannot hang the reader;
    // never through a link planted under the name.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        std::string bytes;
        char buffer[16384];
        while (true) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count > 0) {
                bytes.append(buffer, static_cast<std::size_t>(count));
                if (bytes.size() > maxTextBytes) break;
            } else if (count == 0) {
                if (platform::unicode::isValidUtf8(bytes)) text = std::move(bytes);
                break;
            } else if (errno != EINTR) {
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

std::filesystem::path CoordinatorEnvFile::defaultFile(const platform::system::SystemRoots& roots) {
    return roots.inHome(relativePath);
}

}  // namespace orvel::sync_model
