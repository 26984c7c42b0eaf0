"""`cmake --install` of the build tree, as the README gives it, into temporary places:

- for C programs (plain `cmake --install <build> --prefix P`): zel.h, libzel.so with its SONAME
  links, zel.pc and the CMake package; examples/enhance_wav.c built against them once with
  pkg-config and the system compiler and once as a CMake project with find_package(zel), both
  giving the build tree's example's output bit for bit;
- for Python (`--component python`): into a prefix, and into the user base `~/.local` with HOME in
  a temporary folder, where the interpreter imports the module without PYTHONPATH."""

import os
import shutil
import subprocess
import wave

import numpy as np
import pytest

import support

VERSION = "0.25.1"
SONAME = "libzel.so.0.25"
MODULE = "zel_sdk.cpython-311-x86_64-linux-gnu.so"
CMAKE = shutil.which("cmake") or "cmake"


def run(*command, env=None, cwd=None, timeout=120) -> str:
    result = subprocess.run([str(c) for c in command], env=env, cwd=cwd, capture_output=True, text=True,
                            timeout=timeout)
    assert result.returncode == 0, f"{command}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


def clean_env(**extra) -> dict:
    """The test's environment without anything that points at the build tree."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH",
                        "PYTHONUSERBASE", "PYTHONNOUSERSITE")}
    env.update({k: str(v) for k, v in extra.items()})
    return env


def listing(root) -> list[str]:
    """Every file and symbolic link under root, relative, with the target of each link."""
    out = []
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root)
            out.append(f"{rel} -> {os.readlink(path)}" if os.path.islink(path) else rel)
    return sorted(out)


# ------------------------------------------------------------------------------------------------
# C programs

C_FILES = sorted([
    "include/zel.h",
    "lib/libzel.so -> " + SONAME,
    f"lib/{SONAME} -> libzel.so.{VERSION}",
    f"lib/libzel.so.{VERSION}",
    "lib/pkgconfig/zel.pc",
    "lib/cmake/zel/zelConfig.cmake",
    "lib/cmake/zel/zelConfigVersion.cmake",
    "lib/cmake/zel/zel-targets.cmake",
    "lib/cmake/zel/zel-targets-release.cmake",
])


@pytest.fixture(scope="module")
def c_prefix(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("c") / "prefix"
    run(CMAKE, "--install", support.BUILD, "--prefix", prefix)
    return prefix


def write_recording(path, rate=48000, seconds=0.25):
    samples = (np.clip(support.noise(int(rate * seconds), seed=5), -1, 1) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def test_c_install_layout(c_prefix):
    assert listing(c_prefix) == C_FILES
    with open(os.path.join(support.ROOT, "include", "zel.h"), "rb") as f:
        assert (c_prefix / "include" / "zel.h").read_bytes() == f.read()
    pc = (c_prefix / "lib" / "pkgconfig" / "zel.pc").read_text()
    assert f"prefix={c_prefix}\n" in pc and f"Version: {VERSION}\n" in pc


def test_c_library_depends_on_nothing_of_the_build(c_prefix):
    library = c_prefix / "lib" / f"libzel.so.{VERSION}"
    dynamic = run("readelf", "-d", library, timeout=30)
    assert f"Library soname: [{SONAME}]" in dynamic
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, dynamic
    resolved = run("ldd", library, env=clean_env(), timeout=30)
    assert "not found" not in resolved, resolved
    assert support.ROOT not in resolved and support.BUILD not in resolved, resolved


def test_c_package_version_compatibility(c_prefix, tmp_path):
    # find_package(zel X.Y[.Z]) accepts this release for the same major and minor version only.
    script = tmp_path / "check.cmake"
    script.write_text(
        "foreach(requested 0.25 0.25.0 0.25.1 0.25.2 0.24 0.26 1.0)\n"
        "  set(PACKAGE_FIND_VERSION ${requested})\n"
        "  string(REPLACE . \";\" parts ${requested})\n"
        "  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)\n"
        "  list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)\n"
        "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
        f"  include(\"{c_prefix}/lib/cmake/zel/zelConfigVersion.cmake\")\n"
        "  message(\"${requested} ${PACKAGE_VERSION} ${PACKAGE_VERSION_COMPATIBLE}\")\n"
        "endforeach()\n")
    result = subprocess.run([CMAKE, "-P", str(script)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    answers = dict(line.split(" ", 1) for line in result.stderr.splitlines())
    assert answers == {
        "0.25": f"{VERSION} TRUE", "0.25.0": f"{VERSION} TRUE", "0.25.1": f"{VERSION} TRUE",
        "0.25.2": f"{VERSION} FALSE", "0.24": f"{VERSION} FALSE", "0.26": f"{VERSION} FALSE",
        "1.0": f"{VERSION} FALSE"}


def test_c_programs_build_against_the_install(c_prefix, models, tmp_path):
    tree_example = os.path.join(support.BUILD, "examples", "enhance_wav")
    assert os.access(tree_example, os.X_OK), f"the build tree's example is not built: {tree_example}"
    source = os.path.join(support.ROOT, "examples", "enhance_wav.c")
    libdir = c_prefix / "lib"

    # pkg-config and the system compiler; the program finds libzel through LD_LIBRARY_PATH.
    pc_env = clean_env(PKG_CONFIG_PATH=libdir / "pkgconfig")
    assert run("pkg-config", "--modversion", "zel", env=pc_env, timeout=30).strip() == VERSION
    flags = run("pkg-config", "--cflags", "--libs", "zel", env=pc_env, timeout=30).split()
    assert flags == [f"-I{c_prefix}/include", f"-L{libdir}", "-lzel"]
    pc_program = tmp_path / "enhance_wav_pkgconfig"
    run(shutil.which("cc") or "cc", "-std=c11", "-Wall", "-Wextra", "-Werror", source, *flags, "-o", pc_program,
        env=pc_env)

    # A CMake project with find_package(zel) and zel::zel: the examples folder on its own.
    consumer = tmp_path / "consumer"
    cmake_env = clean_env()
    run(CMAKE, "-S", os.path.join(support.ROOT, "examples"), "-B", consumer, "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_PREFIX_PATH={c_prefix}", env=cmake_env)
    run(CMAKE, "--build", consumer, env=cmake_env)
    cmake_program = consumer / "enhance_wav"

    recording = tmp_path / "noisy.wav"
    write_recording(recording)
    programs = {
        "tree": (tree_example, clean_env()),
        "pkg-config": (pc_program, clean_env(LD_LIBRARY_PATH=libdir)),
        "cmake": (cmake_program, clean_env()),
    }
    outputs = {}
    for name, (program, env) in programs.items():
        if name != "tree":
            # The installed library, and nothing of the build tree.
            resolved = run("ldd", program, env=env, timeout=30)
            assert f"{SONAME} => {libdir}/{SONAME}" in resolved, (name, resolved)
        out = tmp_path / f"{name}.f32"
        run(program, models.dfn, recording, out, env=env, timeout=60)
        outputs[name] = np.fromfile(out, "<u4")
    assert outputs["tree"].size == int(48000 * 0.25)
    assert np.any(outputs["tree"] != 0)
    for name in ("pkg-config", "cmake"):
        np.testing.assert_array_equal(outputs[name], outputs["tree"], err_msg=name)


# ------------------------------------------------------------------------------------------------
# Python

CHILD = """
import os, re, sys
import numpy as np
import zel_sdk
site = sys.argv[1]
maps = open("/proc/self/maps").read().split()
libzel = [p for p in maps if re.fullmatch(r"libzel\\.so(\\.[0-9]+)*", os.path.basename(p))]
assert os.path.dirname(zel_sdk.__file__) == site, zel_sdk.__file__
assert libzel and all(os.path.dirname(p) == site for p in libzel), libzel
model = zel_sdk.Model.from_file(sys.argv[2])
processor = zel_sdk.Processor(model, zel_sdk.ProcessorConfig.optimal(model))
out = processor.process(np.ones(480, np.float32))
assert out.shape == (480,)
print("installed", zel_sdk.get_sdk_version())
"""

# case: (the prefix given to --prefix, the module's folder under it, whether the interpreter needs
# PYTHONPATH to find it)
PYTHON_CASES = {
    "prefix": ("prefix", "lib/python3.11/dist-packages", True),
    "user base": ("home/.local", "lib/python3.11/site-packages", False),
}


@pytest.mark.parametrize("case", PYTHON_CASES)
def test_python_install(case, models, tmp_path):
    prefix_rel, site_rel, needs_path = PYTHON_CASES[case]
    home = tmp_path / "home"
    home.mkdir()
    prefix = tmp_path / prefix_rel
    env = clean_env(HOME=home)
    run(CMAKE, "--install", support.BUILD, "--component", "python", "--prefix", prefix, env=env)
    site = prefix / site_rel
    assert listing(prefix) == sorted([
        f"{site_rel}/{MODULE}", f"{site_rel}/{SONAME} -> libzel.so.{VERSION}", f"{site_rel}/libzel.so.{VERSION}"])
    if needs_path:
        env["PYTHONPATH"] = str(site)
    else:
        # Where `python3 -m site --user-site` points.
        assert run(support.PYTHON, "-m", "site", "--user-site", env=env, timeout=30).strip() == str(site)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    result = subprocess.run([support.PYTHON, "-c", CHILD, str(site), models.passthrough], env=env,
                            cwd=str(elsewhere), capture_output=True, text=True, timeout=60)
    assert support.assert_child_ok(result).startswith(f"installed {VERSION}")


def test_python_system_prefix_is_searched():
    # The default prefix /usr/local puts the module where /usr/bin/python3 looks.
    path = run(support.PYTHON, "-c", "import sys; print('\\n'.join(sys.path))", env=clean_env(), timeout=30)
    assert "/usr/local/lib/python3.11/dist-packages" in path.splitlines()
