/*
 * Drives launchd through an injected runner and reads state back from exit statuses and printed
 * text. Each argument vector goes to the runner, and its result is reduced either to a status or
 * to output that the line parsers search. The load sequence rests on the status path: it probes,
 * unloads, waits for the job to leave, bootstraps and probes again. Nothing is remembered between
 * calls, so each decision comes from a new probe.
 */
#include "Quillbank/LaunchctlControl.hpp"

#include "Quillbank/DaemonService.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::quillbank::DaemonService {

namespace {

// Gives log lines a word to name the command by; the empty case is split off because front() on an
// empty vector is undefined.
std::string verbOf(const std::vector<std::string>& arguments) {
    return arguments.empty() ? std::string("?") : arguments.front();
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Hands each non-empty line to `visit`, which returns false to stop early. Emptiness is tested
// before trimming, so a line of blanks alone still arrives, as an empty view. The views point into
// `output` and must not outlive it.
template <typename Visit>
void forEachLine(std::string_view output, Visit&& visit) {
    std::size_t start = 0;
    // `<=` lets `start` equal the size after a final line feed; the last piece is then empty, is
    // skipped, and the missing line feed ends the loop.
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        const auto piece = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty() && !visit(trimmed(piece))) return;
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

// The first line with the prefix settles the result, even when nothing follows the prefix: the
// search stops and nullopt is returned, although a later line might hold a value. With the prefix
// "program =", the line "program = /a/b" gives "/a/b".
std::optional<std::string> valueAfterPrefix(std::string_view prefix, const std::optional<std::string>& output) {
    if (!output) return std::nullopt;
    std::optional<std::string> found;
    forEachLine(*output, [&](std::string_view line) {
        if (!line.starts_with(prefix)) return true;
        const auto value = trimmed(line.substr(prefix.size()));
        if (!value.empty()) found = std::string(value);
        return false;
    });
    return found;
}

// Only status 0 counts as loaded; every other status, including the -1 of a tool that did not
// start, reads as not loaded.
bool probeLoaded(const LaunchctlContext& context, const std::string& target) {
    return runLaunchctl(context, {"print", target}) == 0;
}

}  // namespace

std::int32_t runLaunchctl(const LaunchctlContext& context, const std::vector<std::string>& arguments) {
    const LaunchctlRun run = context.runner.run(arguments);
    if (run.startFailure) {
        log(context.diagnostics, "launchctl " + verbOf(arguments) + " failed to spawn: " + *run.startFailure);
        return -1;
    }
    if (run.timeOut) log(context.diagnostics, "launchctl " + verbOf(arguments) + " timed out: " + *run.timeOut);
    return run.status;
}

std::optional<std::string> launchctlOutput(const LaunchctlContext& context,
                                           const std::vector<std::string>& arguments) {
    // Not const, so that the output can be moved out at the end. A member of a local is not moved
    // implicitly on return, hence the explicit std::move there.
    LaunchctlRun run = context.runner.run(arguments);
    if (run.startFailure) {
        log(context.diagnostics, "launchctl " + verbOf(arguments) + " output probe failed: " + *run.startFailure);
        return std::nullopt;
    }
    if (run.timeOut) {
        log(context.diagnostics, "launchctl " + verbOf(arguments) + " output probe timed out: " + *run.timeOut);
        return std::nullopt;
    }
    // A non-zero exit is not logged here, unlike a failed start or a time-out.
    if (run.status != 0 || !platform::unicode::isValidUtf8(run.standardOutput)) return std::nullopt;
    return std::move(run.standardOutput);
}

bool waitUntilUnloaded(const LaunchctlContext& context, const std::string& target, std::chrono::milliseconds timeout) {
    // The deadline is on the monotonic clock: a wall-clock step while the
    // agents lock is held must neither hold it for hours nor give up at once.
    const std::int64_t deadline = context.clock.monotonicMillis() + timeout.count();
    while (context.clock.monotonicMillis() < deadline) {
        if (!probeLoaded(context, target)) return true;
        context.clock.sleepFor(unloadPollInterval);
    }
    // The last pause can run past the deadline, so one more probe catches a job that left during
    // it. It also means that a zero timeout still probes once.
    return !probeLoaded(context, target);
}

bool jobIsRunning(const LaunchctlContext& context, const std::string& target) {
    return printShowsRunning(launchctlOutput(context, {"print", target}));
}

bool printShowsRunning(const std::optional<std::string>& output) {
    if (!output) return false;
    bool running = false;
    // The whole trimmed line must match, so indentation does not matter but "state = running (x)"
    // would not count.
    forEachLine(*output, [&](std::string_view line) {
        if (line == "state = running") running = true;
        return !running;
    });
    return running;
}

std::optional<std::string> launchctlValue(std::string_view key, const std::optional<std::string>& output) {
    // The " =>" belongs to the prefix, so key "PATH" does not pick up a line starting "PATHS =>".
    return valueAfterPrefix(std::string(key) + " =>", output);
}

std::optional<std::string> launchctlProgram(const std::optional<std::string>& output) {
    return valueAfterPrefix("program =", output);
}

// Can block for long: one unload wait up front and one before each of the two retries, each of
// about 15 s at most, besides the pauses and the commands themselves.
bool bootstrapAgent(const LaunchctlContext& context, const std::string& domain, const std::string& label,
                    const std::filesystem::path& plist) {
    const std::string target = serviceTarget(domain, label);
    if (probeLoaded(context, target)) {
        // The bootout status is only logged; whether the load may go ahead is decided by the wait
        // below.
        const auto status = runLaunchctl(context, {"bootout", target});
        log(context.diagnostics, "embedded LaunchAgent " + label + " was already loaded; bootout rc=" +
                                     std::to_string(status) + " so launchd reloads the current plist.");
        if (!waitUntilUnloaded(context, target, unloadWait)) {
            log(context.diagnostics,
                "embedded daemon LaunchAgent did not finish bootout within 15s; refusing to race a replacement "
                "bootstrap against the pending removal.");
            return false;
        }
    }
    std::int32_t loadStatus = 0;
    for (int attempt = 1; attempt <= loadAttempts; ++attempt) {
        if (attempt > 1) {
            context.clock.sleepFor(loadRetryPause);
            // The job can be loaded by now although the previous attempt ended without seeing it
            // so; it is unloaded again before the next bootstrap.
            if (probeLoaded(context, target)) {
                runLaunchctl(context, {"bootout", target});
                if (!waitUntilUnloaded(context, target, unloadWait)) {
                    log(context.diagnostics, "launchctl bootstrap retry " + std::to_string(attempt) +
                                                 " abandoned because the prior service did not finish bootout within "
                                                 "15s.");
                    return false;
                }
            }
        }
        loadStatus = runLaunchctl(context, {"bootstrap", domain, plist.string()});
        // A failing bootstrap is still accepted when the probe finds the job, so the status alone
        // does not force a retry.
        const bool loaded = loadStatus == 0 || probeLoaded(context, target);
        if (loaded) {
            const auto enableStatus = runLaunchctl(context, {"enable", target});
            const auto startStatus = runLaunchctl(context, {"kickstart", target});
            // The pause gives a job that drops out right after its start time to do so. The probe
            // that follows decides success; the enable and kickstart statuses only reach the log.
            context.clock.sleepFor(kickstartSettle);
            if (probeLoaded(context, target)) {
                log(context.diagnostics, "embedded LaunchAgent loaded (" + label + "); bootstrap rc=" +
                                             std::to_string(loadStatus) + ", enable rc=" +
                                             std::to_string(enableStatus) + ", kickstart rc=" +
                                             std::to_string(startStatus) + ".");
                return true;
            }
        }
        log(context.diagnostics, "launchctl bootstrap attempt " + std::to_string(attempt) + " for " + label +
                                     " returned " + std::to_string(loadStatus) + "; service is not loaded yet.");
    }
    log(context.diagnostics, "launchctl could not keep " + label + " loaded after retries (last bootstrap rc=" +
                                 std::to_string(loadStatus) +
                                 ") \u2014 auto-launch did not take; use Repair rather than creating a competing "
                                 "App-Group owner.");
    return false;
}

}  // namespace orvel::quillbank::DaemonService
