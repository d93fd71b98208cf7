/*
 * Brings the system's processes up around one private temporary folder, then takes them down and
 * lists whatever they left behind. The constructor makes the folder, start() fills the worker and
 * builds the parts that use it, and shutDown() stops them in the opposite order before looking for
 * mounts, files and processes. The drive and the trusted core are optional: where one cannot run,
 * its reason is kept and its pointer stays null, which the later steps check. Processes count as
 * left over only if start() did not already find them running.
 */
#include "SystemEndToEndTests/EndToEndSystem.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "SystemEndToEndTests/EndToEndProcess.hpp"
#include "SystemEndToEndTests/VirtualDesktop.hpp"

namespace orvel::system_end_to_end {

namespace {

namespace fs = std::filesystem;
using sync_model::testing::TestWorkerProcess;

// Reads to the end of the stream rather than asking for a size, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty text.
std::string systemFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mount points of this process's mount table, unescaped ("\040" is a
// space).
std::vector<fs::path> mountPoints() {
    std::vector<fs::path> points;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field. Splitting at spaces is sound because the kernel
        // escapes any space inside a path.
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        std::string unescaped;
        for (std::size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                // For "\040" the three digits are read as octal, giving 32, a space. The index
                // then moves 3 further and the loop's own step passes the last digit.
                unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                unescaped += point[i];
            }
        }
        points.emplace_back(unescaped);
    }
    return points;
}

