#!/usr/bin/env bash
# The per-target pieces of scripts/fuzz (scripts/fuzz-lib), with a stand-in
# fuzzer: a target's count over all its runs survives parallel additions and
# bad files, a campaign caps a target at what it lacks, a target's flags file
# reaches the fuzzer (and a malformed one stops the run before it starts),
# the sanitizer set-up applies unless ASAN_OPTIONS is set, a new finding
# input makes the run fail, the executions of a run that was stopped or cut
# short are counted once, and the jobs of one target keep their logs and
# findings apart and share its cap. Each case runs in a temporary folder laid out
# like a checkout.
#
#   bash Tests/ScriptTests/FuzzCampaignTests.sh [<checkout>]
set -euo pipefail
checkout=${1:-$(cd "$(dirname "$0")/../.." && pwd)}

failures=0
work=$(mktemp -d /tmp/fuzz-campaign-tests.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
expect() { # what expected actual
  if [ "$2" != "$3" ]; then fail "$1: expected '$2', got '$3'"; fi
}

cd "$work"
mkdir -p build/fuzz/fuzz fuzz
# shellcheck source=scripts/fuzz-lib
. "$checkout/scripts/fuzz-lib"

# A stand-in fuzzer: records its arguments and ASAN_OPTIONS, reports the
# libFuzzer statistics, and leaves a crash input when told to.
# A job after the first records its call in stand-in-calljob<N>-.
cat >build/fuzz/fuzz/fuzz_stand_in <<'FUZZER'
#!/usr/bin/env bash
for argument in "$@"; do
  case $argument in -artifact_prefix=*) prefix=${argument#-artifact_prefix=} ;; esac
done
{
  echo "ASAN_OPTIONS=${ASAN_OPTIONS-<unset>}"
  printf '%s\n' "$@"
} >"$PWD/build/fuzz/stand-in-call${prefix##*/}"
if [ -f "$PWD/build/fuzz/crash-next" ]; then echo boom >"${prefix}crash-0001"; fi
echo "stat::number_of_executed_units: 42"
echo "stat::average_exec_per_sec: 7"
FUZZER
chmod +x build/fuzz/fuzz/fuzz_stand_in

# The count over all runs: missing, written with leading zeros, damaged.
expect "no count yet" 0 "$(executions_so_far fuzz_none)"
echo 007 >build/fuzz/executions-fuzz_padded
expect "leading zeros" 7 "$(executions_so_far fuzz_padded)"
echo junk >build/fuzz/executions-fuzz_damaged
expect "damaged count" 0 "$(executions_so_far fuzz_damaged)"

# Parallel additions lose nothing.
for _ in $(seq 24); do add_executions fuzz_parallel 5 & done
wait
expect "24 parallel additions of 5" 120 "$(executions_so_far fuzz_parallel)"

# The cap of a campaign target: until (or empty), so far, runs cap (or empty).
while read -r until_runs so_far cap wanted; do
  [ "$until_runs" = - ] && until_runs=""
  [ "$cap" = - ] && cap=""
  [ "$wanted" = - ] && wanted=""
  expect "campaign_runs '$until_runs' $so_far '$cap'" "$wanted" "$(campaign_runs "$until_runs" "$so_far" "$cap")"
done <<'CASES'
- 5 - -
- 5 9 9
10 3 - 7
10 3 5 5
10 3 7 7
10 3 8 7
10 10 - reached
10 12 5 reached
CASES

# A run: flags file passed on, the sanitizer set-up, the summary, the count.
printf '%s\n' '# a comment' '' '-max_len=9' '-detect_leaks=0' >fuzz/fuzz_stand_in.flags
runs_cap=100
line=$(unset ASAN_OPTIONS; run_target fuzz_stand_in 5 no)
expect "summary" "fuzz: fuzz_stand_in: 42 executions (7/s), corpus 0 files, 0 findings, exit status 0" "$line"
call=$(cat build/fuzz/stand-in-call)
expect "sanitizer set-up" "ASAN_OPTIONS=$campaign_asan_options" "$(head -n 1 <<<"$call")"
for argument in -runs=100 -max_total_time=5 -max_len=9 -detect_leaks=0; do
  grep -qx -- "$argument" <<<"$call" || fail "argument $argument not passed: $call"
done
expect "count after a run" 42 "$(executions_so_far fuzz_stand_in)"
echo "$line" >build/fuzz/summary-fuzz_stand_in.txt
expect "summary fields" "42 7 0 0 0" "$(summary_fields build/fuzz/summary-fuzz_stand_in.txt)"

# A set ASAN_OPTIONS, even empty, is used as it is.
runs_cap=""
ASAN_OPTIONS="" run_target fuzz_stand_in 5 no >/dev/null
expect "empty ASAN_OPTIONS kept" "ASAN_OPTIONS=" "$(head -n 1 build/fuzz/stand-in-call)"
grep -q -- '^-runs=' build/fuzz/stand-in-call && fail "a run without a cap was capped"
expect "count after two runs" 84 "$(executions_so_far fuzz_stand_in)"

# A new finding input fails the run and is counted.
touch build/fuzz/crash-next
status=0
line=$(run_target fuzz_stand_in 5 no) || status=$?
rm build/fuzz/crash-next
expect "run with a finding" "fuzz: fuzz_stand_in: 42 executions (7/s), corpus 0 files, 1 findings, exit status 0" "$line"
expect "status of a run with a finding" 1 "$status"

# A malformed flags file stops the run before the fuzzer starts.
echo 'max_len=9' >>fuzz/fuzz_stand_in.flags
rm build/fuzz/stand-in-call
status=0
run_target fuzz_stand_in 5 no >/dev/null 2>"$work/stderr" || status=$?
expect "status of a malformed flags file" 2 "$status"
grep -q "not a libFuzzer flag: max_len=9" "$work/stderr" || fail "malformed flag not named: $(cat "$work/stderr")"
[ -e build/fuzz/stand-in-call ] && fail "the fuzzer ran with a malformed flags file"
expect "count unchanged by a refused run" 126 "$(executions_so_far fuzz_stand_in)"

# A campaign stopped part way: the log its run left starts with the run's
# first line and lacks the counted line. The next run adds its count (the
# final one when the fuzzer printed it, else the last status line) before it
# replaces the log, and only once; a log older than the first line, or one a
# live run holds, is not added.
rm -f fuzz/fuzz_stand_in.flags
printf '%s\n' "$run_log_header" 'INFO: Seed: 1' '#2	INITED cov: 3 ft: 3 corp: 1/1b' \
  '#4096	pulse  cov: 3 ft: 3 corp: 1/1b' '#5000	NEW    cov: 4 ft: 4 corp: 2/2b lim: 4 exec/s: 9 rss: 30Mb' \
  >build/fuzz/fuzz_stand_in.log
count_interrupted_run fuzz_stand_in 2>"$work/stderr"
expect "stopped run added" 5126 "$(executions_so_far fuzz_stand_in)"
grep -q "fuzz_stand_in: a stopped earlier run counted with 5000 executions" "$work/stderr" ||
  fail "stopped run not reported: $(cat "$work/stderr")"
count_interrupted_run fuzz_stand_in 2>/dev/null
expect "stopped run added once" 5126 "$(executions_so_far fuzz_stand_in)"
# Stopped with SIGTERM: libFuzzer printed its final count, the shell died.
printf '%s\n' "$run_log_header" '#5000	NEW    cov: 4' 'stat::number_of_executed_units: 6000' >build/fuzz/fuzz_stand_in.log
count_interrupted_run fuzz_stand_in 2>/dev/null
expect "stopped run with its final count" 11126 "$(executions_so_far fuzz_stand_in)"
printf '%s\n' '#5000	NEW    cov: 4' 'stat::number_of_executed_units: 6000' >build/fuzz/fuzz_stand_in.log
count_interrupted_run fuzz_stand_in 2>/dev/null
expect "a log from before the first line is not added" 11126 "$(executions_so_far fuzz_stand_in)"
printf '%s\n' "$run_log_header" '#70	NEW cov: 1' >build/fuzz/fuzz_stand_in.log
(
  exec 7>build/fuzz/fuzz_stand_in.log.lock
  flock 7
  count_interrupted_run fuzz_stand_in 2>/dev/null
  expect "a log a live run holds is not added" 11126 "$(executions_so_far fuzz_stand_in)"
  status=0
  run_target fuzz_stand_in 5 no >/dev/null 2>"$work/stderr" || status=$?
  expect "status of a run while another writes its log" 2 "$status"
  grep -q "another run is writing build/fuzz/fuzz_stand_in.log" "$work/stderr" || fail "refusal not said: $(cat "$work/stderr")"
  expect "the live run's log kept" 2 "$(wc -l <build/fuzz/fuzz_stand_in.log)"
)
run_target fuzz_stand_in 5 no >/dev/null 2>&1
expect "stopped run added by the next run" 11238 "$(executions_so_far fuzz_stand_in)"
expect "a run's log starts with its first line" "$run_log_header" "$(head -n 1 build/fuzz/fuzz_stand_in.log)"
grep -qx "fuzz: counted 42 executions" build/fuzz/fuzz_stand_in.log || fail "finished run's log not marked"

# A run that ends without final lines (killed by the kernel) is counted from
# its last status line, once.
cat >build/fuzz/fuzz/fuzz_cut_short <<'FUZZER'
#!/usr/bin/env bash
printf '#1024\tpulse  cov: 5\n#3000\tREDUCE cov: 6\n'
exit 137
FUZZER
chmod +x build/fuzz/fuzz/fuzz_cut_short
status=0
line=$(run_target fuzz_cut_short 5 no) || status=$?
expect "summary of a run cut short" "fuzz: fuzz_cut_short: 3000 executions (?/s), corpus 0 files, 0 findings, exit status 137" "$line"
expect "status of a run cut short" 137 "$status"
count_interrupted_run fuzz_cut_short
expect "run cut short counted once" 3000 "$(executions_so_far fuzz_cut_short)"

# A second job of a target: its own log, its own finding names, and a
# summary line that names the job; the count is the target's.
rm -f build/fuzz/fuzz_stand_in.log
before=$(executions_so_far fuzz_stand_in)
touch build/fuzz/crash-next
status=0
line=$(run_target fuzz_stand_in 5 no 2) || status=$?
rm build/fuzz/crash-next
expect "summary of job 2" "fuzz: fuzz_stand_in (job 2): 42 executions (7/s), corpus 0 files, 1 findings, exit status 0" "$line"
expect "status of job 2 with a finding" 1 "$status"
[ -f build/fuzz/artifacts-fuzz_stand_in/job2-crash-0001 ] || fail "job 2's finding not named job2-crash-..."
[ -f build/fuzz/fuzz_stand_in.2.log ] || fail "job 2 did not log to fuzz_stand_in.2.log"
[ -f build/fuzz/fuzz_stand_in.log ] && fail "job 2 wrote the first job's log"
expect "job 2 findings seen by job 2" 1 "$(count_findings build/fuzz/artifacts-fuzz_stand_in job2-)"
expect "job 2 added to the target's count" $((before + 42)) "$(executions_so_far fuzz_stand_in)"
echo "$line" >build/fuzz/summary-fuzz_stand_in.2.txt
expect "summary fields of job 2" "42 7 0 1 0" "$(summary_fields build/fuzz/summary-fuzz_stand_in.2.txt)"
expect "summary file of job 1" build/fuzz/summary-fuzz_stand_in.txt "$(summary_file fuzz_stand_in 1)"
expect "summary file of job 2" build/fuzz/summary-fuzz_stand_in.2.txt "$(summary_file fuzz_stand_in 2)"

# Every job's stopped log is counted; another target's logs, and a file
# whose job part is not a number, are not.
printf '%s\n' "$run_log_header" '#100	NEW cov: 1' >build/fuzz/fuzz_stand_in.log
printf '%s\n' "$run_log_header" '#20	NEW cov: 1' >build/fuzz/fuzz_stand_in.2.log
printf '%s\n' "$run_log_header" '#3	NEW cov: 1' >build/fuzz/fuzz_stand_in.11.log
printf '%s\n' "$run_log_header" '#9999	NEW cov: 1' >build/fuzz/fuzz_stand_in_other.log
printf '%s\n' "$run_log_header" '#9999	NEW cov: 1' >build/fuzz/fuzz_stand_in.x.log
printf '%s\n' "$run_log_header" '#9999	NEW cov: 1' >build/fuzz/fuzz_stand_in.2old.log
before=$(executions_so_far fuzz_stand_in)
count_interrupted_runs fuzz_stand_in 2>/dev/null
expect "every job's interrupted run" $((before + 123)) "$(executions_so_far fuzz_stand_in)"
count_interrupted_runs fuzz_stand_in 2>/dev/null
expect "every job's interrupted run, once" $((before + 123)) "$(executions_so_far fuzz_stand_in)"
expect "another target's log untouched" 0 "$(executions_so_far fuzz_stand_in_other)"
rm -f build/fuzz/fuzz_stand_in*.log build/fuzz/artifacts-fuzz_stand_in/*

# A campaign with --jobs: the whole script over a checkout-like folder, with
# cmake standing in: three jobs of the one target share its --until cap, two
# at a time, one table line each, and the count gains all three.
mkdir -p scripts stand-in-bin
cp "$checkout/scripts/fuzz" "$checkout/scripts/fuzz-lib" scripts/
printf '#!/usr/bin/env bash\nexit 0\n' >stand-in-bin/cmake
chmod +x stand-in-bin/cmake
echo "fuzz_stand_in" >build/fuzz/fuzz/targets.txt
before=$(executions_so_far fuzz_stand_in)
status=0
output=$(PATH="$work/stand-in-bin:$PATH" bash scripts/fuzz --all 1 --jobs 3 --parallel 2 --until $((before + 10))) || status=$?
expect "status of a campaign with jobs" 0 "$status"
table=$(sed -n '/^fuzz: summary$/,$p' <<<"$output")
expect "table lines of three jobs" 3 "$(grep -cE '^fuzz: fuzz_stand_in( \(job [23]\))?: 42 executions' <<<"$table")"
grep -q "^fuzz: total: 1 targets, 126 executions, 0 findings in 0 targets, 0 other failures$" <<<"$output" ||
  fail "campaign total: $output"
expect "count after a campaign with jobs" $((before + 126)) "$(executions_so_far fuzz_stand_in)"
for call in stand-in-call stand-in-calljob2- stand-in-calljob3-; do
  grep -qx -- "-runs=4" "build/fuzz/$call" || fail "$call: not capped at a third of 10: $(cat "build/fuzz/$call")"
done
for log in fuzz_stand_in.log fuzz_stand_in.2.log fuzz_stand_in.3.log; do
  grep -qx "fuzz: counted 42 executions" "build/fuzz/$log" || fail "$log not written and marked"
done

# --resume skips a target only when each of this campaign's jobs ended
# cleanly before: after the three-job campaign it skips it with three jobs,
# not with four.
before=$(executions_so_far fuzz_stand_in)
output=$(PATH="$work/stand-in-bin:$PATH" bash scripts/fuzz --all 1 --jobs 3 --resume) || fail "resume with three jobs: $output"
grep -q "^fuzz: 1 targets had ended cleanly" <<<"$output" || fail "resume with three jobs did not skip: $output"
expect "count after a skipping resume" "$before" "$(executions_so_far fuzz_stand_in)"
output=$(PATH="$work/stand-in-bin:$PATH" bash scripts/fuzz --all 1 --jobs 4 --resume) || fail "resume with four jobs: $output"
expect "count after a resume with a job more" $((before + 4 * 42)) "$(executions_so_far fuzz_stand_in)"

# A failing seed writer leaves the jobs of its target without seeds; the
# campaign goes on to its table.
printf '#!/usr/bin/env bash\nexit 3\n' >build/fuzz/fuzz/fuzz_stand_in_seeds
chmod +x build/fuzz/fuzz/fuzz_stand_in_seeds
echo "fuzz_stand_in seeds" >build/fuzz/fuzz/targets.txt
status=0
output=$(PATH="$work/stand-in-bin:$PATH" bash scripts/fuzz --all 1 --jobs 2 2>&1) || status=$?
expect "status of a campaign whose seed writer failed" 0 "$status"
grep -q "fuzz_stand_in: its seed writer failed; running without its seeds" <<<"$output" || fail "seed failure not said: $output"
grep -q "^fuzz: total: 1 targets, 84 executions" <<<"$output" || fail "campaign without seeds: $output"
grep -q -- "seeds-fuzz_stand_in" build/fuzz/stand-in-calljob2- && fail "job 2 was given the seeds that were not written"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "all fuzz campaign cases passed"
