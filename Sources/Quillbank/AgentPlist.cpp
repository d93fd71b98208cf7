/*
 * Converts agent definitions to launchd property lists and back. Writing goes from AgentValues
 * through bridgeDefinition or workerDefinition to renderPlist, which escapes values and lays out
 * the keys in a fixed order, so equal definitions give equal bytes. Reading takes an already
 * parsed property list and is deliberately strict: a key or value outside the form written here
 * ends in an AgentDefinitionError that names the key.
 */
#include "Quillbank/AgentPlist.hpp"

#include "Quillbank/LaunchctlRunner.hpp"

namespace orvel::quillbank::DaemonService {

namespace {

// Copies into a new string while searching the old one, so inserted text is never searched again.
// `from` must not be empty: an empty match would never move `start` forward.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const auto found = text.find(from, start);
        if (found == std::string::npos) break;
        out.append(text, start, found - start);
        out += to;
        start = found + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

std::string boolean(bool value) { return value ? "<true/>" : "<false/>"; }

// Collects indented lines. The line break goes in front of every line but the first, so the
// finished text has no trailing newline.
class Lines {
public:
    void add(int indent, std::string_view text) {
        if (!text_.empty()) text_ += '\n';
        text_.append(static_cast<std::size_t>(indent), ' ');
        text_ += text;
    }
    // Moves the text out, so it is meant to be called once, after the last add().
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// Does no escaping itself; callers pass text that can stand in XML as it is.
std::string stringElement(std::string_view escaped) { return "<string>" + std::string(escaped) + "</string>"; }

}  // namespace

std::string escapePlistText(std::string_view text) {
    std::string out(text);
    // The ampersand must come first, since the later replacements insert ampersands of their own.
    // "a<b&c" becomes "a<b&amp;c" and then "a&lt;b&amp;c"; in the other order the "&lt;" would
    // turn into "&amp;lt;".
    replaceAll(out, "&", "&amp;");
    replaceAll(out, "<", "&lt;");
    replaceAll(out, ">", "&gt;");
    replaceAll(out, "\"", "&quot;");
    replaceAll(out, "'", "&apos;");
    return out;
}

std::string renderPlist(const AgentDefinition& d) {
    Lines lines;
    lines.add(0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
    lines.add(0, R"(<plist version="1.0"><dict>)");
    lines.add(2, "<key>Label</key>" + stringElement(d.label));
    // The program is the only array element, and the reader below insists on exactly one.
    lines.add(2, "<key>ProgramArguments</key><array>" + stringElement(escapePlistText(d.program)) + "</array>");
    if (d.workingDirectory) {
        lines.add(2, "<key>WorkingDirectory</key>" + stringElement(escapePlistText(*d.workingDirectory)));
    }
    // Written even when there are no entries, unlike the working directory and the sockets, which
    // are left out when unset so that reading gives back nullopt.
    lines.add(2, "<key>EnvironmentVariables</key><dict>");
    for (const auto& [key, value] : d.environment) {
        lines.add(4, "<key>" + escapePlistText(key) + "</key>" + stringElement(escapePlistText(value)));
    }
    lines.add(2, "</dict>");
    if (d.socket) {
        lines.add(2, "<key>Sockets</key><dict>");
        lines.add(4, "<key>" + escapePlistText(d.socket->name) + "</key><dict>");
        lines.add(6, "<key>SockPathName</key>" + stringElement(escapePlistText(d.socket->path)));
        // Property list integers are decimal, so mode 0600 has to appear as 384. A literal 600
        // would mean octal 1130.
        lines.add(6, "<key>SockPathMode</key><integer>" + std::to_string(d.socket->mode) + "</integer>");
        lines.add(6, "<key>SockType</key>" + stringElement(escapePlistText(d.socket->type)));
        lines.add(4, "</dict>");
        lines.add(2, "</dict>");
    }
    // Both flags are written even when false, so the file does not depend on what an absent key
    // means.
    lines.add(2, "<key>RunAtLoad</key>" + boolean(d.runAtLoad));
    lines.add(2, "<key>KeepAlive</key>" + boolean(d.keepAlive));
    lines.add(2, "<key>ThrottleInterval</key><integer>" + std::to_string(d.throttleInterval) + "</integer>");
    lines.add(2, "<key>ProcessType</key>" + stringElement(escapePlistText(d.processType)));
    lines.add(2, "<key>StandardOutPath</key>" + stringElement(escapePlistText(d.standardOutPath)));
    lines.add(2, "<key>StandardErrorPath</key>" + stringElement(escapePlistText(d.standardErrorPath)));
    lines.add(0, "</dict></plist>");
    return lines.take();
}

std::string renderBridgePlist(const AgentValues& values) { return renderPlist(bridgeDefinition(values)); }

std::string renderWorkerPlist(const AgentValues& values) { return renderPlist(workerDefinition(values)); }

}  // namespace orvel::quillbank::DaemonService

namespace orvel::quillbank::DaemonService {

namespace {

using platform::property_list::PropertyListValue;
using ErrorCase = AgentDefinitionError::Case;

// Tells an absent key from one that holds another kind of value. The returned reference points
// into `dictionary`, which must outlive its use.
const std::string& requiredString(const PropertyListValue& dictionary, const std::string& key) {
    const auto* value = dictionary.find(key);
    if (!value) throw AgentDefinitionError(ErrorCase::missingKey, key);
    if (!value->string()) throw AgentDefinitionError(ErrorCase::wrongType, key);
    return *value->string();
}

// `key` serves only to name the place in the error.
const PropertyListValue::Dictionary& requiredDictionary(const PropertyListValue& value, const std::string& key) {
    if (!value.dictionary()) throw AgentDefinitionError(ErrorCase::wrongType, key);
    return *value.dictionary();
}

}  // namespace

// Walks the keys in document order and throws at the first one that does not fit, so a result is
// returned only if the whole list was accepted. Required keys are checked after the loop, because
// absence shows only once all keys have been seen.
AgentDefinition agentDefinitionFromPlist(const PropertyListValue& root) {
    if (!root.dictionary()) throw AgentDefinitionError(ErrorCase::notADictionary, "");
    AgentDefinition d;
    // AgentDefinition defaults to true, true and "Background". Those defaults are cleared so that
    // a key absent from the file is not reported as if it had been set.
    d.runAtLoad = false;
    d.keepAlive = false;
    d.processType.clear();
    bool sawProgram = false;
    for (const auto& [key, value] : *root.dictionary()) {
        if (key == "Label") {
            d.label = requiredString(root, key);
            if (!LaunchctlCommand::isLabel(d.label)) throw AgentDefinitionError(ErrorCase::unsupportedValue, key);
        } else if (key == "ProgramArguments") {
            if (!value.array()) throw AgentDefinitionError(ErrorCase::wrongType, key);
            // A list such as a program followed by "-v" has two elements and is refused, since
            // AgentDefinition has no place for arguments. The check also guarantees that front()
            // exists.
            if (value.array()->size() != 1) throw AgentDefinitionError(ErrorCase::unsupportedValue, key);
            const auto* program = value.array()->front().string();
            if (!program) throw AgentDefinitionError(ErrorCase::wrongType, key);
            if (program->empty()) throw AgentDefinitionError(ErrorCase::unsupportedValue, key);
            d.program = *program;
            sawProgram = true;
        } else if (key == "WorkingDirectory") {
            d.workingDirectory = requiredString(root, key);
        } else if (key == "EnvironmentVariables") {
            for (const auto& [name, entry] : requiredDictionary(value, key)) {
                if (!entry.string()) throw AgentDefinitionError(ErrorCase::wrongType, key + "." + name);
                // Entries keep the order of the dictionary. That matters when definitions are
                // compared, because the environment is a vector and its equality depends on order.
                d.environment.emplace_back(name, *entry.string());
            }
        } else if (key == "Sockets") {
            const auto& sockets = requiredDictionary(value, key);
            // Exactly one entry is accepted, as AgentDefinition holds a single socket; an empty
            // dictionary is refused too, which makes front() valid below.
            if (sockets.size() != 1) throw AgentDefinitionError(ErrorCase::unsupportedValue, key);
            const auto& [name, entry] = sockets.front();
            const std::string where = key + "." + name;
            // Unknown names are looked for before the required ones, so a misspelt "SockPathMod"
            // is reported as an unknown key rather than as a missing "SockPathMode".
            for (const auto& [socketKey, socketValue] : requiredDictionary(entry, where)) {
                (void)socketValue;
                if (socketKey != "SockPathName" && socketKey != "SockPathMode" && socketKey != "SockType") {
                    throw AgentDefinitionError(ErrorCase::unknownKey, where + "." + socketKey);
                }
            }
            AgentSocket socket;
            socket.name = name;
            socket.path = requiredString(entry, "SockPathName");
            const auto* mode = entry.find("SockPathMode");
            if (!mode) throw AgentDefinitionError(ErrorCase::missingKey, where + ".SockPathMode");
            if (!mode->integer()) throw AgentDefinitionError(ErrorCase::wrongType, where + ".SockPathMode");
            // Only the nine permission bits are allowed, 0 to 511 in decimal: 384 passes, while
            // 512 is refused.
            if (*mode->integer() < 0 || *mode->integer() > 0777) {
                throw AgentDefinitionError(ErrorCase::unsupportedValue, where + ".SockPathMode");
            }
            socket.mode = *mode->integer();
            socket.type = requiredString(entry, "SockType");
            if (socket.type != "stream") throw AgentDefinitionError(ErrorCase::unsupportedValue, where + ".SockType");
            d.socket = std::move(socket);
        } else if (key == "RunAtLoad" || key == "KeepAlive") {
            if (!value.boolean()) throw AgentDefinitionError(ErrorCase::wrongType, key);
            (key == "RunAtLoad" ? d.runAtLoad : d.keepAlive) = *value.boolean();
        } else if (key == "ThrottleInterval") {
            if (!value.integer()) throw AgentDefinitionError(ErrorCase::wrongType, key);
            // Both ends are allowed, from 0 to 86400 seconds, which is one day.
            if (*value.integer() < 0 || *value.integer() > 86'400) {
                throw AgentDefinitionError(ErrorCase::unsupportedValue, key);
            }
            d.throttleInterval = *value.integer();
        } else if (key == "ProcessType") {
            d.processType = requiredString(root, key);
        } else if (key == "StandardOutPath") {
            d.standardOutPath = requiredString(root, key);
        } else if (key == "StandardErrorPath") {
            d.standardErrorPath = requiredString(root, key);
        } else {
            // An extra key is refused rather than skipped, because the definition could not record
            // it and would look the same as one without it.
            throw AgentDefinitionError(ErrorCase::unknownKey, key);
        }
    }
    // The label has no flag of its own: one that is still empty after the loop counts as missing.
    // Absent output paths, in contrast, are accepted and stay empty.
    if (d.label.empty()) throw AgentDefinitionError(ErrorCase::missingKey, "Label");
    if (!sawProgram) throw AgentDefinitionError(ErrorCase::missingKey, "ProgramArguments");
    // An absent interval reads as 10 seconds, the same value a new AgentDefinition carries.
    if (!root.find("ThrottleInterval")) d.throttleInterval = 10;
    return d;
}

}  // namespace orvel::quillbank::DaemonService
