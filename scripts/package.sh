#!/usr/bin/env bash
# Builds the Debian package from a copy of the tree in build-deb/ and runs
# lintian on it; with --check it then installs the package with dpkg -i,
# checks what it installed (files, modes, owners, the service user, the
# unit), removes and purges it. Needs root (or sudo) for --check.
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

out=build-deb
rm -rf "$out"
mkdir -p "$out/kq-counter-$version"
# The tracked and new files, not build folders or local state.
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$out/kq-counter-$version"
(cd "$out/kq-counter-$version" && dpkg-buildpackage -b -us -uc -j"$(nproc)" >../build.log 2>&1) || {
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
"${sudo[@]}" dpkg -i "$deb"

[ -x /usr/bin/kq-counter ] || fail "no /usr/bin/kq-counter"
/usr/bin/kq-counter --version | grep -qx "kq-counter $version" || fail "wrong version"
zgrep -q "^.TH KQ-COUNTER 1 .* \"kq-counter $version\"" /usr/share/man/man1/kq-counter.1.gz || fail "no man page of $version"
[ -f /usr/share/kq-counter/site/index.html ] || fail "no example site"
unit=/lib/systemd/system/kq-counter.service
grep -qx 'ExecStart=/usr/bin/kq-counter serve /srv/site' "$unit" || fail "unit does not run /usr/bin/kq-counter"
getent passwd kq-counter >/dev/null || fail "no kq-counter user"
[ "$(getent passwd kq-counter | cut -d: -f3)" -lt 1000 ] || fail "kq-counter is not a system user"
conf=/etc/kq-counter/kq-counter.conf
[ "$(stat -c '%a %U %G' "$conf")" = "640 root kq-counter" ] || fail "$conf is $(stat -c '%a %U %G' "$conf")"
grep -q '^# db_password =' "$conf" || fail "$conf does not list db_password"
! grep -Eq '^[^#[:space:]]' "$conf" || fail "$conf sets something"
# The unit as installed, with the binary it names in place.
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify failed"
fi
# The README's set-up, in a folder of its own: a password in the installed
# config, then init as the service user, which must be able to read it.
"${sudo[@]}" sed -i "s/^# db_password =.*/db_password = $(tr -dc a-z </dev/urandom | head -c 8 || true)/" "$conf"
site="$(mktemp -d)"
chmod 0755 "$site"
cp /usr/share/kq-counter/site/index.html "$site/"
"${sudo[@]}" install -d -o kq-counter -g kq-counter -m 0700 "$site/KQ_Counter"
"${sudo[@]}" runuser -u kq-counter -- kq-counter init "$site" --config "$conf" >/dev/null ||
  fail "init as kq-counter failed"
[ "$(stat -c %U "$site/KQ_Counter/derediz.mdb")" = kq-counter ] || fail "database not owned by kq-counter"
"${sudo[@]}" rm -rf "$site"

"${sudo[@]}" dpkg -r kq-counter
[ ! -e /usr/bin/kq-counter ] || fail "dpkg -r left /usr/bin/kq-counter"
[ -f "$conf" ] || fail "dpkg -r removed the config"
"${sudo[@]}" dpkg -P kq-counter
[ ! -e "$conf" ] || fail "dpkg -P left $conf"
! dpkg-statoverride --list "$conf" >/dev/null || fail "dpkg -P left the mode override"
echo "package check: ok"
