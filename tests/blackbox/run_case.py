"""Runs test cases by name, as `python -m unittest -v` does, but with one line for each case
and subtest and no docstrings in between, so that a skip and its reason stand on the line
that names it."""

import sys
import unittest

unittest.main(module=None, argv=sys.argv,
              testRunner=unittest.TextTestRunner(verbosity=2, descriptions=False))
