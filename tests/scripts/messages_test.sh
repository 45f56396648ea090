#!/usr/bin/env bash
# Runs the scripts the way a new user meets them: as an ordinary user on a system without sudo,
# where every package is missing, and as root in a checkout that belongs to someone else. Run as
# root, it makes a throwaway user for the first and removes it again.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
user=
cleanup() {
  if [[ -n $user ]]; then userdel "$user" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# A copy of the scripts, so that nothing they do reaches the real checkout.
repo=$work/repo
mkdir -p "$repo"
cp -r "$root/scripts" "$root/fuzz" "$repo"

# The commands the scripts may reach before they need root, and no sudo among them. dpkg-query
# reports every package missing, and apt-get records that it was called.
bin=$work/bin
mkdir "$bin"
for command in awk basename bash cat dirname env grep id mkdir nproc printf rm sed sort stat; do
  ln -s "$(command -v "$command")" "$bin/$command"
done
printf '#!/bin/sh\necho not-installed\n' >"$bin/dpkg-query"
printf '#!/bin/sh\ntouch %q/apt-get-ran\nexit 1\n' "$work" >"$bin/apt-get"
chmod 755 "$bin/dpkg-query" "$bin/apt-get"

if ((EUID == 0)); then
  user=qimtest$$
  useradd --no-create-home --shell /bin/sh "$user"
  chown -R "$user:" "$repo"
  as_user() { runuser -u "$user" -- "$@"; }
else
  as_user() { "$@"; }
fi
name=${user:-$(id -un)}

expected="error: installing packages needs root: run this as root, or install sudo (as root: apt-get install sudo, then adduser $name sudo)"

# Each script, with arguments that get it past its own checks.
cases=(
  "demo"
  "test release"
  "check-demo"
  "lint"
  "bench --check"
  "fuzz 1"
)
for case in "${cases[@]}"; do
  read -ra words <<<"$case"
  rm -f "$work/apt-get-ran"
  status=0
  as_user env -i PATH="$bin" HOME="$work" "$repo/scripts/${words[0]}" "${words[@]:1}" \
    >"$work/out" 2>"$work/err" || status=$?
  ((status != 0)) || fail "scripts/$case succeeded without root or sudo"
  [[ ! -s $work/out ]] || fail "scripts/$case printed before it stopped: $(<"$work/out")"
  [[ $(<"$work/err") == "$expected" ]] || fail "scripts/$case said: $(<"$work/err")"
  [[ ! -e $work/apt-get-ran ]] || fail "scripts/$case ran apt-get"
done

# Run as root in the user's checkout, a script leaves build/ to the user, also when it fails.
if [[ -n $user ]]; then
  cat >"$repo/scripts/probe" <<'EOF'
#!/usr/bin/env bash
source "$(dirname "$0")/common.sh"
mkdir -p build/made/by
touch build/made/by/root
exit 3
EOF
  chmod 755 "$repo/scripts/probe"
  status=0
  "$repo/scripts/probe" || status=$?
  ((status == 3)) || fail "a root run ended with $status instead of the script's own 3"
  others=$(find "$repo/build" ! -user "$user")
  [[ -z $others ]] || fail "a root run left files that $user cannot overwrite: $others"
fi

((failures == 0)) || exit 1
echo "The scripts' messages are right (${#cases[@]} scripts${user:+, and a root run})."
