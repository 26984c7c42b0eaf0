#include "sdk/vad.h"

namespace sdk {

void VadContext::reset() { expect_success(zel_vad_context_reset(handle_.get()), "zel_vad_context_reset"); }

float VadContext::get_parameter(std::uint32_t parameter) {
  float value = 0.0f;
  expect_success(zel_vad_context_get_parameter(handle_.get(), parameter, &value),
                 "zel_vad_context_get_parameter");
  return value;
}

Outcome VadContext::set_parameter(std::uint32_t parameter, float value) {
  return outcome_of(zel_vad_context_set_parameter(handle_.get(), parameter, value));
}

bool VadContext::is_speech_detected() {
  bool speech = false;
  expect_ok(zel_vad_context_is_speech_detected(handle_.get(), &speech));
  return speech;
}

float VadContext::raw_vad_probability() {
  float probability = 0.0f;
  expect_ok(zel_vad_context_get_raw_vad_probability(handle_.get(), &probability));
  return probability;
}

std::size_t VadContext::prediction_delay() {
  std::size_t delay = 0;
  expect_success(zel_vad_context_get_prediction_delay(handle_.get(), &delay),
                 "zel_vad_context_get_prediction_delay");
  return delay;
}

Result<Vad> Vad::create(const ZelModelHandle* model, const std::optional<OtelSettings>& otel) {
  zel_set_sdk_wrapper_id(2);
  auto record = OtelRecord::of(otel);
  if (!record.ok()) return std::move(record).error();
  ZelVadHandle* handle = nullptr;
  if (auto error = outcome_of(zel_vad_create(&handle, model, record.value().get()))) return std::move(*error);
  if (handle == nullptr) null_result();
  return Vad(handle);
}

Outcome Vad::initialize(std::uint32_t sample_rate, std::size_t block_size, bool variable_block_size) {
  auto error = outcome_of(zel_vad_initialize(handle_.get(), sample_rate, block_size, variable_block_size));
  if (!error) initialized_ = true;
  return error;
}

Outcome Vad::process(const float* audio, std::size_t num_frames) {
  if (!initialized_) return ZelError::from(ZelErrorCode_NotInitialized);
  return outcome_of(zel_vad_process(handle_.get(), audio, num_frames));
}

void Vad::terminate_session() {
  expect_success(zel_vad_terminate_session(handle_.get()), "zel_vad_terminate_session");
}

VadContext Vad::context() {
  ZelVadContextHandle* context = nullptr;
  expect_ok(zel_vad_context_create(&context, handle_.get()));
  if (context == nullptr) null_result();
  return VadContext(context);
}

}  // namespace sdk
