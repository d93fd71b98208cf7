/*
 * Answers the project-related requests of a test worker from an in-memory project list and a fixed
 * demonstration timeline. The constructor routes each name in methods() to reply(), which calls
 * answer() and turns exceptions into error lines. Edits to the project list and the enrolment
 * counter run through change(), which applies the edit, lets the observer see it, then hands the
 * worker a fresh status and publishes it. Two locks take part: changes_ keeps whole edits in order
 * through publication, and mutex_ guards the data for short reads and writes; when both are
 * needed, changes_ is taken first. Timeline, review and search replies are canned. savedProjects()
 * and loadProjects() carry the state across runs.
 */
#include "TestSupport/TestWorkerProjects.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWireKeys.hpp"
#include "OrvelSyncModel/Presentation/MilestoneLineDiff.hpp"
#include "OrvelSyncModel/RepoSettings.hpp"
#include "OrvelSyncModel/SyncActivity.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model::testing {

namespace m = wire::method;
using ProjectsJson = nlohmann::json;

// A refused request: its error text goes back in the reply.
class TestWorkerProjects::Refusal : public std::runtime_error {
public:
    // The text becomes the "error" value unaltered, so the throw site supplies the whole message,
    // including a leading code such as "unknown_repo: ".
    explicit Refusal(const std::string& text) : std::runtime_error(text) {}
};

