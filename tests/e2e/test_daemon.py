"""The installed updater in daemon mode: the hand-off to a detached daemon,
the signals that force a check or end it, --shutdown, and the lock that
keeps two check cycles from overlapping.

The daemon's first wait is random (up to 22 hours), so the tests signal it
instead of waiting. The test is pid 1 of its sandbox, so the detached daemon
is its child and the test reaps it to read its exit status."""

import fcntl
import os
import signal
import subprocess
import time
import unittest

import harness

import fake_agent

PID_FILE = "/var/run/vaultmere-updater.pid"
CYCLE_LOCK = "/var/run/vaultmere-updater.lock"
CYCLE_BANNER = "STAGE: Checking for agent updates."  # once per check cycle
LAST_STAGE = "STAGE: Checking for updater updates."
SHUTDOWN_GROUP = [signal.SIGABRT, signal.SIGFPE, signal.SIGILL, signal.SIGINT, signal.SIGSEGV,
                  signal.SIGTERM]
FORCE_CHECK_GROUP = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGCONT]
WAIT = 30  # generous bound on any one wait, so a fault fails instead of hanging

GATE_ENTERED = "/tmp/gate.entered"
GATE_OPEN = "/tmp/gate.open"
# Stands in for the agent: its --version answers only once the test opens
# the gate, so the check cycle that asks stays inside that command.
GATED_AGENT = """#!/bin/sh
touch %s
while [ ! -e %s ]; do sleep 0.1; done
echo 'Version: 7.7.7 (gated agent)'
""" % (GATE_ENTERED, GATE_OPEN)


def entries(pid, text):
    """Log entries of process `pid` whose message contains `text`."""
    return [entry for entry in harness.log_lines() if entry.pid == pid and text in entry.message]


def cycles(pid):
    """How many check cycles process `pid` has begun."""
    return len(entries(pid, CYCLE_BANNER))


