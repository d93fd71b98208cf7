#pragma once

// A service manager in memory for the agent tests: jobs by label, loaded
// from the property lists the code under test wrote, answering the seven
// commands as launchd would, with knobs for the ways it can misbehave. Hand
// `answer` to a ScriptedLaunchctlRunner. Header-only: only suites that link
// the Quillbank module include it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/PropertyList/PropertyListReader.hpp"
#include "Quillbank/AgentPlist.hpp"
#include "Quillbank/LaunchctlRunner.hpp"

namespace orvel::test_support {

class FakeLaunchd {
public:
    struct Behaviour {
        // Status of a bootstrap that reads its file (an unreadable file: 5).
        std::int32_t bootstrapStatus = 0;
        // Whether a bootstrap leaves the job loaded.
        bool bootstrapLoads = true;
        // Probes that still find the job loaded after a bootout (-1: forever).
        int probesUntilUnloaded = 0;
        // Whether a loaded job's process runs ("state = running").
        bool runs = true;
        std::int32_t bootoutStatus = 0;
        std::int32_t enableStatus = 0;
        std::int32_t disableStatus = 0;
        std::int32_t kickstartStatus = 0;
        // The tool cannot be started for any command on this label.
        bool cannotStart = false;
        // Whether a kickstart leaves the job unloaded (its process exits at
        // once and the manager lets it go).
        bool dropsAfterKickstart = false;
    };

    struct Job {
        quillbank::AgentDefinition definition;
        bool loaded = false;
        bool unloading = false;
        int pendingProbes = 0;
        int starts = 0;
        int forcedRestarts = 0;
    };

    void setBehaviour(const std::string& label, Behaviour behaviour) {
        std::lock_guard lock(mutex_);
        behaviours_[label] = behaviour;
    }

    // A job loaded before the test starts.
    void preload(const quillbank::AgentDefinition& definition) {
        std::lock_guard lock(mutex_);
        Job& job = jobs_[definition.label];
        job.definition = definition;
        job.loaded = true;
    }

    std::optional<Job> job(const std::string& label) const {
        std::lock_guard lock(mutex_);
        const auto found = jobs_.find(label);
        if (found == jobs_.end()) return std::nullopt;
        return found->second;
    }
    bool isLoaded(const std::string& label) const {
        const auto found = job(label);
        return found && found->loaded;
    }
    bool isDisabled(const std::string& label) const {
        std::lock_guard lock(mutex_);
        return disabled_.count(label) != 0;
    }

    // The text a probe of a loaded job answers with.
    static std::string printText(const std::string& target, const quillbank::AgentDefinition& definition, bool running) {
        std::string text = target + " = {\n";
        text += running ? "\tstate = running\n" : "\tstate = waiting\n";
        text += "\tprogram = " + definition.program + "\n";
        text += "\tenvironment = {\n";
        for (const auto& [key, value] : definition.environment) text += "\t\t" + key + " => " + value + "\n";
        text += "\t}\n}\n";
        return text;
    }

    quillbank::LaunchctlRun answer(const std::vector<std::string>& arguments) {
        using quillbank::LaunchctlCommand;
        using quillbank::LaunchctlRun;
        const auto command = LaunchctlCommand::parse(arguments);
        if (!command) return LaunchctlRun::failedToStart("unsupported launchctl arguments");
        std::lock_guard lock(mutex_);
        using Verb = LaunchctlCommand::Verb;
        if (command->verb == Verb::load) return load(command->plistPath);
        const auto target = LaunchctlCommand::parseServiceTarget(command->target);
        const std::string label = target ? target->label : std::string();
        const Behaviour behaviour = behaviourOf(label);
        if (behaviour.cannotStart) return LaunchctlRun::failedToStart("launchctl cannot be started");
        Job* job = jobs_.count(label) ? &jobs_[label] : nullptr;
        switch (command->verb) {
            case Verb::probe: {
                if (job && job->unloading) {
                    if (job->pendingProbes == 0) {
                        job->unloading = false;
                        job->loaded = false;
                    } else if (job->pendingProbes > 0) {
                        --job->pendingProbes;
                    }
                }
                if (!job || !job->loaded) return LaunchctlRun::exited(113);
                return LaunchctlRun::exited(0, printText(command->target, job->definition, behaviour.runs));
            }
            case Verb::unload: {
                if (!job || !job->loaded) return LaunchctlRun::exited(3);
                if (behaviour.bootoutStatus != 0) return LaunchctlRun::exited(behaviour.bootoutStatus);
                job->unloading = behaviour.probesUntilUnloaded != 0;
                job->pendingProbes = behaviour.probesUntilUnloaded;
                if (!job->unloading) job->loaded = false;
                return LaunchctlRun::exited(0);
            }
            case Verb::enable:
                if (behaviour.enableStatus == 0) disabled_.erase(label);
                return LaunchctlRun::exited(behaviour.enableStatus);
            case Verb::disable:
                if (behaviour.disableStatus == 0) disabled_.insert(label);
                return LaunchctlRun::exited(behaviour.disableStatus);
            case Verb::start:
            case Verb::forcedRestart:
                if (!job || !job->loaded) return LaunchctlRun::exited(113);
                (command->verb == Verb::start ? job->starts : job->forcedRestarts) += 1;
                if (behaviour.dropsAfterKickstart) job->loaded = false;
                return LaunchctlRun::exited(behaviour.kickstartStatus);
            case Verb::load: break;
        }
        return LaunchctlRun::exited(1);
    }

private:
    Behaviour behaviourOf(const std::string& label) const {
        const auto found = behaviours_.find(label);
        return found == behaviours_.end() ? Behaviour{} : found->second;
    }

    quillbank::LaunchctlRun load(const std::string& plistPath) {
        using quillbank::LaunchctlRun;
        quillbank::AgentDefinition definition;
        try {
            definition = quillbank::DaemonService::agentDefinitionFromPlist(
                platform::property_list::PropertyListReader::readFile(plistPath));
        } catch (const std::exception&) {
            return LaunchctlRun::exited(5);
        }
        const Behaviour behaviour = behaviourOf(definition.label);
        if (behaviour.cannotStart) return LaunchctlRun::failedToStart("launchctl cannot be started");
        Job& job = jobs_[definition.label];
        // launchd refuses to bootstrap a job it still has.
        if (job.loaded) return LaunchctlRun::exited(5);
        if (behaviour.bootstrapLoads) {
            job.definition = definition;
            job.loaded = true;
            job.unloading = false;
        }
        return LaunchctlRun::exited(behaviour.bootstrapStatus);
    }

    mutable std::mutex mutex_;
    std::map<std::string, Behaviour> behaviours_;
    std::map<std::string, Job> jobs_;
    std::set<std::string> disabled_;
};

}  // namespace orvel::test_support
