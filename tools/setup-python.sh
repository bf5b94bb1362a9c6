#!/usr/bin/env bash
# Set up everything the Python tests and builds need:
#   - system packages (compiler, cmake, GoogleTest, Google Benchmark, valgrind)
#   - build/venv3   Python 3 (the `python3` on PATH) with current numpy 2.x
#   - build/venv27  Python 2.7 (/usr/bin/python2.7, a UCS4 "cp27mu" build)
#
# usage: tools/setup-python.sh [py3|py27|all|melt]      (default: all)
#
# melt: only what running the melt driver needs (a compiler, build/venv3
# with the run-time packages of requirements-melt.txt); no test tools.  A
# build/venv3 already set up for the tests has all of that and is kept.
#
# Safe to re-run: a venv whose stamp matches its requirement list and base
# interpreter is left alone, so a second run takes a few seconds.
#
# Python 2.7 is not in Debian 12.  The interpreter from Debian 11 (bullseye)
# installs beside it: the script adds bullseye (main) as an apt source, on
# the same mirror that the machine's existing Debian sources use, pinned at
# priority 100 so that nothing already installed is ever upgraded from it.
#
# Without CI, a Python 2.7 that cannot be had is a warning and the script
# still exits 0 so the Python 3 leg works; with CI=true it is fatal.
# build/venv27/bin/python (and build/venv3/bin/python) exist only when that
# venv is complete: a venv whose build fails is removed.
#
# Environment:
#   CI=true       make a missing Python 2.7 fatal
#   PYTHON3=...   base Python 3 interpreter (default: python3 on PATH)
#   PYTHON27=...  base Python 2.7 interpreter (default: /usr/bin/python2.7)

set -euo pipefail

usage() { sed -n 's/^# \{0,1\}usage: /usage: /p' "${BASH_SOURCE[0]}"; }

want=${1:-all}
case $want in
    py3|py27|all|melt) ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }

script_dir=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
root=$(cd -- "$script_dir/.." && pwd -P)
build=$root/build
req3=$script_dir/requirements-py3.txt
req_melt=$script_dir/requirements-melt.txt
req27=$script_dir/requirements-py27.txt
mkdir -p "$build"

# Bump to force every venv to be rebuilt when the recipe below changes in a
# way the requirement lists do not show.
recipe=1

case ${CI:-} in
    true|TRUE|True|1|yes) in_ci=1 ;;
    *) in_ci=0 ;;
esac

log()  { printf 'setup-python: %s\n' "$*"; }
warn() { printf 'setup-python: WARNING: %s\n' "$*" >&2; }
die()  { printf 'setup-python: ERROR: %s\n' "$*" >&2; exit 1; }

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

# One run at a time per checkout (make -j, CI and a developer may overlap).
exec 9>"$build/.setup-python.lock"
if ! flock -n 9; then
    log "another setup run holds $build/.setup-python.lock; waiting"
    flock 9
fi

# A venv being built is removed if the script stops before it is complete.
building=
cleanup() { if [ -n "$building" ]; then rm -rf -- "$building"; fi; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

t_start=$SECONDS

want_py3=0; want_py27=0; melt_only=0
case $want in
    py3) want_py3=1 ;;
    melt) want_py3=1; melt_only=1 ;;
    py27) want_py27=1 ;;
    all) want_py3=1; want_py27=1 ;;
esac

# ---------------------------------------------------------------- interpreters

py3_cmd=${PYTHON3:-python3}
command -v "$py3_cmd" >/dev/null 2>&1 || die "no '$py3_cmd' on PATH"
# Resolve shims (pyenv) to the real interpreter so the venv points at it.
PY3=$("$py3_cmd" -c 'import sys; print(sys.executable)') \
    || die "'$py3_cmd' does not run"
"$PY3" -c 'import sys; sys.exit(sys.version_info < (3, 9))' \
    || die "$PY3 is older than Python 3.9"

PY27=${PYTHON27:-/usr/bin/python2.7}

