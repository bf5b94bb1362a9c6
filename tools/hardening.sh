#!/usr/bin/env bash
# Hardening checks, all in one run:
#   asan-cxx  the kernel's C++ tests built with AddressSanitizer + UBSan (ctest)
#   asan-py   the extension module built with ASan + UBSan, its pytest suite
#             run against it (property test with more examples); the same for
#             the driver's table builder and its tests
#   tsan      the threaded kernel's and the engine's tests built with ThreadSanitizer
#   fuzz      the libFuzzer targets, each from its saved corpus: every kernel
#             path against the scalar code, bit for bit (kernel/fuzz), then
#             every engine path (AVX2, threads, skins, stops) against the
#             scalar code on one thread (engine/fuzz), then the same for the
#             preparation's push-off (engine/fuzz/push_off_fuzzer.cpp)
#   leaks     reference counts and memory over 100,000 calls per case
#             (Python 3, and Python 2.7 when build/venv27 exists)
#   nve       a 100,000-step constant-energy run of a small melt
#
# usage: tools/hardening.sh [asan-cxx|asan-py|tsan|fuzz|leaks|nve]...   (default: all)
#
# Installs what it needs (tools/setup-python.sh for compilers, cmake,
# GoogleTest and build/venv3; clang and its runtime libraries from apt),
# runs every requested check even after one fails, prints a summary and
# exits non-zero if any check failed.  Logs: build/hardening/<check>.log.
#
# Environment:
#   FUZZ_SECONDS=60        length of the kernel's fuzz run
#   ENGINE_FUZZ_SECONDS=30 length of the engine's fuzz run
#   PUSH_OFF_FUZZ_SECONDS=20 length of the push-off's fuzz run
#   FUZZ_JOBS=1            parallel fuzzing processes (libFuzzer -fork)
#   FUZZ_MERGE=1           add the new inputs that reach new code to
#                          kernel/fuzz/corpus, engine/fuzz/corpus and
#                          engine/fuzz/push_off_corpus (for
#                          a developer to commit)
#   LEAK_CALLS=100000      calls per leak-check case
#   PROPERTY_EXAMPLES=500  Hypothesis examples per routine under ASan
#   JOBS=$(nproc)          build and ctest parallelism

set -uo pipefail

usage() { sed -n 's/^# usage: /usage: /p' "${BASH_SOURCE[0]}"; }

all_checks=(asan-cxx asan-py tsan fuzz leaks nve)
checks=()
for arg in "$@"; do
    case $arg in
        asan-cxx|asan-py|tsan|fuzz|leaks|nve) checks+=("$arg") ;;
        all) checks+=("${all_checks[@]}") ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
