#include "Quillbank/SystemdLaunchctlRunner.hpp"

#include <csignal>
#include <system_error>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "Platform/PropertyList/PropertyListReader.hpp"
#include "Quillbank/AgentPlist.hpp"
#include "Quillbank/UnitShowPrint.hpp"
#include "Quillbank/UserUnits.hpp"

namespace orvel::quillbank {

namespace {

using platform::service_management::SystemctlResult;

// The answer of one systemctl run, `ran` naming it. Only a systemctl
// that could not be started is a start failure (status -1); one killed at
// its deadline did start and answers the status of the kill, as a run ended
// by a signal answers 128 + the signal.
LaunchctlRun fromResult(const SystemctlResult& result, const std::string& ran) {
    if (result.timedOut) {
        return LaunchctlRun::stoppedAtDeadline(128 + SIGKILL,
                                               ran + " was still running at its deadline and was killed");
    }
    if (!result.completed) return LaunchctlRun::failedToStart(ran + " could not be started");
    if (result.exitStatus < 0) return LaunchctlRun::exited(128 + result.terminatingSignal);
    return LaunchctlRun::exited(result.exitStatus);
}

}  // namespace

SystemdLaunchctlRunner::SystemdLaunchctlRunner(platform::service_management::SystemctlRunner& systemctl, uid_t uid,
                                               std::filesystem::path unitFolder)
    : systemctl_(systemctl), uid_(uid), unitFolder_(std::move(unitFolder)) {}

SystemctlResult SystemdLaunchctlRunner::systemctl(const std::vector<std::string>& arguments, std::string& ran) {
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), arguments.begin(), arguments.end());
    ran = "systemctl --user " + arguments.front();
    return systemctl_.run(full);
}

std::vector<std::string> SystemdLaunchctlRunner::installedUnits(const std::string& label) const {
    std::vector<std::string> units;
    std::error_code error;
    for (const auto& name : {UserUnits::socketName(label), UserUnits::serviceName(label)}) {
        if (std::filesystem::exists(unitFolder_ / name, error)) units.push_back(name);
    }
    return units;
}

LaunchctlRun SystemdLaunchctlRunner::run(const std::vector<std::string>& arguments) {
    const auto command = LaunchctlCommand::parse(arguments);
    if (!command) return LaunchctlRun::failedToStart("unsupported launchctl arguments");
    using Verb = LaunchctlCommand::Verb;
    const std::uint32_t own = static_cast<std::uint32_t>(uid_);
    std::string label;
    if (command->verb == Verb::load) {
        if (LaunchctlCommand::parseDomainTarget(command->target) != own) {
            return LaunchctlRun::failedToStart("domain " + command->target + " is not this user's");
        }
        return load(command->plistPath);
    }
    const auto target = LaunchctlCommand::parseServiceTarget(command->target);
    if (!target || target->uid != own) {
        return LaunchctlRun::failedToStart("domain of " + command->target + " is not this user's");
    }
    label = target->label;
    const std::string service = UserUnits::serviceName(label);
    std::string ran;
    switch (command->verb) {
        case Verb::probe: {
            const auto result = systemctl({"show", "--property=" + std::string(UnitShowPrint::properties), "--",
                                           service, UserUnits::socketName(label)},
                                          ran);
            if (!result.completed || result.exitStatus != 0) return fromResult(result, ran);
            auto rendering = UnitShowPrint::render(result.standardOutput, label);
            if (!rendering.loaded) return LaunchctlRun::exited(1);
            return LaunchctlRun::exited(0, std::move(rendering.text));
        }
        case Verb::unload: {
            auto units = installedUnits(label);
            if (units.empty()) units.push_back(service);
            // Only queued: every unload is followed by a wait until the job
            // has left, so the service's own stop time-out never holds the caller.
            std::vector<std::string> stop{"stop", "--no-block", "--"};
            stop.insert(stop.end(), units.begin(), units.end());
            const auto result = systemctl(stop, ran);
            return fromResult(result, ran);
        }
        case Verb::enable:
        case Verb::disable: {
            const bool disable = command->verb == Verb::disable;
            auto units = installedUnits(label);
            if (units.empty()) {
                // None in our folder, but the manager may know units of the
                // label from elsewhere (an earlier installation): change those.
                const std::vector<std::string> names{UserUnits::socketName(label), service};
                const auto shown = systemctl({"show", "--property=LoadState", "--", names[0], names[1]}, ran);
                if (!shown.completed || shown.exitStatus != 0) return fromResult(shown, ran);
                const auto states = UnitShowPrint::loadStates(shown.standardOutput);
                for (std::size_t k = 0; k < names.size(); ++k) {
                    if (states.size() != names.size() || states[k] != "not-found") units.push_back(names[k]);
                }
                // A label without a unit anywhere cannot be started: it is as
                // disabled as it can be. An enable lets systemctl answer.
                if (units.empty() && disable) return LaunchctlRun::exited(0);
                if (units.empty()) units.push_back(service);
            }
            std::vector<std::string> change{disable ? "disable" : "enable", "--"};
            change.insert(change.end(), units.begin(), units.end());
            const auto result = systemctl(change, ran);
            return fromResult(result, ran);
        }
        case Verb::start: {
            const auto result = systemctl({"start", "--", service}, ran);
            return fromResult(result, ran);
        }
        case Verb::forcedRestart: {
            // Only queued, like the unload: later probes see the restart through.
            const auto result = systemctl({"restart", "--no-block", "--", service}, ran);
            return fromResult(result, ran);
        }
        case Verb::load: break;
    }
    return LaunchctlRun::failedToStart("unsupported launchctl arguments");
}

LaunchctlRun SystemdLaunchctlRunner::load(const std::string& plistPath) {
    std::vector<UserUnits::UnitFile> units;
    std::string label;
    try {
        const auto definition =
            DaemonService::agentDefinitionFromPlist(platform::property_list::PropertyListReader::readFile(plistPath));
        label = definition.label;
        units = UserUnits::render(definition);
        UserUnits::ensureFolder(unitFolder_);
        for (const auto& unit : units) sync_model::DurableAtomicFile::write(unit.text, unitFolder_ / unit.name, 0644);
        // A socket unit left from an earlier definition with a socket.
        if (units.size() == 1) sync_model::DurableAtomicFile::removeIfPresent(unitFolder_ / UserUnits::socketName(label));
    } catch (const std::exception&) {
        return LaunchctlRun::exited(1);
    }
    std::string ran;
    const auto reload = systemctl({"daemon-reload"}, ran);
    if (!reload.completed || reload.exitStatus != 0) return fromResult(reload, ran);
    std::vector<std::string> start{"start", "--"};
    for (const auto& unit : units) start.push_back(unit.name);
    const auto result = systemctl(start, ran);
    return fromResult(result, ran);
}

}  // namespace orvel::quillbank
