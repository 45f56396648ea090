# shellcheck shell=bash
# Shared by the scripts in this folder. Sourcing it moves to the repository's root.

set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

say() { printf '==> %s\n' "$*"; }

die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# Commands for the end of the script, whichever way it ends. Scripts add theirs with at_exit.
exit_commands=()
at_exit() { exit_commands+=("$1"); }
run_exit_commands() {
  local command
  for command in "${exit_commands[@]}"; do eval "$command"; done
}
trap run_exit_commands EXIT

# A root run in a checkout that belongs to someone else hands build/ back to that owner, whose next
# build would otherwise fail on files that only root may overwrite.
if ((EUID == 0)) && [[ $(stat -c %u .) != 0 ]]; then
  at_exit 'if [[ -d build ]]; then chown -R --reference=. build; fi'
fi

# Says what to do before anything has been tried, where a later step could only fail.
need_root() {
  ((EUID == 0)) || command -v sudo >/dev/null ||
    die "installing packages needs root: run this as root, or install sudo (as root: apt-get install sudo, then adduser $(id -un) sudo)"
}

as_root() {
  need_root
  if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}

# Prints the packages of the given groups of packages.txt, one a line.
packages_of() {
  local groups=" $* "
  awk -v groups="$groups" 'index(groups, " " $1 " ") && !seen[$2]++ { print $2 }' scripts/packages.txt
}

# Installs whatever is missing of the given groups.
install_packages() {
  local package missing=()
  for package in $(packages_of "$@"); do
    dpkg-query --show --showformat='${db:Status-Status}\n' "$package" 2>/dev/null |
      grep -qx installed || missing+=("$package")
  done
  ((${#missing[@]})) || return 0

  need_root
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
  # Ninja's progress lines would bury a compiler's error among thousands of others.
  cmake --build --preset "$preset" ${1:+--target "$@"} | sed '/^\[[0-9]*\/[0-9]*\] /d'
}
