#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds imgstrip and runs every test, in stages that can be run by name:
#
#   scripts/test.sh [--no-install] [STAGE]...   the stages named, or all of them
#   scripts/test.sh --list                      the stages, one a line
#
# Run as root, it first installs the packages the tests use that are missing
# (scripts/install-packages.sh, which says what it installs before it does);
# --no-install or IMGSTRIP_INSTALL=no declines that. A stage whose tools are
# missing is skipped and says why; in CI (CI=true) that is a failure instead.
# A stage that needs another's build builds it itself; one whose build failed
# earlier in the run is skipped.
#
# The verdict lists each stage with its time and outcome, and under it each
# test case skipped, with the reason it gave; its last line counts the test
# cases of the whole run, as CTest and the test programs
# report them in their JUnit files; a stage that runs no test program counts
# as one case itself. The bench stage is a report, never a pass or a failure
# of its targets: it fails only when the benchmark cannot run to its end.
# The exit status is 1 when a stage failed.
#
# BUILD_ROOT (default: build) is where the build trees go, one per preset.
# FUZZ_SECONDS (default: 60) is how long each fuzz target runs.
set -euo pipefail
cd "$(dirname "$0")/.."

# The stages, in the order of a full run: name and what it does.
stages=(
    "release         the release preset: the program alone, which converts the sample"
    "dev             the dev build's tests: unit, seam and black-box tests, the round trip, the fuzz corpora, the recipes of examples/, the document links, the licence lines"
    "debug           the same tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    "windows         the win32 build and its tests: its import table and version resource, the zip, its unit tests, black-box cases and batch recipe under wine"
    "cross           the Linux builds for the other machines of cmake/linux-targets, their black-box cases (under qemu-user where needed), the 3 GiB input on the 32-bit ones"
    "slow            the 3 GiB input through the dev build"
    "package         cmake --install, the manual page, the Debian package and lintian (ctest -L package); as root the package installed, run and removed"
    "release-script  the release script's own test, in a scratch repository"
    "reproducible    the release artefacts built twice and compared"
    "bench           the benchmark's quick run, a report of its targets"
    "fuzz            each libFuzzer target for FUZZ_SECONDS"
    "analysis        clang-tidy and cppcheck over src/"
)
usage() {
    echo "usage: scripts/test.sh [--no-install] [STAGE]...   (all stages when none is named)"
    echo "       scripts/test.sh --list"
    echo "stages:"
    printf '  %s\n' "${stages[@]}"
}
all=()
for line in "${stages[@]}"; do all+=("${line%% *}"); done
install=${IMGSTRIP_INSTALL:-yes} chosen=()
for arg in "$@"; do
    case $arg in
        --list) printf '%s\n' "${stages[@]}"; exit 0 ;;
        --no-install) install=no ;;
        -h|--help) usage; exit 0 ;;
        *) [[ " ${all[*]} " == *" $arg "* ]] || { echo "scripts/test.sh: no stage $arg" >&2; usage >&2; exit 2; }
           chosen+=("$arg") ;;
    esac
