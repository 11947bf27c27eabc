"""The updater step of a check cycle, run by the installed updater against
the HTTPS test repository: comparing the installed updater's version with
the published one, the version query's rules, refusing version texts that
would change a path, installing the published program and handing the
process over to the package's install script.

Every run is one foreground cycle (no --daemon) with the level file at
L_INFO. The updater under test runs from a copy outside /usr/bin, so that
/usr/bin/vaultmere-updater can be missing or hold a stand-in that answers
--version with whatever a case needs. No agent is installed and no agent
version is published, so the agent step of the cycle does nothing.
"""

import os
import subprocess
import tempfile
import unittest

import harness

import fake_agent
import packages
import repo_server

VERSION = harness.VERSION
PACKAGE = (os.environ.get("VAULTMERE_UPDATER_PACKAGE")
           or os.path.join(harness.BUILD_DIR, "vaultmere-updater-%s.tar.bz2" % VERSION))
RUNNER = "/usr/local/sbin/x/vaultmere-updater"
INSTALLED = harness.UPDATER_PATH
CYCLE_LOCK = "/var/run/vaultmere-updater.lock"
CHECK_STAGE = "STAGE: Checking for updater updates."
DOWNLOAD_STAGE = "STAGE: Downloading updater installer."
UNPACK_STAGE = "STAGE: Unpacking updater installer."
BOOTSTRAP_STAGE = "STAGE: Bootstrapping updater service."
VERSION_OUTPUT = "/tmp/fake-version-output"
LOCK_RECORD = os.path.join(fake_agent.STATE_DIR, "cycle-lock")
RUN_TIMEOUT = 120

# Stands in for the package's installstartup.sh at the hand-over: records
# its call the way the recording fixture does (pid included), notes whether
# another process can take the check cycle's lock while it runs, and exits
# with a status of its own.
HAND_OVER_SCRIPT = """#!/bin/sh
mkdir -p /tmp/fake-agent
{
    printf '%%s\\0%%s\\0%%s\\0' "$(($# + 1))" "$(date +%%s.%%N)" "$$"
    printf '%%s\\0' "$0" "$@"
} >>/tmp/fake-agent/%s
if flock -n %s true; then echo free; else echo held; fi >%s
exit 7
""" % (fake_agent.UPDATER_INSTALL_LOG, CYCLE_LOCK, LOCK_RECORD)

# Answers --version (and anything else) with the bytes of VERSION_OUTPUT.
ECHOING_UPDATER = "#!/bin/sh\nexec cat %s\n" % VERSION_OUTPUT


def contents_folder(version):
    return "/tmp/vaultmere-updater-" + version


def file_bytes(path):
    with open(path, "rb") as handle:
        return handle.read()


def banner(stage):
    return "= %s =" % stage


class SelfUpdateTestCase(harness.TestCase):
    """A sandbox with the test repository running (nothing published yet),
    the built updater at RUNNER and at /usr/bin."""

    def setUp(self):
        super().setUp()
        harness.set_loglevel("L_INFO")
        fake_agent.reset()
        harness.install_updater(RUNNER)
        self.repo = repo_server.setup_repository()
        self.addCleanup(self.repo.stop)
        self.build = tempfile.mkdtemp(prefix="packages-")

    # Setting up

    def publish(self, version, program, install_script=None):
        """Build an updater package for `version` around `program` and
        publish it as the latest."""
        self.repo.publish_updater(version, packages.build_updater_package(
            version, self.build, program, install_script=install_script), latest=True)

    def write_file(self, path, text, mode=0o755):
        with open(path, "w") as handle:
            handle.write(text)
        os.chmod(path, mode)
        return path

    # Running

    def run_cycle(self):
        """Run one foreground cycle of the updater at RUNNER; return the log
        entries of its self-update step."""
        mark = len(harness.log_lines())
        result = harness.run_updater(program=RUNNER, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr + harness.read_log())
        return self.updater_step(harness.log_lines()[mark:])

    def updater_step(self, entries):
        texts = [entry.message for entry in entries]
        self.assertIn(banner(CHECK_STAGE), texts, "\n".join(texts))
        return entries[texts.index(banner(CHECK_STAGE)) - 1:]

    # Checking

    def assertLogged(self, entries, message, level):
        """`message` was logged once at `level`, as the whole message."""
        found = [entry for entry in entries if entry.message == message and entry.level == level]
        self.assertEqual(len(found), 1, "%r at %s in:\n%s" % (
            message, level, "\n".join(entry.level + " " + entry.message for entry in entries)))
        return found[0]

    def assertNotLogged(self, entries, text):
        self.assertEqual([entry.message for entry in entries if text in entry.message], [])

    def updater_requests(self):
        """The updater package paths that reached the repository."""
        return [path for path in self.repo.requests if path.startswith("updater/")]


