#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/AdvisoryLock.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Settings/SettingsStore.hpp"

namespace orvel::platform::settings {

namespace {

namespace fs = std::filesystem;
using files::AdvisoryLock;
using files::PosixError;
using files::UniqueFd;

using Values = std::map<std::string, SettingValue, std::less<>>;

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

std::string errnoText(int code) { return PosixError::name(PosixError::knownOrEio(code)); }

[[noreturn]] void fail(SettingsError::Case c, const fs::path& file, const std::string& what) {
    throw SettingsError(c, file.string() + ": " + what);
}

fs::path folderOf(const fs::path& file) {
    fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

fs::path lockPathOf(const fs::path& file) {
    fs::path lock = file;
    lock += ".lock";
    return lock;
}

// Creates every missing folder of `folder`, each with mode 0700.
void createFolders(const fs::path& file) {
    const fs::path folder = folderOf(file);
    fs::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), kFolderMode) == 0 || errno == EEXIST) continue;
        fail(SettingsError::Case::writeFailed, file, "cannot create folder " + built.string() + " (" + errnoText(errno) + ")");
    }
}

// The lock file beside the settings file, created when missing. Nothing when
// its folder does not exist and `folderMayBeMissing` (a reader of a settings
// file that was never written).
std::optional<UniqueFd> openLock(const fs::path& file, bool folderMayBeMissing) {
    const fs::path lock = lockPathOf(file);
    int fd;
    do {
        fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT && folderMayBeMissing) return std::nullopt;
        fail(SettingsError::Case::lockFailed, file, "cannot open the lock file (" + errnoText(errno) + ")");
    }
    return UniqueFd(fd);
}

AdvisoryLock lockFile(const fs::path& file, int fd, AdvisoryLock::Mode mode) {
    try {
        return AdvisoryLock::acquire(fd, mode);
    } catch (const PosixError& error) {
        fail(SettingsError::Case::lockFailed, file, std::string("cannot lock (") + PosixError::name(error.code()) + ")");
    }
}

SettingValue valueOf(const json::Json& member, const fs::path& file) {
    switch (member.type()) {
        case json::Json::value_t::string:
            return member.get<std::string>();
        case json::Json::value_t::number_integer:
            return member.get<std::int64_t>();
        case json::Json::value_t::number_unsigned: {
            const auto number = member.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(number);
            }
            // An integer beyond the signed range is kept as the nearest double.
            return static_cast<double>(number);
        }
        case json::Json::value_t::number_float:
            return member.get<double>();
        default:
            fail(SettingsError::Case::corrupt, file, "not a JSON object of texts and numbers");
    }
}

Values parseValues(std::string_view text, const fs::path& file) {
    json::Json document;
    try {
        document = json::parseStrict(text);
    } catch (const json::JsonError& error) {
        fail(SettingsError::Case::corrupt, file, std::string("not valid JSON (") + json::JsonError::text(error.errorCase()) + ")");
    }
    if (!document.is_object()) fail(SettingsError::Case::corrupt, file, "not a JSON object of texts and numbers");
    Values values;
    for (const auto& [key, member] : document.items()) values.emplace(key, valueOf(member, file));
    return values;
}

// The file's values; none when there is no file. The caller holds the lock.
Values readValues(const fs::path& file) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        fail(SettingsError::Case::unreadable, file, "cannot open (" + errnoText(errno) + ")");
    }
    UniqueFd owned(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail(SettingsError::Case::unreadable, file, "cannot stat (" + errnoText(errno) + ")");
    if (!S_ISREG(info.st_mode)) fail(SettingsError::Case::unreadable, file, "not a regular file");
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(SettingsError::Case::unreadable, file, "cannot read (" + errnoText(errno) + ")");
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return parseValues(text, file);
}

std::string serialise(const Values& values, const fs::path& file) {
    json::Json document = json::Json::object();
    for (const auto& entry : values) {
        // Named references: clang 14 cannot capture a structured binding.
        const auto& key = entry.first;
        const auto& value = entry.second;
        std::visit(
            [&](const auto& held) {
                using Held = std::decay_t<decltype(held)>;
                if constexpr (std::is_same_v<Held, double>) {
                    if (!std::isfinite(held)) fail(SettingsError::Case::invalidValue, file, "a number that is not finite cannot be stored");
                }
                document[key] = held;
            },
            value);
    }
    try {
        // Doubles keep their fraction mark ("3.0"), so they read back as doubles.
        return document.dump(2) + "\n";
    } catch (const json::Json::type_error&) {
        fail(SettingsError::Case::invalidValue, file, "a key or text that is not UTF-8 cannot be stored");
    }
}

void writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw PosixError::fromErrno();
        }
        written += static_cast<std::size_t>(put);
    }
}