[ ${#checks[@]} -gt 0 ] || checks=("${all_checks[@]}")

script_dir=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
root=$(cd -- "$script_dir/.." && pwd -P)
cd "$root" || exit 1

FUZZ_SECONDS=${FUZZ_SECONDS:-60}
ENGINE_FUZZ_SECONDS=${ENGINE_FUZZ_SECONDS:-30}
PUSH_OFF_FUZZ_SECONDS=${PUSH_OFF_FUZZ_SECONDS:-20}
FUZZ_JOBS=${FUZZ_JOBS:-1}
FUZZ_MERGE=${FUZZ_MERGE:-0}
LEAK_CALLS=${LEAK_CALLS:-100000}
PROPERTY_EXAMPLES=${PROPERTY_EXAMPLES:-500}
JOBS=${JOBS:-$(nproc)}

logs=$root/build/hardening
mkdir -p "$logs"
PY3=$root/build/venv3/bin/python
PY27=$root/build/venv27/bin/python

log() { printf 'hardening: %s\n' "$*"; }

summary=()
failures=0
t_start=$SECONDS

# Runs check function $2 with its output in build/hardening/$1.log; the
# function leaves its one-line figures in `figures`.
run_check() {
    local name=$1 fn=$2 t=$SECONDS status
    figures=
    log "$name: running (log: build/hardening/$name.log)"
    "$fn" >"$logs/$name.log" 2>&1
    status=$?
    if [ "$status" -eq 0 ]; then
        summary+=("$(printf '%-9s ok      %4d s  %s' "$name" $((SECONDS - t)) "$figures")")
    else
        failures=$((failures + 1))
        summary+=("$(printf '%-9s FAILED  %4d s  %s' "$name" $((SECONDS - t)) "$figures")")
        log "$name: FAILED; the end of its log:"
        tail -n 40 "$logs/$name.log" | sed 's/^/    /'
    fi
}

# ------------------------------------------------------------------ set-up

if [ "$(id -u)" -eq 0 ]; then
    SUDO=()
elif command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
else
    SUDO=()
fi

# A clang that links a libFuzzer target with ASan and UBSan.
clang_fuzzer_works() {
    command -v clang++ >/dev/null 2>&1 || return 1
    local dir
    dir=$(mktemp -d)
    printf '%s\n' '#include <cstdint>' '#include <cstddef>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }' \
        >"$dir/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" \
        >/dev/null 2>&1
    local status=$?
    rm -rf -- "$dir"
    return $status
}

ensure_clang() {
    clang_fuzzer_works && return 0
    log "installing clang and its runtime libraries (apt)"
    "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 -q update -qq || return 1
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
        -q install -y -qq --no-install-recommends clang libclang-rt-dev || return 1
    clang_fuzzer_works
}

needs_python=0
for c in "${checks[@]}"; do
    case $c in asan-py|leaks|nve) needs_python=1 ;; esac
done
setup_ok=1
log "set-up: tools/setup-python.sh py3"
if ! tools/setup-python.sh py3 >"$logs/setup.log" 2>&1; then
    setup_ok=0
    tail -n 20 "$logs/setup.log" | sed 's/^/    /'
fi
if [ "$needs_python" = 1 ] && [ "$setup_ok" = 1 ]; then
    # The leak checks and the NVE run use the module as `make` installs it.
    log "set-up: installing the module and the melt driver into build/venv3"
    if ! "$PY3" -m pip install -q --force-reinstall --no-deps . >>"$logs/setup.log" 2>&1; then
        setup_ok=0
        tail -n 20 "$logs/setup.log" | sed 's/^/    /'
    fi
    if [ -x "$PY27" ]; then
        "$PY27" -m pip install -q --no-python-version-warning --force-reinstall --no-deps . \
            >>"$logs/setup.log" 2>&1 || setup_ok=0
    fi
fi
if [ "$setup_ok" = 0 ]; then
    failures=$((failures + 1))
    summary+=("$(printf '%-9s FAILED  (see build/hardening/setup.log)' set-up)")
fi

ubsan_options=UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
asan_options=ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1

# ------------------------------------------------------------------ checks

check_asan_cxx() {
    # Unoptimised: the sanitizers check the same, and the GoogleTest suites
    # build in a third of the time that -O2 takes.
    cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
        -DTESSARADYN_SANITIZE=ON || return 1
    cmake --build build/asan -j "$JOBS" || return 1
    env "$ubsan_options" "$asan_options:detect_leaks=1" \
        ctest --test-dir build/asan --output-on-failure -j "$JOBS" | tee build/asan/ctest.out
    local status=${PIPESTATUS[0]}
    figures=$(grep -E 'tests passed' build/asan/ctest.out | tail -n 1)
    return "$status"
}

check_tsan() {
    # The threaded kernel on every thread count and layout, for a choice of
    # the random recipes (self pairs, NaN, one axis, rows wider than a
    # chunk), a row case, a relaxed melt, and calls from several threads at
    # once.  (A forked child cannot start threads under TSan.)  -O1: TSan
    # slows code tenfold.
    cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTESSARADYN_TSAN=ON || return 1
    cmake --build build/tsan -j "$JOBS" --target kernel_path_tests engine_tests || return 1
    local every=EveryThreadCountGivesTheReferenceBits tsan_tests=ThreadedKernel.CallsFromSeveralThreadsAtOnce*:ThreadedKernel.PoolJobs*
    local recipe
    for recipe in self_and_nonfinite_3d self_and_nonfinite_2d line wide_rows_2d; do
        tsan_tests+=":Recipes/RandomSystems.$every/$recipe"
    done
    tsan_tests+=":Rows/RowCases.$every/two_chunks_self_3d:Recipes/Melts.${every}StepAfterStep/melt_3d"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        build/tsan/kernel/tests/kernel_path_tests \
        --gtest_filter="$tsan_tests" | tee build/tsan/tests.out
    local status=${PIPESTATUS[0]}
    # The engine: every thread count and skin, engines on several threads
    # at once, and the push-off of a small melt on 2 to 4 threads.
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        build/tsan/engine/engine_tests | tee -a build/tsan/tests.out
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    figures=$(grep -E '^\[  PASSED  \]|^\[  FAILED  \]' build/tsan/tests.out | head -n 2 | tr '\n' ' ')
    return "$status"
}

check_asan_py() {
    local flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1"
    rm -rf build/asan-py
    CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="$flags" \
        "$PY3" setup.py -q build_ext -b build/asan-py -t build/asan-py/tmp || return 1
    local so
    # grep reads all of ldd's output: with -q it could stop at the match and
    # ldd, killed by SIGPIPE, would fail the pipeline (pipefail).
    for so in build/asan-py/Tessaradyn.*so build/asan-py/Tessaradyn_threaded.*so; do
        [ -e "$so" ] || { echo "$so was not built"; return 1; }
        ldd "$so" | grep libasan >/dev/null || { echo "$so is not linked with ASan"; return 1; }
    done
    # ASan must be the first library loaded; CPython's own allocations at exit
    # are not freed, so leak detection stays off here (the leak check covers
    # the module); PYTHONMALLOC=malloc lets ASan see every object allocation.
    # Sanitizer reports also go to build/hardening/asan-py.sanitizer.*: an
    # abort ends pytest before it can show what it captured.
    rm -f "$logs"/asan-py.sanitizer.*
    local run=(env "$ubsan_options:log_path=$logs/asan-py.sanitizer.ubsan"
               "$asan_options:detect_leaks=0:log_path=$logs/asan-py.sanitizer.asan"
               "LD_PRELOAD=$(gcc -print-file-name=libasan.so)"
               PYTHONMALLOC=malloc "PYTHONPATH=$root/build/asan-py"
               "TESSARADYN_PROPERTY_EXAMPLES=$PROPERTY_EXAMPLES")
    "${run[@]}" "$PY3" -c 'import sys, Tessaradyn; assert Tessaradyn.__file__.startswith(sys.argv[1]), Tessaradyn.__file__' \
        "$root/build/asan-py/" || return 1
    # The leak tests measure the resident set size, which ASan's quarantine
    # of freed memory inflates; they run on the normal build (leaks).
    "${run[@]}" "$PY3" -m pytest -q -p no:cacheprovider --capture=sys module/tests \
        --ignore=module/tests/test_leaks.py | tee build/asan-py/pytest.out
    local status=${PIPESTATUS[0]}
    # The driver's cell-grid table builder (built above beside the module).
    "${run[@]}" "$PY3" -m pytest -q -p no:cacheprovider --capture=sys \
        driver/tests/test_tables.py | tee build/asan-py/pytest-tables.out
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    local report
    for report in "$logs"/asan-py.sanitizer.*; do
        [ -e "$report" ] || continue
        status=1
        echo "== $report"
        head -n 60 "$report"
    done
    figures="$(tail -n 1 build/asan-py/pytest.out | tr -d '=' | sed 's/^ *//') (Hypothesis: $PROPERTY_EXAMPLES examples per routine); tables: $(tail -n 1 build/asan-py/pytest-tables.out | tr -d '=' | sed 's/^ *//')"
    return "$status"
}

# Builds and runs one libFuzzer target: fuzz_target NAME SOURCE BUILD CORPUS
# SECONDS PATHS_TAG.  Appends its figures to `figures`.
fuzz_target() {
    local name=$1 source=$2 build=$3 corpus=$4 seconds=$5 tag=$6
    cmake -S "$source" -B "$build" -DCMAKE_CXX_COMPILER=clang++ || return 1
    cmake --build "$build" -j "$JOBS" || return 1
    local fuzzer=$build/$name
    # The arithmetic must stay unfused under clang as well.
    local fused
    fused=$(objdump -d --no-show-raw-insn "$fuzzer" | grep -cE '\svfn?m(add|sub)') || true
    if [ "${fused:-0}" -ne 0 ]; then
        echo "the $name build contains $fused fused multiply-add instructions"
        figures="$figures${figures:+; }$name: fused multiply-adds in the build"
        return 1
    fi
    rm -rf "$build/new" "$build/artifacts"
    mkdir -p "$build/new" "$build/artifacts"
    local extra=()
    [ "$FUZZ_JOBS" -gt 1 ] && extra=(-fork="$FUZZ_JOBS")
    # New inputs go into $build/new; the saved corpus is only read.
    "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/" "${extra[@]}" \
        "$build/new" "$corpus" 2>&1 | tee "$build/run.out" | grep -v -E '^#[0-9]+'
    local status=${PIPESTATUS[0]}
    local units paths crashes saved new
    units=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$build/run.out" | grep -oE '[0-9]+$' | tail -n 1)
    [ -n "$units" ] || units=$(grep -oE '^#[0-9]+' "$build/run.out" | tail -n 1 | tr -d '#')
    paths=$(grep -oE "$tag.*" "$build/run.out" | head -n 1 | cut -d: -f2 | cut -d';' -f1)
    crashes=$(find "$build/artifacts" -type f | wc -l)
    saved=$(find "$corpus" -type f | wc -l)
    new=$(find "$build/new" -type f | wc -l)
    figures="$figures${figures:+; }$name: ${units:-?} inputs in ${seconds} s, paths:${paths:- ?}; ${crashes} crashes; corpus ${saved} saved + ${new} new"
    case $paths in
        *avx2*) ;;
        *) figures="$figures; WARNING: this processor has no AVX2, that path was not compared" ;;
    esac
    if [ "$status" -eq 0 ] && [ "$FUZZ_MERGE" = 1 ] && [ "$new" -gt 0 ]; then
        "$fuzzer" -merge=1 "$corpus" "$build/new" || return 1
        figures="$figures; merged: corpus now $(find "$corpus" -type f | wc -l)"
    fi
    [ "$crashes" -eq 0 ] || status=1
    return "$status"
}