class VersionComparisonTest(SelfUpdateTestCase):

    def test_EqualVersionsDownloadNothing(self):
        # The package is there, so a download would succeed and show.
        self.repo.publish_updater(VERSION, PACKAGE, latest=True)
        before = file_bytes(INSTALLED)
        step = self.run_cycle()
        self.assertLogged(step, "LATEST UPDATER VERSION: %s LOCAL UPDATER VERSION: %s"
                          % (VERSION, VERSION), "INFO")
        self.assertLogged(step, "updater versions are the same: " + VERSION, "INFO")
        self.assertNotLogged(step, DOWNLOAD_STAGE)
        self.assertEqual(self.updater_requests(), [])
        self.assertEqual(self.repo.requests.count("updater-version.txt"), 1)
        self.assertEqual(file_bytes(INSTALLED), before)

    def test_UnreadableRepositoryStillTriesThePackageOfTheEmptyVersion(self):
        # The repository first answers the version file with 404, then is
        # gone altogether. Either way the published version is empty; with
        # no program at /usr/bin the installed one is empty too, which
        # forces an install of "the newest" updater, the empty version.
        package_url = self.repo.url("updater/vaultmere-updater-.tar.bz2")
        for reachable in (True, False):
            if not reachable:
                self.repo.stop()
            for installed in (True, False):
                with self.subTest(server_running=reachable, program_installed=installed):
                    self.repo.reset()
                    if installed:
                        harness.install_updater()
                        local = VERSION
                    elif os.path.exists(INSTALLED):
                        os.remove(INSTALLED)
                        local = ""
                    step = self.run_cycle()
                    self.assertLogged(step, "LATEST UPDATER VERSION:  LOCAL UPDATER VERSION: " + local,
                                      "INFO")
                    forced = [entry for entry in step
                              if entry.message.startswith("updater configuration invalid")]
                    if installed:
                        self.assertEqual(forced, [])
                    else:
                        self.assertEqual(
                            [(entry.level, entry.message) for entry in forced],
                            [("WARN", "updater configuration invalid; forcing install of newest updater ")])
                        self.assertLogged(step, "updater versions are the same: ", "INFO")
                        self.assertTrue([entry for entry in step if entry.message.startswith(
                            "vaultmere-updater --version failed: ")], harness.read_log())
                    self.assertLogged(step, banner(DOWNLOAD_STAGE), "INFO")
                    failed = [entry for entry in step if entry.level == "ERROR"
                              and entry.message.startswith("Failed to download package: ")]
                    self.assertEqual(len(failed), 1, harness.read_log())
                    self.assertIn(package_url, failed[0].message)
                    if reachable:
                        self.assertEqual(self.updater_requests(), ["updater/vaultmere-updater-.tar.bz2"])
                    self.assertFalse(os.path.exists("/tmp/vaultmere-updater-.tar.bz2"))
                    self.assertNotLogged(step, UNPACK_STAGE)
                    self.assertEqual(os.path.exists(INSTALLED), installed)

    def test_VersionTextThatWouldChangeAPathIsRefused(self):
        before = file_bytes(INSTALLED)
        for text in ("../../x", "a b", "..", "1.0/evil", "1.0\tbeta", "1.0\x01"):
            with self.subTest(version=text):
                self.repo.reset()
                self.repo.set_version_file("updater-version.txt", text + "\n")
                step = self.run_cycle()
                self.assertLogged(step, "Refusing invalid version text: " + text, "ERROR")
                self.assertNotLogged(step, DOWNLOAD_STAGE)
                self.assertNotLogged(step, "Downloading latest agent package")
                self.assertEqual(self.updater_requests(), [])
                self.assertEqual(file_bytes(INSTALLED), before)


