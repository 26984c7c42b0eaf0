#include "sdk/processor.h"

namespace sdk {

void ProcessorContext::reset() {
  expect_success(zel_processor_context_reset(handle_.get()), "zel_processor_context_reset");
}

float ProcessorContext::get_parameter(std::uint32_t parameter) {
  float value = 0.0f;
  expect_success(zel_processor_context_get_parameter(handle_.get(), parameter, &value),
                 "zel_processor_context_get_parameter");
  return value;
}

Outcome ProcessorContext::set_parameter(std::uint32_t parameter, float value) {
  return outcome_of(zel_processor_context_set_parameter(handle_.get(), parameter, value));
}

std::size_t ProcessorContext::audio_delay() {
  std::size_t delay = 0;
  expect_success(zel_processor_context_get_audio_delay(handle_.get(), &delay),
                 "zel_processor_context_get_audio_delay");
  return delay;
}

void EnergyVadContext::reset() {
  expect_success(zel_energy_vad_context_reset(handle_.get()), "zel_energy_vad_context_reset");
}

float EnergyVadContext::get_parameter(std::uint32_t parameter) {
  float value = 0.0f;
  expect_success(zel_energy_vad_context_get_parameter(handle_.get(), parameter, &value),
                 "zel_energy_vad_context_get_parameter");
  return value;
}

Outcome EnergyVadContext::set_parameter(std::uint32_t parameter, float value) {
  return outcome_of(zel_energy_vad_context_set_parameter(handle_.get(), parameter, value));
}

bool EnergyVadContext::is_speech_detected() {
  bool speech = false;
  expect_ok(zel_energy_vad_context_is_speech_detected(handle_.get(), &speech));
  return speech;
}

std::size_t EnergyVadContext::prediction_delay() {
  std::size_t delay = 0;
  expect_success(zel_energy_vad_context_get_prediction_delay(handle_.get(), &delay),
                 "zel_energy_vad_context_get_prediction_delay");
  return delay;
}

Result<Processor> Processor::create(const ZelModelHandle* model, const std::optional<OtelSettings>& otel) {
  zel_set_sdk_wrapper_id(2);
  auto record = OtelRecord::of(otel);
  if (!record.ok()) return std::move(record).error();
  ZelProcessorHandle* handle = nullptr;
  if (auto error = outcome_of(zel_processor_create(&handle, model, record.value().get())))
    return std::move(*error);
  if (handle == nullptr) null_result();
  return Processor(handle);
}

Outcome Processor::initialize(std::uint32_t sample_rate, std::size_t block_size, bool variable_block_size) {
  auto error =
      outcome_of(zel_processor_initialize(handle_.get(), sample_rate, block_size, variable_block_size));
  if (!error) initialized_ = true;
  return error;
}

Outcome Processor::process(float* audio, std::size_t num_frames) {
  if (!initialized_) return ZelError::from(ZelErrorCode_NotInitialized);
  return outcome_of(zel_processor_process(handle_.get(), audio, num_frames));
}

void Processor::terminate_session() {
  expect_success(zel_processor_terminate_session(handle_.get()), "zel_processor_terminate_session");
}

ProcessorContext Processor::context() {
  ZelProcessorContextHandle* context = nullptr;
  expect_ok(zel_processor_context_create(&context, handle_.get()));
  if (context == nullptr) null_result();
  return ProcessorContext(context);
}

EnergyVadContext Processor::energy_vad_context() {
  ZelEnergyVadContextHandle* context = nullptr;
  expect_ok(zel_energy_vad_context_create(&context, handle_.get()));
  if (context == nullptr) null_result();
  return EnergyVadContext(context);
}

}  // namespace sdk
