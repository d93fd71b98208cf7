#include "Quillbank/SystemdLaunchctlRunner.hpp"

#include <system_error>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "Platform/PropertyList/PropertyListReader.hpp"
#include "Quillbank/AgentPlist.hpp"
#include "Quillbank/UnitShowPrint.hpp"
#include "Quillbank/UserUnits.hpp"

namespace orvel::quillbank {

namespace {

using platform::service_management::SystemctlResult;

LaunchctlRun fromResult(const SystemctlResult& result, const std::string& failure) {
    if (!result.completed) return LaunchctlRun::failedToStart(failure);
    return LaunchctlRun::exited(result.exitStatus);
}

}  // namespace

SystemdLaunchctlRunner::SystemdLaunchctlRunner(platform::service_management::SystemctlRunner& systemctl, uid_t uid,
                                               std::filesystem::path unitFolder)
    : systemctl_(systemctl), uid_(uid), unitFolder_(std::move(unitFolder)) {}

SystemctlResult SystemdLaunchctlRunner::systemctl(const std::vector<std::string>& arguments, std::string& failure) {
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), arguments.begin(), arguments.end());
    SystemctlResult result = systemctl_.run(full);
    if (!result.completed) failure = "systemctl --user " + arguments.front() + " could not be run to completion";
    return result;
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
    std::string failure;
    switch (command->verb) {
        case Verb::probe: {
            const auto result = systemctl({"show", "--property=" + std::string(UnitShowPrint::properties), "--",
                                           service, UserUnits::socketName(label)},
                                          failure);
            if (!result.completed) return LaunchctlRun::failedToStart(failure);
            if (result.exitStatus != 0) return LaunchctlRun::exited(result.exitStatus);
            auto rendering = UnitShowPrint::render(result.standardOutput, label);
            if (!rendering.loaded) return LaunchctlRun::exited(1);
            return LaunchctlRun::exited(0, std::move(rendering.text));
        }
        case Verb::unload: {
            auto units = installedUnits(label);
            if (units.empty()) units.push_back(service);
            std::vector<std::string> stop{"stop", "--"};
            stop.insert(stop.end(), units.begin(), units.end());
            const auto result = systemctl(stop, failure);
            return fromResult(result, failure);
        }
        case Verb::enable:
        case Verb::disable: {
            const auto units = installedUnits(label);
            if (units.empty()) return LaunchctlRun::exited(0);
            std::vector<std::string> change{command->verb == Verb::enable ? "enable" : "disable", "--"};
            change.insert(change.end(), units.begin(), units.end());
            const auto result = systemctl(change, failure);
            return fromResult(result, failure);
        }
        case Verb::start: {
            const auto result = systemctl({"start", "--", service}, failure);
            return fromResult(result, failure);
        }
        case Verb::forcedRestart: {
            const auto result = systemctl({"restart", "--", service}, failure);
            return fromResult(result, failure);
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
    std::string failure;
    const auto reload = systemctl({"daemon-reload"}, failure);
    if (!reload.completed) return LaunchctlRun::failedToStart(failure);
    if (reload.exitStatus != 0) return LaunchctlRun::exited(reload.exitStatus);
    std::vector<std::string> start{"start", "--"};
    for (const auto& unit : units) start.push_back(unit.name);
    const auto result = systemctl(start, failure);
    return fromResult(result, failure);
}

}  // namespace orvel::quillbank
