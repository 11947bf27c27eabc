"""The start-up banner of the installed updater: the host facts it collects
at every start and the sixteen lines it writes at LOGLEVEL_INFO. A run with
--help or --version ends right after the banner, so no repository is needed."""

import os
import re
import socket
import subprocess
import unittest

import harness

XENSTORE_TOOL = "/usr/local/bin/xenstore-read"
BAR = "=" * 40
ADDRESS_ERRORS = ["Cannot find AF_INET (2) eth0", "Cannot find AF_INET (2) eth1",
                  "Cannot find AF_INET6 (10) eth0"]


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def add_interfaces(test):
    """eth0 and eth1 as a veth pair, up, with an IPv4 address each and an
    IPv6 address on eth0 (no link-local ones, so the test knows them all)."""
    ip("link", "add", "eth0", "type", "veth", "peer", "name", "eth1")
    test.addCleanup(ip, "link", "del", "eth0")
    for name in ("eth0", "eth1"):
        ip("link", "set", name, "addrgenmode", "none")
        with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % name, "w") as setting:
            setting.write("0\n")
        ip("link", "set", name, "up")
    ip("addr", "add", "192.0.2.10/24", "dev", "eth0")
    ip("addr", "add", "198.51.100.7/24", "dev", "eth1")
    ip("addr", "add", "2001:db8::10/64", "dev", "eth0", "nodad")


def add_xenstore_tool(test):
    with open(XENSTORE_TOOL, "w") as tool:
        tool.write('#!/bin/sh\n'
                   'case "$1" in\n'
                   '  name) echo instance-abc123 ;;\n'
                   '  vm-data/provider_data/region) echo east1 ;;\n'
                   '  *) echo "xenstore-read: could not read path $1" >&2; exit 1 ;;\n'
                   'esac\n')
    os.chmod(XENSTORE_TOOL, 0o755)
    test.addCleanup(os.remove, XENSTORE_TOOL)


def run_once(*args, env=None):
    """Run the updater on an empty log; return its log entries."""
    if os.path.exists(harness.LOG_PATH):
        os.remove(harness.LOG_PATH)
    result = harness.run_updater(*args, env=env)
    assert result.returncode == 0, result.stderr
    return harness.log_lines()


def banner_of(entries):
    return [entry for entry in entries if entry.function == "StartupBanner"]


class StartupBannerTest(harness.TestCase):

    def setUp(self):
        super().setUp()
        with open("/etc/issue", "w") as issue:
            issue.write("Debian GNU/Linux 12 \\n \\l \n\n")
        socket.sethostname("vault-e2e-host")

    def test_info_level_writes_sixteen_lines_after_the_facts(self):
        add_interfaces(self)
        add_xenstore_tool(self)
        for args in (["--help"], ["--version"]):
            with self.subTest(args=args):
                entries = run_once(*args, env={"LOGLEVEL": "INFO", "TZ": "IST-5:30"})
                banner = banner_of(entries)
                self.assertEqual([entry.level for entry in banner], ["INFO"] * 16)
                # One block, written whole, by the starting process.
                first = entries.index(banner[0])
                self.assertEqual(entries[first:first + 16], banner)
                self.assertEqual({entry.pid for entry in banner}, {entries[0].pid})
                expected = [
                    BAR,
                    re.compile(r"Build: [A-Z][a-z]{2} \d\d \d{4} \d\d:\d\d:\d\d"),
                    "Revision: " + harness.VERSION,
                    re.compile(r"RevHash: [0-9a-f]{40}"),
                    "OS: Debian GNU/Linux 12 \\n \\l ",
                    "Local Time Offset: 5",
                    "Architecture: 64-bit",
                    "Server ID: abc123",
                    "Server Name: vault-e2e-host",
                    "Cores: %d" % os.cpu_count(),
                    "App Path: " + harness.UPDATER_PATH,
                    "User Name: root",
                    "IP Addresses: 192.0.2.10 198.51.100.7 2001:db8::10",
                    re.compile(r"Compile Type: \w+"),
                    "Data Center: EAST1",
                    BAR,
                ]
                for entry, want in zip(banner, expected):
                    if isinstance(want, str):
                        self.assertEqual(entry.message, want)
                    else:
                        self.assertRegex(entry.message, "^%s$" % want.pattern)
                # Every fact is collected before the first line, in the
                # banner function's order of collection.
                before = [entry.message for entry in entries[:first]]
                facts = ["Shell: xenstore-read name 2>&1", "-> instance-abc123",
                         "Shell: xenstore-read vm-data/provider_data/region 2>&1", "-> east1",
                         "AF_INET eth0 192.0.2.10", "AF_INET eth1 198.51.100.7",
                         "AF_INET6 eth0 2001:db8::10"]
                positions = [before.index(fact) for fact in facts]
                self.assertEqual(positions, sorted(positions))

    def test_level_file_present_at_start_turns_the_banner_on(self):
        # With every fact found, nothing of the default level's severity is
        # logged before the banner: the level file must count from the start.
        add_interfaces(self)
        add_xenstore_tool(self)
        harness.set_loglevel("L_INFO")
        entries = run_once("--help", env={"LOGLEVEL": None})
        self.assertEqual([entry.message for entry in entries[:1]], ["Starting logger"])
        banner = banner_of(entries)
        self.assertEqual(len(banner), 16)
        self.assertEqual(banner[0].message, BAR)
        self.assertEqual(banner[-1].message, BAR)

    def test_default_level_writes_only_the_address_errors(self):
        add_xenstore_tool(self)
        entries = run_once("--help", env={"LOGLEVEL": None})
        self.assertEqual(banner_of(entries), [])
        self.assertEqual([entry.message for entry in entries], ADDRESS_ERRORS)
        self.assertEqual({(entry.level, entry.function) for entry in entries},
                         {("ERROR", "GetFamilyName")})

    def test_bare_host_shows_lookup_errors_and_empty_addresses(self):
        self.assertNotEqual(subprocess.run(["sh", "-c", "command -v xenstore-read"],
                                           capture_output=True).returncode, 0,
                            "xenstore-read is installed")
        entries = run_once("--help", env={"LOGLEVEL": "INFO", "TZ": "UTC0"})
        messages = {entry.message.split(": ", 1)[0]: entry.message
                    for entry in banner_of(entries)}
        self.assertEqual(messages["IP Addresses"], "IP Addresses:   ")
        self.assertEqual(messages["Local Time Offset"], "Local Time Offset: 0")
        # The shell's complaint about the missing tool, on the banner's line.
        self.assertRegex(messages["Server ID"], r"^Server ID: .*xenstore-read.*not found$")
        self.assertRegex(messages["Data Center"], r"^Data Center: .*XENSTORE-READ.*NOT FOUND$")
        errors = [entry.message for entry in entries if entry.level == "ERROR"]
        self.assertEqual(errors, ADDRESS_ERRORS)

    def test_missing_issue_file_gives_an_empty_os(self):
        os.remove("/etc/issue")
        banner = banner_of(run_once("--help", env={"LOGLEVEL": "INFO", "TZ": "<-0330>3:30"}))
        messages = [entry.message for entry in banner]
        self.assertIn("OS: ", messages)
        self.assertIn("Local Time Offset: -3", messages)


if __name__ == "__main__":
    unittest.main()
