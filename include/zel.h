/* zel: real-time speech enhancement and voice analysis, C interface.
 *
 * A short tour:
 *
 *   ZelModelHandle *model = NULL;
 *   if (zel_model_create_from_file(&model, "denoiser.zelmodel") != ZelErrorCode_Success) ...
 *   ZelProcessorHandle *proc = NULL;
 *   zel_processor_create(&proc, model, NULL);        // NULL: telemetry from the environment
 *   zel_model_destroy(model);                        // the processor keeps the model alive
 *   zel_processor_initialize(proc, 48000, 480, false);
 *   while (audio) zel_processor_process(proc, block, 480);   // in place, fixed delay
 *   zel_processor_destroy(proc);
 *
 * Conventions every function follows:
 * - A function that can fail returns a ZelErrorCode (0 is success). Results go through
 *   out-pointers and are written only on success; on failure they are left untouched.
 * - Every required pointer is checked first: a null one gives ZelErrorCode_NullPointer before
 *   anything else is looked at. The optional ZelOtelConfig of the create functions may be null.
 * - The version getters and zel_model_get_id return their value directly; the wrapper-id setter
 *   and every destroy function return nothing. Every destroy function accepts NULL.
 * - Handles are opaque, made only by their create function and released exactly once by their
 *   destroy function. A handle made from another one holds its own reference to what it shares,
 *   so handles may be destroyed in any order.
 * - Booleans are one byte; sample rates are uint32_t Hz; lengths and block sizes are size_t
 *   counts of samples; audio is mono 32-bit float.
 * - No handle carries a lock: one thread at a time per processor, VAD, collector or analyzer
 *   handle. Context handles may be used from any thread at any time.
 * - Handles may be created from one model on several threads at once: the model handle is
 *   immutable and each handle builds its own engine and memory.
 * - A collector and the analyzer made with it may run on two threads at the same time (that is
 *   what the pair is for): the analyzer reads a snapshot of what the collector buffered through a
 *   lock-free hand-off.
 * - Real-time safe (no allocation, no lock, no system call of their own; with metrics on, the
 *   steady clock is read twice per call): zel_processor_process, zel_vad_process,
 *   zel_collector_buffer, zel_analyzer_reset and every context function but create and destroy.
 *   Everything else may allocate, lock or wait: create, initialize, destroy, terminate_session
 *   and zel_analyzer_analyze_buffered.
 * - Delays and durations that getters return are counted at the caller's rate, the one the handle
 *   was last initialised with (before the first initialise, at the model's native rate). Hold and
 *   speech durations are in seconds.
 * - A processor's delay (also its energy-VAD context's) is L + t - h + max(lookahead, held) x h
 *   samples: t and h the model's FFT size and hop at the caller's rate, L the block adapter's wait
 *   (below), lookahead the metadata's (0 for DefaultEnhancement) and held the hops the network
 *   itself holds back (a DeepFilterNet's df_lookahead, a FastEnhancer's lookahead). Dry and
 *   enhanced audio leave in step, so the output lags the input by exactly that delay at every
 *   level and under bypass. A VAD's delay is the same with its lookahead alone.
 * - variable_block_size (processor, VAD, collector): false, every call carries exactly
 *   block_size samples; true, every call carries 0 to block_size samples (0 does nothing). The
 *   block adapter then waits for hop - 1 samples instead of hop - gcd(block_size, hop), hop being
 *   the model's hop at the caller's rate, which the delay includes: FastEnhancer at 16 kHz (hop
 *   256) with blocks of 160 samples has a delay of 736 samples fixed, 767 variable.
 * - Sizes a model file or a caller chose that cannot be had are refused (105 when a handle is
 *   created, 4 when it is initialised). An allocation of the library's own small records that
 *   fails stops the process; it never becomes a status.
 */
#ifndef ZEL_H
#define ZEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZEL_BUILDING_LIBRARY)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif

