#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitApprovalProbe.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationPaths.hpp"

namespace orvel::sync_model {
namespace {

// The discovery's one shared state: the first answer and a count of the
// completion's signals. Owned jointly by the waiting caller and the
// completion, so a completion arriving after the caller gave up is harmless.
struct ResultBox {
    using Result = std::variant<std::vector<TrustedActivationFSKitExtensionRecord>, std::exception_ptr>;

    std::mutex lock;
    std::condition_variable signalled;
    std::optional<Result> result;
    std::size_t signals = 0;

    void store(Result answer) {
        {
            const std::lock_guard guard(lock);
            if (!result) result = std::move(answer);
            ++signals;
        }
        signalled.notify_all();
    }
};

// How long one real wait lasts before the injected clock is asked again.
constexpr std::chrono::milliseconds discoveryPollInterval{20};

}  // namespace

void TrustedActivationFSKitApprovalProbe::verify(const std::vector<TrustedActivationFSKitExtensionRecord>& records,
                                                  const std::string& expectedExtensionPath) {
    if (records.size() > maximumInstalledExtensions || !isCanonicalActivationPath(expectedExtensionPath))
        throw TrustedActivationAdminError::poisoned("FSKit extension availability input is malformed");
    const TrustedActivationFSKitExtensionRecord* match = nullptr;
    std::size_t matches = 0;
    for (const TrustedActivationFSKitExtensionRecord& record : records) {
        if (record.bundleIdentifier != bundleIdentifier || record.path != expectedExtensionPath) continue;
        match = &record;
        ++matches;
    }
    if (matches != 1 || !match->isEnabled)
        throw TrustedActivationAdminError::commandFailed("the exact trusted FSKit extension is not uniquely enabled");
}

std::vector<TrustedActivationFSKitExtensionRecord> TrustedActivationFSKitApprovalProbe::discoverInstalledExtensions(
    TrustedActivationFSKitClient& client, platform::system::Clock& clock) {
    const auto box = std::make_shared<ResultBox>();
    client.fetchInstalledExtensions(
        [box](std::optional<std::vector<TrustedActivationFSKitExtensionRecord>> modules, std::exception_ptr error) {
            if (error) {
                box->store(std::move(error));
                return;
            }
            std::vector<TrustedActivationFSKitExtensionRecord> records;
            if (modules) {
                records.reserve(modules->size());
                for (TrustedActivationFSKitExtensionRecord& module : *modules)
                    records.push_back({std::move(module.bundleIdentifier), standardizedPath(module.path),
                                       module.isEnabled});
            }
            box->store(std::move(records));
        });

    // The wait begins once the request is made: time the client spends
    // inside the call is not taken from the answer's 10 seconds. The clock
    // is asked with the box unlocked; the box is locked only to look at or
    // wait for the answer.
    const std::int64_t deadline = clock.monotonicMillis() + discoveryTimeoutMillis;
    while (true) {
        {
            const std::lock_guard guard(box->lock);
            if (box->signals > 0) break;
        }
        const std::int64_t now = clock.monotonicMillis();
        if (now >= deadline) throw TrustedActivationAdminError::commandFailed("FSKit extension discovery timed out");
        std::unique_lock guard(box->lock);
        box->signalled.wait_for(guard, std::min(discoveryPollInterval, std::chrono::milliseconds(deadline - now)),
                                [&] { return box->signals > 0; });
    }

    std::optional<ResultBox::Result> result;
    {
        const std::lock_guard guard(box->lock);
        --box->signals;
        result = box->result;
    }
    if (!result) throw TrustedActivationAdminError::commandFailed("FSKit extension discovery returned no result");
    if (const auto* error = std::get_if<std::exception_ptr>(&*result)) std::rethrow_exception(*error);
    return std::get<std::vector<TrustedActivationFSKitExtensionRecord>>(std::move(*result));
}

std::string TrustedActivationFSKitApprovalProbe::standardizedPath(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> components;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (component.empty() || component == ".") continue;
        if (component == ".." && !components.empty() && components.back() != "..") {
            components.pop_back();
            continue;
        }
        if (component == ".." && absolute) continue;  // nothing lies above the root
        components.push_back(component);
    }
    std::string standardized = absolute ? "/" : "";
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) standardized += '/';
        standardized += components[i];
    }
    return standardized;
}

}  // namespace orvel::sync_model
