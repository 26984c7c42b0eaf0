"""Model files of the enhancement benchmarks: DFN-48k and FE-16k with seeded weights."""
import argparse
import os
import sys

from zelwriter import factories_enhancement as en


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    for name in ("DFN-48k", "FE-16k"):
        network = en.build(name)
        en.model_for(network, id=name, sample_rate=en.REFERENCE_SAMPLE_RATE[name]).write(
            os.path.join(args.out, f"{name}.zelmodel"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
