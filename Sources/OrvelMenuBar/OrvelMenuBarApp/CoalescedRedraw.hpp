#pragma once

#include <functional>
#include <memory>

#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Published.hpp"

namespace orvel::orvel_menu_bar {

// One redraw on the main executor for any number of requests made before it
// runs: a view asks on every announced change of what it shows and draws
// once per turn of the main executor. The store announces a change before it
// stores the value, so the redraw, run in a later task, reads the new one.
// Nothing runs once this object is gone. Main thread only.
class CoalescedRedraw {
public:
    CoalescedRedraw(std::shared_ptr<sync_model::MainExecutor> main, std::function<void()> redraw);
    ~CoalescedRedraw();
    CoalescedRedraw(const CoalescedRedraw&) = delete;
    CoalescedRedraw& operator=(const CoalescedRedraw&) = delete;

    // Posts the redraw unless one is already posted and has not run.
    void request();
    // Requests a redraw at every announcement of `signal` while the returned
    // connection is kept.
    [[nodiscard]] sync_model::ChangeConnection observe(const sync_model::ChangeSignal& signal);

private:
    struct State {
        std::function<void()> redraw;
        bool posted = false;
    };
    std::shared_ptr<sync_model::MainExecutor> main_;
    std::shared_ptr<State> state_;
};

}  // namespace orvel::orvel_menu_bar