done
[ ${#chosen[@]} != 0 ] || chosen=("${all[@]}")

# ---- The packages the tests use (scripts/packages)
# As root, installed unless declined. Otherwise, or when declined, the
# compiler, CMake, make and GoogleTest must be there: without them the
# script names what is missing and how to install it, and stops.
if [ "$(id -u)" = 0 ] && [ "$install" != no ] && command -v apt-get >/dev/null; then
    scripts/install-packages.sh || { echo "packages: the installation failed"; exit 1; }
else
    [ "$(id -u)" != 0 ] || echo "packages: not installing (--no-install or IMGSTRIP_INSTALL=no)"
    lacking=()
    command -v c++ >/dev/null || command -v g++ >/dev/null || lacking+=("a C++ compiler")
    command -v cmake >/dev/null || lacking+=(CMake)
    command -v make >/dev/null || lacking+=(make)
    if [ ${#lacking[@]} = 0 ] &&
       ! echo '#include <gtest/gtest.h>' | "$(command -v c++ || command -v g++)" -std=c++20 -fsyntax-only -x c++ - 2>/dev/null; then
        lacking+=(GoogleTest)
    fi
    status=0
    scripts/install-packages.sh --print || status=$?
    if [ ${#lacking[@]} != 0 ]; then
        echo "The tests need $(IFS=,; echo "${lacking[*]}" | sed 's/,/, /g'), which this machine lacks."
        exit 1
    fi
    [ $status = 0 ] || echo "packages: the stages that need the missing ones are skipped"
fi

root=${BUILD_ROOT:-build}
mkdir -p "$root"
root=$(cd "$root" && pwd)  # absolute: cppcheck misreads a compile database given by a relative path
jobs=$(nproc 2>/dev/null || echo 2)
# What the stages leave for the verdict: STAGE.skipped (why the stage or a
# part of it was skipped), STAGE.failed (why it failed), STAGE.report (the
# report that a stage gives instead of passing), STAGE.*.xml (the JUnit
# reports of its tests), and a mark for each build made or failed in this run.
notes=$root/stages
rm -rf "$notes"
mkdir "$notes"

# In CI a missing GoogleTest fails the configure step, and a test whose tool
# is missing fails instead of skipping; elsewhere the build goes on without
# the tests, saying so in one line.
require_tests=()
[ "${CI:-}" != true ] || require_tests=(-DIMGSTRIP_REQUIRE_TESTS=ON)

# fail MESSAGE: ends the stage as failed, MESSAGE kept for the verdict.
fail() {
    echo "$stage: $*"
    echo "$*" >"$notes/$stage.failed"
    exit 1
}
# skip [--go-on] REASON: skips the stage here, or with --go-on only the part
# at hand; in CI either fails the stage instead.
skip() {
    local go_on=
    [ "$1" != --go-on ] || { go_on=yes; shift; }
    [ "${CI:-}" != true ] || fail "$* (in CI nothing may be skipped)"
    echo "SKIP: $stage: $*"
    echo "$*" >>"$notes/$stage.skipped"
    [ -n "$go_on" ] || exit 77
}
# build PRESET [DIR [CMAKE_OPTION...]]: PRESET configured and built in DIR
# (default $root/PRESET), once in a run. A build that failed earlier in the
# run skips the stage that needs it.
build() {
    local preset=$1 dir=${2:-$root/$1}
    shift $(($# < 2 ? $# : 2))
    local mark=$notes/built.${dir##*/} output
    if [ -e "$mark.failed" ]; then
        echo "the $preset build failed earlier in this run" >>"$notes/$stage.skipped"
        exit 77
    fi
    [ ! -e "$mark" ] || return 0
    echo "== $preset build, in $dir"
    if ! output=$(cmake --preset "$preset" -B "$dir" "$@" 2>&1); then
        echo "$output"
        touch "$mark.failed"
        fail "the $preset build does not configure"
    fi
    grep -F GoogleTest <<<"$output" || true
    cmake --build "$dir" -j "$jobs" || { touch "$mark.failed"; fail "the $preset build failed"; }
    touch "$mark"
}
# tests DIR [CTEST_OPTION...]: ctest in DIR, its JUnit report kept for the
# verdict; CTest lists the tests that did not run at its end.
tests() {
    local dir=$1
    shift
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error \
        --output-junit "$notes/$stage.${dir##*/}.xml" "$@"
}
# cases FILE...: the test cases that JUnit reports (CTest's or GoogleTest's)
# count, summed over their test suites, as "TESTS FAILED SKIPPED".
cases() {
    cat "$@" | tr -s '\n\t' '  ' | grep -o '<testsuite [^>]*>' | tr ' ' '\n' |
        sed -n 's/^\(tests\|failures\|errors\|skipped\)="\([0-9]*\)"$/\1 \2/p' |
        { local name count tests=0 failed=0 skipped=0
          while read -r name count; do
              case $name in tests) tests=$((tests + count)) ;; skipped) skipped=$((skipped + count)) ;;
                            *) failed=$((failed + count)) ;; esac
          done
          echo "$tests $failed $skipped"; }
}

# skipped_cases FILE...: each test case that JUnit reports skipped, one a
# line, with its reason: GoogleTest's skip message (in its own report, or in
# the output of a CTest test that runs one GoogleTest case), or for a CTest
# test the first line of its output that says SKIP (the scripts' own
# reason), else CTest's message.
skipped_cases() {
    awk 'function attr(line, name,   m) {
             if (!match(line, name "=\"[^\"]*\"")) return ""
             m = substr(line, RSTART + length(name) + 2, RLENGTH - length(name) - 3)
             gsub(/&#x0A;/, " ", m); gsub(/&lt;/, "<", m); gsub(/&gt;/, ">", m); gsub(/&quot;/, "\"", m); gsub(/&apos;/, "\047", m); gsub(/&amp;/, "\\&", m)
             return m
         }
         function report() { if (skipped) print name ": " (said != "" ? said : reason); skipped = 0 }
         /<testcase / { report(); name = attr($0, "name"); class = attr($0, "classname")
                        if (class != "" && class != name) name = class "." name
                        said = ""; after_gtest = 0 }
         /<skipped/ { skipped = 1; reason = attr($0, "message") }
         # GoogleTest under CTest: the line after "FILE:LINE: Skipped".
         skipped && after_gtest { said = $0; after_gtest = 0; next }
         skipped && said == "" && /: Skipped$/ { after_gtest = 1; next }
         skipped && said == "" && /SKIP/ && !/<skipped/ && !/\[  SKIPPED \]/ {
             said = $0; sub(/.*<system-out>/, "", said); sub(/^[[:space:]]+/, "", said) }
         /<\/testcase>/ { report() }
         END { report() }' "$@"
}

# ---- The stages

# The README's first command: the release preset builds the program alone,
# with no test, and converts the sample.
stage_release() {
    build release
    [ "$(ctest --test-dir "$root/release" -N | sed -n 's/^Total Tests: //p')" = 0 ] || fail "the release preset builds tests"
    "$root/release/imgstrip" examples/sample.wbmp "$root/release/sample.scrn" >/dev/null &&
        tail -c +3 examples/sample.wbmp | cmp -s - "$root/release/sample.scrn" || fail "the sample does not convert"
}

stage_dev() {
    build dev "" "${require_tests[@]}"
    tests "$root/dev" -LE 'slow|package' || fail "tests failed"
}

stage_debug() {
    build debug "" "${require_tests[@]}"
    tests "$root/debug" -LE 'slow|package' || fail "tests failed"
}

# The win32 preset cross-built, and every test of its tree
# (tests/win32/CMakeLists.txt): the import table, the version resource and
# the zip; under wine, in the tree's own wine prefix (build/win32/wine), the
# unit tests, the black-box cases against imgstrip.exe and the README's
# batch recipe. The prefix is made afresh for each run of the stage.
stage_windows() {
    command -v i686-w64-mingw32-g++ >/dev/null && command -v wine >/dev/null ||
        skip "needs i686-w64-mingw32-g++ and wine"
    local win=$root/win32
    build win32 "$win" "${require_tests[@]}"
    tests/win32/wine.sh --stop "$win/wine"
    rm -rf "$win/wine"
    # Run with a home of their own, which they must leave without a wine
    # prefix: every wine program goes to the build's.
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    HOME=$scratch tests "$win" || fail "tests of the win32 build failed"
    [ ! -e "$scratch/.wine" ] || fail "a test of the win32 build made a wine prefix in its home, not in $win/wine"
}

# The Linux builds for the other machines of cmake/linux-targets (presets
# linux-ARCH) cross-built with Debian's cross compilers, each checked to be
# a static program of its machine; then the black-box cases (the dev
# build's driver, the foreign program) against each, natively or under its
# qemu-user runner. A case that qemu-user cannot serve is skipped and says
# why. The 3 GiB input runs against the 32-bit programs, whose file offsets
# are 32 bits unless the build asks otherwise.
stage_cross() {
    local targets=() lacking=() target arch triplet bits machine runner
    mapfile -t targets < <(scripts/linux-targets.sh arch triplet bits machine runner)
    [ ${#targets[@]} != 0 ] || fail "cmake/linux-targets names no machine"
    for target in "${targets[@]}"; do
        read -r arch triplet bits machine runner <<<"$target"
        command -v "$triplet-g++" >/dev/null || lacking+=("$triplet-g++")
        [ "$runner" = - ] || command -v "$runner" >/dev/null || lacking+=("$runner")
    done
    [ ${#lacking[@]} = 0 ] || skip "needs ${lacking[*]}"
    build dev "" "${require_tests[@]}"
    local blackbox=$root/dev/tests/blackbox_tests
    [ -x "$blackbox" ] || fail "no $blackbox"
    for target in "${targets[@]}"; do
        read -r arch triplet bits machine runner <<<"$target"
        local dir=$root/linux-$arch
        build "linux-$arch" "$dir"
        local program=$dir/imgstrip
        readelf -h "$program" | grep -q "Machine:[[:space:]]*${machine//_/ }\$" || fail "$program is not for $machine"
        ! readelf -l "$program" | grep -q INTERP || fail "$program is not static"
        [ "$(readelf -h "$program" | sed -n 's/^ *Class: *ELF//p')" = "$bits" ] || fail "$program is not a $bits-bit program"

        local runner_options=() status=0
        [ "$runner" = - ] || runner_options=(--runner "$runner")
        echo "== black-box cases against the $arch program${runner_options[1]:+ under ${runner_options[1]}}"
        "$blackbox" --program "$program" "${runner_options[@]}" --gtest_output="xml:$notes/$stage.$arch.xml" \
            >"$dir/blackbox.log" 2>&1 || status=$?
        # GoogleTest's own summary: the counts, and the cases skipped or failed.
        sed -n '/^\[==========\] .* ran\./,$p' "$dir/blackbox.log"
        [ $status = 0 ] || fail "black-box cases against the $arch program failed (the cases' output: $dir/blackbox.log)"
        if [ "$bits" = 32 ]; then
            status=0
            bash tests/large_input_test.sh "$program" "$dir" "${runner#-}" || status=$?
            [ $status != 77 ] || skip --go-on "the 3 GiB input against the $arch program (too little disk)"
            [ $status = 0 ] || [ $status = 77 ] || fail "the 3 GiB input against the $arch program"
        fi
    done
}

# A 3 GiB input converted in full by the optimised build; skipped, visibly,
# without 3.3 GiB free.
stage_slow() {
    build dev "" "${require_tests[@]}"
    tests "$root/dev" -L slow || fail "the slow test failed"
}

# The dev build's install and package tests (ctest -L package), and as
# root the package installed, run and removed.
stage_package() {
    build dev "" "${require_tests[@]}"
    tests "$root/dev" -L package || fail "the package tests failed"
    if [ "$(id -u)" != 0 ]; then
        skip --go-on "installing the Debian package (needs root)"
        return 0
    fi
    if dpkg -s imgstrip >/dev/null 2>&1 && [ "${CI:-}" != true ]; then
        skip --go-on "installing the Debian package (imgstrip is installed already; left alone)"
        return 0
    fi
    # scratch is not local: the EXIT trap, run when the stage ends, needs it
    scratch=$(mktemp -d)
    trap 'dpkg -r imgstrip >/dev/null 2>&1; rm -rf "$scratch"' EXIT
    cpack --config "$root/dev/CPackConfig.cmake" -G DEB -B "$scratch" >/dev/null
    echo "== the Debian package installed, run and removed"
    dpkg -i "$scratch"/imgstrip_*.deb >/dev/null
    [ -f /usr/share/man/man1/imgstrip.1.gz ] || fail "the package holds no manual page"
    local out
    out=$(/usr/bin/imgstrip examples/sample.wbmp "$scratch/sample.scrn"; echo "/$?")
    [ "$out" = $'Done...\r\n/0' ] && tail -c +3 examples/sample.wbmp | cmp -s - "$scratch/sample.scrn" ||
        fail "/usr/bin/imgstrip on the sample: $(printf %q "$out")"
    dpkg -r imgstrip >/dev/null
    [ ! -e /usr/bin/imgstrip ] && [ ! -e /usr/share/man/man1/imgstrip.1.gz ] || fail "dpkg -r left files behind"
    ! dpkg -s imgstrip >/dev/null 2>&1 || fail "dpkg -r left the package installed"
}

# tests/release_test.sh, in a scratch repository of this work tree's files:
# what the release script refuses, what it leaves alone, where relative
# paths lead, the version each commit and tag releases as, written the same
# in every name, field and document, and two releases kept side by side in
# one folder (the Windows artefacts and the other machines' left out here;
# reproducible builds them).
stage_release-script() {
    git rev-parse --verify -q HEAD >/dev/null 2>&1 && command -v dpkg-deb >/dev/null ||
        skip "needs a git checkout and dpkg"
    tests/release_test.sh --without-windows --without-cross || fail "failed"
}

# The release artefacts built twice and compared (tests/reproducible_test.sh);
# without the Windows toolchain or the cross compilers their artefacts are
# left out, visibly.
stage_reproducible() {
    git rev-parse --verify -q HEAD >/dev/null 2>&1 || skip "not a git checkout"
    local options=()
    if ! command -v i686-w64-mingw32-g++ >/dev/null || ! command -v zip >/dev/null; then
        skip --go-on "the Windows release artefacts (needs i686-w64-mingw32-g++ and zip)"
        options=(--without-windows)
    fi
    local triplet lacking=()
    for triplet in $(scripts/linux-targets.sh triplet); do
        command -v "$triplet-g++" >/dev/null || lacking+=("$triplet-g++")
    done
    if [ ${#lacking[@]} != 0 ]; then
        skip --go-on "the release artefacts for the other Linux machines (needs ${lacking[*]})"
        options+=(--without-cross)
    fi
    tests/reproducible_test.sh "$root/reproduce" "${options[@]}" || fail "the release artefacts differ or are wrong (see above)"
}

# The benchmark's quick run: the script keeps working and the tools agree on
# the bytes, or the stage fails. Its targets' verdicts are a report, not a
# check: a quick run on a shared machine is too noisy to judge a time by.
stage_bench() {
    build dev "" "${require_tests[@]}"
    local status=0
    bench/run.sh --quick --program "$root/dev/imgstrip" | tee "$root/bench.log" || status=$?
    [ $status != 77 ] || skip "a tool the benchmark needs is missing"
    [ $status = 0 ] || fail "bench/run.sh --quick failed ($status)"
    grep '^- (' "$root/bench.log" | sed 's/^- //' >"$notes/$stage.report"
}

# Each libFuzzer target runs for FUZZ_SECONDS (default 60), both at once, on
# a scratch copy of its corpus; a failing input fails the stage and is kept
# in $root/fuzz/artifacts.
stage_fuzz() {
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$scratch/probe.cpp"
    command -v clang++ >/dev/null && clang++ -fsanitize=fuzzer "$scratch/probe.cpp" -o "$scratch/probe" 2>/dev/null ||
        skip "needs clang++ with libFuzzer"
    local fuzz=$root/fuzz seconds=${FUZZ_SECONDS:-60}
    build fuzz "$fuzz"
    echo "== fuzzing for ${seconds} s per target, in $fuzz"
    rm -rf "$fuzz/artifacts"
    mkdir -p "$fuzz/artifacts"
    local targets=(command_line conversion) pids=() target i failed= input
    for target in "${targets[@]}"; do
        cp -r "fuzz/corpus/$target" "$scratch/$target"
        "$fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=512 \
            -print_final_stats=1 -artifact_prefix="$fuzz/artifacts/$target-" "$scratch/$target" \
            >"$scratch/$target.log" 2>&1 &
        pids+=($!)
    done
    for i in "${!targets[@]}"; do
        target=${targets[$i]}
        if wait "${pids[$i]}"; then
            echo "${target}_fuzz: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$scratch/$target.log" | tr -s ' \t' ' ')"
        else
            tail -n 30 "$scratch/$target.log"
            failed+=" ${target}_fuzz"
        fi
    done
    if [ -n "$failed" ]; then
        for input in "$fuzz"/artifacts/*; do
            [ -f "$input" ] && { echo "$input:"; od -An -c "$input" | head -n 20; }
        done
        fail "failing inputs from$failed, kept in $fuzz/artifacts (once fixed, add them to fuzz/corpus/)"
    fi
}

# clang-tidy (.clang-tidy) and cppcheck over src/: the POSIX files through
# the dev build's compile commands, the Windows files through a configured
# win32 tree. Any finding fails; a missing tool skips its part.
stage_analysis() {
    local posix_sources win32_sources win32=$root/win32-analysis have_win32=
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    # The files of src/ that each build compiles, as its compile commands name them.
    sources_of() {
        sed -n 's/^ *"file": *"\(.*\)",\{0,1\}$/\1/p' "$1/compile_commands.json" | sed -n "s#^$PWD/src/#src/#p" | sort -u
    }
    cmake --preset dev -B "$root/dev" "${require_tests[@]}" >/dev/null
    posix_sources=$(sources_of "$root/dev")
    if ! command -v i686-w64-mingw32-g++ >/dev/null; then
        skip --go-on "static analysis of the Windows files (i686-w64-mingw32-g++ is missing)"
    else
        cmake --preset win32 -B "$win32" >/dev/null
        have_win32=yes
        win32_sources=$(sources_of "$win32")
    fi

    if ! command -v clang-tidy >/dev/null; then
        skip --go-on "clang-tidy (missing)"
    else
        echo "== clang-tidy over src/"
        # 2 files per process, $jobs processes at once; any finding is an error.
        xargs -P "$jobs" -n 2 clang-tidy -p "$root/dev" --quiet <<<"$posix_sources" 2>&1 |
            grep -v ' warnings\? generated\.$' >"$scratch/tidy.log" || true
        if [ -n "$have_win32" ]; then
            # clang finds the mingw C++ headers only when told: the cross
            # compiler's own C++ and Windows directories, after clang's.
            local tidy_win32=(--extra-arg=--target=i686-w64-mingw32 --extra-arg=-nostdinc
                              "--extra-arg=-isystem$(clang++ -print-resource-dir)/include") dir
            for dir in $(i686-w64-mingw32-g++ -E -x c++ -v /dev/null 2>&1 |
                         sed -n '/<\.\.\.> search starts/,/End of/s/^ \(.*\(c++\|mingw32\/include\).*\)$/\1/p'); do
                tidy_win32+=("--extra-arg=-isystem$dir")
            done
            xargs -P "$jobs" -n 2 clang-tidy -p "$win32" --quiet "${tidy_win32[@]}" <<<"$win32_sources" 2>&1 |
                grep -v ' warnings\? generated\.$' >>"$scratch/tidy.log" || true
        fi
        if [ -s "$scratch/tidy.log" ]; then
            cat "$scratch/tidy.log"
            fail "clang-tidy has findings"
        fi
        echo "clang-tidy: clean"
    fi

    if ! command -v cppcheck >/dev/null; then
        skip --go-on "cppcheck (missing)"
    else
        echo "== cppcheck over src/"
        local checks=(--enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr --quiet
                      --std=c++20 "--file-filter=$PWD/src/*")
        cppcheck "${checks[@]}" --project="$root/dev/compile_commands.json" || fail "cppcheck has findings (POSIX)"
        if [ -n "$have_win32" ]; then
            # The cross build passes its include path in a response file, which cppcheck does not read.
            cppcheck "${checks[@]}" --project="$win32/compile_commands.json" --platform=win32A -Isrc ||
                fail "cppcheck has findings (Windows)"
        fi
        echo "cppcheck: clean"
    fi
}

# ---- The run: each stage in a shell of its own, so that one that fails
# ends there and the next one starts; then the verdict.
results=()
for stage in "${chosen[@]}"; do
    echo
    echo "=== $stage"
    start=$SECONDS
    set +e
    (set -e; "stage_$stage")
    status=$?
    set -e
    time=$(printf '%dm%02ds' $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)))
    results+=("$stage $status $time")
    echo "=== $stage: $( ((status == 0)) && echo done || { ((status == 77)) && echo skipped || echo FAILED; }) in $time"
done

echo
echo "=== verdict"
total=0 failed=0 skipped=0 stages_failed=0
for result in "${results[@]}"; do
    read -r stage status time <<<"$result"
    reasons=
    [ ! -f "$notes/$stage.skipped" ] || reasons=$(paste -s -d ';' "$notes/$stage.skipped" | sed 's/;/; /g')
    reports=("$notes/$stage".*.xml) line=passed
    if [ -f "${reports[0]}" ]; then
        read -r n f k < <(cases "${reports[@]}")
        line+=", $n test case$( ((n == 1)) || echo s)$( ((k == 0)) || echo " ($k skipped)")"
    else
        n=1 f=0 k=0  # no test program: the stage is one case itself
    fi
    case $status in
        0) if [ -f "$notes/$stage.report" ]; then
               line="a report, not a check:" n=0
           else
               line+="${reasons:+; skipped: $reasons}"
           fi ;;
        77) line="skipped: $reasons" n=1 k=1 ;;
        *) stages_failed=$((stages_failed + 1))
           ((f > 0)) || f=1  # a failure outside the test cases (a build, a check of the stage's own)
           line="FAILED: $(cat "$notes/$stage.failed" 2>/dev/null || echo "see above")" ;;
    esac
    total=$((total + n)) failed=$((failed + f)) skipped=$((skipped + k))
    printf '  %-15s %7s  %s\n' "$stage" "$time" "$line"
    # The skipped test cases, each with its reason.
    if [ -f "${reports[0]}" ] && [ "$status" = 0 ] && ((k > 0)); then
        skipped_cases "${reports[@]}" | sed 's/^/                             skipped /'
    fi
    [ ! -f "$notes/$stage.report" ] || [ "$status" != 0 ] || sed 's/^/                             /' "$notes/$stage.report"
done
echo "test cases: $((total - failed - skipped)) passed, $failed failed, $skipped skipped, of $total ($stages_failed of ${#results[@]} stages failed)"
[ $stages_failed = 0 ]
