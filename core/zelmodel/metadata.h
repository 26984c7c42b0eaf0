#pragma once
// Model metadata: working-memory sizes, STFT framing and the model kind with
// the defaults that kind carries, plus the helpers every reader of them uses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "zelmodel/duration.h"

namespace zelmodel {

// Bytes of the three arena regions of the model's network.
struct MemoryRequirements {
  std::size_t state_bytes = 0;
  std::size_t stack_bytes = 0;
  std::size_t heap_bytes = 0;
};

// Only the Hann window exists.
enum class WindowType : std::uint32_t { Hann = 0 };

struct StftConfig {
  std::uint32_t sample_rate = 0;  // native rate, Hz
  std::size_t fft_size = 0;       // bins = fft_size / 2 + 1
  std::size_t window_size = 0;
  WindowType window_type = WindowType::Hann;
  bool symmetric = false;  // file: WindowSymmetry, 0 periodic, 1 symmetric
  std::size_t hop_size = 0;
};

// Initial voice-activity parameters of the detector a model feeds.
struct VadConfig {
  float sensitivity = 0.0f;
  Duration minimum_speech_duration;
  Duration speech_hold_duration;
};

// What the energy detector of an enhancement model starts with when the
// model carries no VadConfig.
inline constexpr VadConfig kDefaultEnergyVadConfig{6.0f, Duration{0, 0}, Duration{0, 30'000'000}};

// Defaults of the processing core's smooth mixer.
struct DynamicOaConfig {
  Duration smoothing_time;
  Duration mixer_time_b;
  Duration mixer_time_c;
  float vad_threshold_low_clip = 0.0f;
  float vad_threshold_max = 0.0f;
  float max_dry_wet = 0.0f;
  float mixer_value_d = 0.0f;  // carried, not read by the mixer set-up
  Duration mixer_time_d;       // carried, not read by the mixer set-up
};

// Weights that combine the analyzer's first three outputs into its risk score.
struct AnalysisPostprocessingConfig {
  std::array<float, 3> weights{};
};

// Stored and carried; nothing reads it.
struct StreamingConfig {
  std::size_t streaming_a = 0;
  std::size_t streaming_b = 0;
};

enum class MetadataKind : std::uint32_t {
  Enhancement = 0,
  TseEnhancement = 1,
  Vad = 2,
  Analysis = 3,
  DefaultEnhancement = 4,
  Enrollment = 5,
};

[[nodiscard]] const char* to_string(MetadataKind kind) noexcept;

// The model kind with its fields, one struct per kind (file index order).
class ModelMetadata {
 public:
  struct Enhancement {
    StftConfig stft;
    std::size_t lookahead = 0;
    std::optional<float> default_enhancement_level;
    std::optional<float> enhancement_level_factor;
    std::optional<VadConfig> vad_config;
    std::optional<DynamicOaConfig> mixer_config;
  };
  struct TseEnhancement {
    StftConfig stft;
    std::size_t lookahead = 0;
    std::size_t voiceprint_id = 0;
    std::optional<float> default_enhancement_level;
    std::optional<float> enhancement_level_factor;
    std::optional<VadConfig> vad_config;
    std::optional<DynamicOaConfig> mixer_config;
  };
  struct Vad {
    StftConfig stft;
    std::size_t lookahead = 0;
    VadConfig vad_config;
  };
  struct Analysis {
    StftConfig stft;
    std::size_t max_frames = 0;
    std::size_t min_frames = 0;
    AnalysisPostprocessingConfig postprocessing;
    std::optional<StreamingConfig> streaming;
  };
  struct DefaultEnhancement {};
  struct Enrollment {
    StftConfig stft;
    std::size_t frames = 0;
    std::size_t enrollment_size_b = 0;
    std::size_t enrollment_size_c = 0;
    std::size_t enrollment_size_d = 0;
  };
  using Value = std::variant<Enhancement, TseEnhancement, Vad, Analysis, DefaultEnhancement, Enrollment>;

  ModelMetadata() = default;
  explicit ModelMetadata(Value value) : value_(std::move(value)) {}

  [[nodiscard]] MetadataKind kind() const noexcept { return static_cast<MetadataKind>(value_.index()); }
  [[nodiscard]] const Value& value() const noexcept { return value_; }
  // The kind's record, or nullptr for another kind.
  template <typename K>
  [[nodiscard]] const K* get() const noexcept {
    return std::get_if<K>(&value_);
  }

  // The kind's STFT settings; DefaultEnhancement stands for 48 kHz, FFT 960,
  // window 960, hop 480, periodic Hann.
  [[nodiscard]] StftConfig stft_config() const noexcept;
  [[nodiscard]] std::uint32_t native_sample_rate() const noexcept { return stft_config().sample_rate; }
  // rate · hop_size / sample_rate in integer arithmetic; 0 when the model's
  // sample rate is 0 or the product does not fit.
  [[nodiscard]] std::size_t optimal_block_size(std::uint32_t rate) const noexcept;
  // Lookahead in hops; kinds without one count as 0.
  [[nodiscard]] std::size_t lookahead() const noexcept;
  // Initial EnhancementLevel and its per-call factor; 1.0 when absent.
  [[nodiscard]] float default_enhancement_level() const noexcept;
  [[nodiscard]] float enhancement_level_factor() const noexcept;

 private:
  Value value_ = DefaultEnhancement{};
};

inline constexpr StftConfig kDefaultEnhancementStft{48000, 960, 960, WindowType::Hann, false, 480};

}  // namespace zelmodel