/* No C++ exception ever leaves a zel_ function; C++ callers see them as noexcept. */
#ifdef __cplusplus
#define ZEL_NOEXCEPT noexcept
#else
#define ZEL_NOEXCEPT
#endif

/* ---------------------------------------------------------------------------------------------
 * Status codes
 * ------------------------------------------------------------------------------------------- */

/// Status of every C function that can fail. The set is closed: no function returns another value.
typedef uint32_t ZelErrorCode;

enum {
  /// The call did what it was asked.
  ZelErrorCode_Success = 0,
  /// A required pointer argument (handle, out-pointer, audio, path, buffer) is null.
  ZelErrorCode_NullPointer = 1,
  /// A parameter value lies outside its range (NaN included).
  ZelErrorCode_ParameterOutOfRange = 2,
  /// A processor, VAD or collector is used before a successful initialize.
  ZelErrorCode_NotInitialized = 3,
  /// Initialize refused the sample rate or block size.
  ZelErrorCode_AudioConfigUnsupported = 4,
  /// A block's length does not fit the initialised configuration.
  ZelErrorCode_AudioConfigMismatch = 5,
  /// Processing or analysis is refused because the handle's telemetry session has ended.
  ZelErrorCode_ProcessingNotAllowed = 6,
  /// The telemetry session cannot be started, a handle lacks a part it should have, the
  /// analyzer's input does not fit its model, or the engine reported an unmapped kind.
  ZelErrorCode_Internal = 7,
  /// The model container is not valid (magic, lengths, checksums, undecodable records, an id
  /// containing NUL).
  ZelErrorCode_ModelInvalid = 100,
  /// The container's format version is not the one this library reads.
  ZelErrorCode_ModelVersionUnsupported = 101,
  /// A model path is not valid UTF-8.
  ZelErrorCode_FilePathInvalid = 102,
  /// A model file cannot be opened, inspected or mapped.
  ZelErrorCode_FileSystem = 103,
  /// Model bytes do not start on a 64-byte boundary.
  ZelErrorCode_ModelDataUnaligned = 104,
  /// The model's kind does not fit the operation, its records cannot be built or run within the
  /// working memory they store (or that memory cannot be had), or it lies outside the model bounds
  /// (README, "Model bounds"). A caller cannot tell these causes apart: each gives this status and
  /// nothing else, and no function names the model's kind; try the model with the handle its kind
  /// is for and compare it with the bounds table.
  ZelErrorCode_ModelTypeUnsupported = 105
};

/* ---------------------------------------------------------------------------------------------
 * Handles, records and parameter ids
 * ------------------------------------------------------------------------------------------- */

/// A loaded, validated model. Immutable; its getters may run on several threads at once.
typedef struct ZelModelHandle ZelModelHandle;
/// An enhancement processor: one engine driven by one thread (normally the audio thread).
typedef struct ZelProcessorHandle ZelProcessorHandle;
/// Shares a processor's parameter record; usable from any thread, may outlive the processor.
typedef struct ZelProcessorContextHandle ZelProcessorContextHandle;
/// A model-based voice-activity detector.
typedef struct ZelVadHandle ZelVadHandle;
/// Shares a VAD's detector state; usable from any thread, may outlive the VAD.
typedef struct ZelVadContextHandle ZelVadContextHandle;
/// Shares the energy-based detector of a processor; usable from any thread.
typedef struct ZelEnergyVadContextHandle ZelEnergyVadContextHandle;
/// Audio side of an analyzer pair: collects spectrum frames on the audio thread.
typedef struct ZelCollectorHandle ZelCollectorHandle;
/// Worker side of an analyzer pair: scores the newest collected frames on another thread.
typedef struct ZelAnalyzerHandle ZelAnalyzerHandle;

/// Per-handle telemetry settings, read only during the create call (nothing is kept).
typedef struct ZelOtelConfig {
  /// Metrics on or off for this handle; replaces the environment's choice.
  bool enable;
  /// NUL-terminated `session.id` attribute, or NULL to let the session choose one.
  const char* session_id;
  /// Export period in milliseconds; 0 keeps the default of 60 s.
  uint32_t export_interval_ms;
} ZelOtelConfig;

