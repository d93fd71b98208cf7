#include "Quillbank/AgentPlist.hpp"

namespace orvel::quillbank::DaemonService {

namespace {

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

class Lines {
public:
    void add(int indent, std::string_view text) {
        if (!text_.empty()) text_ += '\n';
        text_.append(static_cast<std::size_t>(indent), ' ');
        text_ += text;
    }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

std::string stringElement(std::string_view escaped) { return "<string>" + std::string(escaped) + "</string>"; }

}  // namespace

std::string escapePlistText(std::string_view text) {
    std::string out(text);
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
    lines.add(2, "<key>ProgramArguments</key><array>" + stringElement(escapePlistText(d.program)) + "</array>");
    if (d.workingDirectory) {
        lines.add(2, "<key>WorkingDirectory</key>" + stringElement(escapePlistText(*d.workingDirectory)));
    }
    lines.add(2, "<key>EnvironmentVariables</key><dict>");
    for (const auto& [key, value] : d.environment) {
        lines.add(4, "<key>" + escapePlistText(key) + "</key>" + stringElement(escapePlistText(value)));
    }
    lines.add(2, "</dict>");
    if (d.socket) {
        lines.add(2, "<key>Sockets</key><dict>");
        lines.add(4, "<key>" + escapePlistText(d.socket->name) + "</key><dict>");
        lines.add(6, "<key>SockPathName</key>" + stringElement(escapePlistText(d.socket->path)));
        lines.add(6, "<key>SockPathMode</key><integer>" + std::to_string(d.socket->mode) + "</integer>");
        lines.add(6, "<key>SockType</key>" + stringElement(escapePlistText(d.socket->type)));
        lines.add(4, "</dict>");
        lines.add(2, "</dict>");
    }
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
