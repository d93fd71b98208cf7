#include "Platform/CodeSigning/LinuxCodeIdentity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::platform::code_signing {

namespace {

// Closes the descriptor it owns.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<Bytes> hashDescriptor(int fd) {
    crypto::Sha256 hasher;
    std::array<std::uint8_t, 65536> buffer{};
    off_t offset = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hasher.update(crypto::ByteView(buffer.data(), static_cast<std::size_t>(n)));
        offset += n;
    }
    const auto digest = hasher.finalize();
    return Bytes(digest.bytes.begin(), digest.bytes.end());
}

std::optional<std::string> readSmallFile(int fd, std::size_t maximum) {
    std::string text;
    std::array<char, 4096> buffer{};
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        if (text.size() > maximum) return std::nullopt;
    }
}

}  // namespace

LinuxCodeIdentity::LinuxCodeIdentity() : LinuxCodeIdentity(Options{}) {}

LinuxCodeIdentity::LinuxCodeIdentity(Options options) : options_(std::move(options)) {}

std::optional<std::uint64_t> LinuxCodeIdentity::parseStartTime(std::string_view stat) {
    // Fields after the command name, which is in parentheses and may hold
    // spaces or parentheses itself: the last ')' ends it. The start time is
    // field 22, the 20th after the name.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::istringstream rest{std::string(stat.substr(close + 1))};
    std::string field;
    for (int i = 0; i < 20; ++i) {
        if (!(rest >> field)) return std::nullopt;
    }
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 19) {
        return std::nullopt;
    }
    return std::stoull(field);
}

std::optional<std::uint64_t> LinuxCodeIdentity::startTime(std::int32_t pid) const {
    std::ifstream stat(options_.procRoot / std::to_string(pid) / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return std::nullopt;
    return parseStartTime(line);
}

std::optional<Bytes> LinuxCodeIdentity::executableHash(std::int32_t pid, std::uint64_t start, int fd) {
    const auto identity = xpc::XpcPeerProcess::imageIdentityOfDescriptor(fd);
    if (!identity) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : remembered_) {
            if (entry.processIdentifier == pid && entry.startTime == start && entry.executable == *identity) {
                return entry.hash;
            }
        }
    }
    if (options_.hashObserver) options_.hashObserver();
    auto hash = hashDescriptor(fd);
    if (!hash) return std::nullopt;
    // Kept only if the file did not change while it was read.
    if (xpc::XpcPeerProcess::imageIdentityOfDescriptor(fd) != identity) return hash;
    std::lock_guard lock(mutex_);
    std::erase_if(remembered_, [&](const RememberedHash& entry) {
        return entry.processIdentifier == pid && entry.startTime == start;
    });
    if (options_.maximumRememberedProcesses == 0) return hash;
    while (remembered_.size() >= options_.maximumRememberedProcesses) remembered_.pop_front();
    remembered_.push_back(RememberedHash{pid, start, *identity, *hash});
    return hash;
}

std::optional<CodeHandle> LinuxCodeIdentity::codeForProcess(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto before = startTime(pid);
    if (!before) return std::nullopt;
    Descriptor fd(::open((options_.procRoot / std::to_string(pid) / "exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    const auto hash = executableHash(pid, *before, fd.get());
    const auto after = startTime(pid);
    if (!hash || !after || *after != *before) return std::nullopt;
    return CodeHandle{pid, *before, *hash};
}

std::optional<CodeHandle> LinuxCodeIdentity::codeForMessage(const xpc::XpcConnectionFacts& connection,
                                                            const xpc::XpcDictionary&) {
    auto code = codeForProcess(connection.processIdentifier);
    // A connection that recorded its peer's start time speaks for that
    // process only: a later holder of the pid is not it.
    if (code && connection.processStartTime != 0 && code->startTime != connection.processStartTime) return std::nullopt;
    return code;
}

std::optional<CodeHandle> LinuxCodeIdentity::codeForSelf() {
    const std::int32_t pid =
        options_.selfProcessIdentifier > 0 ? options_.selfProcessIdentifier : static_cast<std::int32_t>(::getpid());
    return codeForProcess(pid);
}

std::optional<std::filesystem::path> LinuxCodeIdentity::executable(const CodeHandle& code) const {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(options_.procRoot / std::to_string(code.processIdentifier) / "exe",
                                                      error);
    if (error || startTime(code.processIdentifier) != code.startTime) return std::nullopt;
    return target;
}

std::optional<LinuxCodeIdentity::Manifest> LinuxCodeIdentity::manifest(const CodeHandle& code) const {
    const auto exe = executable(code);
    if (!exe) return std::nullopt;
    const std::filesystem::path path = exe->string() + ".identity.json";
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != options_.requiredManifestOwner ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    const auto text = readSmallFile(fd.get(), options_.maximumManifestBytes);
    if (!text) return std::nullopt;
    try {
        const json::Json document = json::parseStrict(*text);
        const json::JsonView view(document);
        Manifest m{view.string("identifier"), view.string("teamIdentifier"), view.string("bundleVersion")};
        const std::string codeHash = view.string("codeHash");
        std::string expected;
        static constexpr char digits[] = "0123456789abcdef";
        for (std::uint8_t byte : code.codeHash) {
            expected += digits[byte >> 4];
            expected += digits[byte & 0xf];
        }
        if (codeHash != expected || m.identifier.empty()) return std::nullopt;
        return m;
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

bool LinuxCodeIdentity::checkValidity(const CodeHandle& code, std::string_view requirementText) {
    const auto requirement = CodeRequirement::parse(requirementText);
    if (!requirement) return false;
    // The executable must still be the one that was hashed.
    const auto current = codeForProcess(code.processIdentifier);
    if (!current || !(*current == code)) return false;
    const auto m = manifest(code);
    if (!m) return false;
    return requirement->isSatisfiedBy(RequirementSubject{true, true, m->teamIdentifier, m->identifier, m->bundleVersion});
}

std::optional<SigningInformation> LinuxCodeIdentity::signingInformation(const CodeHandle& code) {
    const auto m = manifest(code);
    if (!m) return std::nullopt;
    return SigningInformation{m->teamIdentifier, m->identifier, code.codeHash, 0};
}

}  // namespace orvel::platform::code_signing
