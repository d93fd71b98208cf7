// Feeds arbitrary pages to the checks of an authoritative reprojection page.
// The first byte chooses whether the scan identifier, the generation and the
// sync anchor are absent, empty or present; the rest is items, one per line,
// "identifier<TAB>version". A page is refused by the first failing check in
// order (scan identifier, generation, sync anchor, then the items) with
// reprojectionPending or one of the four refusal texts, and nothing else; an
// accepted page's receipts are exactly its items but the container, each a
// valid stable identifier at its one non-empty revision.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelFileProvider/AuthoritativeReprojection.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"

namespace {

using orvel::file_provider::authoritativePageReceipts;
using orvel::file_provider::AuthoritativePageRefusal;
using orvel::file_provider::EnumerationPageState;
using orvel::sync_model::ContentItem;
using orvel::sync_model::ContentPage;
using orvel::sync_model::DaemonProtocolError;
using orvel::sync_model::FileProviderStableIdentifier;
using LeaseError = orvel::sync_model::FileProviderMutationLease::LeaseError;

constexpr std::string_view kContainer = "NSFileProviderWorkingSetContainerItemIdentifier";

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_authoritative_page: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
                 static_cast<int>(input.size()), input.data());
    std::abort();
}

// Absent, empty or a fixed text, by two bits of `flags`.
std::optional<std::string> field(std::uint8_t flags, int shift, const char* text) {
    switch ((flags >> shift) & 3) {
        case 0: return std::nullopt;
        case 1: return std::string();
        default: return std::string(text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    const auto flags = static_cast<std::uint8_t>(input.front());
    const EnumerationPageState state{std::nullopt, std::string("token"), field(flags, 0, "scan")};
    ContentPage page;
    page.generation = field(flags, 2, "gen");
    page.syncAnchor = field(flags, 4, "anchor");
    std::string_view rest = input.substr(1);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t tab = line.find('\t');
        ContentItem item;
        item.identifier = std::string(line.substr(0, tab));
        if (tab != std::string_view::npos) item.version = std::string(line.substr(tab + 1));
        page.items.push_back(std::move(item));
    }

    const bool noScan = !state.reprojectionScanID || state.reprojectionScanID->empty();
    const bool noGeneration = !page.generation || page.generation->empty();
    const bool noAnchor = !page.syncAnchor || page.syncAnchor->empty();
    try {
        const auto receipts = authoritativePageReceipts(state, page, kContainer);
        if (noScan || noGeneration || noAnchor) finding("a page without its scan identity accepted", input);
        std::map<std::string, std::string> expected;
        for (const ContentItem& item : page.items) {
            if (item.identifier == kContainer) continue;
            if (!FileProviderStableIdentifier::isValid(item.identifier) || item.version.empty()) {
                finding("an invalid item accepted", input);
            }
            const auto [slot, inserted] = expected.emplace(item.identifier, item.version);
            if (!inserted && slot->second != item.version) finding("an item at two revisions accepted", input);
        }
        if (receipts != expected) finding("the receipts are not the page's items", input);
    } catch (const LeaseError& error) {
        if (!noScan || error.errorCase() != LeaseError::Case::reprojectionPending) {
            finding("a lease refusal other than a missing scan identifier", input);
        }
    } catch (const DaemonProtocolError& error) {
        if (noScan || error.errorCase() != DaemonProtocolError::Case::malformedReply) {
            finding("a protocol refusal out of order", input);
        }
        const std::string_view text = error.text();
        if (noGeneration ? text != AuthoritativePageRefusal::noGeneration
            : noAnchor   ? text != AuthoritativePageRefusal::noSyncAnchor
                         : text != AuthoritativePageRefusal::invalidItem &&
                               text != AuthoritativePageRefusal::duplicatedItem) {
            finding("a refusal text out of order", input);
        }
    } catch (...) {
        finding("the checks threw something else", input);
    }
    return 0;
}