def cycle_lock_free():
    """True when no process runs a check cycle (none holds the cycle lock)."""
    fd = os.open(CYCLE_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def signal_mask(pid, field):
    """The signals of a /proc/PID/status mask ("SigCgt", "SigIgn", ...) as a set."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                bits = int(line.split()[1], 16)
                return {number for number in range(1, 65) if bits & (1 << (number - 1))}
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def handled(pid, number):
    """True once signal `number` is no longer pending for `pid` (or `pid` has ended)."""
    if not alive(pid):
        return True
    return number not in signal_mask(pid, "SigPnd") | signal_mask(pid, "ShdPnd")


def process_state(pid):
    with open("/proc/%d/stat" % pid) as stat:
        text = stat.read()
    return text[text.rindex(")") + 2]


def alive(pid):
    try:
        return process_state(pid) != "Z"
    except FileNotFoundError:
        return False


def install_gated_agent():
    os.makedirs(os.path.dirname(fake_agent.AGENT_PATH), exist_ok=True)
    with open(fake_agent.AGENT_PATH, "w") as agent:
        agent.write(GATED_AGENT)
    os.chmod(fake_agent.AGENT_PATH, 0o755)


def open_gate():
    with open(GATE_OPEN, "w"):
        pass


class DaemonTestCase(harness.TestCase):
    """Starts daemons and makes sure none outlives its test."""

    def setUp(self):
        super().setUp()
        harness.set_loglevel("L_INFO")
        # A gate left closed must not keep a cycle (and its shell) blocked.
        self.addCleanup(open_gate)

    def start_daemon(self):
        """Run `vaultmere-updater --daemon`; return (daemon pid, the
        invoking command's result)."""
        result = harness.run_updater("--daemon")
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)
        with open(PID_FILE) as pidfile:
            text = pidfile.read()
        self.assertRegex(text, r"^[1-9][0-9]*$")
        pid = int(text)
        self.addCleanup(self.stop, pid)
        return pid, result

    def stop(self, pid):
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
        try:
            harness.wait_for_exit(pid, timeout=WAIT)
        except TimeoutError:
            pass

    def wait_idle(self, pid, count):
        """Wait until daemon `pid` has finished its `count`-th cycle and waits."""
        idle = harness.wait_for(lambda: cycles(pid) >= count and cycle_lock_free(), timeout=WAIT)
        self.assertTrue(idle, "daemon %d did not finish cycle %d; it began %d"
                        % (pid, count, cycles(pid)))
        self.assertEqual(cycles(pid), count)
        self.assertTrue(alive(pid))

    def assert_shut_down(self, pid, number):
        """Daemon `pid` ends with status 0 after logging its shutdown for signal `number`."""
        self.assertEqual(harness.wait_for_exit(pid, timeout=WAIT), 0)
        lines = entries(pid, "Signal %d received. Shutting down." % number)
        self.assertEqual([line.level for line in lines], ["WARN"])


class HandOffTest(DaemonTestCase):

    def test_DaemonHandOffLeavesADetachedDaemonAndReturns(self):
        # The first cycle stays in the agent's version query until the end,
        # so everything below holds before the first cycle has ended.
        install_gated_agent()
        started = time.monotonic()
        pid, _ = self.start_daemon()
        self.assertGreaterEqual(time.monotonic() - started, 2.5,
                                "the invoking process ended before the daemon settled")
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), harness.UPDATER_PATH)
        # The invoking process said goodbye and is gone; the daemon is another process.
        parents = {line.pid for line in harness.find_lines("Started first child. Parent closing.", "INFO")}
        self.assertEqual(len(parents), 1)
        parent = parents.pop()
        self.assertNotEqual(parent, pid)
        self.assertFalse(os.path.exists("/proc/%d" % parent))
        self.assertEqual([line.level for line in entries(pid, "Entered daemon mode.")], ["NOTIC"])
        # Detached: leads a session of its own, works in /, creates files
        # with the modes asked for.
        self.assertEqual(os.getsid(pid), pid)
        self.assertEqual(os.readlink("/proc/%d/cwd" % pid), "/")
        with open("/proc/%d/status" % pid) as status:
            self.assertIn("Umask:\t0000\n", status.read())
        # Later files and pipes can never become its standard streams.
        for descriptor in (0, 1, 2):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, descriptor)), "/dev/null")
        # Hang-up and child-status are ignored; both signal groups are
        # handled from the hand-off on, before the first cycle could end.
        self.assertLessEqual({signal.SIGHUP, signal.SIGCHLD}, signal_mask(pid, "SigIgn"))
        self.assertTrue(os.path.exists(GATE_ENTERED))
        self.assertLessEqual(set(SHUTDOWN_GROUP + FORCE_CHECK_GROUP), signal_mask(pid, "SigCgt"))
        open_gate()
        self.wait_idle(pid, 1)

    def test_DaemonCommandsReportTheirStatusAsUncollectable(self):
        pid, _ = self.start_daemon()
        self.wait_idle(pid, 1)
        statuses = {line.message for line in entries(pid, "EXIT STATUS: ")}
        self.assertEqual(statuses, {"EXIT STATUS: 255 pclose() VALUE: -1"})
        # Before the hand-off the same process still collected its commands' status.
        parent = harness.find_lines("Started first child. Parent closing.")[0].pid
        self.assertIn("EXIT STATUS: 0 pclose() VALUE: 0",
                      {line.message for line in entries(parent, "EXIT STATUS: ")})


class ForceCheckTest(DaemonTestCase):

    def test_ForceCheckSignalsStartACycleAtOnce(self):
        pid, _ = self.start_daemon()
        self.wait_idle(pid, 1)
        for number in FORCE_CHECK_GROUP:
            with self.subTest(signal=number.name):
                before = cycles(pid)
                if number == signal.SIGCONT:
                    # A stopped daemon that is let go checks at once.
                    os.kill(pid, signal.SIGSTOP)
                    self.assertTrue(harness.wait_for(lambda: process_state(pid) == "T", timeout=WAIT))
                os.kill(pid, number)
                self.wait_idle(pid, before + 1)
                lines = entries(pid, "Signal %d received. Force check." % number)
                self.assertEqual([line.level for line in lines], ["WARN"])
        # The forced check is used up: the daemon is back to a full wait.
        count = cycles(pid)
        self.assertFalse(harness.wait_for(lambda: cycles(pid) > count, timeout=5),
                         "the daemon kept checking after a forced check")
        self.assertTrue(alive(pid))

    def test_ForceCheckDuringTheFirstCycleLeavesTheDaemonRunning(self):
        install_gated_agent()
        pid, _ = self.start_daemon()
        self.assertTrue(harness.wait_for(lambda: os.path.exists(GATE_ENTERED), timeout=WAIT))
        # The first cycle now reads the agent's version through a pipe.
        os.kill(pid, signal.SIGUSR1)
        self.assertTrue(harness.wait_for(lambda: handled(pid, signal.SIGUSR1), timeout=WAIT))
        self.assertTrue(alive(pid), "a force-check signal during the first cycle ended the daemon")
        open_gate()
        # The pending check runs the second cycle right after the first.
        self.wait_idle(pid, 2)
        self.assertEqual(len(entries(pid, "Signal 10 received. Force check.")), 1)
        # The signal did not cut the command's output short.
        versions = [line.message.split("LOCAL VERSION: ")[1] for line in entries(pid, "LOCAL VERSION: ")]
        self.assertEqual(versions, ["7.7.7", "7.7.7"])


