#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/FileProvider/ObserverCallRecord.hpp"

namespace orvel::platform::file_provider {

// An enumeration observer that keeps what one listing request answered and
// checks the answer's protocol: at most one didEnumerateItems, and only
// before the finishing call; exactly one finishing call; an error finish
// alone. Every breach is kept as a fault (and passed to the sink, when one is
// given); the first finishing call is the answer. Thread-safe: the extension
// may call it from any thread while a test waits on it.
class RecordingEnumerationObserver final : public EnumerationObserver {
public:
    explicit RecordingEnumerationObserver(std::string label = "enumerateItems", ProtocolFaultSink sink = {});

    void didEnumerateItems(std::vector<ItemPointer> items) override;
    void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override;
    void finishEnumeratingWithError(ExtensionError error) override;

    // Waits for the first finishing call until `deadline`; true once it came.
    bool waitForFinish(std::chrono::steady_clock::time_point deadline) const;

    bool finished() const;
    int finishCount() const;
    int itemBatchCount() const;
    // The items of the first didEnumerateItems.
    std::vector<ItemPointer> items() const;
    // The page of the first finishing call when it was a page finish (absent
    // page: the last one).
    std::optional<FileProviderPage> nextPage() const;
    // The error of the first finishing call when it was an error finish.
    std::optional<ExtensionError> error() const;
    std::vector<std::string> faults() const;

private:
    ObserverCallRecord record_;
    int batches_ = 0;
    std::vector<ItemPointer> items_;
    std::optional<FileProviderPage> nextPage_;
    std::optional<ExtensionError> error_;
};

}  // namespace orvel::platform::file_provider
