#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace orvel::platform::settings {

class SettingsError : public std::runtime_error {
public:
    enum class Case {
        unreadable,  // the settings file exists but cannot be read
        corrupt,     // the settings file is not a JSON object of texts and numbers
        writeFailed, // the new file could not be written, synced or renamed
        lockFailed,    // the lock file beside the settings file could not be opened or locked
        invalidValue,  // a key, value or group id the file cannot hold (a non-finite number, text that is not UTF-8)
    };
    SettingsError(Case c, std::string detail);
    Case errorCase() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Case case_;
    std::string detail_;
};

// A value of the shared settings: a text, an integer or a floating-point number.
using SettingValue = std::variant<std::string, std::int64_t, double>;

// Texts and numbers by key, shared by the application and its extensions
// (the application group's settings). Any thread may use one instance.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual std::optional<SettingValue> value(std::string_view key) const = 0;
    virtual void set(std::string_view key, SettingValue value) = 0;
    virtual void remove(std::string_view key) = 0;

    // The value when it is a text; nothing for a number or no value.
    std::optional<std::string> string(std::string_view key) const;
    void setString(std::string_view key, std::string value) { set(key, SettingValue{std::move(value)}); }
    void setInteger(std::string_view key, std::int64_t value) { set(key, SettingValue{value}); }
};

// In-process store for tests and previews. Like the file store it refuses a
// non-finite number with `invalidValue`.
class InMemorySettingsStore final : public SettingsStore {
public:
    std::optional<SettingValue> value(std::string_view key) const override;
    void set(std::string_view key, SettingValue value) override;
    void remove(std::string_view key) override;

private:
    mutable std::mutex lock_;
    std::map<std::string, SettingValue, std::less<>> values_;
};

// The shared settings as one JSON object in a file of the app-group
// container. Every change re-reads the file under an exclusive flock of a
// lock file beside it, then replaces it atomically (temporary file, fsync,
// rename, directory fsync; mode 0600), so concurrent writers in several
// processes never lose each other's keys and a reader never sees a torn
// file. A corrupt file is never overwritten: changes fail with `corrupt`.
// A writer that died before its rename leaves the file as it was; the next
// change removes the temporary file it left.
class JsonFileSettingsStore final : public SettingsStore {
public:
    explicit JsonFileSettingsStore(std::filesystem::path file);
    // <container>/Library/Preferences/<groupID>.json. A group id that is
    // empty, all dots or holds "/" or NUL throws `invalidValue`.
    static std::filesystem::path fileInContainer(const std::filesystem::path& container, std::string_view groupID);
    // An application's own settings (its standard user defaults):
    // <home>/Library/Preferences/<applicationID>.json: `fileInContainer` with
    // the home as the container.
    static std::filesystem::path standardFile(const std::filesystem::path& home, std::string_view applicationID);

    const std::filesystem::path& file() const noexcept { return file_; }
    std::optional<SettingValue> value(std::string_view key) const override;
    void set(std::string_view key, SettingValue value) override;
    void remove(std::string_view key) override;

private:
    std::filesystem::path file_;
};

}  // namespace orvel::platform::settings
