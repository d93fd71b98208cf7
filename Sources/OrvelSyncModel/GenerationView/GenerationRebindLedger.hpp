#pragma once

#include <optional>

#include "OrvelSyncModel/GenerationView/GenerationRebindRecord.hpp"

namespace orvel::sync_model {

// The durable record of rebinds.
class GenerationRebindLedger {
public:
    virtual ~GenerationRebindLedger() = default;

    // Records the rebind under its callback identifier and returns the record
    // held for that identifier afterwards; only an equal record commits.
    virtual GenerationRebindRecord record(const GenerationRebindRecord& record) = 0;
    // The most recently recorded rebind; none when there has been none.
    virtual std::optional<GenerationRebindRecord> latestRecord() = 0;
};

}  // namespace orvel::sync_model
