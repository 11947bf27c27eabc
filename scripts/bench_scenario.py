"""The benchmark scenario, run by scripts/bench as pid 1 of a sandbox.

Measures what users feel, each figure beside a baseline taken in the same
run, against a local HTTPS repository (tests/fixtures/repo_server.py):
  1. a check cycle with nothing to update, with the parts that should make
     up its time (process starts and HTTPS reads) measured one by one;
  2. the idle daemon after its first cycle: resident memory, CPU time and
     wake-ups over an idle window;
  3. an agent package install of realistic size beside raw curl and tar;
  4. the cost of one log line: the same cycle with thousands of lines
     logged against none.
Timings come from hyperfine (no intermediate shell, medians) or, where two
commands are compared on a busy machine, from runs that take turns; memory,
CPU time and wake-ups from /proc; process counts from strace -f.

Settings (environment, from scripts/bench): VAULTMERE_BENCH_BINARY,
VAULTMERE_BENCH_RUNS, VAULTMERE_BENCH_IDLE_SECONDS,
VAULTMERE_BENCH_INSTALL_RUNS, VAULTMERE_BENCH_AGENT_MIB.
"""

import json
import math
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "fixtures"))

import fake_agent  # noqa: E402
import host_network  # noqa: E402
import packages  # noqa: E402
import repo_server  # noqa: E402
import settings  # noqa: E402

PROGRAM = "/usr/bin/vaultmere-updater"
AGENT = fake_agent.AGENT_PATH
LOG = "/var/log/vaultmere-updater.log"
PIDFILE = "/var/run/vaultmere-updater.pid"
LEVEL_FILE = "/tmp/loglevel"
VERSION = settings.updater_version()
BINARY = os.environ["VAULTMERE_BENCH_BINARY"]
RUNS = int(os.environ.get("VAULTMERE_BENCH_RUNS", "30"))
IDLE_SECONDS = int(os.environ.get("VAULTMERE_BENCH_IDLE_SECONDS", "60"))
INSTALL_RUNS = int(os.environ.get("VAULTMERE_BENCH_INSTALL_RUNS", "3"))
AGENT_MIB = int(os.environ.get("VAULTMERE_BENCH_AGENT_MIB", "20"))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# The exact command texts the updater hands to popen in a no-op cycle.
WHICH_PROBE = ("which curl >/dev/null 2>&1; if [ $? -eq 0 ]; then echo FOUND; "
               "else echo 'MISSING'; fi")
XENSTORE_PROBE = "xenstore-read name 2>&1"
AGENT_VERSION = "stowkeeper --version 2>&1"
UPDATER_VERSION = PROGRAM + " --version 2>&1"
# The options the updater passes to the curl tool for a package download.
CURL_TOOL_OPTIONS = ["--globoff", "--fail", "--connect-timeout", "60", "--speed-limit", "1",
                     "--speed-time", "60"]

LABEL_WIDTH = 50
lines_out = []


# Output

