/*
 * Puts the C interface behind a small object so that a test can create a processor with its
 * context, feed it audio in place and ask for its delay. The sample helpers make a block with a
 * known number of full-scale samples and count such samples in any block. ScopedEnv changes the
 * process environment for one scope, and the two counters read the process's descriptors and
 * threads from /proc.
 */
#pragma once
// Processors through zel.h for the export tests, and the environment and
// process counters they need.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "zel.h"

namespace otlp_test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string before the variable changes, because setenv or unsetenv may invalidate
    // the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  // Empty means the variable was not set before, which is restored by unsetting it, unlike a
  // variable set to an empty text.
  std::optional<std::string> old_;
};

// Names starting with a dot are skipped, which drops "." and ".."; a directory that cannot be
// opened counts as 0.
inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
    closedir(d);
  }
  return n;
}
// The descriptor opendir holds while listing is counted too, so compare two results rather than
// reading one as exact.
inline std::size_t open_descriptors() { return count_entries("/proc/self/fd"); }
inline std::size_t thread_count() { return count_entries("/proc/self/task"); }

inline std::string passthrough_model() {
  return test_support::fixtures_dir("processor_models") + "/passthrough_48k.zelmodel";
}

// One block of 480 samples: quiet noise with full-scale samples at fixed
// places, +-1.0 exactly among them; 3 of them clip, 0.9999 does not.
inline std::vector<float> clipping_block(std::mt19937& rng) {
  // Noise stays within half of full scale, so only the samples placed below can reach 1.0.
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> x(480);
  for (float& v : x) v = noise(rng);
  x[10] = 1.0f;
  x[20] = -1.0f;
  x[30] = 1.5f;
  x[40] = 0.9999f;
  return x;
}
inline constexpr std::uint64_t kClippingPerBlock = 3;

inline std::uint64_t clipping_in(const std::vector<float>& x) {
  std::uint64_t n = 0;
  // Both comparisons include the limit, so exactly 1.0 and -1.0 count; from clipping_block this
  // gives 1.0, -1.0 and 1.5, hence 3.
  for (const float v : x) n += (v >= 1.0f || v <= -1.0f) ? 1 : 0;
  return n;
}

// A processor at 48 kHz / 480 over the Passthrough model, with its context.
class Processor {
 public:
  explicit Processor(const ZelOtelConfig* otel) {
    ZelModelHandle* model = nullptr;
    EXPECT_EQ(zel_model_create_from_file(&model, passthrough_model().c_str()), ZelErrorCode_Success);
    EXPECT_EQ(zel_processor_create(&handle_, model, otel), ZelErrorCode_Success);
    // The local model handle is given up before the processor is initialized; everything after
    // this works through handle_ alone.
    zel_model_destroy(model);
    EXPECT_EQ(zel_processor_initialize(handle_, 48000, 480, false), ZelErrorCode_Success);
    EXPECT_EQ(zel_processor_context_create(&context_, handle_), ZelErrorCode_Success);
  }
  ~Processor() { destroy(); }
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // The context goes before the processor it was created from. Both pointers are nulled, so when a
  // test calls this early the destructor passes nulls instead of stale handles.
  void destroy() {
    zel_processor_context_destroy(context_);
    context_ = nullptr;
    zel_processor_destroy(handle_);
    handle_ = nullptr;
  }

  // Processes one block in place; the status of the call.
  ZelErrorCode process(std::vector<float>& block) {
    return zel_processor_process(handle_, block.data(), block.size());
  }

  void set(std::uint32_t parameter, float value) {
    EXPECT_EQ(zel_processor_context_set_parameter(context_, parameter, value), ZelErrorCode_Success);
  }
  std::size_t delay() const {
    std::size_t d = 0;
    EXPECT_EQ(zel_processor_context_get_audio_delay(context_, &d), ZelErrorCode_Success);
    return d;
  }

 private:
  ZelProcessorHandle* handle_ = nullptr;
  ZelProcessorContextHandle* context_ = nullptr;
};

}  // namespace otlp_test
