"""Prints the id of every end-to-end test case, one per line, sorted:
"test_module.Class.method". A module that cannot be imported is printed as
its bare module name, so that it shows up as one failing test (run_case.py
then reports the import error) instead of vanishing from the list.

Runs at configure time on the host: importing a test module must have no
side effects beyond definitions. Standard library only.
"""

import os
import sys
import unittest

E2E_DIR = os.path.dirname(os.path.abspath(__file__))


def case_ids(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from case_ids(item)
        elif isinstance(item, unittest.loader._FailedTest):
            yield item._testMethodName
        else:
            yield item.id()


def main():
    suite = unittest.defaultTestLoader.discover(E2E_DIR, pattern="test_*.py", top_level_dir=E2E_DIR)
    for case in sorted(set(case_ids(suite))):
        print(case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