def progress(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def section(title):
    lines_out.append("")
    lines_out.append(title)


def row(label, value="", note=""):
    lines_out.append(("  %-*s %14s   %s" % (LABEL_WIDTH, label, value, note)).rstrip())


def plural(count, word):
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


def ms(seconds):
    return "%.1f ms" % (seconds * 1000.0)


def sec(seconds):
    return "%.2f s" % seconds


def mib(kib):
    return "%.1f MiB" % (kib / 1024.0)


# Measuring tools

class Timing:
    """One hyperfine result: the command, its wall times and exit codes."""

    def __init__(self, result):
        self.command = result["command"]
        self.times = result["times"]
        self.exit_codes = result["exit_codes"]


class Spread:
    """Median and half the interquartile range (a spread that load spikes barely move) of wall times."""

    def __init__(self, times):
        ordered = sorted(times)
        self.median = median(ordered)
        self.half_iqr = (ordered[(3 * len(ordered)) // 4] - ordered[len(ordered) // 4]) / 2.0


def hyperfine(commands, runs, warmup=2, ignore_failure=False):
    """Time each argv in `commands` with hyperfine and return a list of Timing."""
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as handle:
        export = handle.name
    argv = ["hyperfine", "--shell=none", "--style", "none", "--warmup", str(warmup),
            "--runs", str(runs), "--export-json", export]
    if ignore_failure:
        argv.append("--ignore-failure")
    argv += [shlex.join(command) for command in commands]
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("bench: hyperfine failed: %s\n%s" % (shlex.join(argv), done.stderr))
    with open(export) as handle:
        results = json.load(handle)["results"]
    os.remove(export)
    return [Timing(result) for result in results]


def require_success(timing):
    if any(code != 0 for code in timing.exit_codes):
        sys.exit("bench: %s exited with %s" % (timing.command, sorted(set(timing.exit_codes))))


def count_processes(argv):
    """Run argv under strace -f; return (processes, threads, programs executed) it started."""
    with tempfile.NamedTemporaryFile(prefix="strace-", delete=False) as handle:
        trace = handle.name
    subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=execve,clone,clone3,fork,vfork",
                    "-e", "signal=none"] + argv, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    processes = threads = executed = 0
    with open(trace) as handle:
        for line in handle:
            call = line.split(None, 1)[-1].rstrip()
            if re.match(r"(clone3?|v?fork)\(", call):
                if "CLONE_THREAD" in call:
                    threads += 1
                else:
                    processes += 1
            # A successful exec, whole or as the resumed half of a split line.
            elif "execve" in call and call.endswith("= 0"):
                executed += 1
    os.remove(trace)
    # The traced program's own exec is not one it started.
    return processes, threads, executed - 1


def https_read_times(url, ca_file, runs):
    """curl's own transfer times (name lookup, connect, TLS with the CA store
    loaded, request) with the system store and with `ca_file` alone: what one
    libcurl read with a fresh handle costs, without a process start."""
    def transfer(extra):
        done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}"] + extra + [url],
                              stdout=subprocess.PIPE, text=True, check=True)
        return float(done.stdout)

    system, one = [], []
    for _ in range(runs):
        system.append(transfer([]))
        one.append(transfer(["--cacert", ca_file]))
    return system, one


def shared_libraries(program):
    done = subprocess.run(["ldd", program], stdout=subprocess.PIPE, text=True, check=True)
    return sum("=>" in line or line.strip().startswith("/") for line in done.stdout.splitlines())


def interleaved(commands, runs):
    """Run the (argv, prepare) pairs in turn, `runs` rounds; return each argv's wall times.

    A prepare text (or None) runs through sh, untimed, before its argv.
    Taking turns spreads a load change on the machine over every command
    alike, so differences between them stay meaningful on a busy machine.
    """
    times = [[] for _ in commands]
    for _ in range(runs):
        for index, (command, prepare) in enumerate(commands):
            if prepare is not None:
                subprocess.run(["sh", "-c", prepare], check=True)
            started = time.perf_counter()
            subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            times[index].append(time.perf_counter() - started)
    return times


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2.0


def log_size():
    try:
        return os.path.getsize(LOG)
    except FileNotFoundError:
        return 0


def log_lines_of(argv, env=None):
    """Run argv once; return the log lines it (and what it started) wrote."""
    with open(LOG, "ab"):
        pass
    start = log_size()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    with open(LOG, "rb") as handle:
        handle.seek(start)
        return handle.read().decode(errors="replace").splitlines()


def proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as handle:
        for line in handle:
            name, _, value = line.partition(":")
            fields[name] = value.split()[0] if value.split() else ""
    return fields


def proc_cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as handle:
        stat = handle.read()
    after = stat[stat.rindex(")") + 2:].split()
    # Fields 14 and 15 of the line (utime, stime) are 11 and 12 after the name.
    return int(after[11]) + int(after[12])


def proc_oncpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as handle:
        return int(handle.read().split()[0])


class Sample:
    """What /proc says about a process at one moment."""

    def __init__(self, pid):
        status = proc_status(pid)
        self.when = time.monotonic()
        self.rss_kib = int(status["VmRSS"])
        self.rss_anon_kib = int(status["RssAnon"])
        self.rss_file_kib = int(status["RssFile"])
        self.hwm_kib = int(status["VmHWM"])
        self.voluntary = int(status["voluntary_ctxt_switches"])
        self.involuntary = int(status["nonvoluntary_ctxt_switches"])
        self.ticks = proc_cpu_ticks(pid)
        self.oncpu_ns = proc_oncpu_ns(pid)


# The machine under test

def install_updater():
    staging = PROGRAM + ".installing"
    shutil.copyfile(BINARY, staging)
    os.chmod(staging, 0o755)
    os.replace(staging, PROGRAM)


def set_level_file(level):
    if level is None:
        if os.path.exists(LEVEL_FILE):
            os.remove(LEVEL_FILE)
        return
    with open(LEVEL_FILE, "w") as handle:
        handle.write(level + "\n")


