"""Prints the id of every test case in the modules named on the command line, one a line,
so that each can be registered and reported on its own."""

import sys
import unittest


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            yield test.id()


for module in sys.argv[1:]:
    for case in cases(unittest.defaultTestLoader.loadTestsFromName(module)):
        print(case)
