/*
 * Fetches one small attribute file below an already open directory and turns its text into a typed
 * value. The two halves meet only in the text: read returns the raw bytes with their line feed,
 * and the caller hands them to the parser for that attribute. Nothing from read means the entry is
 * absent, while an empty text means something unfit stood there, so callers have to keep the two
 * apart. The parsers hold no state and report a bad form by returning nothing.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationSysfsAttributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {

namespace {

// Decimal digits with no leading zero (a lone "0" aside), at most `maximum`.
std::optional<std::uint64_t> sysfsDecimal(std::string_view digits, std::uint64_t maximum) noexcept {
    // The empty case also covers a missing half of a device number: ":3" and "8:" both end up
    // here.
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value never wraps. With maximum 4294967295 and value
        // 429496729, digit 5 gives the limit 429496729 and passes, while digit 6 gives 429496728
        // and is refused. This needs a maximum of at least 9, or the subtraction itself would
        // wrap.
        if (value > (maximum - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The text before the one final line feed, or nothing.
std::optional<std::string_view> sysfsLine(std::string_view text) noexcept {
    // The empty test must precede back(), which is undefined on an empty view. A lone line feed
    // passes and yields an empty line, which the parsers then refuse.
    if (text.empty() || text.size() > TrustedActivationSysfsAttributes::maximumAttributeBytes || text.back() != '\n')
        return std::nullopt;
    return text.substr(0, text.size() - 1);
}

// Owns one descriptor and closes it on scope exit, including when a lookup failure throws. Copying
// is deleted because two owners would close the same number twice.
class SysfsDescriptor {
public:
    explicit SysfsDescriptor(int fd) noexcept : fd_(fd) {}
    SysfsDescriptor(const SysfsDescriptor&) = delete;
    SysfsDescriptor& operator=(const SysfsDescriptor&) = delete;
    ~SysfsDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

[[noreturn]] void sysfsLookupFailed() { throw TrustedActivationAdminError::commandFailed("IOMedia lookup failed"); }

}  // namespace

std::optional<bool> TrustedActivationSysfsAttributes::readOnly(std::string_view text) noexcept {
    if (text == "0\n") return false;
    if (text == "1\n") return true;
    return std::nullopt;
}

std::optional<std::uint64_t> TrustedActivationSysfsAttributes::sectorCount(std::string_view text) noexcept {
    const auto line = sysfsLine(text);
    if (!line) return std::nullopt;
    return sysfsDecimal(*line, std::numeric_limits<std::uint64_t>::max());
}

std::optional<TrustedActivationIdentityDigests::DeviceNumbers> TrustedActivationSysfsAttributes::deviceNumbers(
    std::string_view text) noexcept {
    const auto line = sysfsLine(text);
    if (!line) return std::nullopt;
    const std::size_t colon = line->find(':');
    // Only the first colon splits. In "8:0:1" the minor part becomes "0:1", which fails the digit
    // test.
    if (colon == std::string_view::npos) return std::nullopt;
    const auto major = sysfsDecimal(line->substr(0, colon), std::numeric_limits<std::uint32_t>::max());
    const auto minor = sysfsDecimal(line->substr(colon + 1), std::numeric_limits<std::uint32_t>::max());
    if (!major || !minor) return std::nullopt;
    return TrustedActivationIdentityDigests::DeviceNumbers{static_cast<std::uint32_t>(*major),
                                                           static_cast<std::uint32_t>(*minor)};
}

std::optional<std::string> TrustedActivationSysfsAttributes::backingFile(std::string_view text) {
    const auto line = sysfsLine(text);
    if (!line || !line->starts_with('/') || line->find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(*line);
}

std::optional<std::string> TrustedActivationSysfsAttributes::read(int directory, std::string_view relativePath) {
    // Walk the directories on the way one at a time, never through a link.
    std::optional<SysfsDescriptor> walked;
    // Starts as the caller's descriptor, which is borrowed and never closed here; only the ones
    // opened on the way belong to walked.
    int parent = directory;
    std::string_view rest = relativePath;
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        const std::string component(rest.substr(0, slash));
        // O_NOFOLLOW guards just the last component of a path, so each directory gets its own
        // openat call.
        const int next = ::openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOENT) return std::nullopt;
            // The kernel may report a link as either error when a directory is demanded, so both
            // give the empty text.
            if (errno == ENOTDIR || errno == ELOOP) return std::string();
            sysfsLookupFailed();
        }
        // Closes the previous directory, so it has to come after the openat that used that
        // directory as parent.
        walked.emplace(next);
        parent = next;
        rest = rest.substr(slash + 1);
    }

    const std::string name(rest);
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the regular-file
    // test then turns it away.
    const SysfsDescriptor file(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) return std::string();
        sysfsLookupFailed();
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) sysfsLookupFailed();
    if (!S_ISREG(status.st_mode)) return std::string();

    // One byte beyond the limit tells a full attribute from an overlong one: 4096 bytes read are
    // accepted, 4097 are not.
    std::string text(maximumAttributeBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            sysfsLookupFailed();
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > maximumAttributeBytes) return std::string();
    text.resize(filled);
    return text;
}

}  // namespace orvel::sync_model
