import os
import sys

# Always test this checkout, whatever else is registered with the interpreter.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if sys.path[0] != ROOT:
    sys.path.insert(0, ROOT)
