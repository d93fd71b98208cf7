#pragma once

#include <memory>

#include "Platform/Bundle/BundleInfo.hpp"

namespace orvel::platform::bundle {

// The running program's own bundle information, for the few readers that
// take no injected BundleInfo (the product name in user texts). Unless one is
// installed, it is "Info.json" beside the running executable, read once on
// first use (a missing file gives empty information). Any thread may read or
// install.
class MainBundle {
public:
    MainBundle() = delete;

    // The current information. Throws BundleError when the file beside the
    // executable exists but cannot be read as one JSON object; the next call
    // tries again.
    static std::shared_ptr<const BundleInfo> info();
    // Every later `info()` returns `info` until another is installed.
    static void install(BundleInfo info);
    // Back to the file beside the executable, read afresh on next use.
    static void reset();
};

// Installs an in-memory main bundle for its lifetime, then puts back what was
// there before (tests).
class ScopedMainBundle {
public:
    explicit ScopedMainBundle(BundleInfo info);
    ~ScopedMainBundle();
    ScopedMainBundle(const ScopedMainBundle&) = delete;
    ScopedMainBundle& operator=(const ScopedMainBundle&) = delete;

private:
    std::shared_ptr<const BundleInfo> previous_;
};

}  // namespace orvel::platform::bundle
