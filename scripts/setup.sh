#!/usr/bin/env bash
# Installs what the project needs on Debian 12: the packages of scripts/packages.txt
# (apt-get update first, and only when something is missing) and the npm packages of
# every package.json in the tree (npm ci). Safe to run any number of times.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

mapfile -t wanted < <(grep -v '^\s*#' "$root/scripts/packages.txt" | sed 's/\s.*//' | grep -v '^$')
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js 20 with its own npm is expected (the machine's nodejs package). Debian's
# separate npm package would conflict with it, so it is only a fallback.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm
fi

# npm ci for each package.json with a lockfile; skipped when node_modules is newer
# than the lockfile, so a second run costs nothing.
while IFS= read -r -d '' pkg; do
  dir=$(dirname "$pkg")
  [[ -f "$dir/package-lock.json" ]] || continue
  stamp="$dir/node_modules/.qb-installed"
  if [[ ! -f "$stamp" || "$dir/package-lock.json" -nt "$stamp" ]]; then
    echo "setup: npm ci in ${dir#$root/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
done < <(find "$root" -name package.json -not -path '*/node_modules/*' -not -path "$root/build/*" -print0)
