// "view.enumerate" of the native backend over one large directory, page by
// page as a mount adapter lists it, with the enumeration cursor cache and
// without it, measured in the same run on the same store.
//
//   NativeAuthorityEnumerateBench [entries [samples]]
//
// The volume's /docs holds `entries` files (default 10000) in a view store
// with the production generation bound (100000). A page is four entries
// (the wire's largest), one data-plane request through `dataPlane`
// in-process: the bound view, the replay lookup, the projection reads and
// the journalled decision that makes the answer replayable. Every request
// carries a request identifier of its own, so none is answered from the
// journal.
//
// Listing all 2500 pages of 10000 entries takes hours here either way (each
// projection read verifies the whole view from its files, about 1 s at 10^4
// nodes), so the listing is sampled: `samples` (default 16) cookies spread
// evenly over the directory, each a page of a listing in progress.
//
//   cached     the backend as composed: the page before the sampled one is
//              asked for first (not timed), as a listing does, and the
//              sampled page resumes from the cursor it left.
//   uncached   the same backend with its cache disabled: the sampled page
//              walks the directory from its start, a projection page of up
//              to 1024 entries at a time, to the cookie.
//
// Each row is one sampled cookie with the time of its page in both modes;
// `mean` is over the samples and `listing_s` the mean times the number of
// pages, the time a whole listing would take. The sampled pages answer byte
// for byte the same in both modes; the program checks that and fails
// otherwise.
//
// The store lives in a temporary directory (TMPDIR), removed at the end.
//
// Figures (release preset, ext4 on a virtio disk, other builds running),
// 10000 entries, 8 samples:
//
//   cookie   cached_ms   uncached_ms   ratio
//        4      1531.2        1725.5    1.13
//     1428      1595.1        2135.3    1.34
//     2856      1541.7        3248.8    2.11
//     4284      1828.4        3674.5    2.01
//     5712      1867.2        4261.7    2.28
//     7140      1749.0        5043.7    2.88
//     8568      1892.2        6421.3    3.39
//     9996      1844.3        6720.1    3.64
//   mean        1731.1        4153.9    2.40
//   listing_s (2500 pages): cached 4328, uncached 10385
//
//   With the cache a page costs the same at every cookie; without it the
//   cost grows by one projection page read (about 0.5 s here) per 1024
//   entries before the cookie. What stays is the per-request cost: each
//   projection read (the listing page and the parent's attributes) verifies
//   the whole view from its files, so a page still costs in proportion to
//   the view's size and a whole listing stays quadratic in it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <algorithm>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeEnumerationCursorCache.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryPage.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedEnumeratePayload.hpp"

#include "BenchGoals.hpp"

namespace {

using namespace orvel::trusted_core_service::native_authority_test_support;
using SteadyClock = std::chrono::steady_clock;
using orvel::trusted_ipc::TrustedDirectoryPage;
using orvel::trusted_ipc::TrustedEnumeratePayload;

struct Timed {
    Bytes payload;
    double milliseconds = 0;
};

// The page of /docs at `cookie`, timed.
Timed pageAt(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session, std::uint64_t cookie,
             std::uint64_t verifier, const std::string& seed) {
    const Request request =
        volume.request(session, Operation::enumerate, TrustedEnumeratePayload{kDocsID, cookie, verifier, 4}, seed);
    const auto started = SteadyClock::now();
    const Reply reply = volume.send(session, request);
    Timed timed;
    timed.milliseconds = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
    timed.payload = reply.payload();
    if (orvel::trusted_ipc::TrustedXPCVolumeWireCodec::decode<TrustedDirectoryPage>(timed.payload).entries.empty()) {
        throw std::runtime_error("empty page at cookie " + std::to_string(cookie));
    }
    return timed;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int entries = argc > 1 ? std::atoi(argv[1]) : 10000;
        const int samples = argc > 2 ? std::atoi(argv[2]) : 16;
        if (entries < 8 || samples < 1) {
            std::fprintf(stderr, "entries: at least 8; samples: at least 1\n");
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
        const std::uint64_t verifier = orvel::trusted_core_service::TrustedNativeUnifiedProtectedCoreAuthority::directoryVerifier(
            session.scope.viewHash, kDocsID);
        std::printf("seeded /docs with %d entries in %.1f s\n\n", entries,
                    std::chrono::duration<double>(SteadyClock::now() - seeding).count());

        // Cookies of pages, spread from the second page to the last.
        const std::uint64_t pages = (static_cast<std::uint64_t>(entries) + 3) / 4;
        std::vector<std::uint64_t> cookies;
        for (int k = 0; k < samples; ++k) {
            const std::uint64_t page = 1 + (pages - 2) * static_cast<std::uint64_t>(k) / std::max(samples - 1, 1);
            cookies.push_back(4 * page);
        }

        const auto cache = volume.authority().enumerationCursorCache();
        std::vector<Timed> cached;
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            static_cast<void>(pageAt(volume, session, cookies[i] - 4, verifier, "warm-" + std::to_string(i)));
            cached.push_back(pageAt(volume, session, cookies[i], verifier, "cached-" + std::to_string(i)));
        }
        const auto counters = cache->counters();
        cache->setEnabled(false);
        std::vector<Timed> uncached;
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            uncached.push_back(pageAt(volume, session, cookies[i], verifier, "uncached-" + std::to_string(i)));
        }

        std::printf("cookie   cached_ms   uncached_ms   ratio\n");
        double cachedSum = 0;
        double uncachedSum = 0;
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            if (cached[i].payload != uncached[i].payload) {
                std::fprintf(stderr, "the pages at cookie %llu differ\n", static_cast<unsigned long long>(cookies[i]));
                return 1;
            }
            cachedSum += cached[i].milliseconds;
            uncachedSum += uncached[i].milliseconds;
            std::printf("%6llu %11.1f %13.1f %7.2f\n", static_cast<unsigned long long>(cookies[i]),
                        cached[i].milliseconds, uncached[i].milliseconds,
                        uncached[i].milliseconds / cached[i].milliseconds);
        }
        const double n = static_cast<double>(cookies.size());
        std::printf("mean   %11.1f %13.1f %7.2f\n", cachedSum / n, uncachedSum / n, uncachedSum / cachedSum);
        std::printf("listing_s (%llu pages): cached %.0f, uncached %.0f\n", static_cast<unsigned long long>(pages),
                    cachedSum / n * static_cast<double>(pages) / 1000, uncachedSum / n * static_cast<double>(pages) / 1000);
        std::printf("cache: %llu hits, %llu misses\n", static_cast<unsigned long long>(counters.hits),
                    static_cast<unsigned long long>(counters.misses));
        orvel::bench::reportRatio("page without the cursor cache / with it, mean", uncachedSum / cachedSum,
                                  orvel::bench::Goal::none());
        orvel::bench::reportRatio("cached page, last cookie / first", cached.back().milliseconds / cached.front().milliseconds,
                                  orvel::bench::Goal::none());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
}
