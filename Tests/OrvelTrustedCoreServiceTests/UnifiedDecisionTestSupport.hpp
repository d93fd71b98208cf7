#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "UnifiedJournalStoreTestSupport.hpp"

// Keyed and unkeyed decisions against the reference enrolment, and a v2
// root with the enrolment committed and a fixed clock, shared by the suites
// of the decide path, replay and their crash and concurrency tables.
namespace orvel::trusted_core_service::unified_decision_test_support {

using unified_journal_store_test_support::Access;
using unified_journal_store_test_support::JournalRoot;
using unified_journal_store_test_support::Store;
using unified_record_test_support::repeated;

// The store clock of these suites, and the replay retention of the test configuration.
constexpr std::int64_t kNow = 1700000000000;
constexpr std::int64_t kRetention = 604800000;

// A request identifier at `milliseconds` whose tail is the hex of `serial`.
inline std::string requestID(std::int64_t milliseconds, std::uint64_t serial = 0) {
    char tail[17];
    std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(serial));
    char head[32];
    std::snprintf(head, sizeof head, "%013lld", static_cast<long long>(milliseconds));
    return "request-" + std::string(head) + "-" + repeated('0', 48) + tail;
}

inline TrustedUnifiedReplayResult okResult(std::string message = "ok") {
    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = std::move(message);
    return result;
}

// A keyed data-plane decision "decision-<serial>" for `operation` answered
// with "ok", its request made at `milliseconds`.
inline TrustedUnifiedDecision keyedDecision(std::uint64_t serial, std::string operation = "view.lookup",
                                            TrustedUnifiedReplayRetention retention =
                                                TrustedUnifiedReplayRetention::retainedUntilExpiry,
                                            std::int64_t milliseconds = kNow) {
    TrustedUnifiedDecision d;
    d.decisionID = "decision-" + std::to_string(serial);
    d.expectedViewHash = repeated('d');
    d.replayKey = TrustedUnifiedReplayKey{repeated('7'), std::move(operation), requestID(milliseconds, serial), 0};
    d.replayDigest = repeated('8');
    d.replayResult = okResult();
    d.replayRetention = retention;
    return d;
}

// A mutation reply: kept until the client acknowledges it.
inline TrustedUnifiedDecision mutationDecision(std::uint64_t serial) {
    return keyedDecision(serial, "overlay.create", TrustedUnifiedReplayRetention::retainedUntilAcknowledged);
}

// The sync reply key of request `serial`, answered outside the store.
inline TrustedUnifiedReplayKey syncKey(std::uint64_t serial, std::int64_t milliseconds = kNow) {
    return TrustedUnifiedReplayKey{repeated('7'), "sync.push", requestID(milliseconds, serial), 0};
}

inline Access::Dependencies fixedClock(std::int64_t now = kNow) {
    Access::Dependencies dependencies;
    dependencies.now = [now] { return now; };
    return dependencies;
}

// A root with the enrolment committed (sequence 1).
class DecisionRoot : public JournalRoot {
public:
    explicit DecisionRoot(std::int64_t interval = 128) : interval_(interval) {
        auto store = recovered(interval_);
        Access::commit(*store, unified_journal_store_test_support::enrollment(), "enroll");
    }
    // A recovered store object on the root with the fixed clock.
    std::unique_ptr<Store> store(Access::Dependencies dependencies = fixedClock()) const {
        return recovered(interval_, std::move(dependencies));
    }
    std::int64_t interval() const { return interval_; }

private:
    std::int64_t interval_;
};

}  // namespace orvel::trusted_core_service::unified_decision_test_support