namespace {

// loadProjects() accepts exactly this string, so changing it makes states saved with the former
// value unreadable.
constexpr std::string_view savedProjectsFormat = "quillbank-test-worker-projects-1";
constexpr std::string_view scopePrefix = "repo://test-worker/";
// The demonstration timeline starts at 2023-11-14 22:13:20 UTC, an hour between milestones.
constexpr std::int64_t timelineStartMs = 1'700'000'000'000;
// Milestone i is stamped timelineStartMs + i * hourMs, so "m3" falls at 1,700,010,800,000.
constexpr std::int64_t hourMs = 3'600'000;

struct TimelineEntry {
    std::string_view snapshotID;
    std::string_view label;
    RecallFidelity fidelity;
    std::string_view changedPath;
    MilestoneChangeStatus change;
};

// The position in this array is part of the data: it sets a milestone's timestamp, its parent in a
// line diff and its page offset. ghost.find also names "m2" and "m3" literally, so reordering or
// renaming entries has to be carried over there.
constexpr TimelineEntry projectsTimeline[] = {
    {"m0", "Imported repo", RecallFidelity::exact, "README.md", MilestoneChangeStatus::added},
    {"m1", "Auth refactor", RecallFidelity::near, "src/auth.ts", MilestoneChangeStatus::modified},
    {"m2", "Payments wiring", RecallFidelity::exact, "src/payments.ts", MilestoneChangeStatus::added},
    {"m3", "Latest snapshot", RecallFidelity::near, "src/payments.ts", MilestoneChangeStatus::deleted},
};

// dump() without an indent yields a single line, and newlines inside strings are escaped, so even
// the multi-line recovery kit stays within one reply line.
std::string projectsOkLine(const ProjectsJson& result) {
    ProjectsJson reply = {{"ok", true}, {"result", result}};
    return reply.dump();
}

std::string projectsErrorLine(const std::string& text) {
    ProjectsJson reply = {{"ok", false}, {"error", text}};
    return reply.dump();
}

std::string trimmedText(std::string_view text) {
    // isspace() is undefined for negative values other than EOF, which a plain char of a UTF-8
    // text can be; hence the cast.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // The copy is made after trimming, so the result does not depend on the caller's buffer.
    // Blank-only input gives an empty string, which the request checks treat as absent.
    return std::string(text);
}

// The text after the last "/", trailing "/" ignored.
std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "/home/u/orvel/" gives "orvel" and a bare "orvel" gives itself. "/" keeps its one character
    // in the loop above and then gives an empty string, which is how add() recognises a path
    // without a name.
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // Taking unsigned char in the lambda keeps tolower() defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Returns a pointer into projectsTimeline itself, not to a copy; the line diff branch subtracts
// the array's start from it to get the index. An unknown ID gives nullptr.
const TimelineEntry* timelineEntry(std::string_view snapshotID) {
    for (const TimelineEntry& entry : projectsTimeline) {
        if (entry.snapshotID == snapshotID) return &entry;
    }
    return nullptr;
}

// Optional fields appear just for the tags that use them: "behind" carries count and fromMachine,
// "conflict" carries count alone, and the others carry the tag alone.
ProjectsJson stateJson(const TestWorkerProjects::Project& project) {
    namespace k = wire::sync_state;
    ProjectsJson state = {{k::tag, project.stateTag}};
    if (project.stateTag == k::tagBehind || project.stateTag == k::tagConflict) state[k::count] = project.count;
    if (project.stateTag == k::tagBehind) state[k::fromMachine] = project.fromMachine;
    return state;
}

// Builds a project's entry for both the status list and the repo.add reply, so the two have the
// same shape. The caller must hold mutex_ when the project lives in projects_.
ProjectsJson repoJson(const TestWorkerProjects::Project& project, std::int64_t activityStartedAtMs) {
    namespace k = wire::repo_status;
    ProjectsJson repo = {{k::repoID, project.repoID},    {k::name, project.name}, {k::localPath, project.localPath},
                         {k::state, stateJson(project)}, {k::pathRestore, true},  {k::lineDiff, true}};
    // A syncing project reports a fixed upload with 1 of 4 files done. Its start time is passed in
    // rather than read from the clock, so repeated status lines for the same state are identical.
    if (project.stateTag == wire::sync_state::tagSyncing) {
        namespace a = wire::activity;
        repo[k::activity] = {{a::direction, rawValue(SyncDirection::up)},
                             {a::phase, rawValue(SyncActivity::Phase::pushing)},
                             {a::files, 4},
                             {a::filesDone, 1},
                             {a::startedAtMs, activityStartedAtMs}};
    }
    return repo;
}

ProjectsJson milestoneJson(const TimelineEntry& entry, std::size_t index) {
    namespace k = wire::milestone;
    namespace c = wire::path_change;
    return {{k::snapshotID, entry.snapshotID},
            {k::label, entry.label},
            {k::timestampMs, timelineStartMs + static_cast<std::int64_t>(index) * hourMs},
            {k::fidelity, rawValue(entry.fidelity)},
            {k::changedPaths, ProjectsJson::array({entry.changedPath})},
            {k::changedPathsTotal, 1},
            {k::changedPathsTruncated, false},
            {k::changes, ProjectsJson::array({{{c::path, entry.changedPath}, {c::status, rawValue(entry.change)}}})}};
}

// One hunk that replaces the second line of a three-line file.
ProjectsJson lineDiffJson(const TimelineEntry& entry, std::size_t index) {
    namespace d = wire::line_diff;
    namespace f = wire::line_diff_file;
    namespace h = wire::line_diff_hunk;
    namespace l = wire::line_diff_line;
    // The string_view is copied to a std::string because the text below is built with operator+.
    const std::string label(entry.label);
    // Numbering follows the side a line exists on: context lines have both numbers, the removed
    // line just an old one, the added line just a new one. Each side therefore counts three lines,
    // matching oldCount and newCount in the hunk, and the single add and remove match the file's
    // added and removed totals.
    ProjectsJson lines = ProjectsJson::array(
        {{{l::kind, rawValue(LineDiffLineKind::context)},
          {l::text, "// " + label},
          {l::oldNumber, 1},
          {l::newNumber, 1}},
         {{l::kind, rawValue(LineDiffLineKind::remove)}, {l::text, "const ready = false;"}, {l::oldNumber, 2}},
         {{l::kind, rawValue(LineDiffLineKind::add)}, {l::text, "const ready = true;"}, {l::newNumber, 2}},
         {{l::kind, rawValue(LineDiffLineKind::context)},
          {l::text, "export { ready };"},
          {l::oldNumber, 3},
          {l::newNumber, 3}}});
    ProjectsJson file = {
        {f::path, entry.changedPath},
        {f::status, rawValue(MilestoneChangeStatus::modified)},
        {f::hunks, ProjectsJson::array(
                       {{{h::oldStart, 1}, {h::oldCount, 3}, {h::newStart, 1}, {h::newCount, 3}, {h::lines, lines}}})},
        {f::hiddenLines, 0},
        {f::truncated, false},
        {f::added, 1},
        {f::removed, 1}};
    ProjectsJson diff = {{d::snapshotID, entry.snapshotID},
                         {d::files, ProjectsJson::array({file})},
                         {d::omittedFiles, 0},
                         {d::truncated, false}};
    // The first milestone has no parent, so the key is left out for "m0"; "m2" names "m1".
    if (index > 0) diff[d::parentSnapshotID] = projectsTimeline[index - 1].snapshotID;
    return diff;
}

// A milestone page offset: decimal digits, anything else reads as 0.
std::size_t pageOffset(const std::optional<std::string>& page) {
    // Nine digits at most keeps the value at or below 999,999,999, so the multiplication below
    // cannot overflow even a 32-bit size_t.
    if (!page || page->empty() || page->size() > 9) return 0;
    std::size_t offset = 0;
    for (char c : *page) {
        // One bad character discards what was read so far: "2x" reads as 0, not 2.
        if (c < '0' || c > '9') return 0;
        offset = offset * 10 + static_cast<std::size_t>(c - '0');
    }
    return offset;
}

}  // namespace

