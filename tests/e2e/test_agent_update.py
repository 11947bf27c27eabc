"""The agent step of a check cycle, run by the installed updater against the
HTTPS test repository: comparing versions, downloading and unpacking the
package, installing the agent, its service install and the restart of the
agent, with the failures of each stage.

Every run is one foreground cycle (no --daemon) with the level file at
L_INFO, so the stage banners and the shell lines reach the log. The fake
agent and the package scripts record what they were asked to do under
/tmp/fake-agent; the repository records which paths were requested.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import harness

import fake_agent
import packages
import repo_server

AGENT_STAGES = ["STAGE: Checking for agent updates.",
                "STAGE: Downloading agent installer.",
                "STAGE: Unpacking agent installer.",
                "STAGE: Installing agent.",
                "STAGE: Registering agent.",
                "STAGE: Bootstrapping agent service.",
                "STAGE: Starting agent."]
UPDATER_STAGE = "STAGE: Checking for updater updates."
CACERT_PATH = "/etc/stowkeeper/cacert.pem"
LOCK_NAME = "auto-upgradable.state"
WAIT = 30  # generous bound on any one wait, so a fault fails instead of hanging
RUN_TIMEOUT = 120

# Holds an exclusive flock on the agent's run lock file (path in $LOCK_PATH,
# so that its command line does not name the agent) until a line arrives on
# its standard input, then prints the time it lets go and exits.
LOCK_HOLDER = """
import fcntl, os, sys, time
fd = os.open(os.environ["LOCK_PATH"], os.O_RDWR | os.O_CREAT, 0o660)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.readline()
print(repr(time.time()), flush=True)
fcntl.flock(fd, fcntl.LOCK_UN)
"""


def package_folder(version):
    return "/tmp/stowkeeper-" + version


def stages(entries):
    """The agent step's stage banners among `entries`, in log order."""
    found = [entry.message.strip("= ") for entry in entries if entry.message.startswith("= STAGE: ")]
    return [stage for stage in found if stage in AGENT_STAGES]


def messages(entries, text, level=None):
    """Messages of `entries` that contain `text` (and are of level word `level`)."""
    return [entry.message for entry in entries
            if text in entry.message and (level is None or entry.level == level)]


def agent_version_output(path=fake_agent.AGENT_PATH):
    return subprocess.run([path, "--version"], capture_output=True, text=True,
                          timeout=WAIT).stdout


def read_text(path):
    with open(path) as handle:
        return handle.read()


