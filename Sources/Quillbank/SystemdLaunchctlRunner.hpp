#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ServiceManagement/SystemctlRunner.hpp"
#include "Quillbank/LaunchctlRunner.hpp"

namespace orvel::quillbank {

// The agents' commands carried out by the user's service manager
// (`systemctl --user`), on the user units generated from each agent's
// property list:
//   probe          show of the label's service and socket units, answered as
//                  probe text (UnitShowPrint); status 0 only while a unit of
//                  the label is started, not when it is merely installed
//   load           reads the property list strictly, writes the label's units
//                  into the unit folder, then daemon-reload and start
//   unload         stop --no-block (queued: each unload is followed by a
//                  wait until the job has left)
//   enable/disable enable/disable of the label's units in the unit folder;
//                  without any there, of those the manager knows from
//                  elsewhere (asked by show); a disable of a label with no
//                  unit anywhere answers 0
//   start          start of the service
//   forcedRestart  restart --no-block of the service
// Only the seven argument vectors of LaunchctlCommand are carried out, and
// only in the domain of `uid`; anything else does not start (a start failure
// with its reason). A systemctl that cannot be started is a start failure
// too; one stopped at its deadline answers 128 + SIGKILL with the time-out
// said, and one ended by a signal 128 + the signal. A property list or unit
// that cannot be read or written ends the load with status 1 before the
// service manager is asked.
class SystemdLaunchctlRunner final : public LaunchctlRunner {
public:
    // The deadline to give the process runner that carries these commands.
    // Stop and restart do not wait for the service to stop, so the ones
    // left wait at most for a start, which the service manager itself ends
    // at its start time-out (90 s unless configured otherwise).
    static constexpr std::chrono::seconds systemctlTimeout{120};

    SystemdLaunchctlRunner(platform::service_management::SystemctlRunner& systemctl, uid_t uid,
                           std::filesystem::path unitFolder);

    LaunchctlRun run(const std::vector<std::string>& arguments) override;

private:
    LaunchctlRun load(const std::string& plistPath);
    // The label's unit names that have a file in the unit folder, socket first.
    std::vector<std::string> installedUnits(const std::string& label) const;
    // One systemctl --user run; `ran` names it ("systemctl --user <verb>").
    platform::service_management::SystemctlResult systemctl(const std::vector<std::string>& arguments,
                                                            std::string& ran);

    platform::service_management::SystemctlRunner& systemctl_;
    uid_t uid_;
    std::filesystem::path unitFolder_;
};

}  // namespace orvel::quillbank
