#!/usr/bin/env bash
# Checks the layering of the libraries against the table CMakeLists.txt writes at configure
# time (build/layers.table: one line per library, "name folder dep dep ...", its direct
# kestrel dependencies). A library may include its own headers and those of the libraries
# below it (its dependencies, transitively), nothing else. Checked:
#   - every source under src/ belongs to a library of the table, and includes only what it may;
#   - every library has a test folder tests/<folder> with at least one test source, and
#     every test folder with sources belongs to a library;
#   - every test source includes src headers and test headers of its own library and below,
#     and test-support headers (tests/support/<library>/...) of its library and below;
#   - every test-support header lives in the folder of the library it serves and includes
#     only what that library's tests may;
#   - the ledger rules (src/consensus) use no files, threads, clocks or console.
# Prints each violation and exits 1 when there is one.
#
# Usage: check-layers.sh LAYERS_TABLE [REPO_ROOT]
set -euo pipefail
table="${1:?usage: check-layers.sh LAYERS_TABLE [REPO_ROOT]}"
root="${2:-$(cd "$(dirname "$0")/.." && pwd)}"
src="$root/src"
tests="$root/tests"

declare -A dirOf=() depsOf=() nameOfDir=() may=()
names=()
while read -r name dir deps; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  names+=("$name")
  dirOf[$name]="$dir"
  depsOf[$name]="$deps"
  nameOfDir[$dir]="$name"
done <"$table"
if [[ ${#names[@]} -eq 0 ]]; then
  echo "$table: no library"
  exit 1
fi

# may[name]: the library itself and everything below it (the table lists lowest first, but
# the closure does not rely on it).
closure() {
  local name="$1" out=" $1 " todo=(${depsOf[$1]}) d
  while [[ ${#todo[@]} -gt 0 ]]; do
    d="${todo[0]}"
    todo=("${todo[@]:1}")
    if [[ -z "${dirOf[$d]+x}" ]]; then
      echo "$table: $name depends on '$d', which is not in the table" >&2
      return 1
    fi
    if [[ "$out" != *" $d "* ]]; then
      out+="$d "
      todo+=(${depsOf[$d]})
    fi
  done
  may[$name]="$out"
}
for n in "${names[@]}"; do closure "$n" || exit 1; done

# Sets `lib` to the library whose folder holds `path` (relative to src/, tests/ or
# tests/support/), the longest folder winning; empty when none does. No subshell: this runs
# once per include.
libOf() {
  local path="$1" best="" dir
  lib=""
  for dir in "${!nameOfDir[@]}"; do
    if [[ "$path" == "$dir"/* && ${#dir} -gt ${#best} ]]; then
      best="$dir"
      lib="${nameOfDir[$dir]}"
    fi
  done
}

bad=0
fail() {
  echo "$1"
  bad=1
}

# checkIncludes FILE OWNER WHAT: every quoted include of FILE must be of OWNER or below.
# "support/<folder>/..." names a test-support header of that folder's library; a bare name
# found next to FILE is a header of its own folder; any other path names a header of the
# library whose folder holds it (under src/ or tests/).
checkIncludes() {
  local file="$1" own="$2" what="$3" inc rest
  while IFS= read -r inc; do
    if [[ "$inc" != */* && -f "$(dirname "$file")/$inc" ]]; then
      continue   # a header of the same folder
    elif [[ "$inc" == support/* ]]; then
      rest="${inc#support/}"
      libOf "$rest"
      if [[ -z "$lib" ]]; then
        fail "$what includes \"$inc\": a test-support header outside the folder of a library"
        continue
      fi
    else
      libOf "$inc"
      if [[ -z "$lib" ]]; then
        fail "$what includes \"$inc\", which belongs to no library"
        continue
      fi
    fi
    if [[ "${may[$own]}" != *" $lib "* ]]; then
      fail "$what includes \"$inc\": $own may not use $lib"
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
}

# The libraries' own sources.
while IFS= read -r file; do
  rel="${file#"$src"/}"
  libOf "$rel"
  if [[ -z "$lib" ]]; then
    fail "src/$rel: in a folder that is no library of $table"
    continue
  fi
  checkIncludes "$file" "$lib" "src/$rel"
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

# Every library has tests of its own.
for n in "${names[@]}"; do
  if ! compgen -G "$tests/${dirOf[$n]}/*.cpp" >/dev/null; then
    fail "library $n has no test source in tests/${dirOf[$n]}"
  fi
done

# The tests, each folder at its library's layer.
while IFS= read -r file; do
  rel="${file#"$tests"/}"
  if [[ "$rel" == support/* ]]; then
    libOf "${rel#support/}"
    if [[ -z "$lib" ]]; then
      fail "tests/$rel: a test-support file outside the folder of the library it serves"
      continue
    fi
  else
    libOf "$rel"
    if [[ -z "$lib" ]]; then
      fail "tests/$rel: in a test folder that is no library of $table"
      continue
    fi
  fi
  checkIncludes "$file" "$lib" "tests/$rel"
done < <(find "$tests" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cpp.in' \) | sort)

# The ledger rules stay pure: no files, threads, locks, sockets, clocks, environment or
# console in src/consensus (time and data come in as parameters).
impure='#include <(fstream|iostream|cstdio|stdio\.h|thread|mutex|shared_mutex|condition_variable|atomic|future|chrono|ctime|filesystem|sys/[a-z_]+\.h|unistd\.h|fcntl\.h|netinet/[a-z_]+\.h|arpa/[a-z_]+\.h|netdb\.h)>'
impure+='|std::(thread|jthread|mutex|cout|cerr|clog|chrono|filesystem|getenv)\b'
impure+='|\b(printf|fprintf|puts|fopen|fwrite|fread|open|socket|time|clock_gettime|getenv)\('
if grep -nE "$impure" -r "$src/consensus"; then
  fail "src/consensus must stay free of I/O, threads and clocks (lines above)"
fi
exit "$bad"
