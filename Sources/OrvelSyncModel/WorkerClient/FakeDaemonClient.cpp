/*
 * Answers the worker's requests in memory, from fixed demo data and a small list of projects that
 * calls can change. Request methods begin with guarded(), which takes the one lock and throws
 * while the client is set unreachable. Methods that change the project list then hand that lock to
 * publish, which copies the list, unlocks and calls the subscribers. Provisioning, recovery and
 * the last enrolment step share findOrAddProject, which also marks the project as encrypted.
 * Enrolment runs request, device, finish, with the tokens checked by their prefixes and one
 * counter shared by the steps.
 */
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

// The status callbacks, shared with the tokens so that a token outliving the
// client cancels nothing.
struct FakeDaemonClient::Subscribers {
    // The client's lock_ is bound to this mutex, so whoever holds the shared pointer also keeps
    // the mutex alive.
    std::mutex lock;  // the client's one lock
    // Grows with each subscription and is never reused, so a late cancel cannot remove somebody
    // else's callback.
    std::uint64_t nextID = 0;
    // Ordered by id, so publish calls the subscribers in the order in which they subscribed.
    std::map<std::uint64_t, StatusCallback> callbacks;
};

namespace {

// Seconds since 1970. Demo milestones count forward from T0 and history events count back from T1;
// fixed values give the same times on every run.
constexpr double T0 = 1'700'000'000;
constexpr double T1 = 1'700'010'000;

// The rows run from oldest to newest, one hour apart, and milestones() pages in this order.
// ghostFind names m3 and repeats its offset of 10800, so change both places together.
std::vector<TimelineMilestone> demoTimeline() {
    struct Row {
        const char* id;
        const char* label;
        double offset;
        RecallFidelity fidelity;
        std::int64_t changed;
    } rows[] = {
        {"m0", "Imported repo", 0, RecallFidelity::exact, 214},
        {"m1", "Auth refactor", 3600, RecallFidelity::near, 14},
        {"m2", "Payments wiring", 7200, RecallFidelity::exact, 9},
        {"m3", "Latest snapshot", 10800, RecallFidelity::near, 1},
    };
    std::vector<TimelineMilestone> out;
    for (const auto& r : rows) {
        TimelineMilestone::Fields f;
        f.snapshotID = r.id;
        f.label = r.label;
        f.timestamp = UnixTime{T0 + r.offset};
        f.fidelity = r.fidelity;
        f.changedFiles = r.changed;
        out.emplace_back(std::move(f));
    }
    return out;
}

// submitReview repeats the run id and the title in its answer, so change them together.
ReviewSummary demoReview() { return ReviewSummary{"rv-demo", "run-42", "Auth refactor", "open", false}; }

// An optional sign and decimal digits within the signed 64-bit range; else 0.
std::int64_t pageOffset(const std::optional<std::string>& page) {
    if (!page) return 0;
    const std::string& text = *page;
    std::size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // Catches both the empty text and a sign with nothing after it.
    if (digits == text.size()) return 0;
    // strtoll alone would skip leading spaces and stop at the first other character, reading "2x"
    // as 2. This loop turns such a text into 0 instead.
    for (std::size_t i = digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise look like a failure here.
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return 0;
    return value;
}

std::string trimmed(const std::string& text) { return std::string(trimWhitespaceAndNewlines(text)); }

// The first `count` user-perceived characters (all of them when fewer); a
// text that is not well-formed UTF-8 is cut after `count` bytes instead.
std::string firstCharacters(const std::string& text, std::size_t count) {
    try {
        return platform::unicode::truncateGraphemes(text, count);
    } catch (const platform::unicode::UnicodeError&) {
        return text.substr(0, count);
    }
}

// findOrAddProject uses the last path component as the id of a new project, so for such a project
// prepareRecovery and provisionScope arrive at the same scope id.
std::string scopeID(const std::string& name) { return "repo://fake/" + name; }

// Both sides are folded, so "PAY" is found in "payments.ts". Text that cannot be folded counts as
// no match and does not raise an error in the caller.
bool containsCaseInsensitive(const std::string& haystack, const std::string& needle) {
    try {
        return platform::unicode::caseFold(haystack).find(platform::unicode::caseFold(needle)) != std::string::npos;
    } catch (const platform::unicode::UnicodeError&) {
        return false;
    }
}

}  // namespace

// Members are initialised in the order the class declares them, not the order of this list.
// subscribers_ must therefore be declared before lock_, which binds to the mutex inside it.
FakeDaemonClient::FakeDaemonClient(std::vector<RepoStatus> repos, bool reachable,
                                   std::map<std::string, EncryptionTier> encryptionTiers,
                                   std::set<std::string> provisionRepoNotEmptyOncePaths,
                                   std::optional<std::string> recoverError)
    : subscribers_(std::make_shared<Subscribers>()),
      lock_(subscribers_->lock),
      repos_(std::move(repos)),
      reachable_(reachable),
      encryptionTiers_(std::move(encryptionTiers)),
      provisionRepoNotEmptyOncePaths_(std::move(provisionRepoNotEmptyOncePaths)),
      recoverError_(std::move(recoverError)) {}

// Gives one project each in the live, behind and conflict states. The paths are only joined as
// text; nothing is looked up on disk.
std::vector<RepoStatus> FakeDaemonClient::sampleRepos(const std::filesystem::path& sitesParent) {
    auto at = [&](const char* name) { return (sitesParent / name).string(); };
    return {
        RepoStatus{"vorne-lome", "Vorne-Lome", at("Vorne-Lome"), RepoSyncState::live(), std::nullopt, false, false},
        RepoStatus{"dune-levy", "dune-levy", at("dune-levy"), RepoSyncState::behind(3, "MacBook"), std::nullopt, false,
                   false},
        RepoStatus{"orvel", "orvel", at("orvel"), RepoSyncState::conflict(1), std::nullopt, false, false},
    };
}

// The returned lock is still held, so a caller that keeps it may use the shared members until it
// goes out of scope. A caller that needs only the reachability check writes guarded().unlock().
// When this throws, the local lock is released on the way out.
FakeDaemonClient::Lock FakeDaemonClient::guarded() const {
    Lock lock(lock_);
    if (!reachable_) throw DaemonError::daemonUnreachable();
    return lock;
}

// Expects the lock to be held and returns with it released. Callers must copy what they still
// need, such as an id or a state, before calling this, and must not touch shared members
// afterwards.
void FakeDaemonClient::publish(Lock& lock) {
    std::vector<RepoStatus> snapshot = repos_;
    std::vector<StatusCallback> callbacks;
    for (const auto& [id, callback] : subscribers_->callbacks) callbacks.push_back(callback);
    // The callbacks run without the lock, because one that calls back into the client would
    // otherwise wait for a mutex its own thread holds. As they work on copies, a callback
    // cancelled just after this point can still run once more.
    lock.unlock();
    for (const auto& callback : callbacks) callback(snapshot);
}

// The caller must hold the lock. The reference points into repos_ and is good only until the list
// changes or the lock is released, so callers copy the repoID at once.
RepoStatus& FakeDaemonClient::findOrAddProject(const std::string& path) {
    auto found = std::find_if(repos_.begin(), repos_.end(), [&](const RepoStatus& r) { return r.localPath == path; });
    if (found == repos_.end()) {
        // The last path component serves as both id and name: "/work/site" gives "site".
        std::string name = lastPathComponent(path);
        repos_.push_back(RepoStatus{name, name, path, RepoSyncState::live(), std::nullopt, false, false});
        // push_back may move the elements, which would leave the earlier iterator invalid.
        found = std::prev(repos_.end());
    }
    // Applies to a project that was already listed too, turning plaintext into ciphertext.
    // enrollDevice later refuses projects without this mark.
    encryptionTiers_[found->repoID] = EncryptionTier::ciphertext;
    return *found;
}

// Takes the mutex directly, since guarded() would throw while unreachable and the client could
// never be switched back. Subscribers are not told.
void FakeDaemonClient::setReachable(bool reachable) {
    std::lock_guard guard(lock_);
    reachable_ = reachable;
}

// The error stays in force for each later restore until it is set to nullopt.
void FakeDaemonClient::setRestoreError(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    restoreError_ = std::move(error);
}

// Works while the client is unreachable, as it does not use guarded(). An unknown repoID changes
// nothing, but the subscribers are still called with the current list.
void FakeDaemonClient::push(const std::string& repoID, const RepoSyncState& state) {
    Lock lock(lock_);
    auto found = std::find_if(repos_.begin(), repos_.end(), [&](const RepoStatus& r) { return r.repoID == repoID; });
    if (found != repos_.end()) found->state = state;
    publish(lock);
}

// Holds the phrase of the last prepareRecovery that passed its input checks; a rejected call
// leaves the older one in place. Like the two getters below, it can be read while unreachable.
std::optional<std::string> FakeDaemonClient::lastPreparePhrase() const {
    std::lock_guard guard(lock_);
    return lastPreparePhrase_;
}

std::optional<std::string> FakeDaemonClient::lastPrepareMode() const {
    std::lock_guard guard(lock_);
    return lastPrepareMode_;
}

std::vector<std::string> FakeDaemonClient::discardedScopeIDs() const {
    std::lock_guard guard(lock_);
    return discardedScopeIDs_;
}

std::vector<RepoStatus> FakeDaemonClient::currentRepos() {
    auto lock = guarded();
    // The copy is made before the lock is released, as the return value is built before local
    // variables are destroyed.
    return repos_;
}

std::vector<RepoStatus> FakeDaemonClient::listRepos() { return currentRepos(); }

RepoSyncState FakeDaemonClient::pull(const std::string& repoID) {
    auto lock = guarded();
    auto found = std::find_if(repos_.begin(), repos_.end(), [&](const RepoStatus& r) { return r.repoID == repoID; });
    if (found == repos_.end()) throw DaemonError::unknownRepo(repoID);
    // A conflict survives a pull. Other states become syncing and stay so until something such as
    // push() sets a new one, because no work runs in the background.
    if (found->state.stateCase() != RepoSyncState::Case::conflict) found->state = RepoSyncState::syncing();
    // Copied now because another thread may change repos_ once publish has unlocked.
    RepoSyncState state = found->state;
    publish(lock);
    return state;
}

// Does not call the new callback with the current list; its first call comes with the next
// publish. Subscribing also works while unreachable.
std::shared_ptr<SubscriptionToken> FakeDaemonClient::subscribe(StatusCallback onChange) {
    std::uint64_t id = 0;
    {
        std::lock_guard guard(lock_);
        id = subscribers_->nextID++;
        subscribers_->callbacks.emplace(id, std::move(onChange));
    }
    // The token holds only a weak pointer, so it does not keep the subscribers alive, and
    // cancelling after the client is gone finds nothing to do.
    std::weak_ptr<Subscribers> weak = subscribers_;
    return std::make_shared<SubscriptionToken>([weak, id] {
        if (auto subscribers = weak.lock()) {
            // Takes the same mutex as the client. Cancelling from inside a callback does not
            // deadlock, since publish has already unlocked by then.
            std::lock_guard guard(subscribers->lock);
            subscribers->callbacks.erase(id);
        }
    });
}

MilestonePage FakeDaemonClient::milestones(const std::string&, const std::optional<std::string>& page,
                                           std::optional<std::int64_t> limit) {
    // Only the reachability check is needed, as the demo timeline is built afresh and shares
    // nothing.
    guarded().unlock();
    auto timeline = demoTimeline();
    const auto total = static_cast<std::int64_t>(timeline.size());
    // A page text that is missing, malformed or negative starts at the first milestone. The count
    // below is at least 1, so a limit of 0 cannot produce a page that never advances.
    std::int64_t offset = std::max<std::int64_t>(pageOffset(page), 0);
    std::int64_t count = std::max<std::int64_t>(limit.value_or(total), 1);
    MilestonePage result;
    // Comparing i - offset with the count avoids the sum offset + count, which could overflow for
    // a very large limit.
    for (std::int64_t i = offset; i < total && i - offset < count; ++i) {
        result.items.push_back(timeline[static_cast<std::size_t>(i)]);
    }
    std::int64_t next = offset + static_cast<std::int64_t>(result.items.size());
    result.total = total;
    // With page "2" and limit 1 the result is m2, next is 3 and nextPage is "3". Page "3" returns
    // m3, next reaches 4 and nextPage stays unset. An offset past the end gives no items and no
    // next page.
    if (next < total) result.nextPage = std::to_string(next);
    return result;
}

RestoreResult FakeDaemonClient::restore(const std::string&, const std::string& commit,
                                        const std::optional<std::string>& label,
                                        const std::optional<std::vector<std::string>>& paths) {
    std::optional<std::string> restoreError;
    {
        auto lock = guarded();
        // Copied under the lock, so the rest can run without it. A set error wins over the commit
        // check below.
        restoreError = restoreError_;
    }
    if (restoreError) throw DaemonProtocolError::daemonError(*restoreError);
    auto timeline = demoTimeline();
    if (std::none_of(timeline.begin(), timeline.end(), [&](const auto& m) { return m.snapshotID() == commit; })) {
        throw DaemonProtocolError::daemonError("unknown_commit: " + commit + " is not in this repo's timeline");
    }
    std::string checkpointLabel = label ? trimmed(*label) : std::string();
    // A missing or blank label falls back to a generated one: restoring "m2" gives "Before restore
    // to m2".
    if (checkpointLabel.empty()) checkpointLabel = "Before restore to " + firstCharacters(commit, 8);
    RestoreResult result;
    result.restored = commit;
    result.checkpoint = "checkpoint-" + commit;
    result.checkpointLabel = checkpointLabel;
    result.head = "head-" + commit;
    // An empty list counts as no list, so paths stays unset, as for a full restore. The project
    // list is not changed and nobody is notified.
    if (paths && !paths->empty()) result.paths = paths;
    return result;
}

std::vector<GhostHit> FakeDaemonClient::ghostFind(const std::string&, const std::string& query) {
    guarded().unlock();
    GhostHit hit;
    hit.path = "payments.ts";
    hit.contentHash = "demoghost";
    hit.killedByCommit = "m3";
    hit.reason = "delete";
    hit.killedAt = UnixTime{T0 + 10800};
    // An empty query matches; otherwise the query is compared with the path alone, not with the
    // hash or the commit.
    if (query.empty() || containsCaseInsensitive(hit.path, query)) return {hit};
    return {};
}

std::vector<ReviewSummary> FakeDaemonClient::reviews(const std::string&) {
    guarded().unlock();
    return {demoReview()};
}

ReviewSummary FakeDaemonClient::submitReview(const std::string&, const std::string& reviewId,
                                             ReviewDecision decision, const std::optional<std::string>&) {
    guarded().unlock();
    // Any decision other than approve is answered as changes_requested. The given id is echoed
    // without a check and nothing is stored, so reviews() goes on returning the demo review as
    // open.
    bool approve = decision == ReviewDecision::approve;
    return ReviewSummary{reviewId, "run-42", "Auth refactor", approve ? "approved" : "changes_requested", approve};
}

std::vector<OmniHit> FakeDaemonClient::search(const std::string&, const std::string& query) {
    guarded().unlock();
    return {OmniHit{"skill-demo", "Result for \u201C" + query + "\u201D", "verified skill (demo)", true}};
}

BrokerStatus FakeDaemonClient::brokerStatus(const std::string&) {
    guarded().unlock();
    return BrokerStatus{true, 0, "Secrets are brokered (demo)"};
}

RepoSettings FakeDaemonClient::settings(const std::string& repoID) {
    auto lock = guarded();
    RepoSettings result;
    result.watching = true;
    auto found = encryptionTiers_.find(repoID);
    // A project without an entry counts as plaintext. This also covers an id that is not in the
    // list, so no error is raised for it.
    result.encryptionTier = found == encryptionTiers_.end() ? EncryptionTier::plaintext : found->second;
    result.watchedDirs = {"."};
    return result;
}

RepoStatus FakeDaemonClient::addRepo(const std::string& path, const std::optional<std::string>& repoID) {
    auto lock = guarded();
    std::string p = trimmed(path);
    if (p.empty()) throw DaemonError::unknownRepo("(empty path)");
    std::string name = lastPathComponent(p);
    std::string id = repoID ? *repoID : name;
    // Matching is by id, not by path. Adding a second path under a known id returns the existing
    // project with its old path, and the subscribers are still notified.
    auto found = std::find_if(repos_.begin(), repos_.end(), [&](const RepoStatus& r) { return r.repoID == id; });
    RepoStatus result;
    if (found != repos_.end()) {
        result = *found;
    } else {
        result = RepoStatus{id, name, p, RepoSyncState::live(), std::nullopt, false, false};
        repos_.push_back(result);
    }
    publish(lock);
    return result;
}

std::string FakeDaemonClient::removeRepo(const std::string& repoID) {
    auto lock = guarded();
    // The number of erased entries shows whether the id was known. An unknown id throws before
    // publish, so no notification goes out.
    auto removed = std::erase_if(repos_, [&](const RepoStatus& r) { return r.repoID == repoID; });
    if (removed == 0) throw DaemonError::unknownRepo(repoID);
    publish(lock);
    return repoID;
}

std::vector<ActivityHistoryEntry> FakeDaemonClient::activityHistory(std::optional<std::int64_t> limit) {
    guarded().unlock();
    std::vector<ActivityHistoryEntry> all = {
        {"vorne-lome", SyncActivityEvent{SyncDirection::up, 3, 1300, UnixTime{T1}}},
        {"dune-levy", SyncActivityEvent{SyncDirection::down, 12, 4200, UnixTime{T1 - 600}}},
        {"orvel", SyncActivityEvent{SyncDirection::up, 1, 800, UnixTime{T1 - 3600}}},
    };
    // No limit means 200, and a negative one becomes 0, which gives an empty list. The entries run
    // from newest to oldest, so a limit of 2 keeps the two most recent.
    std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 0, 200) : 200;
    if (n < static_cast<std::int64_t>(all.size())) all.resize(static_cast<std::size_t>(n));
    return all;
}