class AgentUpdateTestCase(harness.TestCase):
    """A sandbox with the test repository running, the installed updater's
    own version published (so the self-update step does nothing) and no
    agent installed."""

    def setUp(self):
        super().setUp()
        harness.set_loglevel("L_INFO")
        fake_agent.reset()
        self.addCleanup(fake_agent.stop_agents)
        self.repo = repo_server.setup_repository()
        self.addCleanup(self.repo.stop)
        self.repo.set_version_file("updater-version.txt", harness.VERSION + "\n")
        self.build = tempfile.mkdtemp(prefix="packages-")

    # Setting up

    def publish(self, version, **options):
        """Build the agent package for `version` and publish it as the latest."""
        self.repo.publish_agent(version, packages.build_agent_package(version, self.build, **options),
                                latest=True)

    def register(self):
        """Leave the bootstrap file a registered agent has."""
        os.makedirs(os.path.dirname(fake_agent.BOOTSTRAP), exist_ok=True)
        with open(fake_agent.BOOTSTRAP, "w") as bootstrap:
            bootstrap.write("{}\n")

    def start_old_agent(self, version="1.0"):
        """Install the fake agent reporting `version`, start its daemon and
        wait until it holds the run lock; return its start event."""
        fake_agent.install_agent(version)
        subprocess.run([fake_agent.AGENT_PATH, "--daemon"], check=True, timeout=WAIT)
        started = fake_agent.wait_for_event("start", version=version)
        fake_agent.wait_for_event("locked", pid=started.pid)
        return started

    def reset_machine(self):
        """Forget every trace of earlier runs but the repository's files:
        the agent, its configuration, the work files under /tmp, the fake
        agent's records and the request log."""
        fake_agent.stop_agents()
        fake_agent.reset()
        if os.path.lexists(fake_agent.AGENT_PATH):
            os.remove(fake_agent.AGENT_PATH)
        shutil.rmtree("/etc/stowkeeper", ignore_errors=True)
        for name in os.listdir("/tmp"):
            path = os.path.join("/tmp", name)
            if name.startswith("stowkeeper") or name == "old":
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)
        self.repo.reset()

    # Running

    def run_cycle(self, *args, env=None, timeout=RUN_TIMEOUT):
        """Run one foreground cycle that goes on to the self-update; return
        (result, the log entries of its agent step)."""
        mark = len(harness.log_lines())
        result = harness.run_updater(*args, env=env, timeout=timeout)
        self.assertEqual(result.returncode, 0, result.stderr + harness.read_log())
        return result, self.agent_step(harness.log_lines()[mark:])

    def agent_step(self, entries):
        """The entries from the agent step's first banner to the self-update's."""
        texts = [entry.message for entry in entries]
        first = "= %s =" % AGENT_STAGES[0]
        self.assertIn(first, texts, "\n".join(texts))
        self.assertIn("= %s =" % UPDATER_STAGE, texts, "the cycle did not go on to the self-update")
        return entries[texts.index(first) - 1:texts.index("= %s =" % UPDATER_STAGE) - 1]

    # Checking

    def assertStages(self, entries, last):
        """The agent step announced every stage up to `last` and no other."""
        self.assertEqual(stages(entries), AGENT_STAGES[:AGENT_STAGES.index(last) + 1],
                         "\n".join(entry.message for entry in entries))

    def assertLogged(self, entries, text, level, count=1):
        found = messages(entries, text, level)
        self.assertEqual(len(found), count, "%r at %s in:\n%s"
                         % (text, level, "\n".join(e.level + " " + e.message for e in entries)))
        return found

    def assertNotLogged(self, entries, text):
        self.assertEqual(messages(entries, text), [])

    def agent_requests(self):
        """The agent package paths that reached the repository."""
        return [path for path in self.repo.requests if path.startswith("tar/")]

    def assertInstalled(self, version):
        """The agent program and certificate of the package for `version` are in place."""
        self.assertEqual(agent_version_output(), "Version: %s (fake agent)\n" % version)
        self.assertEqual(read_text(CACERT_PATH), packages.cacert_text(version))


class VersionComparisonTest(AgentUpdateTestCase):

    def test_EqualVersionsDownloadAndRegisterNothing(self):
        self.publish("2.0")
        fake_agent.install_agent("2.0")
        for args in ((), ("--configure", "--user", "u", "--datacenter", "d",
                                  "--apikey", "Equal-Versions-K3y")):
            with self.subTest(args=args):
                self.repo.reset()
                _, entries = self.run_cycle(*args)
                self.assertLogged(entries, "LATEST VERSION: 2.0 LOCAL VERSION: 2.0", "INFO")
                self.assertLogged(entries, "agent versions are the same: 2.0", "INFO")
                self.assertStages(entries, "STAGE: Checking for agent updates.")
                self.assertEqual(self.repo.requests, ["version.txt", "updater-version.txt"])
                self.assertEqual(fake_agent.configure_calls(), [])
                self.assertFalse(os.path.exists(CACERT_PATH))

    def test_RegisteredAgentIsReplacedAndRestarted(self):
        # The old agent takes two seconds to let go of its run lock after
        # SIGTERM; the new one is started by the package's bounce script.
        self.publish("2.0", bounce_starts_agent=True)
        old = self.start_old_agent("1.0")
        fake_agent.set_knob("stop_delay", 2)
        self.register()
        _, entries = self.run_cycle()
        self.assertLogged(entries, "LATEST VERSION: 2.0 LOCAL VERSION: 1.0", "INFO")
        self.assertStages(entries, "STAGE: Starting agent.")
        self.assertEqual(self.agent_requests(), ["tar/stowkeeper-2.0.tar.bz2"])
        self.assertInstalled("2.0")
        self.assertLogged(entries, "Agent is registered. Good to go.", "NOTIC")
        folder = package_folder("2.0")
        [install] = fake_agent.install_calls()
        self.assertEqual(install.argv, [folder + "/installstartup.sh", folder, "stowkeeper"])
        self.assertLogged(entries, "Install service stowkeeper successful.", "INFO")
        [bounce] = fake_agent.bounce_calls()
        self.assertEqual(bounce.argv, [folder + "/bounceservice.sh", folder, "stowkeeper"])
        self.assertLessEqual(install.time, bounce.time)
        self.assertLogged(entries, "Bounce stowkeeper successful.", "INFO")
        # The old daemon was stopped and had let go of the lock before the
        # new one started.
        new = fake_agent.wait_for_event("locked", version="2.0", timeout=WAIT)
        order = [(event.name, event.pid) for event in fake_agent.events()]
        self.assertLess(order.index(("exit", old.pid)), order.index(("start", new.pid)), order)
        self.assertIn(("term", old.pid), order)
        self.assertEqual(fake_agent.agent_pids(), [new.pid])

    def test_PublishedVersionOlderThanTheInstalledOneIsInstalled(self):
        self.publish("1.5")
        fake_agent.install_agent("2.0")
        self.register()
        _, entries = self.run_cycle()
        self.assertStages(entries, "STAGE: Starting agent.")
        self.assertInstalled("1.5")


