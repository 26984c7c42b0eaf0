#pragma once
// The context handles that processors and detectors give out, used from any thread and possibly
// after their maker is gone. sdk::ContextHandle has the calls every context has (reset and the
// parameters); sdk::DetectorContext adds a detector's decision and its delay. `C` names the C
// handle type and the C functions of one kind.

#include <cstddef>
#include <cstdint>

#include "sdk/error.h"
#include "sdk/handle.h"
#include "zel.h"

namespace sdk {

template <class C>
class ContextHandle {
 public:
  using Calls = C;
  using CHandle = typename Calls::Handle;

  explicit ContextHandle(CHandle* handle) noexcept : handle_(handle) {}

  void reset() { expect_success(Calls::reset, handle_.get()); }  // Panic on failure

  [[nodiscard]] float get_parameter(std::uint32_t parameter) {  // Panic on failure
    float value = 0.0f;
    expect_success(Calls::get_parameter, handle_.get(), parameter, &value);
    return value;
  }

  [[nodiscard]] Outcome set_parameter(std::uint32_t parameter, float value) {
    return outcome_of(Calls::set_parameter(handle_.get(), parameter, value));
  }

 protected:
  Handle<CHandle, Calls::destroy> handle_;
};

template <class C>
class DetectorContext : public ContextHandle<C> {
 public:
  using ContextHandle<C>::ContextHandle;

  [[nodiscard]] bool is_speech_detected() {  // Panic on failure
    bool speech = false;
    expect_ok(C::is_speech_detected(this->handle_.get(), &speech));
    return speech;
  }

  [[nodiscard]] std::size_t prediction_delay() {  // Panic on failure
    std::size_t delay = 0;
    expect_success(C::get_prediction_delay, this->handle_.get(), &delay);
    return delay;
  }
};

}  // namespace sdk
