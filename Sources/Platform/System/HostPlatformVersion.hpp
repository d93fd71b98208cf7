#pragma once

#include <compare>
#include <filesystem>
#include <string>

namespace orvel::platform::system {

// A platform release number, compared part by part.
struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;

    // "15.4.0".
    std::string text() const;

    friend auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

// The release of the platform the application runs on, as the callers that
// gate features on it ask for it. On Linux the features so gated need a
// service manager: systemd as the init counts as release 15.4.0, anything
// else as 0.0.0. Every caller that asks for the host version takes this one
// probe, injected.
class HostPlatformVersion {
public:
    static constexpr OperatingSystemVersion serviceManagerRelease{15, 4, 0};

    virtual ~HostPlatformVersion() = default;
    // Never throws.
    virtual OperatingSystemVersion current() const = 0;

    bool isAtLeast(const OperatingSystemVersion& version) const { return current() >= version; }
};

// 15.4.0 when "run/systemd/system" exists below `root` (the system root, "/"
// in production): the marker systemd leaves when it is the init. Looked at
// afresh on every call.
class SystemdHostPlatformVersion final : public HostPlatformVersion {
public:
    explicit SystemdHostPlatformVersion(std::filesystem::path root = "/") : root_(std::move(root)) {}
    OperatingSystemVersion current() const override;

private:
    std::filesystem::path root_;
};

// A fixed answer (tests).
class FixedHostPlatformVersion final : public HostPlatformVersion {
public:
    explicit FixedHostPlatformVersion(OperatingSystemVersion version) : version_(version) {}
    OperatingSystemVersion current() const override { return version_; }

private:
    OperatingSystemVersion version_;
};

}  // namespace orvel::platform::system
