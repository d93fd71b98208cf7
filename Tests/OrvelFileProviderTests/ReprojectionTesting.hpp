#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "OrvelFileProvider/AuthoritativeReprojection.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderControlState.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "Platform/Crypto/RandomSource.hpp"

namespace orvel::file_provider::testing {

// The control container (leases, control state, reprojection markers) and
// the main app-group container (callback alias store, staged receipts) of
// one test, in a fresh directory under /tmp that goes away with everything
// in it.
class ReprojectionContainers {
public:
    ReprojectionContainers() {
        std::string pattern = "/tmp/qbfp-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = std::filesystem::weakly_canonical(pattern);
        control = root_ / "control";
        group = root_ / "group";
        std::filesystem::create_directory(control);
        std::filesystem::create_directory(group);
    }
    ReprojectionContainers(const ReprojectionContainers&) = delete;
    ReprojectionContainers& operator=(const ReprojectionContainers&) = delete;
    ~ReprojectionContainers() {
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }

    std::filesystem::path control;
    std::filesystem::path group;

    // The site of the reprojection, with seeded randomness for its tokens.
    ReprojectionSite site(std::uint64_t seed = 22) const {
        return {control, group,
                {std::make_shared<platform::crypto::SeededRandomSource>(seed), sync_model::DurableFileManager()}};
    }

    // The control state active for `runtimeIdentity`, as the application
    // leaves it for a running extension.
    void activate(const std::string& runtimeIdentity) const {
        sync_model::DurableAtomicFile::write(
            sync_model::FileProviderControlState{"0b6f2a9e-1c3d-4e5f-8a7b-9c0d1e2f3a4b", runtimeIdentity, true}.encoded(),
            control / std::string(sync_model::FileProviderControlState::fileName), 0600);
    }

    bool hasMarker(std::string_view name) const {
        struct stat st {};
        return ::lstat((control / std::string(name)).c_str(), &st) == 0;
    }
    std::optional<std::string> activeToken() const {
        return sync_model::ProjectionRefreshRequest::activeReprojectionToken(control);
    }

private:
    std::filesystem::path root_;
};

// An item identifier whose 64 digits are all `digit`.
inline std::string itemID(char digit) { return "item:" + std::string(64, digit); }

}  // namespace orvel::file_provider::testing

#include <functional>

namespace orvel::file_provider::testing {

// The error of type E that `body` throws; none when it returns or throws
// something else.
template <typename E>
std::optional<E> thrownBy(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace orvel::file_provider::testing