class FreshInstallTest(AgentUpdateTestCase):

    def test_UnregisteredNewAgentIsInstalledButNotStarted(self):
        self.publish("2.0")
        _, entries = self.run_cycle()
        self.assertLogged(entries, "LATEST VERSION: 2.0 LOCAL VERSION: ", "INFO")
        self.assertLogged(entries, "stowkeeper --version failed: ", "INFO")
        self.assertStages(entries, "STAGE: Registering agent.")
        self.assertInstalled("2.0")
        self.assertEqual(stat.S_IMODE(os.stat(fake_agent.AGENT_PATH).st_mode), 0o755)
        self.assertLogged(entries, "Agent is not registered but no configuration info provided; "
                          "nothing left to do for now.", "NOTIC")
        self.assertFalse(os.path.exists(fake_agent.BOOTSTRAP))
        self.assertEqual((fake_agent.install_calls(), fake_agent.bounce_calls()), ([], []))
        self.assertEqual(fake_agent.events(), [])
        # The rest of the package stays where it was unpacked.
        self.assertEqual(sorted(os.listdir(package_folder("2.0"))),
                         ["bounceservice.sh", "installstartup.sh"])

    def test_RegisteredHostGetsTheAgentInstalledAndStarted(self):
        self.publish("2.0", bounce_starts_agent=True)
        self.register()
        _, entries = self.run_cycle()
        self.assertStages(entries, "STAGE: Starting agent.")
        self.assertInstalled("2.0")
        self.assertLogged(entries, "Agent is registered. Good to go.", "NOTIC")
        folder = package_folder("2.0")
        self.assertEqual([call.argv for call in fake_agent.install_calls()],
                         [[folder + "/installstartup.sh", folder, "stowkeeper"]])
        self.assertEqual(len(fake_agent.bounce_calls()), 1)
        self.assertLogged(entries, "Bounce stowkeeper successful.", "INFO")
        fake_agent.wait_for_event("locked", version="2.0", timeout=WAIT)


