"""Model metadata records: working-memory sizes, STFT settings and the `ModelMetadata`
enumeration with its six kinds. Fields are declared in wire order."""


import enum

from .encoding import (
    DURATION, F32, U32, USIZE, Arr, Duration, Enum, Opt, Rec, Record, VariantIndex, WindowSymmetry,
    WindowType, record,
)


class MetadataKind(enum.IntEnum):
    Enhancement = 0
    TseEnhancement = 1
    Vad = 2
    Analysis = 3
    DefaultEnhancement = 4
    Enrollment = 5


@record
class MemoryRequirements(Record):
    state_bytes: USIZE = 0
    stack_bytes: USIZE = 0
    heap_bytes: USIZE = 0


@record
class StftConfig(Record):
    sample_rate: U32 = 48000
    fft_size: USIZE = 960
    window_size: USIZE = 960
    window_type: Enum(WindowType) = WindowType.Hann
    window_symmetry: Enum(WindowSymmetry) = WindowSymmetry.Periodic
    hop_size: USIZE = 480


@record
class VadConfig(Record):
    """`zelmodel::VadConfig`: initial voice-activity parameters."""

    sensitivity: F32 = 6.0
    minimum_speech_duration: DURATION = Duration(0, 0)
    speech_hold_duration: DURATION = Duration(0, 30_000_000)


@record
class DynamicOaConfig(Record):
    smoothing_time: DURATION
    mixer_time_b: DURATION
    mixer_time_c: DURATION
    vad_threshold_low_clip: F32
    vad_threshold_max: F32
    max_dry_wet: F32
    mixer_value_d: F32
    mixer_time_d: DURATION


@record
class AnalysisPostprocessingConfig(Record):
    weights: Arr(F32, 3)


@record
class StreamingConfig(Record):
    streaming_a: USIZE
    streaming_b: USIZE


class Metadata(Record):
    """Base of the `ModelMetadata` kinds; `kind` overrides the written index."""

    INDEX = -1


@record
class Enhancement(Metadata):
    INDEX = MetadataKind.Enhancement
    kind: VariantIndex() = None
    stft: Rec(StftConfig)
    lookahead: USIZE = 0
    default_enhancement_level: Opt(F32) = None
    enhancement_level_factor: Opt(F32) = None
    vad_config: Opt(Rec(VadConfig)) = None
    mixer_config: Opt(Rec(DynamicOaConfig)) = None


@record
class TseEnhancement(Metadata):
    INDEX = MetadataKind.TseEnhancement
    kind: VariantIndex() = None
    stft: Rec(StftConfig)
    lookahead: USIZE = 0
    voiceprint_id: USIZE = 0
    default_enhancement_level: Opt(F32) = None
    enhancement_level_factor: Opt(F32) = None
    vad_config: Opt(Rec(VadConfig)) = None
    mixer_config: Opt(Rec(DynamicOaConfig)) = None


@record
class Vad(Metadata):
    INDEX = MetadataKind.Vad
    kind: VariantIndex() = None
    stft: Rec(StftConfig)
    lookahead: USIZE = 0
    vad_config: Rec(VadConfig)


@record
class Analysis(Metadata):
    INDEX = MetadataKind.Analysis
    kind: VariantIndex() = None
    stft: Rec(StftConfig)
    max_frames: USIZE
    min_frames: USIZE
    postprocessing: Rec(AnalysisPostprocessingConfig)
    streaming: Opt(Rec(StreamingConfig)) = None


@record
class DefaultEnhancement(Metadata):
    """A fixed 48 kHz enhancement setup: the record is the index alone."""

    INDEX = MetadataKind.DefaultEnhancement
    kind: VariantIndex() = None


@record
class Enrollment(Metadata):
    INDEX = MetadataKind.Enrollment
    kind: VariantIndex() = None
    stft: Rec(StftConfig)
    frames: USIZE
    enrollment_size_b: USIZE
    enrollment_size_c: USIZE
    enrollment_size_d: USIZE


METADATA: dict[int, type[Metadata]] = {
    cls.INDEX: cls
    for cls in (Enhancement, TseEnhancement, Vad, Analysis, DefaultEnhancement, Enrollment)
}

# Which network kinds each metadata kind accepts (the runner refuses other pairs; the reader
# decodes them all).
ACCEPTED_NETWORKS = {
    MetadataKind.Enhancement: (1, 2, 4),
    MetadataKind.DefaultEnhancement: (1, 2, 4),
    MetadataKind.TseEnhancement: (2,),
    MetadataKind.Vad: (3,),
    MetadataKind.Analysis: (0, 5),
    MetadataKind.Enrollment: (6,),
}
