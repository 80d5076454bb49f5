#!/usr/bin/env bash
# Builds the Debian package from a copy of the tree in build-deb/ and runs
# lintian on it; with --check it then installs the package with dpkg -i in a
# throw-away Debian 12 root, checks what it installed (files, modes, owners,
# the service user, the unit, init as that user), removes and purges it
# there. The machine's own packages, config, users and data are never
# touched, whether or not kq-counter is installed on it. Needs root (or sudo)
# for --check: debootstrap, chroot and unshare.
#
#   scripts/package.sh            -> build-deb/kq-counter_<version>_amd64.deb
#   scripts/package.sh --check
set -euo pipefail
cd "$(dirname "$0")/.."

check=no
[ "${1:-}" = "--check" ] && check=yes

version="$(sed -n '1s/^kq-counter (\([^)]*\)).*/\1/p' debian/changelog)"
project="$(sed -n 's/^project(KQ_Counter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
if [ "$version" != "$project" ]; then
  echo "debian/changelog says $version, CMakeLists.txt says $project" >&2
  exit 1
fi

# At most 4 jobs: the build shares the machine with the rest of the tests.
jobs="$(nproc)"
[ "$jobs" -le 4 ] || jobs=4

out=build-deb
rm -rf "$out"
mkdir -p "$out/kq-counter-$version"
# The tracked and new files, not build folders or local state.
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$out/kq-counter-$version"
(cd "$out/kq-counter-$version" && dpkg-buildpackage -b -us -uc -j"$jobs" >../build.log 2>&1) || {
  tail -40 "$out/build.log" >&2
  exit 1
}
deb="$out/kq-counter_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "no $deb" >&2; exit 1; }
echo "built $deb"

# lintian: errors fail the build; warnings are listed (each is explained in
# the README's packaging notes when it is kept).
lintian --fail-on error --tag-display-limit 0 "$out"/kq-counter_"${version}"_*.changes | tee "$out/lintian.txt"

[ "$check" = yes ] || exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
fail() { echo "package check: $*" >&2; exit 1; }
[ ${#sudo[@]} -eq 0 ] || command -v sudo >/dev/null || fail "needs root or sudo"
command -v debootstrap >/dev/null || fail "needs debootstrap (scripts/install-deps.sh installs it)"

# What the machine has of kq-counter: the check ends by comparing it, so a
# check that reached outside its root fails.
host_state() {
  local f
  for f in /usr/bin/kq-counter /etc/kq-counter /etc/kq-counter/kq-counter.conf \
    /lib/systemd/system/kq-counter.service /usr/share/kq-counter; do
    if [ -f "$f" ]; then
      echo "$f $(stat -c '%a %u %g %s %Y' "$f") $(sha256sum <"$f")"
    elif [ -e "$f" ]; then
      echo "$f $(stat -c '%F %a %u %g %Y' "$f")"
    else
      echo "$f absent"
    fi
  done
  echo "package: $(dpkg-query -W -f='${Status} ${Version}' kq-counter 2>/dev/null || echo none)"
  echo "user: $(getent passwd kq-counter || echo none)"
  echo "group: $(getent group kq-counter || echo none)"
  echo "override: $(dpkg-statoverride --list /etc/kq-counter/kq-counter.conf || echo none)"
}
before="$(host_state)"

# The throw-away root: Debian 12 (minbase) with the package's dependencies
# and systemd (for systemd-analyze verify), from the mirror apt uses here. It
# is made once and kept as a tarball in build-debroot/, named by what went
# into it; each check unpacks a fresh copy.
mirror() {
  local f line
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # deb [options] URI bookworm main ...
    line="$(sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\{0,1\}\(https\{0,1\}:[^[:space:]]*\)[[:space:]]\+bookworm[[:space:]].*\<main\>.*/\2/p' "$f" | head -1)"
    [ -n "$line" ] && { echo "$line"; return; }
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: the first enabled one of type deb for bookworm main.
    line="$(awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ &&
            comps ~ /(^| )main( |$)/ && enabled !~ /^no$/ && uri != "") {
          print uri; found = 1; exit
        }
        types = suites = comps = uri = enabled = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      tolower($1) == "types:" { $1 = ""; types = $0 " " }
      tolower($1) == "suites:" { $1 = ""; suites = $0 " " }
      tolower($1) == "components:" { $1 = ""; comps = $0 " " }
      tolower($1) == "enabled:" { enabled = $2 }
      tolower($1) == "uris:" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { uri = $i; break } }
      END { if (!found) flush() }' "$f")"
    [ -n "$line" ] && { echo "$line"; return; }
  done
  echo http://deb.debian.org/debian
}
includes="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
  sed 's/|.*//; s/(.*)//; s/:.*//; s/[[:space:]]//g' | grep -v '^$\|\$' |
  { cat; echo systemd; } | sort -u | paste -sd, -)"
url="$(mirror)"
keyring=()
[ -f /usr/share/keyrings/debian-archive-keyring.gpg ] &&
  keyring=(--keyring=/usr/share/keyrings/debian-archive-keyring.gpg)
recipe="bookworm minbase $url $includes $(debootstrap --version)"
cache=build-debroot
key="bookworm-$(sha256sum <<<"$recipe" | head -c 16)"
tarball="$cache/$key.tar"
root="$PWD/$cache/root"