class RepositoryFailureTest(AgentUpdateTestCase):

    def test_UnreachableRepositoryWithoutAgentChangesNothing(self):
        self.repo.stop()
        _, entries = self.run_cycle()
        self.assertTrue(messages(entries, "FAILED curl_easy_perform: ", "ERROR"))
        self.assertLogged(entries, "LATEST VERSION:  LOCAL VERSION: ", "INFO")
        [same] = self.assertLogged(entries, "agent versions are the same: ", "INFO")
        self.assertEqual(same, "agent versions are the same: ")
        self.assertStages(entries, "STAGE: Checking for agent updates.")
        self.assertFalse(os.path.exists(fake_agent.AGENT_PATH))

    def test_UnreachableRepositoryWithAgentTriesThePackageOfTheEmptyVersion(self):
        fake_agent.install_agent("1.0")
        self.repo.stop()
        _, entries = self.run_cycle()
        self.assertLogged(entries, "LATEST VERSION:  LOCAL VERSION: 1.0", "INFO")
        self.assertStages(entries, "STAGE: Downloading agent installer.")
        self.assertLogged(entries, "Downloading latest agent package: %s to: /tmp/stowkeeper-.tar.bz2."
                          % self.repo.url("tar/stowkeeper-.tar.bz2"), "NOTIC")
        self.assertLogged(entries, "Failed to download package: ", "ERROR")
        self.assertFalse(os.path.lexists("/tmp/stowkeeper-.tar.bz2"))
        self.assertEqual(agent_version_output(), "Version: 1.0 (fake agent)\n")

    def test_ErrorStatusOfTheVersionFileIsAFailedRead(self):
        self.publish("2.0")
        for status in (404, 500, 503):
            with self.subTest(status=status):
                self.reset_machine()
                self.repo.fail(status, "version.txt")
                _, entries = self.run_cycle()
                self.assertLogged(entries, "FAILED curl_easy_perform: ", "ERROR")
                # The error page is never taken for a version.
                self.assertNotLogged(entries, "agentrepo text file contents: <")
                self.assertLogged(entries, "agent versions are the same: ", "INFO")
                self.assertStages(entries, "STAGE: Checking for agent updates.")
                self.assertEqual(self.agent_requests(), [])
                self.assertFalse(os.path.exists(fake_agent.AGENT_PATH))

    def test_ErrorStatusOfThePackageLeavesNoArchive(self):
        self.publish("2.0")
        planted = packages.build_agent_package("2.0", tempfile.mkdtemp(prefix="stale-"),
                                               agent_version="0.9")
        for status in (404, 500):
            with self.subTest(status=status):
                self.reset_machine()
                fake_agent.install_agent("1.0")
                # A stale archive of the same name must not be unpacked instead.
                shutil.copyfile(planted, "/tmp/stowkeeper-2.0.tar.bz2")
                self.repo.fail(status, "tar/stowkeeper-2.0.tar.bz2")
                _, entries = self.run_cycle()
                self.assertStages(entries, "STAGE: Downloading agent installer.")
                self.assertLogged(entries, "Failed to download package: ", "ERROR")
                self.assertEqual(self.agent_requests(), ["tar/stowkeeper-2.0.tar.bz2"])
                self.assertFalse(os.path.lexists("/tmp/stowkeeper-2.0.tar.bz2"))
                self.assertFalse(os.path.exists(package_folder("2.0")))
                self.assertEqual(agent_version_output(), "Version: 1.0 (fake agent)\n")

    def test_WrongHostCertificateFailsBothTransfers(self):
        self.publish("2.0")
        fake_agent.install_agent("1.0")
        self.repo.wrong_host = True
        _, entries = self.run_cycle()
        self.assertTrue(messages(entries, "FAILED curl_easy_perform: ", "ERROR"))
        # Neither the version read nor curl's download got past the handshake.
        self.assertEqual(self.repo.requests, [])
        self.assertGreaterEqual(self.repo.connections, 2)
        self.assertLogged(entries, "LATEST VERSION:  LOCAL VERSION: 1.0", "INFO")
        self.assertStages(entries, "STAGE: Downloading agent installer.")
        self.assertLogged(entries, "Failed to download package: ", "ERROR")
        self.assertFalse(os.path.lexists("/tmp/stowkeeper-.tar.bz2"))
        self.assertEqual(agent_version_output(), "Version: 1.0 (fake agent)\n")

    def test_StalledVersionReadGivesUpAndTheCycleGoesOn(self):
        # The server answers the headers of version.txt and then sends
        # nothing; the read gives up after a minute below 1 byte/s.
        self.publish("2.0")
        self.repo.stall("headers", "version.txt")
        _, entries = self.run_cycle(timeout=150)
        self.assertLogged(entries, "FAILED curl_easy_perform: ", "ERROR")
        self.assertLogged(entries, "agent versions are the same: ", "INFO")
        self.assertStages(entries, "STAGE: Checking for agent updates.")
        self.assertEqual(self.repo.requests, ["version.txt", "updater-version.txt"])


