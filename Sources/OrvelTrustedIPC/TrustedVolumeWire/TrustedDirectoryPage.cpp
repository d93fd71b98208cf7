/*
 * Converts a directory page to and from JSON, handing each entry to TrustedDirectoryEntry and
 * keeping the list order.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryPage.hpp"

namespace orvel::trusted_ipc {

nlohmann::json TrustedDirectoryPage::toJson() const {
    // Made an array explicitly: a default json value is null, so a page without entries would
    // otherwise not be written as [].
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : entries) list.push_back(entry.toJson());
    return nlohmann::json{{"entries", std::move(list)}, {"verifier", verifier}};
}

TrustedDirectoryPage TrustedDirectoryPage::fromJson(const platform::json::JsonView& view) {
    TrustedDirectoryPage page;
    for (const auto& element : view.at("entries").elements()) {
        page.entries.push_back(TrustedDirectoryEntry::fromJson(element));
    }
    page.verifier = view.uint64("verifier");
    return page;
}

}  // namespace orvel::trusted_ipc