ContentPage FakeDaemonClient::enumerateContent(const std::string& container, const std::optional<std::string>&) {
    guarded().unlock();
    auto item = [&](const char* id, const char* name, std::optional<std::string> contentId, std::int64_t size,
                    bool downloaded, bool directory) {
        ContentItem i;
        i.identifier = id;
        i.parent = container;
        i.filename = name;
        i.contentId = std::move(contentId);
        i.size = size;
        i.version = "v1";
        i.isDownloaded = downloaded;
        i.isDirectory = directory;
        return i;
    };
    ContentPage page;
    // The id "dir-notes" is both the folder returned for the root and the container tested below,
    // so the two must stay equal. Any other container gives an empty page, not an error.
    if (container == ContentItem::rootContainerIdentifier) {
        page.items.push_back(item("dir-notes", "notes", std::nullopt, 0, true, true));
        page.items.push_back(item("f-readme", secondReadmeName, "c1", 12, true, false));
    } else if (container == "dir-notes") {
        page.items.push_back(item("f-plan", "plan.md", "c2", 34, false, false));
    }
    return page;
}

// ---- Encrypted scopes, recovery and enrolment ----

ProvisionResult FakeDaemonClient::provisionScope(const std::string& path, const std::string& recoveryPassphrase) {
    auto lock = guarded();
    std::string p = trimmed(path);
    if (p.empty()) throw DaemonProtocolError::daemonError("bad_request: provision.scope requires a non-empty 'path'");
    if (trimmed(recoveryPassphrase).empty()) {
        throw DaemonProtocolError::daemonError("bad_request: provision.scope requires 'recoveryPassphrase'");
    }
    // erase succeeds only once for each path, so the first attempt fails and a retry goes through.
    // The check comes after the input checks, so a rejected call does not use it up. The set must
    // hold paths in trimmed form, as p is trimmed.
    if (provisionRepoNotEmptyOncePaths_.erase(p) > 0) throw DaemonProtocolError::repoNotEmpty();
    std::string id = findOrAddProject(p).repoID;
    publish(lock);
    return ProvisionResult{"encrypted", scopeID(id)};
}