/// The seven scores of one analysis, each in [0, 1] for a well-behaved model; lower is less
/// problematic for all but speaker_loudness.
typedef struct ZelAnalysisResult {
  float risk_score;
  float speaker_reverb;
  float speaker_loudness;
  float interfering_speech;
  float noise;
  float codec_degradation;
  float packet_loss;
} ZelAnalysisResult;

/// Parameter ids of zel_processor_context_set_parameter / _get_parameter. Every id other than
/// EnhancementLevel is taken as Bypass.
enum { ZelProcessorParameter_Bypass = 0, ZelProcessorParameter_EnhancementLevel = 1 };

/// Parameter ids of the VAD and energy-VAD contexts. The set functions take every id above 1 as
/// MinimumSpeechDuration.
enum {
  ZelVadParameter_SpeechHoldDuration = 0,
  ZelVadParameter_Sensitivity = 1,
  ZelVadParameter_MinimumSpeechDuration = 2
};

/* ---------------------------------------------------------------------------------------------
 * Process-wide functions
 * ------------------------------------------------------------------------------------------- */

/// The library version, "MAJOR.MINOR.PATCH". Static NUL-terminated string: never null, never to be freed.
ZEL_API const char* zel_get_sdk_version(void) ZEL_NOEXCEPT;

/// The model container format version this library reads (7).
ZEL_API uint32_t zel_get_compatible_model_version(void) ZEL_NOEXCEPT;

/// Records which language wrapper drives the library (0 c, 1 cpp, 2 rs, 3 py, 4 node, 5 wasm,
/// 6 pipecat, 7 livekit, 8 and 9 framework plugins). Set once: the first id of at most 9 wins,
/// later calls and ids above 9 are ignored. Telemetry sessions started afterwards report it.
/// Safe from any thread.
ZEL_API void zel_set_sdk_wrapper_id(uint32_t id) ZEL_NOEXCEPT;

/// Announces that the program is ending, for a language runtime whose end destroys the handles
/// its program still holds before exit() runs (an interpreter's exit hook). From the first call
/// on, every metrics export that starts gets at most what is left of 5 s counted from that call,
/// so ending those handles and their last exports take no longer than the process exit allows
/// (exit() itself ends exports in flight within the same 5 s). A C program need not call it.
/// Safe from any thread; later calls change nothing.
ZEL_API void zel_begin_program_end(void) ZEL_NOEXCEPT;

/* ---------------------------------------------------------------------------------------------
 * Model
 * ------------------------------------------------------------------------------------------- */

/// Loads and validates a model file, mapped read-only (weights are never copied).
/// `path` is NUL-terminated and only read during the call. On success writes a new handle to
/// `*out`; the caller releases it with zel_model_destroy.
/// The mapping is the model: the handle and every processor, VAD and analyzer pair made from it
/// read the file's pages for as long as they live. Rewriting the file in place changes what they
/// compute, and truncating it kills the process (SIGBUS) at the next call that reads the lost
/// pages. Replace a model file by writing a new file and renaming it over the old one (the
/// mapping keeps the old file); a caller that cannot promise this reads the file into memory of
/// its own and uses zel_model_create_from_buffer.
/// Statuses: 1 null `out` or `path`; 102 path not UTF-8 (the file system is not touched);
/// 103 file cannot be opened, inspected or mapped (also a directory); 100 invalid container
/// (an empty file included) or an id containing NUL; 101 unsupported format version.
ZEL_API ZelErrorCode zel_model_create_from_file(ZelModelHandle** out, const char* path) ZEL_NOEXCEPT;

