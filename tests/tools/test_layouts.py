"""Every record's wire layout, transcribed separately from the record tables: field types in
wire order. Names that differ from the tables: DfnEncoderParams is dfn::EncoderParams,
SpeechHeadConfig is deep_filter_net::VadConfig / dfn_vad::VadConfig, FastEnhancerEncoderParams
and FastEnhancerDecoderParams are fast_enhancer::EncoderParams / DecoderParams, VadConfig is
zelmodel::VadConfig, and a network variant's record carries the record's own name."""

import dataclasses

import pytest

import zelwriter as z
from zelwriter import encoding as enc

C2NA = "Conv2dNormActParams"
LAYOUTS = {
    # Layer records
    z.LinearParams: "Tensor, Option<Tensor>",
    z.Conv2dParams: "Tensor, Option<Tensor>",
    z.Conv1dParams: "Tensor, Option<Tensor>",
    z.BatchNorm1dParams: "Tensor, Tensor, Tensor, Tensor",
    z.BatchNorm2dParams: "Tensor, Tensor, Tensor, Tensor",
    z.LayerNormParams: "Option<Tensor>, Option<Tensor>",
    z.GruLayerParams: "Tensor, Tensor, Option<Tensor>, Option<Tensor>",
    z.GruParams: "usize, [Option<GruLayerParams>; 4]",
    z.Conv2dNormActParams: "Conv2dParams, Option<Conv2dParams>, Option<BatchNorm2dParams>",
    z.GroupedLinearParams: "usize, [Option<LinearParams>; 8]",
    z.SqueezedGruParams: "GroupedLinearParams, GruParams, Option<GroupedLinearParams>",
    z.DfnEncoderParams: ", ".join([C2NA] * 6 + ["GroupedLinearParams", "SqueezedGruParams"]),
    z.VadDecoderParams: f"{C2NA}, LinearParams, LinearParams, usize, [Option<{C2NA}>; 4]",
    z.AttentionPoolParams: "LayerNormParams, LinearParams, usize, [Option<LinearParams>; 3], "
                           "LinearParams",
    z.UnetBlockParams: "Conv2dParams, BatchNorm2dParams, Conv2dParams, BatchNorm2dParams",
    z.SpeechHeadConfig: "usize, usize, [usize; 2], usize, usize",
    z.SpeakerFusionConfig: "usize, usize, Option<usize>",
    z.SondrelCrnnHeadConfig: "[Option<usize>; 3], Activation, Activation, f32",
    # DeepFilterNet
    z.DeepFilterNetConfig: "usize, usize, usize, usize, usize, usize, usize, [usize; 2], "
                           "[usize; 2], usize, bool, UpsampleConv, usize, usize, usize, usize, "
                           "usize, Option<Activation>, Option<Activation>, "
                           "Option<SpeechHeadConfig>, Option<SpeakerFusionConfig>",
    z.DeepFilterNetParams: "Tensor, DfnEncoderParams, ErbDecoderParams, DfDecoderParams, "
                           "Option<VadDecoderParams>, Option<FilmFusionParams>, Tensor",
    z.DeepFilterNet: "DeepFilterNetConfig, DeepFilterNetParams",
    z.ErbDecoderParams: ", ".join(["SqueezedGruParams"] + [C2NA] * 8),
    z.DfDecoderParams: f"SqueezedGruParams, {C2NA}, GroupedLinearParams",
    z.FilmFusionParams: "LinearParams, LinearParams",
    # DfnVad
    z.DfnVad: "usize, usize, usize, usize, usize, usize, usize, [usize; 2], [usize; 2], usize, "
              "bool, usize, usize, usize, SpeechHeadConfig, Tensor, DfnEncoderParams, "
              "VadDecoderParams",
    # FastEnhancer
    z.FastEnhancer: ", ".join(["usize"] * 15 + ["Activation", "FastEnhancerEncoderParams",
                                                "RnnFormerParams", "FastEnhancerDecoderParams"]),
    z.FastEnhancerEncoderParams: f"usize, {C2NA}, [Option<{C2NA}>; 8]",
    z.RnnFormerParams: f"LinearParams, LinearParams, {C2NA}, {C2NA}, usize, "
                       "[Option<RnnFormerBlockParams>; 8]",
    z.RnnFormerBlockParams: "GruParams, LinearParams, LinearParams, LinearParams, LinearParams",
    z.FastEnhancerDecoderParams: f"usize, {C2NA}, {C2NA}, [Option<DecoderLayerParams>; 8]",
    z.DecoderLayerParams: f"{C2NA}, {C2NA}",
    # SondrelCrnn
    z.SondrelCrnn: "usize, usize, usize, usize, usize, usize, usize, [usize; 2], [usize; 2], "
                   "[usize; 2], usize, usize, usize, usize, SondrelCrnnHeadConfig, "
                   "SondrelCrnnHeadConfig, FrameEncoderParams, GruParams, AttentionPoolParams, "
                   "AttentionPoolParams",
    z.FrameEncoderParams: ", ".join(["Conv2dParams, BatchNorm2dParams"] * 6),
    # ObservabilityUnet
    z.ObservabilityUnet: "usize, usize, usize, [usize; 2], usize, usize, usize, "
                         "SondrelCrnnHeadConfig, SondrelCrnnHeadConfig, usize, "
                         "[Option<UnetEncoderStageParams>; 3], UnetBlockParams, LinearParams, "
                         "AttentionPoolParams, AttentionPoolParams",
    z.UnetEncoderStageParams: "UnetBlockParams",
    # TitaNet
    z.TitaNet: "Tensor, ConvAsrEncoderParams, Conv1dParams, BatchNorm1dParams, Conv1dParams, "
               "BatchNorm1dParams, Conv1dParams",
    z.ConvAsrEncoderParams: "usize, [Option<JasperBlockParams>; 5]",
    z.JasperBlockParams: "usize, [Option<JasperConvBlockParams>; 3], Conv1dParams, Conv1dParams, "
                         "Option<JasperResidualParams>",
    z.JasperConvBlockParams: "Conv1dParams, Conv1dParams, BatchNorm1dParams",
    z.JasperResidualParams: "Conv1dParams, BatchNorm1dParams",
    z.Passthrough: "",
    # Metadata
    z.MemoryRequirements: "usize, usize, usize",
    z.StftConfig: "u32, usize, usize, WindowType, WindowSymmetry, usize",
    z.VadConfig: "f32, Duration, Duration",
    z.DynamicOaConfig: "Duration, Duration, Duration, f32, f32, f32, f32, Duration",
    z.AnalysisPostprocessingConfig: "[f32; 3]",
    z.StreamingConfig: "usize, usize",
    z.Enhancement: "StftConfig, usize, Option<f32>, Option<f32>, Option<VadConfig>, "
                   "Option<DynamicOaConfig>",
    z.TseEnhancement: "StftConfig, usize, usize, Option<f32>, Option<f32>, Option<VadConfig>, "
                      "Option<DynamicOaConfig>",
    z.Vad: "StftConfig, usize, VadConfig",
    z.Analysis: "StftConfig, usize, usize, AnalysisPostprocessingConfig, "
                "Option<StreamingConfig>",
    z.DefaultEnhancement: "",
    z.Enrollment: "StftConfig, usize, usize, usize, usize",
}


