#!/usr/bin/env bash
# Times the file-list build against md5sum over the same tree.
#   bench/file-list.sh [--mixed] [TREE] [RUNS]
# Makes the fixture tree once (about 20,000 files, 1.5 GiB; kept for later runs;
# with --mixed a release as most are: 8,000 small files and four of 64 MiB),
# warms the page cache, then prints the medians of RUNS runs each of
#   (a) a full build of the list, on each digest path the processor runs and on the
#   one it chooses, (b) find | xargs md5sum, (c) a rebuild after one 1 MiB file
#   changed, and the ratios a/b and c/a.
# ZV_BENCH_BIN names an already built zv_bench_file_list to use instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."
generate=generate
default_tree=/tmp/zv-bench-tree
target=0.2
if [[ ${1:-} == --mixed ]]; then
  # On two cores the limit is about 0.27: the large files at one stream's speed
  # each, the small ones in full lanes, both cores busy to the end.
  generate=generate-mixed
  default_tree=/tmp/zv-bench-mixed-tree
  target=0.30
  shift
fi
tree=${1:-$default_tree}
runs=${2:-5}

source scripts/packages.sh
zv_install_missing "${ZV_BUILD_PACKAGES[@]}"
bin=${ZV_BENCH_BIN:-build/bench/bench/zv_bench_file_list}
if [[ -z ${ZV_BENCH_BIN:-} ]]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF >/dev/null
  cmake --build build/bench --target zv_bench_file_list >/dev/null
fi

[[ -d "$tree" ]] || "$bin" "$generate" "$tree"
find "$tree" -type f -print0 | xargs -0 cat >/dev/null  # page cache

median() { sort -n | awk '{v[NR]=$1} END {printf "%.4f", NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
# Wall and processor seconds of each md5sum run: on a busy machine the processor
# time still compares the work done.
md5sum_runs=()
md5sum_cpu_runs=()
for ((i = 0; i < runs; i++)); do
  read -r wall cpu < <( (cd "$tree" && /usr/bin/time -f '%e %U %S' \
    bash -c 'find . -type f -print0 | xargs -0 md5sum >/dev/null') 2>&1 >/dev/null |
    awk '{print $1, $2 + $3}')
  md5sum_runs+=("$wall")
  md5sum_cpu_runs+=("$cpu")
done
md5sum_s=$(printf '%s\n' "${md5sum_runs[@]}" | median)
md5sum_cpu_s=$(printf '%s\n' "${md5sum_cpu_runs[@]}" | median)

results=$("$bin" measure "$tree" "$runs")
value() { awk -v k="$1" '$1 == k {print $2}' <<<"$results"; }
full=$(value full_build_s)
rebuild=$(value rebuild_one_change_s)

echo "tree:                      $tree ($(value files) files, $(du -sh "$tree" | cut -f1))"
echo "processors:                $(nproc)"
for path in single avx2 avx512; do
  seconds=$(value "full_build_${path}_s")
  [[ -n $seconds ]] || continue
  awk -v p="$path" -v a="$seconds" -v b="$md5sum_s" -v ac="$(value "full_build_${path}_cpu_s")" \
    -v bc="$md5sum_cpu_s" 'BEGIN {printf "(a) full build, %-7s   %s s, a / b = %.3f; processor time %s s, %.3f of md5sum'"'"'s\n", p ":", a, a / b, ac, ac / bc}'
done
echo "(a) full build:            ${full} s (median of $runs, path $(value chosen_path))"
echo "(b) find | xargs md5sum:   ${md5sum_s} s (median of $runs; processor time ${md5sum_cpu_s} s)"
echo "(c) rebuild, one change:   ${rebuild} s (median of $runs, $(value cached_digests) digests cached)"
awk -v a="$full" -v b="$md5sum_s" -v c="$rebuild" -v t="$target" \
  'BEGIN {printf "a / b = %.3f (target <= %s)\nc / a = %.4f (target <= 0.05)\n", a / b, t, c / a}'