class ShutdownTest(DaemonTestCase):

    def test_ShutdownSignalsEndTheDaemonWithStatusZero(self):
        def send_sigterm(pid):
            os.kill(pid, signal.SIGTERM)

        def run_shutdown(pid):
            mark = len(harness.log_lines())
            result = harness.run_updater("--shutdown")
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
            lines = [line for line in harness.log_lines()[mark:]
                     if line.message == "Interrupted daemon process."]
            self.assertEqual([line.level for line in lines], ["NOTIC"])

        for name, act, number in (("SIGTERM", send_sigterm, signal.SIGTERM),
                                  ("--shutdown", run_shutdown, signal.SIGINT)):
            with self.subTest(way=name):
                pid, _ = self.start_daemon()
                self.wait_idle(pid, 1)
                act(pid)
                self.assert_shut_down(pid, number)
                # The orderly end: the logger's closing line comes last.
                messages = [line.message for line in harness.log_lines() if line.pid == pid]
                self.assertEqual(messages[-1], "Stopping logger")
                self.assertEqual(cycles(pid), 1)

    def test_FaultSignalsAreLoggedAndEndTheDaemonWithStatusZero(self):
        for number in (signal.SIGSEGV, signal.SIGFPE, signal.SIGILL, signal.SIGABRT):
            with self.subTest(signal=number.name):
                pid, _ = self.start_daemon()
                self.wait_idle(pid, 1)
                os.kill(pid, number)
                # Status 0 means it exited: no death by the signal, no core.
                self.assert_shut_down(pid, number)

    def test_ShutdownSignalDuringTheFirstCycleEndsTheDaemonAfterTheStep(self):
        install_gated_agent()
        pid, _ = self.start_daemon()
        self.assertTrue(harness.wait_for(lambda: os.path.exists(GATE_ENTERED), timeout=WAIT))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(harness.wait_for(lambda: handled(pid, signal.SIGTERM), timeout=WAIT))
        self.assertTrue(alive(pid), "SIGTERM during the first cycle met the default action")
        open_gate()
        self.assert_shut_down(pid, signal.SIGTERM)
        self.assertEqual(cycles(pid), 1)

    def test_ShutdownReachesADaemonWhoseProgramWasReplaced(self):
        pid, _ = self.start_daemon()
        self.wait_idle(pid, 1)
        # As after a self-update: a new program file under the same name.
        harness.install_updater()
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), harness.UPDATER_PATH + " (deleted)")
        result = harness.run_updater("--shutdown")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertTrue(harness.find_lines("Interrupted daemon process."))
        self.assert_shut_down(pid, signal.SIGINT)


class CycleLockTest(DaemonTestCase):

    def test_ForegroundRunWaitsForTheDaemonsCycle(self):
        install_gated_agent()
        daemon, _ = self.start_daemon()
        self.assertTrue(harness.wait_for(lambda: os.path.exists(GATE_ENTERED), timeout=WAIT))
        run = subprocess.Popen([harness.UPDATER_PATH], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (run.kill(), run.wait()))
        waiting = harness.wait_for(lambda: entries(run.pid, "Waiting for the running check cycle."),
                                   timeout=WAIT)
        self.assertEqual([line.level for line in waiting], ["NOTIC"])
        time.sleep(1)
        self.assertIsNone(run.poll())
        self.assertEqual(entries(run.pid, "STAGE: "), [], "two check cycles ran at once")
        open_gate()
        self.assertEqual(run.wait(timeout=120), 0)
        # The foreground cycle began only after the daemon's cycle had ended.
        lines = harness.log_lines()
        daemon_end = max(i for i, line in enumerate(lines)
                         if line.pid == daemon and LAST_STAGE in line.message)
        run_start = min(i for i, line in enumerate(lines)
                        if line.pid == run.pid and "STAGE: " in line.message)
        self.assertLess(daemon_end, run_start)
        self.assertEqual(len(entries(run.pid, "Waiting for the running check cycle.")), 1)
        self.assertEqual(cycles(run.pid), 1)
        self.wait_idle(daemon, 1)


if __name__ == "__main__":
    unittest.main()