// The routes capture this, so the object must stay alive for as long as worker_ can still dispatch
// a request to it. The empty list is set first so that the status matches projects_ before any
// project is added. startedAtMs_ is taken once and later serves as the start time of every
// reported upload.
TestWorkerProjects::TestWorkerProjects(TestWorker& worker)
    : worker_(worker),
      startedAtMs_(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()) {
    worker_.setReposJSON("[]");
    for (std::string_view method : methods()) {
        worker_.route(std::string(method), [this](std::string_view line) { return reply(line); });
    }
}

// The names here and the branches in answer() have to be kept in step: a name without a branch
// ends in "unknown_method", and a branch without a name gets no route from the constructor. The
// vector is a function-local static, so its initialisation is thread-safe and the returned
// reference stays valid.
const std::vector<std::string_view>& TestWorkerProjects::methods() {
    static const std::vector<std::string_view> all = {
        m::syncPull,         m::repoAdd,       m::repoRemove,     m::repoSettings,    m::timelineMilestones,
        m::timelineLineDiff, m::restoreTo,     m::ghostFind,      m::reviewList,      m::reviewSubmit,
        m::omniSearch,       m::brokerStatus,  m::provisionScope, m::recoveryPrepare, m::recoveryDiscard,
        m::recoverScope,     m::enrollRequest, m::enrollDevice,   m::enrollFinish,    m::activityHistory};
    return all;
}

// The gate for tags from tests and from saved state. A new tag must be added here as well as
// wherever stateJson() and setState() give it a count or a machine.
bool TestWorkerProjects::isStateTag(std::string_view tag) {
    namespace k = wire::sync_state;
    return tag == k::tagLive || tag == k::tagSyncing || tag == k::tagLocal || tag == k::tagOffline ||
           tag == k::tagBehind || tag == k::tagConflict;
}

// An empty function turns observation off. change() copies the observer while it holds mutex_, so
// a change already under way may still call the previous one after this returns.
void TestWorkerProjects::setChangeObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Runs one edit as a unit and returns its value. An edit that throws leaves before the observer
// and the publication, so edits here do their checks before they modify anything. The edit runs
// with mutex_ held and must use the ...Locked helpers rather than methods that lock for
// themselves.
template <class Edit>
auto TestWorkerProjects::change(Edit edit) -> decltype(edit()) {
    // Held until after publish(), so that two concurrent edits cannot publish in the opposite
    // order and leave subscribers with the older status last.
    std::lock_guard serial(changes_);
    std::function<void()> observer;
    std::string status;
    // The inner scope releases mutex_ before the observer runs. Status and observer are captured
    // in the same locked section as the edit, so the status describes exactly this edit's outcome.
    auto result = [&] {
        std::lock_guard lock(mutex_);
        auto value = edit();
        status = statusResultLocked();
        observer = observer_;
        // Returned by value, because a reference into projects_ would be unprotected once mutex_
        // is released.
        return value;
    }();
    // Called before the status goes out, so an observer that saves the state has done so before
    // subscribers or the requester learn of the change. It may call savedProjects(), since mutex_
    // is free, but must not start another change, because changes_ is still held by this thread.
    if (observer) observer();
    // The new list has to be in place before publish() is called.
    worker_.setReposJSON(std::move(status));
    worker_.publish();
    return result;
}

// Requires mutex_ to be held. It gives the project array as text, in the order in which projects
// were added.
std::string TestWorkerProjects::statusResultLocked() const {
    ProjectsJson repos = ProjectsJson::array();
    for (const Project& project : projects_) repos.push_back(repoJson(project, startedAtMs_));
    return repos.dump();
}

// Accepts either a local path or a repoID and returns the first match in list order, or nullptr.
// The pointer goes into projects_, so it is valid just while mutex_ is held and nothing is added
// or removed.
TestWorkerProjects::Project* TestWorkerProjects::findLocked(const std::string& project) {
    for (Project& candidate : projects_) {
        if (candidate.localPath == project || candidate.repoID == project) return &candidate;
    }
    return nullptr;
}