# Prints "ok" when $PY27 is a usable Python 2.7: UCS4 (cp27mu, which the numpy
# wheels need) and with its C headers; otherwise the reason it is not.
py27_status() {
    [ -x "$PY27" ] || { echo "not found"; return; }
    local out
    out=$("$PY27" -c '
import os, sys
from distutils.sysconfig import get_python_inc
if sys.version_info[:2] != (2, 7):
    print("is Python %d.%d, not 2.7" % sys.version_info[:2])
elif sys.maxunicode != 1114111:
    print("is a narrow-unicode (UCS2) build; the numpy cp27mu wheels need UCS4")
elif not os.path.exists(os.path.join(get_python_inc(), "Python.h")):
    print("has no C headers (Python.h)")
else:
    print("ok")
' 2>&1) || out="does not run: $out"
    echo "$out"
}

is_system_python() { case $1 in /usr/bin/*) return 0 ;; *) return 1 ;; esac; }

# ------------------------------------------------------------ system packages

if [ "$(id -u)" -eq 0 ]; then
    SUDO=()
elif command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
else
    SUDO=()
fi

have_pkg() {
    dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^ii'
}

sys_pkgs=(cmake g++ make libgtest-dev libbenchmark-dev valgrind)
if [ "$melt_only" = 1 ]; then
    sys_pkgs=(g++ make)             # the extension's build, nothing for tests
fi
# A Debian python3 needs these for venvs and for building the extension.
if is_system_python "$PY3"; then
    sys_pkgs+=(python3-venv python3-dev)
fi
missing=()
for p in "${sys_pkgs[@]}"; do
    have_pkg "$p" || missing+=("$p")
done

need_py27_pkg=0
if [ "$want_py27" = 1 ] && [ -z "${PYTHON27:-}" ] && ! have_pkg python2.7-dev; then
    need_py27_pkg=1
fi
py27_problem=

apt_opts=(-o DPkg::Lock::Timeout=600 -q)
apt_updated=0
apt_update() {
    [ "$apt_updated" = 1 ] && return 0
    log "apt-get update"
    "${SUDO[@]}" apt-get "${apt_opts[@]}" update -qq || return 1
    apt_updated=1
}
# dpkg's chatter goes to build/apt-install.log; it is shown when apt fails.
apt_install() {
    local aptlog=$build/apt-install.log
    log "apt-get install $*"
    if ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
            apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "$@" \
            >"$aptlog" 2>&1; then
        cat "$aptlog" >&2
        return 1
    fi
}

# Prints "URI<TAB>SIGNED-BY" of the first enabled apt source that serves
# suite $1 of the main component; SIGNED-BY may be empty.
find_mirror() {
    local codename=$1 f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        awk -v cn="$codename" '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && enabled != "no" &&
                    (" " suites " ") ~ (" " cn " ") &&
                    (" " comps " ") ~ / main / && uri != "") {
                    print uri "\t" signed; found = 1; exit
                }
                types = suites = comps = uri = signed = ""; enabled = "yes"
            }
            BEGIN { enabled = "yes" }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/   { next }          # continuation of a multi-line field
            {
                key = tolower(substr($0, 1, index($0, ":") - 1))
                val = substr($0, index($0, ":") + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", val)
                gsub(/[ \t]+/, " ", val)
                if (key == "types") types = val
                else if (key == "suites") suites = val
                else if (key == "components") comps = val
                else if (key == "enabled") enabled = tolower(val)
                else if (key == "uris") { split(val, u, " "); uri = u[1] }
                else if (key == "signed-by" && val ~ /^\//) signed = val
            }
            END { if (!found) flush() }
        ' "$f" | head -n 1 | grep . && return 0
    done
    # One-line format: deb [options] URI SUITE COMPONENT...
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk -v cn="$codename" '
            $1 == "deb" && $3 == cn {
                for (i = 4; i <= NF; i++) if ($i == "main") { print $2 "\t"; exit }
            }' | head -n 1 | grep . && return 0
    done
    return 1
}

bullseye_list=/etc/apt/sources.list.d/bullseye-python2.7.sources
bullseye_pref=/etc/apt/preferences.d/bullseye-python2.7.pref
added_bullseye=0

# Writes file $1 with the text on stdin, only if it differs.
write_if_changed() {
    local tmp
    tmp=$(mktemp)
    cat >"$tmp"
    if [ -f "$1" ] && cmp -s "$tmp" "$1"; then
        rm -f "$tmp"
        return 1
    fi
    "${SUDO[@]}" install -m 0644 "$tmp" "$1" || { rm -f "$tmp"; die "cannot write $1"; }
    rm -f "$tmp"
    return 0
}

add_bullseye_source() {
    local codename line uri signed
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || { py27_problem="cannot tell this system's Debian release"; return 1; }
    if [ "$codename" = bullseye ]; then
        return 0                        # python2.7 is in this release
    fi
    line=$(find_mirror "$codename") || {
        py27_problem="no enabled apt source for '$codename main' to take the Debian mirror from"
        return 1
    }
    uri=${line%%$'\t'*}
    signed=${line#*$'\t'}
    if [ -z "$signed" ] && [ -r /usr/share/keyrings/debian-archive-keyring.gpg ]; then
        signed=/usr/share/keyrings/debian-archive-keyring.gpg
    fi
    if write_if_changed "$bullseye_list" <<EOF
# Debian 11, for python2.7 only; see $bullseye_pref
Types: deb
URIs: $uri
Suites: bullseye
Components: main
${signed:+Signed-By: $signed}
EOF
    then
        added_bullseye=1
        log "added apt source $bullseye_list ($uri bullseye main)"
    fi
    if write_if_changed "$bullseye_pref" <<'EOF'
# Packages from Debian 11 are installed only where no newer release has them
# (python2.7 and what it alone needs); nothing is upgraded from bullseye.
Package: *
Pin: release n=bullseye
Pin-Priority: 100
EOF
    then
        log "added apt pin $bullseye_pref (bullseye at priority 100)"
    fi
    return 0
}

remove_bullseye_source() {
    "${SUDO[@]}" rm -f "$bullseye_list" "$bullseye_pref"
}

py27_unavailable() {
    if [ "$in_ci" = 1 ]; then
        die "Python 2.7 is required under CI but could not be set up: $*"
    fi
    warn "Python 2.7 could not be set up: $*"
    warn "continuing without build/venv27; the Python 3 leg is unaffected"
    want_py27=0
}

if [ ${#missing[@]} -gt 0 ] || [ "$need_py27_pkg" = 1 ]; then
    if [ "$(id -u)" -ne 0 ] && [ ${#SUDO[@]} -eq 0 ]; then
        [ ${#missing[@]} -eq 0 ] || die "missing packages (${missing[*]}) and not root; install them as root"
        need_py27_pkg=0
        py27_unavailable "python2.7-dev is not installed and this user cannot install it"
    fi
fi

if [ "$need_py27_pkg" = 1 ]; then
    add_bullseye_source || { need_py27_pkg=0; py27_unavailable "$py27_problem"; }
fi

if [ ${#missing[@]} -gt 0 ] || [ "$need_py27_pkg" = 1 ]; then
    if ! apt_update; then
        # A bullseye source that this run just added is the likeliest culprit;
        # take it out so that the rest can still be installed.
        if [ "$added_bullseye" = 1 ]; then
            remove_bullseye_source
            apt_updated=0
            apt_update || die "apt-get update failed"
            need_py27_pkg=0
            py27_unavailable "apt-get update failed with bullseye as a source (removed it again)"
        else
            die "apt-get update failed"
        fi
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        apt_install "${missing[@]}" || die "could not install: ${missing[*]}"
    fi
    if [ "$need_py27_pkg" = 1 ]; then
        apt_install python2.7-dev \
            || py27_unavailable "apt-get install python2.7-dev failed"
    fi
fi

if [ "$want_py27" = 1 ]; then
    s=$(py27_status)
    [ "$s" = ok ] || py27_unavailable "$PY27 $s"
fi

# ----------------------------------------------------------------------- venvs

# Key that changes whenever a venv must be rebuilt: the recipe, the base
# interpreter (path and version) and the requirement text.
stamp_key() {   # interpreter, requirement text...
    local py=$1; shift
    {
        echo "recipe $recipe"
        echo "$py"
        "$py" -c 'import sys; print(sys.version)'
        printf '%s\n' "$@"
    } | sha256sum | cut -d' ' -f1
}

venv_current() {    # dir key check-import
    [ -x "$1/bin/python" ] \
        && [ "$(cat "$1/.setup-stamp" 2>/dev/null)" = "$2" ] \
        && "$1/bin/python" -c "import $3" >/dev/null 2>&1
}

# Runs "$@" in a subshell with errexit in force and leaves its status in
# build_rc; the venv directory is removed when it fails.  Call it as a plain
# command, never as an if/&&/|| operand: bash ignores errexit inside those,
# even where set -e is given again.
build_rc=0
build_venv() {      # dir function
    local dir=$1
    shift
    rm -rf -- "$dir"
    building=$dir
    set +e
    ( set -e; "$@" )
    build_rc=$?
    set -e
    if [ "$build_rc" -ne 0 ]; then
        rm -rf -- "$dir"
    fi
    building=
}

venv3=$build/venv3
tools=$build/venv-tools
venv27=$build/venv27
virtualenv_req='virtualenv<20.22'   # the last series that can make 2.7 envs

make_venv3() {
    "$PY3" -m venv "$venv3"
    "$venv3/bin/python" -m pip install -q --upgrade pip
    # Heavy numerical packages from wheels only: a source build of these
    # would take very long and is not what users get either.
    "$venv3/bin/python" -m pip install -q \
        --only-binary numpy,scipy,numba,llvmlite,matplotlib -r "$req3"
    "$venv3/bin/python" - <<'EOF'
import numpy, scipy, matplotlib, gsd, tqdm, numba, pytest, hypothesis, setuptools, wheel
assert int(numpy.__version__.split(".")[0]) >= 2, numpy.__version__
EOF
    echo "$key3" >"$venv3/.setup-stamp"
}

make_venv3_melt() {
    "$PY3" -m venv "$venv3"
    "$venv3/bin/python" -m pip install -q --upgrade pip
    "$venv3/bin/python" -m pip install -q \
        --only-binary numpy,scipy,matplotlib -r "$req_melt"
    "$venv3/bin/python" -c 'import numpy, scipy, matplotlib, gsd, tqdm, setuptools, wheel'
    echo "$key_melt" >"$venv3/.setup-stamp"
}

make_tools() {
    "$PY3" -m venv "$tools"
    "$tools/bin/python" -m pip install -q "$virtualenv_req"
    echo "$key_tools" >"$tools/.setup-stamp"
}

make_venv27() {
    local pip_pin
    pip_pin=$(grep -E '^pip[=<>!~ ]' "$req27" | head -n 1)
    "$tools/bin/virtualenv" -q -p "$PY27" "$venv27"
    "$venv27/bin/python" -m pip install -q --no-python-version-warning "${pip_pin:-pip}"
    "$venv27/bin/python" -m pip install -q --no-python-version-warning --only-binary numpy \
        -r "$req27"
    "$venv27/bin/python" - <<'EOF'
import sys, numpy, pytest, setuptools, wheel
assert sys.version_info[:2] == (2, 7)
assert sys.maxunicode == 1114111
print("venv27: numpy %s, pytest %s, setuptools %s" % (
    numpy.__version__, pytest.__version__, setuptools.__version__))
EOF
    echo "$key27" >"$venv27/.setup-stamp"
}

venv3_state="not requested"
venv27_state="not requested"

if [ "$melt_only" = 1 ]; then
    key3=$(stamp_key "$PY3" "$(cat "$req3")")
    key_melt=$(stamp_key "$PY3" "$(cat "$req_melt")")
    if venv_current "$venv3" "$key3" numpy; then
        venv3_state="ready (up to date, with the test tools)"
    elif venv_current "$venv3" "$key_melt" numpy; then
        venv3_state="ready (up to date)"
    else
        log "building $venv3 from $PY3 (the melt's run-time packages only)"
        t=$SECONDS
        build_venv "$venv3" make_venv3_melt
        [ "$build_rc" = 0 ] || die "could not build $venv3"
        venv3_state="ready (built in $((SECONDS - t)) s)"
    fi
elif [ "$want_py3" = 1 ]; then
    key3=$(stamp_key "$PY3" "$(cat "$req3")")
    if venv_current "$venv3" "$key3" numpy; then
        venv3_state="ready (up to date)"
    else
        log "building $venv3 from $PY3"
        t=$SECONDS
        build_venv "$venv3" make_venv3
        [ "$build_rc" = 0 ] || die "could not build $venv3"
        venv3_state="ready (built in $((SECONDS - t)) s)"
    fi
fi

if [ "$want_py27" = 1 ]; then
    key_tools=$(stamp_key "$PY3" "$virtualenv_req")
    if ! venv_current "$tools" "$key_tools" virtualenv; then
        log "building $tools ($virtualenv_req)"
        build_venv "$tools" make_tools
        [ "$build_rc" = 0 ] || die "could not build $tools"
    fi
    key27=$(stamp_key "$PY27" "$(cat "$req27")")
    if venv_current "$venv27" "$key27" numpy; then
        venv27_state="ready (up to date)"
    else
        log "building $venv27 from $PY27"
        t=$SECONDS
        build_venv "$venv27" make_venv27
        if [ "$build_rc" = 0 ]; then
            venv27_state="ready (built in $((SECONDS - t)) s)"
        else
            py27_unavailable "building $venv27 failed (see the errors above)"
            venv27_state="NOT READY (build failed)"
        fi
    fi
elif [ "$want" != py3 ] && [ "$want" != melt ]; then
    venv27_state="NOT READY (no usable Python 2.7)"
    # Whatever venv27 is left from earlier rests on that same interpreter.
    rm -rf -- "$venv27"
fi

describe() {    # dir
    "$1/bin/python" -c 'import sys, numpy; print("Python %s, numpy %s" % (sys.version.split()[0], numpy.__version__))' 2>/dev/null
}

log "done in $((SECONDS - t_start)) s"
case $venv3_state in
    ready*) log "  build/venv3:  $venv3_state: $(describe "$venv3")" ;;
    *)      log "  build/venv3:  $venv3_state" ;;
esac
case $venv27_state in
    ready*) log "  build/venv27: $venv27_state: $(describe "$venv27")" ;;
    *)      log "  build/venv27: $venv27_state" ;;
esac