class VersionTextTest(AgentUpdateTestCase):

    def test_InvalidPublishedVersionIsRefusedBeforeAnyDownload(self):
        fake_agent.install_agent("1.0")
        for version in ("../x", "../../etc", "a/b", "2.0 beta", "2.0\tbeta", "2.0\nbeta",
                        "2.0\x01", "2.0\x7f", ".", ".."):
            with self.subTest(version=version):
                self.repo.reset()
                self.repo.set_version_file("version.txt", version + "\n")
                _, entries = self.run_cycle()
                self.assertEqual(messages(entries, "Refusing invalid version text: ", "ERROR"),
                                 ["Refusing invalid version text: " + version])
                self.assertStages(entries, "STAGE: Checking for agent updates.")
                self.assertEqual(self.agent_requests(), [])
                self.assertNotLogged(entries, "Downloading latest agent package")
                self.assertEqual(agent_version_output(), "Version: 1.0 (fake agent)\n")

    def test_VersionWithShellAndUrlCharactersIsUsedVerbatim(self):
        # Quotes, a command substitution and curl's glob characters: each
        # must reach the file names and the URL unchanged.
        for version in ("2.0'$(id>pwned)'", '2.0"`id>pwned`;x', "2.0[rc]{1,2}*"):
            with self.subTest(version=version):
                self.reset_machine()
                self.publish(version)
                self.register()
                _, entries = self.run_cycle()
                self.assertStages(entries, "STAGE: Starting agent.")
                self.assertEqual(self.agent_requests(), ["tar/stowkeeper-%s.tar.bz2" % version])
                self.assertInstalled(version)
                folder = package_folder(version)
                self.assertEqual(fake_agent.install_calls()[0].argv[1:], [folder, "stowkeeper"])
                self.assertEqual(fake_agent.bounce_calls()[0].argv[1:], [folder, "stowkeeper"])
                for place in (os.getcwd(), "/", "/tmp"):
                    self.assertFalse(os.path.exists(os.path.join(place, "pwned")), place)


class UnpackTest(AgentUpdateTestCase):

    def test_BrokenArchiveFailsTheUnpack(self):
        cases = {
            "top folder misnamed": dict(top="stowkeeper-9.9"),
            "no top folder": dict(top=""),
            "corrupt archive": dict(corrupt=True),
        }
        for name, options in cases.items():
            with self.subTest(name):
                self.reset_machine()
                fake_agent.install_agent("1.0")
                corrupt = options.pop("corrupt", False)
                self.publish("2.0", **options)
                self.repo.corrupt("tar/stowkeeper-2.0.tar.bz2", on=corrupt)
                _, entries = self.run_cycle()
                self.assertStages(entries, "STAGE: Unpacking agent installer.")
                self.assertLogged(entries, "FAILED to extract to target folder: /tmp/stowkeeper-2.0",
                                  "ERROR")
                self.assertFalse(os.path.exists(package_folder("2.0")))
                self.assertEqual(agent_version_output(), "Version: 1.0 (fake agent)\n")

    def test_PreviousContentsFolderIsMovedAsideOrUnpackedOver(self):
        self.publish("2.0")
        folder = package_folder("2.0")
        for old_taken in (False, True):
            with self.subTest(old_taken=old_taken):
                self.reset_machine()
                self.register()
                os.makedirs(folder)
                with open(os.path.join(folder, "leftover.txt"), "w") as leftover:
                    leftover.write("from an earlier run\n")
                if old_taken:
                    os.makedirs("/tmp/old/stowkeeper-2.0")
                    with open("/tmp/old/stowkeeper-2.0/stale.txt", "w") as stale:
                        stale.write("older still\n")
                _, entries = self.run_cycle()
                self.assertStages(entries, "STAGE: Starting agent.")
                self.assertInstalled("2.0")
                if old_taken:
                    # mv cannot put the folder where one of its name is:
                    # the package is unpacked over the earlier folder.
                    self.assertLogged(entries, "Failed to rename /tmp/stowkeeper-2.0", "WARN")
                    self.assertTrue(os.path.isfile(os.path.join(folder, "leftover.txt")))
                    self.assertEqual(sorted(os.listdir("/tmp/old/stowkeeper-2.0")), ["stale.txt"])
                else:
                    self.assertNotLogged(entries, "Failed to rename")
                    self.assertEqual(sorted(os.listdir("/tmp/old")), ["leftover.txt"])
                    self.assertFalse(os.path.exists(os.path.join(folder, "leftover.txt")))