bool isBelow(const fs::path& path, const fs::path& folder) {
    // Compares the paths as text only, so a mount that no longer answers is not touched. Below
    // "/t/s", "/t/s/a" gives "a" and passes, while "/t/s2" gives "../s2" and fails, though a plain
    // prefix test would accept it. The folder itself gives "." and counts as below.
    const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

// Names that atomic writers, editors and downloads give the files they mean
// to rename or remove.
bool looksTemporary(const std::string& name) {
    const auto endsWith = [&](std::string_view end) {
        return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    return name.rfind(".tmp", 0) == 0 || name.rfind(".#", 0) == 0 || name.find(".tmp-") != std::string::npos ||
           endsWith(".tmp") || endsWith(".part") || endsWith("~");
}

}  // namespace

// Empty when the parts every case needs can run. The checks go from the desktop to the worker and
// the first failure is the one answered. The drive and the trusted core are left to start(), since
// a system can run without them.
std::string EndToEndSystem::unavailableReason() {
    const VirtualDesktop* desktop = EndToEndProcess::desktop;
    if (desktop == nullptr) return "the desktop was not started";
    if (!desktop->unavailableReason().empty()) return desktop->unavailableReason();
    if (auto reason = test_support::SocketBridgeProcess::unavailableReason(); !reason.empty()) return reason;
    const fs::path worker = TestWorkerProcess::defaultExecutable();
    if (worker.empty() || ::access(worker.c_str(), X_OK) != 0) {
        return "the test worker executable is not built: " + worker.string();
    }
    return {};
}

EndToEndSystem::EndToEndSystem(std::vector<EndToEndProject> projects, std::vector<EndToEndDriveFile> files)
    : projects_(std::move(projects)), files_(std::move(files)) {
    const fs::path base =
        EndToEndProcess::temporaryFolder.empty() ? fs::temp_directory_path() : EndToEndProcess::temporaryFolder;
    std::string pattern = (base / "s.XXXXXX").string();
    // mkdtemp replaces the X's inside the string it is given, so the pattern must be a writable
    // buffer, and afterwards it holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make the system's folder");
    folder_ = pattern;
    for (const fs::path& made : {home(), runtimeFolder(), folder_ / "worker"}) {
        fs::create_directories(made);
        ::chmod(made.c_str(), 0700);
    }
}

EndToEndSystem::~EndToEndSystem() {
    // Covers a case that ended early. The list of leftovers is dropped here, so a case that wants
    // to check it must call shutDown() itself.
    if (!shutDown_) shutDown();
    remove();
}

// The answered reference points into projects_, whose localPath and repoID are set by start().
const EndToEndProject& EndToEndSystem::project(const std::string& name) const {
    for (const auto& project : projects_) {
        if (project.name == name) return project;
    }
    throw std::invalid_argument("no project named " + name);
}

void EndToEndSystem::start() {
    // Taken before anything is launched, so that children already running are not reported as
    // leftovers by shutDown().
    for (const auto& [pid, command] : descendants()) before_.insert(pid);

    TestWorkerProcess::Options worker;
    worker.directory = folder_ / "worker";
    worker_ = std::make_unique<TestWorkerProcess>(worker);
    worker_->start();
    for (auto& project : projects_) {
        const fs::path local = home() / "Projects" / project.name;
        fs::create_directories(local);
        project.localPath = local.string();
        // These two states carry a count and a machine name, which addRepo does not take. Such a
        // project is added as "live" first and then moved to its state; the others get their tag
        // directly.
        const bool counted = project.tag == "behind" || project.tag == "conflict";
        project.repoID = worker_->addRepo(project.localPath, project.name, counted ? "live" : project.tag);
        if (counted) worker_->setState(project.localPath, project.tag, project.count, project.fromMachine);
    }
    std::set<std::string> folders;
    for (const auto& file : files_) {
        // insert() answers true only the first time, so a folder shared by several files is added
        // once, before its first file. Only the last name is used and it is added under "/", so a
        // parent must be one level deep: "/Docs" adds "Docs".
        if (file.parent != "/" && folders.insert(file.parent).second) {
            worker_->addFolder("/", fs::path(file.parent).filename().string());
        }
        worker_->addFile(file.parent, file.name, file.bytes);
    }

    test_support::SocketBridgeProcess::Options bridge;
    bridge.home = home();
    // The path comes from the worker, which therefore has to be made before the bridge.
    bridge.workerSocket = worker_->socketPath();
    bridge_ = std::make_unique<test_support::SocketBridgeProcess>(bridge);

    driveUnavailable_ = file_provider::testing::DriveHostProcess::unavailableReason();
    if (driveUnavailable_.empty()) {
        file_provider::testing::DriveHostProcess::Options drive;
        drive.home = home();
        drive_ = std::make_unique<file_provider::testing::DriveHostProcess>(drive);
    }

    trustedUnavailable_ = test_support::TrustedCoreDeploymentProcess::unavailableReason();
    if (trustedUnavailable_.empty()) {
        trusted_ = std::make_unique<test_support::TrustedCoreDeploymentProcess>();
        trusted_->start();
    }

    tray_ = std::make_unique<TrayApplication>(TrayLaunch{home(), runtimeFolder(), eventsFile()});
}

std::vector<std::string> EndToEndSystem::shutDown() {
    std::vector<std::string> left;
    // Set before any step that could throw, so the destructor does not run a broken shutdown a
    // second time.
    shutDown_ = true;
    if (tray_) {
        if (!tray_->quit()) left.push_back("the tray application did not end after Quit");
        // Only the tray object is released here. The other parts are stopped but kept, so logs()
        // can still read their output afterwards.
        tray_.reset();
    }
    if (trusted_) {
        const auto ending = trusted_->stop();
        // Its unit's stop is SIGTERM, which ends the daemon by the signal's
        // default action (a clean stop to the service manager).
        const bool clean = !ending.timedOut && ((ending.signal && *ending.signal == SIGTERM) ||
                                                (ending.exitStatus && *ending.exitStatus == 0));
        if (!clean) {
            left.push_back("the trusted core did not end on its SIGTERM (status " +
                           (ending.exitStatus ? std::to_string(*ending.exitStatus) : std::string("none")) +
                           ", signal " + (ending.signal ? std::to_string(*ending.signal) : std::string("none")) +
                           (ending.timedOut ? ", killed after its stop's limit)" : ")"));
        }
        for (const auto& line : trusted_->leftovers()) left.push_back("trusted core: " + line);
    }
    if (drive_) {
        if (const int status = drive_->stop(); status != 0) {
            left.push_back("the drive host ended with status " + std::to_string(status));
        }
        for (const auto& line : drive_->leftovers()) left.push_back("drive host: " + line);
    }
    if (bridge_) {
        if (const int status = bridge_->stop(); status != 0) {
            left.push_back("the socket bridge ended with status " + std::to_string(status));
        }
        for (const auto& line : bridge_->leftovers()) left.push_back("socket bridge: " + line);
    }
    if (worker_) {
        const auto status = worker_->stop();
        // A missing status is not reported; only a known status other than 0 is.
        if (status && *status != 0) left.push_back("the worker ended with status " + std::to_string(*status));
        for (const fs::path& socket : {worker_->socketPath(), worker_->controlPath()}) {
            // symlink_status does not follow links, so a dangling link at the socket's path is
            // noticed too.
            if (fs::exists(fs::symlink_status(socket))) left.push_back("worker: socket " + socket.string());
        }
    }

    const fs::path temporary =
        EndToEndProcess::temporaryFolder.empty() ? folder_ : EndToEndProcess::temporaryFolder;
    // Collected before the walk below, which needs the list to know where not to enter. This check
    // covers the whole temporary folder, while the walk stays in this system's own.
    std::vector<fs::path> mounted;
    for (const fs::path& point : mountPoints()) {
        if (isBelow(point, temporary)) {
            left.push_back("mount " + point.string());
            mounted.push_back(point);
        }
    }
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(folder_, fs::directory_options::skip_permission_denied, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        const fs::path path = entry->path();
        if (std::find(mounted.begin(), mounted.end(), path) != mounted.end()) {
            // Never walked into: a mount whose host is gone can hang.
            entry.disable_recursion_pending();
            continue;
        }
        const auto status = entry->symlink_status(error);
        if (error) break;
        if (status.type() == fs::file_type::socket) left.push_back("socket " + path.string());
        if (status.type() == fs::file_type::fifo) left.push_back("fifo " + path.string());
        if (status.type() == fs::file_type::regular && looksTemporary(path.filename().string())) {
            left.push_back("temporary file " + path.string());
        }
    }
    if (error) left.push_back("cannot walk " + folder_.string() + ": " + error.message());

    // The desktop outlives a single system, so its processes are expected to be running still.
    std::set<pid_t> desktop;
    if (EndToEndProcess::desktop != nullptr) {
        for (const pid_t pid : EndToEndProcess::desktop->processes()) desktop.insert(pid);
    }
    for (const auto& [pid, command] : descendants()) {
        if (!before_.contains(pid) && !desktop.contains(pid)) left.push_back("process " + command);
    }
    return left;
}

// Also fits a start() that failed part way, since resetting an empty pointer does nothing. The
// parts go before the folder they work in, and a failure to delete it is ignored.
void EndToEndSystem::remove() {
    tray_.reset();
    trusted_.reset();
    drive_.reset();
    bridge_.reset();
    worker_.reset();
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

std::string EndToEndSystem::logs() const {
    std::string text;
    if (worker_) text += "--- worker:\n" + worker_->standardError();
    if (bridge_) text += "--- socket bridge:\n" + bridge_->log();
    if (drive_) text += "--- drive host:\n" + drive_->log();
    if (trusted_) text += "--- trusted core:\n" + trusted_->daemonOutput();
    return text;
}

// Reads each process's parent from /proc, then gathers everything that leads back to this process,
// grandchildren included. Each pid comes with a printable command.
std::vector<std::pair<pid_t, std::string>> EndToEndSystem::descendants() {
    std::map<pid_t, pid_t> parents;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        // "<pid> (<command>) <state> <ppid> ...": the command may hold ")".
        const std::string stat = systemFileText(entry.path() / "stat");
        const auto close = stat.rfind(')');
        // A process that ended after the directory was listed gives an empty text here and is
        // passed over.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        // A zombie has ended: an orphan handed to this process (its
        // subreaper) that nobody reaps is not left running.
        if (rest >> state >> parent && state != "Z") parents[std::stoi(name)] = parent;
    }
    std::set<pid_t> below = {::getpid()};
    // Repeats until a pass adds nothing, because the map runs in pid order and a child can have a
    // lower pid than its parent. If 10 is a child of 30 and 30 a child of this process, the first
    // pass adds 30 and the second adds 10.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents) {
            if (below.contains(parent) && below.insert(pid).second) grew = true;
        }
    }
    below.erase(::getpid());
    std::vector<std::pair<pid_t, std::string>> found;
    for (const pid_t pid : below) {
        std::string command = systemFileText("/proc/" + std::to_string(pid) + "/cmdline");
        // The kernel separates the arguments with null bytes, which become spaces for the report.
        // When the command line is empty, the short name from comm stands in, in parentheses.
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.empty()) command = "(" + systemFileText("/proc/" + std::to_string(pid) + "/comm") + ")";
        found.emplace_back(pid, std::to_string(pid) + " " + command);
    }
    return found;
}

}  // namespace orvel::system_end_to_end
