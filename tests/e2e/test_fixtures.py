"""The test fixtures behave like the real things they stand for, checked with real curl, tar and sh.

Runs inside tests/sandbox/run as root: it trusts a test CA, maps the
repository host and installs a fake agent, all in the sandbox's private
/etc, /usr, /var and /tmp.
"""

import os
import subprocess
import tempfile
import threading
import unittest

import harness  # also makes the fixtures importable

import certs
import fake_agent
import packages
import repo_server
import settings

WAIT = 20  # generous bound on any single wait, so a fault fails instead of hanging


def run(command, **kwargs):
    """Run `command` (a list, or a string for sh) and return the CompletedProcess with text output."""
    return subprocess.run(command, shell=isinstance(command, str), capture_output=True,
                          text=True, timeout=WAIT, **kwargs)


def curl(*args):
    """Run curl without any option that weakens certificate checks."""
    return run(["curl", "-sS"] + list(args))


def unpack(archive):
    """Unpack `archive` with tar -xjf into a new folder; return (tar result, folder)."""
    folder = tempfile.mkdtemp(prefix="unpacked-")
    return run(["tar", "-xjf", archive, "-C", folder]), folder


def tree(folder):
    """Return the sorted relative paths of every file and folder below `folder`."""
    found = []
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(parent, name), folder))
    return sorted(found)


class RepositoryServerTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_sandbox()
        cls.ca = certs.make_ca()
        certs.trust_ca(cls.ca)
        certs.map_host()

    def setUp(self):
        self.repo = repo_server.RepoServer(self.ca).start()
        self.addCleanup(self.repo.stop)
        self.repo.set_version_file("version.txt", "2.0\n")
        self.repo.set_version_file("updater-version.txt", "3.1\n")
        self.build = tempfile.mkdtemp(prefix="build-")

    def test_CurlFetchesVersionFileOverVerifiedHttps(self):
        self.assertTrue(settings.agent_repo().startswith("https://"))
        result = curl(settings.repo_url("version.txt"))
        self.assertEqual((result.returncode, result.stdout), (0, "2.0\n"), result.stderr)
        self.assertEqual(self.repo.requests, ["version.txt"])

    def test_WrongHostCertificateFailsVerificationOnlyForItsName(self):
        self.repo.wrong_host = True
        result = curl(settings.repo_url("version.txt"))
        self.assertEqual(result.returncode, 60, result.stderr)
        self.assertEqual(self.repo.requests, [])
        self.assertEqual(self.repo.connections, 1)
        # The same certificate satisfies a client that asks for its own name.
        url = "https://%s%s" % (certs.WRONG_HOST, settings.repo_base_path() + "version.txt")
        result = curl("--resolve", "%s:%d:127.0.0.1" % (certs.WRONG_HOST, settings.repo_port()), url)
        self.assertEqual((result.returncode, result.stdout), (0, "2.0\n"), result.stderr)

    def test_ErrorStatusAnswersEveryPathOrOnePath(self):
        cases = [
            # (fail arguments, expected status of version.txt, of updater-version.txt)
            ((500,), 500, 500),
            ((404, "version.txt"), 404, 200),
            ((503, "updater-version.txt"), 200, 503),
        ]
        for fail_args, version_status, updater_status in cases:
            with self.subTest(fail=fail_args):
                self.repo.reset()
                self.repo.fail(*fail_args)
                for name, status in (("version.txt", version_status),
                                     ("updater-version.txt", updater_status)):
                    result = curl("-w", "\n%{http_code}", settings.repo_url(name))
                    body, code = result.stdout.rsplit("\n", 1)
                    self.assertEqual(int(code), status, name)
                    if status != 200:
                        self.assertIn("<html>", body)
                        self.assertIn(str(status), body)
                    # curl --fail turns the error page into a failed transfer.
                    self.assertEqual(curl("--fail", settings.repo_url(name)).returncode,
                                     22 if status != 200 else 0)
        self.repo.fail(None)
        self.repo.fail(None, "updater-version.txt")
        self.assertEqual(curl("--fail", settings.repo_url("updater-version.txt")).stdout, "3.1\n")

    def test_MissingFilesAndPathsOutsideTheBaseAnswer404(self):
        for url in (settings.repo_url("tar/stowkeeper-9.9.tar.bz2"),
                    settings.repo_url("tar/../version.txt"),
                    settings.repo_url("../stowkeeper/version.txt"),
                    "https://%s/version.txt" % settings.repo_host()):
            with self.subTest(url=url):
                result = curl("--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", url)
                self.assertEqual(result.stdout, "404")

    def test_StallModesHangTheTransferUntilTheClientGivesUp(self):
        for mode in repo_server.STALL_MODES:
            with self.subTest(mode=mode):
                self.repo.reset()
                self.repo.stall(mode)
                result = curl("--max-time", "1", settings.repo_url("version.txt"))
                self.assertEqual(result.returncode, 28, result.stderr)
        self.repo.reset()
        self.repo.stall("headers", "version.txt")
        self.assertEqual(curl("--max-time", "1", settings.repo_url("version.txt")).returncode, 28)
        self.assertEqual(curl(settings.repo_url("updater-version.txt")).stdout, "3.1\n")

    def test_ReleasingOrStoppingEndsAStalledTransfer(self):
        for finish in (self.repo.release_stalls, self.repo.stop):
            with self.subTest(finish=finish.__name__):
                self.repo.reset()
                self.repo.stall("headers")
                client = subprocess.Popen(["curl", "-sS", settings.repo_url("version.txt")],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertTrue(harness.wait_for(lambda: self.repo.requests, timeout=WAIT))
                finisher = threading.Thread(target=finish)
                finisher.start()
                finisher.join(WAIT)
                self.assertFalse(finisher.is_alive())
                client.communicate(timeout=WAIT)
                self.assertNotEqual(client.returncode, 0)

    def test_CorruptArchiveDownloadsButDoesNotUnpack(self):
        package = packages.build_agent_package("2.0", self.build)
        self.repo.publish_agent("2.0", package)
        path = "tar/" + packages.agent_package_name("2.0")
        self.repo.corrupt(path)
        download = os.path.join(self.build, "download.tar.bz2")
        result = curl("--fail", "-o", download, settings.repo_url(path))
        self.assertEqual(result.returncode, 0, result.stderr)
        untar, folder = unpack(download)
        self.assertNotEqual(untar.returncode, 0)
        self.assertEqual(tree(folder), [])
        self.repo.corrupt(path, on=False)
        curl("--fail", "-o", download, settings.repo_url(path))
        untar, folder = unpack(download)
        self.assertEqual(untar.returncode, 0, untar.stderr)
        self.assertIn("stowkeeper-2.0/stowkeeper", tree(folder))
        self.assertEqual(self.repo.requests, [path, path])

    def test_PublishServesPackagesUnderTheirRepositoryNames(self):
        agent = packages.build_agent_package("2.0", self.build, file_name="anything.tar.bz2")
        updater = packages.build_updater_package(
            "3.1", self.build, packages.write_fake_updater("3.1", os.path.join(self.build, "vu")))
        self.repo.publish_agent("2.1", agent, latest=True)
        self.repo.publish_updater("3.1", updater, latest=True)
        self.assertEqual(curl(settings.repo_url("version.txt")).stdout, "2.1\n")
        for path, source in (("tar/stowkeeper-2.1.tar.bz2", agent),
                             ("updater/vaultmere-updater-3.1.tar.bz2", updater)):
            target = os.path.join(self.build, "fetched")
            result = curl("--fail", "-o", target, settings.repo_url(path))
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(target, "rb") as got, open(source, "rb") as want:
                self.assertEqual(got.read(), want.read())


class PackageTests(unittest.TestCase):
    def setUp(self):
        harness.require_sandbox()
        fake_agent.reset()
        self.build = tempfile.mkdtemp(prefix="build-")

    def test_AgentPackageUnpacksToItsVersionedFolder(self):
        archive = packages.build_agent_package("2.0", self.build)
        self.assertEqual(os.path.basename(archive), "stowkeeper-2.0.tar.bz2")
        result, folder = unpack(archive)
        self.assertEqual(result.returncode, 0, result.stderr)
        top = os.path.join(folder, "stowkeeper-2.0")
        self.assertEqual(tree(folder), ["stowkeeper-2.0"] + ["stowkeeper-2.0/" + name for name in
                                                             sorted(packages.AGENT_FILES)])
        for name in ("stowkeeper", "installstartup.sh", "bounceservice.sh"):
            self.assertTrue(os.access(os.path.join(top, name), os.X_OK), name)
        with open(os.path.join(top, "cacert.pem")) as pem:
            self.assertTrue(pem.read().startswith("-----BEGIN CERTIFICATE-----\n"))
        self.assertEqual(run([os.path.join(top, "stowkeeper"), "--version"]).stdout,
                         "Version: 2.0 (fake agent)\n")

    def test_AgentPackageOptionsChangeItsLayout(self):
        cases = [
            # (options, expected entries of the archive)
            (dict(top="stowkeeper-9.9"), ["stowkeeper-9.9/" + n for n in packages.AGENT_FILES]),
            (dict(omit=("cacert.pem",)),
             ["stowkeeper-2.0/" + n for n in packages.AGENT_FILES if n != "cacert.pem"]),
            (dict(extra={"notes/readme.txt": "hello", "cacert.pem": b"other"}),
             ["stowkeeper-2.0/" + n for n in packages.AGENT_FILES]
             + ["stowkeeper-2.0/notes", "stowkeeper-2.0/notes/readme.txt"]),
            (dict(top=""), list(packages.AGENT_FILES)),
        ]
        for options, entries in cases:
            with self.subTest(options=options):
                result, folder = unpack(packages.build_agent_package("2.0", self.build, **options))
                self.assertEqual(result.returncode, 0, result.stderr)
                tops = {entry.split("/")[0] for entry in entries if "/" in entry}
                self.assertEqual(tree(folder), sorted(entries + sorted(tops)))

    def test_AgentPackageRecordsTheOwnerAndTheAgentVersion(self):
        archive = packages.build_agent_package("2.0", self.build, uid=1234, agent_version="7.7")
        listing = run(["tar", "-tvjf", archive, "--numeric-owner"]).stdout
        self.assertTrue(all(" 1234/1234 " in line for line in listing.splitlines()), listing)
        _, folder = unpack(archive)
        self.assertEqual(run([os.path.join(folder, "stowkeeper-2.0", "stowkeeper"),
                              "--version"]).stdout, "Version: 7.7 (fake agent)\n")

    def test_ServiceScriptsRecordTheirCallsAndAnswerAsTold(self):
        archive = packages.build_agent_package(
            "2.0", self.build, install_output="ERROR: no init system\n",
            bounce_output="restarted", bounce_status=3)
        _, folder = unpack(archive)
        top = os.path.join(folder, "stowkeeper-2.0")
        odd = "a b'c\"d;$e\nf"
        install = run([os.path.join(top, "installstartup.sh"), top, "stowkeeper", odd])
        bounce = run(["sh", "-c", "%s/bounceservice.sh %s stowkeeper 2>&1" % (top, top)])
        self.assertEqual((install.returncode, install.stdout), (0, "ERROR: no init system\n"))
        self.assertEqual((bounce.returncode, bounce.stdout), (3, "restarted"))
        [install_call] = fake_agent.install_calls()
        self.assertEqual(install_call.argv,
                         [os.path.join(top, "installstartup.sh"), top, "stowkeeper", odd])
        [bounce_call] = fake_agent.bounce_calls()
        self.assertEqual(bounce_call.argv[1:], [top, "stowkeeper"])
        self.assertLessEqual(install_call.time, bounce_call.time)

    def test_UpdaterPackageHoldsTheProgramAndInstallScript(self):
        program = packages.write_fake_updater("3.1", os.path.join(self.build, "program"))
        custom = os.path.join(self.build, "custom-install.sh")
        with open(custom, "w") as script:
            script.write("#!/bin/sh\necho custom \"$@\"\n")
        for install_script in (None, custom):
            with self.subTest(install_script=install_script):
                archive = packages.build_updater_package("3.1", self.build, program, install_script)
                self.assertEqual(os.path.basename(archive), "vaultmere-updater-3.1.tar.bz2")
                result, folder = unpack(archive)
                self.assertEqual(result.returncode, 0, result.stderr)
                top = os.path.join(folder, "vaultmere-updater-3.1")
                self.assertEqual(tree(folder), ["vaultmere-updater-3.1",
                                                "vaultmere-updater-3.1/installstartup.sh",
                                                "vaultmere-updater-3.1/vaultmere-updater"])
                with open(os.path.join(top, "vaultmere-updater"), "rb") as got, \
                        open(program, "rb") as want:
                    self.assertEqual(got.read(), want.read())
                version = run([os.path.join(top, "vaultmere-updater"), "--version"]).stdout
                self.assertEqual(version.split(" ")[1], "3.1")
                self.assertTrue(version.splitlines()[1].startswith("Build Date: "))
                output = run([os.path.join(top, "installstartup.sh"), top,
                              "vaultmere-updater", "bounce"]).stdout
                if install_script:
                    self.assertEqual(output, "custom %s vaultmere-updater bounce\n" % top)
                else:
                    self.assertEqual(fake_agent.updater_install_calls()[-1].argv[1:],
                                     [top, "vaultmere-updater", "bounce"])


class FakeAgentTests(unittest.TestCase):
    def setUp(self):
        harness.require_sandbox()
        fake_agent.reset()
        self.addCleanup(fake_agent.stop_agents)
        fake_agent.install_agent("2.0")

    def test_VersionIsTheSecondBlankSeparatedField(self):
        result = run("stowkeeper --version 2>&1")
        self.assertEqual(result.stdout, "Version: 2.0 (fake agent)\n")
        self.assertEqual(result.stdout.split(" ")[1], "2.0")
        fake_agent.set_knob("version_output", "Version:2.0")
        self.assertEqual(run("stowkeeper --version").stdout, "Version:2.0")

    def test_DaemonReleasesThePipeAtOnceAndHoldsTheRunLockUntilTerminated(self):
        result = run("stowkeeper --daemon")
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        started = fake_agent.wait_for_event("start", version="2.0")
        fake_agent.wait_for_event("locked", pid=started.pid)
        self.assertTrue(fake_agent.lock_is_held())
        self.assertEqual(fake_agent.agent_pids(), [started.pid])
        self.assertEqual(run(["pkill", "-x", "stowkeeper"]).returncode, 0)
        fake_agent.wait_for_event("exit", pid=started.pid)
        self.assertFalse(fake_agent.lock_is_held())
        self.assertEqual([e.name for e in fake_agent.events()],
                         ["start", "locked", "term", "unlocked", "exit"])

    def test_KnobsShapeTheDaemonsLockAndStop(self):
        fake_agent.set_knob("stop_delay", 2)
        run("stowkeeper --daemon")
        started = fake_agent.wait_for_event("locked")
        run(["pkill", "-x", "stowkeeper"])
        fake_agent.wait_for_event("term", pid=started.pid)
        self.assertTrue(fake_agent.lock_is_held(), "the lock outlives SIGTERM by stop_delay")
        fake_agent.wait_for_event("exit", pid=started.pid)
        self.assertFalse(fake_agent.lock_is_held())

        fake_agent.reset()
        fake_agent.set_knob("lock_seconds", 1)
        run("stowkeeper --daemon")
        second = fake_agent.wait_for_event("start")
        fake_agent.wait_for_event("unlocked", pid=second.pid)
        self.assertFalse(fake_agent.lock_is_held())
        self.assertEqual(fake_agent.agent_pids(), [second.pid], "the daemon runs on without the lock")

    def test_ConfigureRecordsItsArgumentsExactlyAndWritesTheBootstrapFile(self):
        argv = ["/usr/local/bin/stowkeeper", "--configure", "--noninteractive",
                "--username", "ann o'neil", "--apikey", "k;e\"y $HOME `id`\nline2",
                "--flavor", "", "--datacenter", "dc 1", "--apihost", "api.example"]
        result = run(argv)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(fake_agent.configure_calls(), [argv])
        self.assertTrue(os.path.isfile(fake_agent.BOOTSTRAP))
        self.assertEqual([e.name for e in fake_agent.events()], ["configure"])

    def test_ConfigureFailsWithoutBootstrapFileWhenRefused(self):
        base = ["stowkeeper", "--configure", "--noninteractive", "--username", "u"]
        cases = [
            ("knob", base + ["--authtoken", "t"], True),
            ("no credential", base, False),
            ("two credentials", base + ["--apikey", "k", "--authtoken", "t"], False),
            ("unknown option", base + ["--apikey", "k", "--color", "red"], False),
            ("missing value", base + ["--apikey"], False),
        ]
        for name, argv, knob in cases:
            with self.subTest(name):
                fake_agent.reset()
                if knob:
                    fake_agent.set_knob("configure_fail", 1)
                result = run(argv)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("ERROR", result.stderr)
                self.assertFalse(os.path.exists(fake_agent.BOOTSTRAP))
                self.assertEqual(fake_agent.configure_calls()[0][1:], argv[1:])

    def test_BounceScriptCanStartTheInstalledAgent(self):
        build = tempfile.mkdtemp(prefix="build-")
        _, folder = unpack(packages.build_agent_package("2.0", build, bounce_starts_agent=True))
        top = os.path.join(folder, "stowkeeper-2.0")
        result = run("%s/bounceservice.sh %s stowkeeper 2>&1" % (top, top))
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        fake_agent.wait_for_event("locked", version="2.0")
        self.assertEqual(len(fake_agent.bounce_calls()), 1)


if __name__ == "__main__":
    unittest.main()
