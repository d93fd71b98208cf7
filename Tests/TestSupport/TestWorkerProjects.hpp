#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport/TestWorker.hpp"

namespace orvel::sync_model::testing {

// The projects of a test worker and every worker method about them that the
// tray application sends, served on a TestWorker: the worker's status result
// ("sync.status", "repo.list" and each "sync.subscribe" line) is the project
// list, and the methods of `methods()` are routed here.
//
// Projects change through "sync.pull" (the state becomes "syncing", a
// conflict stays), "repo.add", "repo.remove", the encryption methods (which
// add the project of a path when there is none and mark it encrypted) and the
// test's own calls; every change is handed to the change observer (a worker
// that keeps its state saves there), then published to every subscriber,
// before the request that made it is answered.
//
// The other methods answer fixed, valid data: a timeline of four milestones
// "m0" to "m3" (oldest first, paged by "page" offsets and "limit"), a line
// diff for each of them, restores of them and of the checkpoints those
// restores saved, "checkpoint-<commit>" (any other commit fails with
// "unknown_commit: <commit> is not in this repo's timeline"), one deleted
// file "payments.ts", one review "rv-demo", one search hit, the broker's
// status, the settings of a project, and three recent transfers. A method
// naming a project that does not exist fails with "unknown_repo: <repo>";
// a line that is not a valid request with "bad_request: <why>".
//
// Thread-safe; requests arrive on the worker's connection threads.
class TestWorkerProjects {
public:
    struct Project {
        std::string repoID;
        std::string name;
        std::string localPath;
        // "live", "syncing", "local", "offline", "behind", "conflict".
        std::string stateTag = "live";
        // The count of "behind" and "conflict"; the machine of "behind".
        std::int64_t count = 0;
        std::string fromMachine;
        bool encrypted = false;
        bool operator==(const Project&) const = default;
    };

    // Serves on `worker`, which must outlive this object: sets its status
    // result and routes `methods()`. Call before the worker starts.
    explicit TestWorkerProjects(TestWorker& worker);
    TestWorkerProjects(const TestWorkerProjects&) = delete;
    TestWorkerProjects& operator=(const TestWorkerProjects&) = delete;

    // The methods answered here.
    static const std::vector<std::string_view>& methods();
    // The project state tags.
    static bool isStateTag(std::string_view tag);

    // Called after every change, before it is published; may throw, which
    // fails the request (or the test call) that made the change.
    void setChangeObserver(std::function<void()> observer);

    // ---- From the test's side; each publishes ----
    // Adds a project (its repoID the last component of the path) and returns
    // its identifier. Throws std::invalid_argument for an empty path, a
    // path or identifier already taken, or an unknown state tag.
    std::string add(const std::string& localPath, const std::string& name, const std::string& stateTag = "live");
    // The state of the project whose localPath (or repoID) is `project`.
    // Throws std::invalid_argument for an unknown project or tag, or a
    // negative count. A "syncing" project also reports a running upload, so
    // that the tray shows a transfer.
    void setState(const std::string& project, const std::string& stateTag, std::int64_t count = 1,
                  const std::string& fromMachine = {});
    void remove(const std::string& project);
    std::vector<Project> projects() const;

    // The reply line to one routed request line.
    std::string reply(std::string_view line);

    // ---- Saved state ----
    // The projects, their encryption and the enrolment counter as one JSON
    // object.
    std::string savedProjects() const;
    // Replaces the projects with ones savedProjects() wrote and publishes
    // them. Throws std::invalid_argument saying what is wrong, and then
    // keeps the projects it had.
    void loadProjects(std::string_view saved);

private:
    class Refusal;
    // Applies `edit` under the lock, hands the change to the observer and
    // publishes; changes are applied, saved and published one at a time.
    template <class Edit>
    auto change(Edit edit) -> decltype(edit());
    std::string statusResultLocked() const;
    std::string answer(std::string_view line);
    Project* findLocked(const std::string& project);
    Project& addLocked(const std::string& localPath, const std::string& name, std::optional<std::string> repoID);
    Project& projectOfPathLocked(const std::string& path);

    TestWorker& worker_;
    std::mutex changes_;  // orders change, save and publication
    mutable std::mutex mutex_;
    std::vector<Project> projects_;
    std::int64_t enrollCounter_ = 0;
    std::set<std::string> checkpoints_;  // saved by the restores answered
    // When this worker started: a syncing project's transfer runs since then,
    // so the tray's elapsed time reads as a live transfer's.
    const std::int64_t startedAtMs_;
    std::function<void()> observer_;
};

}  // namespace orvel::sync_model::testing
