// The processor, context and energy-VAD C functions over libzel, with
// Passthrough models written by the model writer.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "processor/audio_guard.h"
#include "support/npy.h"
#include "zel.h"

namespace {

// Callers pass the file name with its extension; the tests that need a file system path as well as
// a loaded model use this directly.
std::string model_path(const char* name) {
  return support::fixture_path(std::string("processor_models/") + name);
}

// Owns one model handle for the length of a scope. The check in the constructor is an EXPECT
// because ASSERT returns from its function, which gtest does not allow in a constructor, so a
// failed load is recorded and the test goes on. Do not copy it: the copy would hold the same
// handle and destroy it a second time.
struct Model {
  ZelModelHandle* handle = nullptr;
  explicit Model(const char* name) {
    EXPECT_EQ(zel_model_create_from_file(&handle, model_path(name).c_str()), ZelErrorCode_Success) << name;
  }
  ~Model() { zel_model_destroy(handle); }
};

// Borrows the model and owns only the processor. Declared after its Model, it is destroyed before
// it, since locals go in reverse order.
struct Processor {
  ZelProcessorHandle* handle = nullptr;
  explicit Processor(const ZelModelHandle* model) {
    EXPECT_EQ(zel_processor_create(&handle, model, nullptr), ZelErrorCode_Success);
  }
  ~Processor() { zel_processor_destroy(handle); }
};

// Owns a context made from a processor it does not own. It always needs a live processor to start
// from, so CapiContext.Parameters, whose context outlives its processor, handles the raw pointer
// instead.
struct Context {
  ZelProcessorContextHandle* handle = nullptr;
  explicit Context(ZelProcessorHandle* processor) {
    EXPECT_EQ(zel_processor_context_create(&handle, processor), ZelErrorCode_Success);
  }
  ~Context() { zel_processor_context_destroy(handle); }
  // Asks the library on each call instead of keeping the value, because initialisation changes it:
  // in StatusTable the same context answers 480 at first and 441 after the processor is set to
  // 44100 Hz.
  size_t delay() const {
    size_t d = 0;
    EXPECT_EQ(zel_processor_context_get_audio_delay(handle, &d), ZelErrorCode_Success);
    return d;
  }
};

// The generator is seeded by the caller, so a run with the same build gets the same samples and a
// failure can be repeated.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// Null arguments and unsuitable model types come first, with the type check tried in both
// directions: a VAD model given to the processor and an enhancement model given to the VAD. Only
// then does a creation succeed, so the null checks on the output handles cover every refusal
// before it.
TEST(CapiProcessor, CreateChecks) {
  Model model("passthrough_48k.zelmodel");
  ZelProcessorHandle* out = nullptr;
  EXPECT_EQ(zel_processor_create(nullptr, model.handle, nullptr), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_processor_create(&out, nullptr, nullptr), ZelErrorCode_NullPointer);
  Model vad("vad_passthrough.zelmodel");
  EXPECT_EQ(zel_processor_create(&out, vad.handle, nullptr), ZelErrorCode_ModelTypeUnsupported);
  // A refused creation must leave the output pointer as it was, here still null.
  EXPECT_EQ(out, nullptr);
  ZelVadHandle* vad_out = nullptr;
  EXPECT_EQ(zel_vad_create(&vad_out, model.handle, nullptr), ZelErrorCode_ModelTypeUnsupported);
  EXPECT_EQ(zel_vad_create(&vad_out, vad.handle, nullptr), ZelErrorCode_ModelTypeUnsupported);  // not DfnVad
  EXPECT_EQ(vad_out, nullptr);
  // The other creations here pass null as the configuration; this one passes a filled one and must
  // get a processor as well.
  const ZelOtelConfig otel{true, "session-7", 1500};
  EXPECT_EQ(zel_processor_create(&out, model.handle, &otel), ZelErrorCode_Success);
  zel_processor_destroy(out);
  zel_processor_destroy(nullptr);
}

// Takes one processor through its states in order: not initialised, refused configurations,
// running, session ended. Each step relies on the state the one before it left, so the blocks
// cannot be reordered freely.
TEST(CapiProcessor, StatusTable) {
  Model model("passthrough_48k.zelmodel");
  Processor p(model.handle);
  Context c(p.handle);
  EXPECT_EQ(c.delay(), 480u);  // native delay before any initialisation
  std::vector<float> block(480, 0.25f);
  // Before initialisation the buffer must come back untouched, which the loop below checks; a call
  // with the wrong block size, further down, has its buffer zeroed instead.
  EXPECT_EQ(zel_processor_process(p.handle, block.data(), block.size()), ZelErrorCode_NotInitialized);
  for (float v : block) ASSERT_EQ(v, 0.25f);
  EXPECT_EQ(zel_processor_process(p.handle, nullptr, 480), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_processor_process(nullptr, block.data(), 480), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_processor_initialize(nullptr, 48000, 480, false), ZelErrorCode_NullPointer);
  // 7999 lies just below 8000 Hz, a rate that ProcessAllocatesNothing initialises with success.
  // The other two refusals are the ends of the block size: zero, and a count whose size in bytes
  // would overflow size_t.
  EXPECT_EQ(zel_processor_initialize(p.handle, 7999, 480, false), ZelErrorCode_AudioConfigUnsupported);
  EXPECT_EQ(zel_processor_initialize(p.handle, 48000, 0, false), ZelErrorCode_AudioConfigUnsupported);
  EXPECT_EQ(zel_processor_initialize(p.handle, 48000, std::numeric_limits<size_t>::max(), false),
            ZelErrorCode_AudioConfigUnsupported);
  // A refused initialisation must not leave the processor half ready.
  EXPECT_EQ(zel_processor_process(p.handle, block.data(), block.size()), ZelErrorCode_NotInitialized);

  ASSERT_EQ(zel_processor_initialize(p.handle, 44100, 441, false), ZelErrorCode_Success);
  // The context was made before initialisation and still sees the new value: 480 samples at 48000
  // Hz become 480 x 44100 / 48000 = 441, and blocks of one 441-sample hop add no adapter latency.
  EXPECT_EQ(c.delay(), 441u);
  // Under bypass the output is the input shifted by the delay, so the loop after the blocks can
  // compare with exact equality.
  ASSERT_EQ(zel_processor_context_set_parameter(c.handle, ZelProcessorParameter_Bypass, 1.0f),
            ZelErrorCode_Success);
  const auto input = noise(441 * 12, 3);
  std::vector<float> output;
  for (std::size_t b = 0; b < 12; ++b) {
    // One sample short of the fixed block size. The call must zero its buffer and must not move
    // the stream on: its samples are left out of the collected output, and had the processor taken
    // them in, the lag would no longer be 441 from block 5 onwards.
    if (b == 5) {
      std::vector<float> wrong(440, 0.5f);
      EXPECT_EQ(zel_processor_process(p.handle, wrong.data(), wrong.size()),
                ZelErrorCode_AudioConfigMismatch);
      for (float v : wrong) ASSERT_EQ(v, 0.0f);
    }
    std::vector<float> x(input.begin() + static_cast<std::ptrdiff_t>(b * 441),
                         input.begin() + static_cast<std::ptrdiff_t>((b + 1) * 441));
    ASSERT_EQ(zel_processor_process(p.handle, x.data(), x.size()), ZelErrorCode_Success);
    output.insert(output.end(), x.begin(), x.end());
  }
  // The first 441 samples are the empty delay line; then output[441] is input[0], output[442] is
  // input[1], and so on.
  for (std::size_t i = 0; i < output.size(); ++i) {
    ASSERT_EQ(output[i], i < 441 ? 0.0f : input[i - 441]) << i;
  }

  // After the session ends the calls answer 6 and still deliver the delayed input.
  EXPECT_EQ(zel_processor_terminate_session(p.handle), ZelErrorCode_Success);
  // Ending an ended session is still a success.
  EXPECT_EQ(zel_processor_terminate_session(p.handle), ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_terminate_session(nullptr), ZelErrorCode_NullPointer);
  ZelErrorCode status = ZelErrorCode_Success;
  const std::vector<float> ones(441, 1.0f);
  // The end of the session need not show in the very next call, so this polls with a 1 ms pause,
  // and the bound of 10000 turns a status that never changes into a failed check instead of a
  // hang. Processing works in place, so each pass starts from a new copy of the ones.
  for (int i = 0; i < 10000 && status == ZelErrorCode_Success; ++i) {
    std::vector<float> x = ones;
    status = zel_processor_process(p.handle, x.data(), x.size());
    if (status == ZelErrorCode_Success) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(status, ZelErrorCode_ProcessingNotAllowed);
  // Even if the first pass of the loop was already refused, it fed in 441 ones, exactly the delay,
  // so this block comes out as ones from its first sample to its last.
  std::vector<float> x = ones;
  EXPECT_EQ(zel_processor_process(p.handle, x.data(), x.size()), ZelErrorCode_ProcessingNotAllowed);
  EXPECT_EQ(x, ones);  // the delayed input: ones since more than the delay
}

// Measures the lag as the position of the output's peak and compares it with the getter, using a
// block size that does not divide the hop so that adapter latency is part of the sum. No parameter
// is set, so the run depends on the model's default level and on bypass being off.
TEST(CapiProcessor, ImpulseAtLevelOne) {
  // Lookahead 0: a Passthrough network keeps no frames back, so the reported delay is the chain's.
  Model model("passthrough_48k.zelmodel");
  Processor p(model.handle);
  Context c(p.handle);
  ASSERT_EQ(zel_processor_initialize(p.handle, 48000, 100, false), ZelErrorCode_Success);
  const size_t delay = c.delay();
  // gcd(100, 480) is 20, so the adapter adds 460 and the total is 940.
  EXPECT_EQ(delay, (480u - 20u) + 480u);     // L = 480 - gcd(100, 480), then t - h
  // The stream is 4000 samples long and the impulse enters at 1000, so it should leave at 1940.
  std::vector<float> input(100 * 40, 0.0f);  // impulse well inside, peak well before the end
  input[1000] = 1.0f;
  std::vector<float> out;
  for (std::size_t b = 0; b < 40; ++b) {
    std::vector<float> x(input.begin() + static_cast<std::ptrdiff_t>(b * 100),
                         input.begin() + static_cast<std::ptrdiff_t>((b + 1) * 100));
    ASSERT_EQ(zel_processor_process(p.handle, x.data(), x.size()), ZelErrorCode_Success);
    out.insert(out.end(), x.begin(), x.end());
  }
  std::size_t peak = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The strict comparison keeps the earliest of equal peaks.
    if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
  }
  EXPECT_EQ(peak, 1000 + delay);
  // The impulse goes through the enhanced path here, so rounding is allowed for, unlike in the
  // bypass tests.
  EXPECT_NEAR(out[peak], 1.0f, 1e-4f);
}

// Bypass gives the delayed input bit for bit, also while a detector keeps the model running and
// whatever the model's mixer would make of it.
TEST(CapiProcessor, BypassGivesTheDelayedInputBitForBit) {
  struct Case {
    const char* model;
    bool energy_vad;
    std::uint32_t rate;
    std::size_t block;
  };
  // The second row is the awkward one for block adaptation: 256 shares no factor with the
  // 441-sample hop at 44100 Hz, so the adapter adds 440 and the delay is 440 + 441 = 881.
  for (const Case c :
       {Case{"passthrough_48k.zelmodel", false, 48000, 480},
        Case{"passthrough_48k.zelmodel", true, 44100, 256},
        Case{"passthrough_records.zelmodel", true, 48000, 480},  // mixer record, no speech head
        Case{"passthrough_default.zelmodel", true, 16000, 100},
        Case{"dfn_speech_mixer.zelmodel", false, 16000, 160},
        Case{"dfn_speech_mixer.zelmodel", true, 16000, 160},  // smooth mixer runs
        Case{"dfn_speech_mixer.zelmodel", true, 48000, 441}}) {
    SCOPED_TRACE(std::string(c.model) + (c.energy_vad ? " with energy VAD" : "") + " at " +
                 std::to_string(c.rate));
    Model model(c.model);
    Processor p(model.handle);
    Context context(p.handle);
    ZelEnergyVadContextHandle* energy = nullptr;
    if (c.energy_vad) {
      ASSERT_EQ(zel_energy_vad_context_create(&energy, p.handle), ZelErrorCode_Success);
    }
    ASSERT_EQ(zel_processor_initialize(p.handle, c.rate, c.block, false), ZelErrorCode_Success);
    // Read after initialisation; before it the getter would give the delay at the model's native
    // rate.
    const std::size_t delay = context.delay();
    // Speech-like input first, so that the model's detectors and the mixer have opened, then
    // bypass for the rest of the stream.
    const std::size_t blocks = (delay + 6000) / c.block + 4;
    std::vector<float> input = noise(blocks * c.block, c.rate);
    // Every seventh sample is negative zero. It equals positive zero in a comparison but has
    // another bit pattern, and adding positive zero to it loses the sign, so a path that computes
    // the bypassed output instead of copying it shows up.
    for (std::size_t i = 0; i < input.size(); i += 7) input[i] = -0.0f;
    std::vector<float> output;
    // In the first row the delay is 480, which gives 6480 / 480 + 4 = 17 blocks: bypass starts at
    // block 5, and the comparison runs from sample 2880 to 8160.
    const std::size_t bypass_from = blocks / 3;
    for (std::size_t b = 0; b < blocks; ++b) {
      if (b == bypass_from) {
        ASSERT_EQ(zel_processor_context_set_parameter(context.handle, ZelProcessorParameter_Bypass, 1.0f),
                  ZelErrorCode_Success);
      }
      std::vector<float> x(input.begin() + static_cast<std::ptrdiff_t>(b * c.block),
                           input.begin() + static_cast<std::ptrdiff_t>((b + 1) * c.block));
      ASSERT_EQ(zel_processor_process(p.handle, x.data(), x.size()), ZelErrorCode_Success);
      output.insert(output.end(), x.begin(), x.end());
    }
    // Every sample of the bypassed blocks, after the at most adapter-latency samples of hops that
    // were processed before bypass began (the adapter latency is part of the delay).
    std::size_t differing = 0;
    for (std::size_t i = bypass_from * c.block + delay; i < output.size(); ++i) {
      const float expected = i < delay ? 0.0f : input[i - delay];
      // The bytes are compared because == would accept a zero of the wrong sign.
      if (std::memcmp(&output[i], &expected, sizeof(float)) != 0) ++differing;
    }
    EXPECT_EQ(differing, 0u);
    // Still null in the rows without an energy VAD, which the destroy function accepts.
    zel_energy_vad_context_destroy(energy);
  }
}

// A mapped model file must not change under the handles made from it; the way to replace one
// (zel.h, README) is a new file renamed over it: what was loaded keeps running on the old bytes,
// whether it goes on from the mapping, from a processor made before, or from one made after.
TEST(CapiModel, ReplacingTheFileByRenameLeavesLoadedModelsAlone) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char dir_template[] = "/tmp/zel-replace-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/model.zelmodel";
  // Inserting a stream buffer sets the fail bit when no character was copied, so a missing or
  // empty source also returns false.
  const auto copy = [](const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return static_cast<bool>(out);
  };
  ASSERT_TRUE(copy(model_path("passthrough_48k.zelmodel"), path));
  ZelModelHandle* old_model = nullptr;
  ASSERT_EQ(zel_model_create_from_file(&old_model, path.c_str()), ZelErrorCode_Success);
  Processor before(old_model);
  // The replacement is written under a second name in the same directory, because rename cannot
  // cross file systems and swaps the directory entry in one step. Copying straight onto the path
  // would change the bytes under the loaded model.
  ASSERT_TRUE(copy(model_path("passthrough_records.zelmodel"), path + ".new"));
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  // Made from the old handle when the path already names another model, so it must not go back to
  // the file by name.
  Processor after(old_model);
  Model reference("passthrough_48k.zelmodel");
  Processor expected(reference.handle);

