/*
 * Turns an agent definition into systemd unit texts, escapes and unescapes the values in them, and
 * links a unit into its target's ".wants" folder. Rendering only builds strings and touches no
 * file. The wantedBy it returns with each unit is what the enabling step later reads to choose the
 * folder. Each value passes a check or an escaping function before it is written, because the text
 * builder itself adds none.
 */
#include "Quillbank/UserUnits.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Unicode/Unicode.hpp"
#include "Quillbank/LaunchctlRunner.hpp"

namespace orvel::quillbank::UserUnits {

namespace {

using Case = UserUnitError::Case;

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and be
// taken for control characters. Tabs are refused too.
void checkText(std::string_view value, std::string_view setting) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) throw UserUnitError(Case::controlCharacter, std::string(setting));
    }
    if (!platform::unicode::isValidUtf8(value)) throw UserUnitError(Case::invalidEncoding, std::string(setting));
}

// The escaping runs first, so a control character or bad encoding is reported as such, even in a
// relative path. An empty value passes the escaping and is refused here.
std::string absolutePath(std::string_view value, std::string_view setting) {
    std::string out = plainValue(value, setting);
    if (value.empty() || value.front() != '/') throw UserUnitError(Case::unrepresentable, std::string(setting));
    return out;
}

// A name the service manager accepts for a passed descriptor: printable
// ASCII without ":", at most 255 characters.
bool isDescriptorName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (const char c : name) {
        if (c <= ' ' || c > '~' || c == ':') return false;
    }
    return true;
}

// Replaces every "%%" by "%"; nullopt when a "%" starts anything else (a
// specifier the service manager would expand).
std::optional<std::string> resolveSpecifiers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size() || text[i + 1] != '%') return std::nullopt;
        out += '%';
        ++i;
    }
    return out;
}

// Collects a unit file's text line by line. Keys and values go in as given, so callers must escape
// them first, and take() moves the text out, so it comes last.
class UnitText {
public:
    void section(std::string_view name) {
        if (sections_++ > 0) text_ += '\n';
        text_ += '[';
        text_ += name;
        text_ += "]\n";
    }
    void set(std::string_view key, std::string_view value) {
        text_ += key;
        text_ += '=';
        text_ += value;
        text_ += '\n';
    }
    void comment(std::string_view text) {
        text_ += "# ";
        text_ += text;
        text_ += '\n';
    }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    int sections_ = 0;
};

// Accepts the permission bits with setuid, setgid and sticky, at most four octal digits, which fit
// the buffer with the terminating zero. Decimal 384 becomes "0600".
std::string modeText(std::int64_t mode, std::string_view setting) {
    if (mode < 0 || mode > 07777) throw UserUnitError(Case::unrepresentable, std::string(setting));
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode));
    return buffer;
}

}  // namespace

std::string serviceName(std::string_view label) { return std::string(label) + ".service"; }

std::string socketName(std::string_view label) { return std::string(label) + ".socket"; }

std::filesystem::path folder(const platform::system::Environment& environment, const std::filesystem::path& home) {
    const auto configured = environment.nonEmpty("XDG_CONFIG_HOME");
    if (configured && configured->front() == '/') return std::filesystem::path(*configured) / "systemd/user";
    return home / ".config/systemd/user";
}

void ensureFolder(const std::filesystem::path& folder, const sync_model::DurableFileManager& files) {
    sync_model::DurableAtomicFile::ensureDirectory(folder, folderMode, files);
}

void enableAtLogin(const std::filesystem::path& folder, const UnitFile& unit,
                   const sync_model::DurableFileManager& files) {
    using platform::files::PosixError;
    if (unit.wantedBy.empty()) return;
    const auto wants = folder / (unit.wantedBy + ".wants");
    ensureFolder(wants, files);
    const auto link = wants / unit.name;
    // A hidden name, which the service manager never reads as a unit; the
    // callers hold the agents lock, so no other writer uses it meanwhile.
    const auto temporary = wants / ("." + unit.name + ".link");
    // Clears a link left by an interrupted run, since symlink fails on an existing name. ENOENT
    // means there was nothing to clear.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw PosixError::fromErrno();
    // Made absolute because a relative target would be resolved against the ".wants" folder, not
    // the current directory.
    const auto target = std::filesystem::absolute(folder / unit.name);
    if (::symlink(target.c_str(), temporary.c_str()) != 0) throw PosixError::fromErrno();
    // rename replaces the old link itself, not the file it points to, and a reader sees either the
    // old link or the new one.
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        // The error is captured before the clean-up, since unlink may change errno.
        const auto failure = PosixError::fromErrno();
        ::unlink(temporary.c_str());
        throw failure;
    }
    sync_model::DurableAtomicFile::synchronize(wants, files);
}

