"""The first step of a check cycle: recognising the earlier, script-based
updater at /usr/bin/vaultmere-updater by the head of the file, removing it
with the package manager the host has (keeping the agent's bootstrap file
when a Red Hat-family removal saved it aside), and the whole migration:
the same cycle installs the current updater and hands over to it.

Every run is one foreground cycle of the built updater, started from a copy
outside /usr/bin, with the level file at L_INFO. Package managers are
stand-ins on PATH that record their calls and remove the file as the real
removal would; the sandbox's real apt-get is kept out of reach where a case
needs a host without one. No repository runs unless a case needs it, so the
later steps of the cycle fail their reads quickly and change nothing.
"""

import os
import shutil
import subprocess
import unittest

import harness

import fake_agent
import repo_server

VERSION = harness.VERSION
PACKAGE = (os.environ.get("VAULTMERE_UPDATER_PACKAGE")
           or os.path.join(harness.BUILD_DIR, "vaultmere-updater-%s.tar.bz2" % VERSION))
RUNNER = "/usr/local/sbin/x/vaultmere-updater"
LEGACY = harness.UPDATER_PATH
BOOTSTRAP = fake_agent.BOOTSTRAP
SAVED_BOOTSTRAP = BOOTSTRAP + ".rpmsave"
PIDFILE = "/var/run/vaultmere-updater.pid"
MIGRATION_STAGE = "STAGE: Checking for updater migration."
AGENT_STAGE = "STAGE: Checking for agent updates."
WAIT = 60
RUN_TIMEOUT = 180

# A folder that holds only the tools a cycle needs: no package manager.
BARE_BIN = "/tmp/bare-bin"
BARE_TOOLS = ("which", "curl", "tar", "bzip2", "mv", "rm", "mkdir", "cat")
# Stand-ins for yum and apt-get, put first on PATH.
FAKE_BIN = "/tmp/fake-pm"
CALLS = os.path.join(FAKE_BIN, "calls")
# Records its call, removes the legacy updater as the package removal does
# and leaves the agent's bootstrap file as $FAKE_PM_BOOTSTRAP says: "rpmsave"
# (saved aside, as RPM does with a changed configuration file), "removed",
# or anything else (kept).
FAKE_PACKAGE_MANAGER = """#!/bin/sh
tool=${0##*/}
printf '%%s\\n' "$tool $*" >>%s
rm -f %s
case ${FAKE_PM_BOOTSTRAP:-kept} in
    rpmsave) mv %s %s ;;
    removed) rm -f %s ;;
esac
echo "$tool: removed vaultmere-updater"
""" % (CALLS, LEGACY, BOOTSTRAP, SAVED_BOOTSTRAP, BOOTSTRAP)

INTERPRETER = "#!/usr/bin/env python"
PACKAGE_PATH = "/usr/share/vaultmere-updater/vaultmere-updater.zip"
IMPORT = "import vaultmere_updater"
MAIN_CALL = "vaultmere_updater.main()"
# The legacy updater as its package installed it.
LEGACY_SCRIPT = ("%s\n"
                 "# vaultmere-updater: runs the updater from its archive\n"
                 "import sys\n"
                 "sys.path.insert(0, '%s')\n"
                 "%s\n"
                 "%s\n" % (INTERPRETER, PACKAGE_PATH, IMPORT, MAIN_CALL))

NOT_PYTHON = "Expected python header not in this file. Searching for: " + INTERPRETER
NO_PACKAGE = "Legacy updater package not found in this file."
NO_IMPORT = "Legacy updater import not found in this file."
NO_MAIN_CALL = "Legacy updater main call not found in this file."
MANUAL_REMOVE = "rm -f /usr/bin/vaultmere-updater 2>&1"
STEP_MESSAGES = ("No legacy updater", "Expected ", "Contents of file: ", "Legacy updater ",
                 "Found yum", "Missing yum", "Found apt-get", "Missing apt-get", "Results from ",
                 "Missing bootstrap")


def legacy_without(line):
    return LEGACY_SCRIPT.replace(line + "\n", "").encode()


def padded_to(length, last):
    """A legacy head whose last signature, `last`, ends at byte `length`."""
    head = "%s\n# %s\n%s\n#" % (INTERPRETER, PACKAGE_PATH, IMPORT)
    return (head + "x" * (length - len(head) - len(last) - 1) + "\n" + last).encode()


def file_bytes(path):
    with open(path, "rb") as handle:
        return handle.read()


