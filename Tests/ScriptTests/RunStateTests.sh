#!/usr/bin/env bash
# The state file of scripts/run (scripts/run-lib): what a run records is
# what stopping it ends and removes, in the reverse order of the start, and
# nothing else; a second run while one runs is refused; --stop with nothing
# running says so. Also the keeper that starts a crashed program again, the
# versions a run writes into the bundle's information, and the sockets'
# paths it derives. Each case runs in a temporary folder of its own.
#
#   bash Tests/ScriptTests/RunStateTests.sh [<checkout>]
set -euo pipefail
checkout=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/run-lib
. "$checkout/scripts/run-lib"

failures=0
work=$(mktemp -d /tmp/run-state-tests.XXXXXX)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_gone() { if kill -0 "$1" 2>/dev/null; then fail "$2: pid $1 still runs"; fi; }
expect_alive() { if ! kill -0 "$1" 2>/dev/null; then fail "$2: pid $1 was ended"; fi; }

# A process that writes its name to $log when SIGTERM ends it, then exits.
start_named() {
  python3 -c 'import signal, sys
def end(*_):
    open(sys.argv[2], "a").write(sys.argv[1] + "\n")
    sys.exit(0)
signal.signal(signal.SIGTERM, end)
open(sys.argv[3], "w").close()
while True:
    signal.pause()' "$1" "$2" "$3" &
  started+=("$!")
  # Ready once its handler is in place.
  run_wait_for "$!" 10 test -e "$3" || fail "$1 did not start"
}

new_case() {
  case_dir="$work/$1"
  mkdir -p "$case_dir"
  RUN_STATE="$case_dir/run.state"
  : >"$RUN_STATE"
}

# 1. Everything recorded goes, the processes in the reverse order of their
#    start; one that ignores SIGTERM is killed.
new_case stop-all
log="$case_dir/ended"
start_named first "$log" "$case_dir/first.ready"
first=$!
run_record_process first "$first"
start_named second "$log" "$case_dir/second.ready"
second=$!
run_record_process second "$second"
(
  trap '' TERM
  exec sleep 1000
) &
stubborn=$!
started+=("$stubborn")
run_wait_for "$stubborn" 10 grep -q sleep "/proc/$stubborn/cmdline" || fail "the stubborn process did not start"
run_record_process stubborn "$stubborn"
mkdir -p "$case_dir/folder/inside"
run_record folder "$case_dir/folder"
: >"$case_dir/file"
run_record file "$case_dir/file"
RUN_STOP_SECONDS=1 run_stop_recorded "$RUN_STATE" 2>"$case_dir/said"
expect_gone "$first" "stop-all"
expect_gone "$second" "stop-all"
expect_gone "$stubborn" "stop-all"
[ "$(cat "$log")" = $'second\nfirst' ] || fail "stop-all: ended in the order $(tr '\n' ' ' <"$log")"
grep -q "stubborn (pid $stubborn) did not end on SIGTERM" "$case_dir/said" || fail "stop-all: the kill was not said"
[ ! -e "$case_dir/folder" ] || fail "stop-all: the folder is still there"
[ ! -e "$case_dir/file" ] || fail "stop-all: the file is still there"
[ ! -e "$RUN_STATE" ] || fail "stop-all: the state file is still there"

# 2. A pid recorded with another start time is another process now: it is
#    left alone.
new_case reused-pid
sleep 1000 &
other=$!
started+=("$other")
disown "$other"
run_record process "$other" 1 "gone-long-ago" ""
run_stop_recorded "$RUN_STATE"
expect_alive "$other" "reused-pid"
kill -KILL "$other"

# 3. --stop with nothing running says so and succeeds.
new_case nothing
rm -f "$RUN_STATE"
if ! said=$(run_stop_command "$RUN_STATE" 2>&1); then fail "nothing: --stop failed"; fi
[[ "$said" == *"nothing runs"* ]] || fail "nothing: --stop said '$said'"

# 4. A second run while one runs is refused with status 1 and changes nothing.
new_case second-run
sleep 1000 &
owner=$!
started+=("$owner")
disown "$owner"
run_record run "$owner" "$(run_start_time "$owner")"
before=$(cat "$RUN_STATE")
status=0
said=$( (run_claim "$RUN_STATE") 2>&1) || status=$?
[ "$status" = 1 ] || fail "second-run: status $status"
[[ "$said" == *"already running (pid $owner)"* ]] || fail "second-run: said '$said'"
[ "$(cat "$RUN_STATE")" = "$before" ] || fail "second-run: the state file changed"
kill -KILL "$owner"

# 5. What a run that ended without stopping left is ended by the next run,
#    which then owns the state file.
new_case left-behind
sleep 1000 &
left=$!
started+=("$left")
disown "$left"
run_record run 1 1
run_record_process left "$left"
(run_claim "$RUN_STATE" 2>/dev/null && cat "$RUN_STATE" >"$case_dir/claimed")
expect_gone "$left" "left-behind"
read -r kind pid _ <"$case_dir/claimed"
if [ "$kind" != run ] || [ "$pid" = 1 ]; then fail "left-behind: the new run does not own the state file"; fi

