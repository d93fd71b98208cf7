#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <set>
#include <string_view>

#include "Platform/Files/DurableFolders.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::file_provider::fuse {

namespace {

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Removes the pending copies "<file>.new-<pid>" that writers killed before
// their rename left in `folder`: a pending copy is only ever renamed by the
// process that made it, so one whose process is gone is never used again.
// Copies of running processes (and names of any other form) are left alone.
void removeAbandonedPendingCopies(const std::filesystem::path& folder, std::string_view file) {
    const std::string prefix = std::string(file) + ".new-";
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view digits = std::string_view(name).substr(prefix.size());
        long pid = 0;
        const auto [rest, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (parsed != std::errc() || rest != digits.data() + digits.size() || pid <= 0 || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        ::unlink(entry->path().c_str());
    }
}

}  // namespace

DomainRegistryError::DomainRegistryError(Code code, std::string detail)
    : std::runtime_error(std::string(codeText(code)) + (detail.empty() ? "" : ": " + detail)), code_(code) {}

std::string_view DomainRegistryError::codeText(Code code) noexcept {
    switch (code) {
    case Code::unreadable:
        return "the domain registry cannot be read";
    case Code::notWritten:
        return "the domain registry could not be written";
    case Code::invalidDisplayName:
        return "the display name cannot name a folder";
    }
    return "unknown";
}

DomainRegistry::DomainRegistry(std::filesystem::path home, Sync sync)
    : home_(std::move(home)), sync_(sync ? std::move(sync) : Sync(files::fullSync)) {}

std::filesystem::path DomainRegistry::registryPath() const { return home_ / folder / fileName; }

namespace {

// The registry's canonical bytes. Throws json::JsonError when a text is not
// UTF-8.
std::string encodeDomains(const std::vector<FileProviderDomain>& domains) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& domain : domains) {
        nlohmann::json entry = {{"identifier", domain.identifier}, {"displayName", domain.displayName}};
        if (domain.userInfo) {
            entry["userInfo"] = nlohmann::json::object();
            for (const auto& [key, value] : *domain.userInfo) {
                entry["userInfo"][key] = value;
            }
        }
        list.push_back(std::move(entry));
    }
    return json::writeCanonical(nlohmann::json{{"domains", list}});
}

}  // namespace

std::vector<FileProviderDomain> DomainRegistry::load() const {
    const auto path = registryPath();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return {};
        }
        throw DomainRegistryError(DomainRegistryError::Code::unreadable, path.string() + ": " + std::strerror(error));
    }
    std::string text;
    struct stat info{};
    bool readWhole = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (readWhole && static_cast<std::uint64_t>(info.st_size) > maximumBytes) {
        ::close(fd);
        throw DomainRegistryError(DomainRegistryError::Code::unreadable,
                                  path.string() + ": larger than " + std::to_string(maximumBytes) + " bytes");
    }
    // Never more than the bound, even from a file that grows meanwhile.
    char buffer[1 << 16];
    while (readWhole) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            readWhole = false;
            break;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > maximumBytes) {
            ::close(fd);
            throw DomainRegistryError(DomainRegistryError::Code::unreadable,
                                      path.string() + ": larger than " + std::to_string(maximumBytes) + " bytes");
        }
    }
    ::close(fd);
    if (!readWhole) {
        throw DomainRegistryError(DomainRegistryError::Code::unreadable, path.string() + ": not a readable file");
    }
    std::vector<FileProviderDomain> domains;
    try {
        const auto document = json::parseStrict(text);
        const json::JsonView root(document);
        std::set<std::string> seen;
        for (const auto& entry : root.at("domains").elements()) {
            FileProviderDomain domain;
            domain.identifier = entry.string("identifier");
            domain.displayName = entry.string("displayName");
            if (auto info = entry.find("userInfo")) {
                FileProviderDomain::UserInfo values;
                for (const auto& [key, value] : info->members()) {
                    values.emplace(std::string(key), value.asString());
                }
                domain.userInfo = std::move(values);
            }
            if (!seen.insert(domain.identifier).second) {
                entry.fail(json::JsonError::Case::duplicateKey, "identifier " + domain.identifier + " registered twice");
            }
            domains.push_back(std::move(domain));
        }
        // Exactly the bytes this registry writes: nothing else is read.
        if (encodeDomains(domains) != text) {
            throw DomainRegistryError(DomainRegistryError::Code::unreadable,
                                      path.string() + ": not in canonical form, or with keys that are not read");
        }
    } catch (const json::JsonError& error) {
        throw DomainRegistryError(DomainRegistryError::Code::unreadable, error.what());
    }
    return domains;
}

void DomainRegistry::save(const std::vector<FileProviderDomain>& domains) const {
    std::string bytes;
    try {
        bytes = encodeDomains(domains);
    } catch (const json::JsonError& error) {
        throw DomainRegistryError(DomainRegistryError::Code::notWritten, error.what());
    }
    if (bytes.size() > maximumBytes) {
        throw DomainRegistryError(DomainRegistryError::Code::notWritten,
                                  "larger than " + std::to_string(maximumBytes) + " bytes");
    }
    const auto target = registryPath();
    try {
        files::makeDurableFolders(home_, folder, sync_);
    } catch (const std::filesystem::filesystem_error& error) {
        throw DomainRegistryError(DomainRegistryError::Code::notWritten, error.what());
    }
    removeAbandonedPendingCopies(target.parent_path(), fileName);
    const auto temporary = target.parent_path() / (std::string(fileName) + ".new-" + std::to_string(::getpid()));
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        throw DomainRegistryError(DomainRegistryError::Code::notWritten, temporary.string() + ": " + std::strerror(error));
    }
    bool written = false;
    int saved = 0;
    try {
        written = writeAll(fd, bytes) && sync_(fd) == 0;
        saved = errno;
    } catch (...) {
        // A sync call that throws leaves no pending copy either.
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = written ? errno : saved;
        ::unlink(temporary.c_str());
        throw DomainRegistryError(DomainRegistryError::Code::notWritten, target.string() + ": " + std::strerror(error));
    }
    // The new registry is in place and every reader sees it: a folder that
    // cannot be opened or synced now is not reported, since a caller told the
    // write failed would undo a change that stands.
    static_cast<void>(files::syncFolder(target.parent_path(), sync_));
}

void DomainRegistry::add(const FileProviderDomain& domain) const {
    auto domains = load();
    for (auto& existing : domains) {
        if (existing.identifier == domain.identifier) {
            existing = domain;
            save(domains);
            return;
        }
    }
    domains.push_back(domain);
    save(domains);
}

bool DomainRegistry::remove(std::string_view identifier) const {
    auto domains = load();
    const auto before = domains.size();
    std::erase_if(domains, [&](const FileProviderDomain& domain) { return domain.identifier == identifier; });
    if (domains.size() == before) {
        return false;
    }
    save(domains);
    return true;
}

std::filesystem::path DomainRegistry::mountPoint(const FileProviderDomain& domain) const {
    const std::string& name = domain.displayName;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || !unicode::isValidUtf8(name)) {
        throw DomainRegistryError(DomainRegistryError::Code::invalidDisplayName, name);
    }
    return home_ / mountFolder / name;
}

}  // namespace orvel::platform::file_provider::fuse
