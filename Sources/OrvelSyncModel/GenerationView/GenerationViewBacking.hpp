#pragma once

#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/GenerationView/GenerationViewIdentity.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewItem.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewPin.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// The store that pins views and reads their trees and contents. Calls may
// come from several threads at once, releases among them. Errors thrown
// reach the view's caller unchanged unless the view says otherwise.
class GenerationViewBacking {
public:
    virtual ~GenerationViewBacking() = default;

    // Pins the backing's current view: the one a rebind may move to.
    virtual GenerationViewPin pinCurrentView() = 0;
    // Pins the given view; a pin of another view is released and refused.
    virtual GenerationViewPin pin(const GenerationViewIdentity& identity) = 0;
    // Ends a pin. Cannot fail; may run after the operation that held the
    // pin has returned.
    virtual void release(const GenerationViewPin& pin) noexcept = 0;
    // The folder's direct children in the pinned view, in any order.
    virtual std::vector<GenerationViewItem> children(const GenerationViewPin& pin,
                                                     const std::string& containerLogicalID) = 0;
    // The item with that identifier in the pinned view.
    virtual GenerationViewItem item(const GenerationViewPin& pin, const std::string& logicalID) = 0;
    // The file's content, as its bytes or in the stored-string form of file
    // bytes ("__ORVEL_BINARY_V1__:" and the standard base64 of the bytes).
    virtual platform::crypto::Bytes content(const GenerationViewPin& pin, const std::string& logicalID,
                                            const std::string& contentDigest) = 0;
};

}  // namespace orvel::sync_model
