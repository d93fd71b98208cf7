#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "OrvelSyncModel/WorkerClient/RecoveryPhraseMode.hpp"
#include "OrvelSyncModel/ReviewDecision.hpp"

namespace orvel::sync_model {

// One call to the worker: one case per worker method with that method's
// parameters. `encodedLine()` renders it as one compact JSON object with
// sorted keys and "/" written as "\/", without the terminating line feed.
// Encoding validates nothing; the worker judges the values.
class DaemonRequest {
public:
    using Text = std::string;
    using OptionalText = std::optional<std::string>;

    struct SyncPull { Text repoID; bool operator==(const SyncPull&) const = default; };
    struct ContentEnumerate { Text container; OptionalText page; bool operator==(const ContentEnumerate&) const = default; };
    struct ContentItem { Text id; bool operator==(const ContentItem&) const = default; };
    struct ContentFetch { Text id; Text version; bool operator==(const ContentFetch&) const = default; };
    struct ContentCreate {
        Text parent;
        OptionalText parentBaseVersion;
        Text filename;
        Text bytesBase64;
        OptionalText logicalID;
        bool isDirectory = false;
        bool operator==(const ContentCreate&) const = default;
    };
    struct ContentModify { Text id; Text baseVersion; Text bytesBase64; bool operator==(const ContentModify&) const = default; };
    struct ContentRename {
        Text id;
        Text baseVersion;
        Text newParent;
        Text newFilename;
        bool operator==(const ContentRename&) const = default;
    };
    struct ContentDelete {
        Text id;
        Text baseVersion;
        OptionalText historicalBaseVersion;
        bool recursive = false;
        bool operator==(const ContentDelete&) const = default;
    };
    struct ContentChangesSince { Text since; bool operator==(const ContentChangesSince&) const = default; };
    struct TimelineMilestones {
        OptionalText repo;
        OptionalText page;
        std::optional<std::int64_t> limit;
        bool operator==(const TimelineMilestones&) const = default;
    };
    struct TimelineLineDiff { OptionalText repo; Text snapshotID; bool operator==(const TimelineLineDiff&) const = default; };
    struct RestoreTo {
        OptionalText repo;
        Text commit;
        OptionalText label;
        std::optional<std::vector<Text>> paths;
        bool operator==(const RestoreTo&) const = default;
    };
    struct GhostFind { OptionalText repo; Text query; bool operator==(const GhostFind&) const = default; };
    struct ReviewList { OptionalText repo; bool operator==(const ReviewList&) const = default; };
    struct ReviewSubmit {
        OptionalText repo;
        Text reviewId;
        ReviewDecision decision = ReviewDecision::approve;
        OptionalText note;
        bool operator==(const ReviewSubmit&) const = default;
    };
    struct OmniSearch { OptionalText repo; Text query; bool operator==(const OmniSearch&) const = default; };
    struct BrokerStatus { OptionalText repo; bool operator==(const BrokerStatus&) const = default; };
    struct RepoSettings { OptionalText repo; bool operator==(const RepoSettings&) const = default; };
    struct RepoAdd { Text path; OptionalText repo; bool operator==(const RepoAdd&) const = default; };
    struct ProvisionScope { Text path; Text recoveryPassphrase; bool operator==(const ProvisionScope&) const = default; };
    struct RecoveryPrepare {
        Text path;
        Text recoveryPassphrase;
        RecoveryPhraseMode phraseMode = RecoveryPhraseMode::canonical;
        bool operator==(const RecoveryPrepare&) const = default;
    };
    struct RecoveryDiscard { Text path; Text scopeId; bool operator==(const RecoveryDiscard&) const = default; };
    struct RecoverScope { Text path; Text recoveryMaterial; bool operator==(const RecoverScope&) const = default; };
    struct EnrollRequest { Text path; bool operator==(const EnrollRequest&) const = default; };
    struct EnrollDevice { Text path; Text requestToken; bool operator==(const EnrollDevice&) const = default; };
    struct EnrollFinish { Text path; Text grantToken; bool operator==(const EnrollFinish&) const = default; };
    struct ActivityHistory { std::optional<std::int64_t> limit; bool operator==(const ActivityHistory&) const = default; };
    struct RepoRemove { Text repo; bool operator==(const RepoRemove&) const = default; };
    struct RuntimeInfo { bool operator==(const RuntimeInfo&) const = default; };
    struct SyncStatus { bool operator==(const SyncStatus&) const = default; };
    struct SyncSubscribe { bool operator==(const SyncSubscribe&) const = default; };
    struct RepoList { bool operator==(const RepoList&) const = default; };

