"""The installed updater answers the requests that need no repository:
its help text and its build identity."""

import re
import unittest

import harness


class IdentityRequestTest(harness.TestCase):

    def test_help_prints_the_syntax_and_succeeds(self):
        result = harness.run_updater("--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("vaultmere-updater syntax:"), result.stdout)

    def test_version_names_the_build(self):
        result = harness.run_updater("--version")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 2, result.stdout)
        self.assertRegex(lines[0], r"^Version: %s \([0-9a-f]{40}\)$" % re.escape(harness.VERSION))
        self.assertRegex(lines[1], r"^Build Date: [A-Z][a-z]{2} \d\d \d{4} \d\d:\d\d:\d\d \(\w+\)$")


if __name__ == "__main__":
    unittest.main()
