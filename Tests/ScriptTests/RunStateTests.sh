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

# The keeper of a program (run_keep), with a stand-in program that adds its
# pid to $starts and then waits: SIGTERM ends it with status 0, SIGUSR1 with
# status 3.
keep_program() {
  exec python3 -c 'import os, signal, sys
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
signal.signal(signal.SIGUSR1, lambda *_: sys.exit(3))
open(sys.argv[1], "a").write("%d\n" % os.getpid())
while True:
    signal.pause()' "$1"
}
start_count() { if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi; }
# Waits until $1 lists $2 starts.
wait_starts() { run_wait_for "" 10 eval "[ \"\$(start_count $1)\" -ge $2 ]"; }

# 9. A program killed, or ending with a status other than 0, is started
#    again (once it ran its first throttle's time), and the pid file names
#    the new run; an end with status 0 is not; SIGTERM to the keeper ends the
#    program and the keeper, and nothing is started again.
new_case keep
starts="$case_dir/starts"
RUN_KEEP_THROTTLE=1 run_keep stand-in "$case_dir/log" "$case_dir/pid" keep_program "$starts" &
keeper=$!
started+=("$keeper")
wait_starts "$starts" 1 || fail "keep: the program did not start"
sleep 1.2
first=$(cat "$case_dir/pid")
kill -KILL "$first"
wait_starts "$starts" 2 || fail "keep: a killed program was not started again"
second=$(sed -n 2p "$starts")
run_wait_for "" 10 eval "[ \"\$(cat $case_dir/pid)\" = $second ]" || fail "keep: the pid file does not name the new run"
[ "$second" != "$first" ] || fail "keep: the same pid started twice"
grep -q "stand-in was killed by signal 9 after 1\.[0-9] s; starting it again in 0\.0 s" "$case_dir/log" ||
  fail "keep: the log says '$(cat "$case_dir/log")'"
# At once after its start: started again only after the throttle.
kill -USR1 "$second"
wait_starts "$starts" 3 || fail "keep: a program that ended with status 3 was not started again"
grep -q "stand-in was ended with status 3 after 0\.[0-9] s; starting it again in 0\.[0-9] s" "$case_dir/log" ||
  fail "keep: the log says '$(cat "$case_dir/log")'"
third=$(sed -n 3p "$starts")
kill -TERM "$keeper"
run_wait_for "" 10 eval "! kill -0 $keeper 2>/dev/null" || fail "keep: the keeper did not end on SIGTERM"
expect_gone "$third" "keep"
sleep 1.5
[ "$(start_count "$starts")" = 3 ] || fail "keep: started again after SIGTERM ($(start_count "$starts") starts)"

new_case keep-exit-zero
starts="$case_dir/starts"
RUN_KEEP_THROTTLE=1 run_keep stand-in "$case_dir/log" "$case_dir/pid" keep_program "$starts" &
keeper=$!
started+=("$keeper")
wait_starts "$starts" 1 || fail "keep-exit-zero: the program did not start"
sleep 1.2
kill -TERM "$(cat "$case_dir/pid")"
status=0
wait "$keeper" || status=$?
[ "$status" = 0 ] || fail "keep-exit-zero: the keeper ended with status $status"
[ "$(start_count "$starts")" = 1 ] || fail "keep-exit-zero: started again"

# 10. A program that ends within the throttle's time of its very first start
#     is not started again: the keeper ends with its status at once.
new_case keep-never-started
status=0
RUN_KEEP_THROTTLE=5 run_keep never "$case_dir/log" "$case_dir/pid" bash -c 'echo "no home folder" >&2; exit 1' &
keeper=$!
started+=("$keeper")
wait "$keeper" || status=$?
[ "$status" = 1 ] || fail "keep-never-started: the keeper ended with status $status"
[ "$(cat "$case_dir/log")" = "no home folder" ] || fail "keep-never-started: the log says '$(cat "$case_dir/log")'"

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
