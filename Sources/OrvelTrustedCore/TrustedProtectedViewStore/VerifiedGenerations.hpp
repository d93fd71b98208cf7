#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "Platform/Files/UniqueFd.hpp"

// TrustedProtectedViewStore.hpp includes this header at its end, before the
// per-call history that holds these generations: include that header.

namespace orvel::trusted_core {

// The generations one locked call has read and verified, so that a call
// that meets a generation many times reads and checks it only once. Lives
// on the caller's stack for that one call, never longer.
// Its members are defined in Generations.cpp.
class TrustedProtectedViewStore::VerifiedGenerations {
public:
    VerifiedGenerations() = default;
    VerifiedGenerations(VerifiedGenerations&&) = default;
    VerifiedGenerations& operator=(VerifiedGenerations&&) = default;
    VerifiedGenerations(const VerifiedGenerations&) = delete;
    VerifiedGenerations& operator=(const VerifiedGenerations&) = delete;

    // Without a bound every generation read stays for the call. With one,
    // a call that walks the whole history holds at most about `nodes`
    // manifest nodes: the least recently used generations are let go (the
    // one just remembered never), and one met again is read and verified
    // again. A reference returned earlier for a generation let go dangles,
    // so a bounded call holds one generation at a time.
    void retainNodesAtMost(std::size_t nodes);
    const VerifiedGeneration* find(const std::string& generationID, bool withObjects) const;
    const VerifiedGeneration& remember(const std::string& generationID, bool withObjects,
                                       VerifiedGeneration generation);
    const VerifiedGeneration& remember(const std::string& generationID, bool withObjects,
                                       std::shared_ptr<const VerifiedGeneration> generation);
    std::size_t size() const { return entries_.size(); }

    // The "generations" directory, walked to and proven on first use and
    // then opened relative to for the rest of the call.
    platform::files::UniqueFd directory;

private:
    struct Entry {
        std::shared_ptr<const VerifiedGeneration> generation;
        bool objectsVerified = false;
        std::list<std::string>::iterator use;
    };
    std::unordered_map<std::string, Entry> entries_;
    // Most recently used first.
    mutable std::list<std::string> uses_;
    std::optional<std::size_t> nodeBound_;
    std::size_t heldNodes_ = 0;
};

}  // namespace orvel::trusted_core