/// Loads and validates a model from caller memory, without copying. `buffer` must start on a
/// 64-byte boundary and must stay valid and unchanged until the handle AND every processor, VAD
/// and analyzer pair made from it are destroyed (the library keeps the pointer).
/// Statuses: 1 null `out` or `buffer`; 104 misaligned `buffer`; 100 invalid container or an id
/// containing NUL; 101 unsupported format version.
ZEL_API ZelErrorCode zel_model_create_from_buffer(ZelModelHandle** out, const uint8_t* buffer,
                                                  size_t length) ZEL_NOEXCEPT;

/// Releases the handle's reference to the model and its id copy. Processors, VADs and analyzer
/// pairs made from it keep working. NULL does nothing.
ZEL_API void zel_model_destroy(ZelModelHandle* model) ZEL_NOEXCEPT;

/// The model id as a NUL-terminated string owned by the handle, valid until the handle is
/// destroyed; NULL for a NULL handle.
ZEL_API const char* zel_model_get_id(const ZelModelHandle* model) ZEL_NOEXCEPT;

/// The model's native sample rate in Hz. Statuses: 1 null argument.
ZEL_API ZelErrorCode zel_model_get_optimal_sample_rate(const ZelModelHandle* model,
                                                       uint32_t* out) ZEL_NOEXCEPT;

/// The block size carrying exactly one model hop at `sample_rate` (rate * hop / native rate,
/// rounded down). Any rate is accepted here; it is tested when a processor is initialised.
/// Statuses: 1 null argument; 100 model whose native sample rate is 0 (never divided by) or
/// whose block size at this rate does not fit a size_t.
ZEL_API ZelErrorCode zel_model_get_optimal_block_size(const ZelModelHandle* model, uint32_t sample_rate,
                                                      size_t* out) ZEL_NOEXCEPT;

/* ---------------------------------------------------------------------------------------------
 * Processor
 * ------------------------------------------------------------------------------------------- */

/// Creates an enhancement processor (not yet initialised) for an Enhancement or
/// DefaultEnhancement model, with its own runner, network memory and telemetry session. It takes
/// its own reference to the model. `otel` may be NULL (settings from the environment) and is
/// only read during the call.
/// Statuses: 1 null `out` or `model`; 105 model kind or network not accepted, records that cannot
/// be built or run in the working memory they store, or a model outside the bounds; 7 telemetry
/// session cannot be started.
ZEL_API ZelErrorCode zel_processor_create(ZelProcessorHandle** out, const ZelModelHandle* model,
                                          const ZelOtelConfig* otel) ZEL_NOEXCEPT;

/// Drops the engine, then ends its telemetry session (may wait for the telemetry thread when it
/// was the last live session), then releases the model reference. NULL does nothing.
ZEL_API void zel_processor_destroy(ZelProcessorHandle* processor) ZEL_NOEXCEPT;

/// (Re)initialises for a sample rate and block size; allocates every audio-path buffer and
/// resets the engine. A refusal leaves the processor uninitialised.
/// Statuses: 1 null handle; 4 rate outside 8000..=192000, block size refused (0, more than 2^40
/// samples with the adapter's latency, or more than the machine can hold).
ZEL_API ZelErrorCode zel_processor_initialize(ZelProcessorHandle* processor, uint32_t sample_rate,
                                              size_t block_size, bool variable_block_size) ZEL_NOEXCEPT;

/// Enhances `num_frames` samples at `audio` in place, with the processor's fixed delay. Allocates
/// nothing and takes no lock; does not keep the pointer.
/// Statuses: 1 null handle or audio; 3 not initialised; 5 length does not fit (block zeroed);
/// 6 session ended (block holds the delayed input); 7 engine kind without its own code.
ZEL_API ZelErrorCode zel_processor_process(ZelProcessorHandle* processor, float* audio,
                                           size_t num_frames) ZEL_NOEXCEPT;

/// Ends the processor's telemetry session; later process calls answer 6. Waits, without timeout,
/// only when this ends the last live session of the process. A second call returns 0.
/// Statuses: 1 null handle.
ZEL_API ZelErrorCode zel_processor_terminate_session(ZelProcessorHandle* processor) ZEL_NOEXCEPT;

