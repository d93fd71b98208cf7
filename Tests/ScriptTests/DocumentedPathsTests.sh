#!/usr/bin/env bash
# The developers' documents name only what exists. Every repository path
# they name (below Sources/, Tests/, bench/, fuzz/, scripts/, cmake/, docs/
# or .ci/, in a sentence, in backquotes or in a diagram) is a file or folder
# of the checkout, and every name they put in backquotes that the code must
# hold is a word of the code: a type or other identifier with a capital
# letter (each part of a qualified one, such as SyncStore::confirmRestore,
# and of a test's name, such as ScriptTests.RunState), a program name with
# hyphens, a file name with an extension. A move or a
# rename that leaves a document behind fails here, naming the document, the
# line and what is gone.
#
#   bash Tests/ScriptTests/DocumentedPathsTests.sh [<checkout>]
# shellcheck disable=SC2016  # the backquotes in single quotes are Markdown's
set -euo pipefail
export LC_ALL=C
checkout=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
documents=(README.md docs/ARCHITECTURE.md docs/DEVELOPING.md)
# Where the code is that the names must be found in.
code=(Sources Tests bench fuzz scripts cmake CMakeLists.txt CMakePresets.json .ci)
self=$(basename "$0")

failures=0
work=$(mktemp -d /tmp/documented-paths-tests.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The repository paths a document names, one a line. A path starts at a
# folder of the checkout's top level, after the start of a line or a
# character that cannot be part of a path (so "build/release/bench/X" names
# a build output, not "bench/X"); a full stop that ends a sentence is not
# part of it.
paths_named() {
  grep -oE '(^|[^A-Za-z0-9_./~<>-])(Sources|Tests|bench|fuzz|scripts|cmake|docs|\.ci)/([A-Za-z0-9_.-]+/?)*' "$1" |
    sed -E 's/^[^A-Za-z.]//; s/\.+$//' | sort -u || true
}

# The names in backquotes that the code must hold, one a line: identifiers
# with a capital letter (each part of a qualified name; all-lower-case words
# such as preset names are not checked), tests' names (each part), program
# names with hyphens, file names with an extension.
names_quoted() {
  local token part
  grep -oE '`[^` ]+`' "$1" | tr -d '`' | while read -r token; do
    if [[ $token =~ ^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$ ]]; then
      if [[ $token == *::* ]]; then
        for part in ${token//::/ }; do [[ $part =~ [A-Z] ]] && echo "$part"; done
      elif [[ $token =~ [A-Z] ]]; then
        echo "$token"
      fi
    elif [[ $token =~ ^[A-Z][A-Za-z0-9_]*(\.[A-Z][A-Za-z0-9_]*)+$ ]]; then
      # A test's name (Suite.Case, ScriptTests.RunState): each part.
      for part in ${token//./ }; do echo "$part"; done
    elif [[ $token =~ ^[a-z][a-z0-9]*(-[a-z0-9]+)+$ || $token =~ ^\.?[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)*\.[A-Za-z0-9]+$ ]]; then
      echo "$token"
    fi
  done | sort -u
}

# The line of `document` that first holds `text`, in backquotes if it can.
line_of() {
  local found
  found=$(grep -nF -- "\`$2" "$1" | head -n1 | cut -d: -f1)
  [ -n "$found" ] || found=$(grep -nF -- "$2" "$1" | head -n1 | cut -d: -f1)
  echo "$found"
}

# check_document <checkout> <file> <label>: one line per name of the file
# that does not exist in the checkout, "<label>:<line>: no such path: <path>"
# or "<label>:<line>: not in the code: <name>". The code is searched in one
# pass; a name it did not report (one that only ever stands inside a longer
# name it also looks for) is looked for once more on its own.
check_document() {
  local root=$1 file=$2 document=$3 path name
  while read -r path; do
    [ -n "$path" ] || continue
    [ -e "$root/$path" ] || echo "$document:$(line_of "$file" "$path"): no such path: $path"
  done < <(paths_named "$file")
  names_quoted "$file" >"$work/names"
  [ -s "$work/names" ] || return 0
  local -a searched=()
  for path in "${code[@]}"; do [ -e "$root/$path" ] && searched+=("$root/$path"); done
  (grep -rhowF --exclude="$self" -f "$work/names" "${searched[@]}" || true) | sort -u >"$work/found"
  while read -r name; do
    if ! grep -rqwF --exclude="$self" -- "$name" "${searched[@]}"; then
      echo "$document:$(line_of "$file" "$name"): not in the code: $name"
    fi
  done < <(comm -23 "$work/names" "$work/found")
}

# --- the checker itself, on documents of its own about this checkout --------

# check_case <name> <expected findings> <document text>
check_case() {
  local name=$1 expected=$2 text=$3 findings count
  printf '%s\n' "$text" >"$work/case.md"
  findings=$(check_document "$checkout" "$work/case.md" "$name")
  count=$(grep -c . <<<"$findings" || true)
  if [ "$count" -ne "$expected" ]; then
    fail "$name: $count findings, expected $expected: ${findings:-none}"
  fi
}

# Names made up here, so that they stand in no file of the checkout.
gone_type="Vanished$$Type"
gone_path="Sources/OrvelSyncModel/Vanished$$.hpp"

check_case "what exists" 0 \
  'The store (`SyncStore`, Sources/OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp) calls `SyncStore::confirmRestore`
of `orvel::sync_model` through `orvel-socket-bridge` and `RestoreFlow.hpp`; see `scripts/run`, .ci/run.'
check_case "a path at the end of a sentence" 0 'The entry lives in Sources/Quillbank.'
check_case "outputs and home folders are not repository paths" 0 \
  'It writes build/release/bench/SocketBridgeBench, build/<preset>/Sources/orvel-trusted-core/ and
`~/Library/Application Support/Quillbank/daemon-worker.sock`; `ctest -R Foo` runs `dev`.'
check_case "a path that does not exist" 1 "The header $gone_path is gone."
check_case "a quoted path that does not exist" 1 "The header \`$gone_path\` is gone."
check_case "a type that does not exist" 1 "The type \`$gone_type\` is gone."
check_case "a member of a type that does not exist" 1 "The call \`$gone_type::run\` is gone."
check_case "a test of a suite that does not exist" 1 "The test \`$gone_type.RunState\` is gone."
check_case "a program that does not exist" 1 "The program \`orvel-vanished-$$\` is gone."

# --- the documents -----------------------------------------------------------

for document in "${documents[@]}"; do
  if [ ! -f "$checkout/$document" ]; then
    fail "$document does not exist"
    continue
  fi
  while read -r finding; do
    [ -n "$finding" ] && fail "$finding"
  done < <(check_document "$checkout" "$checkout/$document" "$document")
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "every path and name the documents give exists"
