#pragma once
// A processor made through zel.h for a benchmark: the model file loaded, the processor created
// and initialised at the model's optimal rate (or a given one) and block size, one hop per block.
// ok() is false, and skip_reason() says why, when the model or configuration is refused.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zel.h"

namespace bench {

class CapiProcessor {
 public:
  CapiProcessor(const std::string& path, std::uint32_t rate_override, bool metrics) {
    if (zel_model_create_from_file(&model_, path.c_str()) != ZelErrorCode_Success) {
      reason_ = "cannot load " + path;
      return;
    }
    rate_ = rate_override;
    if (rate_ == 0) (void)zel_model_get_optimal_sample_rate(model_, &rate_);
    (void)zel_model_get_optimal_block_size(model_, rate_, &block_);
    const ZelOtelConfig otel{metrics, "bench", 0};
    if (zel_processor_create(&processor_, model_, &otel) != ZelErrorCode_Success ||
        zel_processor_initialize(processor_, rate_, block_, false) != ZelErrorCode_Success) {
      reason_ = "processor refused the model or configuration";
      return;
    }
    audio_.resize(block_);
    // The input's whole period, made once: the benchmark then times the processor, not the sine.
    signal_.resize(kPeriod);
    for (std::size_t t = 0; t < kPeriod; ++t) signal_[t] = 0.1f * std::sin(0.01f * static_cast<float>(t));
  }
  ~CapiProcessor() {
    zel_processor_destroy(processor_);
    zel_model_destroy(model_);
  }
  CapiProcessor(const CapiProcessor&) = delete;
  CapiProcessor& operator=(const CapiProcessor&) = delete;

  [[nodiscard]] bool ok() const { return reason_.empty(); }
  [[nodiscard]] const std::string& skip_reason() const { return reason_; }
  [[nodiscard]] std::uint32_t rate() const { return rate_; }
  [[nodiscard]] std::size_t block() const { return block_; }
  [[nodiscard]] std::string label() const {
    return std::to_string(rate_) + " Hz / " + std::to_string(block_);
  }

  // One block of a quiet sine through the processor.
  std::uint32_t process_block() {
    for (float& v : audio_) {
      v = signal_[t_];
      t_ = t_ + 1 == kPeriod ? 0 : t_ + 1;
    }
    return zel_processor_process(processor_, audio_.data(), audio_.size());
  }

 private:
  static constexpr std::size_t kPeriod = 100000;
  ZelModelHandle* model_ = nullptr;
  ZelProcessorHandle* processor_ = nullptr;
  std::uint32_t rate_ = 0;
  std::size_t block_ = 0;
  std::vector<float> audio_;
  std::vector<float> signal_;
  std::size_t t_ = 0;
  std::string reason_;
};

}  // namespace bench
