// Every zel_ function that writes through an out-pointer, given a null one on otherwise valid
// arguments: status 1, before anything else is looked at (an unknown parameter id, an ended
// session, a model whose block size cannot be counted), and nothing that any getter shows
// changes; a create function leaves its other out-pointer as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model_runner/test_container.h"
#include "support/npy.h"
#include "zel.h"

namespace {

// Calls the C interface with null out-pointers and checks both the returned status and that the
// handles behind the call still report the same state. Handles builds live objects from three
// fixture models and one generated model, and feeds them audio. Its observe() turns the getter
// results into a list of strings, taken once before the calls and again after each row of kCalls.
// A second test repeats the null call on an analyzer whose session has ended, which needs a wait
// because the end takes effect asynchronously.
const char* const kEnhancementModel = "processor_models/passthrough_48k.zelmodel";
const char* const kVadModel = "model_runner_models/vad.zelmodel";
const char* const kAnalysisModel = "analyzer_models/analyzer_crnn.zelmodel";

// Bytes in caller memory that starts on a 64-byte boundary.
class AlignedBytes {
 public:
  // The 64 spare bytes leave room for the largest shift to a boundary, 63, so the copied bytes
  // still fit behind data_.
  explicit AlignedBytes(const std::vector<std::uint8_t>& bytes) : storage_(bytes.size() + 64) {
    const auto addr = reinterpret_cast<std::uintptr_t>(storage_.data());
    // An address with remainder 40 moves up by 64 - 40 = 24. The outer % 64 turns the shift of 64,
    // which an already aligned address would get, into 0.
    data_ = storage_.data() + (64 - addr % 64) % 64;
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of 0.
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::vector<std::uint8_t> storage_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// EXPECT_EQ does not stop the caller, so after a failed load the test goes on until it checks
// HasFailure() or an ASSERT of its own.
ZelModelHandle* load(const char* relative) {
  ZelModelHandle* model = nullptr;
  EXPECT_EQ(zel_model_create_from_file(&model, support::fixture_path(relative).c_str()), ZelErrorCode_Success)
      << relative;
  return model;
}

// A value as text, floats bit for bit.
std::string text(float v) {
  // %a prints the exact binary value in hexadecimal, so two finite floats give the same text only
  // when they are equal, with no rounding to hide a small change. It also keeps 0 and -0 apart.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%a", static_cast<double>(v));
  return buf;
}
// One overload per getter value type, so that the generic reader in observe() can call text() on
// whatever it holds.
std::string text(std::size_t v) { return std::to_string(v); }
std::string text(std::uint32_t v) { return std::to_string(v); }
std::string text(bool v) { return v ? "true" : "false"; }

// One handle of every kind, each past its first calls, so that its getters show state of its own.
class Handles {
 public:
  // Failures are recorded with EXPECT because a constructor cannot use the ASSERT macros, which
  // return from the function. The test has to look for failures itself before it relies on the
  // handles.
  Handles() {
    enhancement = load(kEnhancementModel);
    vad_model = load(kVadModel);
    analysis = load(kAnalysisModel);
    test_container::Spec zero_rate;
    // The same layout as an ordinary enhancement model except for a rate of 0. It still has to
    // load, since the refusal is expected later, from the block size getter.
    zero_rate.metadata = test_container::enhancement({0, 512, 512, 256});
    // Kept in a member because the loaded model goes on pointing into this memory.
    zero_rate_bytes_ = std::make_unique<AlignedBytes>(test_container::build(zero_rate));
    EXPECT_EQ(
        zel_model_create_from_buffer(&unusable_rate, zero_rate_bytes_->data(), zero_rate_bytes_->size()),
        ZelErrorCode_Success);
    // The bytes of the same file that was loaded by path above, for the row that creates a model
    // from a buffer with valid data and size.
    enhancement_bytes = std::make_unique<AlignedBytes>(file_bytes(support::fixture_path(kEnhancementModel)));

    const ZelOtelConfig off{false, nullptr, 0};
    EXPECT_EQ(zel_processor_create(&processor, enhancement, &off), ZelErrorCode_Success);
    EXPECT_EQ(zel_processor_context_create(&processor_context, processor), ZelErrorCode_Success);
    EXPECT_EQ(zel_energy_vad_context_create(&energy, processor), ZelErrorCode_Success);
    EXPECT_EQ(zel_vad_create(&vad, vad_model, &off), ZelErrorCode_Success);
    EXPECT_EQ(zel_vad_context_create(&vad_context, vad), ZelErrorCode_Success);
    EXPECT_EQ(zel_analyzer_pair_create(&collector, &analyzer, analysis), ZelErrorCode_Success);

    // Values away from the defaults, and audio through every engine.
    EXPECT_EQ(
        zel_processor_context_set_parameter(processor_context, ZelProcessorParameter_EnhancementLevel, 0.4f),
        ZelErrorCode_Success);
    EXPECT_EQ(zel_energy_vad_context_set_parameter(energy, ZelVadParameter_Sensitivity, 2.5f),
              ZelErrorCode_Success);
    EXPECT_EQ(zel_vad_context_set_parameter(vad_context, ZelVadParameter_Sensitivity, 0.3f),
              ZelErrorCode_Success);
    // The three engines get different fixed block sizes, 200, 40 and 15 samples. With variable
    // blocks off, the process calls below have to pass exactly these sizes.
    EXPECT_EQ(zel_processor_initialize(processor, 16000, 200, false), ZelErrorCode_Success);
    EXPECT_EQ(zel_vad_initialize(vad, 16000, 40, false), ZelErrorCode_Success);
    EXPECT_EQ(zel_collector_initialize(collector, 16000, 15, false), ZelErrorCode_Success);
    std::vector<float> block(200);
    // Twenty rounds give the processor 4000 samples, a quarter of a second at 16000 Hz, the VAD
    // 800 and the collector 300.
    for (int n = 0; n < 20; ++n) {
      // The phase runs on across rounds: round 1 starts at sample 200, where the previous one left
      // off, so the sine has no jump at block borders.
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] =
            0.3f * std::sin(0.05f * static_cast<float>(static_cast<std::size_t>(n) * block.size() + i));
      // Processing works in place, so the VAD and the collector below receive the start of the
      // processed block. The block is filled afresh in each round, so output never feeds back into
      // the processor.
      EXPECT_EQ(zel_processor_process(processor, block.data(), block.size()), ZelErrorCode_Success);
      EXPECT_EQ(zel_vad_process(vad, block.data(), 40), ZelErrorCode_Success);
      EXPECT_EQ(zel_collector_buffer(collector, block.data(), 15), ZelErrorCode_Success);
    }
  }
  // The class owns raw handles, and a copy would destroy each of them a second time.
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  // Contexts go before the processor or VAD they were made from, and the models go last. The
  // members holding model bytes are released only after this body has run, so the buffer under
  // unusable_rate outlives its model.
  ~Handles() {
    zel_energy_vad_context_destroy(energy);
    zel_processor_context_destroy(processor_context);
    zel_vad_context_destroy(vad_context);
    zel_processor_destroy(processor);
    zel_vad_destroy(vad);
    zel_collector_destroy(collector);
    zel_analyzer_destroy(analyzer);
    zel_model_destroy(enhancement);
    zel_model_destroy(vad_model);
    zel_model_destroy(analysis);
    zel_model_destroy(unusable_rate);
  }

  // What every getter shows, each read through a real out-pointer.
  [[nodiscard]] std::vector<std::string> observe() const {
    std::vector<std::string> seen;
    // The status of `getter(&value)`, then the value it wrote.
    const auto read = [&seen](const std::string& what, auto value, auto getter) {
      const ZelErrorCode status = getter(&value);
      seen.push_back(what + ": " + std::to_string(status) + " " + (status == 0 ? text(value) : ""));
    };
    for (ZelModelHandle* m : {enhancement, vad_model, analysis}) {
      read("model rate", std::uint32_t{0},
           [m](std::uint32_t* out) { return zel_model_get_optimal_sample_rate(m, out); });
      read("model block", std::size_t{0},
           [m](std::size_t* out) { return zel_model_get_optimal_block_size(m, 16000, out); });
    }
    auto* pc = processor_context;
    auto* ec = energy;
    auto* vc = vad_context;
    // The handle pointers were copied to locals because a lambda captures local variables by name,
    // not members.
    for (std::uint32_t id : {0u, 1u}) {
      read("processor parameter " + std::to_string(id), 0.0f,
           [pc, id](float* out) { return zel_processor_context_get_parameter(pc, id, out); });
    }
    read("processor delay", std::size_t{0},
         [pc](std::size_t* out) { return zel_processor_context_get_audio_delay(pc, out); });
    for (std::uint32_t id : {0u, 1u, 2u}) {
      read("energy parameter " + std::to_string(id), 0.0f,
           [ec, id](float* out) { return zel_energy_vad_context_get_parameter(ec, id, out); });
      read("vad parameter " + std::to_string(id), 0.0f,
           [vc, id](float* out) { return zel_vad_context_get_parameter(vc, id, out); });
    }
    read("energy speech", false,
         [ec](bool* out) { return zel_energy_vad_context_is_speech_detected(ec, out); });
    read("energy delay", std::size_t{0},
         [ec](std::size_t* out) { return zel_energy_vad_context_get_prediction_delay(ec, out); });
    read("vad speech", false, [vc](bool* out) { return zel_vad_context_is_speech_detected(vc, out); });
    read("vad probability", 0.0f,
         [vc](float* out) { return zel_vad_context_get_raw_vad_probability(vc, out); });
    read("vad delay", std::size_t{0},
         [vc](std::size_t* out) { return zel_vad_context_get_prediction_delay(vc, out); });
    // Starts zeroed because, unlike in read(), the scores below are recorded whatever the status;
    // fields that a failed call leaves alone then read as 0 in every snapshot.
    ZelAnalysisResult r{};
    const ZelErrorCode analysed = zel_analyzer_analyze_buffered(analyzer, &r);
    // One entry per score, each with the shared status in front, so a mismatch shows which
    // position changed.
    for (float score : {r.risk_score, r.speaker_reverb, r.speaker_loudness, r.interfering_speech, r.noise,
                        r.codec_degradation, r.packet_loss})
      seen.push_back("analysis: " + std::to_string(analysed) + " " + text(score));
    return seen;
  }

  ZelModelHandle* enhancement = nullptr;
  ZelModelHandle* vad_model = nullptr;
  ZelModelHandle* analysis = nullptr;
  ZelModelHandle* unusable_rate = nullptr;  // native rate 0: its block size is refused with 100
  std::unique_ptr<AlignedBytes> enhancement_bytes;
  ZelProcessorHandle* processor = nullptr;
  ZelProcessorContextHandle* processor_context = nullptr;
  ZelEnergyVadContextHandle* energy = nullptr;
  ZelVadHandle* vad = nullptr;
  ZelVadContextHandle* vad_context = nullptr;
  ZelCollectorHandle* collector = nullptr;
  ZelAnalyzerHandle* analyzer = nullptr;

 private:
  // Must outlive unusable_rate, which is destroyed in the destructor body before this member is
  // released.
  std::unique_ptr<AlignedBytes> zero_rate_bytes_;
};

// One row of the table: a label printed when a check fails, and a call that returns the status to
// compare. The handles come in as an argument, so the table can be built before any of them exist.
struct NullOut {
  const char* call;
  std::function<ZelErrorCode(Handles&)> run;
};

// At namespace scope, so the lambdas in the table can take its address without capturing anything.
const ZelOtelConfig kOff{false, nullptr, 0};

// Each function once with its out-pointer null; rows marked "before ..." add an argument that
// would give another status once the pointers passed.
const NullOut kCalls[] = {
    {"zel_model_create_from_file",
     [](Handles&) {
       // The path is a real fixture, which leaves the null out-pointer as the only reason to
       // refuse the call.
       return zel_model_create_from_file(nullptr, support::fixture_path(kEnhancementModel).c_str());
     }},
    {"zel_model_create_from_buffer",
     [](Handles& h) {
       return zel_model_create_from_buffer(nullptr, h.enhancement_bytes->data(), h.enhancement_bytes->size());
     }},
    {"zel_model_get_optimal_sample_rate",
     [](Handles& h) { return zel_model_get_optimal_sample_rate(h.enhancement, nullptr); }},
    {"zel_model_get_optimal_block_size",
     [](Handles& h) { return zel_model_get_optimal_block_size(h.enhancement, 16000, nullptr); }},
    {"zel_model_get_optimal_block_size, before the unusable native rate",
     [](Handles& h) { return zel_model_get_optimal_block_size(h.unusable_rate, 16000, nullptr); }},
    {"zel_processor_create", [](Handles& h) { return zel_processor_create(nullptr, h.enhancement, &kOff); }},
    {"zel_processor_create, before the model kind",
     [](Handles& h) { return zel_processor_create(nullptr, h.analysis, &kOff); }},
    {"zel_processor_context_create",
     [](Handles& h) { return zel_processor_context_create(nullptr, h.processor); }},
    {"zel_processor_context_get_parameter",
     [](Handles& h) {
       // A known parameter id, so the status cannot come from the id check; the VAD getters also
       // have rows with id 9 for the opposite case.
       return zel_processor_context_get_parameter(h.processor_context, ZelProcessorParameter_EnhancementLevel,
                                                  nullptr);
     }},
    {"zel_processor_context_get_audio_delay",
     [](Handles& h) { return zel_processor_context_get_audio_delay(h.processor_context, nullptr); }},
    {"zel_vad_create", [](Handles& h) { return zel_vad_create(nullptr, h.vad_model, &kOff); }},
    {"zel_vad_create, before the model kind",
     [](Handles& h) { return zel_vad_create(nullptr, h.enhancement, &kOff); }},
    {"zel_vad_context_create", [](Handles& h) { return zel_vad_context_create(nullptr, h.vad); }},
    {"zel_vad_context_get_parameter",
     [](Handles& h) {
       return zel_vad_context_get_parameter(h.vad_context, ZelVadParameter_Sensitivity, nullptr);
     }},
    {"zel_vad_context_get_parameter, before the unknown id",
     [](Handles& h) { return zel_vad_context_get_parameter(h.vad_context, 9, nullptr); }},
    {"zel_vad_context_is_speech_detected",
     [](Handles& h) { return zel_vad_context_is_speech_detected(h.vad_context, nullptr); }},
    {"zel_vad_context_get_raw_vad_probability",
     [](Handles& h) { return zel_vad_context_get_raw_vad_probability(h.vad_context, nullptr); }},
    {"zel_vad_context_get_prediction_delay",
     [](Handles& h) { return zel_vad_context_get_prediction_delay(h.vad_context, nullptr); }},
    {"zel_energy_vad_context_create",
     [](Handles& h) { return zel_energy_vad_context_create(nullptr, h.processor); }},
    {"zel_energy_vad_context_get_parameter",
     [](Handles& h) {
       return zel_energy_vad_context_get_parameter(h.energy, ZelVadParameter_SpeechHoldDuration, nullptr);
     }},
    {"zel_energy_vad_context_get_parameter, before the unknown id",
     [](Handles& h) { return zel_energy_vad_context_get_parameter(h.energy, 9, nullptr); }},
    {"zel_energy_vad_context_is_speech_detected",
     [](Handles& h) { return zel_energy_vad_context_is_speech_detected(h.energy, nullptr); }},
    {"zel_energy_vad_context_get_prediction_delay",
     [](Handles& h) { return zel_energy_vad_context_get_prediction_delay(h.energy, nullptr); }},
    {"zel_analyzer_pair_create, collector out",
     [](Handles& h) {
       // Starts null so that a write shows. A function that filled in the analyzer before it
       // noticed the missing collector pointer would leave a handle here.
       ZelAnalyzerHandle* analyzer = nullptr;
       const ZelErrorCode status = zel_analyzer_pair_create(nullptr, &analyzer, h.analysis);
       EXPECT_EQ(analyzer, nullptr) << "the analyzer's out-pointer was written";
       return status;
     }},
    {"zel_analyzer_pair_create, analyzer out",
     [](Handles& h) {
       // The mirror case: here the collector is the out-pointer that could be written before the
       // null one is found.
       ZelCollectorHandle* collector = nullptr;
       const ZelErrorCode status = zel_analyzer_pair_create(&collector, nullptr, h.analysis);
       EXPECT_EQ(collector, nullptr) << "the collector's out-pointer was written";
       return status;
     }},
    {"zel_analyzer_pair_create, both outs, before the model kind",
     [](Handles& h) { return zel_analyzer_pair_create(nullptr, nullptr, h.enhancement); }},
    {"zel_analyzer_analyze_buffered",
     [](Handles& h) { return zel_analyzer_analyze_buffered(h.analyzer, nullptr); }},
};

// All rows share one set of handles and are compared with the same first snapshot, so a lasting
// change also fails the rows after it; the first failing row names the call that caused it.
TEST(CapiNullOutPointer, AnswersNullPointerAndChangesNothing) {
  Handles h;
  const std::vector<std::string> before = h.observe();
  // Stops here if a model failed to load or a setup call was refused, since the rows would then
  // run on handles that are not valid.
  ASSERT_FALSE(HasFailure());
  for (const NullOut& c : kCalls) {
    EXPECT_EQ(c.run(h), ZelErrorCode_NullPointer) << c.call;
    EXPECT_EQ(h.observe(), before) << c.call;
  }
}

// An ended session answers 6 to every analysis; a null out-pointer is still found first.
TEST(CapiNullOutPointer, ComesBeforeTheEndedSession) {
  // A separate set of handles, because ending the session changes what the analyzer answers from
  // then on.
  Handles h;
  ASSERT_EQ(zel_analyzer_terminate_session(h.analyzer), ZelErrorCode_Success);
  // The session task handles the end on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ZelAnalysisResult result{};
  result.noise = 0.125f;
  ZelErrorCode status = ZelErrorCode_Success;
  // The end is seen only through the status, so the loop asks every 5 ms until the session is
  // refused or 30 seconds have passed. Any other status, success or not, means asking again.
  while ((status = zel_analyzer_analyze_buffered(h.analyzer, &result)) != ZelErrorCode_ProcessingNotAllowed &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Tells a timeout apart from the real check: without an ended session the null call below would
  // prove nothing about the order.
  ASSERT_EQ(status, ZelErrorCode_ProcessingNotAllowed) << "the session did not end within 30 s";
  EXPECT_EQ(zel_analyzer_analyze_buffered(h.analyzer, nullptr), ZelErrorCode_NullPointer);
}

}  // namespace
