#pragma once

#include <memory>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Platform/Workspace/DesktopWorkspace.hpp"

namespace orvel::orvel_menu_bar {

// What the store runs on, injected so tests step each by hand:
// - `main`: the user-interface thread; every field of the store is read and
//   written only in tasks of this executor.
// - `background`: where blocking worker calls run (each call blocks up to the
//   client's timeout); never the main executor's thread.
// - `timer`: the store's sleeps (momentum frames, debounces).
// - `clock`: the wall time the store reads (checkpoint names and the like).
// - `desktop`: the file manager and browser the store hands folders to; none
//   makes those operations do nothing.
struct StoreRuntime {
    std::shared_ptr<sync_model::MainExecutor> main;
    std::shared_ptr<sync_model::BackgroundExecutor> background;
    std::shared_ptr<platform::system::Scheduler> timer;
    std::shared_ptr<platform::system::Clock> clock;
    std::shared_ptr<platform::workspace::DesktopWorkspace> desktop;
};

}  // namespace orvel::orvel_menu_bar
