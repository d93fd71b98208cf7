#pragma once

#include <string_view>

namespace orvel::sync_model {

// Named points of a domain change, each placed right after one durable
// change (a control-state, journal, receipt or alias-store write, or a host
// addition or removal). The registrar reports every point it passes to the
// environment's failpoints, if any; production installs none. A test
// installs one that throws at a chosen point, which abandons the operation
// the way a crash would: nothing after the point runs, and only files and
// the host's registered domains remain.
//
// Point names are "<operation>.<step>": the registrar operation
// ("registerKnownAbsent", "removeOnUninstall", "forceReregister",
// "resumeReplacement") and the step of that operation after which the point
// lies (for example "forceReregister.9", "resumeReplacement.C.6h").
class DomainChangeFailpoints {
public:
    virtual ~DomainChangeFailpoints() = default;
    // Called on the operation's thread after the named change took effect.
    virtual void reached(std::string_view point) const = 0;
};

}  // namespace orvel::sync_model
