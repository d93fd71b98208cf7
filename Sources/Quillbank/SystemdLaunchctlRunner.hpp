#pragma once

#include <sys/types.h>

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
//   unload         stop
//   enable/disable enable/disable; a label without units has nothing to
//                  change and answers 0 without a run
//   start          start of the service
//   forcedRestart  restart of the service
// Only the seven argument vectors of LaunchctlCommand are carried out, and
// only in the domain of `uid`; anything else does not start (a start failure
// with its reason). A systemctl that cannot be run to completion is a start
// failure too. A property list or unit that cannot be read or written ends
// the load with status 1 before the service manager is asked.
class SystemdLaunchctlRunner final : public LaunchctlRunner {
public:
    SystemdLaunchctlRunner(platform::service_management::SystemctlRunner& systemctl, uid_t uid,
                           std::filesystem::path unitFolder);

    LaunchctlRun run(const std::vector<std::string>& arguments) override;

private:
    LaunchctlRun load(const std::string& plistPath);
    // The label's unit names that have a file in the unit folder, socket first.
    std::vector<std::string> installedUnits(const std::string& label) const;
    // One systemctl --user run; when it could not be run to completion,
    // `failure` says so.
    platform::service_management::SystemctlResult systemctl(const std::vector<std::string>& arguments,
                                                            std::string& failure);

    platform::service_management::SystemctlRunner& systemctl_;
    uid_t uid_;
    std::filesystem::path unitFolder_;
};

}  // namespace orvel::quillbank
