"""What every end-to-end test shares.

The build settings ctest passes in, installing and running the updater, its
log, the level file, polling and reaping helpers, and the base TestCase.
Every test runs as pid 1 of a sandbox of its own (tests/sandbox/run), so it
may write system paths freely; nothing of it outlives the test. Importing
this module also makes the fixtures under tests/fixtures importable
(`import repo_server`). Standard library only.
"""

import collections
import glob
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

E2E_DIR = os.path.dirname(os.path.abspath(__file__))
FIXTURES_DIR = os.path.join(os.path.dirname(E2E_DIR), "fixtures")
if FIXTURES_DIR not in sys.path:
    sys.path.insert(0, FIXTURES_DIR)

# Set by ctest for each test (tests/CMakeLists.txt); empty when unset.
BINARY = os.environ.get("VAULTMERE_BINARY", "")
SOURCE_DIR = os.environ.get("VAULTMERE_SOURCE_DIR") or os.path.dirname(os.path.dirname(E2E_DIR))
BUILD_DIR = os.environ.get("VAULTMERE_BUILD_DIR", "")
AGENT_REPO = os.environ.get("VAULTMERE_AGENT_REPO", "")
API_HOST = os.environ.get("VAULTMERE_API_HOST", "")
VERSION = os.environ.get("VAULTMERE_VERSION", "")

UPDATER_PATH = "/usr/bin/vaultmere-updater"
LOG_PATH = "/var/log/vaultmere-updater.log"
LOGLEVEL_FILE = "/tmp/loglevel"

# "2024-01-02 03:04:05 PID:42 ERROR: (main:17) message"
_LINE = re.compile(
    r"^(?P<time>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) PID:(?P<pid>\d+) "
    r"(?P<level>EMERG|ALERT|CRIT |ERROR|WARN |NOTIC|INFO |DEBUG): "
    r"\((?P<function>.*?):(?P<line>\d+)\) (?P<message>.*)$")

# The level constants' names, for tests that name a level the way the code does.
_LEVEL_WORDS = {
    "LOGLEVEL_EMERG": "EMERG", "LOGLEVEL_ALERT": "ALERT", "LOGLEVEL_CRIT": "CRIT",
    "LOGLEVEL_ERR": "ERROR", "LOGLEVEL_WARNING": "WARN", "LOGLEVEL_NOTICE": "NOTIC",
    "LOGLEVEL_INFO": "INFO", "LOGLEVEL_DEBUG": "DEBUG",
}

LogLine = collections.namedtuple("LogLine", "time pid level function line message")
LogLine.__doc__ = """One log entry; `level` is the level word without padding and colon ("WARN")."""


def require_sandbox():
    """Refuse to go on outside a sandbox: the tests rewrite system files."""
    if os.getpid() != 1:
        raise RuntimeError("end-to-end tests change system files; run them through ctest "
                           "or tests/sandbox/run, never on the host")


def install_updater(path=UPDATER_PATH):
    """Copy the built updater to `path`, mode 0755, and return `path`."""
    if not BINARY:
        raise RuntimeError("VAULTMERE_BINARY is not set; run the tests through ctest")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Rename into place: copying over a program that is running fails.
    staging = path + ".installing"
    shutil.copyfile(BINARY, staging)
    os.chmod(staging, 0o755)
    os.replace(staging, path)
    return path


def run_updater(*args, env=None, input=None, timeout=120, program=UPDATER_PATH):
    """Run the installed updater with `args` and wait for it.

    `env` adds to (a value of None removes from) the test's environment.
    Returns a subprocess.CompletedProcess: returncode, stdout, stderr (text).
    """
    environment = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return subprocess.run([program, *map(str, args)], input=input, env=environment,
                          capture_output=True, encoding="utf-8", errors="replace",
                          timeout=timeout)


def read_log():
    """The text of the updater's log, "" when there is none."""
    try:
        with open(LOG_PATH, encoding="utf-8", errors="replace") as log:
            return log.read()
    except FileNotFoundError:
        return ""


def read_lines(path):
    """The lines of a text file, [] when it does not exist."""
    try:
        with open(path) as handle:
            return handle.read().splitlines()
    except FileNotFoundError:
        return []


def log_lines():
    """The log as a list of LogLine; a line that does not start an entry
    continues the message of the entry before it."""
    entries = []
    for text in read_log().splitlines():
        match = _LINE.match(text)
        if match:
            entries.append(LogLine(match["time"], int(match["pid"]), match["level"].strip(),
                                   match["function"], int(match["line"]), match["message"]))
        elif entries:
            entries[-1] = entries[-1]._replace(message=entries[-1].message + "\n" + text)
    return entries


def find_lines(text, level=None):
    """Log entries whose message contains `text`, and, when `level` is given,
    that are of that level. `level` is a level word ("WARN", "ERROR", padding
    and colon optional) or a constant name ("LOGLEVEL_WARNING")."""
    word = None
    if level is not None:
        word = _LEVEL_WORDS.get(level, level.strip().rstrip(":").strip())
    return [entry for entry in log_lines()
            if text in entry.message and (word is None or entry.level == word)]


def set_loglevel(word):
    """Write the run-time level file, e.g. set_loglevel("L_DEBUG")."""
    with open(LOGLEVEL_FILE, "w") as levelfile:
        levelfile.write(word + "\n")


def wait_for(predicate, timeout=30, interval=0.05):
    """Call `predicate` until it returns a true value or `timeout` seconds
    pass; return its last result."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(interval)


def wait_for_exit(pid, timeout=30):
    """Wait for process `pid` to end and return its exit status as
    subprocess reports it (negative: killed by that signal).

    A daemon that detached from the updater is an orphan, and orphans of a
    sandbox are children of its pid 1, the test: so the test reaps it here.
    Returns None when `pid` is not a child (its status cannot be read) after
    it has gone, and raises TimeoutError when it is still running."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            reaped, status = os.waitpid(pid, os.WNOHANG)
            if reaped == pid:
                return os.waitstatus_to_exitcode(status)
        except ChildProcessError:
            if not _running(pid):
                return None
        if time.monotonic() >= deadline:
            raise TimeoutError("process %d still running after %s seconds" % (pid, timeout))
        time.sleep(0.05)


def _running(pid):
    """False once `pid` is gone or a zombie that another parent has yet to reap."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            # The state follows the parenthesised program name, which may hold blanks.
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def sanitizer_reports():
    """Reports that sanitizer builds wrote to their log_path files, as text."""
    prefixes = set()
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        for option in os.environ.get(variable, "").split(":"):
            if option.startswith("log_path="):
                prefixes.add(option[len("log_path="):])
    reports = []
    for prefix in sorted(prefixes):
        for path in sorted(glob.glob(glob.escape(prefix) + ".*")):
            with open(path, encoding="utf-8", errors="replace") as report:
                reports.append("%s:\n%s" % (path, report.read()))
    return "\n".join(reports)


class TestCase(unittest.TestCase):
    """Base of every end-to-end test: the built updater is installed at
    /usr/bin/vaultmere-updater, and a sanitizer report from any program the
    test ran fails the test."""

    def setUp(self):
        require_sandbox()
        install_updater()
        self.addCleanup(self._fail_on_sanitizer_reports)

    def _fail_on_sanitizer_reports(self):
        reports = sanitizer_reports()
        if reports:
            self.fail("sanitizer reports:\n" + reports)