// Appends without looking for an existing project; callers search first. Without a repoID, the
// last path component is used. The new project starts as "live", and the returned reference lasts
// until projects_ next changes size.
TestWorkerProjects::Project& TestWorkerProjects::addLocked(const std::string& localPath, const std::string& name,
                                                           std::optional<std::string> repoID) {
    Project project;
    project.localPath = localPath;
    project.name = name;
    project.repoID = repoID ? std::move(*repoID) : lastComponent(localPath);
    project.stateTag = std::string(wire::sync_state::tagLive);
    projects_.push_back(std::move(project));
    return projects_.back();
}

// Finds by exact path or adds the project, so the encryption requests also work on a folder that
// was not added before. Paths are compared as text: "/a/b" and "/a/b/" are different here.
TestWorkerProjects::Project& TestWorkerProjects::projectOfPathLocked(const std::string& path) {
    for (Project& project : projects_) {
        if (project.localPath == path) return project;
    }
    return addLocked(path, lastComponent(path), std::nullopt);
}

// ---- From the test's side ----

std::string TestWorkerProjects::add(const std::string& localPath, const std::string& name,
                                    const std::string& stateTag) {
    // The second test catches paths such as "/", which would give an empty repoID.
    if (localPath.empty() || lastComponent(localPath).empty()) throw std::invalid_argument("a project needs a path");
    if (!isStateTag(stateTag)) throw std::invalid_argument("unknown state " + stateTag);
    // The search runs inside the edit so that no other change can slip in between the check and
    // the insertion.
    return change([&] {
        const std::string repoID = lastComponent(localPath);
        for (const Project& project : projects_) {
            // Either match is a conflict: with "/x/orvel" present, "/y/orvel" is rejected too,
            // since both would get the ID "orvel".
            if (project.localPath == localPath || project.repoID == repoID) {
                throw std::invalid_argument("a project " + repoID + " at " + project.localPath + " exists");
            }
        }
        Project& made = addLocked(localPath, name, std::nullopt);
        made.stateTag = stateTag;
        // The two tags that report a count start at 1; the others hold 0.
        made.count = stateTag == wire::sync_state::tagBehind || stateTag == wire::sync_state::tagConflict ? 1 : 0;
        return made.repoID;
    });
}

// Arguments are checked before change() begins, and an unknown project makes the edit throw, so a
// failed call publishes nothing.
void TestWorkerProjects::setState(const std::string& project, const std::string& stateTag, std::int64_t count,
                                  const std::string& fromMachine) {
    if (!isStateTag(stateTag)) throw std::invalid_argument("unknown state " + stateTag);
    if (count < 0) throw std::invalid_argument("a negative count");
    change([&] {
        Project* found = findLocked(project);
        if (found == nullptr) throw std::invalid_argument("no project " + project);
        found->stateTag = stateTag;
        // Values the tag does not use are cleared, not kept. Going from "behind" with count 3 to
        // "live" and back to "behind" therefore does not bring back the old machine or count.
        found->count = stateTag == wire::sync_state::tagBehind || stateTag == wire::sync_state::tagConflict ? count : 0;
        found->fromMachine = stateTag == wire::sync_state::tagBehind ? fromMachine : std::string();
        return true;
    });
}

void TestWorkerProjects::remove(const std::string& project) {
    change([&] {
        // Matches by path or by ID, unlike the repo.remove request, which goes by ID alone.
        const auto removed =
            std::erase_if(projects_, [&](const Project& p) { return p.localPath == project || p.repoID == project; });
        if (removed == 0) throw std::invalid_argument("no project " + project);
        return true;
    });
}

// Returns a copy, so the caller can go through it without a lock while changes continue.
std::vector<TestWorkerProjects::Project> TestWorkerProjects::projects() const {
    std::lock_guard lock(mutex_);
    return projects_;
}

// ---- Requests ----

std::string TestWorkerProjects::reply(std::string_view line) {
    // The order of the handlers matters: the std::exception one has to come last, or it would take
    // refusals too and label them "internal: ".
    try {
        return answer(line);
    } catch (const Refusal& refusal) {
        return projectsErrorLine(refusal.what());
    } catch (const DaemonProtocolError& invalid) {
        return projectsErrorLine(std::string("bad_request: ") + invalid.what());
    } catch (const std::exception& unexpected) {
        // Never lets a connection thread die: the client sees the failure.
        return projectsErrorLine(std::string("internal: ") + unexpected.what());
    }
}

