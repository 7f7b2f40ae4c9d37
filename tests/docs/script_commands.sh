#!/usr/bin/env bash
# Every `scripts/demo <build-dir> WORD` and `scripts/velunor WORD` that a README shows is a command
# the script takes: one of the arms of its command's case.
set -uo pipefail
repo=$1
passed=0 failed=0

# The words of the script's top-level case, its arms at two spaces' indent ("  start)").
commands_of() { sed -n 's/^  \([a-z][a-z-]*\))$/\1/p' "$repo/scripts/$1"; }

for document in README.md bench/README.md standin/README.md; do
  [[ -f $repo/$document ]] || continue
  while read -r script word; do
    if commands_of "$script" | grep -qx -- "$word"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "FAIL $document: scripts/$script $word: scripts/$script takes $(commands_of "$script" | paste -sd' ')"
    fi
  done < <(grep -o 'scripts/\(demo [^ `]* [a-z][a-z-]*\|velunor [a-z][a-z-]*\)' "$repo/$document" |
    sed 's|^scripts/||; s|^demo [^ ]* |demo |')
done
echo "$passed passed, $failed failed"
[[ $failed -eq 0 && $passed -gt 0 ]]