class InstalledVersionQueryTest(SelfUpdateTestCase):
    """What /usr/bin/vaultmere-updater --version prints decides the local
    version. Each case publishes exactly the version the rules give, so the
    cycle finds the versions equal and downloads nothing; any other reading
    would start a download."""

    # (case, output of the installed program, local version, what is logged
    # about the output: (level, message prefix))
    CASES = [
        ("shell syntax complaint", "vaultmere-updater: syntax error near unexpected token\n", "",
         ("INFO", "vaultmere-updater --version failed: ")),
        ("command interpreter complaint",
         "'vaultmere-updater' is not recognized as an internal or external command\n", "",
         ("INFO", "vaultmere-updater --version failed: ")),
        ("missing file", "sh: /usr/bin/vaultmere-updater: No such file or directory\n", "",
         ("INFO", "vaultmere-updater --version failed: ")),
        ("missing command in dash", "sh: 1: /usr/bin/vaultmere-updater: not found\n", "",
         ("INFO", "vaultmere-updater --version failed: ")),
        ("no output", "", "", ("INFO", "vaultmere-updater --version failed: ")),
        ("bare version and line break", "3.1.4\n", "3.1.4", ("INFO", "local version output: ")),
        ("bare version", "3.1.4", "3.1.4", ("INFO", "local version output: ")),
        ("line break inside", "first\nsecond", "first\nsecon", ("INFO", "local version output: ")),
        ("updater's own format", "Version: 5.6.7 (%s)\nBuild Date: Jan 01 2024 00:00:00 (Release)\n"
         % ("0" * 40), "5.6.7", ("INFO", "local version output: ")),
        ("version line alone", "Version: 5.6.7\n", "5.6.7", ("INFO", "local version output: ")),
        ("second field runs over a line break", "Version 2\nBuild", "2\nBuil",
         ("INFO", "local version output: ")),
        ("Version with no blank", "Version:5.6.7\n", "", ("WARN", "invalid local version format: ")),
        ("Version alone", "Version\n", "", ("WARN", "invalid local version format: ")),
    ]

    def test_InstalledProgramOutputGivesTheLocalVersion(self):
        self.write_file(INSTALLED, ECHOING_UPDATER)
        for case, output, version, (level, prefix) in self.CASES:
            with self.subTest(case):
                self.repo.reset()
                self.write_file(VERSION_OUTPUT, output, 0o644)
                self.repo.set_version_file("updater-version.txt", version)
                step = self.run_cycle()
                self.assertLogged(step, prefix + output, level)
                self.assertLogged(step, "updater versions are the same: " + version, "INFO")
                self.assertNotLogged(step, DOWNLOAD_STAGE)
                self.assertEqual(self.updater_requests(), [])


class InstallTest(SelfUpdateTestCase):

    def test_PackageReportingAnotherVersionIsKeptWithoutHandOver(self):
        packages.write_fake_updater("0.0.1", INSTALLED)
        program = packages.write_fake_updater("9.9.8", os.path.join(self.build, "reports-9.9.8"))
        self.publish("9.9.9", program)
        step = self.run_cycle()
        self.assertLogged(step, "LATEST UPDATER VERSION: 9.9.9 LOCAL UPDATER VERSION: 0.0.1", "INFO")
        self.assertLogged(step, "Local version 9.9.8 does not match installed version 9.9.9", "ERROR")
        # The new program stays installed; nothing bootstraps the service.
        self.assertEqual(file_bytes(INSTALLED), file_bytes(program))
        self.assertEqual(fake_agent.updater_install_calls(), [])
        self.assertNotLogged(step, BOOTSTRAP_STAGE)
        self.assertNotLogged(step, "Installing service")
        # The published version was read again after installing.
        self.assertEqual(self.repo.requests.count("updater-version.txt"), 2)
        self.assertEqual(self.updater_requests(), ["updater/vaultmere-updater-9.9.9.tar.bz2"])

    def test_MatchingPackageHandsTheProcessOverToItsInstallScript(self):
        # The installed updater is newer than the published one: any other
        # version is installed.
        packages.write_fake_updater("99.0", INSTALLED)
        script = self.write_file(os.path.join(self.build, "hand-over.sh"), HAND_OVER_SCRIPT)
        self.publish(VERSION, harness.BINARY, install_script=script)
        mark = len(harness.log_lines())
        updater = subprocess.Popen([RUNNER], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   encoding="utf-8", errors="replace")
        try:
            stdout, stderr = updater.communicate(timeout=RUN_TIMEOUT)
        finally:
            updater.kill()
        step = self.updater_step(harness.log_lines()[mark:])
        # The process ended as the script did: the script ran in its place.
        self.assertEqual(updater.returncode, 7, stdout + stderr + harness.read_log())

        folder = contents_folder(VERSION)
        self.assertLogged(step, "LATEST UPDATER VERSION: %s LOCAL UPDATER VERSION: 99.0" % VERSION, "INFO")
        self.assertLogged(step, banner(BOOTSTRAP_STAGE), "INFO")
        installing = self.assertLogged(
            step, "Installing service vaultmere-updater from package folder %s and halt." % folder, "INFO")
        [call] = fake_agent.updater_install_calls()
        self.assertEqual(call.argv, [folder + "/installstartup.sh", folder, "vaultmere-updater", "bounce"])
        self.assertEqual(call.pid, installing.pid)
        self.assertEqual(call.pid, updater.pid)
        # The check cycle's lock went with the updater program.
        self.assertEqual(file_bytes(LOCK_RECORD), b"free\n")
        # The published program is installed and reports its version.
        self.assertEqual(file_bytes(INSTALLED), file_bytes(harness.BINARY))
        reported = subprocess.run([INSTALLED, "--version"], capture_output=True, text=True,
                                  timeout=RUN_TIMEOUT).stdout
        self.assertEqual(reported.split()[:2], ["Version:", VERSION])
        self.assertEqual(self.repo.requests.count("updater-version.txt"), 2)
        self.assertEqual(self.updater_requests(), ["updater/vaultmere-updater-%s.tar.bz2" % VERSION])


if __name__ == "__main__":
    unittest.main()
