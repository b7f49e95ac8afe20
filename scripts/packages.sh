# Debian 12 packages of the build, and installing the ones a machine lacks.
# Sourced by the other scripts.

ZV_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libssl-dev libasio-dev libcli11-dev libsystemd-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev  # JSON read back by the tests
  libbenchmark-dev qt6-base-dev fonts-arphic-uming
  xvfb x11-utils xdotool  # the window's tests on a real X server (tests/console)
  haproxy  # replicas behind a load balancer (tests/daemon/ZvudHaproxyTest.cpp)
  chromium  # the status page rendered by a browser (tests/daemon/ZvudStatusTest.cpp)
  # Prometheus and promtool, and YAML for python3: the rules and the dashboard
  # checked against a real zvud (tests/monitoring), and the packaged rules
  # (scripts/package.sh).
  prometheus python3 python3-yaml)

# What scripts/package.sh adds: the Debian packaging tools, help2man for the
# manual pages, systemd-analyze to verify the units.
ZV_PACKAGE_PACKAGES=(build-essential debhelper dpkg-dev fakeroot help2man lintian systemd)

# What scripts/fuzz.sh adds: clang with its sanitizer runtimes and libFuzzer.
ZV_FUZZ_PACKAGES=(clang libclang-rt-14-dev libfuzzer-14-dev)

zv_install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  echo "Installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}