/// Makes a context handle sharing the processor's parameter record; it may outlive the
/// processor. Statuses: 1 null argument.
ZEL_API ZelErrorCode zel_processor_context_create(ZelProcessorContextHandle** out,
                                                  ZelProcessorHandle* processor) ZEL_NOEXCEPT;

/// Releases the context's reference to the parameter record. NULL does nothing.
ZEL_API void zel_processor_context_destroy(ZelProcessorContextHandle* context) ZEL_NOEXCEPT;

/// Requests a reset; the next process call performs it. Statuses: 1 null context.
ZEL_API ZelErrorCode zel_processor_context_reset(ZelProcessorContextHandle* context) ZEL_NOEXCEPT;

/// Sets EnhancementLevel (id 1) or Bypass (any other id; on when value > 0). The value must lie
/// in [0, 1]. Takes effect at the next process call. Under bypass every hop is the input delayed
/// by the reported delay, bit for bit, also while an energy-VAD context keeps the model running;
/// a smooth mixer then pauses and resumes where it was when bypass ends.
/// Statuses: 1 null context; 2 value outside [0, 1] or NaN (nothing changes).
ZEL_API ZelErrorCode zel_processor_context_set_parameter(ZelProcessorContextHandle* context,
                                                         uint32_t parameter, float value) ZEL_NOEXCEPT;

/// Reads EnhancementLevel (id 1) or Bypass as 1.0 / 0.0 (any other id).
/// Statuses: 1 null context or out-pointer.
ZEL_API ZelErrorCode zel_processor_context_get_parameter(ZelProcessorContextHandle* context,
                                                         uint32_t parameter, float* out) ZEL_NOEXCEPT;

/// The processor's audio delay in samples at the caller's rate (before the first initialise, at
/// the model's native rate). Statuses: 1 null context or out-pointer.
ZEL_API ZelErrorCode zel_processor_context_get_audio_delay(ZelProcessorContextHandle* context,
                                                           size_t* out) ZEL_NOEXCEPT;

/* ---------------------------------------------------------------------------------------------
 * Voice-activity detector (model based)
 * ------------------------------------------------------------------------------------------- */

/// Creates a VAD (not yet initialised) for a Vad model with a DfnVad network; takes its own
/// model reference. `otel` may be NULL and is only read during the call.
/// Statuses: 1 null `out` or `model`; 105 not a Vad model, or refused as zel_processor_create
/// refuses; 7 telemetry session cannot be started.
ZEL_API ZelErrorCode zel_vad_create(ZelVadHandle** out, const ZelModelHandle* model,
                                    const ZelOtelConfig* otel) ZEL_NOEXCEPT;

/// Drops the engine and input copy, ends the telemetry session (may wait), releases the model
/// reference. NULL does nothing.
ZEL_API void zel_vad_destroy(ZelVadHandle* vad) ZEL_NOEXCEPT;

/// (Re)initialises for a sample rate and block size. A refusal leaves the VAD unconfigured.
/// Statuses: 1 null handle; 4 rate outside 8000..=192000 or block size refused.
ZEL_API ZelErrorCode zel_vad_initialize(ZelVadHandle* vad, uint32_t sample_rate, size_t block_size,
                                        bool variable_block_size) ZEL_NOEXCEPT;

/// Runs detection on a copy of `num_frames` samples at `audio`; the caller's audio is only read.
/// Statuses: 1 null handle or audio; 3 not initialised; 5 more frames than the block size (fewer
/// in fixed mode); 6 session ended.
ZEL_API ZelErrorCode zel_vad_process(ZelVadHandle* vad, const float* audio, size_t num_frames) ZEL_NOEXCEPT;

/// Ends the VAD's telemetry session, as zel_processor_terminate_session. Statuses: 1 null handle.
ZEL_API ZelErrorCode zel_vad_terminate_session(ZelVadHandle* vad) ZEL_NOEXCEPT;

