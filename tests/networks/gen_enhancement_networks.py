"""Fixtures of the enhancement-network tests: the shared generator of tests/reference
(tiny DeepFilterNet, DfnVad and FastEnhancer models with their reference outputs)."""
import sys

from reference import gen_enhancement

if __name__ == "__main__":
    sys.exit(gen_enhancement.main(sys.argv[1:]))
