#!/usr/bin/env bash
# Builds and tests Orvelle on another Debian suite, in a minimal chroot of it:
#   scripts/test-suite.sh SUITE [--toolkit gtk3|gtk4|auto] [--unit] [-- COMMAND...]
# SUITE is a Debian code name (bookworm, trixie, forky, sid) or testing (taken as forky).
# The chroot is made with debootstrap from the Debian mirror in this machine's apt sources and
# kept in $ORVELLE_SUITE_CACHE (default /var/cache/orvelle/suites), outside the clone; a later
# run reuses it. Inside it, scripts/install-deps.sh --tests installs the packages (the same
# script and package names on every suite), then the tree as git sees it (tracked and new files)
# is copied in, built with the tests, and every test is run (with --unit, the unit tests only).
# With -- COMMAND, that command runs in the copy instead. Everything the run mounts lives in a
# private mount namespace and goes with it. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 SUITE [--toolkit gtk3|gtk4|auto] [--unit] [-- COMMAND...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
suite=$1
shift
[ "$suite" = testing ] && suite=forky
case "$suite" in
  bookworm | trixie | forky | sid) ;;
  *) usage ;;
esac
toolkit=auto
labels=()
command=()
while [ $# -gt 0 ]; do
  case "$1" in
    --toolkit)
      [ $# -ge 2 ] || usage
      toolkit=$2
      shift 2
      ;;
    --unit)
      labels=(-L unit)
      shift
      ;;
    --)
      shift
      command=("$@")
      break
      ;;
    *) usage ;;
  esac
done
case "$toolkit" in gtk3 | gtk4 | auto) ;; *) usage ;; esac
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (debootstrap, chroot and mounts)" >&2; exit 1; }

cache=${ORVELLE_SUITE_CACHE:-/var/cache/orvelle/suites}
root=$cache/$suite
started=$(date +%s)
step() { echo "== $suite: $* ($(($(date +%s) - started)) s)"; }

# The mirror apt already uses for Debian itself.
mirror=$(sed -n 's/^URIs:[[:space:]]*\(http[^[:space:]]*\/debian\)\/*[[:space:]]*$/\1/p' \
  /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "$0: no Debian mirror found in the apt sources" >&2; exit 1; }

if [ ! -x "$root/usr/bin/apt-get" ]; then
  command -v debootstrap >/dev/null || { echo "$0: debootstrap is missing (scripts/install-deps.sh --tests installs it)" >&2; exit 1; }
  step "making a chroot from $mirror"
  mkdir -p "$cache"
  rm -rf "$root.new"
  script=()
  # Older debootstraps know forky only as the rolling suite's script.
  [ -e "/usr/share/debootstrap/scripts/$suite" ] || script=(/usr/share/debootstrap/scripts/sid)
  debootstrap --variant=minbase "$suite" "$root.new" "$mirror" "${script[@]}" >"$cache/$suite.log" 2>&1 ||
    { tail -n 20 "$cache/$suite.log" >&2; exit 1; }
  # The testing and unstable Release files may count as expired against this machine's clock;
  # services must not start inside the chroot.
  echo 'Acquire::Check-Valid-Until "false";' >"$root.new/etc/apt/apt.conf.d/99orvelle-valid-until"
  printf '#!/bin/sh\nexit 101\n' >"$root.new/usr/sbin/policy-rc.d"
  chmod 755 "$root.new/usr/sbin/policy-rc.d"
  mv "$root.new" "$root"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The tree as git sees it, without build folders, brought into the copy an earlier run of the
# same tree left (named by the tree's folder), so that its build folder builds only what changed.
# A file whose content or mode changed is written anew, with the time of this run: the tree's own
# time may be older than what the earlier run built from the file's old content. A file since
# removed from the tree (a test file found by a glob, say) goes from the copy.
name=$(basename "$PWD")
src=$root/work/$name
mkdir -p "$src"
stage=$(mktemp -d "$root/work/.$name.XXXXXX")
trap 'rm -rf "$stage"' EXIT
git ls-files -z --cached --others --exclude-standard |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -c | tar -x -C "$stage"
(cd "$src" && find . -path './build*' -prune -o ! -type d -print0) |
  while IFS= read -r -d '' f; do
    [ -e "$stage/$f" ] || [ -L "$stage/$f" ] || rm -f "$src/$f"
  done
(cd "$stage" && find . ! -type d -print0) |
  while IFS= read -r -d '' f; do
    if ! cmp -s "$stage/$f" "$src/$f" ||
      [ "$(stat -c %a "$stage/$f")" != "$(stat -c %a "$src/$f")" ]; then
      mkdir -p "$(dirname "$src/$f")"
      rm -f "$src/$f"
      cp -P "$stage/$f" "$src/$f"
    fi
  done
rm -rf "$stage"

if [ ${#command[@]} -eq 0 ]; then
  # The toolkit is always given, auto too: the build folder's cache keeps an earlier run's.
  options=(-DORVELLE_TESTS=ON -DORVELLE_TOOLKIT="$toolkit")
  inner="scripts/build.sh build ${options[*]} && cd build && ctest ${labels[*]} --output-on-failure -j \$(nproc) --timeout 900"
else
  inner=$(printf '%q ' "${command[@]}")
fi

step "installing packages, building and testing (toolkit $toolkit)"
# A private mount namespace: the chroot's root must be a mount point for WebKit's sandbox
# (bubblewrap), and the kernel file systems it needs go away with this run.
unshare --mount --propagation private env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  ROOT="$root" NAME="$name" INNER="$inner" CI="${CI:-}" bash -euo pipefail -c '
  mount --bind "$ROOT" "$ROOT"
  mount -t proc proc "$ROOT/proc"
  mount -t sysfs sysfs "$ROOT/sys"
  mount --rbind /dev "$ROOT/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$ROOT/dev/shm"
  mount -t tmpfs -o mode=1777 tmpfs "$ROOT/tmp"
  mkdir -p "$ROOT/run"
  mount -t tmpfs -o mode=755 tmpfs "$ROOT/run"
  exec chroot "$ROOT" env -i HOME=/root LANG=C.UTF-8 TERM=dumb CI="$CI" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -euo pipefail -c "cd /work/$NAME && scripts/install-deps.sh --tests >/var/log/orvelle-deps.log 2>&1 || { tail -n 30 /var/log/orvelle-deps.log; exit 1; }; $INNER"
'
step "done"
