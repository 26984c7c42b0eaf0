/*
 * Holds a constant table of expected metric metadata, one row per instrument, for tests to look up
 * or walk through. Because the rows are independent of the library's own definitions, a changed
 * name, unit or wording there shows up as a mismatch instead of changing both sides at once. An
 * intended change therefore has to be typed in here too.
 */
#pragma once
// The instruments as they are documented for users, typed in again here
// (not taken from the library) so that the tests check the texts verbatim.

#include <cstddef>

namespace otlp_test {

// The instruments as documented for users: name, unit, description, kind.
struct Documented {
  // The fields point at string literals, which last for the whole program; compare them by
  // content, not by pointer.
  const char* name;
  const char* unit;
  const char* description;
  // Does not follow from the wording: usage.processed is described as cumulative yet is a gauge,
  // while the violation and clipping counts are sums.
  const char* kind;  // "gauge" or "sum"
};

// Adjacent literals join into one text, so a description split over several lines has no line
// breaks, and the space before each closing quote is part of it. The array takes its size from its
// rows, so adding one needs no count changed. Being inline, the table is a single object however
// many test sources include it.
inline const Documented kDocumented[] = {
    {"usage.processed", "ms", "Cumulative duration of audio processed this session.", "gauge"},
    {"audio.sample_rate", "Hz", "Sample rate of the audio stream configured for this session.", "gauge"},
    {"audio.channels", "", "Number of audio channels configured for this session.", "gauge"},
    {"audio.frame_size", "{samples}", "Number of samples per processing block configured for this session.",
     "gauge"},
    {"processor.enhancement_level", "", "Current enhancement strength on a scale from 0.0 to 1.0.", "gauge"},
    {"processor.bypass", "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing active).",
     "gauge"},
    {"processor.vad_created", "",
     "Whether this session runs a dedicated voice activity detection (VAD) model (1 = VAD model, 0 = any "
     "other "
     "model).",
     "gauge"},
    {"experimental.processor.realtime_violations", "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, indicating real-time "
     "budget "
     "overruns.",
     "sum"},
    {"experimental.processor.process_duration_avg", "ns",
     "Average wall-clock time spent inside process() per call over the last export interval.", "gauge"},
    {"experimental.processor.process_duration_max", "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export interval.",
     "gauge"},
    {"experimental.vad.speech_duration", "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice activity detector. "
     "Reported for dedicated VAD models only; always zero for enhancement and bypass models.",
     "gauge"},
    {"experimental.audio.input_clipping_samples", "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping).", "sum"},
    {"experimental.audio.output_clipping_samples", "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 (full-scale clipping) "
     "after enhancement.",
     "sum"},
    {"experimental.audio.snr", "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original and enhanced "
     "signal. "
     "Not reported during bypass.",
     "gauge"},
    {"processor.output_delay", "{samples}",
     "Algorithmic delay introduced by the enhancement model, measured in samples.", "gauge"},
};

}  // namespace otlp_test
