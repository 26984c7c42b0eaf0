"""`cmake --install <build> --component python` into a temporary prefix gives a module that
imports and processes without the build tree."""

import os
import shutil
import subprocess

import support

CHILD = """
import os, sys
import numpy as np
import zel_sdk
prefix = sys.argv[1]
maps = open("/proc/self/maps").read().split()
libzel = [p for p in maps if os.path.basename(p) == "libzel.so"]
assert zel_sdk.__file__.startswith(prefix), zel_sdk.__file__
assert libzel and all(p.startswith(prefix) for p in libzel), libzel
model = zel_sdk.Model.from_file(sys.argv[2])
processor = zel_sdk.Processor(model, zel_sdk.ProcessorConfig.optimal(model))
out = processor.process(np.ones(480, np.float32))
assert out.shape == (480,)
print("installed", zel_sdk.get_sdk_version())
"""


def test_install_into_a_prefix(models, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([shutil.which("cmake") or "cmake", "--install", support.BUILD, "--component", "python",
                    "--prefix", str(prefix)], check=True, capture_output=True, timeout=120)
    site = prefix / "lib" / "python3.11" / "dist-packages"
    assert sorted(os.listdir(site)) == ["libzel.so", "zel_sdk.cpython-311-x86_64-linux-gnu.so"]
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    result = subprocess.run([support.PYTHON, "-c", CHILD, str(prefix), models.passthrough], env=env,
                            cwd=str(tmp_path), capture_output=True, text=True, timeout=60)
    assert support.assert_child_ok(result).startswith("installed 0.25.1")