  struct Case {
    const char* what;
    ZelProcessorHandle* processor;
  };
  const std::vector<float> input = noise(480 * 20, 11);
  // The reference result, processed in place by a processor whose model file was never replaced.
  std::vector<float> want = input;
  ASSERT_EQ(zel_processor_initialize(expected.handle, 48000, 480, false), ZelErrorCode_Success);
  for (std::size_t b = 0; b < 20; ++b) {
    ASSERT_EQ(zel_processor_process(expected.handle, want.data() + b * 480, 480), ZelErrorCode_Success);
  }
  // Each processor is initialised just before its run and gets the same input in the same blocks,
  // so its output must match the reference byte for byte.
  for (const Case c : {Case{"made before the rename", before.handle}, Case{"made after it", after.handle}}) {
    SCOPED_TRACE(c.what);
    std::vector<float> got = input;
    ASSERT_EQ(zel_processor_initialize(c.processor, 48000, 480, false), ZelErrorCode_Success);
    for (std::size_t b = 0; b < 20; ++b) {
      ASSERT_EQ(zel_processor_process(c.processor, got.data() + b * 480, 480), ZelErrorCode_Success);
    }
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
  }
  // The two ids show that the swap took place: the old handle keeps its identity while the same
  // path now loads the other model. Without this the test could pass with no replacement at all.
  EXPECT_STREQ(zel_model_get_id(old_model), "pt-48k");
  ZelModelHandle* new_model = nullptr;
  ASSERT_EQ(zel_model_create_from_file(&new_model, path.c_str()), ZelErrorCode_Success);
  EXPECT_STREQ(zel_model_get_id(new_model), "pt-records");
  zel_model_destroy(new_model);
  // The processors made from this handle are still alive and are destroyed when the test returns,
  // so the model handle is released before them here.
  zel_model_destroy(old_model);
  // rmdir needs an empty directory; the ".new" file is already gone through the rename.
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(CapiContext, Parameters) {
  Model model("passthrough_records.zelmodel");  // default level 0.5
  // Declared outside the inner scope so that the processor is destroyed while the context stays in
  // use.
  ZelProcessorContextHandle* context = nullptr;
  {
    Processor p(model.handle);
    ASSERT_EQ(zel_processor_context_create(&context, p.handle), ZelErrorCode_Success);
    EXPECT_EQ(zel_processor_context_create(nullptr, p.handle), ZelErrorCode_NullPointer);
    // The refused call is given the live handle as its output, and everything below depends on
    // that handle being unchanged.
    EXPECT_EQ(zel_processor_context_create(&context, nullptr), ZelErrorCode_NullPointer);
    ASSERT_EQ(zel_processor_initialize(p.handle, 16000, 160, false), ZelErrorCode_Success);
  }
  // The context outlives the processor and reads the last published values.
  float value = -1.0f;
  // Parameters are addressed by number here: 1 is the enhancement level, 0 is bypass. The starting
  // value of -1 is one the getter must overwrite.
  ASSERT_EQ(zel_processor_context_get_parameter(context, 1, &value), ZelErrorCode_Success);
  EXPECT_EQ(value, 0.5f);
  // Refused values leave the stored 0.5 alone. NaN needs its own case because it compares false
  // with both bounds, so a test for "below 0 or above 1" would let it through.
  EXPECT_EQ(zel_processor_context_set_parameter(context, 1, 1.5f), ZelErrorCode_ParameterOutOfRange);
  EXPECT_EQ(zel_processor_context_set_parameter(context, 1, NAN), ZelErrorCode_ParameterOutOfRange);
  ASSERT_EQ(zel_processor_context_get_parameter(context, 1, &value), ZelErrorCode_Success);
  EXPECT_EQ(value, 0.5f);
  // Bypass is kept as a switch, not a fraction: 0.7 reads back as 1.
  EXPECT_EQ(zel_processor_context_set_parameter(context, 0, 0.7f), ZelErrorCode_Success);
  ASSERT_EQ(zel_processor_context_get_parameter(context, 0, &value), ZelErrorCode_Success);
  EXPECT_EQ(value, 1.0f);
  EXPECT_EQ(zel_processor_context_set_parameter(context, 0, 0.0f), ZelErrorCode_Success);
  ASSERT_EQ(zel_processor_context_get_parameter(context, 0, &value), ZelErrorCode_Success);
  EXPECT_EQ(value, 0.0f);
  size_t delay = 0;
  ASSERT_EQ(zel_processor_context_get_audio_delay(context, &delay), ZelErrorCode_Success);
  EXPECT_EQ(delay, 0u + 160u + 2u * 160u);  // at 16000 Hz: L 0, t - h 160, lookahead 2 hops
  EXPECT_EQ(zel_processor_context_reset(context), ZelErrorCode_Success);
  EXPECT_EQ(zel_processor_context_reset(nullptr), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_processor_context_get_parameter(context, 1, nullptr), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_processor_context_get_audio_delay(nullptr, &delay), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_processor_context_set_parameter(nullptr, 1, 0.5f), ZelErrorCode_NullPointer);
  zel_processor_context_destroy(context);
  zel_processor_context_destroy(nullptr);
}

// Checks the parameter ranges first, then runs a tone through the processor while a second kind of
// context on it switches bypass on, so both contexts act on one stream.
TEST(CapiEnergyVad, ContextRangesAndSharing) {
  Model model("passthrough_48k.zelmodel");
  Processor p(model.handle);
  ZelEnergyVadContextHandle* energy = nullptr;
  EXPECT_EQ(zel_energy_vad_context_create(nullptr, p.handle), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_energy_vad_context_create(&energy, nullptr), ZelErrorCode_NullPointer);
  ASSERT_EQ(zel_energy_vad_context_create(&energy, p.handle), ZelErrorCode_Success);
  ASSERT_EQ(zel_processor_initialize(p.handle, 48000, 480, false), ZelErrorCode_Success);
  // The bounds of parameter 1 are inclusive: 1 and 15 are accepted, 0.5 is not.
  EXPECT_EQ(zel_energy_vad_context_set_parameter(energy, 1, 0.5f), ZelErrorCode_ParameterOutOfRange);
  EXPECT_EQ(zel_energy_vad_context_set_parameter(energy, 1, 1.0f), ZelErrorCode_Success);
  EXPECT_EQ(zel_energy_vad_context_set_parameter(energy, 1, 15.0f), ZelErrorCode_Success);
  EXPECT_EQ(zel_energy_vad_context_set_parameter(energy, 0, 3.0f), ZelErrorCode_Success);  // the maximum hold
  EXPECT_EQ(zel_energy_vad_context_set_parameter(energy, 0, 3.001f), ZelErrorCode_ParameterOutOfRange);
  // Setter and getter treat unknown numbers differently: setting 9 succeeds and lands in parameter
  // 2, while getting 3 is refused and leaves the caller's variable as it was.
  EXPECT_EQ(zel_energy_vad_context_set_parameter(energy, 9, 0.25f), ZelErrorCode_Success);
  float value = 0.0f;
  ASSERT_EQ(zel_energy_vad_context_get_parameter(energy, 2, &value), ZelErrorCode_Success);
  EXPECT_EQ(value, 0.25f);
  EXPECT_EQ(zel_energy_vad_context_get_parameter(energy, 3, &value), ZelErrorCode_ParameterOutOfRange);
  EXPECT_EQ(value, 0.25f);
  // Replaces the 15 and 0.25 left by the range checks, which would otherwise still apply to the
  // tone. Parameter 0 stays at its maximum of 3.
  ASSERT_EQ(zel_energy_vad_context_set_parameter(energy, 1, 4.0f), ZelErrorCode_Success);
  ASSERT_EQ(zel_energy_vad_context_set_parameter(energy, 2, 0.0f), ZelErrorCode_Success);

  // A loud tone is speech; silence after the hold is not; bypass does not stop the detector.
  Context c(p.handle);
  ASSERT_EQ(zel_processor_context_set_parameter(c.handle, 0, 1.0f), ZelErrorCode_Success);
  bool speech = false;
  std::vector<float> x(480);
  // The phase runs on across blocks, so the detector hears one unbroken tone of about 229 Hz for
  // 9600 samples, 0.2 s. The buffer is refilled on every pass because processing overwrites it.
  for (int b = 0; b < 20; ++b) {
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = 0.5f * std::sin(0.03f * static_cast<float>(b * 480 + i));
    ASSERT_EQ(zel_processor_process(p.handle, x.data(), x.size()), ZelErrorCode_Success);
  }
  ASSERT_EQ(zel_energy_vad_context_is_speech_detected(energy, &speech), ZelErrorCode_Success);
  EXPECT_TRUE(speech);
  // No audio is processed between the two queries, so the reset alone has to clear the decision,
  // even with the longest hold set.
  EXPECT_EQ(zel_energy_vad_context_reset(energy), ZelErrorCode_Success);
  ASSERT_EQ(zel_energy_vad_context_is_speech_detected(energy, &speech), ZelErrorCode_Success);
  EXPECT_FALSE(speech);
  size_t delay = 0;
  ASSERT_EQ(zel_energy_vad_context_get_prediction_delay(energy, &delay), ZelErrorCode_Success);
  EXPECT_EQ(delay, 480u);
  EXPECT_EQ(zel_energy_vad_context_is_speech_detected(energy, nullptr), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_energy_vad_context_reset(nullptr), ZelErrorCode_NullPointer);
  zel_energy_vad_context_destroy(energy);
  zel_energy_vad_context_destroy(nullptr);
}

// Through the C interface with the library's own Passthrough runner: no allocation, no lock.
TEST(CapiRealtime, ProcessAllocatesNothing) {
  Model model("passthrough_records.zelmodel");  // energy VAD, smooth mixer
  const ZelOtelConfig otel{true, nullptr, 0};
  ZelProcessorHandle* p = nullptr;
  ASSERT_EQ(zel_processor_create(&p, model.handle, &otel), ZelErrorCode_Success);
  ZelProcessorContextHandle* c = nullptr;
  ASSERT_EQ(zel_processor_context_create(&c, p), ZelErrorCode_Success);
  ZelEnergyVadContextHandle* e = nullptr;
  ASSERT_EQ(zel_energy_vad_context_create(&e, p), ZelErrorCode_Success);
  // The same processor and contexts go through all four configurations, from whole hops to single
  // samples, so initialising again must keep the contexts usable.
  for (const auto& [rate, block, variable] :
       {std::tuple{48000u, 480u, false}, std::tuple{44100u, 441u, true}, std::tuple{16000u, 256u, false},
        std::tuple{8000u, 1u, false}}) {
    {
      // The counter sees the library's own allocations: initialisation allocates.
      support::AudioGuard init_guard;
      // A count above zero proves that the counter reaches into the library; without it, the zero
      // expected further down could come from a counter that sees nothing. The braces end this
      // guard before the measuring one begins.
      ASSERT_EQ(zel_processor_initialize(p, rate, block, variable), ZelErrorCode_Success);
      EXPECT_GT(init_guard.counts().allocations, 0u);
    }
    // Allocated before the guard starts, so that the test's own buffer is not counted.
    std::vector<float> x(block);
    support::AudioGuard guard;
    for (int i = 0; i < 30; ++i) {
      for (std::size_t k = 0; k < x.size(); ++k)
        x[k] = 0.3f * std::sin(0.02f * static_cast<float>(i * 1000 + k));
      // These control calls fall inside the guarded region, so neither they nor the blocks that
      // pick up their changes may allocate or lock. Bypass is set back to 0 at the end of each
      // round, so that the next one does not begin with it on.
      if (i == 10) (void)zel_processor_context_set_parameter(c, 0, 1.0f);
      if (i == 15) (void)zel_processor_context_reset(c);
      if (i == 20) (void)zel_processor_context_set_parameter(c, 1, 0.3f);
      if (i == 25) (void)zel_energy_vad_context_reset(e);
      // With variable blocks the sizes cycle through 441, 440 and 439, never above the size given
      // at initialisation.
      EXPECT_EQ(zel_processor_process(p, x.data(),
                                      variable ? x.size() - static_cast<std::size_t>(i % 3) : x.size()),
                ZelErrorCode_Success);
    }
    EXPECT_EQ(guard.counts().allocations, 0u) << rate;
    EXPECT_EQ(guard.counts().locks, 0u) << rate;
    (void)zel_processor_context_set_parameter(c, 0, 0.0f);
  }
  // Both contexts go before the processor, and the model goes last, when its owner leaves the
  // scope.
  zel_energy_vad_context_destroy(e);
  zel_processor_context_destroy(c);
  zel_processor_destroy(p);
}

}  // namespace