def write_bytes(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(data)
    os.chmod(path, mode)


def recorded_calls():
    return harness.read_lines(CALLS)


def clear_calls():
    try:
        os.remove(CALLS)
    except FileNotFoundError:
        pass


def make_bare_bin():
    os.makedirs(BARE_BIN, exist_ok=True)
    for tool in BARE_TOOLS:
        link = os.path.join(BARE_BIN, tool)
        if not os.path.lexists(link):
            os.symlink(shutil.which(tool), link)


def fake_package_managers(*names):
    """Put recording stand-ins for `names` in FAKE_BIN, and only those."""
    shutil.rmtree(FAKE_BIN, ignore_errors=True)
    os.makedirs(FAKE_BIN)
    for name in names:
        write_bytes(os.path.join(FAKE_BIN, name), FAKE_PACKAGE_MANAGER.encode(), 0o755)


def banner(stage):
    return "= %s =" % stage


class MigrationTestCase(harness.TestCase):

    def setUp(self):
        super().setUp()
        harness.set_loglevel("L_INFO")
        harness.install_updater(RUNNER)
        make_bare_bin()
        # The sandbox is a Debian host: nothing may ever reach for yum.
        self.assertIsNone(shutil.which("yum"))

    def run_cycle(self, path, **env):
        """Run one foreground cycle with PATH `path`; return (its log
        entries, those of its migration step)."""
        mark = len(harness.log_lines())
        result = harness.run_updater(program=RUNNER, env=dict(env, PATH=path), timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr + harness.read_log())
        entries = harness.log_lines()[mark:]
        texts = [entry.message for entry in entries]
        self.assertIn(banner(MIGRATION_STAGE), texts, "\n".join(texts))
        self.assertIn(banner(AGENT_STAGE), texts, "the cycle did not go on to the agent step")
        return entries, entries[texts.index(banner(MIGRATION_STAGE)) - 1:texts.index(banner(AGENT_STAGE)) - 1]

    def messages(self, entries, level=None):
        """The migration's own messages among `entries` (at `level` when
        given): what it found, the package-manager probes and the results;
        not the lines of the helpers it calls."""
        return [entry.message for entry in entries
                if (level is None or entry.level == level) and entry.message.startswith(STEP_MESSAGES)]

    def assertNoInstallCommand(self, entries):
        """Probing for a package manager never installs one: installing it
        to remove one file would change the host far more than the removal."""
        commands = [entry.message for entry in entries if entry.message.startswith("Shell: ")]
        self.assertEqual([command for command in commands if " install " in command], [])


class LegacyHeadTest(MigrationTestCase):
    """Which files at /usr/bin/vaultmere-updater count as the legacy
    updater. A host without package managers, so a recognised file is
    removed with rm."""

    def test_OnlyTheLegacyScriptsHeadIsRecognised(self):
        with open("/bin/true", "rb") as handle:
            compiled = handle.read()
        compiled_head = compiled[:1023].split(b"\0")[0]
        reordered = ("# -*- coding: utf-8 -*-\n%s\n%s\n# launched with %s\nARCHIVE = '%s'\n"
                     % (MAIN_CALL, IMPORT, INTERPRETER, PACKAGE_PATH)).encode()
        # (case, head of the file, what the step logs when it is left alone,
        # or None when it is recognised and removed)
        cases = [
            ("empty file", b"", ["Expected hash missing. Text bytes read: 0", "Contents of file: "]),
            ("compiled program", compiled,
             ["Expected hash missing. Text bytes read: %d" % len(compiled_head),
              "Contents of file: " + compiled_head.decode("utf-8", "replace")]),
            ("shell script", b"#!/bin/sh\necho 'not the legacy updater'\n", [NOT_PYTHON]),
            ("other python interpreter line",
             LEGACY_SCRIPT.replace(INTERPRETER, "#!/usr/bin/python3").encode(), [NOT_PYTHON]),
            ("no package path", legacy_without("sys.path.insert(0, '%s')" % PACKAGE_PATH), [NO_PACKAGE]),
            ("no import", legacy_without(IMPORT), [NO_IMPORT]),
            ("no main call", legacy_without(MAIN_CALL), [NO_MAIN_CALL]),
            ("zero byte before the import", LEGACY_SCRIPT.replace(IMPORT, "\0" + IMPORT).encode(),
             [NO_IMPORT]),
            ("signatures only past byte 1023", ("#" + "-" * 1100 + "\n" + LEGACY_SCRIPT).encode(),
             [NOT_PYTHON]),
            ("main call ends at byte 1024", padded_to(1024, MAIN_CALL), [NO_MAIN_CALL]),
            ("main call ends at byte 1023", padded_to(1023, MAIN_CALL), None),
            ("legacy script", LEGACY_SCRIPT.encode(), None),
            ("signatures in another order", reordered, None),
        ]
        for case, head, left_alone in cases:
            with self.subTest(case):
                write_bytes(LEGACY, head)
                entries, step = self.run_cycle(BARE_BIN)
                if left_alone is None:
                    self.assertEqual(self.messages(step), ["Missing yum", "Missing apt-get",
                                                           "Results from updater manual remove: "])
                    self.assertIn("Shell: " + MANUAL_REMOVE, [entry.message for entry in step])
                    self.assertFalse(os.path.exists(LEGACY))
                else:
                    self.assertEqual(self.messages(step, "INFO"), left_alone)
                    self.assertEqual(self.messages(step), left_alone)
                    self.assertEqual(file_bytes(LEGACY), head)
                self.assertNoInstallCommand(entries)

    def test_NoFileMeansNothingToMigrate(self):
        harness.set_loglevel("L_DEBUG")
        os.remove(LEGACY)
        _, step = self.run_cycle(BARE_BIN)
        self.assertIn("No legacy updater to migrate on this server.", self.messages(step, "DEBUG"))
        self.assertEqual(self.messages(step, "INFO"), [])
        self.assertEqual([entry.message for entry in step if entry.message.startswith("Shell: ")], [])


class LegacyRemovalTest(MigrationTestCase):
    """How a recognised legacy script is removed on each kind of host, and
    what becomes of the agent's bootstrap file."""

    BOOTSTRAP_TEXT = b'{"agent": "registered"}\n'
    STALE_TEXT = b'{"agent": "saved long ago"}\n'

    def prepare(self, bootstrap, saved):
        """The legacy script at its place and the bootstrap file and its
        saved copy present or not."""
        write_bytes(LEGACY, LEGACY_SCRIPT.encode(), 0o755)
        shutil.rmtree(os.path.dirname(BOOTSTRAP), ignore_errors=True)
        if bootstrap:
            write_bytes(BOOTSTRAP, self.BOOTSTRAP_TEXT)
        if saved:
            write_bytes(SAVED_BOOTSTRAP, self.STALE_TEXT)

    def bootstrap_files(self):
        return {path: file_bytes(path) for path in (BOOTSTRAP, SAVED_BOOTSTRAP) if os.path.exists(path)}

    def test_RedHatRemovalKeepsTheBootstrapFile(self):
        # yum wins over apt-get, which is there too.
        fake_package_managers("yum", "apt-get")
        path = FAKE_BIN + ":" + BARE_BIN
        removed = "Results from updater yum remove: yum: removed vaultmere-updater\n"
        restore = "Results from bootstrap restore: "
        missing = "Missing bootstrap. Configuration must be run by hand"
        # (case, what yum does with the bootstrap file, a stale saved copy
        # before, the bootstrap files after, messages at INFO and WARN)
        cases = [
            ("saved aside as .rpmsave", "rpmsave", False,
             {BOOTSTRAP: self.BOOTSTRAP_TEXT}, ["Found yum", removed, restore], []),
            ("removed with nothing saved", "removed", False, {}, ["Found yum", removed], [missing]),
            ("survived the removal", "kept", True,
             {BOOTSTRAP: self.BOOTSTRAP_TEXT, SAVED_BOOTSTRAP: self.STALE_TEXT}, ["Found yum", removed], []),
        ]
        for case, yum_does, stale, after, info, warnings in cases:
            with self.subTest(case):
                self.prepare(bootstrap=True, saved=stale)
                clear_calls()
                entries, step = self.run_cycle(path, FAKE_PM_BOOTSTRAP=yum_does)
                self.assertFalse(os.path.exists(LEGACY))
                self.assertEqual(recorded_calls(), ["yum -y remove vaultmere-updater"])
                self.assertEqual(self.bootstrap_files(), after)
                self.assertEqual(self.messages(step, "INFO"), info)
                self.assertEqual(self.messages(step, "WARN"), warnings)
                moves = [entry.message for entry in step if entry.message.startswith("Shell: mv ")]
                self.assertEqual(len(moves), 1 if yum_does == "rpmsave" else 0, moves)
                self.assertNoInstallCommand(entries)

    def test_DebianRemovalUsesAptGetAndRestoresNothing(self):
        fake_package_managers("apt-get")
        # A saved copy without the bootstrap file: only a yum removal puts
        # it back.
        self.prepare(bootstrap=False, saved=True)
        entries, step = self.run_cycle(FAKE_BIN + ":" + BARE_BIN, FAKE_PM_BOOTSTRAP="kept")
        self.assertFalse(os.path.exists(LEGACY))
        self.assertEqual(recorded_calls(), ["apt-get -y remove vaultmere-updater"])
        self.assertEqual(self.bootstrap_files(), {SAVED_BOOTSTRAP: self.STALE_TEXT})
        self.assertEqual(self.messages(step), [
            "Missing yum", "Found apt-get",
            "Results from updater apt-get remove: apt-get: removed vaultmere-updater\n"])
        self.assertNoInstallCommand(entries)

    def test_WithoutPackageManagerTheFileIsRemovedByHand(self):
        self.prepare(bootstrap=True, saved=False)
        entries, step = self.run_cycle(BARE_BIN)
        self.assertFalse(os.path.exists(LEGACY))
        self.assertEqual(self.messages(step),
                         ["Missing yum", "Missing apt-get", "Results from updater manual remove: "])
        self.assertIn("Shell: " + MANUAL_REMOVE, [entry.message for entry in step])
        self.assertEqual(self.bootstrap_files(), {BOOTSTRAP: self.BOOTSTRAP_TEXT})
        # Neither package manager was installed to remove one file.
        self.assertNoInstallCommand(entries)
        self.assertFalse([entry for entry in entries if entry.message.startswith(
            ("Package install failed", "Unsupported OS type", "Could not detect installer type"))])


class FullMigrationTest(MigrationTestCase):
    """A host still running the legacy updater: one cycle of the current
    updater removes the script, installs itself from the repository and
    hands over to its package's install script, which starts the new
    daemon."""

    def setUp(self):
        super().setUp()
        self.repo = repo_server.setup_repository()
        self.addCleanup(self.repo.stop)
        self.repo.publish_updater(VERSION, PACKAGE, latest=True)
        self.addCleanup(self.stop_daemon)

    def stop_daemon(self):
        pid = self.daemon_pid()
        if pid is not None:
            harness.run_updater("--shutdown", timeout=WAIT)
            harness.wait_for_exit(pid, timeout=WAIT)

    def daemon_pid(self):
        """The pid in the pid file when it names a running vaultmere-updater."""
        try:
            with open(PIDFILE) as handle:
                pid = int(handle.read())
            program = os.readlink("/proc/%d/exe" % pid).replace(" (deleted)", "")
        except (OSError, ValueError):
            return None
        return pid if os.path.basename(program) == "vaultmere-updater" else None

    def test_OneCycleReplacesTheLegacyScriptWithARunningDaemon(self):
        write_bytes(LEGACY, LEGACY_SCRIPT.encode(), 0o755)
        fake_package_managers("apt-get")
        mark = len(harness.log_lines())
        updater = subprocess.Popen([RUNNER], env=dict(os.environ, PATH=FAKE_BIN + ":" + os.environ["PATH"]),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   encoding="utf-8", errors="replace")
        try:
            output, _ = updater.communicate(timeout=RUN_TIMEOUT)
        finally:
            updater.kill()
        self.assertEqual(updater.returncode, 0, output + harness.read_log())
        cycle = [entry for entry in harness.log_lines()[mark:] if entry.pid == updater.pid]
        messages = [entry.message for entry in cycle]

        # The legacy script went ...
        self.assertEqual(recorded_calls(), ["apt-get -y remove vaultmere-updater"])
        self.assertIn("Results from updater apt-get remove: apt-get: removed vaultmere-updater\n", messages)
        # ... so the self-update found no installed updater ...
        self.assertIn("LATEST UPDATER VERSION: %s LOCAL UPDATER VERSION: " % VERSION, messages)
        self.assertEqual(self.repo.requests.count("updater/vaultmere-updater-%s.tar.bz2" % VERSION), 1)
        # ... installed the published one and handed the process over.
        folder = "/tmp/vaultmere-updater-" + VERSION
        self.assertIn("Installing service vaultmere-updater from package folder %s and halt." % folder,
                      messages)
        self.assertIn("installstartup: done", output)

        reported = subprocess.run([LEGACY, "--version"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(reported.stdout.split()[:2], ["Version:", VERSION])
        self.assertEqual(file_bytes(LEGACY), file_bytes(harness.BINARY))
        daemon = harness.wait_for(self.daemon_pid, timeout=WAIT)
        self.assertIsNotNone(daemon, "no running daemon named in %s\n%s" % (PIDFILE, harness.read_log()))
        self.assertNotEqual(daemon, updater.pid)
        self.assertEqual(os.readlink("/proc/%d/exe" % daemon), LEGACY)


if __name__ == "__main__":
    unittest.main()
