#include "Platform/System/BootSessionSource.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace orvel::platform::system {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> normalizedBootSessionText(const std::string& raw) {
    std::string text = raw.substr(0, raw.find('\0'));
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    if (begin == end) {
        return std::nullopt;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::string> KernelBootSessionSource::read() const {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[maximumBytes + 1];
    bool failed = false;
    while (bytes.size() <= maximumBytes) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed = true;
            break;
        }
        if (count == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (failed || bytes.size() > maximumBytes) {
        return std::nullopt;
    }
    return normalizedBootSessionText(bytes);
}

std::optional<std::string> FixedBootSessionSource::read() const {
    std::lock_guard lock(mutex_);
    if (!identifier_) {
        return std::nullopt;
    }
    return normalizedBootSessionText(*identifier_);
}

void FixedBootSessionSource::set(std::optional<std::string> identifier) {
    std::lock_guard lock(mutex_);
    identifier_ = std::move(identifier);
}

}  // namespace orvel::platform::system
