#!/usr/bin/env bash
# Builds the Debian packages from the files git tracks, in build/package:
#   zelvane-upgrade-server      zvud, its systemd unit, user and settings file
#   zelvane-upgrade-server-gui  the window program, its desktop entry and icon
#   zvu                         the client
#   zelvane-upgrade-server-monitoring  Prometheus rules and a Grafana dashboard for zvud
#   scripts/package.sh          builds them
#   scripts/package.sh --check  builds them, then checks them as CI does: no lintian
#                               error, the files each must hold, the packaged
#                               zvud answering --version and --check, both units
#                               verified, the rules and the dashboard readable
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: scripts/package.sh [--check]" >&2; exit 2 ;;
esac

zv_install_missing "${ZV_BUILD_PACKAGES[@]}" "${ZV_PACKAGE_PACKAGES[@]}"

version=$(dpkg-parsechangelog -S Version)
project_version=$(sed -n 's/^project(Zelvane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if [[ "$version" != "$project_version" ]]; then
  echo "debian/changelog says $version, CMakeLists.txt $project_version: add a changelog entry" >&2
  exit 1
fi

out=build/package
source_dir="$out/zelvane-$version"
rm -rf "$out"
mkdir -p "$source_dir"
# Only what git tracks: nothing of a developer's build folders or stray files.
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$source_dir"

launcher=""
if command -v ccache >/dev/null; then
  launcher=ccache
  # Keyed on paths below the checkout, as scripts/configure.sh does.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
# No debug symbol packages, so no -g: the build is about a third quicker.
(cd "$source_dir" &&
  ZV_COMPILER_LAUNCHER="$launcher" DEB_BUILD_OPTIONS="nocheck noddebs parallel=$(nproc)" \
    DEB_CXXFLAGS_STRIP=-g dpkg-buildpackage -b -us -uc)
debs=("$out"/*_"$version"_*.deb)
printf 'built %s\n' "${debs[@]}"
$check || exit 0

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# lintian: every tag is shown; only errors fail.
lintian_args=(--fail-on error --display-info)
((EUID == 0)) && lintian_args+=(--allow-root)
lintian "${lintian_args[@]}" "$out"/*.changes || fail "lintian reports errors"

# A package's file, of this machine's architecture or of all.
deb_of() {
  local deb
  for deb in "$out/${1}_${version}_$(dpkg --print-architecture).deb" "$out/${1}_${version}_all.deb"; do
    [[ -f "$deb" ]] && echo "$deb" && return 0
  done
  echo "$out/${1}_${version}_missing.deb"
}

expect_files() {
  local package=$1 contents
  shift
  contents=$(dpkg-deb --contents "$(deb_of "$package")")
  for path in "$@"; do
    grep -q " \./${path#/}\$" <<<"$contents" || fail "$package lacks $path"
  done
}
expect_files zelvane-upgrade-server /usr/sbin/zvud /lib/systemd/system/zvud.service \
  /lib/systemd/system/zvud@.service /etc/zelvane/UpgradeServer.ini /usr/share/man/man8/zvud.8.gz
expect_files zelvane-upgrade-server-gui /usr/bin/ZelvaneUpgradeServer \
  /usr/share/man/man1/ZelvaneUpgradeServer.1.gz /usr/share/applications/zelvane-upgrade-server.desktop \
  /usr/share/icons/hicolor/64x64/apps/zelvane.png
expect_files zvu /usr/bin/zvu /usr/share/man/man1/zvu.1.gz
expect_files zelvane-upgrade-server-monitoring /etc/prometheus/rules/zvud.rules.yml \
  /etc/grafana/provisioning/dashboards/zvud.yaml \
  /usr/share/zelvane-upgrade-server-monitoring/dashboards/zvud.json \
  /usr/share/doc/zelvane-upgrade-server-monitoring/README.Debian

server=$(deb_of zelvane-upgrade-server)
dpkg-deb --info "$server" conffiles | grep -qx /etc/zelvane/UpgradeServer.ini ||
  fail "the settings file is not a conffile"
postinst=$(dpkg-deb --info "$server" postinst)
grep -q 'adduser --quiet --system' <<<"$postinst" || fail "postinst makes no zvud user"
grep -q "deb-systemd-helper.* 'zvud.service'" <<<"$postinst" || fail "postinst does not enable the service"
# An instance is the administrator's to enable; the package starts none.
if grep -q 'zvud@' <<<"$postinst"; then
  fail "postinst enables or starts the template unit zvud@.service"
fi
grep -q 'mkdir -p /srv/zelvane/release' <<<"$postinst" || fail "postinst makes no release folder"
monitoring_conffiles=$(dpkg-deb --info "$(deb_of zelvane-upgrade-server-monitoring)" conffiles)
for conffile in /etc/prometheus/rules/zvud.rules.yml /etc/grafana/provisioning/dashboards/zvud.yaml; do
  grep -qx "$conffile" <<<"$monitoring_conffiles" || fail "$conffile is not a conffile"
done

# The packaged programs, run from the extracted packages.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for package in zelvane-upgrade-server zelvane-upgrade-server-gui zvu zelvane-upgrade-server-monitoring; do
  dpkg-deb -x "$(deb_of "$package")" "$root/files"
done
for program in usr/sbin/zvud usr/bin/zvu usr/bin/ZelvaneUpgradeServer; do
  said=$("$root/files/$program" --version) || fail "$program --version failed"
  [[ "$said" == "$(basename "$program") $version" ]] || fail "$program --version says '$said'"
done
grep -q '^ReleasePath=/srv/zelvane/release$' "$root/files/etc/zelvane/UpgradeServer.ini" ||
  fail "the settings file does not name /srv/zelvane/release"
mkdir -p "$root/release/sub"
printf 'abc' >"$root/release/sub/a.txt"
sed "s|^ReleasePath=.*|ReleasePath=$root/release|" "$root/files/etc/zelvane/UpgradeServer.ini" \
  >"$root/UpgradeServer.ini"
summary=$("$root/files/usr/sbin/zvud" --check --config "$root/UpgradeServer.ini") ||
  fail "zvud --check refuses the packaged settings"
grep -qx 'files: 1' <<<"$summary" && grep -qx 'version line: 0,1.0.0.0' <<<"$summary" ||
  fail "zvud --check printed: $summary"
if "$root/files/usr/sbin/zvud" --check --config "$root/UpgradeServer.ini" \
  --release-dir "$root/gone" 2>/dev/null; then
  fail "zvud --check accepts a missing folder"
fi

# The units, with their programs where the package put them here; systemd need
# not be running for this. The template is verified as one of its instances.
if command -v systemd-analyze >/dev/null; then
  mkdir "$root/units"
  for unit in zvud.service:zvud.service zvud@.service:zvud@sample.service; do
    sed "s|/usr/sbin/zvud|$root/files/usr/sbin/zvud|g" "$root/files/lib/systemd/system/${unit%%:*}" \
      >"$root/units/${unit#*:}"
    verdict=$(systemd-analyze verify --man=no "$root/units/${unit#*:}" 2>&1) ||
      fail "systemd-analyze verify ${unit#*:}: $verdict"
    [[ -z "$verdict" ]] || fail "systemd-analyze verify ${unit#*:}: $verdict"
  done
  grep -qx 'ExecStart=/usr/sbin/zvud --config /etc/zelvane/%i.ini' \
    "$root/files/lib/systemd/system/zvud@.service" || fail "zvud@.service does not read /etc/zelvane/%i.ini"
fi

# The monitoring package installed by dpkg into a root of its own (it has no
# maintainer script and needs nothing), then purged: every file it installs is
# where Prometheus and Grafana look, and the purge leaves nothing behind.
installed="$root/installed"
mkdir -p "$installed/var/lib/dpkg/info" "$installed/var/lib/dpkg/updates" "$installed/var/lib/dpkg/triggers"
touch "$installed/var/lib/dpkg/status"
dpkg_root=(dpkg --root="$installed" --force-not-root --force-script-chrootless)
"${dpkg_root[@]}" --force-depends -i "$(deb_of zelvane-upgrade-server-monitoring)" >/dev/null ||
  fail "dpkg cannot install the monitoring package"
for path in /etc/prometheus/rules/zvud.rules.yml /etc/grafana/provisioning/dashboards/zvud.yaml \
  /usr/share/zelvane-upgrade-server-monitoring/dashboards/zvud.json; do
  [[ -f "$installed$path" ]] || fail "the installed monitoring package lacks $path"
done
"${dpkg_root[@]}" --purge zelvane-upgrade-server-monitoring >/dev/null ||
  fail "dpkg cannot purge the monitoring package"
left=$(find "$installed" -type f -not -path "$installed/var/lib/dpkg/*")
[[ -z "$left" ]] || fail "purging the monitoring package left $left"

# The rules as installed: promtool reads them, and their unit tests pass on them.
rules="$root/files/etc/prometheus/rules/zvud.rules.yml"
verdict=$(promtool check rules "$rules" 2>&1) || fail "promtool check rules: $verdict"
mkdir "$root/rules"
cp "$rules" packaging/prometheus/zvud.rules.test.yml "$root/rules/"
verdict=$(promtool test rules "$root/rules/zvud.rules.test.yml" 2>&1) || fail "promtool test rules: $verdict"

# The dashboard is JSON, where the provisioning file tells Grafana to look.
provider="$root/files/etc/grafana/provisioning/dashboards/zvud.yaml"
dashboards=$(sed -n 's/^ *path: *//p' "$provider")
[[ -f "$root/files$dashboards/zvud.json" ]] || fail "$provider points at '$dashboards', which holds no zvud.json"
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' \
  "$root/files/usr/share/zelvane-upgrade-server-monitoring/dashboards/zvud.json" ||
  fail "the dashboard is no JSON"

if ((failures > 0)); then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "packages checked: ${debs[*]##*/}"
