"""The updater's own package: what the archive holds, its install script on
hosts with systemd, with SysV init and with neither (run by an operator and
through the real hand-over at the end of a self-update), and publishing
packages into a repository folder with scripts/publish-repo.

Init system tools are stand-ins that record their calls (the sandbox has no
running systemd); everything else is real: the built package, sh, tar, the
daemon, its pid file and signals, and an HTTPS repository.
"""

import os
import signal
import stat
import subprocess
import tarfile
import tempfile
import threading
import unittest

import harness  # also makes the fixtures importable

import packages
import repo_server

VERSION = harness.VERSION
TOP = "vaultmere-updater-" + VERSION
PACKAGE = (os.environ.get("VAULTMERE_UPDATER_PACKAGE")
           or os.path.join(harness.BUILD_DIR, TOP + ".tar.bz2"))
PACKAGING_DIR = os.path.join(harness.SOURCE_DIR, "packaging")
PUBLISH_REPO = os.path.join(harness.SOURCE_DIR, "scripts", "publish-repo")

PIDFILE = "/var/run/vaultmere-updater.pid"
UNIT = "vaultmere-updater.service"
UNIT_PATH = "/etc/systemd/system/" + UNIT
INIT_SCRIPT = "/etc/init.d/vaultmere-updater"
LOGROTATE_PATH = "/etc/logrotate.d/vaultmere-updater"
OLD_DAEMON_PROGRAM = "/usr/local/sbin/vaultmere-updater"

FAKE_BIN = "/tmp/fake-init-tools"
CALLS = os.path.join(FAKE_BIN, "calls")
# Records its call as one line "TOOL ARGS..." and fails when FAKE_TOOL_FAIL
# names the tool and its first argument.
FAKE_TOOL = """#!/bin/sh
tool=${0##*/}
printf '%s\\n' "$tool $*" >>/tmp/fake-init-tools/calls
if [ "${FAKE_TOOL_FAIL:-}" = "$tool ${1:-}" ]; then
    echo "$tool: simulated failure" >&2
    exit 1
fi
exit 0
"""
SYSV_TOOLS = ("update-rc.d", "chkconfig")

WAIT = 60  # generous bound on any single wait, so a fault fails instead of hanging


def env_with_fake_tools(**extra):
    environment = dict(os.environ)
    environment["PATH"] = FAKE_BIN + ":" + environment.get("PATH", "/usr/bin:/bin")
    environment.update(extra)
    return environment


def fake_tool(name):
    """Put a recording stand-in for `name` first on the PATH the tests pass on."""
    os.makedirs(FAKE_BIN, exist_ok=True)
    path = os.path.join(FAKE_BIN, name)
    with open(path, "w") as handle:
        handle.write(FAKE_TOOL)
    os.chmod(path, 0o755)


def recorded_calls():
    return harness.read_lines(CALLS)


