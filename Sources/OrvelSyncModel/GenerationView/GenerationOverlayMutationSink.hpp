/*
 * Defines the single call through which an overlay write request is applied and answered with a
 * receipt, independent of the concrete receiver.
 */
#pragma once

#include "OrvelSyncModel/GenerationView/GenerationOverlayWriteReceipt.hpp"
#include "OrvelSyncModel/GenerationView/GenerationOverlayWriteRequest.hpp"

namespace orvel::sync_model {

// The receiver of overlay writes.
class GenerationOverlayMutationSink {
public:
    virtual ~GenerationOverlayMutationSink() = default;
    virtual GenerationOverlayWriteReceipt apply(const GenerationOverlayWriteRequest& request) = 0;
};

}  // namespace orvel::sync_model
