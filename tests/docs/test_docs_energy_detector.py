"""include/zel.h on zel_energy_vad_context_create: every processor has an energy detector, so the
call never answers 105, and a model without a VAD record gets the settings the header names."""

import re

import numpy as np
import pytest

import docs_markdown as md


def header_defaults():
    text = " ".join(md.read("include/zel.h").replace("///", " ").split())
    m = re.search(r"or are sensitivity ([\d.]+), speech hold ([\d.]+) s and minimum speech ([\d.]+) s "
                  r"for a model without one", text)
    assert m, "zel.h names the energy detector's settings for a model without a VAD record"
    assert "never answers 105" in text
    sensitivity, hold, minimum = map(float, m.groups())
    return {"Sensitivity": sensitivity, "SpeechHoldDuration": hold, "MinimumSpeechDuration": minimum}


def models():
    import zelwriter as w
    from zelwriter import factories_enhancement as fe
    record = w.VadConfig(sensitivity=4.0, minimum_speech_duration=w.Duration(0, 50_000_000),
                         speech_hold_duration=w.Duration(0, 500_000_000))
    return {
        # name: (model, the detector's settings; None for the header's)
        "passthrough with a VAD record": (
            w.passthrough_enhancement_model(id="pt-record", vad_config=record),
            {"Sensitivity": 4.0, "SpeechHoldDuration": 0.5, "MinimumSpeechDuration": 0.05}),
        "passthrough without one": (w.passthrough_enhancement_model(id="pt-plain"), None),
        "default enhancement": (w.passthrough_default_enhancement_model(id="pt-default"), None),
        "FastEnhancer without one": (fe.model_for(fe.build("fe_tiny"), id="fe-plain", sample_rate=16000), None),
    }


@pytest.mark.parametrize("name", list(models()))
def test_every_processor_offers_an_energy_detector(zel, tmp_path, name):
    model_record, settings = models()[name]
    path = tmp_path / "model.zelmodel"
    model_record.write(str(path))
    processor = zel.Processor(zel.Model.from_file(str(path)))
    context = processor.get_energy_vad_context()  # a 105 would raise ModelTypeUnsupportedError
    want = settings or header_defaults()
    got = {p: context.get_parameter(getattr(zel.VadParameter, p)) for p in want}
    assert got == {p: float(np.float32(v)) for p, v in want.items()}
