#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/LoadedHelperError.hpp"

// The application's two per-user agents, the socket bridge and the worker:
// their labels, launchd names, files and the lock that serialises every
// change to them.
namespace orvel::quillbank::DaemonService {

// Label of the worker agent: the daemon login item's label.
const std::string& workerLabel();
// The worker label followed by ".bridge".
const std::string& bridgeLabel();
// The worker label followed by ".worker": a retired label, only ever detected
// and removed, never written.
const std::string& transitionalWriterLabel();
// An earlier installation's agent; disabled and unloaded, its file kept.
inline constexpr std::string_view legacyLabel = "com.orvel.daemon";

// "gui/" + the user id in decimal.
std::string domainTarget(uid_t uid);
// The domain, "/" and the label.
std::string serviceTarget(std::string_view domain, std::string_view label);

// The one process-wide lock (not recursive) held for the whole of every agent
// installation, adoption, admission, reboot staging and worker quiescence.
std::mutex& agentsLock();

// Writes one agent log line: "orvel: " + text + "\n" in one write.
void log(DiagnosticSink& sink, std::string_view text);

// Files below the home folder.
// home + "Library/LaunchAgents".
std::filesystem::path launchAgentsFolder(const std::filesystem::path& home);
// The LaunchAgents folder + label + ".plist".
std::filesystem::path plistPath(const std::filesystem::path& home, std::string_view label);
std::filesystem::path bridgePlistPath(const std::filesystem::path& home);
std::filesystem::path workerPlistPath(const std::filesystem::path& home);
std::filesystem::path transitionalWriterPlistPath(const std::filesystem::path& home);
std::filesystem::path legacyPlistPath(const std::filesystem::path& home);
// home + "Library/Application Support/Quillbank".
std::filesystem::path applicationSupportFolder(const std::filesystem::path& home);
// home + "Library/Logs/Orvel", where both agents log.
std::filesystem::path logFolder(const std::filesystem::path& home);

}  // namespace orvel::quillbank::DaemonService