def hide_real_sysv_tools():
    """Remove the host's SysV registration tools from the sandbox's /usr."""
    for folder in ("/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        for tool in SYSV_TOOLS:
            path = os.path.join(folder, tool)
            if os.path.lexists(path):
                os.remove(path)


def make_systemd_host():
    os.makedirs("/run/systemd/system", exist_ok=True)


def unpack_package():
    """Unpack the built package into /tmp with real tar; return its folder."""
    subprocess.run(["tar", "-xjf", PACKAGE, "-C", "/tmp"], check=True, timeout=WAIT)
    return os.path.join("/tmp", TOP)


def run_install(folder, *args, env=None):
    """Run the package's installstartup.sh as an operator would."""
    script = os.path.join(folder, "installstartup.sh")
    return subprocess.run([script, *args], env=env or env_with_fake_tools(),
                          capture_output=True, text=True, timeout=3 * WAIT)


def program_of(pid):
    """The program process `pid` runs, "" when it is gone (or a zombie)."""
    try:
        return os.readlink("/proc/%d/exe" % pid).replace(" (deleted)", "")
    except OSError:
        return ""


def running_pid():
    """The pid named in the pid file when it is a running vaultmere-updater, else None."""
    try:
        with open(PIDFILE) as handle:
            pid = int(handle.read())
    except (OSError, ValueError):
        return None
    return pid if os.path.basename(program_of(pid)) == "vaultmere-updater" else None


def file_bytes(path):
    with open(path, "rb") as handle:
        return handle.read()


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class PackageTestCase(harness.TestCase):
    """Checks shared by the install script's tests."""

    def stop_daemon_at_end(self, pid):
        def stop():
            if program_of(pid):
                harness.run_updater("--shutdown", timeout=WAIT)
            harness.wait_for_exit(pid, timeout=WAIT)
        self.addCleanup(stop)

    def assertSucceeded(self, result):
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        self.assertNotIn("ERROR", output)

    def assertFailed(self, result):
        output = result.stdout + result.stderr
        self.assertNotEqual(result.returncode, 0, output)
        self.assertIn("ERROR", result.stdout)

    def assertInstalledFrom(self, folder, name, target, mode):
        self.assertEqual(file_bytes(target), file_bytes(os.path.join(folder, name)), target)
        self.assertEqual(mode_of(target), mode, target)

    def assertDaemonRuns(self, program="/usr/bin/vaultmere-updater"):
        pid = harness.wait_for(running_pid, timeout=WAIT)
        self.assertIsNotNone(pid, "no running daemon named in %s\n%s" % (PIDFILE, harness.read_log()))
        self.assertEqual(program_of(pid), program)
        return pid


class PackageLayoutTest(harness.TestCase):

    def test_archive_holds_one_top_folder_with_the_program_and_service_files(self):
        with tarfile.open(PACKAGE, "r:bz2") as archive:
            members = {member.name: member for member in archive.getmembers()}
        expected_modes = {
            TOP: 0o755,
            TOP + "/vaultmere-updater": 0o755,
            TOP + "/installstartup.sh": 0o755,
            TOP + "/vaultmere-updater.init": 0o755,
            TOP + "/vaultmere-updater.service": 0o644,
            TOP + "/vaultmere-updater.logrotate": 0o644,
        }
        self.assertEqual(sorted(members), sorted(expected_modes))
        for name, mode in expected_modes.items():
            member = members[name]
            self.assertEqual(stat.S_IMODE(member.mode), mode, name)
            self.assertEqual((member.uid, member.gid), (0, 0), name)

        folder = unpack_package()
        self.assertEqual(file_bytes(os.path.join(folder, "vaultmere-updater")), file_bytes(harness.BINARY))
        version = subprocess.run([os.path.join(folder, "vaultmere-updater"), "--version"],
                                 capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertTrue(version.stdout.startswith("Version: %s (" % VERSION), version.stdout)
        for script in ("installstartup.sh", "vaultmere-updater.init"):
            syntax = subprocess.run(["sh", "-n", os.path.join(folder, script)],
                                    capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(syntax.returncode, 0, script + ": " + syntax.stderr)


class OperatorInstallTest(PackageTestCase):
    """First install by an operator from the unpacked package."""

    def setUp(self):
        super().setUp()
        os.remove(harness.UPDATER_PATH)
        self.folder = unpack_package()

    def test_without_init_system_installs_the_program_and_starts_the_daemon(self):
        hide_real_sysv_tools()
        result = run_install(self.folder, self.folder, "vaultmere-updater")
        self.assertSucceeded(result)
        self.assertInstalledFrom(self.folder, "vaultmere-updater", harness.UPDATER_PATH, 0o755)
        self.assertInstalledFrom(self.folder, "vaultmere-updater.logrotate", LOGROTATE_PATH, 0o644)
        pid = self.assertDaemonRuns()
        self.stop_daemon_at_end(pid)
        self.assertTrue(harness.find_lines("Entered daemon mode."), harness.read_log())

    def test_reinstall_stops_the_running_daemon_before_starting_the_new_one(self):
        hide_real_sysv_tools()
        self.assertSucceeded(run_install(self.folder, self.folder, "vaultmere-updater"))
        first = self.assertDaemonRuns()
        self.stop_daemon_at_end(first)

        self.assertSucceeded(run_install(self.folder, self.folder, "vaultmere-updater"))
        # The first daemon ended through its orderly shutdown, before the
        # second one was started.
        self.assertEqual(harness.wait_for_exit(first, timeout=WAIT), 0)
        self.assertTrue(harness.find_lines("Signal 2 received. Shutting down.", "WARN"))
        second = self.assertDaemonRuns()
        self.stop_daemon_at_end(second)
        self.assertNotEqual(first, second)

    def test_with_systemd_installs_enables_and_restarts_the_unit(self):
        make_systemd_host()
        fake_tool("systemctl")
        result = run_install(self.folder, self.folder, "vaultmere-updater")
        self.assertSucceeded(result)
        self.assertInstalledFrom(self.folder, UNIT, UNIT_PATH, 0o644)
        self.assertInstalledFrom(self.folder, "vaultmere-updater", harness.UPDATER_PATH, 0o755)
        self.assertEqual(recorded_calls(), [
            "systemctl daemon-reload",
            "systemctl enable " + UNIT,
            "systemctl restart " + UNIT,
        ])
        # systemd starts the daemon; the script must not start one of its own.
        self.assertIsNone(running_pid())

    def test_with_update_rc_d_installs_registers_and_starts_the_init_script(self):
        self.check_sysv_install("update-rc.d", "update-rc.d vaultmere-updater defaults")

    def test_with_chkconfig_installs_registers_and_starts_the_init_script(self):
        self.check_sysv_install("chkconfig", "chkconfig --add vaultmere-updater")

    def check_sysv_install(self, tool, expected_call):
        hide_real_sysv_tools()
        fake_tool(tool)
        result = run_install(self.folder, self.folder, "vaultmere-updater")
        self.assertSucceeded(result)
        self.assertInstalledFrom(self.folder, "vaultmere-updater.init", INIT_SCRIPT, 0o755)
        self.assertEqual(recorded_calls(), [expected_call])
        pid = self.assertDaemonRuns()
        self.stop_daemon_at_end(pid)

        status = subprocess.run([INIT_SCRIPT, "status"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(status.returncode, 0, status.stdout)
        self.assertIn(str(pid), status.stdout)
        stop = subprocess.run([INIT_SCRIPT, "stop"], capture_output=True, text=True, timeout=2 * WAIT)
        self.assertEqual(stop.returncode, 0, stop.stdout)
        self.assertEqual(harness.wait_for_exit(pid, timeout=WAIT), 0)
        status = subprocess.run([INIT_SCRIPT, "status"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(status.returncode, 1, status.stdout)  # stopped, pid file left behind

    def test_folder_without_the_program_fails_and_installs_nothing(self):
        hide_real_sysv_tools()
        os.remove(os.path.join(self.folder, "vaultmere-updater"))
        result = run_install(self.folder, self.folder, "vaultmere-updater")
        self.assertFailed(result)
        self.assertFalse(os.path.exists(harness.UPDATER_PATH))
        self.assertIsNone(running_pid())

    def test_failing_systemctl_fails_the_install_before_any_restart(self):
        make_systemd_host()
        fake_tool("systemctl")
        result = run_install(self.folder, self.folder, "vaultmere-updater",
                             env=env_with_fake_tools(FAKE_TOOL_FAIL="systemctl enable"))
        self.assertFailed(result)
        self.assertEqual(recorded_calls(), ["systemctl daemon-reload", "systemctl enable " + UNIT])

    def test_refuses_arguments_it_was_not_made_for(self):
        hide_real_sysv_tools()
        cases = {
            "another service": (self.folder, "stowkeeper"),
            "a third word other than bounce": (self.folder, "vaultmere-updater", "restart"),
            "a missing package folder": ("/tmp/no-such-folder", "vaultmere-updater"),
            "no service name": (self.folder,),
            "too many words": (self.folder, "vaultmere-updater", "bounce", "again"),
        }
        for name, args in cases.items():
            with self.subTest(name):
                result = run_install(self.folder, *args)
                self.assertFailed(result)
                self.assertFalse(os.path.exists(harness.UPDATER_PATH))
                self.assertFalse(os.path.exists(LOGROTATE_PATH))
                self.assertIsNone(running_pid())


class HandOverTest(PackageTestCase):
    """The end of a real self-update: a daemon finds a newer updater in the
    HTTPS repository (laid out by publish-repo), installs it and execs the
    package's installstartup.sh in its own process with "bounce"."""

    def setUp(self):
        super().setUp()
        hide_real_sysv_tools()
        self.repo = repo_server.setup_repository()
        self.addCleanup(self.repo.stop)
        # The old daemon runs from elsewhere; /usr/bin holds an older
        # updater, so the first check cycle installs the published one.
        harness.install_updater(OLD_DAEMON_PROGRAM)
        packages.write_fake_updater("0.0.1", harness.UPDATER_PATH)

    def publish(self, package):
        result = subprocess.run([PUBLISH_REPO, self.repo.root, "--updater", package],
                                capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def hand_over(self, package):
        """Start the old daemon, publish `package` and force a check; return
        (the old daemon's pid, the status its process ended with)."""
        started = subprocess.run([OLD_DAEMON_PROGRAM, "--daemon"], env=env_with_fake_tools(),
                                 capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(started.returncode, 0, started.stderr)
        # Nothing is published yet, so this pid cannot be a successor.
        old = running_pid()
        self.assertIsNotNone(old, harness.read_log())
        self.assertTrue(harness.wait_for(
            lambda: [line for line in harness.find_lines("Failed to download package") if line.pid == old],
            timeout=WAIT), harness.read_log())

        self.publish(package)
        os.kill(old, signal.SIGUSR1)
        try:
            status = harness.wait_for_exit(old, timeout=2 * WAIT)
        except TimeoutError:
            self.fail("the old daemon never handed over:\n" + harness.read_log())
        self.assertTrue([line for line in harness.find_lines("Install latest updater package.")
                         if line.pid == old], harness.read_log())
        self.assertEqual(harness.run_updater("--version").stdout.split()[1], VERSION)
        return old, status

    def test_without_init_system_the_new_program_takes_over(self):
        old, status = self.hand_over(PACKAGE)
        self.assertEqual(status, 0, harness.read_log())
        new = self.assertDaemonRuns()
        self.stop_daemon_at_end(new)
        self.assertNotEqual(new, old)
        self.assertTrue(os.path.exists(LOGROTATE_PATH))

    def test_with_sysv_the_init_script_starts_the_new_program(self):
        fake_tool("update-rc.d")
        old, status = self.hand_over(PACKAGE)
        # The pid file still names the hand-over's own process until the
        # new daemon writes it: the init script must not take that process
        # for a running daemon.
        self.assertEqual(status, 0, harness.read_log())
        self.assertEqual(recorded_calls(), ["update-rc.d vaultmere-updater defaults"])
        new = self.assertDaemonRuns()
        self.stop_daemon_at_end(new)
        self.assertNotEqual(new, old)
        self.assertEqual(mode_of(INIT_SCRIPT), 0o755)

    def test_with_systemd_the_restart_is_queued_without_waiting(self):
        make_systemd_host()
        fake_tool("systemctl")
        _, status = self.hand_over(PACKAGE)
        self.assertEqual(status, 0, harness.read_log())
        self.assertEqual(recorded_calls(), [
            "systemctl daemon-reload",
            "systemctl enable " + UNIT,
            "systemctl --no-block restart " + UNIT,
        ])
        self.assertEqual(mode_of(UNIT_PATH), 0o644)
        self.assertIsNone(running_pid())

    def test_failed_hand_over_still_leaves_the_new_updater_running(self):
        # A package holding only the program and the install script: the
        # logrotate snippet is missing, so the install fails half-way.
        with tempfile.TemporaryDirectory() as staging:
            partial = packages.build_updater_package(
                VERSION, staging, harness.BINARY,
                install_script=os.path.join(PACKAGING_DIR, "installstartup.sh"))
            old, status = self.hand_over(partial)
        self.assertNotEqual(status, 0)
        new = self.assertDaemonRuns()
        self.stop_daemon_at_end(new)
        self.assertNotEqual(new, old)


class PublishRepoTest(harness.TestCase):

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="publish-")
        self.repo = os.path.join(self.work, "repo")

    def publish(self, *args):
        return subprocess.run([PUBLISH_REPO, self.repo, *args], capture_output=True, text=True,
                              timeout=WAIT)

    def agent_package(self, version, **options):
        return packages.build_agent_package(version, self.work, **options)

    def tree(self):
        found = []
        for parent, _, files in os.walk(self.repo):
            found += [os.path.relpath(os.path.join(parent, name), self.repo) for name in files]
        return sorted(found)

    def test_lays_out_the_repository_the_updater_reads(self):
        agent = self.agent_package("4.5.6")
        result = self.publish("--agent", agent, "--updater", PACKAGE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.tree(), sorted([
            "version.txt", "updater-version.txt",
            "tar/stowkeeper-4.5.6.tar.bz2", "updater/%s.tar.bz2" % TOP]))
        self.assertEqual(file_bytes(os.path.join(self.repo, "version.txt")), b"4.5.6\n")
        self.assertEqual(file_bytes(os.path.join(self.repo, "updater-version.txt")),
                         (VERSION + "\n").encode())
        self.assertEqual(file_bytes(os.path.join(self.repo, "tar/stowkeeper-4.5.6.tar.bz2")),
                         file_bytes(agent))
        self.assertEqual(file_bytes(os.path.join(self.repo, "updater", TOP + ".tar.bz2")),
                         file_bytes(PACKAGE))
        for name in self.tree():
            self.assertEqual(mode_of(os.path.join(self.repo, name)), 0o644, name)

        help_text = subprocess.run([PUBLISH_REPO, "--help"], capture_output=True, text=True,
                                   timeout=WAIT)
        self.assertEqual(help_text.returncode, 0)
        self.assertIn("updater-version.txt", help_text.stdout)

    def test_version_file_never_names_a_package_that_is_not_complete(self):
        # Packages of different sizes, each published once, while a reader
        # polls the way a client does.
        versions = ["%d.0" % n for n in range(1, 13)]
        sources = {v: self.agent_package(v, extra={"padding": os.urandom(4096 * n)})
                   for n, v in enumerate(versions, 1)}
        self.assertEqual(self.publish("--agent", sources[versions[0]]).returncode, 0)
        version_file = os.path.join(self.repo, "version.txt")
        problems = []
        reads = []
        done = threading.Event()

        def read_like_a_client():
            while not done.is_set():
                try:
                    with open(version_file, "rb") as handle:
                        text = handle.read().decode()
                    version = text.strip()
                    reads.append(version)
                    if version not in sources or text != version + "\n":
                        problems.append("version.txt held %r" % text)
                        continue
                    package = os.path.join(self.repo, "tar", "stowkeeper-%s.tar.bz2" % version)
                    if os.path.getsize(package) != os.path.getsize(sources[version]):
                        problems.append("%s is not complete" % package)
                except OSError as error:
                    problems.append(str(error))

        reader = threading.Thread(target=read_like_a_client)
        reader.start()
        try:
            for version in versions[1:]:
                result = self.publish("--agent", sources[version])
                self.assertEqual(result.returncode, 0, result.stderr)
        finally:
            done.set()
            reader.join()
        self.assertEqual(problems, [])
        self.assertGreater(len(set(reads)), 1)
        self.assertEqual(file_bytes(version_file), b"12.0\n")
        self.assertEqual(self.tree(), sorted(["version.txt"] + [
            "tar/stowkeeper-%s.tar.bz2" % v for v in versions]))

    def test_refuses_packages_the_updater_could_not_use_and_changes_nothing(self):
        good = self.agent_package("1.0")
        self.assertEqual(self.publish("--agent", good).returncode, 0)
        before = {name: file_bytes(os.path.join(self.repo, name)) for name in self.tree()}
        junk = os.path.join(self.work, "stowkeeper-7.0.tar.bz2")
        with open(junk, "wb") as handle:
            handle.write(b"not an archive\n")
        cases = {
            "top folder of another version": ["--agent", self.agent_package("2.0", top="stowkeeper-2.1")],
            "no top folder": ["--agent", self.agent_package("2.2", top="")],
            "updater package given as agent": ["--agent", PACKAGE],
            "agent file name without version": ["--agent", self.agent_package("", top="stowkeeper-")],
            "version with a blank": ["--agent", self.agent_package("2 3")],
            "version with a tab": ["--agent", self.agent_package("2\t4")],
            "version with a control character": ["--agent", self.agent_package("2\x015")],
            "version '.'": ["--agent", self.agent_package(".", top="stowkeeper-.")],
            "version '..'": ["--agent", self.agent_package("..", top="stowkeeper-..")],
            "package without its certificate": ["--agent", self.agent_package("2.6", omit=("cacert.pem",))],
            "not an archive": ["--agent", junk],
            "a good package beside a bad one": ["--agent", self.agent_package("2.7"),
                                                "--agent", self.agent_package("2.8", top="stowkeeper-2.9")],
        }
        for name, args in cases.items():
            with self.subTest(name):
                result = self.publish(*args)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn("publish-repo: ", result.stderr)
                after = {path: file_bytes(os.path.join(self.repo, path)) for path in self.tree()}
                self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main()