/// Makes a context sharing the VAD's detector state. Statuses: 1 null argument; 7 no detector.
ZEL_API ZelErrorCode zel_vad_context_create(ZelVadContextHandle** out, ZelVadHandle* vad) ZEL_NOEXCEPT;

/// Releases the context's references. NULL does nothing.
ZEL_API void zel_vad_context_destroy(ZelVadContextHandle* context) ZEL_NOEXCEPT;

/// Sets SpeechHoldDuration (id 0, 0..=maximum hold, seconds), Sensitivity (id 1, 0..=1) or
/// MinimumSpeechDuration (any higher id, 0..=1 s). The maximum hold is 300 model hops in seconds
/// (300 x hop / rate at the initialised rate): 3.0 s for a model with 10 ms hops.
/// Statuses: 1 null context; 2 out of range/NaN.
ZEL_API ZelErrorCode zel_vad_context_set_parameter(ZelVadContextHandle* context, uint32_t parameter,
                                                   float value) ZEL_NOEXCEPT;

/// Reads parameter id 0, 1 or 2. Statuses: 1 null context or out-pointer; 2 unknown id.
ZEL_API ZelErrorCode zel_vad_context_get_parameter(ZelVadContextHandle* context, uint32_t parameter,
                                                   float* out) ZEL_NOEXCEPT;

/// The post-processed speech decision. Statuses: 1 null context or out-pointer.
ZEL_API ZelErrorCode zel_vad_context_is_speech_detected(ZelVadContextHandle* context, bool* out) ZEL_NOEXCEPT;

/// The model's last speech probability before post-processing. Statuses: 1 null argument.
ZEL_API ZelErrorCode zel_vad_context_get_raw_vad_probability(ZelVadContextHandle* context,
                                                             float* out) ZEL_NOEXCEPT;

/// The detector's delay in samples at the caller's rate (before the first initialise, at the
/// model's native rate). Statuses: 1 null context or out-pointer.
ZEL_API ZelErrorCode zel_vad_context_get_prediction_delay(ZelVadContextHandle* context,
                                                          size_t* out) ZEL_NOEXCEPT;

/// Requests a reset of the VAD at its next process call and clears the decision and the raw
/// probability at once. Statuses: 1 null context.
ZEL_API ZelErrorCode zel_vad_context_reset(ZelVadContextHandle* context) ZEL_NOEXCEPT;

/* ---------------------------------------------------------------------------------------------
 * Energy-based voice-activity detector of a processor
 * ------------------------------------------------------------------------------------------- */

/// Activates the processor's energy detector and makes a context sharing it. Every processor has
/// one, so this never answers 105 (kept for a processor without one, which zel_processor_create
/// does not make): its settings come from the model's VAD record, or are sensitivity 6, speech
/// hold 0.03 s and minimum speech 0 s for a model without one (a DefaultEnhancement model, say).
/// Statuses: 1 null argument.
ZEL_API ZelErrorCode zel_energy_vad_context_create(ZelEnergyVadContextHandle** out,
                                                   ZelProcessorHandle* processor) ZEL_NOEXCEPT;

/// Releases the context's references (the detector stays active). NULL does nothing.
ZEL_API void zel_energy_vad_context_destroy(ZelEnergyVadContextHandle* context) ZEL_NOEXCEPT;

/// Sets SpeechHoldDuration (id 0, 0..=maximum hold, seconds: 300 model hops, 3.0 s for a model
/// with 10 ms hops), Sensitivity (id 1, 1..=15; threshold 10^-sensitivity) or
/// MinimumSpeechDuration (any higher id, 0..=1 s).
/// Statuses: 1 null context; 2 out of range or NaN.
ZEL_API ZelErrorCode zel_energy_vad_context_set_parameter(ZelEnergyVadContextHandle* context,
                                                          uint32_t parameter, float value) ZEL_NOEXCEPT;

