#!/usr/bin/env bash
# Checks that every source under src/ includes headers of its own unit and of the units
# below it only, as the libraries in CMakeLists.txt link them. Prints each include that
# reaches up or sideways and exits 1 when there is one.
set -euo pipefail
src="${1:-$(cd "$(dirname "$0")/.." && pwd)/src}"

# What each unit may include (itself included). Network units are named by their folder.
declare -A may=(
  [base]="base"
  [scrypt]="scrypt base"
  [consensus]="consensus scrypt base"
  [store]="store consensus scrypt base"
  [pgp]="pgp store consensus scrypt base"
  [projectkey]="projectkey pgp store consensus scrypt base"
  [netbase]="netbase base"
  [transport]="transport netbase consensus scrypt base"
  [node]="node transport netbase pgp store consensus scrypt base"
  [p2p]="p2p node transport netbase pgp store consensus scrypt base"
  [http]="http netbase base"
  [api]="api http node transport netbase pgp store consensus scrypt base"
  [dashboard]="dashboard http netbase consensus scrypt base"
  [main]="main dashboard api http p2p node transport netbase projectkey pgp store consensus scrypt base"
)

# Sets `unit` to the unit of a path below src/: network/<unit>/... or <unit>/... (no
# subshell: this runs once per include).
unitOf() {
  local path="$1"
  if [[ "$path" == network/* ]]; then path="${path#network/}"; fi
  unit="${path%%/*}"
}

bad=0
while IFS= read -r file; do
  rel="${file#"$src"/}"
  unitOf "$rel"
  own="$unit"
  if [[ -z "${may[$own]+x}" ]]; then
    echo "$rel: unit '$own' has no layer here"
    bad=1
    continue
  fi
  while IFS= read -r inc; do
    unitOf "$inc"
    if [[ " ${may[$own]} " != *" $unit "* ]]; then
      echo "$rel includes \"$inc\": $own may not use $unit"
      bad=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

# The ledger rules stay pure: no files, threads, locks, sockets, clocks, environment or
# console in src/consensus (time and data come in as parameters).
impure='#include <(fstream|iostream|cstdio|stdio\.h|thread|mutex|shared_mutex|condition_variable|atomic|future|chrono|ctime|filesystem|sys/[a-z_]+\.h|unistd\.h|fcntl\.h|netinet/[a-z_]+\.h|arpa/[a-z_]+\.h|netdb\.h)>'
impure+='|std::(thread|jthread|mutex|cout|cerr|clog|chrono|filesystem|getenv)\b'
impure+='|\b(printf|fprintf|puts|fopen|fwrite|fread|open|socket|time|clock_gettime|getenv)\('
if grep -nE "$impure" -r "$src/consensus"; then
  echo "src/consensus must stay free of I/O, threads and clocks (lines above)"
  bad=1
fi
exit "$bad"
