#include "OrvelSyncModel/SignalOnHeadChange.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

constexpr char fieldSeparator = '\x02';
constexpr char keySeparator = '\x01';

std::string keyOf(const RepoStatus& repo) {
    std::string key = repo.repoID;
    key += fieldSeparator;
    key += repo.state.tag();
    key += fieldSeparator;
    switch (repo.state.stateCase()) {
        case RepoSyncState::Case::behind:
            key += std::to_string(repo.state.count());
            key += fieldSeparator;
            key += repo.state.fromMachine();
            break;
        case RepoSyncState::Case::conflict: key += std::to_string(repo.state.count()); break;
        default: break;
    }
    return key;
}

// The composed form orders keys: UTF-8 bytes compare in code-point order. Text
// that is not UTF-8 cannot be composed and orders by its bytes as they are.
std::string orderingFormOf(const std::string& key) {
    if (!platform::unicode::isValidUtf8(key)) return key;
    return platform::unicode::toNFC(key);
}

}  // namespace

SignalOnHeadChange::Decision SignalOnHeadChange::decide(std::string_view lastSignaledAnchor,
                                                        const std::vector<RepoStatus>& snapshot) {
    if (snapshot.empty()) return Decision{false, std::string(lastSignaledAnchor)};
    return Decision{true, std::string(seenSentinel)};
}

std::optional<std::string> SignalOnHeadChange::anchor(const std::vector<RepoStatus>& snapshot) {
    if (snapshot.empty()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> keys;  // (ordering form, key)
    keys.reserve(snapshot.size());
    for (const RepoStatus& repo : snapshot) {
        std::string key = keyOf(repo);
        std::string form = orderingFormOf(key);
        keys.emplace_back(std::move(form), std::move(key));
    }
    // Keys with equal composed forms order by their own bytes, so the anchor
    // never depends on the input order.
    std::sort(keys.begin(), keys.end());
    std::string joined;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) joined += keySeparator;
        joined += keys[i].second;
    }
    return joined;
}

}  // namespace orvel::sync_model
