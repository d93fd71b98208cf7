/*
 * Reads the credentials file, looks up assignments in its text and composes the text that replaces
 * it. Lookup and rewriting both go through CoordinatorEnvLine's split and classify, so a line that
 * counts as a managed assignment when read is also one that rendering drops. Rendering only
 * returns a string and leaves the disk alone.
 */
#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelSyncModel/Accounts/CoordinatorEnvLine.hpp"
#include "OrvelSyncModel/Accounts/CredentialsFileReadError.hpp"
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
    // These views point into the text behind `existing`, which must stay alive until the loop
    // below has copied them.
    std::vector<std::string_view> kept;
    if (existing && !existing->empty()) {
        for (const auto line : CoordinatorEnvLine::split(*existing)) {
            // Every assignment of a managed key goes, duplicates and "export " forms included, so
            // the fresh lines at the end become the first ones a lookup finds. A commented-out
            // assignment classifies as a comment and stays.
            if (!isManagedAssignment(CoordinatorEnvLine::classify(line))) kept.push_back(line);
        }
        // "A=1\n" splits into "A=1" and ""; without this the LF added to each line below would
        // grow the file by one empty line per rewrite.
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
        // An empty value still counts as found: "KEY=" yields "" and ends the search, even if a
        // later line assigns more.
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

std::optional<std::string> CoordinatorEnvFile::readTextChecked(const std::filesystem::path& file) {
    using Error = CredentialsFileReadError;
    // Non-blocking, so a FIFO planted under the name cannot hang the reader;
    // never through a link planted under the name.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        // With O_NOFOLLOW, open reports a link as the last path component by failing with ELOOP.
        if (errno == ELOOP) throw Error(Error::Case::symbolicLink);
        throw Error(Error::Case::unreadable);
    }
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw Error(Error::Case::unreadable);
    // Asked of the open descriptor, not the path, so the answer concerns the very file being read
    // even if the name is replaced meanwhile.
    if (!S_ISREG(info.st_mode)) throw Error(Error::Case::notRegularFile);
    std::string bytes;
    char buffer[16384];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            bytes.append(buffer, static_cast<std::size_t>(count));
            // The size is read, not trusted from the status: the file may grow.
            if (bytes.size() > maxTextBytes) throw Error(Error::Case::tooLarge);
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            // A read interrupted by a signal (EINTR) skips this throw and is tried again.
            throw Error(Error::Case::unreadable);
        }
    }
    // Checked on the whole text, because a multi-byte character may straddle two reads.
    if (!platform::unicode::isValidUtf8(bytes)) throw Error(Error::Case::invalidUtf8);
    return bytes;
}

std::optional<std::string> CoordinatorEnvFile::readText(const std::filesystem::path& file) {
    try {
        return readTextChecked(file);
    } catch (const CredentialsFileReadError&) {
        return std::nullopt;
    }
}

std::filesystem::path CoordinatorEnvFile::defaultFile(const platform::system::SystemRoots& roots) {
    return roots.inHome(relativePath);
}

}  // namespace orvel::sync_model