// Tries the request types in turn; the first that matches returns the reply. Branches that alter
// projects or the enrolment counter go through change(), while the rest lock mutex_ briefly or
// need no lock.
std::string TestWorkerProjects::answer(std::string_view line) {
    using R = DaemonRequest;
    // A line that cannot be parsed throws DaemonProtocolError, which reply() reports as
    // "bad_request: ".
    const DaemonRequest request = DaemonRequest::parseLine(line);
    // The project a request names; absent when it names none.
    const auto known = [this](const std::optional<std::string>& repo) {
        // The lock ends with this check. That is enough for the branches that call it, because
        // their canned replies read nothing more from the project.
        std::lock_guard lock(mutex_);
        if (repo && findLocked(*repo) == nullptr) throw Refusal("unknown_repo: " + *repo);
    };

    if (auto r = request.as<R::SyncPull>()) {
        return projectsOkLine(change([&] {
            Project* project = findLocked(r->repoID);
            if (project == nullptr) throw Refusal("unknown_repo: " + r->repoID);
            // A conflict is left as it is, count included, and reported back. Any other state
            // becomes "syncing": "behind" with count 3 turns into "syncing" with count 0 and no
            // machine, and stays so until a later edit sets another state.
            if (project->stateTag != wire::sync_state::tagConflict) {
                project->stateTag = std::string(wire::sync_state::tagSyncing);
                project->count = 0;
                project->fromMachine.clear();
            }
            return stateJson(*project);
        }));
    }
    if (auto r = request.as<R::RepoAdd>()) {
        const std::string path = trimmedText(r->path);
        if (path.empty()) throw Refusal("bad_request: repo.add requires a non-empty 'path'");
        return projectsOkLine(change([&] {
            // An ID in the request wins over one derived from the path.
            const std::string repoID = r->repo.value_or(lastComponent(path));
            for (const Project& project : projects_) {
                // Adding an ID that exists is not an error: the existing project is returned
                // unchanged, even if the request gives another path. The status is published again
                // all the same.
                if (project.repoID == repoID) return repoJson(project, startedAtMs_);
            }
            return repoJson(addLocked(path, lastComponent(path), repoID), startedAtMs_);
        }));
    }
    if (auto r = request.as<R::RepoRemove>()) {
        return projectsOkLine(change([&] {
            if (std::erase_if(projects_, [&](const Project& p) { return p.repoID == r->repo; }) == 0) {
                throw Refusal("unknown_repo: " + r->repo);
            }
            return ProjectsJson{{wire::repo_remove::removed, true}, {wire::repo_remove::repoID, r->repo}};
        }));
    }
    if (auto r = request.as<R::RepoSettings>()) {
        // A request that names no project gets the plaintext tier.
        bool encrypted = false;
        if (r->repo) {
            // Does its own lookup instead of calling known(), because the encrypted flag has to be
            // read under the same lock as the search.
            std::lock_guard lock(mutex_);
            const Project* project = findLocked(*r->repo);
            if (project == nullptr) throw Refusal("unknown_repo: " + *r->repo);
            encrypted = project->encrypted;
        }
        namespace k = wire::repo_settings;
        const auto tier =
            encrypted ? RepoSettings::EncryptionTier::ciphertext : RepoSettings::EncryptionTier::plaintext;
        return projectsOkLine(
            {{k::watching, true}, {k::encryptionTier, rawValue(tier)}, {k::watchedDirs, ProjectsJson::array({"."})}});
    }
    if (auto r = request.as<R::TimelineMilestones>()) {
        known(r->repo);
        namespace k = wire::milestone_page;
        const std::size_t total = std::size(projectsTimeline);
        const std::size_t offset = pageOffset(r->page);
        // A limit below 1 is raised to 1, so a page that starts inside the timeline always moves
        // forward. Without a limit the page runs to the end.
        const std::size_t count = r->limit ? static_cast<std::size_t>(std::max<std::int64_t>(*r->limit, 1)) : total;
        ProjectsJson items = ProjectsJson::array();
        for (std::size_t i = offset; i < total && items.size() < count; ++i)
            items.push_back(milestoneJson(projectsTimeline[i], i));
        ProjectsJson page = {{k::items, items}, {k::total, total}};
        // With limit 3, the first page holds "m0" to "m2" and nextPage "3"; the next holds "m3"
        // and no nextPage. An offset past the end gives an empty page, also without a nextPage.
        if (offset + items.size() < total) page[k::nextPage] = std::to_string(offset + items.size());
        return projectsOkLine(page);
    }
    if (auto r = request.as<R::TimelineLineDiff>()) {
        known(r->repo);
        const TimelineEntry* entry = timelineEntry(r->snapshotID);
        if (entry == nullptr) throw Refusal("unknown_commit: " + r->snapshotID + " is not in this repo's timeline");
        // entry points into projectsTimeline, so the difference is its index: 2 for "m2".
        return projectsOkLine(lineDiffJson(*entry, static_cast<std::size_t>(entry - projectsTimeline)));
    }
    if (auto r = request.as<R::RestoreTo>()) {
        known(r->repo);
        const std::string checkpoint = "checkpoint-" + r->commit;
        {
            // A checkpoint an earlier restore saved is a point to go back
            // to, as the tray's undo does.
            std::lock_guard lock(mutex_);
            // Check and insertion share one lock. Restoring "m1" records "checkpoint-m1", which a
            // later request may then name as its commit.
            if (timelineEntry(r->commit) == nullptr && checkpoints_.count(r->commit) == 0) {
                throw Refusal("unknown_commit: " + r->commit + " is not in this repo's timeline");
            }
            // Checkpoints are not part of the published status, so this does not go through
            // change().
            checkpoints_.insert(checkpoint);
        }
        namespace k = wire::restore_result;
        const std::string label = r->label ? trimmedText(*r->label) : std::string();
        // A missing or blank label is replaced with one built from at most eight characters of the
        // commit: "m2" gives "Before restore to m2".
        ProjectsJson result = {
            {k::restored, r->commit},
            {k::checkpoint, checkpoint},
            {k::checkpointLabel, label.empty() ? "Before restore to " + r->commit.substr(0, 8) : label},
            {k::head, "head-" + r->commit}};
        // The paths are echoed just for a partial restore; without the key, the reply stands for
        // the whole project.
        if (r->paths && !r->paths->empty()) result[k::paths] = *r->paths;
        return projectsOkLine(result);
    }
    if (auto r = request.as<R::GhostFind>()) {
        known(r->repo);
        namespace k = wire::ghost;
        const std::string path = "payments.ts";
        ProjectsJson hits = ProjectsJson::array();
        // The match is a case-insensitive substring test: "PAY" finds the file, "auth" gives an
        // empty list, and an empty query lists it.
        if (r->query.empty() || lowered(path).find(lowered(r->query)) != std::string::npos) {
            hits.push_back({{k::path, path},
                            {k::contentHash, "d3c0de"},
                            {k::killedByCommit, "m3"},
                            {k::reason, "delete"},
                            {k::killedAtMs, timelineStartMs + 3 * hourMs},
                            {k::lastLiveCommit, "m2"}});
        }
        return projectsOkLine(hits);
    }
    if (auto r = request.as<R::ReviewList>()) {
        known(r->repo);
        namespace k = wire::review;
        return projectsOkLine(ProjectsJson::array({{{k::reviewId, "rv-demo"},
                                                    {k::runId, "run-42"},
                                                    {k::title, "Auth refactor"},
                                                    {k::state, "open"},
                                                    {k::gateSatisfied, false}}}));
    }
    if (auto r = request.as<R::ReviewSubmit>()) {
        known(r->repo);
        namespace k = wire::review;
        // The decision sets both the state and the gate, so the reply cannot show an approved
        // review with an unsatisfied gate. The review list is unaffected and keeps its canned
        // "open" entry.
        const bool approved = r->decision == ReviewDecision::approve;
        return projectsOkLine({{k::reviewId, r->reviewId},
                               {k::runId, "run-42"},
                               {k::title, "Auth refactor"},
                               {k::state, approved ? "approved" : "changes_requested"},
                               {k::gateSatisfied, approved}});
    }
    if (auto r = request.as<R::OmniSearch>()) {
        known(r->repo);
        namespace k = wire::omni_hit;
        return projectsOkLine(ProjectsJson::array({{{k::id, "skill-demo"},
                                                    {k::title, "Result for \u201C" + r->query + "\u201D"},
                                                    {k::summary, "verified skill (demo)"},
                                                    {k::verified, true}}}));
    }
    if (auto r = request.as<R::BrokerStatus>()) {
        known(r->repo);
        namespace k = wire::broker;
        return projectsOkLine(
            {{k::brokered, true}, {k::tripwireHits, 0}, {k::detail, "Secrets are brokered by the test worker"}});
    }
    if (auto r = request.as<R::ProvisionScope>()) {
        const std::string path = trimmedText(r->path);
        if (path.empty()) throw Refusal("bad_request: provision.scope requires a non-empty 'path'");
        if (trimmedText(r->recoveryPassphrase).empty())
            throw Refusal("bad_request: provision.scope requires 'recoveryPassphrase'");
        // Marks the project encrypted, adding it first if the path is new. Repo settings then
        // report the ciphertext tier, and device enrolment is no longer refused for it.
        return projectsOkLine(change([&] {
            Project& project = projectOfPathLocked(path);
            project.encrypted = true;
            return ProjectsJson{{wire::provision::status, "encrypted"},
                                {wire::provision::scopeId, std::string(scopePrefix) + project.repoID}};
        }));
    }
    if (auto r = request.as<R::RecoveryPrepare>()) {
        const std::string path = trimmedText(r->path);
        if (path.empty()) throw Refusal("bad_request: recovery.prepare requires a non-empty 'path'");
        // Exact mode keeps leading and trailing blanks in the returned phrase and kit; otherwise
        // they are trimmed. A phrase made of blanks alone is refused in both modes by the check
        // below.
        const std::string phrase =
            r->phraseMode == RecoveryPhraseMode::exact ? r->recoveryPassphrase : trimmedText(r->recoveryPassphrase);
        if (trimmedText(phrase).empty()) throw Refusal("bad_request: recovery.prepare requires 'recoveryPassphrase'");
        namespace k = wire::recovery_prepare;
        return projectsOkLine({{k::phrase, phrase},
                               {k::kit, "quillbank-recovery-kit-v1\n" + phrase + "\nstub"},
                               {k::scopeId, std::string(scopePrefix) + lastComponent(path)}});
    }
    if (auto r = request.as<R::RecoveryDiscard>()) {
        if (trimmedText(r->path).empty()) throw Refusal("bad_request: recovery.discard requires a non-empty 'path'");
        // Keeps no record of prepared recoveries: the answer is true whenever the request carries
        // a scope ID that is not blank.
        return projectsOkLine({{"discarded", !trimmedText(r->scopeId).empty()}});
    }
    if (auto r = request.as<R::RecoverScope>()) {
        const std::string path = trimmedText(r->path);
        if (path.empty()) throw Refusal("bad_request: recover.scope requires a non-empty 'path'");
        if (trimmedText(r->recoveryMaterial).empty())
            throw Refusal("bad_request: recover.scope requires 'recoveryMaterial'");
        return projectsOkLine(change([&] {
            Project& project = projectOfPathLocked(path);
            project.encrypted = true;
            namespace k = wire::recover_scope;
            return ProjectsJson{{k::status, "recovered"},
                                {k::scopeId, std::string(scopePrefix) + project.repoID},
                                {k::providerId, "portable-test-worker"}};
        }));
    }
    if (auto r = request.as<R::EnrollRequest>()) {
        // The project list stays the same here, but the counter belongs to the saved state, so the
        // step goes through change() for the observer to see it.
        return projectsOkLine(change([&] {
            // Requests and grants share this counter. On a fresh worker, a request for "/x/app"
            // gives "request-1-app", and the grant that follows gives "grant-2-app" with vault
            // epoch 2.
            const std::int64_t n = ++enrollCounter_;
            namespace k = wire::enroll_request;
            return ProjectsJson{{k::requestToken, "request-" + std::to_string(n) + "-" + lastComponent(r->path)},
                                {k::keyId, "test-worker-" + std::to_string(n)},
                                {k::pendingPath, r->path + "/.orvel/scope-enroll-pending.json"}};
        }));
    }
    if (auto r = request.as<R::EnrollDevice>()) {
        // Just the prefix is checked; the number and name in the token are not compared with
        // requests issued earlier.
        if (!r->requestToken.starts_with("request-")) throw Refusal("enroll request: malformed token");
        return projectsOkLine(change([&] {
            const Project* project = nullptr;
            for (const Project& candidate : projects_) {
                if (candidate.localPath == r->path) {
                    project = &candidate;
                    break;
                }
            }
            // An unknown path and an unencrypted project get the same answer. The check comes
            // before the counter moves, so a refused enrolment uses up no number.
            if (project == nullptr || !project->encrypted) throw Refusal("scope_locked");
            const std::int64_t n = ++enrollCounter_;
            namespace k = wire::enroll_device;
            return ProjectsJson{{k::grantToken, "grant-" + std::to_string(n) + "-" + lastComponent(r->path)},
                                {k::scopeId, std::string(scopePrefix) + project->repoID},
                                {k::vaultEpoch, n},
                                {k::recipients, ProjectsJson::array({"this-mac", "new-mac"})}};
        }));
    }
    if (auto r = request.as<R::EnrollFinish>()) {
        if (!r->grantToken.starts_with("grant-")) throw Refusal("enroll grant: malformed token");
        return projectsOkLine(change([&] {
            // The finishing side may be a path this worker has not seen, in which case the project
            // is added here.
            Project& project = projectOfPathLocked(r->path);
            project.encrypted = true;
            namespace k = wire::enroll_finish;
            return ProjectsJson{{k::scopeId, std::string(scopePrefix) + project.repoID},
                                {k::vaultEpoch, enrollCounter_},
                                {k::providerId, "keychain-test-worker"}};
        }));
    }
    if (auto r = request.as<R::ActivityHistory>()) {
        namespace k = wire::activity_history;
        namespace e = wire::activity_event;
        // Limits outside the range are pulled in rather than refused: a negative one gives an
        // empty list, a very large one the wire cap.
        const std::int64_t limit = std::clamp<std::int64_t>(r->limit.value_or(DaemonRequest::activityHistoryWireCap), 0,
                                                            DaemonRequest::activityHistoryWireCap);
        ProjectsJson events = ProjectsJson::array();
        // Held while the events are built, since they read projects_ directly.
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < projects_.size() && static_cast<std::int64_t>(events.size()) < limit; ++i) {
            // Events are derived from list positions, so they are the same on every call. Project
            // 0 gets an upload of 3 files in 800 ms, project 1 a download of 7 files in 2500 ms,
            // dated ten minutes earlier.
            const bool up = i % 2 == 0;
            events.push_back({{k::repo, projects_[i].repoID},
                              {k::event,
                               {{e::direction, rawValue(up ? SyncDirection::up : SyncDirection::down)},
                                {e::files, 3 + static_cast<std::int64_t>(i) * 4},
                                {e::ms, 800 + static_cast<std::int64_t>(i) * 1700},
                                {e::atMs, timelineStartMs + 4 * hourMs - static_cast<std::int64_t>(i) * 600'000}}}});
        }
        return projectsOkLine({{k::events, events}});
    }
    // Reached when the line parsed but no branch above handles its type.
    throw Refusal("unknown_method: " + std::string(request.method()));
}

// ---- Saved state ----

std::string TestWorkerProjects::savedProjects() const {
    // Locks mutex_ alone, which lets a change observer call this while changes_ is held. Projects
    // and counter are read under one lock, so they belong to the same moment.
    std::lock_guard lock(mutex_);
    ProjectsJson list = ProjectsJson::array();
    for (const Project& project : projects_) {
        list.push_back({{"repoID", project.repoID},
                        {"name", project.name},
                        {"localPath", project.localPath},
                        {"state", project.stateTag},
                        {"count", project.count},
                        {"fromMachine", project.fromMachine},
                        {"encrypted", project.encrypted}});
    }
    // Restore checkpoints are not included. The keys are plain literals that loadProjects() reads
    // back, so the two methods must change together.
    ProjectsJson saved = {{"format", savedProjectsFormat}, {"projects", list}, {"enrollCounter", enrollCounter_}};
    return saved.dump();
}

// Replaces the whole project list with a saved one, or throws std::invalid_argument and leaves the
// current one untouched.
void TestWorkerProjects::loadProjects(std::string_view saved) {
    namespace pj = platform::json;
    // Everything is read into locals first, so that a bad entry halfway through cannot leave a
    // half-loaded list.
    std::vector<Project> projects;
    std::int64_t enrollCounter = 0;
    try {
        const ProjectsJson document = pj::parseStrict(saved);
        const pj::JsonView view(document);
        // The format is tested before the other fields, so a document of another kind is reported
        // as such and not as one with a missing key.
        if (view.string("format") != savedProjectsFormat) {
            throw std::invalid_argument("not saved projects (format " + view.string("format") + ")");
        }
        enrollCounter = view.int64("enrollCounter", 0);
        for (const pj::JsonView& entry : view.at("projects").elements()) {
            Project project;
            project.repoID = entry.string("repoID");
            project.name = entry.string("name");
            project.localPath = entry.string("localPath");
            project.stateTag = entry.string("state");
            project.count = entry.int64("count", 0);
            project.fromMachine = entry.string("fromMachine");
            project.encrypted = entry.boolean("encrypted");
            // Checked here because later code assumes one of the known tags.
            if (!isStateTag(project.stateTag))
                throw std::invalid_argument("project " + project.repoID + " has the unknown state " + project.stateTag);
            projects.push_back(std::move(project));
        }
    } catch (const pj::JsonError& error) {
        // Parser errors are turned into the same exception type as the checks above, so callers
        // have one type to handle.
        throw std::invalid_argument(std::string("not saved projects: ") + error.what());
    }
    // Same lock order as change(), and held through publish() for the same reason. The observer is
    // not called, since the state was just read from its saved form.
    std::lock_guard serial(changes_);
    std::string status;
    {
        std::lock_guard lock(mutex_);
        projects_ = std::move(projects);
        enrollCounter_ = enrollCounter;
        // Built after the swap and under the same lock, so the published status shows the loaded
        // projects.
        status = statusResultLocked();
    }
    worker_.setReposJSON(std::move(status));
    worker_.publish();
}

}  // namespace orvel::sync_model::testing