check_fuzz() {
    ensure_clang || { echo "no clang with libFuzzer"; return 1; }
    local status=0
    fuzz_target kernel_fuzzer kernel/fuzz build/fuzz kernel/fuzz/corpus "$FUZZ_SECONDS" \
        'comparing with the reference:' || status=1
    fuzz_target engine_fuzzer engine/fuzz build/fuzz-engine engine/fuzz/corpus \
        "$ENGINE_FUZZ_SECONDS" 'comparing with the scalar code on one thread:' || status=1
    fuzz_target push_off_fuzzer engine/fuzz build/fuzz-engine engine/fuzz/push_off_corpus \
        "$PUSH_OFF_FUZZ_SECONDS" 'its scalar code on one thread:' || status=1
    return "$status"
}

check_leaks() {
    local status=0 out
    "$PY3" module/tests/test_leaks.py --calls "$LEAK_CALLS" | tee build/hardening/leaks-py3.out
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    out="py3: $(tail -n 1 build/hardening/leaks-py3.out | sed 's/^leak check: //')"
    if [ -x "$PY27" ]; then
        "$PY27" module/tests/test_leaks.py --calls "$LEAK_CALLS" | tee build/hardening/leaks-py27.out
        [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
        out="$out; py2.7: $(tail -n 1 build/hardening/leaks-py27.out | sed 's/^leak check: //')"
    else
        out="$out; py2.7: no build/venv27, skipped"
    fi
    figures=$out
    return "$status"
}

check_nve() {
    "$PY3" tools/long_nve.py | tee build/hardening/nve.out
    local status=${PIPESTATUS[0]}
    figures=$(tail -n 1 build/hardening/nve.out | sed 's/^long NVE run: //')
    return "$status"
}

# The fuzz runs take one core for FUZZ_SECONDS + ENGINE_FUZZ_SECONDS +
# PUSH_OFF_FUZZ_SECONDS (the
# engine's fuzzer runs up to 3 threads, in short bursts); the leak checks and the NVE
# run, one core each, go on beside it.  The builds (asan-cxx, asan-py) use
# every core and run first, on their own.
fuzz_pid=
for c in "${checks[@]}"; do
    if [ "$setup_ok" = 0 ] && [ "$c" != fuzz ] && [ "$c" != asan-cxx ]; then
        failures=$((failures + 1))
        summary+=("$(printf '%-9s FAILED  set-up failed' "$c")")
        continue
    fi
    if [ "$c" = fuzz ]; then
        ( run_check fuzz check_fuzz
          printf '%s\n' "${summary[-1]}" >"$logs/fuzz.summary"
          [ "$failures" -eq 0 ] ) &
        fuzz_pid=$!
        continue
    fi
    run_check "$c" "check_${c//-/_}"
done
if [ -n "$fuzz_pid" ]; then
    wait "$fuzz_pid" || failures=$((failures + 1))
    summary+=("$(cat "$logs/fuzz.summary" 2>/dev/null || echo 'fuzz      FAILED  (no summary)')")
fi

echo
log "summary ($((SECONDS - t_start)) s):"
for line in "${summary[@]}"; do
    printf '  %s\n' "$line"
done
checks_run=${#summary[@]}
if [ "$failures" -gt 0 ]; then
    log "$failures check(s) FAILED"
    printf 'hardening: %d passed, %d failed\n' $((checks_run - failures)) "$failures"
    exit 1
fi
log "all checks passed"
printf 'hardening: %d passed, 0 failed\n' "$checks_run"
