#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace orvel::sync_model {

// The steps of the activation state directory at which a test can make the
// system call fail or the process stop dead.
enum class TrustedActivationStateStep {
    create,          // exclusive create of a write's temporary
    owner,           // owner, group and mode of the temporary
    write,           // the payload
    mode,            // the mode again after writing
    fileSync,        // the temporary's full sync
    rename,          // publication over the name
    directorySync,   // the directory sync after publication
    removal,         // unlinking a state file or a temporary
    removalSync,     // the directory sync after a removal
    inventorySync,   // the directory sync at the end of a sweep
    statusAfterJournal,  // between the journal and the status write of a persist
    read,            // the bounded read of a state file, once its size was observed
};

enum class TrustedActivationStateFault {
    none,   // the step runs
    fail,   // the step's call fails (EIO) and the normal failure path runs
    crash,  // the process stops before the step: nothing after it runs
};

// Asked before each step with the entry name the step acts on.
using TrustedActivationStateFaultHook =
    std::function<TrustedActivationStateFault(TrustedActivationStateStep, const std::string& name)>;

// Thrown for `TrustedActivationStateFault::crash`: it passes every clean-up
// path untouched, as a process death would (only descriptors get closed).
class TrustedActivationStateSimulatedCrash : public std::runtime_error {
public:
    TrustedActivationStateSimulatedCrash(TrustedActivationStateStep step, std::string name)
        : std::runtime_error("simulated crash before an activation state step at " + name), step_(step),
          name_(std::move(name)) {}
    TrustedActivationStateStep step() const noexcept { return step_; }
    const std::string& name() const noexcept { return name_; }

private:
    TrustedActivationStateStep step_;
    std::string name_;
};

}  // namespace orvel::sync_model
