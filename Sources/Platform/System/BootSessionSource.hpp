#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace orvel::platform::system {

// Where the identifier of the current boot session comes from: a text that
// changes at every restart of the machine.
class BootSessionSource {
public:
    virtual ~BootSessionSource() = default;
    // The raw identifier (up to its first NUL, white space and line ends
    // trimmed), or none when it cannot be read or is empty. Never throws.
    virtual std::optional<std::string> read() const = 0;
};

// The kernel's boot identifier, /proc/sys/kernel/random/boot_id (a lowercase
// UUID text and a line end). The file is injectable for tests.
class KernelBootSessionSource final : public BootSessionSource {
public:
    static constexpr const char* defaultFile = "/proc/sys/kernel/random/boot_id";
    // Longest identifier text accepted; a longer file reads as none.
    static constexpr std::size_t maximumBytes = 256;

    explicit KernelBootSessionSource(std::filesystem::path file = defaultFile) : file_(std::move(file)) {}
    std::optional<std::string> read() const override;

private:
    std::filesystem::path file_;
};

// A boot session that tests set and change ("restart") at will; none makes the
// read fail.
class FixedBootSessionSource final : public BootSessionSource {
public:
    explicit FixedBootSessionSource(std::optional<std::string> identifier) : identifier_(std::move(identifier)) {}
    std::optional<std::string> read() const override;
    void set(std::optional<std::string> identifier);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> identifier_;
};

// What a source hands out: the bytes up to the first NUL with white space and
// line ends trimmed from both ends; none when nothing remains.
std::optional<std::string> normalizedBootSessionText(const std::string& raw);

}  // namespace orvel::platform::system
