// DeepFilterNet, DfnVad and FastEnhancer against the NumPy reference: every tiny configuration
// of the fixture index, loaded from its model file and driven hop by hop the way the runners
// drive it (history shift, forward, read-back), with a reset mid-stream and silent hops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "networks/dfn/deep_filter_net.h"
#include "networks/dfn_vad/dfn_vad.h"
#include "networks/fast_enhancer/fast_enhancer.h"
#include "support/npy.h"
#include "tarvo/arena/arenas.h"
#include "zelmodel/model.h"

namespace {

using namespace tarvo;
using namespace networks;
using nlohmann::json;

const std::string kDir = "networks_enhancement/";

json index() {
  std::ifstream in(support::fixture_path(kDir + "index.json"));
  return json::parse(in);
}

// The model file in a 64-byte-aligned buffer, as the reader requires.
struct LoadedModel {
  // Declared before the model, which is built over these bytes; members are destroyed in reverse
  // order, so the buffer goes last.
  common::AlignedBlock bytes;
  std::optional<zelmodel::Model> model;
};

// Reads the whole file and copies it into the aligned buffer, as a vector of char does not promise
// that alignment. Returns null when the reader rejects the bytes.
std::unique_ptr<LoadedModel> load(const std::string& relative) {
  std::ifstream in(support::fixture_path(kDir + relative), std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto out = std::make_unique<LoadedModel>();
  out->bytes = common::AlignedBlock::zeroed(raw.size());
  std::memcpy(out->bytes.data(), raw.data(), raw.size());
  auto model = zelmodel::Model::from_slice(std::span<const std::byte>(out->bytes.data(), raw.size()));
  if (!model) return nullptr;
  out->model.emplace(std::move(model).value());
  return out;
}

// One network behind the runner's calling convention.
struct Driven {
  // The build function below sets one of these three pointers, and the methods choose their path
  // by testing which one is set.
  std::unique_ptr<DeepFilterNet> dfn;
  std::unique_ptr<DfnVad> vad;
  std::unique_ptr<FastEnhancer> fe;
  std::size_t bins = 0, frames = 0;
  // Holds 2 * bins * frames values: the real block, then the imaginary block, each with one row
  // per bin and the oldest frame first.
  std::vector<float> history;
  // Left empty when the configuration has no voiceprint.
  std::vector<float> voiceprint;

  // Clears the input history as well as the network's own state; if either were kept, the hops
  // after a reset would still depend on earlier input. The voiceprint stays.
  void reset() {
    std::fill(history.begin(), history.end(), 0.0f);
    if (dfn) dfn->reset();
    if (vad) vad->reset();
    if (fe) fe->reset();
  }

  // Shifts the frame in, runs the network; frame (bins x (re, im)) is rewritten in place.
  std::optional<float> process(Arenas& arenas, std::vector<float>& frame, bool with_voiceprint) {
    const std::size_t block = bins * frames;
    for (std::size_t part = 0; part < 2; ++part) {
      for (std::size_t b = 0; b < bins; ++b) {
        float* row = history.data() + part * block + b * frames;
        // Moves the row one frame to the left; the ranges overlap, so memmove is needed and memcpy
        // would be undefined. With 3 frames [a, b, c] becomes [b, c, new], and with 1 frame
        // nothing is moved.
        std::memmove(row, row + 1, (frames - 1) * sizeof(float));
        // The incoming frame interleaves real and imaginary values per bin, while the history
        // keeps them in separate blocks.
        row[frames - 1] = frame[2 * b + part];
      }
    }
    TensorMut view = TensorMut::from_raw_parts(history.data(), history.size(), 4, {1, 2, bins, frames},
                                               {2 * block, block, frames, 1});
    // This network gives only a probability, so the frame is left as it came in.
    if (vad) return vad->forward(arenas, std::move(view));
    std::optional<float> probability;
    // Declared outside the branches because the read-back at the end needs the tensor from
    // whichever network ran.
    TensorMut out;
    if (dfn) {
      std::optional<TensorMut> vp;
      if (with_voiceprint && !voiceprint.empty()) {
        vp = TensorMut::from_raw_parts(voiceprint.data(), voiceprint.size(), 2, {1, 1, 1, voiceprint.size()},
                                       {voiceprint.size(), voiceprint.size(), voiceprint.size(), 1});
      }
      auto r = dfn->forward(arenas, std::move(view), std::move(vp));
      out = std::move(r.frame);
      if (r.probabilities) probability = r.probabilities->at(0);
    } else {
      out = fe->forward(arenas, std::move(view));
    }
    for (std::size_t b = 0; b < bins; ++b) {
      // Goes through the strides of the output, so the read-back does not assume that bins are
      // adjacent or that the imaginary part follows directly.
      frame[2 * b] = out.at(b * out.stride(2));
      frame[2 * b + 1] = out.at(out.stride(1) + b * out.stride(2));
    }
    return probability;
  }
};

// Creates the network that matches the model's kind and takes its frame count and bin count. On a
// refusal it returns the builder's error and the history is not sized.
Built<void> build(Driven& d, const zelmodel::ModelNetwork& network) {
  using zelmodel::NetworkKind;
  switch (network.kind()) {
    case NetworkKind::DeepFilterNet: {
      auto r = DeepFilterNet::create(network.get<zelmodel::DeepFilterNetConfigAndParams>()->config,
                                     network.get<zelmodel::DeepFilterNetConfigAndParams>()->params);
      if (!r) return r.error();
      d.dfn = std::move(r).value();
      d.frames = d.dfn->frames();
      // A real FFT of size n has n / 2 + 1 distinct bins, so size 32 gives 17.
      d.bins = network.get<zelmodel::DeepFilterNetConfigAndParams>()->config.fft_size / 2 + 1;
      break;
    }
    case NetworkKind::DfnVad: {
      auto r = DfnVad::create(*network.get<zelmodel::DfnVadParams>());
      if (!r) return r.error();
      d.vad = std::move(r).value();
      d.frames = d.vad->frames();
      d.bins = network.get<zelmodel::DfnVadParams>()->fft_size / 2 + 1;
      break;
    }
    case NetworkKind::FastEnhancer: {
      auto r = FastEnhancer::create(*network.get<zelmodel::FastEnhancerParams>());
      if (!r) return r.error();
      d.fe = std::move(r).value();
      d.frames = d.fe->frames();
      d.bins = network.get<zelmodel::FastEnhancerParams>()->fft_size / 2 + 1;
      break;
    }
    default:
      return BuildError{"not an enhancement network"};
  }
  // Sized only now that both counts are known, and zeroed, which is the same history that a reset
  // leaves.
  d.history.assign(2 * d.bins * d.frames, 0.0f);
  return {};
}

// Arena use in bytes; all zeros when the run stopped before its first hop.
struct Peaks {
  std::size_t state = 0, stack = 0, heap = 0;
};

// Runs every hop; returns the measured arena peaks.
Peaks run_config(const json& c, const json& tolerance, bool with_voiceprint) {
  auto loaded = load(c["model"].get<std::string>());
  EXPECT_TRUE(loaded);
  // EXPECT_TRUE does not stop the function, and the fatal ASSERT macros cannot be used where a
  // value is returned, so the early exit is written out. The loaded model is declared before the
  // network, so it also outlives it.
  if (!loaded) return {};
  const auto& model = *loaded->model;
  Driven d;
  if (auto built = build(d, model.network()); !built) {
    ADD_FAILURE() << built.error().message;
    return {};
  }
  EXPECT_EQ(d.bins, c["bins"].get<std::size_t>());
  EXPECT_EQ(d.frames, c["frames"].get<std::size_t>());
  if (!c["voiceprint"].is_null()) {
    d.voiceprint =
        support::load_npy(support::fixture_path(kDir + c["voiceprint"]["file"].get<std::string>())).as_f32();
  }
  const auto& memory = model.memory_requirements();
  // The arenas get just the sizes stated in the model file, so the run also tests that those sizes
  // are enough.
  Arenas arenas(memory.state_bytes, memory.stack_bytes, memory.heap_bytes);
  const auto input = support::load_npy(support::fixture_path(kDir + c["input"].get<std::string>()));
  std::optional<support::NpyArray> expected_frame, expected_probability;
  if (!c["expected_frame"].is_null()) {
    // A network with a voiceprint input has a second reference for running without it. Where the
    // configuration has none, the flag makes no difference.
    const std::string key = with_voiceprint || c["voiceprint"].is_null()
                                ? c["expected_frame"].get<std::string>()
                                : c["voiceprint"]["expected_frame_without_voiceprint"].get<std::string>();
    expected_frame = support::load_npy(support::fixture_path(kDir + key));
  }
  if (!c["expected_probability"].is_null()) {
    expected_probability =
        support::load_npy(support::fixture_path(kDir + c["expected_probability"].get<std::string>()));
  }
  const std::size_t hops = c["hops"].get<std::size_t>(), reset_hop = c["reset_before_hop"].get<std::size_t>();
  const double rtol = tolerance["frame_rtol"].get<double>(),
               atol = tolerance["probability_atol"].get<double>();
  // Stays 0 when the index gives no peak. With no expected frame the largest error is 0 too, so
  // the final check passes as 0 <= 0.
  const double peak =
      c.contains("frame_peak") && !c["frame_peak"].is_null() ? c["frame_peak"].get<double>() : 0.0;
  double worst_frame = 0.0, worst_probability = 0.0;
  for (std::size_t h = 0; h < hops; ++h) {
    // The reset comes before the hop is processed, so this hop is the first to see cleared state.
    if (h == reset_hop) d.reset();
    // Cuts out one hop of interleaved values: with 17 bins a hop is 34 values, so hop 2 covers 68
    // up to but not including 102.
    std::vector<float> frame(input.values.begin() + static_cast<std::ptrdiff_t>(h * 2 * d.bins),
                             input.values.begin() + static_cast<std::ptrdiff_t>((h + 1) * 2 * d.bins));
    const auto probability = d.process(arenas, frame, with_voiceprint);
    // Everything taken from the stack arena must be given back by the end of the hop, or use would
    // grow with the length of the stream.
    EXPECT_EQ(arenas.stack().used(), 0u) << "hop " << h;
    if (expected_frame) {
      // A hop counts as silent only when every expected value is zero. It must then be matched
      // exactly, since the peak-based tolerance would let small leftovers through.
      bool silent = true;
      for (std::size_t i = 0; i < 2 * d.bins; ++i)
        silent = silent && expected_frame->values[h * 2 * d.bins + i] == 0.0;
      for (std::size_t i = 0; i < 2 * d.bins; ++i) {
        const double want = expected_frame->values[h * 2 * d.bins + i];
        if (silent) {
          EXPECT_EQ(frame[i], 0.0f) << "hop " << h << " value " << i;
        }
        worst_frame = std::max(worst_frame, std::abs(frame[i] - want));
      }
      if (d.fe) {
        // The last bin must be exactly zero for this network in every hop, in both its real and
        // imaginary part.
        EXPECT_EQ(frame[2 * d.bins - 2], 0.0f);
        EXPECT_EQ(frame[2 * d.bins - 1], 0.0f);
      }
    }
    if (expected_probability) {
      EXPECT_TRUE(probability.has_value());
      if (probability)
        worst_probability =
            std::max(worst_probability, std::abs(*probability - expected_probability->values[h]));
    }
  }
  // The frame tolerance is relative to the peak given in the index, while the one for
  // probabilities is absolute.
  EXPECT_LE(worst_frame, rtol * peak) << "largest frame error";
  EXPECT_LE(worst_probability, atol) << "largest probability error";
  // State is read as what is in use at the end, whereas stack and heap need their highest mark
  // because their use rises and falls within a hop.
  Peaks p{arenas.state().used(), arenas.stack().peak(), arenas.heap().peak()};
  EXPECT_LE(p.state, memory.state_bytes);
  EXPECT_LE(p.stack, memory.stack_bytes);
  EXPECT_LE(p.heap, memory.heap_bytes);
  return p;
}

TEST(EnhancementNetworksReference, EveryTinyConfiguration) {
  const json idx = index();
  // Guards against a shortened fixture, which would pass while testing much less of the carried
  // state.
  ASSERT_GE(idx["hops"].get<std::size_t>(), 30u);
  for (const auto& c : idx["configs"]) {
    const std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    const Peaks p = run_config(c, idx["tolerance"], true);
    std::printf("%-30s arena peaks: state %zu, stack %zu, heap %zu bytes\n", name.c_str(), p.state, p.stack,
                p.heap);
    // Configurations with a voiceprint run a second time without it, using a newly loaded model
    // and network so nothing carries over from the first run.
    if (!c["voiceprint"].is_null()) {
      SCOPED_TRACE("without voiceprint");
      (void)run_config(c, idx["tolerance"], false);
    }
  }
}

}  // namespace
