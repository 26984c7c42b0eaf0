// The analyzer-pair C functions over a scripted analysis runner. The C source is compiled into
// this test, so the handles can be built around a stand-in runner.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "capi/analyzer_handles.h"
#include "processor/analyzer_test_runner.h"
#include "support/alloc_counter.h"
#include "zel.h"

namespace {

// The ten scripted outputs, o0 to o9. Those passed straight on as scores (o3, o4, o5, o8 and o9)
// all differ, so two swapped result fields would show. The NaN in o6 checks that
// interfering_speech still comes out as a number, here the 0.4 of o7.
constexpr model_runner::AnalysisOutput kOutputs{1.0f, 0.0f,          0.0f, 0.1f, 0.2f,
                                                0.3f, std::nanf(""), 0.4f, 0.5f, 0.6f};

// A collector and analyzer pair built around the scripted runner, so no model file is needed. Both
// pointers start null, which the destroy functions accept, so cleanup also works when creation
// failed.
struct Handles {
  std::shared_ptr<support::AnalysisLog> log = std::make_shared<support::AnalysisLog>();
  ZelCollectorHandle* collector = nullptr;
  ZelAnalyzerHandle* analyzer = nullptr;
  // The scripted model takes at most 6 frames. The default minimum of 1 fits under that; a test
  // passes 7 to make the analysis fail.
  Handles(std::size_t min_frames = 1) {
    const ZelErrorCode status = zel::capi::create_analyzer_handles(
        &collector, &analyzer, nullptr,
        support::scripted_analysis(support::analysis_metadata(16000, 64, 32, 6, min_frames), log, kOutputs));
    // A fatal ASSERT returns from the enclosing function and cannot be used in a constructor,
    // hence EXPECT.
    EXPECT_EQ(status, ZelErrorCode_Success);
  }
  ~Handles() {
    zel_collector_destroy(collector);
    zel_analyzer_destroy(analyzer);
  }
};

// Compares bytes, not values, so that a single byte written over the sentinel pattern counts as a
// change.
bool same_bytes(const ZelAnalysisResult& a, const ZelAnalysisResult& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(CapiAnalyzer, NullArguments) {
  Handles h;
  ZelCollectorHandle* c = nullptr;
  ZelAnalyzerHandle* a = nullptr;
  float audio[32] = {};
  ZelAnalysisResult result{};
  EXPECT_EQ(zel_analyzer_pair_create(nullptr, &a, nullptr), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_analyzer_pair_create(&c, nullptr, nullptr), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_analyzer_pair_create(&c, &a, nullptr), ZelErrorCode_NullPointer);
  // The refused creations must leave the caller's pointers as they were.
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(zel_collector_initialize(nullptr, 16000, 32, false), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_collector_buffer(nullptr, audio, 32), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_collector_buffer(h.collector, nullptr, 32), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_analyzer_analyze_buffered(nullptr, &result), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_analyzer_analyze_buffered(h.analyzer, nullptr), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_analyzer_reset(nullptr), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_analyzer_terminate_session(nullptr), ZelErrorCode_NullPointer);
  // The destroy functions return no status; passing here means that null does not crash them.
  zel_collector_destroy(nullptr);
  zel_analyzer_destroy(nullptr);
}

TEST(CapiAnalyzer, CollectAnalyzeAndStatuses) {
  Handles h;
  std::vector<float> block(32, 0.25f);
  ZelAnalysisResult result{};
  // An analysis succeeds before the collector is initialised or has received a sample.
  ASSERT_EQ(zel_analyzer_analyze_buffered(h.analyzer, &result), ZelErrorCode_Success);
  EXPECT_EQ(result.risk_score, 0.3f);  // o0 = 1 with w2 = 0.3
  EXPECT_EQ(result.speaker_reverb, 0.1f);
  EXPECT_EQ(result.speaker_loudness, 0.2f);
  EXPECT_EQ(result.interfering_speech, 0.4f);  // o6 is NaN
  EXPECT_EQ(result.noise, 0.3f);
  EXPECT_EQ(result.codec_degradation, 0.5f);
  EXPECT_EQ(result.packet_loss, 0.6f);

  EXPECT_EQ(zel_collector_buffer(h.collector, block.data(), 32), ZelErrorCode_NotInitialized);
  EXPECT_EQ(zel_collector_initialize(h.collector, 7999, 32, false), ZelErrorCode_AudioConfigUnsupported);
  ASSERT_EQ(zel_collector_initialize(h.collector, 16000, 32, false), ZelErrorCode_Success);
  // In fixed mode a block one sample short of the 32 configured is refused.
  EXPECT_EQ(zel_collector_buffer(h.collector, block.data(), 31), ZelErrorCode_AudioConfigMismatch);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(zel_collector_buffer(h.collector, block.data(), 32), ZelErrorCode_Success);
  EXPECT_EQ(zel_analyzer_reset(h.analyzer), ZelErrorCode_Success);
  EXPECT_EQ(zel_analyzer_analyze_buffered(h.analyzer, &result), ZelErrorCode_Success);
}

TEST(CapiAnalyzer, RefusalsLeaveTheResultUntouched) {
  ZelAnalysisResult sentinel;
  std::memset(&sentinel, 0x5a, sizeof sentinel);
  {
    Handles h(7);  // min_frames above max_frames
    ZelAnalysisResult result = sentinel;
    EXPECT_EQ(zel_analyzer_analyze_buffered(h.analyzer, &result), ZelErrorCode_Internal);
    EXPECT_TRUE(same_bytes(result, sentinel));
  }
  Handles h;
  ASSERT_EQ(zel_analyzer_terminate_session(h.analyzer), ZelErrorCode_Success);
  ZelAnalysisResult result = sentinel;
  ZelErrorCode status = ZelErrorCode_Success;
  // Termination may take effect after the call returns, so this polls for up to 2000 times 5 ms,
  // about 10 seconds.
  for (int i = 0; i < 2000; ++i) {
    status = zel_analyzer_analyze_buffered(h.analyzer, &result);
    if (status == ZelErrorCode_ProcessingNotAllowed) break;
    // An analysis that still succeeded has overwritten the result, so the pattern is restored for
    // the call that will be refused.
    result = sentinel;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status, ZelErrorCode_ProcessingNotAllowed);
  EXPECT_TRUE(same_bytes(result, sentinel));
  // The collector keeps collecting; only the analyses are refused.
  std::vector<float> block(32, 0.25f);
  ASSERT_EQ(zel_collector_initialize(h.collector, 16000, 32, false), ZelErrorCode_Success);
  EXPECT_EQ(zel_collector_buffer(h.collector, block.data(), 32), ZelErrorCode_Success);
}

// Block sizes no collector can hold are refused with 4 (they once stopped the process with an
// exception from the ring's allocation); the collector stays usable.
TEST(CapiAnalyzer, HugeBlockSizesAreRefused) {
  Handles h;
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // With 4-byte floats and a 64-bit size_t, 2^61 samples need 2^63 bytes, while 2^62 and 2^63
  // samples wrap to a byte count of 0. Adding 33 to max - 32 also wraps to 0.
  for (const std::size_t block :
       {(std::size_t{1} << 40) + 1, std::size_t{1} << 61, (std::size_t{1} << 61) + 3, std::size_t{1} << 62,
        std::size_t{1} << 63, max - 32, max}) {
    for (const bool variable : {false, true}) {
      EXPECT_EQ(zel_collector_initialize(h.collector, 16000, block, variable),
                ZelErrorCode_AudioConfigUnsupported)
          << block << (variable ? " variable" : " fixed");
      std::vector<float> audio(32, 0.25f);
      // NotInitialized, rather than a length mismatch, shows that the refused size was not kept.
      EXPECT_EQ(zel_collector_buffer(h.collector, audio.data(), audio.size()), ZelErrorCode_NotInitialized);
    }
  }
  ASSERT_EQ(zel_collector_initialize(h.collector, 16000, 32, false), ZelErrorCode_Success);
  std::vector<float> audio(32, 0.25f);
  EXPECT_EQ(zel_collector_buffer(h.collector, audio.data(), audio.size()), ZelErrorCode_Success);
}

TEST(CapiAnalyzer, CollectorBufferAllocatesNothing) {
  Handles h;
  // The rate differs from the scripted model's 16000, and variable mode admits the changing sizes
  // below.
  ASSERT_EQ(zel_collector_initialize(h.collector, 48000, 100, true), ZelErrorCode_Success);
  std::vector<float> block(100);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(0.05f * static_cast<float>(i));
  // Counting starts once the block and the collector's buffers exist, so only the calls below are
  // measured.
  alloc_counter::arm();
  for (int n = 0; n < 300; ++n) {
    if (n == 150) zel_analyzer_reset(h.analyzer);
    // Sizes run from 1 to 100 and start over: n = 99 gives 100 and n = 100 gives 1, so each size
    // occurs three times.
    EXPECT_EQ(zel_collector_buffer(h.collector, block.data(), 1 + static_cast<std::size_t>(n) % 100),
              ZelErrorCode_Success);
  }
  // The refusal path is counted too, as it runs before the counter is disarmed.
  EXPECT_EQ(zel_collector_buffer(h.collector, block.data(), 101), ZelErrorCode_AudioConfigMismatch);
  EXPECT_EQ(alloc_counter::disarm(), 0u);
}

}  // namespace
