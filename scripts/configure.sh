# The one configure step of the project's scripts. Sourced by them.
#   zv_configure DIR [CMAKE_ARGS...]   configures build/DIR with Ninja, warnings as errors
# build/release is a plain Release build (-O3), as users and distributions build.
# With ccache installed, compiles go through it, keyed on paths below the
# checkout, so that another clone of the same sources (CI's) reuses them.
zv_configure() {
  local dir=$1
  shift
  local type=(-DCMAKE_BUILD_TYPE=Release)
  [[ " $* " == *" -DCMAKE_BUILD_TYPE="* ]] && type=()
  local launcher=()
  if [[ -z ${CMAKE_CXX_COMPILER_LAUNCHER:-} ]] && command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
    # The sanitizer builds carry debug information, for which ccache would also
    # hash the build folder's absolute path: every clone would compile afresh.
    # Without it, an object's debug information names the folder of the clone
    # that compiled it first; the paths inside it are relative all the same.
    export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  fi
  cmake -S . -B "build/$dir" -G Ninja -DZV_WERROR=ON "${type[@]}" "${launcher[@]}" "$@" >/dev/null
}