def signature(t) -> str:
    if isinstance(t, enc.Count):
        return "usize"
    if isinstance(t, enc.Opt):
        return f"Option<{signature(t.inner)}>"
    if isinstance(t, enc.Arr):
        return f"[{signature(t.inner)}; {t.n}]"
    return t.name


def layout(cls) -> str:
    return ", ".join(signature(f.type) for f in dataclasses.fields(cls)
                     if not isinstance(f.type, enc.VariantIndex))


@pytest.mark.parametrize("cls", list(LAYOUTS), ids=lambda c: c.__name__)
def test_layout(cls):
    assert layout(cls) == LAYOUTS[cls]


def test_every_record_has_a_layout():
    seen, todo = set(), [*z.NETWORKS.values(), *z.METADATA.values(), z.MemoryRequirements]
    while todo:
        cls = todo.pop()
        if cls in seen:
            continue
        seen.add(cls)
        for f in dataclasses.fields(cls):
            t = f.type
            while isinstance(t, (enc.Opt, enc.Arr)):
                t = t.inner
            if isinstance(t, enc.Rec):
                todo.append(t.cls)
    assert seen <= set(LAYOUTS)


def test_variant_indices():
    assert {cls.__name__: int(i) for i, cls in z.NETWORKS.items()} == {
        "SondrelCrnn": 0, "Passthrough": 1, "DeepFilterNet": 2, "DfnVad": 3, "FastEnhancer": 4,
        "ObservabilityUnet": 5, "TitaNet": 6}
    assert {cls.__name__: int(i) for i, cls in z.METADATA.items()} == {
        "Enhancement": 0, "TseEnhancement": 1, "Vad": 2, "Analysis": 3,
        "DefaultEnhancement": 4, "Enrollment": 5}
    assert [a.name for a in z.Activation] == ["ReLU", "LeakyReLU", "GELU", "Sigmoid", "SiLU",
                                              "Tanh", "Linear"]
    assert [u.name for u in z.UpsampleConv] == ["SubPixel", "Transposed"]
