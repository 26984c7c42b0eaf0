#pragma once
// sdk::StreamRecord: what sdk::Processor and sdk::Vad share. Each owns the C handle of an engine
// that takes audio block by block, together with its initialised flag: creation from a model with
// telemetry settings, initialisation, processing, the session end and the contexts it gives out.
// `Calls` names the C handle type and the C functions of one kind, and `Sample`, the element type
// of its process call (const when the call only reads the block). `Record` is the derived class,
// which friends this one and adds its context getters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "sdk/error.h"
#include "sdk/handle.h"
#include "sdk/otel.h"
#include "zel.h"

namespace sdk {

template <class Record, class Calls>
class StreamRecord {
 public:
  using CHandle = typename Calls::Handle;

  // The process call writes the processed block over its input, which is then the result.
  static constexpr bool kOutputsAudio = !std::is_const_v<typename Calls::Sample>;

  // Sets wrapper id 2 (ignored once another id is stored), then creates the C handle with the
  // telemetry settings, or with none so that the environment decides.
  [[nodiscard]] static Result<Record> create(const ZelModelHandle* model,
                                             const std::optional<OtelSettings>& otel) {
    zel_set_sdk_wrapper_id(2);
    auto settings = OtelRecord::of(otel);
    if (!settings.ok()) return std::move(settings).error();
    CHandle* handle = nullptr;
    if (auto created = outcome_of(Calls::create(&handle, model, settings.value().get())); !created)
      return std::move(created).error();
    if (handle == nullptr) null_result();
    return Record(handle);
  }

  // Sets the initialised flag on success; a failure leaves it as it was.
  [[nodiscard]] Outcome initialize(std::uint32_t sample_rate, std::size_t block_size,
                                   bool variable_block_size) {
    auto initialized =
        outcome_of(Calls::initialize(handle_.get(), sample_rate, block_size, variable_block_size));
    if (initialized) initialized_ = true;
    return initialized;
  }

  // Processes `audio` (in place, or only reading it). NotInitialized, without calling C, before a
  // successful initialize.
  [[nodiscard]] Outcome process(typename Calls::Sample* audio, std::size_t num_frames) {
    if (!initialized_) return ZelError::from(ZelErrorCode_NotInitialized);
    return outcome_of(Calls::process(handle_.get(), audio, num_frames));
  }

  // May block while the library waits for the telemetry thread; Panic on failure.
  void terminate_session() { expect_success(Calls::terminate_session, handle_.get()); }

  [[nodiscard]] bool initialized() const noexcept { return initialized_; }
  [[nodiscard]] CHandle* handle() const noexcept { return handle_.get(); }

 protected:
  explicit StreamRecord(CHandle* handle) noexcept : handle_(handle) {}

  // A new context of the handle (Context::Calls names its create function); Panic when the
  // library refuses.
  template <class Context>
  [[nodiscard]] Context make_context() {
    typename Context::CHandle* context = nullptr;
    expect_ok(Context::Calls::create(&context, handle_.get()));
    if (context == nullptr) null_result();
    return Context(context);
  }

 private:
  Handle<CHandle, Calls::destroy> handle_;
  bool initialized_ = false;
};

}  // namespace sdk
