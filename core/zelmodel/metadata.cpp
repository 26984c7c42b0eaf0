/*
 * Answers common questions about a model's settings whatever its kind, by visiting the variant
 * that holds the kind's record. A compile-time test picks the record's field if the struct
 * declares one of that name, or a fixed fallback if not. The block size takes its sample rate and
 * hop size through stft_config.
 */
#include "zelmodel/metadata.h"

#include "common/checked.h"

namespace zelmodel {

const char* to_string(MetadataKind kind) noexcept {
  switch (kind) {
    case MetadataKind::Enhancement:
      return "Enhancement";
    case MetadataKind::TseEnhancement:
      return "TseEnhancement";
    case MetadataKind::Vad:
      return "Vad";
    case MetadataKind::Analysis:
      return "Analysis";
    case MetadataKind::DefaultEnhancement:
      return "DefaultEnhancement";
    case MetadataKind::Enrollment:
      return "Enrollment";
  }
  return "?";
}

StftConfig ModelMetadata::stft_config() const noexcept {
  return std::visit(
      [](const auto& m) -> StftConfig {
        // Only DefaultEnhancement lacks stft. The test goes by member name, so a renamed field
        // would still compile and switch that kind to the fallback.
        if constexpr (requires { m.stft; }) {
          return m.stft;
        } else {
          return kDefaultEnhancementStft;
        }
      },
      value_);
}

std::size_t ModelMetadata::optimal_block_size(std::uint32_t rate) const noexcept {
  const StftConfig stft = stft_config();
  // A model file may hold a zero rate; a zero block size tells the caller
  // there is no usable block size rather than dividing by zero.
  if (stft.sample_rate == 0) return 0;
  // Multiplying first keeps precision, and the division rounds down: 22050 · 480 / 48000 = 220.5
  // gives 220.
  const auto product = common::checked_mul<std::size_t>(rate, stft.hop_size);
  return product ? *product / stft.sample_rate : 0;
}

std::size_t ModelMetadata::lookahead() const noexcept {
  return std::visit(
      [](const auto& m) -> std::size_t {
        if constexpr (requires { m.lookahead; }) {
          return m.lookahead;
        } else {
          return 0;
        }
      },
      value_);
}

float ModelMetadata::default_enhancement_level() const noexcept {
  return std::visit(
      [](const auto& m) -> float {
        if constexpr (requires { m.default_enhancement_level; }) {
          // Two cases end at 1.0: here the field exists but holds no value, below the kind has no
          // such field.
          return m.default_enhancement_level.value_or(1.0f);
        } else {
          return 1.0f;
        }
      },
      value_);
}

float ModelMetadata::enhancement_level_factor() const noexcept {
  return std::visit(
      [](const auto& m) -> float {
        if constexpr (requires { m.enhancement_level_factor; }) {
          return m.enhancement_level_factor.value_or(1.0f);
        } else {
          return 1.0f;
        }
      },
      value_);
}

}  // namespace zelmodel