RecoveryPrepareResult FakeDaemonClient::prepareRecovery(const std::string& path,
                                                        const std::string& recoveryPassphrase,
                                                        RecoveryPhraseMode phraseMode) {
    auto lock = guarded();
    std::string p = trimmed(path);
    if (p.empty()) throw DaemonProtocolError::daemonError("bad_request: recovery.prepare requires a non-empty 'path'");
    bool exact = phraseMode == RecoveryPhraseMode::exact;
    // In exact mode the phrase keeps its outer spaces, so " a b " stays as it is; otherwise it
    // becomes "a b". The test below trims a copy, so a blank phrase is refused in both modes.
    std::string phrase = exact ? recoveryPassphrase : trimmed(recoveryPassphrase);
    if (trimmed(phrase).empty()) {
        throw DaemonProtocolError::daemonError("bad_request: recovery.prepare requires 'recoveryPassphrase'");
    }
    lastPreparePhrase_ = phrase;
    lastPrepareMode_ = exact ? "exact" : "canonical";
    // The phrase is also the second line of the kit, so the kit is as secret as the phrase. No
    // project is added or marked as encrypted at this stage; provisionScope does that.
    return RecoveryPrepareResult{phrase, "quillbank-recovery-kit-v1\n" + phrase + "\nstub",
                                 scopeID(lastPathComponent(p))};
}