class WorkFileSafetyTest(AgentUpdateTestCase):
    """/tmp is writable by every user: a link planted under the updater's
    fixed names there must never redirect what root writes or moves."""

    def test_LinkedContentsFolderOrOldFolderIsRefused(self):
        self.publish("2.0")
        for link in (package_folder("2.0"), "/tmp/old"):
            with self.subTest(link=link):
                self.reset_machine()
                self.register()
                fake_agent.install_agent("1.0")
                target = tempfile.mkdtemp(prefix="link-target-", dir="/root")
                if link == "/tmp/old":
                    # What a followed link would have received.
                    os.makedirs(package_folder("2.0"))
                os.symlink(target, link)
                _, entries = self.run_cycle()
                self.assertLogged(entries, "Refusing symbolic link: " + link, "ERROR")
                self.assertStages(entries, "STAGE: Unpacking agent installer.")
                self.assertEqual(os.listdir(target), [])
                self.assertTrue(os.path.islink(link))
                self.assertEqual(agent_version_output(), "Version: 1.0 (fake agent)\n")

    def test_LinkedArchiveNameIsReplacedNotFollowed(self):
        self.publish("2.0")
        archive = "/tmp/stowkeeper-2.0.tar.bz2"
        for target, content in (("/etc/important", "keep me\n"), ("/etc/created-through-link", None)):
            with self.subTest(target=target):
                self.reset_machine()
                self.register()
                if content is not None:
                    with open(target, "w") as important:
                        important.write(content)
                os.symlink(target, archive)
                _, entries = self.run_cycle()
                self.assertStages(entries, "STAGE: Starting agent.")
                self.assertInstalled("2.0")
                if content is None:
                    self.assertFalse(os.path.lexists(target))
                else:
                    with open(target, "rb") as important:
                        self.assertEqual(important.read(), content.encode())
                info = os.lstat(archive)
                self.assertTrue(stat.S_ISREG(info.st_mode))
                self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o600))

    def test_UnpackedFilesBelongToRootWhateverTheArchiveRecords(self):
        self.publish("2.0", uid=1234)
        _, entries = self.run_cycle()
        self.assertStages(entries, "STAGE: Registering agent.")
        folder = package_folder("2.0")
        for path in (fake_agent.AGENT_PATH, CACERT_PATH, folder,
                     folder + "/installstartup.sh", folder + "/bounceservice.sh"):
            info = os.lstat(path)
            self.assertEqual((info.st_uid, info.st_gid), (0, 0), path)