class Machine:
    """The sandbox set up as a server whose agent and updater are current."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="bench-")
        host_network.give_host_addresses()
        set_level_file(None)
        self.server = repo_server.setup_repository(os.path.join(self.work, "ca"))
        self.ca_file = self.server.ca.cert
        self.server.publish_agent("1.0", packages.build_agent_package("1.0", self.work), latest=True)
        self.server.set_version_file("updater-version.txt", VERSION + "\n")
        fake_agent.install_agent("1.0")
        self.agent_1_0 = os.path.join(self.work, "stowkeeper-1.0")
        shutil.copyfile(AGENT, self.agent_1_0)
        os.makedirs(os.path.dirname(fake_agent.BOOTSTRAP), exist_ok=True)
        with open(fake_agent.BOOTSTRAP, "w") as handle:
            handle.write("{}\n")
        install_updater()
        self.empty_archive = os.path.join(self.work, "empty.tar.bz2")
        self.empty_folder = os.path.join(self.work, "empty")
        os.makedirs(self.empty_folder)
        subprocess.run(["tar", "-cjf", self.empty_archive, "-T", "/dev/null"], check=True)

    def stop(self):
        self.server.stop()


# 1. Check cycle with nothing to update

def bench_cycle(machine):
    progress("1/4 check cycle with nothing to update (%d runs each)" % RUNS)
    url = settings.repo_url("version.txt")
    commands = {
        "cycle": [PROGRAM],
        "true": ["/bin/true"],
        "curl": ["curl", "-s", url],
        "tar": ["tar", "-xjf", machine.empty_archive, "-C", machine.empty_folder],
        "xenstore": ["sh", "-c", XENSTORE_PROBE],
        "which": ["sh", "-c", WHICH_PROBE],
        "agent": ["sh", "-c", AGENT_VERSION],
        "updater_version": ["sh", "-c", UPDATER_VERSION],
        "plain": ["sh", "-c", "/bin/true 2>&1"],
        "own_version": [PROGRAM, "--version"],
        "curl_version": ["curl", "-V"],
    }
    # The cycle and its parts are timed in blocks that take turns, so a
    # change of load on the machine touches them alike.
    blocks = max(1, RUNS // 10)
    per_block = math.ceil(RUNS / blocks)
    pooled = {name: [] for name in commands}
    system_reads, one_cert_reads = [], []
    for _ in range(blocks):
        # The xenstore probe fails (no such tool), as on most hosts.
        timings = hyperfine(list(commands.values()), per_block, warmup=1, ignore_failure=True)
        for name, timing in zip(commands, timings):
            if name != "xenstore":
                require_success(timing)
            pooled[name] += timing.times
        system, one_cert = https_read_times(url, machine.ca_file, per_block)
        system_reads += system
        one_cert_reads += one_cert
    cycle, true, curl, tar = (Spread(pooled[name]) for name in ("cycle", "true", "curl", "tar"))
    xenstore, which, agent, updater_version, plain, own_version, curl_version = (
        median(pooled[name]) for name in ("xenstore", "which", "agent", "updater_version", "plain", "own_version",
                                          "curl_version"))
    https_read, https_read_one = median(system_reads), median(one_cert_reads)

    processes, threads, executed = count_processes([PROGRAM])
    set_level_file("L_INFO")
    shell_lines = sum("Shell: " in line for line in log_lines_of([PROGRAM]))
    set_level_file(None)

    section("1. Check cycle with nothing to update: one-shot `vaultmere-updater`, agent and "
            "updater current (%d runs, median, +-half IQR)" % RUNS)
    row("vaultmere-updater (no-op check cycle)", ms(cycle.median), "+-%s" % ms(cycle.half_iqr))
    row("  baseline: /bin/true, same invocation path", ms(true.median), "+-%s" % ms(true.half_iqr))
    row("  baseline: curl -s %s" % "https://<repo>/version.txt", ms(curl.median),
        "+-%s" % ms(curl.half_iqr))
    row("  baseline: tar xjf of an empty archive", ms(tar.median), "+-%s" % ms(tar.half_iqr))
    row("processes started by one cycle (strace -f)", "%d" % processes,
        "%d programs executed, %d threads (libcurl resolver)" % (executed, threads))
    row("\"Shell:\" lines at L_INFO (commands via popen)", "%d" % shell_lines,
        "including those of the nested `vaultmere-updater --version`")

    # The cycle's parts as DESIGN.md models it: its own start, commands
    # through popen, and two in-process HTTPS reads with a fresh handle.
    # The updater's own start (exec, dynamic loading, banner) is what
    # `--version` costs beyond the two probes its banner starts.
    own_start = max(own_version - 2 * xenstore, 0.0)
    parts = [
        ("start of the updater itself (exec, %d libraries)" % shared_libraries(PROGRAM), 1, own_start,
         "`vaultmere-updater --version` %s less its 2 probes" % ms(own_version)),
        ("xenstore-read probe via sh -c (banner)", 2, xenstore, "DESIGN: ~2 ms a start"),
        ("which probe via sh -c (tool check)", 3, which, "DESIGN: ~6 ms"),
        ("stowkeeper --version via sh -c", 1, agent, ""),
        ("vaultmere-updater --version via sh -c", 1, updater_version,
         "its own banner starts 2 probes"),
        ("HTTPS read, system CA store (libcurl)", 2, https_read,
         "curl's time_total with a fresh handle; DESIGN: 24-29 ms"),
    ]
    total = sum(count * each for _, count, each, _ in parts)
    processes_part = sum(count * each for label, count, each, _ in parts if "HTTPS" not in label)
    row("breakdown, the parts measured one by one:")
    for label, count, each, note in parts:
        row("  %d x %s" % (count, label), ms(count * each), ("%d x %s; " % (count, ms(each)) + note)
            .rstrip("; "))
    row("  sum of the parts", ms(total), "process starts %s (%.0f %% of the cycle) + HTTPS reads %s (%.0f %%)"
        % (ms(processes_part), 100.0 * processes_part / cycle.median, ms(total - processes_part),
           100.0 * (total - processes_part) / cycle.median))
    row("  rest: logging, file checks, locks, noise", ms(cycle.median - total))
    row("  reference: sh -c \"/bin/true 2>&1\" (one popen start)", ms(plain),
        "DESIGN: ~2 ms")
    row("  reference: curl -V (%d libraries, no transfer)"
        % shared_libraries(shutil.which("curl")), ms(curl_version), "compare the updater's own start")
    row("  reference: HTTPS read with a one-certificate CA file", ms(https_read_one),
        "curl --cacert, time_total; DESIGN: 2-3 ms")


# 2. The idle daemon

def running_children(pid):
    children = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as handle:
            children += handle.read().split()
    return children


def in_wait_step(pid):
    """True when the daemon sleeps in a step of its wait and runs no command."""
    with open("/proc/%d/wchan" % pid) as handle:
        wchan = handle.read()
    return "nanosleep" in wchan and not running_children(pid)


def read_pid():
    try:
        with open(PIDFILE) as handle:
            return int(handle.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def wait_until(predicate, what, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    sys.exit("bench: timed out waiting for " + what)


def reap(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return
        if done == pid:
            return
        time.sleep(0.05)


def peak_rss_kib(argv):
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, check=True)
    return int(done.stderr.strip().splitlines()[-1])


# A process that only waits in 2-second steps, as the daemon should: the
# floor for what 30 wake-ups a minute cost on this machine.
SLEEP_LOOP = ["/usr/bin/python3", "-S", "-c", "import time\nwhile True:\n    time.sleep(2)"]


def bench_idle():
    progress("2/4 idle daemon: first cycle, then an idle window of %d s" % IDLE_SECONDS)
    if os.path.exists(PIDFILE):
        os.remove(PIDFILE)
    subprocess.run([PROGRAM, "--daemon"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    wait_until(lambda: read_pid() > 0 and os.path.exists("/proc/%d" % read_pid()), "the daemon's pid file")
    pid = read_pid()
    # Two looks a little apart: the cycle's commands come and go quickly.
    wait_until(lambda: in_wait_step(pid) and (time.sleep(0.3) or in_wait_step(pid)),
               "the daemon's first cycle to end")
    floor = subprocess.Popen(["sleep", str(IDLE_SECONDS + 60)])
    loop = subprocess.Popen(SLEEP_LOOP)
    time.sleep(0.5)
    before, floor_before, loop_before = Sample(pid), Sample(floor.pid), Sample(loop.pid)
    time.sleep(IDLE_SECONDS)
    after, floor_after, loop_after = Sample(pid), Sample(floor.pid), Sample(loop.pid)
    quiet = in_wait_step(pid)
    os.kill(pid, signal.SIGTERM)
    reap(pid)
    for process in (floor, loop):
        process.kill()
        process.wait()
    start_peak = peak_rss_kib([PROGRAM, "--version"])

    minutes = (after.when - before.when) / 60.0

    def per_minute(first, last, field):
        return (getattr(last, field) - getattr(first, field)) / minutes

    oncpu = per_minute(before, after, "oncpu_ns") / 1e6
    wakeups = per_minute(before, after, "voluntary")
    loop_oncpu = per_minute(loop_before, loop_after, "oncpu_ns") / 1e6
    loop_wakeups = per_minute(loop_before, loop_after, "voluntary")
    section("2. Idle daemon after its first cycle (`vaultmere-updater --daemon`, idle window "
            "%.0f s)" % (minutes * 60))
    row("resident memory (VmRSS) while idle", mib(after.rss_kib),
        "baseline: `sleep` %s; one-shot `vaultmere-updater --version` peak %s"
        % (mib(floor_after.rss_kib), mib(start_peak)))
    row("peak resident memory (VmHWM), reached in the cycle", mib(after.hwm_kib),
        "anonymous %s, file-backed %s while idle" % (mib(after.rss_anon_kib), mib(after.rss_file_kib)))
    row("CPU time over the window (utime+stime)", "%d ticks" % (after.ticks - before.ticks),
        "%d ticks/s; baseline `sleep`: %d ticks" % (CLOCK_TICKS, floor_after.ticks - floor_before.ticks))
    row("time on a CPU (schedstat), per minute idle", "%.3f ms" % oncpu,
        "baseline: a python loop of time.sleep(2) %.3f ms; `sleep` %.3f ms"
        % (loop_oncpu, per_minute(floor_before, floor_after, "oncpu_ns") / 1e6))
    row("wake-ups (voluntary context switches)", "%.1f /min" % wakeups,
        "expected 30 /min (2-second steps); baseline: the python loop %.1f, `sleep` %.1f"
        % (loop_wakeups, per_minute(floor_before, floor_after, "voluntary")))
    row("time on a CPU per wake-up", "%.1f us" % (oncpu * 1000.0 / wakeups if wakeups else 0.0),
        "baseline: the python loop %.1f us" % (loop_oncpu * 1000.0 / loop_wakeups if loop_wakeups else 0.0))
    row("involuntary context switches", "%.1f /min" % per_minute(before, after, "involuntary"))
    if not quiet:
        row("note: the daemon was not in its wait at the window's end (a cycle ran?)")


# 3. An agent package install

def agent_package(machine):
    """The agent package 2.0 whose program carries AGENT_MIB MiB of random bytes."""
    program = fake_agent.agent_program("2.0").encode()
    # The shell stops reading at "exit", so the agent still answers --version.
    program += b"\nexit 0\n" + os.urandom(AGENT_MIB * 1024 * 1024)
    return packages.build_agent_package("2.0", machine.work, extra={"stowkeeper": (program, 0o755)})


def bench_install(machine):
    progress("3/4 agent package install: building a %d MiB agent package" % AGENT_MIB)
    archive = agent_package(machine)
    machine.server.publish_agent("2.0", archive, latest=True)
    url = settings.repo_url("tar/" + packages.agent_package_name("2.0"))
    downloaded = os.path.join(machine.work, "raw.tar.bz2")
    unpacked = os.path.join(machine.work, "raw")
    reset = ("cp %s %s && rm -rf /tmp/stowkeeper-2.0 /tmp/old /tmp/stowkeeper-2.0.tar.bz2"
             % (shlex.quote(machine.agent_1_0), AGENT))
    fresh_folder = "rm -rf %s %s && mkdir %s" % (shlex.quote(unpacked), shlex.quote(downloaded),
                                                 shlex.quote(unpacked))
    curl = ["curl", url, "-s", "-o", downloaded] + CURL_TOOL_OPTIONS
    tar = ["tar", "xjf", downloaded, "--no-same-owner", "-C", unpacked]
    progress("3/4 agent package install (%s, taking turns with curl and tar)" % plural(INSTALL_RUNS, "run"))
    bounces = len(fake_agent.bounce_calls())
    update_times, curl_times, tar_times = interleaved(
        [([PROGRAM], reset), (curl, fresh_folder), (tar, None)], INSTALL_RUNS)
    installed = len(fake_agent.bounce_calls()) - bounces == INSTALL_RUNS
    subprocess.run(["sh", "-c", reset], check=True)
    processes, _, executed = count_processes([PROGRAM])
    installed = installed and os.path.getsize(AGENT) > AGENT_MIB * 1024 * 1024
    # Back to the state where a cycle has nothing to update.
    machine.server.set_version_file("version.txt", "1.0\n")
    subprocess.run(["sh", "-c", reset], check=True)
    raw_times = [fetch + unpack for fetch, unpack in zip(curl_times, tar_times)]
    overheads = [update - raw for update, raw in zip(update_times, raw_times)]

    section("3. Agent package install: one-shot `vaultmere-updater` updating the agent 1.0 -> 2.0 "
            "(%s, median)" % plural(INSTALL_RUNS, "run"))
    row("agent program %d MiB of random bytes; its archive" % AGENT_MIB, mib(os.path.getsize(archive) / 1024.0))
    row("vaultmere-updater (download, unpack, install, bounce)", sec(median(update_times)),
        "" if installed else "WARNING: the agent was not installed in every run")
    row("  baseline: curl -o + tar xjf of the same archive", sec(median(raw_times)),
        "taking turns with the updater's runs")
    row("    of which curl -o", sec(median(curl_times)), "the same options as the updater's download")
    row("    of which tar xjf", sec(median(tar_times)), "bzip2 of random bytes, the worst case")
    row("overhead over raw curl + tar (paired)", sec(median(overheads)),
        "includes the fixed 1 s pause after pkill, before the bounce")
    row("processes started by the install cycle (strace -f)", "%d" % processes,
        "%d programs executed" % executed)


# 4. The cost of one log line

# An agent whose --version prints this many more lines makes the updater
# log as many "-> " lines at L_INFO and none at NOTICE; everything else in
# the cycle stays the same.
VERBOSE_LINES = 10000


def bench_log_line():
    progress("4/4 cost of a log line: %d extra lines at INFO against NOTICE (%d runs each, in turn)"
             % (VERBOSE_LINES, RUNS))
    debug_lines = len(log_lines_of([PROGRAM], env=dict(os.environ, LOGLEVEL="DEBUG")))
    output = "Version: 1.0 (fake agent)\n" + "".join(
        "line %05d of a verbose agent's version output\n" % number for number in range(VERBOSE_LINES))
    fake_agent.set_knob("version_output", output)
    info_env = dict(os.environ, LOGLEVEL="INFO")
    notice_env = dict(os.environ, LOGLEVEL="NOTICE")
    info_lines = len(log_lines_of([PROGRAM], env=info_env))
    notice_lines = len(log_lines_of([PROGRAM], env=notice_env))
    info_times, notice_times = interleaved([(["env", "LOGLEVEL=INFO", PROGRAM], None),
                                            (["env", "LOGLEVEL=NOTICE", PROGRAM], None)], RUNS)
    fake_agent.clear_knob("version_output")
    extra = info_lines - notice_lines
    if extra <= 0:
        sys.exit("bench: LOGLEVEL=INFO wrote no more lines than NOTICE")
    differences = sorted(info - notice for info, notice in zip(info_times, notice_times))
    per_line = median(differences) / extra
    quartiles = (differences[len(differences) // 4] / extra, differences[(3 * len(differences)) // 4] / extra)

    section("4. Cost of one log line: a no-op cycle whose agent prints %d more lines, at L_INFO "
            "(each logged) against NOTICE (%d runs each, in turn)" % (VERBOSE_LINES, RUNS))
    row("cycle at LOGLEVEL=INFO", ms(median(info_times)), "%d log lines written" % info_lines)
    row("cycle at LOGLEVEL=NOTICE", ms(median(notice_times)), "%d log lines written" % notice_lines)
    row("wall time per log line (median of paired runs)", "%.1f us" % (per_line * 1e6),
        "quartiles %.1f-%.1f us; DESIGN: ~6 us" % (quartiles[0] * 1e6, quartiles[1] * 1e6))
    row("a plain no-op cycle at LOGLEVEL=DEBUG writes", "%d lines" % debug_lines,
        "about %s of log work at this cost" % ms(debug_lines * per_line))


def main():
    started = time.monotonic()
    progress("setting up the sandbox: repository, agent 1.0, updater %s" % VERSION)
    machine = Machine()
    try:
        for step in (lambda: bench_cycle(machine), bench_idle, lambda: bench_install(machine), bench_log_line):
            step()
            progress("  done at %.0f s" % (time.monotonic() - started))
    finally:
        fake_agent.stop_agents()
        machine.stop()
    print("\n".join(lines_out), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