// The value A=50% "x" comes out as "A=50%% \"x\"", outer quotes included.
std::string quoteWord(std::string_view value, std::string_view setting) {
    checkText(value, setting);
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string plainValue(std::string_view value, std::string_view setting) {
    checkText(value, setting);
    // Testing for spaces is enough, as tabs were already refused by checkText.
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ' || value.back() == '\\')) {
        throw UserUnitError(Case::unrepresentable, std::string(setting));
    }
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// Undoes quoteWord: first the doubled "%", then the quotes and backslashes. The size test keeps a
// lone quote from counting as both ends. In "a\" the last quote is escaped, so the inner text ends
// in a backslash and the result is nullopt.
std::optional<std::string> unquoteWord(std::string_view text) {
    auto resolved = resolveSpecifiers(text);
    if (!resolved || resolved->size() < 2 || resolved->front() != '"' || resolved->back() != '"') return std::nullopt;
    const std::string_view inner = std::string_view(*resolved).substr(1, resolved->size() - 2);
    std::string word;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c == '"') return std::nullopt;
        if (c == '\\') {
            if (i + 1 >= inner.size() || (inner[i + 1] != '\\' && inner[i + 1] != '"')) return std::nullopt;
            word += inner[++i];
            continue;
        }
        word += c;
    }
    return word;
}

std::optional<std::string> unescapePlainValue(std::string_view text) { return resolveSpecifiers(text); }

std::vector<UnitFile> render(const AgentDefinition& d) {
    // The label goes unescaped into the comment, the unit names and Description, so it is checked
    // before any text is built.
    if (!LaunchctlCommand::isLabel(d.label)) throw UserUnitError(Case::unrepresentable, "Description");
    std::vector<UnitFile> units;
    const std::string service = serviceName(d.label);
    const std::string generated = "Generated from the agent " + d.label + "; rewritten whenever it is installed.";

    if (d.socket) {
        if (!isDescriptorName(d.socket->name)) throw UserUnitError(Case::unrepresentable, "FileDescriptorName");
        UnitText socket;
        socket.comment(generated);
        socket.section("Unit");
        socket.set("Description", d.label + " listening socket");
        socket.section("Socket");
        if (d.socket->type != "stream") throw UserUnitError(Case::unrepresentable, "ListenStream");
        // A Unix socket's path must fit sun_path with its terminating zero.
        if (d.socket->path.size() >= 108) throw UserUnitError(Case::unrepresentable, "ListenStream");
        // The length was checked on the raw path, since each doubled "%" is read back as one
        // character.
        socket.set("ListenStream", absolutePath(d.socket->path, "ListenStream"));
        socket.set("SocketMode", modeText(d.socket->mode, "SocketMode"));
        socket.set("FileDescriptorName", d.socket->name);
        socket.set("Service", service);
        socket.section("Install");
        socket.set("WantedBy", "sockets.target");
        // The socket is wanted at login whatever runAtLoad says; that flag affects only the
        // service.
        units.push_back({socketName(d.label), socket.take(), "sockets.target"});
    }

    UnitText unit;
    unit.comment(generated);
    unit.section("Unit");
    unit.set("Description", d.label);
    // Requires pulls the socket in but sets no order; After makes the service wait for it.
    if (d.socket) {
        unit.set("Requires", socketName(d.label));
        unit.set("After", socketName(d.label));
    }
    unit.section("Service");
    // Checked on the raw path, before ":" is put in front, so the test for a leading "/" sees the
    // path itself.
    checkText(d.program, "ExecStart");
    if (d.program.empty() || d.program.front() != '/' || d.program.find_first_of("\\\"'") != std::string::npos) {
        throw UserUnitError(Case::unrepresentable, "ExecStart");
    }
    // The prefix goes inside the quotes: /opt/my agent becomes ":/opt/my agent" in double quotes,
    // one word despite the space.
    unit.set("ExecStart", quoteWord(":" + d.program, "ExecStart"));
    if (d.workingDirectory) unit.set("WorkingDirectory", absolutePath(*d.workingDirectory, "WorkingDirectory"));
    for (const auto& [name, value] : d.environment) {
        if (!isEnvironmentName(name)) throw UserUnitError(Case::unrepresentable, "Environment");
        // Name and value are quoted together as one word, so a value with spaces stays one
        // assignment. The name was checked first, so it holds no "=" that would move the split.
        unit.set("Environment", quoteWord(name + "=" + value, "Environment"));
    }
    if (d.socket) unit.set("Sockets", socketName(d.label));
    unit.set("Restart", d.keepAlive ? "always" : "no");
    if (d.throttleInterval < 0) throw UserUnitError(Case::unrepresentable, "RestartSec");
    unit.set("RestartSec", std::to_string(d.throttleInterval));
    if (d.processType == "Background") unit.set("IOSchedulingClass", "idle");
    if (!d.standardOutPath.empty()) {
        // "append:" is added after the check, which needs the path to begin with "/". An empty
        // path leaves the setting out.
        unit.set("StandardOutput", "append:" + absolutePath(d.standardOutPath, "StandardOutput"));
    }
    if (!d.standardErrorPath.empty()) {
        unit.set("StandardError", "append:" + absolutePath(d.standardErrorPath, "StandardError"));
    }
    // Stays empty without runAtLoad; the unit then has no [Install] section and enableAtLogin
    // returns without making a link.
    std::string wantedBy;
    if (d.runAtLoad) {
        wantedBy = "default.target";
        unit.section("Install");
        unit.set("WantedBy", wantedBy);
    }
    units.push_back({service, unit.take(), wantedBy});
    return units;
}

// Compares ASCII ranges directly, so the locale has no influence. The unit-output renderer applies
// the same rule to the names it prints.
bool isEnvironmentName(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace orvel::quillbank::UserUnits
