"""The demo scenario, run by scripts/demo as pid 1 of a sandbox.

Narrates the updater's main job against a local HTTPS repository: a first
configuring run installs, registers and starts the demo agent; the daemon
starts; a newer agent is published and SIGUSR1 makes the daemon update it;
a newer updater is published and the daemon replaces itself.
"""

import os
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "fixtures"))

import fake_agent  # noqa: E402
import host_network  # noqa: E402
import packages  # noqa: E402
import repo_server  # noqa: E402

PROGRAM = "/usr/bin/vaultmere-updater"
LOG = "/var/log/vaultmere-updater.log"
PIDFILE = "/var/run/vaultmere-updater.pid"
DEMO_KEY = "demo-api-key-7f3a9c"
VERSION = os.environ["VAULTMERE_VERSION"]
NEXT_VERSION = os.environ["VAULTMERE_DEMO_NEXT_VERSION"]
PACKAGE = os.environ["VAULTMERE_DEMO_PACKAGE"]
NEXT_PACKAGE = os.environ["VAULTMERE_DEMO_NEXT_PACKAGE"]

# Log lines worth showing: stages, notices, warnings and errors, and the
# outcome lines of the service scripts.
SHOWN = ("STAGE:", "NOTIC:", "WARN :", "ERROR:", "successful.", "VERSION:", "versions are the same")

log_offset = 0


def step(text):
    print("\n== " + text, flush=True)


def say(text):
    print("   " + text, flush=True)


def show_new_log_lines():
    """Print the relevant log lines written since the last call."""
    global log_offset
    with open(LOG, "rb") as handle:
        handle.seek(log_offset)
        text = handle.read().decode(errors="replace")
        log_offset = handle.tell()
    for line in text.splitlines():
        if any(mark in line for mark in SHOWN):
            print("   log| " + line, flush=True)


def wait_for(predicate, what, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    show_new_log_lines()
    sys.exit("demo: timed out waiting for " + what)


def log_text():
    with open(LOG, errors="replace") as handle:
        return handle.read()


def count_in_log(text):
    return log_text().count(text)


def daemon_pid():
    try:
        with open(PIDFILE) as handle:
            pid = int(handle.read())
        exe = os.readlink("/proc/%d/exe" % pid)
    except (OSError, ValueError):
        return None
    return pid if os.path.basename(exe.replace(" (deleted)", "")) == "vaultmere-updater" else None


def run(*command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=300)
    for line in result.stdout.splitlines():
        say("| " + line)
    return result


def unpack(archive, into):
    with tarfile.open(archive) as tar:
        tar.extractall(into)
    top = os.path.basename(archive)[: -len(".tar.bz2")]
    return os.path.join(into, top)


def main():
    work = tempfile.mkdtemp(prefix="demo-")
    host_network.give_host_addresses()
    with open("/tmp/loglevel", "w") as handle:
        handle.write("L_INFO\n")

    step("A local HTTPS repository at " + os.environ["VAULTMERE_AGENT_REPO"])
    server = repo_server.setup_repository(os.path.join(work, "ca"))
    agent_package = packages.build_agent_package("1.0", work, bounce_starts_agent=True)
    server.publish_agent("1.0", agent_package, latest=True)
    server.publish_updater(VERSION, PACKAGE, latest=True)
    say("published stowkeeper 1.0 and vaultmere-updater " + VERSION)
    say("the test CA is trusted and the repository host maps to 127.0.0.1 (sandbox only)")

    step("First run with --configure: install, register and start the agent")
    folder = unpack(PACKAGE, work)
    subprocess.run(["install", "-m", "0755", os.path.join(folder, "vaultmere-updater"), PROGRAM], check=True)
    say("$ vaultmere-updater --configure --user demo --datacenter DC1 --apikey " + DEMO_KEY)
    result = run(PROGRAM, "--configure", "--user", "demo", "--datacenter", "DC1", "--apikey", DEMO_KEY)
    show_new_log_lines()
    say("exit status %d; agent reports: %s" % (
        result.returncode, subprocess.run(["stowkeeper", "--version"], stdout=subprocess.PIPE,
                                          text=True).stdout.strip()))
    say("registration arguments seen by the agent: %s" % fake_agent.configure_calls()[-1][1:])

    step("Installing the updater's service from its package")
    say("$ ./installstartup.sh %s vaultmere-updater" % folder)
    run(os.path.join(folder, "installstartup.sh"), folder, "vaultmere-updater")
    wait_for(lambda: daemon_pid() is not None, "the daemon's pid file")
    first_daemon = daemon_pid()
    wait_for(lambda: count_in_log("STAGE: Checking for updater updates.") >= 2, "the daemon's first cycle")
    show_new_log_lines()
    say("daemon runs with pid %d" % first_daemon)

    step("Publishing stowkeeper 1.1 and forcing a check with SIGUSR1")
    server.publish_agent("1.1", packages.build_agent_package("1.1", work, bounce_starts_agent=True),
                         latest=True)
    bounces = count_in_log("Bounce stowkeeper successful.")
    os.kill(first_daemon, signal.SIGUSR1)
    wait_for(lambda: count_in_log("Bounce stowkeeper successful.") > bounces, "the agent's bounce")
    show_new_log_lines()
    say("agent reports: " + subprocess.run(["stowkeeper", "--version"], stdout=subprocess.PIPE,
                                           text=True).stdout.strip())

    step("Publishing vaultmere-updater %s and forcing a check" % NEXT_VERSION)
    server.publish_updater(NEXT_VERSION, NEXT_PACKAGE, latest=True)
    os.kill(first_daemon, signal.SIGUSR1)
    wait_for(lambda: daemon_pid() not in (None, first_daemon), "the new daemon")
    new_daemon = daemon_pid()
    wait_for(lambda: count_in_log("updater versions are the same: " + NEXT_VERSION) >= 1,
             "the new daemon's first cycle")
    show_new_log_lines()
    say("the old daemon (pid %d) handed over to the package's installstartup.sh, "
        "which started the new one (pid %d)" % (first_daemon, new_daemon))
    run(PROGRAM, "--version")

    step("The API key never reached the log")
    say("occurrences of the key in %s: %d; masked as [HIDDEN]: %d" % (
        LOG, count_in_log(DEMO_KEY), count_in_log("[HIDDEN]")))

    step("Stopping the daemon with --shutdown")
    run(PROGRAM, "--shutdown")
    wait_for(lambda: daemon_pid() is None, "the daemon to stop", timeout=30)
    show_new_log_lines()
    fake_agent.stop_agents()
    server.stop()
    print("\n== demo finished", flush=True)
    return 0 if count_in_log(DEMO_KEY) == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
