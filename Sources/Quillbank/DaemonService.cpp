/*
 * Derives the names and paths by which the two agents are addressed; nothing here touches the disk
 * or checks its arguments. The login item's label is the root: the bridge and retired labels
 * append a suffix to it, so changing it renames their property lists and service targets together,
 * while the legacy label stays fixed.
 */
#include "Quillbank/DaemonService.hpp"

#include "OrvelSyncModel/Launch/DaemonLoginItem.hpp"

namespace orvel::quillbank::DaemonService {

const std::string& workerLabel() {
    static const std::string label{sync_model::DaemonLoginItem::label};
    return label;
}

const std::string& bridgeLabel() {
    // Built on the first call, which builds the worker label first if need be, so no start-up
    // order between source files matters.
    static const std::string label = workerLabel() + ".bridge";
    return label;
}

const std::string& transitionalWriterLabel() {
    static const std::string label = workerLabel() + ".worker";
    return label;
}

std::string domainTarget(uid_t uid) { return "gui/" + std::to_string(static_cast<std::uint32_t>(uid)); }

// Domain "gui/501" and label "com.orvel.daemon" give "gui/501/com.orvel.daemon".
std::string serviceTarget(std::string_view domain, std::string_view label) {
    std::string target(domain);
    target += '/';
    target += label;
    return target;
}

std::mutex& agentsLock() {
    static std::mutex lock;
    return lock;
}

void log(DiagnosticSink& sink, std::string_view text) { sink.line(text); }

std::filesystem::path launchAgentsFolder(const std::filesystem::path& home) { return home / "Library/LaunchAgents"; }

std::filesystem::path plistPath(const std::filesystem::path& home, std::string_view label) {
    // Appended as text because replace_extension would take ".daemon" in "com.orvel.daemon" for an
    // extension and drop it.
    return launchAgentsFolder(home) / (std::string(label) + ".plist");
}

std::filesystem::path bridgePlistPath(const std::filesystem::path& home) { return plistPath(home, bridgeLabel()); }

std::filesystem::path workerPlistPath(const std::filesystem::path& home) { return plistPath(home, workerLabel()); }

std::filesystem::path transitionalWriterPlistPath(const std::filesystem::path& home) {
    return plistPath(home, transitionalWriterLabel());
}

std::filesystem::path legacyPlistPath(const std::filesystem::path& home) { return plistPath(home, legacyLabel); }

std::filesystem::path applicationSupportFolder(const std::filesystem::path& home) {
    return home / "Library/Application Support/Quillbank";
}

std::filesystem::path logFolder(const std::filesystem::path& home) { return home / "Library/Logs/Orvel"; }

}  // namespace orvel::quillbank::DaemonService
