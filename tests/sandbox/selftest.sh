#!/usr/bin/env bash
# tests/sandbox/selftest.sh: checks from the host that tests/sandbox/run
# gives a machine of its own and leaves nothing behind. Runs outside any
# sandbox (ctest registers it as sandbox.selftest). Prints one line per
# check and exits non-zero when any check fails.
set -uo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
run=$here/run
failures=0

pass() { echo "ok - $*"; }
fail() {
  echo "FAIL - $*"
  failures=$((failures + 1))
}
# check NAME EXPECTED ACTUAL
check() {
  if [ "$2" = "$3" ]; then
    pass "$1"
  else
    fail "$1"
    printf '  expected: %q\n  actual:   %q\n' "$2" "$3"
  fi
}

scratch=$(mktemp -d /tmp/sandbox-selftest.XXXXXX) || exit 1
trap 'rm -rf "$scratch"' EXIT
tag=sandbox-selftest-$$
mounts_before=$(wc -l </proc/self/mountinfo)

check "the command runs as pid 1" "1" "$("$run" /bin/sh -c 'echo $$')"

check "the exit status of the command is the sandbox's" "7" \
  "$("$run" /bin/sh -c 'exit 7'; echo $?)"

# A daemon detaches by forking twice; its grandparent, the test, must be
# able to reap it and read its status because the test is pid 1.
reaped=$("$run" /usr/bin/python3 -c '
import os, time
if os.fork() == 0:
    if os.fork() == 0:
        time.sleep(0.2)
        os._exit(5)
    os._exit(0)
statuses = sorted(os.waitstatus_to_exitcode(os.wait()[1]) for _ in range(2))
print(statuses)
')
check "an orphaned grandchild is reaped by the command" "[0, 5]" "$reaped"

# shellcheck disable=SC2016 # the shell inside expands these
links=$("$run" /bin/sh -c 'ip -o link show | while read -r _ name flags _; do
  case "$flags" in *,UP*|*\<UP*) up=UP ;; *) up=DOWN ;; esac
  echo "${name%:} $up"; done')
check "only the loopback interface exists, and it is up" "lo UP" "$links"

check "/sys lists only the sandbox's interfaces" "lo" "$("$run" /bin/ls /sys/class/net)"

check "the host name is sandbox" "sandbox" "$("$run" /bin/cat /proc/sys/kernel/hostname)"

env_inside=$(VAULTMERE_SELFTEST=v SANDBOX_SELFTEST=s ASAN_OPTIONS=a SELFTEST_DROPPED=x \
  "$run" /usr/bin/env | sort | tr '\n' ' ')
check "the environment is clean and passes the test's variables" \
  "ASAN_OPTIONS=a HOME=/root LANG=C PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin SANDBOX_SELFTEST=s VAULTMERE_SELFTEST=v " \
  "$env_inside"

echo host >"/tmp/$tag.host"
check "the host's /tmp is not visible" "absent" \
  "$("$run" /bin/sh -c "[ -e /tmp/$tag.host ] && echo present || echo absent")"
rm -f "/tmp/$tag.host"

targets=(/usr/bin /usr/local/bin /etc /var/log /var/run /tmp /run /root /dev/shm)
written=$("$run" /bin/sh -c "
  for dir in ${targets[*]}; do
    echo inside >\"\$dir/$tag\" && [ -s \"\$dir/$tag\" ] && echo \"\$dir\"
  done")
check "the system trees are writable inside" "${targets[*]}" "${written//$'\n'/ }"
left=()
for dir in "${targets[@]}"; do
  [ -e "$dir/$tag" ] && left+=("$dir/$tag")
done
check "nothing written inside is left on the host" "" "${left[*]}"
# A broken sandbox must not litter the host either.
[ "${#left[@]}" = 0 ] || rm -f -- "${left[@]}"

# A checkout under /tmp, run from a current directory under /tmp, with one
# more kept path under /tmp.
mkdir -p "$scratch/checkout/tests" "$scratch/cwd" "$scratch/keep"
cp -r "$here" "$scratch/checkout/tests/sandbox"
echo source >"$scratch/checkout/data"
(cd "$scratch/cwd" && SANDBOX_KEEP="$scratch/keep" "$scratch/checkout/tests/sandbox/run" /bin/sh -c "
  cat '$scratch/checkout/data' >'$scratch/checkout/copy' &&
  echo cwd >relative &&
  echo keep >'$scratch/keep/file' &&
  [ ! -e /tmp/$tag.host ]")
check "a checkout under /tmp runs and stays writable" "source" "$(cat "$scratch/checkout/copy" 2>&1)"
check "a current directory under /tmp stays writable" "cwd" "$(cat "$scratch/cwd/relative" 2>&1)"
check "a SANDBOX_KEEP path under /tmp stays writable" "keep" "$(cat "$scratch/keep/file" 2>&1)"

SANDBOX_KEEP=/nonexistent/$tag "$run" /bin/true 2>"$scratch/keep.err"
status=$?
check "a missing SANDBOX_KEEP path fails loudly" "125 yes" \
  "$status $(grep -q 'SANDBOX_KEEP' "$scratch/keep.err" && echo yes)"

setpriv --reuid=65534 --regid=65534 --clear-groups "$run" /bin/true 2>"$scratch/user.err"
status=$?
check "without root the sandbox fails loudly" "failed, said why" \
  "$([ "$status" != 0 ] && echo failed), $([ -s "$scratch/user.err" ] && echo said why)"

# ctest ends a test that runs too long by killing the sandbox's unshare;
# nothing of the test may survive it.
"$run" /bin/sleep 600 &
unshare_pid=$!
inner=""
for _ in $(seq 100); do
  inner=$(pgrep -P "$unshare_pid" || true)
  [ -n "$inner" ] && break
  sleep 0.05
done
kill -KILL "$unshare_pid"
wait "$unshare_pid" 2>/dev/null
for _ in $(seq 100); do
  if [ -z "$inner" ] || ! [ -e "/proc/$inner" ]; then break; fi
  sleep 0.05
done
check "killing the sandbox ends the processes inside" "started, gone" \
  "$([ -n "$inner" ] && echo started), $([ -e "/proc/$inner" ] || echo gone)"

check "the host's mount table is unchanged" "$mounts_before" "$(wc -l </proc/self/mountinfo)"

if [ "$failures" -gt 0 ]; then
  echo "$failures sandbox check(s) failed"
  exit 1
fi
echo "all sandbox checks passed"
