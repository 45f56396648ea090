# shellcheck shell=bash
# Shared by the scripts in this folder. Sourcing it moves to the repository's root.

set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

say() { printf '==> %s\n' "$*"; }

die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

as_root() {
  if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}

# Prints the packages of the given groups of packages.txt, one a line.
packages_of() {
  local group
  for group; do
    awk -v group="$group" '$1 == group { print $2 }' scripts/packages.txt
  done
}

# Installs whatever is missing of the given groups.
install_packages() {
  local package missing=()
  for package in $(packages_of "$@"); do
    dpkg-query --show --showformat='${db:Status-Status}\n' "$package" 2>/dev/null |
      grep -qx installed || missing+=("$package")
  done
  ((${#missing[@]})) || return 0

  say "Installing ${missing[*]}"
  as_root apt-get -qq update || die "could not fetch Debian's package lists"
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get -qq install --no-install-recommends "${missing[@]}" >/dev/null ||
    die "could not install ${missing[*]}"
}

# build_preset PRESET [TARGET...]
build_preset() {
  local preset=$1
  shift
  say "Building $preset"
  cmake --preset "$preset" --log-level=WARNING >/dev/null
  cmake --build --preset "$preset" ${1:+--target "$@"}
}
