#pragma once

#include <string>
#include <vector>

namespace orvel::sync_model {

// Which domains a removal takes away, in removal order.
struct DomainRemovalPlan {
    bool shouldRemove = false;
    std::vector<std::string> identifiersToRemove;

    friend bool operator==(const DomainRemovalPlan&, const DomainRemovalPlan&) = default;
};

}  // namespace orvel::sync_model
