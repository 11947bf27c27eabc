"""Runs one end-to-end test case by id ("test_module.Class.method", or a
bare module name) and exits 0 when it passed. ctest starts it as pid 1 of a
sandbox of its own (tests/sandbox/run). Standard library only.
"""

import os
import sys
import unittest

E2E_DIR = os.path.dirname(os.path.abspath(__file__))


def main(argv):
    if len(argv) != 2:
        print("usage: run_case.py TEST_ID", file=sys.stderr)
        return 2
    sys.path.insert(0, E2E_DIR)
    program = unittest.main(module=None, argv=[argv[0], "-v", argv[1]], exit=False)
    result = program.result
    if result.testsRun == 0:
        print("no test ran for %s" % argv[1], file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