// The name of every temporary file of `file`, followed by a random UUID.
// (Built by appending: GCC 12 at -O3 misreads `"." + string` as an
// overlapping copy.)
std::string temporaryPrefixOf(const fs::path& file) {
    std::string prefix = ".";
    prefix += file.filename().string();
    prefix += ".tmp-";
    return prefix;
}

// Replaces the file with `text`: a temporary file in the same folder, synced,
// renamed over the file, then the folder synced.
void replaceFile(const fs::path& file, const std::string& text) {
    const fs::path folder = folderOf(file);
    UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd.valid()) fail(SettingsError::Case::writeFailed, file, "cannot open its folder (" + errnoText(errno) + ")");
    const std::string name = file.filename().string();
    const std::string temporary = temporaryPrefixOf(file) + files::randomLowercaseUuid();
    UniqueFd out(::openat(folderFd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!out.valid()) fail(SettingsError::Case::writeFailed, file, "cannot create a temporary file (" + errnoText(errno) + ")");
    try {
        // The umask may have taken bits away; the file is the owner's to read and write.
        if (::fchmod(out.get(), kFileMode) != 0) throw PosixError::fromErrno();
        writeAll(out.get(), text);
        if (files::fullSync(out.get()) != 0) throw PosixError::fromErrno();
        if (::close(out.release()) != 0) throw PosixError::fromErrno();
        if (::renameat(folderFd.get(), temporary.c_str(), folderFd.get(), name.c_str()) != 0) throw PosixError::fromErrno();
    } catch (const PosixError& error) {
        out.reset();
        ::unlinkat(folderFd.get(), temporary.c_str(), 0);
        fail(SettingsError::Case::writeFailed, file, std::string("cannot write (") + PosixError::name(error.code()) + ")");
    }
    if (files::fullSync(folderFd.get()) != 0) {
        fail(SettingsError::Case::writeFailed, file, "cannot sync its folder (" + errnoText(errno) + ")");
    }
}

// Removes the temporary files of writers that died before their rename. The
// caller holds the exclusive lock, and every writer makes and renames (or
// removes) its temporary file within that lock, so any one found is stale; it
// may hold values since removed from the settings (a raw key), so it does not
// stay.
void removeStaleTemporaries(const fs::path& file) {
    const std::string prefix = temporaryPrefixOf(file);
    std::error_code error;
    for (fs::directory_iterator entry(folderOf(file), error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            std::error_code ignored;
            fs::remove(entry->path(), ignored);
        }
    }
}

template <typename Change>
void changeFile(const fs::path& file, Change&& change) {
    createFolders(file);
    auto lockFd = openLock(file, false);
    auto held = lockFile(file, lockFd->get(), AdvisoryLock::Mode::exclusive);
    Values values = readValues(file);
    // Only beside a sound file: with a corrupt one nothing here is touched.
    removeStaleTemporaries(file);
    if (!change(values)) return;
    replaceFile(file, serialise(values, file));
}

bool isBadGroupID(std::string_view groupID) {
    if (groupID.empty() || groupID.find_first_not_of('.') == std::string_view::npos) return true;
    return groupID.find('/') != std::string_view::npos || groupID.find('\0') != std::string_view::npos;
}

}  // namespace

JsonFileSettingsStore::JsonFileSettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path JsonFileSettingsStore::fileInContainer(const std::filesystem::path& container,
                                                            std::string_view groupID) {
    if (isBadGroupID(groupID)) {
        throw SettingsError(SettingsError::Case::invalidValue, "not a usable application group id");
    }
    return container / "Library" / "Preferences" / (std::string(groupID) + ".json");
}

std::filesystem::path JsonFileSettingsStore::standardFile(const std::filesystem::path& home,
                                                          std::string_view applicationID) {
    // The same place and the same check as a group's settings, below the home.
    return fileInContainer(home, applicationID);
}

std::optional<SettingValue> JsonFileSettingsStore::value(std::string_view key) const {
    auto lockFd = openLock(file_, true);
    if (!lockFd) return std::nullopt;
    auto held = lockFile(file_, lockFd->get(), AdvisoryLock::Mode::shared);
    Values values = readValues(file_);
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

void JsonFileSettingsStore::set(std::string_view key, SettingValue value) {
    if (const auto* number = std::get_if<double>(&value); number != nullptr && !std::isfinite(*number)) {
        fail(SettingsError::Case::invalidValue, file_, "a number that is not finite cannot be stored");
    }
    changeFile(file_, [&](Values& values) {
        values.insert_or_assign(std::string(key), std::move(value));
        return true;
    });
}

void JsonFileSettingsStore::remove(std::string_view key) {
    changeFile(file_, [&](Values& values) {
        auto found = values.find(key);
        if (found == values.end()) return false;
        values.erase(found);
        return true;
    });
}

}  // namespace orvel::platform::settings