void FakeDaemonClient::discardRecovery(const std::string& path, const std::string& scopeId) {
    auto lock = guarded();
    if (trimmed(path).empty()) {
        throw DaemonProtocolError::daemonError("bad_request: recovery.discard requires a non-empty 'path'");
    }
    // A blank scope id is accepted but not recorded. Others are kept as given, untrimmed and with
    // repeats, in the order of the calls.
    if (!trimmed(scopeId).empty()) discardedScopeIDs_.push_back(scopeId);
}

RecoveryEnrollResult FakeDaemonClient::recoverScope(const std::string& path, const std::string& recoveryMaterial) {
    auto lock = guarded();
    // Comes before the input checks, so a configured error hides any complaint about the
    // arguments. It is not cleared here and applies to later calls too.
    if (recoverError_) throw DaemonProtocolError::daemonError(*recoverError_);
    std::string p = trimmed(path);
    if (p.empty()) throw DaemonProtocolError::daemonError("bad_request: recover.scope requires a non-empty 'path'");
    if (trimmed(recoveryMaterial).empty()) {
        throw DaemonProtocolError::daemonError("bad_request: recover.scope requires 'recoveryMaterial'");
    }
    std::string id = findOrAddProject(p).repoID;
    publish(lock);
    return RecoveryEnrollResult{"recovered", scopeID(id), recoveredProviderID};
}