# Nothing is ever mounted inside the root outside a private mount namespace
# (unshare), so removing it cannot reach through into the machine; this
# refuses all the same if something is.
remove_root() {
  [ -e "$root" ] || return 0
  if findmnt -rn -o TARGET | grep -q "^$root\(/\|$\)"; then
    echo "package check: something is mounted under $root; not removing it" >&2
    return 1
  fi
  "${sudo[@]}" rm -rf --one-file-system "$root"
}
trap remove_root EXIT
remove_root
"${sudo[@]}" rm -rf --one-file-system "$cache/new"

if [ ! -f "$tarball" ]; then
  echo "making the throw-away root from $url ($includes)"
  mkdir -p "$cache"
  # debootstrap mounts /proc and /sys in the root while it works: in a mount
  # namespace of its own, those mounts end with it, whatever happens.
  "${sudo[@]}" unshare --mount --propagation private \
    debootstrap --variant=minbase --include="$includes" "${keyring[@]}" \
    bookworm "$cache/new" "$url" >"$cache/debootstrap.log" 2>&1 || {
    tail -20 "$cache/debootstrap.log" >&2
    fail "debootstrap failed (log: $cache/debootstrap.log)"
  }
  "${sudo[@]}" tar -C "$cache/new" -cf "$tarball.tmp" .
  "${sudo[@]}" rm -rf --one-file-system "$cache/new"
  find "$cache" -maxdepth 1 -name 'bookworm-*' ! -name "$key.*" -delete
  mv "$tarball.tmp" "$tarball"
  printf '%s\n' "$recipe" >"${tarball%.tar}.txt"
fi
mkdir -p "$root"
"${sudo[@]}" tar -C "$root" -xf "$tarball"

# A command in the root: its own mount and PID namespaces with /proc, and an
# environment of its own (none of the caller's KQ_COUNTER_* settings).
in_root() {
  "${sudo[@]}" unshare --mount --propagation private --pid --fork --mount-proc="$root/proc" \
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"
}

"${sudo[@]}" cp "$deb" "$root/tmp/"
in_root dpkg -i "/tmp/${deb##*/}"

[ -x "$root/usr/bin/kq-counter" ] || fail "no /usr/bin/kq-counter"
in_root /usr/bin/kq-counter --version | grep -qx "kq-counter $version" || fail "wrong version"
zgrep -q "^.TH KQ-COUNTER 1 .* \"kq-counter $version\"" "$root/usr/share/man/man1/kq-counter.1.gz" ||
  fail "no man page of $version"
[ -f "$root/usr/share/kq-counter/site/index.html" ] || fail "no example site"
unit=/lib/systemd/system/kq-counter.service
grep -qx 'ExecStart=/usr/bin/kq-counter serve /srv/site' "$root$unit" || fail "unit does not run /usr/bin/kq-counter"
user="$(in_root getent passwd kq-counter)" || fail "no kq-counter user"
[ "$(cut -d: -f3 <<<"$user")" -lt 1000 ] || fail "kq-counter is not a system user"
conf=/etc/kq-counter/kq-counter.conf
mode="$(in_root stat -c '%a %U %G' "$conf")"
[ "$mode" = "640 root kq-counter" ] || fail "$conf is $mode"
grep -q '^# db_password =' "$root$conf" || fail "$conf does not list db_password"
! grep -Eq '^[^#[:space:]]' "$root$conf" || fail "$conf sets something"
# The unit as installed, with the binary it names in place (the man page it
# names is checked above; the root has no man).
in_root systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify failed"
# The README's set-up: a password in the installed config, then init of
# /srv/site as the service user, which must be able to read it.
password="$(tr -dc a-z </dev/urandom | head -c 8 || true)"
in_root sed -i "s/^# db_password =.*/db_password = $password/" "$conf"
in_root install -d -m 0755 /srv/site
in_root cp /usr/share/kq-counter/site/index.html /srv/site/
in_root install -d -o kq-counter -g kq-counter -m 0711 /srv/site/KQ_Counter
in_root runuser -u kq-counter -- kq-counter init /srv/site --config "$conf" >/dev/null ||
  fail "init as kq-counter failed"
[ "$(in_root stat -c %U /srv/site/KQ_Counter/derediz.mdb)" = kq-counter ] || fail "database not owned by kq-counter"
[ "$(in_root stat -c %a /srv/site/KQ_Counter/last-counts.html)" = 644 ] ||
  fail "the last counts are not readable by the web server"

in_root dpkg -r kq-counter
[ ! -e "$root/usr/bin/kq-counter" ] || fail "dpkg -r left /usr/bin/kq-counter"
[ -f "$root$conf" ] || fail "dpkg -r removed the config"
in_root dpkg -P kq-counter
[ ! -e "$root$conf" ] || fail "dpkg -P left $conf"
! in_root dpkg-statoverride --list "$conf" >/dev/null || fail "dpkg -P left the mode override"

after="$(host_state)"
[ "$before" = "$after" ] || {
  diff <(echo "$before") <(echo "$after") >&2 || true
  fail "the machine's kq-counter changed"
}
echo "package check: ok"