# 6. --stop asks the owning run to stop and returns once it has.
new_case stop-command
cat >"$case_dir/owner" <<EOF
. "$checkout/scripts/run-lib"
run_claim "$RUN_STATE"
trap 'run_stop_recorded "\$RUN_STATE"; exit 0' TERM
sleep 1000 &
run_record_process child "\$!"
: >"$case_dir/owner.ready"
wait
EOF
bash "$case_dir/owner" 2>/dev/null &
owner=$!
started+=("$owner")
run_wait_for "$owner" 10 test -e "$case_dir/owner.ready" || fail "stop-command: the run did not start"
child=$(awk -F'\t' '$1 == "process" { print $2 }' "$RUN_STATE")
said=$(run_stop_command "$RUN_STATE" 2>&1) || fail "stop-command: --stop failed"
[[ "$said" == *"stopping the run of pid $owner"*"stopped"* ]] || fail "stop-command: said '$said'"
[ ! -e "$RUN_STATE" ] || fail "stop-command: the state file is still there"
expect_gone "$child" "stop-command"
run_wait_for "" 10 eval "! kill -0 $owner 2>/dev/null" || fail "stop-command: the run still runs"

# 7. A process that a recorded one started, and that outlives it, goes too
#    (a shell that runs its program as a child rather than in its place).
new_case descendants
bash -c 'sleep 1000 & echo $! >"$1"; wait' _ "$case_dir/child" &
parent=$!
started+=("$parent")
run_wait_for "$parent" 10 test -s "$case_dir/child" || fail "descendants: the child did not start"
grandchild=$(cat "$case_dir/child")
started+=("$grandchild")
run_record_process parent "$parent"
run_stop_recorded "$RUN_STATE"
expect_gone "$parent" "descendants"
expect_gone "$grandchild" "descendants"

# 8. The activation socket a run records for the tray application is where
#    the application listens: below "quillbank" in the runtime folder, or
#    ".quillbank-runtime" in the home when there is no runtime folder.
while IFS='|' read -r runtime home expected; do
  said=$(run_app_sockets "$runtime" "$home")
  [ "$said" = "$expected" ] || fail "app-sockets: runtime '$runtime', home '$home': $said, expected $expected"
done <<'CASES'
/run/user/1000|/home/u|/run/user/1000/quillbank/com.vorne.orvel.app
|/home/u|/home/u/.quillbank-runtime/com.vorne.orvel.app
CASES

# The keeper of a program (run_keep), with a stand-in program that adds
# "<pid> <milliseconds since the epoch>" to $starts and then waits: SIGTERM
# ends it with status 0, SIGUSR1 with status 3.
keep_program() {
  exec python3 -c 'import os, signal, sys, time
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
signal.signal(signal.SIGUSR1, lambda *_: sys.exit(3))
open(sys.argv[1], "a").write("%d %d\n" % (os.getpid(), time.time() * 1000))
while True:
    signal.pause()' "$1"
}
start_count() { if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi; }
# Waits until $1 lists $2 starts.
wait_starts() { run_wait_for "" 20 eval "[ \"\$(start_count $1)\" -ge $2 ]"; }
# The pid, and the start in milliseconds, of start $2 in $1.
start_pid() { sed -n "$2p" "$1" | cut -d' ' -f1; }
start_time() { sed -n "$2p" "$1" | cut -d' ' -f2; }
# Starts a keeper of the stand-in in the background (its pid in $keeper),
# the program's starts in $case_dir/starts, its pid file $case_dir/pid.
start_keeper() {
  RUN_KEEP_THROTTLE=$1 run_keep stand-in "$case_dir/log" "$case_dir/pid" keep_program "$case_dir/starts" 2>/dev/null &
  keeper=$!
  started+=("$keeper")
  wait_starts "$case_dir/starts" 1 || fail "$case_name: the program did not start"
  started+=("$(start_pid "$case_dir/starts" 1)")
  run_wait_for "" 10 eval "[ \"\$(cut -f1 $case_dir/pid 2>/dev/null)\" = $(start_pid "$case_dir/starts" 1) ]" ||
    fail "$case_name: the pid file does not name the program"
}
ended_within() { run_wait_for "" "$2" eval "! kill -0 $1 2>/dev/null"; }

# 9. Once it got going, a program killed, or ending with a status other than
#    0, is started again, and the pid file names the new run: at once when
#    it ran the throttle's time, else that long after its last start. An end
#    with status 0 is not started again; SIGTERM to the keeper ends the
#    program and the keeper, and nothing is started again.
case_name=keep
new_case keep
starts="$case_dir/starts"
start_keeper 2
: >"$case_dir/pid.up"
first=$(start_pid "$starts" 1)
[ "$(cut -f1 "$case_dir/pid")" = "$first" ] || fail "keep: the pid file says '$(cat "$case_dir/pid")'"
[ "$(cut -f2 "$case_dir/pid")" = "$(run_start_time "$first")" ] || fail "keep: the pid file's start time"
kill -USR1 "$first"
wait_starts "$starts" 2 || fail "keep: a program that ended with status 3 was not started again"
second=$(start_pid "$starts" 2)
started+=("$second")
gap=$(($(start_time "$starts" 2) - $(start_time "$starts" 1)))
[ "$gap" -ge 1500 ] || fail "keep: started again $gap ms after its last start, within the throttle of 2 s"
grep -q "stand-in was ended with status 3 after [0-9.]* s; starting it again in [0-9.]* s" "$case_dir/log" ||
  fail "keep: the log says '$(cat "$case_dir/log")'"
