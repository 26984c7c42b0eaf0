"""Model files the downloader tests serve, with their SHA-256 computed by hashlib.

    python3 gen_models.py --out DIR

DIR then holds a.zelmodel and b.zelmodel (two different writer-made models) and
models.json: {"a.zelmodel": {"sha256": ..., "size": ...}, ...}.
"""
import argparse
import hashlib
import json
import pathlib

import zelwriter as z


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = pathlib.Path(parser.parse_args().out)
    out.mkdir(parents=True, exist_ok=True)
    models = {
        "a.zelmodel": z.passthrough_enhancement_model(id="model-a").to_bytes(),
        "b.zelmodel": z.passthrough_enhancement_model(
            id="model-b", lookahead=1,
            stft=z.StftConfig(sample_rate=16000, fft_size=512, window_size=512, hop_size=256)).to_bytes(),
    }
    index = {}
    for name, data in models.items():
        (out / name).write_bytes(data)
        index[name] = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
    (out / "models.json").write_text(json.dumps(index, indent=1))


if __name__ == "__main__":
    main()