/// Reads parameter id 0, 1 or 2. Statuses: 1 null context or out-pointer; 2 unknown id.
ZEL_API ZelErrorCode zel_energy_vad_context_get_parameter(ZelEnergyVadContextHandle* context,
                                                          uint32_t parameter, float* out) ZEL_NOEXCEPT;

/// The energy detector's decision. Statuses: 1 null context or out-pointer.
ZEL_API ZelErrorCode zel_energy_vad_context_is_speech_detected(ZelEnergyVadContextHandle* context,
                                                               bool* out) ZEL_NOEXCEPT;

/// The processor's audio delay in samples at the caller's rate, as
/// zel_processor_context_get_audio_delay. Statuses: 1 null context or out-pointer.
ZEL_API ZelErrorCode zel_energy_vad_context_get_prediction_delay(ZelEnergyVadContextHandle* context,
                                                                 size_t* out) ZEL_NOEXCEPT;

/// Requests a reset of the energy detector (not of the processor) and clears its decision.
/// Statuses: 1 null context.
ZEL_API ZelErrorCode zel_energy_vad_context_reset(ZelEnergyVadContextHandle* context) ZEL_NOEXCEPT;

/* ---------------------------------------------------------------------------------------------
 * Analyzer pair
 * ------------------------------------------------------------------------------------------- */

/// Creates a collector and an analyzer for an Analysis model; they share a snapshot hand-off and
/// a reset flag, the analyzer holds the model reference. Either may be destroyed first.
/// Statuses: 1 a null argument; 105 not an Analysis model, or refused as zel_processor_create
/// refuses; 7 telemetry session cannot be started.
ZEL_API ZelErrorCode zel_analyzer_pair_create(ZelCollectorHandle** out_collector,
                                              ZelAnalyzerHandle** out_analyzer,
                                              const ZelModelHandle* model) ZEL_NOEXCEPT;

/// (Re)initialises the collector for a sample rate and block size; clears the collected frames.
/// Statuses: 1 null collector; 4 rate outside 8000..=192000 or block size refused.
ZEL_API ZelErrorCode zel_collector_initialize(ZelCollectorHandle* collector, uint32_t sample_rate,
                                              size_t block_size, bool variable_block_size) ZEL_NOEXCEPT;

/// Collects `num_frames` samples (only read). Allocates nothing and takes no lock.
/// Statuses: 1 null collector or audio; 3 not initialised; 5 length does not fit.
ZEL_API ZelErrorCode zel_collector_buffer(ZelCollectorHandle* collector, const float* audio,
                                          size_t num_frames) ZEL_NOEXCEPT;

/// Releases the collector. NULL does nothing.
ZEL_API void zel_collector_destroy(ZelCollectorHandle* collector) ZEL_NOEXCEPT;

/// Scores the newest collected frames and writes seven scores to `*out`. Runs the network on
/// the calling thread: not for the audio thread.
/// Statuses: 1 null analyzer or out-pointer; 7 input does not fit the model; 6 session ended.
ZEL_API ZelErrorCode zel_analyzer_analyze_buffered(ZelAnalyzerHandle* analyzer,
                                                   ZelAnalysisResult* out) ZEL_NOEXCEPT;

/// Requests a reset: analyses score silence until the collector clears its frames at its next
/// buffer call. A single byte store; callable from the audio thread. Statuses: 1 null analyzer.
ZEL_API ZelErrorCode zel_analyzer_reset(ZelAnalyzerHandle* analyzer) ZEL_NOEXCEPT;

/// Ends the analyzer's telemetry session; later analyses answer 6. May wait as
/// zel_processor_terminate_session. Statuses: 1 null analyzer.
ZEL_API ZelErrorCode zel_analyzer_terminate_session(ZelAnalyzerHandle* analyzer) ZEL_NOEXCEPT;

/// Drops the runner, ends the telemetry session (may wait), releases the model reference.
/// NULL does nothing.
ZEL_API void zel_analyzer_destroy(ZelAnalyzerHandle* analyzer) ZEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZEL_H */
