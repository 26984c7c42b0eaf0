"""The README's end of a recording, followed as written: `delay` zeros after the input, padded to
whole blocks, and the first `delay` outputs dropped give back every input sample in place. Under
bypass a processor's output is its input delayed bit for bit, so the drained output must equal
the input exactly; at a level between the extremes it must at least line up with it."""

import re

import numpy as np
import pytest

import docs_markdown as md

RATE = 16000


def recipe() -> str:
    return " ".join(md.section(md.read("README.md"), "### The end of a recording").split())


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    import zelwriter as w
    path = tmp_path_factory.mktemp("drain") / "pt16.zelmodel"
    w.passthrough_enhancement_model(
        id="pt-16k", lookahead=1,
        stft=w.StftConfig(sample_rate=RATE, fft_size=512, window_size=512, hop_size=256)).write(str(path))
    return str(path)


def drained(zel, model_path, audio, block, bypass, level=1.0):
    """The README's steps through a Processor: the output for every input sample, in place."""
    processor = zel.Processor(zel.Model.from_file(model_path), zel.ProcessorConfig(RATE, block, False))
    context = processor.get_context()
    context.set_parameter(zel.ProcessorParameter.Bypass, 1.0 if bypass else 0.0)
    context.set_parameter(zel.ProcessorParameter.EnhancementLevel, level)
    delay = context.get_audio_delay()
    fed = audio.size + delay
    padded = np.zeros(-(-fed // block) * block, np.float32)
    padded[:audio.size] = audio
    out = np.concatenate([processor.process(padded[i:i + block]) for i in range(0, padded.size, block)])
    return out[delay:delay + audio.size], delay


def test_the_readme_names_the_steps():
    text = recipe()
    for step in ("feed `delay` samples of zeros after the input", "zero-padded up to a whole number of blocks",
                 "drop the first `delay` output samples", "`examples/enhance_wav.c`"):
        assert step in text, step
    assert re.search(r"input sample `k` comes out as output sample `k \+ delay`", text)


@pytest.mark.parametrize("length, block", [(1234, 100), (4096, 256), (700, 1000)],
                         ids=["blocks not dividing the hop", "whole hops", "shorter than a block"])
def test_drained_output_is_every_input_sample_in_place(zel, model_path, length, block):
    audio = np.random.default_rng(length).uniform(-0.8, 0.8, length).astype(np.float32)
    out, delay = drained(zel, model_path, audio, block, bypass=True)
    assert delay > 0
    np.testing.assert_array_equal(out, audio)


def test_drained_output_lines_up_at_a_level_between_the_extremes(zel, model_path):
    # A passthrough network leaves the spectrum as it is: the mix of dry and enhanced signal then
    # stays close to the input, and only when the two are aligned.
    audio = np.random.default_rng(5).uniform(-0.8, 0.8, 3000).astype(np.float32)
    out, delay = drained(zel, model_path, audio, 100, bypass=False, level=0.5)
    err = np.abs(out - audio).max()
    shifted = np.abs(out[1:] - audio[:-1]).max()
    assert err < 1e-3 < shifted, (err, shifted)
