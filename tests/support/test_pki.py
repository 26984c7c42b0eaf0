"""Writes the certificates of the HTTPS tests with the openssl command.

    python3 test_pki.py --out DIR

DIR then holds, each as NAME.pem (certificate) and NAME.key (private key):
  ca          the test CA (trusted by the tests through an internal parameter)
  server      signed by ca, for 127.0.0.1 and localhost
  wrong_name  signed by ca, for wrong-name.invalid only
  expired     signed by ca, for 127.0.0.1 and localhost, valid only in 2020
  other_ca    a second CA that no test trusts
  unknown     signed by other_ca, for 127.0.0.1 and localhost
"""
import argparse
import pathlib
import subprocess
import tempfile

LOCAL_SAN = "subjectAltName=IP:127.0.0.1,DNS:localhost"


def openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], check=True, cwd=cwd,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(out, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
            "-subj", f"/CN=zel {name}", "-keyout", str(out / f"{name}.key"),
            "-out", str(out / f"{name}.pem"),
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def make_leaf(out, name, ca, san, start=None, end=None):
    key, csr = out / f"{name}.key", out / f"{name}.csr"
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", f"/CN={name}",
            "-keyout", str(key), "-out", str(csr))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "index.txt").write_text("")
        (tmp / "ext.cnf").write_text(
            f"[leaf]\n{san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        # `openssl ca` is the one 3.0 command that takes explicit validity dates.
        (tmp / "ca.cnf").write_text(
            "[ca]\ndefault_ca=test\n[test]\n"
            f"dir={tmp}\ndatabase=$dir/index.txt\nnew_certs_dir=$dir\n"
            f"certificate={out / (ca + '.pem')}\nprivate_key={out / (ca + '.key')}\n"
            "default_md=sha256\npolicy=any\nrand_serial=yes\nunique_subject=no\n"
            "copy_extensions=none\n[any]\ncommonName=supplied\n")
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "3650"]
        openssl("ca", "-batch", "-config", str(tmp / "ca.cnf"), "-extfile", str(tmp / "ext.cnf"),
                "-extensions", "leaf", "-in", str(csr), "-out", str(out / f"{name}.pem"),
                "-notext", *dates)
    csr.unlink()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = pathlib.Path(parser.parse_args().out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    make_ca(out, "ca")
    make_ca(out, "other_ca")
    make_leaf(out, "server", "ca", LOCAL_SAN)
    make_leaf(out, "wrong_name", "ca", "subjectAltName=DNS:wrong-name.invalid")
    make_leaf(out, "expired", "ca", LOCAL_SAN, "20200101000000Z", "20200102000000Z")
    make_leaf(out, "unknown", "other_ca", LOCAL_SAN)


if __name__ == "__main__":
    main()
