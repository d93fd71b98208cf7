/*
 * Turns a burst of requests into one posted task: the first request sets a flag and posts, and
 * later ones return at the flag until the task has cleared it. Tasks and subscriptions hold the
 * shared state weakly, so those left over after destruction do nothing.
 */
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"

#include <utility>

namespace orvel::orvel_menu_bar {

namespace {

template <class State>
void requestRedraw(const std::weak_ptr<State>& weak, sync_model::MainExecutor& main) {
    const auto state = weak.lock();
    if (!state || state->posted) return;
    state->posted = true;
    main.post([weak] {
        const auto posted = weak.lock();
        if (!posted) return;
        // Cleared before the redraw, so that a change announced during the redraw posts another
        // task instead of being lost.
        posted->posted = false;
        // A copy: the redraw may destroy its owner, and this object with it.
        const auto redraw = posted->redraw;
        if (redraw) redraw();
    });
}

}  // namespace

CoalescedRedraw::CoalescedRedraw(std::shared_ptr<sync_model::MainExecutor> main, std::function<void()> redraw)
    : main_(std::move(main)), state_(std::make_shared<State>(State{std::move(redraw), false})) {}

CoalescedRedraw::~CoalescedRedraw() = default;

void CoalescedRedraw::request() { requestRedraw(std::weak_ptr<State>(state_), *main_); }

sync_model::ChangeConnection CoalescedRedraw::observe(const sync_model::ChangeSignal& signal) {
    // The executor is captured as a shared pointer because the connection may outlive this object.
    return signal.subscribe(
        [weak = std::weak_ptr<State>(state_), main = main_] { requestRedraw(weak, *main); });
}

}  // namespace orvel::orvel_menu_bar