class ServiceStageTest(AgentUpdateTestCase):

    def test_FailedServiceInstallStartsTheAgentAsDaemon(self):
        self.publish("2.0", install_output="ERROR: no init system found\n")
        self.register()
        _, entries = self.run_cycle()
        self.assertStages(entries, "STAGE: Starting agent.")
        self.assertLogged(entries, "Install service stowkeeper unsuccessful.", "INFO")
        self.assertLogged(entries, "Service not installed. Attempting to recover by starting in "
                          "daemon mode stowkeeper --daemon.", "NOTIC")
        fake_agent.wait_for_event("locked", version="2.0", timeout=WAIT)
        self.assertEqual(fake_agent.bounce_calls(), [])
        self.assertNotLogged(entries, "Stopping service")

    def test_FailingBounceScriptIsReported(self):
        self.publish("2.0", bounce_status=1)
        self.register()
        _, entries = self.run_cycle()
        self.assertStages(entries, "STAGE: Starting agent.")
        self.assertEqual(len(fake_agent.bounce_calls()), 1)
        self.assertLogged(entries, "Bounce stowkeeper unsuccessful.", "INFO")
        self.assertNotLogged(entries, "Return code")
        self.assertLogged(entries, "Exiting bounce.", "NOTIC")

    def test_BounceStopsOnlyTheAgentProgram(self):
        self.publish("2.0")
        self.register()
        old = self.start_old_agent("1.0")
        os.makedirs("/etc/stowkeeper", exist_ok=True)
        with open("/etc/stowkeeper/agent.log", "w") as agentlog:
            agentlog.write("watched\n")
        # Processes whose command lines name the agent without being it.
        bystanders = [
            subprocess.Popen(["tail", "-f", "/etc/stowkeeper/agent.log"], stdout=subprocess.DEVNULL),
            subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)", "stowkeeper"]),
        ]
        for process in bystanders:
            self.addCleanup(process.wait)
            self.addCleanup(process.kill)
        _, entries = self.run_cycle()
        self.assertStages(entries, "STAGE: Starting agent.")
        fake_agent.wait_for_event("exit", pid=old.pid)
        for process in bystanders:
            self.assertIsNone(process.poll(), process.args)

    def test_BounceWaitsUntilTheRunLockIsFree(self):
        self.publish("2.0")
        self.register()
        holder = self.hold_lock()
        updater = subprocess.Popen([harness.UPDATER_PATH], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(updater.wait)
        self.addCleanup(updater.kill)
        retrying = "retrying %s lock after 1 second" % LOCK_NAME
        self.assertTrue(harness.wait_for(lambda: len(harness.find_lines(retrying)) >= 2, timeout=WAIT),
                        harness.read_log())
        self.assertEqual(fake_agent.bounce_calls(), [])
        released = self.release_lock(holder)
        self.assertEqual(updater.wait(timeout=RUN_TIMEOUT), 0)
        entries = self.agent_step(harness.log_lines())
        self.assertStages(entries, "STAGE: Starting agent.")
        self.assertTrue(messages(entries, "lock failed /var/cache/stowkeeper/" + LOCK_NAME, "INFO"))
        self.assertLogged(entries, "%s lock obtained" % LOCK_NAME, "INFO")
        self.assertNotLogged(entries, "giving up")
        [bounce] = fake_agent.bounce_calls()
        self.assertGreater(bounce.time, released)
        self.assertLogged(entries, "Bounce stowkeeper successful.", "INFO")

    def test_LockHeldTooLongIsGivenUpAndTheBounceRuns(self):
        self.publish("2.0")
        self.register()
        holder = self.hold_lock()
        _, entries = self.run_cycle()
        self.assertIsNone(holder.poll(), "the lock holder was stopped")
        self.assertLogged(entries, "giving up on %s lock after 20 attempts" % LOCK_NAME, "WARN")
        self.assertLogged(entries, "retrying %s lock after 1 second" % LOCK_NAME, "INFO", count=19)
        self.assertNotLogged(entries, "%s lock obtained" % LOCK_NAME)
        self.assertStages(entries, "STAGE: Starting agent.")
        self.assertEqual(len(fake_agent.bounce_calls()), 1)
        self.assertTrue(fake_agent.lock_is_held())

    def hold_lock(self):
        """Start a process that holds the agent's run lock until released."""
        os.makedirs(os.path.dirname(fake_agent.LOCK_FILE), exist_ok=True)
        holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ, LOCK_PATH=fake_agent.LOCK_FILE))
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "locked\n")
        return holder

    def release_lock(self, holder):
        """Let the holder go; return the time it released the lock."""
        holder.stdin.write("go\n")
        holder.stdin.flush()
        released = float(holder.stdout.readline())
        self.assertEqual(holder.wait(timeout=WAIT), 0)
        return released


class EnvironmentTest(AgentUpdateTestCase):

    def test_AgentIsFoundWithoutPath(self):
        # Equal versions show the installed agent was asked; the failed
        # service install shows its daemon start was found too.
        cases = [("2.0", {}, "STAGE: Checking for agent updates."),
                 ("1.0", dict(install_output="ERROR: no init system\n"), "STAGE: Starting agent.")]
        for installed, options, last in cases:
            with self.subTest(installed=installed):
                self.reset_machine()
                self.publish("2.0", **options)
                self.register()
                fake_agent.install_agent(installed)
                _, entries = self.run_cycle(env={"PATH": None})
                self.assertLogged(entries, "LATEST VERSION: 2.0 LOCAL VERSION: " + installed, "INFO")
                self.assertStages(entries, last)
                if installed == "2.0":
                    self.assertEqual(self.agent_requests(), [])
                else:
                    self.assertInstalled("2.0")
                    fake_agent.wait_for_event("locked", version="2.0", timeout=WAIT)


if __name__ == "__main__":
    unittest.main()
