"""Start-up of the installed updater: the one-shot requests (help, version,
shutdown), invalid command lines, a plain foreground run, the check of the
tools it needs, and the API key prompt of --configure on a real terminal."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

import fake_agent
import packages
import repo_server

PID_FILE = "/var/run/vaultmere-updater.pid"
PROMPT = b"Enter API key: "
CYCLE_STAGES = ["STAGE: Checking for updater migration.",
                "STAGE: Checking for agent updates.",
                "STAGE: Checking for updater updates."]
LONG_OPTIONS = ["--help", "--version", "--shutdown", "--daemon", "--pidfile", "--logfile",
                "--configure", "--user", "--datacenter", "--flavor", "--apihost", "--apikey",
                "--authtoken"]
TOOLS = ["curl", "tar", "bzip2"]  # in the order the updater verifies them
FAKE_APT_CALLS = "/tmp/apt-get.calls"
CONFIGURE = ["--configure", "--user", "u", "--datacenter", "d"]


def lines_since(mark, text=None, level=None):
    """Log entries after the first `mark` entries, whose message contains
    `text` and whose level word is `level`, when those are given."""
    return [entry for entry in harness.log_lines()[mark:]
            if (text is None or text in entry.message) and (level is None or entry.level == level)]


def stage_messages(entries):
    return [entry.message.strip("= ") for entry in entries if "STAGE: " in entry.message]


def cycle_stages(entries):
    """The banners that open the three steps of a check cycle, in log order."""
    return [stage for stage in stage_messages(entries) if stage in CYCLE_STAGES]


def start_bystander(testcase, new_session=False):
    """An unrelated long-running process that must survive the test."""
    process = subprocess.Popen(["sleep", "300"], start_new_session=new_session)
    testcase.addCleanup(lambda: (process.kill(), process.wait()))
    return process


def kill_group(process):
    """Kill the process group that `process` leads, and reap `process`."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def run_on_terminal(args, answer=None, timeout=120):
    """Run the updater with a new pseudo-terminal as its controlling terminal
    and standard streams. Once it shows the API key prompt, type `answer`
    (bytes); with no answer given, end the input (^D) so that a prompt that
    should not have come cannot hang the test. Returns (exit status as
    subprocess reports it, everything the terminal showed)."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execv(harness.UPDATER_PATH, [harness.UPDATER_PATH, *args])
        finally:
            os._exit(127)
    shown = b""
    answered = False
    status = None
    deadline = time.monotonic() + timeout
    try:
        while status is None and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                # A command the updater started may still hold the terminal.
                reaped, wait_status = os.waitpid(pid, os.WNOHANG)
                if reaped == pid:
                    status = os.waitstatus_to_exitcode(wait_status)
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: nothing holds the terminal open any more
                break
            if not chunk:
                break
            shown += chunk
            if not answered and PROMPT in shown:
                os.write(master, b"\x04" if answer is None else answer)
                answered = True
        if status is None and time.monotonic() >= deadline:
            os.kill(pid, signal.SIGKILL)
    finally:
        os.close(master)
    if status is None:
        status = harness.wait_for_exit(pid, timeout=30)
    return status, shown.decode("utf-8", "replace")


class OneShotRequestTest(harness.TestCase):
    """Help, version and shutdown are served before anything else and end the process."""

    def setUp(self):
        super().setUp()
        harness.set_loglevel("L_DEBUG")

    def test_HelpPrintsTheSyntaxAndLogsBannerAndOptionDump(self):
        for option in ("--help", "-h"):
            with self.subTest(option=option):
                mark = len(harness.log_lines())
                result = harness.run_updater(option)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertTrue(result.stdout.startswith("vaultmere-updater syntax:"), result.stdout)
                self.assertTrue(result.stdout.endswith("\n"))
                for long_option in LONG_OPTIONS:
                    self.assertIn(long_option, result.stdout)
                # Banner and option dump come before the request is served.
                self.assertTrue(lines_since(mark, "Revision: " + harness.VERSION, "INFO"))
                self.assertTrue(lines_since(mark, "API host: " + harness.API_HOST, "DEBUG"))
                self.assertTrue(lines_since(mark, "User name: ", "DEBUG"))
                # Nothing of a cycle, not even the tool check.
                self.assertEqual(lines_since(mark, "which "), [])
                self.assertEqual(stage_messages(lines_since(mark)), [])

    def test_VersionPrintsTwoLinesNamingTheBuild(self):
        for option in ("--version", "-v"):
            with self.subTest(option=option):
                mark = len(harness.log_lines())
                result = harness.run_updater(option)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertTrue(result.stdout.endswith("\n"))
                lines = result.stdout.split("\n")[:-1]
                self.assertEqual(len(lines), 2, result.stdout)
                self.assertRegex(lines[0], r"^Version: %s \([0-9a-f]{40}\)$" % re.escape(harness.VERSION))
                # The self-update reads an installed updater's version as the second word.
                self.assertEqual(lines[0].split(" ")[1], harness.VERSION)
                self.assertRegex(lines[1], r"^Build Date: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                           r"\d\d \d{4} \d\d:\d\d:\d\d "
                                           r"\((Release|Debug|RelWithDebInfo|MinSizeRel)\)$")
                self.assertTrue(lines_since(mark, "Revision: " + harness.VERSION, "INFO"))
                self.assertTrue(lines_since(mark, "API host: " + harness.API_HOST, "DEBUG"))
                self.assertEqual(lines_since(mark, "which "), [])

    def test_HelpWinsOverVersion(self):
        help_text = harness.run_updater("--help").stdout
        for args in (["--version", "--help"], ["--help", "--version"], ["-vh"]):
            with self.subTest(args=args):
                result = harness.run_updater(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, help_text)
                self.assertNotIn("Version:", result.stdout)

    def test_InvalidCommandLineShowsHelpAndFailsWithStatusTwo(self):
        help_text = harness.run_updater("--help").stdout
        cases = [
            (["--bogus"], None),
            (["--user"], None),  # a value is missing
            (["--daemon", "--shutdown"], "Conflicting options 'daemon' and 'shutdown'."),
            (["--version", "--daemon"], "Conflicting options 'version' and 'daemon'."),
            (["--configure", "--daemon", "--user", "u", "--datacenter", "d", "--authtoken", "t0ken"],
             "Conflicting options 'configure' and 'daemon'."),
            (["--configure", "--user", "u"], "Option 'configure' requires option 'datacenter'."),
            (["--configure", "--datacenter", "d"], "Option 'configure' requires option 'user'."),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                mark = len(harness.log_lines())
                result = harness.run_updater(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, help_text)
                self.assertRegex(result.stderr, r"^vaultmere-updater: [^\n]+\n$")
                reason = result.stderr[len("vaultmere-updater: "):-1]
                if error is not None:
                    self.assertEqual(reason, error)
                self.assertEqual([e.message for e in lines_since(mark, level="ERROR")
                                  if e.function == "ParseCommands"], [reason])
                self.assertEqual(lines_since(mark, "which "), [])
                self.assertEqual(stage_messages(lines_since(mark)), [])
                self.assertFalse(os.path.exists(PID_FILE))

    def test_ShutdownWithoutARunningDaemonDoesNothing(self):
        # The first shares the process group of the updater run, the second
        # leads a group of its own.
        bystanders = [start_bystander(self), start_bystander(self, new_session=True)]
        # A missing file, and contents that name no process or, taken as a
        # pid by kill(), whole process groups or every process.
        for content in (None, "", "not-a-pid", "0", "-1", "-%d" % bystanders[1].pid, "99999999999"):
            with self.subTest(pidfile=content):
                if content is None:
                    if os.path.exists(PID_FILE):
                        os.remove(PID_FILE)
                else:
                    with open(PID_FILE, "w") as pidfile:
                        pidfile.write(content)
                mark = len(harness.log_lines())
                result = harness.run_updater("--shutdown")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                self.assertEqual(lines_since(mark, "Interrupted daemon process."), [])
                self.assertEqual(lines_since(mark, "which "), [])
                time.sleep(0.2)
                for bystander in bystanders:
                    self.assertIsNone(bystander.poll(), "an unrelated process was signalled")

    def test_ShutdownLeavesAProcessNamedInAStalePidFileAlone(self):
        # A stale pid file may name any process: a plain one, and one whose
        # name (comm, command line) reads like the updater's but whose program
        # is a shell.
        script = os.path.join(tempfile.mkdtemp(), "vaultmere-updater")
        with open(script, "w") as handle:
            handle.write("#!/bin/sh\nsleep 300\n")
        os.chmod(script, 0o755)
        lookalike = subprocess.Popen([script], start_new_session=True)
        self.addCleanup(kill_group, lookalike)

        def comm():
            with open("/proc/%d/comm" % lookalike.pid) as name:
                return name.read()
        # The kernel keeps only the first 15 characters of a program's name.
        self.assertTrue(harness.wait_for(lambda: comm() == "vaultmere-updat\n", timeout=10), comm())
        for process in (start_bystander(self), lookalike):
            with self.subTest(program=os.readlink("/proc/%d/exe" % process.pid)):
                with open(PID_FILE, "w") as pidfile:
                    pidfile.write(str(process.pid))
                mark = len(harness.log_lines())
                result = harness.run_updater("--shutdown")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                self.assertEqual(lines_since(mark, "Interrupted daemon process."), [])
                time.sleep(0.5)
                self.assertIsNone(process.poll(), "the process of a stale pid file was signalled")


class ForegroundRunTest(harness.TestCase):
    """Without a request or --daemon the updater runs one check cycle and ends."""

    def setUp(self):
        super().setUp()
        harness.set_loglevel("L_INFO")

    def test_PlainRunRunsOneCycleAndSucceeds(self):
        # The repository is unreachable here: the cycle's steps fail, the run does not.
        result = harness.run_updater()
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)
        self.assertEqual(cycle_stages(harness.log_lines()), CYCLE_STAGES)
        self.assertFalse(os.path.exists(PID_FILE))
        self.assertEqual(harness.find_lines("Signal "), [])

    def test_ForegroundRunKeepsTheDefaultSignalActions(self):
        # Like a Ctrl-C at the console: SIGINT ends a one-shot run at once,
        # even while it runs a command.
        gate = os.path.join(tempfile.mkdtemp(), "agent.pid")
        os.makedirs(os.path.dirname(fake_agent.AGENT_PATH), exist_ok=True)
        with open(fake_agent.AGENT_PATH, "w") as agent:
            agent.write("#!/bin/sh\necho $$ >%s.new\nmv %s.new %s\nexec sleep 300\n" % (gate, gate, gate))
        os.chmod(fake_agent.AGENT_PATH, 0o755)
        run = subprocess.Popen([harness.UPDATER_PATH], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (run.kill(), run.wait()))
        self.assertTrue(harness.wait_for(lambda: os.path.exists(gate), timeout=60),
                        "the run never asked the agent for its version")
        with open(gate) as pidfile:
            agent = int(pidfile.read())
        self.addCleanup(os.kill, agent, signal.SIGKILL)
        os.kill(run.pid, signal.SIGINT)
        self.assertEqual(run.wait(timeout=30), -signal.SIGINT)
        self.assertEqual(harness.find_lines("Signal "), [])


class ToolCheckTest(harness.TestCase):
    """curl, tar and bzip2 must be on PATH, or be installed, before any cycle."""

    def setUp(self):
        super().setUp()
        harness.set_loglevel("L_INFO")
        # A Debian host, whose tools come from apt-get.
        for release in ("/etc/redhat-release", "/etc/arch-release", "/etc/gentoo-release"):
            if os.path.exists(release):
                os.remove(release)
        with open("/etc/debian_version", "w") as handle:
            handle.write("12.0\n")
        with open("/etc/issue", "w") as handle:
            handle.write("Debian GNU/Linux 12 \\n \\l\n\n")

    def hide_tool(self, name):
        """Take `name` off PATH for the rest of the test (apt-get can bring it back)."""
        path = shutil.which(name)
        self.assertIsNotNone(path, "%s is not installed on this machine" % name)
        os.rename(path, os.path.join("/usr/bin", name + ".hidden"))
        self.assertIsNone(shutil.which(name), "another %s is on PATH" % name)
        self.addCleanup(self.restore_tool, name)

    def restore_tool(self, name):
        hidden = os.path.join("/usr/bin", name + ".hidden")
        if os.path.exists(hidden):
            os.rename(hidden, os.path.join("/usr/bin", name))

    def install_fake_apt_get(self, restores):
        """Put an apt-get first on PATH that records its arguments and, when
        `restores`, brings the hidden tool back; otherwise it fails."""
        action = 'mv "/usr/bin/$3.hidden" "/usr/bin/$3"\n' if restores else "exit 100\n"
        path = "/usr/local/sbin/apt-get"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as handle:
            handle.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >>%s\n%s" % (FAKE_APT_CALLS, action))
        os.chmod(path, 0o755)
        self.assertEqual(shutil.which("apt-get"), path)

    def apt_get_calls(self):
        try:
            with open(FAKE_APT_CALLS) as calls:
                return calls.read().splitlines()
        except FileNotFoundError:
            return []

    def test_MissingToolThatCannotBeInstalledStopsTheRun(self):
        self.install_fake_apt_get(restores=False)
        for index, tool in enumerate(TOOLS):
            with self.subTest(tool=tool):
                self.hide_tool(tool)
                if os.path.exists(FAKE_APT_CALLS):
                    os.remove(FAKE_APT_CALLS)
                mark = len(harness.log_lines())
                result = harness.run_updater()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.apt_get_calls(), ["-y install " + tool])
                self.assertTrue(lines_since(mark, "Missing " + tool, "INFO"))
                self.assertTrue(lines_since(mark, "Package install failed for " + tool, "ERROR"))
                self.assertEqual([e.message for e in lines_since(mark, "Unable to verify dependency")],
                                 ["Unable to verify dependency: " + tool])
                for earlier in TOOLS[:index]:
                    self.assertTrue(lines_since(mark, "Found " + earlier, "INFO"))
                for later in TOOLS[index + 1:]:
                    self.assertEqual(lines_since(mark, "which " + later), [], "probed after a failure")
                self.assertEqual(stage_messages(lines_since(mark)), [])
                self.restore_tool(tool)

    def test_MissingToolStopsEveryRunButHelpVersionAndShutdown(self):
        self.install_fake_apt_get(restores=False)
        self.hide_tool("bzip2")
        cases = [
            ([], 1),
            (["--daemon"], 1),
            (CONFIGURE + ["--authtoken", "t0ken"], 1),
            (["--help"], 0),
            (["--version"], 0),
            (["--shutdown"], 0),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                mark = len(harness.log_lines())
                result = harness.run_updater(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                verified = bool(lines_since(mark, "Unable to verify dependency: bzip2", "ERROR"))
                self.assertEqual(verified, status == 1)
                self.assertEqual(stage_messages(lines_since(mark)), [])
                self.assertEqual(lines_since(mark, "Entered daemon mode."), [])
                self.assertFalse(os.path.exists(PID_FILE))

    def test_MissingToolInstalledWithAptGetLetsTheRunGoOn(self):
        self.install_fake_apt_get(restores=True)
        self.hide_tool("bzip2")
        result = harness.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.apt_get_calls(), ["-y install bzip2"])
        self.assertTrue(harness.find_lines("Shell: apt-get -y install bzip2", "INFO"))
        messages = [entry.message for entry in harness.log_lines()]
        self.assertLess(messages.index("Missing bzip2"), messages.index("Found bzip2"))
        self.assertEqual(harness.find_lines("Unable to verify dependency"), [])
        self.assertEqual(cycle_stages(harness.log_lines()), CYCLE_STAGES)

    def test_MissingToolOnAnUnknownDistributionStopsTheRun(self):
        self.install_fake_apt_get(restores=True)
        self.hide_tool("tar")
        os.remove("/etc/debian_version")
        result = harness.run_updater()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.apt_get_calls(), [])
        self.assertTrue(harness.find_lines("Could not detect installer type", "ERROR"))
        self.assertTrue(harness.find_lines("Unable to verify dependency: tar", "ERROR"))


class ApiKeyPromptTest(harness.TestCase):
    """--configure without a credential asks for an API key on the terminal."""

    def setUp(self):
        super().setUp()
        harness.set_loglevel("L_DEBUG")

    def test_NoKeyAtThePromptEndsTheRunWithStatusOne(self):
        for name, answer in (("empty line", b"\n"), ("end of input", b"\x04")):
            with self.subTest(answer=name):
                mark = len(harness.log_lines())
                status, shown = run_on_terminal(CONFIGURE, answer)
                self.assertEqual(status, 1, shown)
                self.assertEqual(shown.count(PROMPT.decode()), 1, shown)
                self.assertEqual(stage_messages(lines_since(mark)), [])
                self.assertEqual(lines_since(mark, "Authentication provided"), [])

    def test_CredentialOnTheCommandLineIsNotPromptedFor(self):
        for option in ("--authtoken", "--apikey"):
            with self.subTest(option=option):
                mark = len(harness.log_lines())
                status, shown = run_on_terminal(CONFIGURE + [option, "given-credential"])
                self.assertNotIn(PROMPT.decode(), shown)
                self.assertEqual(status, 0, shown)
                self.assertTrue(lines_since(mark, "Authentication provided via command line.", "INFO"))
                self.assertEqual(cycle_stages(lines_since(mark)), CYCLE_STAGES)
                self.assertNotIn("given-credential", harness.read_log())

    def test_KeyTypedAtThePromptRegistersTheAgentAndStaysHidden(self):
        key = "Typed-K3y-at-the-Prompt-5150"
        repo = repo_server.setup_repository()
        self.addCleanup(repo.stop)
        build = tempfile.mkdtemp(prefix="packages-")
        repo.publish_agent("2.0", packages.build_agent_package("2.0", build), latest=True)
        repo.set_version_file("updater-version.txt", harness.VERSION + "\n")

        status, shown = run_on_terminal(CONFIGURE, key.encode() + b"\n")
        self.assertEqual(status, 0, shown)
        self.assertEqual(shown.count(PROMPT.decode()), 1, shown)
        self.assertNotIn(key, shown, "the terminal echoed the key")
        # The one foreground cycle registered the new agent with the typed key.
        calls = fake_agent.configure_calls()
        self.assertEqual(len(calls), 1, calls)
        self.assertEqual(calls[0][calls[0].index("--apikey") + 1], key)
        self.assertTrue(os.path.exists(fake_agent.BOOTSTRAP))
        self.assertIn("STAGE: Registering agent.", stage_messages(harness.log_lines()))
        # The log shows the configure command, with the key masked, and
        # nowhere the key itself.
        commands = harness.find_lines("--configure --noninteractive")
        self.assertEqual(len(commands), 1, harness.read_log())
        self.assertIn("[HIDDEN]", commands[0].message)
        self.assertNotIn(key, harness.read_log())


if __name__ == "__main__":
    unittest.main()