EnrollRequestResult FakeDaemonClient::enrollRequest(const std::string& path) {
    auto lock = guarded();
    // The counter is shared with enrollDevice, so numbers keep rising across both. The first
    // request for "/work/site" gives the token "request-1-site" and a key id ending in "-1".
    std::int64_t n = ++enrollCounter_;
    std::string token = "request-" + std::to_string(n) + "-" + lastPathComponent(path);
    pendingRequests_[token] = path;
    return EnrollRequestResult{token, std::string(keyIDPrefix) + "-" + std::to_string(n),
                               path + "/.orvel/scope-enroll-pending.json"};
}

EnrollDeviceResult FakeDaemonClient::enrollDevice(const std::string& path, const std::string& requestToken) {
    auto lock = guarded();
    // A token that this client did not issue is still accepted when it has the right prefix, so a
    // request made by one instance can be granted by another.
    if (!pendingRequests_.contains(requestToken) && !requestToken.starts_with("request-")) {
        throw DaemonProtocolError::daemonError("enroll request: malformed token");
    }
    auto found = std::find_if(repos_.begin(), repos_.end(), [&](const RepoStatus& r) { return r.localPath == path; });
    // Unlike the neighbouring steps, this one adds no project. An unknown path and a project that
    // is not encrypted get the same answer.
    if (found == repos_.end()) throw DaemonProtocolError::scopeLocked();
    auto tier = encryptionTiers_.find(found->repoID);
    if (tier == encryptionTiers_.end() || tier->second != EncryptionTier::ciphertext) {
        throw DaemonProtocolError::scopeLocked();
    }
    // The number goes into the grant token and is also the vault epoch: after one request the
    // grant is number 2 with epoch 2. The recipient count is fixed at 2.
    std::int64_t n = ++enrollCounter_;
    return EnrollDeviceResult{"grant-" + std::to_string(n) + "-" + lastPathComponent(path), scopeID(found->repoID),
                              n, 2};
}

EnrollFinishResult FakeDaemonClient::enrollFinish(const std::string& path, const std::string& grantToken) {
    auto lock = guarded();
    if (!grantToken.starts_with("grant-")) throw DaemonProtocolError::daemonError("enroll grant: malformed token");
    std::string id = findOrAddProject(path).repoID;
    // Read while the lock is still held. On the same client it equals the epoch of the last grant
    // as long as no other enrolment call came in between: request 1, device 2, finish 2.
    std::int64_t epoch = enrollCounter_;
    publish(lock);
    return EnrollFinishResult{scopeID(id), epoch, enrolledProviderID};
}

}  // namespace orvel::sync_model
