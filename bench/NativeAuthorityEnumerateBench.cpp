// "view.enumerate" of the native backend over one large directory, page by
// page as a mount adapter lists it, with the enumeration cursor cache and
// without it, measured in the same run on the same store.
//
//   NativeAuthorityEnumerateBench [entries]
//
// The volume's /docs holds `entries` files (default 10000) in a view store
// with the production generation bound (100000). One listing is every page
// of /docs from cookie 0, four entries a page (the wire's largest), each
// page one data-plane request through `dataPlane` in-process: the bound
// view, the replay lookup, the projection reads and the journalled decision
// that makes the answer replayable. Each request carries a request
// identifier of its own, so none is answered from the journal.
//
//   cached     the backend as composed: each page resumes from the cursor
//              the page before it left.
//   uncached   the same backend with its cache disabled: each page walks
//              the directory from its start, a projection page of up to
//              1024 entries at a time, to the cookie.
//
// `ms/page` is the mean time of one request; `ms/first` and `ms/last` the
// means of the first and last 50 pages, which show the walk growing with
// the cookie; `ratio` is uncached over cached. The two listings answer byte
// for byte the same pages; the program checks that and fails otherwise.
//
// The store lives in a temporary directory (TMPDIR), removed at the end.
//
// Figures (release preset, ext4 on a virtio disk, other builds running), 10000 entries:
//
//   listing   pages   seconds   ms/page   ms/first   ms/last   ratio
//   (filled in from the run reported with this change)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeEnumerationCursorCache.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryPage.hpp"

namespace {

using namespace orvel::trusted_core_service::native_authority_test_support;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kEdgePages = 50;

struct Listing {
    std::vector<Bytes> pages;
    std::vector<double> milliseconds;
};

Listing listDocs(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session, const std::string& seed) {
    Listing listing;
    std::uint64_t cookie = 0;
    std::optional<std::uint64_t> verifier;
    for (int index = 0;; ++index) {
        const Request request = volume.request(
            session, Operation::enumerate,
            orvel::trusted_ipc::TrustedEnumeratePayload{kDocsID, cookie, verifier, 4}, seed + std::to_string(index));
        const auto started = SteadyClock::now();
        const Reply reply = volume.send(session, request);
        listing.milliseconds.push_back(
            std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count());
        listing.pages.push_back(reply.payload());
        const auto page = orvel::trusted_ipc::TrustedXPCVolumeWireCodec::decode<orvel::trusted_ipc::TrustedDirectoryPage>(
            reply.payload());
        verifier = page.verifier;
        if (page.entries.size() < 4) return listing;
        cookie = page.entries.back().nextCookie;
    }
}

double meanOf(const std::vector<double>& values, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += values[i];
    return to > from ? sum / static_cast<double>(to - from) : 0;
}

double report(const char* name, const Listing& listing, double baseline) {
    const std::size_t count = listing.milliseconds.size();
    const double total = meanOf(listing.milliseconds, 0, count) * static_cast<double>(count);
    const std::size_t edge = std::min(kEdgePages, count);
    const double perPage = total / static_cast<double>(count);
    std::printf("%-9s %7zu %9.2f %9.3f %10.3f %9.3f", name, count, total / 1000, perPage,
                meanOf(listing.milliseconds, 0, edge), meanOf(listing.milliseconds, count - edge, count));
    if (baseline > 0) {
        std::printf(" %7.2f\n", perPage / baseline);
    } else {
        std::printf("       -\n");
    }
    return perPage;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int entries = argc > 1 ? std::atoi(argv[1]) : 10000;
        if (entries < 2) {
            std::fprintf(stderr, "entries: at least 2\n");
            return 64;
        }
        NativeAuthorityOptions options;
        options.extraFiles = entries - 2;  // alpha.txt and beta.txt are the other two
        orvel::trusted_core::TrustedViewStoreLimits limits = orvel::trusted_core::TrustedViewStoreLimits::canonicalVector();
        limits.maximumGenerationEntries = 100000;
        options.viewLimits = limits;

        const auto seeding = SteadyClock::now();
        NativeAuthorityVolume volume(options);
        const NativeAuthoritySession session = volume.mountSession();
        std::printf("seeded /docs with %d entries in %.1f s\n\n", entries,
                    std::chrono::duration<double>(SteadyClock::now() - seeding).count());

        const auto cache = volume.authority().enumerationCursorCache();
        const Listing cached = listDocs(volume, session, "cached-");
        const auto counters = cache->counters();
        cache->setEnabled(false);
        const Listing uncached = listDocs(volume, session, "uncached-");
        if (cached.pages != uncached.pages) {
            std::fprintf(stderr, "the listings differ\n");
            return 1;
        }

        std::printf("listing   pages   seconds   ms/page   ms/first   ms/last   ratio\n");
        const double base = report("cached", cached, 0);
        report("uncached", uncached, base);
        std::printf("\ncache: %llu hits, %llu misses\n", static_cast<unsigned long long>(counters.hits),
                    static_cast<unsigned long long>(counters.misses));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
}
