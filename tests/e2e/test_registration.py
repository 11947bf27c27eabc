"""Registering a newly installed agent during a --configure run of the
installed updater: the configure command the agent receives, a failed
registration, and the credentials, which never reach the log."""

import os
import unittest

import harness

import fake_agent
import test_agent_update as base

AGENT = fake_agent.AGENT_PATH


def configure_argv(user, apikey_or_token, flavor, datacenter, apihost):
    """The argument vector the agent's configure command must receive."""
    return [AGENT, "--configure", "--noninteractive", "--username", user, *apikey_or_token,
            "--flavor", flavor, "--datacenter", datacenter, "--apihost", apihost]


def shell_word(value):
    """`value` quoted as one shell word, the way a command line shows it."""
    return "'" + value.replace("'", "'\\''") + "'"


class RegistrationTest(base.AgentUpdateTestCase):

    def setUp(self):
        super().setUp()
        self.publish("2.0")

    def test_ConfigureCommandReceivesTheValuesUnchanged(self):
        odd_user = "ann o'neil \"the admin\"; echo $HOME `id`"
        odd_key = "K3y 'with' \"quotes\"; $(id) `id` $PATH\\"
        cases = {
            "values with shell characters": (
                ["--user", odd_user, "--datacenter", "dc 1;$(reboot)", "--apikey", odd_key,
                 "--flavor", "dedicated 'x'", "--apihost", "api.example; rm -rf /"],
                configure_argv(odd_user, ["--apikey", odd_key], "dedicated 'x'", "dc 1;$(reboot)",
                               "api.example; rm -rf /")),
            "key and token: only the key": (
                ["--user", "u", "--datacenter", "d", "--apikey", "Key-6011", "--authtoken", "Token-6012"],
                configure_argv("u", ["--apikey", "Key-6011"], "quellhost", "d", harness.API_HOST)),
            "empty values: --username kept, the others left out": (
                ["--user", "", "--datacenter", "", "--apihost", "", "--apikey", "Key-6014"],
                [AGENT, "--configure", "--noninteractive", "--username", "", "--apikey", "Key-6014",
                 "--flavor", "quellhost"]),
            "token only": (
                ["--user", "u", "--datacenter", "d", "--authtoken", "Token-6013"],
                configure_argv("u", ["--authtoken", "Token-6013"], "quellhost", "d", harness.API_HOST)),
        }
        self.assertTrue(harness.API_HOST)
        for name, (options, expected) in cases.items():
            with self.subTest(name):
                self.reset_machine()
                _, entries = self.run_cycle("--configure", *options)
                self.assertEqual(fake_agent.configure_calls(), [expected])
                self.assertTrue(os.path.isfile(fake_agent.BOOTSTRAP))
                self.assertLogged(entries, "Checking agent registration.", "NOTIC")
                self.assertNotLogged(entries, "Agent registration failed")
                self.assertStages(entries, "STAGE: Starting agent.")
                self.assertEqual(len(fake_agent.install_calls()), 1)
                self.assertEqual(len(fake_agent.bounce_calls()), 1)

    def test_AlreadyRegisteredAgentIsConfiguredAgain(self):
        self.register()
        _, entries = self.run_cycle("--configure", "--user", "u", "--datacenter", "d",
                                    "--apikey", "Key-7011")
        self.assertEqual(len(fake_agent.configure_calls()), 1)
        self.assertStages(entries, "STAGE: Starting agent.")

    def test_FailedRegistrationStopsBeforeTheService(self):
        fake_agent.set_knob("configure_fail", 1)
        _, entries = self.run_cycle("--configure", "--user", "u", "--datacenter", "d",
                                    "--apikey", "Key-8011")
        self.assertEqual(len(fake_agent.configure_calls()), 1)
        self.assertLogged(entries, "Agent registration failed", "ERROR")
        self.assertStages(entries, "STAGE: Registering agent.")
        self.assertFalse(os.path.exists(fake_agent.BOOTSTRAP))
        self.assertEqual((fake_agent.install_calls(), fake_agent.bounce_calls()), ([], []))
        # The agent itself is in place; only its service is left alone.
        self.assertInstalled("2.0")

    def test_CredentialsNeverReachTheLog(self):
        # Each piece of a credential between its quotes is distinctive, so
        # a quoted or split copy of it shows as well as the whole value.
        key = "Kq7Xw'Zr9Vb \"Mt4Pn\""
        token = "Tj5Hc'Yx2Gd;Ls8Qe"
        pieces = ["Kq7Xw", "Zr9Vb", "Mt4Pn", "Tj5Hc", "Yx2Gd", "Ls8Qe"]
        cases = {"key and token": ["--apikey", key, "--authtoken", token],
                 "token only": ["--authtoken", token]}
        harness.set_loglevel("L_DEBUG")
        for name, credentials in cases.items():
            with self.subTest(name):
                self.reset_machine()
                result, entries = self.run_cycle("--configure", "--user", "u", "--datacenter", "d",
                                                 *credentials)
                # The command really carried the credential to the agent.
                [argv] = fake_agent.configure_calls()
                self.assertEqual(argv[5:7], credentials[:2])
                [command] = base.messages(entries, "Shell: %s --configure" % AGENT)
                self.assertIn(" %s [HIDDEN] " % credentials[0], command)
                self.assertStages(entries, "STAGE: Starting agent.")
                everything = harness.read_log() + result.stdout + result.stderr
                for piece in pieces:
                    self.assertNotIn(piece, everything)
                self.assertNotIn(shell_word(token), everything)


if __name__ == "__main__":
    unittest.main()