run_wait_for "" 10 eval "[ \"\$(cut -f1 $case_dir/pid)\" = $second ]" || fail "keep: the pid file does not name the new run"
sleep 2
kill -KILL "$second"
wait_starts "$starts" 3 || fail "keep: a killed program was not started again"
third=$(start_pid "$starts" 3)
started+=("$third")
grep -q "stand-in was killed by signal 9 after [2-9]\.[0-9] s; starting it again in 0\.0 s" "$case_dir/log" ||
  fail "keep: the log says '$(cat "$case_dir/log")'"
kill -TERM "$keeper"
ended_within "$keeper" 10 || fail "keep: the keeper did not end on SIGTERM"
expect_gone "$third" "keep"
sleep 2.5
[ "$(start_count "$starts")" = 3 ] || fail "keep: started again after SIGTERM ($(start_count "$starts") starts)"

case_name=keep-exit-zero
new_case keep-exit-zero
start_keeper 1
: >"$case_dir/pid.up"
kill -TERM "$(start_pid "$case_dir/starts" 1)"
status=0
wait "$keeper" || status=$?
[ "$status" = 0 ] || fail "keep-exit-zero: the keeper ended with status $status"
[ "$(start_count "$case_dir/starts")" = 1 ] || fail "keep-exit-zero: started again"

# 10. Before the caller says the program got going, an end is final: the
#     keeper ends with its status at once.
new_case keep-never-started
status=0
RUN_KEEP_THROTTLE=5 run_keep never "$case_dir/log" "$case_dir/pid" bash -c 'echo "no home folder" >&2; exit 1' &
keeper=$!
started+=("$keeper")
wait "$keeper" || status=$?
[ "$status" = 1 ] || fail "keep-never-started: the keeper ended with status $status"
[ "$(cat "$case_dir/log")" = "no home folder" ] || fail "keep-never-started: the log says '$(cat "$case_dir/log")'"

# 11. Stopping a run ends a kept program and its keeper, nothing started
#     again, and ends the program through its pid file when the keeper is
#     gone; a keeper stopped during its pause starts nothing.
for how in keeper-alive keeper-killed; do
  case_name=keep-stop-$how
  new_case "keep-stop-$how"
  run_record pidfile "$case_dir/pid" stand-in
  start_keeper 1
  run_record_process "the keeper of stand-in" "$keeper"
  : >"$case_dir/pid.up"
  if [ "$how" = keeper-killed ]; then
    kill -KILL "$keeper"
    wait "$keeper" 2>/dev/null || true
  fi
  program=$(start_pid "$case_dir/starts" 1)
  run_stop_recorded "$RUN_STATE" 2>/dev/null
  expect_gone "$program" "$case_name"
  expect_gone "$keeper" "$case_name"
  sleep 1.5
  [ "$(start_count "$case_dir/starts")" = 1 ] || fail "$case_name: started again ($(start_count "$case_dir/starts") starts)"
done
case_name=keep-stop-paused
new_case keep-stop-paused
start_keeper 5
: >"$case_dir/pid.up"
kill -KILL "$(start_pid "$case_dir/starts" 1)"
run_wait_for "" 10 grep -q "starting it again" "$case_dir/log" || fail "keep-stop-paused: no pause"
kill -TERM "$keeper"
ended_within "$keeper" 3 || fail "keep-stop-paused: the keeper did not end during its pause"
[ "$(start_count "$case_dir/starts")" = 1 ] || fail "keep-stop-paused: started again"

# The bundle's version members: the project's version and the count of the
# checkout's commits, or "0" for a folder that is not a git checkout; in the
# bundle information they read as JSON.
versions_of() { python3 -c 'import json, sys
info = json.loads("{" + sys.argv[1] + " \"end\": 1}")
print(info["CFBundleShortVersionString"], info["CFBundleVersion"])' "$(run_bundle_versions "$1")"; }
checkout_copy="$work/versions"
mkdir -p "$checkout_copy"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(Quillbank VERSION 2.3.4 LANGUAGES C CXX)\n' \
  >"$checkout_copy/CMakeLists.txt"
said=$(versions_of "$checkout_copy")
[ "$said" = "2.3.4 0" ] || fail "bundle versions outside a git checkout: $said, expected 2.3.4 0"
git -C "$checkout_copy" init -q
for commit in 1 2 3; do
  git -C "$checkout_copy" -c user.name=t -c user.email=t@t commit -q --allow-empty -m "$commit"
done
said=$(versions_of "$checkout_copy")
[ "$said" = "2.3.4 3" ] || fail "bundle versions of a checkout of three commits: $said, expected 2.3.4 3"

if [ "$failures" -gt 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "run state: all cases passed"
