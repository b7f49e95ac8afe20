# The one configure step of the project's scripts. Sourced by them.
#   zv_configure DIR [CMAKE_ARGS...]   configures build/DIR with Ninja, warnings as errors
# build/release is a plain Release build (-O3), as users and distributions build.
zv_configure() {
  local dir=$1
  shift
  local type=(-DCMAKE_BUILD_TYPE=Release)
  [[ " $* " == *" -DCMAKE_BUILD_TYPE="* ]] && type=()
  cmake -S . -B "build/$dir" -G Ninja -DZV_WERROR=ON "${type[@]}" "$@" >/dev/null
}