    using Value = std::variant<SyncPull, ContentEnumerate, ContentItem, ContentFetch, ContentCreate, ContentModify,
                               ContentRename, ContentDelete, ContentChangesSince, TimelineMilestones, TimelineLineDiff,
                               RestoreTo, GhostFind, ReviewList, ReviewSubmit, OmniSearch, BrokerStatus, RepoSettings,
                               RepoAdd, ProvisionScope, RecoveryPrepare, RecoveryDiscard, RecoverScope, EnrollRequest,
                               EnrollDevice, EnrollFinish, ActivityHistory, RepoRemove, RuntimeInfo, SyncStatus,
                               SyncSubscribe, RepoList>;

    // The largest limit one "activity.history" request sends.
    static constexpr std::int64_t activityHistoryWireCap = 200;

    template <class Case>
        requires std::is_constructible_v<Value, Case&&> && (!std::is_same_v<std::remove_cvref_t<Case>, DaemonRequest>)
    DaemonRequest(Case&& c) : value_(std::forward<Case>(c)) {}  // NOLINT(google-explicit-constructor)

    const Value& value() const noexcept { return value_; }
    template <class Case>
    const Case* as() const noexcept { return std::get_if<Case>(&value_); }

    // The worker method name ("sync.pull", ...).
    std::string_view method() const noexcept;

    // The request line, without its line feed. Throws DaemonProtocolError
    // (encodeFailed) when a text is not valid UTF-8; a failure of the JSON
    // writer itself is passed on unchanged.
    std::string encodedLine() const;

    // The line of a content create or modify cut where its file's base64
    // text goes: `before`, that text as it stands in the line
    // (appendContentText), then `after`. The request's own bytesBase64 is
    // neither written nor checked (a sender leaves it empty), so a sender can
    // write a whole file's text into the line as it sends it and never hold
    // the line, or the text, whole. Throws as encodedLine() does, and
    // std::logic_error for a request of any other method.
    struct LineAroundContent {
        std::string before;
        std::string after;
    };
    LineAroundContent encodedLineAroundContent() const;
    // Appends a piece of a file's base64 text as the line carries it ("/" is
    // written "\/").
    static void appendContentText(std::string& out, std::string_view base64);

    // True for the requests whose parameters hold a recovery passphrase,
    // recovery material or an enrolment token.
    bool carriesSecrets() const noexcept;

    // A description safe for logs and error texts: the method name alone.
    std::string logDescription() const;

    // Reads a request line back (the worker's side of the protocol). Throws
    // DaemonProtocolError: malformedReply for a line that is not a JSON object
    // or names an unknown method, missingField for a required parameter that
    // is absent or mistyped. Keys that the method does not know are refused
    // as well, so that encode and parse stay exact inverses.
    static DaemonRequest parseLine(std::string_view line);
    // The same from the line already read as strict JSON (parseStrict), so
    // that a worker that looked into the line reads it once.
    static DaemonRequest parseObject(const nlohmann::json& object);

    friend bool operator==(const DaemonRequest&, const DaemonRequest&) = default;

private:
    Value value_;
};

// True when replies to `method` can carry secret material (recovery phrases,
// recovery kits, enrolment tokens, broker details); such replies never appear
// in an error text or a log.
bool replyCarriesSecrets(std::string_view method) noexcept;

}  // namespace orvel::sync_model
