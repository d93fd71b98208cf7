#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/FileProvider/ObserverCallRecord.hpp"

namespace orvel::platform::file_provider {

// A change observer that keeps what one change request answered and checks
// its protocol: any number of didUpdateItems and didDeleteItemsWithIdentifiers,
// then exactly one finishing call and nothing after it. Every breach is kept
// as a fault (and passed to the sink, when one is given); the first finishing
// call is the answer. Thread-safe.
class RecordingChangeObserver final : public ChangeObserver {
public:
    explicit RecordingChangeObserver(std::string label = "enumerateChanges", ProtocolFaultSink sink = {});

    void didUpdateItems(std::vector<ItemPointer> items) override;
    void didDeleteItemsWithIdentifiers(std::vector<std::string> identifiers) override;
    void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override;
    void finishEnumeratingWithError(ExtensionError error) override;

    // Waits for the first finishing call until `deadline`; true once it came.
    bool waitForFinish(std::chrono::steady_clock::time_point deadline) const;

    bool finished() const;
    int finishCount() const;
    // Every updated item and deleted identifier before the finishing call, in
    // call order.
    std::vector<ItemPointer> updated() const;
    std::vector<std::string> deleted() const;
    // The anchor and more-coming flag of the first finishing call when it was
    // an anchor finish.
    std::optional<SyncAnchor> anchor() const;
    bool moreComing() const;
    std::optional<ExtensionError> error() const;
    std::vector<std::string> faults() const;

private:
    ObserverCallRecord record_;
    std::vector<ItemPointer> updated_;
    std::vector<std::string> deleted_;
    std::optional<SyncAnchor> anchor_;
    bool moreComing_ = false;
    std::optional<ExtensionError> error_;
};

}  // namespace orvel::platform::file_provider
