// The GRU layer against the float64 NumPy reference of tests/tarvo/gen_gru.py (one to four
// layers, rank-2, time-major and batch-first input, both, one or no bias vectors, weights stored
// in either element order) at every SIMD level; streaming in single frames equal to one call;
// reset reproducing the first run; construction refusals.

#include "tarvo/layers/gru.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/npy.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/level_support.h"

namespace {

using tarvo::Shape;
using tarvo::Tensor;
using tarvo::TensorMut;

// The name is relative to the tarvo_gru fixture directory and comes without its extension, so
// "case0_x" loads tarvo_gru/case0_x.npy.
support::NpyArray npy(const std::string& name) {
  return support::load_npy(support::fixture_path("tarvo_gru/" + name + ".npy"));
}

// One fixture case with its weights kept alive as float buffers.
struct Case {
  // T is the number of time steps, B the batch size, F the input size and H the hidden size. All
  // are read from the case's meta array and drive every shape below, so they must agree with the
  // arrays stored beside it.
  std::size_t T, B, F, H, layers;
  bool batch_first;
  // A value of 1 passes both bias vectors, 0 passes none, and a larger value passes only b_ih. The
  // layer's bias flag is set for 1 alone, so a lone b_ih goes in with the flag off.
  int bias_mode;
  std::size_t rank;
  bool transposed_weights;
  std::vector<float> x;
  std::vector<std::size_t> x_dims;
  // One entry per layer. matrix() and vec() build their tensors from pointers into these buffers,
  // which is why the floats live in the case and not in temporaries inside make().
  std::vector<std::vector<float>> w_ih, w_hh, b_ih, b_hh;
  std::vector<double> out, state;

  explicit Case(int c) {
    const std::string p = "case" + std::to_string(c) + "_";
    const auto meta = npy(p + "meta").values;
    // The meta values are positional: the index of each read here has to follow the order in which
    // the fixture was written.
    T = static_cast<std::size_t>(meta[0]);
    B = static_cast<std::size_t>(meta[1]);
    F = static_cast<std::size_t>(meta[2]);
    H = static_cast<std::size_t>(meta[3]);
    layers = static_cast<std::size_t>(meta[4]);
    batch_first = meta[5] != 0;
    bias_mode = static_cast<int>(meta[6]);
    rank = static_cast<std::size_t>(meta[7]);
    // This must be set before the weight loop below, because stored() reads it to decide the
    // element order.
    transposed_weights = meta[8] != 0;
    const auto xa = npy(p + "x");
    x = xa.as_f32();
    // The file's own shape is kept, so a rank-2 case stays rank 2 and input() only has to replace
    // the time extent.
    x_dims = xa.shape;
    for (std::size_t l = 0; l < layers; ++l) {
      w_ih.push_back(stored(npy(p + "w_ih" + std::to_string(l))));
      w_hh.push_back(stored(npy(p + "w_hh" + std::to_string(l))));
      b_ih.push_back(npy(p + "b_ih" + std::to_string(l)).as_f32());
      b_hh.push_back(npy(p + "b_hh" + std::to_string(l)).as_f32());
    }
    out = npy(p + "out").values;
    state = npy(p + "state").values;
  }

  // [K, 3H] row-major, or its transpose [3H, K] when the case stores weights the other way.
  std::vector<float> stored(const support::NpyArray& a) const {
    std::vector<float> v = a.as_f32();
    if (!transposed_weights) return v;
    const std::size_t rows = a.shape[0], cols = a.shape[1];
    std::vector<float> t(v.size());
    // Element (r, c) moves from v[r * cols + c] to t[c * rows + r]. In a 2 x 3 matrix, element (1,
    // 0) goes from index 3 to index 1.
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) t[c * rows + r] = v[r * cols + c];
    return t;
  }

  // The last two strides step over rows and columns. For 3 x 6 they are 6 and 1 as stored in the
  // file, or 1 and 3 after the transpose in stored(). Both describe the same logical matrix, so
  // the expected output does not depend on the storage order.
  Tensor matrix(const std::vector<float>& v, std::size_t rows, std::size_t cols) const {
    const Shape strides = transposed_weights ? Shape{{rows * cols, rows * cols, 1, rows}}
                                             : Shape{{rows * cols, rows * cols, cols, 1}};
    return Tensor::from_raw_parts(v.data(), v.size(), 2, Shape{{1, 1, rows, cols}}, strides);
  }
  Tensor vec(const std::vector<float>& v) const {
    return Tensor::from_raw_parts(v.data(), v.size(), 1, Shape{{1, 1, 1, v.size()}},
                                  Shape{{v.size(), v.size(), v.size(), 1}});
  }

  tarvo::Gru make() const {
    tarvo::GruParams params;
    params.num_layers = layers;
    for (std::size_t l = 0; l < layers; ++l) {
      // Only the first layer sees the input features; each later one takes the H outputs of the
      // layer before it, so its w_ih has H rows.
      const std::size_t k = l == 0 ? F : H;
      params.layers[l] =
          tarvo::GruLayerParams{matrix(w_ih[l], k, 3 * H), matrix(w_hh[l], H, 3 * H),
                                bias_mode >= 1 ? std::optional<Tensor>(vec(b_ih[l])) : std::nullopt,
                                bias_mode == 1 ? std::optional<Tensor>(vec(b_hh[l])) : std::nullopt};
    }
    auto gru = tarvo::Gru::create({F, H, layers, batch_first, bias_mode == 1}, params);
    EXPECT_TRUE(gru) << gru.error().message;
    return std::move(*gru);
  }

  // The input's time steps [t0, t1) as a new StackArena temporary.
  TensorMut input(tarvo::Arenas& arenas, std::size_t t0, std::size_t t1) const {
    std::vector<std::size_t> dims(x_dims);
    // Time is the second dimension only for rank-3 batch-first input. A rank-2 case has no batch
    // dimension, so its time stays at index 0 whatever batch_first says.
    const std::size_t time_dim = rank == 3 && batch_first ? 1 : 0;
    dims[time_dim] = t1 - t0;
    TensorMut in = TensorMut::temporary_uninit(arenas, dims);
    std::size_t k = 0;
    // Batch-first data holds B separate runs of T steps with F floats per step; otherwise there is
    // one run whose step is the whole B * F block, or F for rank 2. With B = 2, T = 5, F = 3
    // batch-first, step 1 of sequence 1 starts at x[(1 * 5 + 1) * 3] = x[18]. When t0 equals t1
    // nothing is copied and the time extent is 0.
    const std::size_t outer = time_dim == 1 ? B : 1;
    const std::size_t inner = rank == 3 && !batch_first ? B * F : F;
    for (std::size_t o = 0; o < outer; ++o)
      for (std::size_t t = t0; t < t1; ++t)
        for (std::size_t i = 0; i < inner; ++i) in.data()[k++] = x[(o * T + t) * inner + i];
    return in;
  }
};

// Cases are loaded by number, 0 to kCases - 1, so raising this needs matching fixture files.
constexpr int kCases = 7;

TEST(Gru, MatchesReferenceAtEveryLevel) {
  tarvo_test::print_levels_once();
  for (auto level : tarvo_test::available_levels()) {
    tarvo_test::ForcedLevel forced(level);
    for (int c = 0; c < kCases; ++c) {
      const Case cs(c);
      const tarvo::Gru gru = cs.make();
      tarvo::Arenas arenas(1 << 14, 1 << 17, 1 << 16);
      auto [out, state] = gru.forward(arenas, cs.input(arenas, 0, cs.T), std::nullopt);
      const std::string where = std::string(tarvo::simd::level_name(level)) + " case " + std::to_string(c);
      // The output keeps the input's rank and layout; only the last extent changes, from F to H.
      std::vector<std::size_t> expect_dims = cs.x_dims;
      expect_dims.back() = cs.H;
      ASSERT_EQ(std::vector<std::size_t>(out.dims().begin(), out.dims().end()), expect_dims) << where;
      ASSERT_EQ(out.numel(), cs.out.size()) << where;
      for (std::size_t i = 0; i < cs.out.size(); ++i)
        ASSERT_NEAR(out.data()[i], cs.out[i], 2e-5) << where << " out " << i;
      ASSERT_EQ(state.numel(), cs.state.size()) << where;
      for (std::size_t i = 0; i < cs.state.size(); ++i)
        ASSERT_NEAR(state.data()[i], cs.state[i], 2e-5) << where << " state " << i;
      // out and state are still alive here, so neither may occupy a stack slot, and the input
      // temporary must already have been released.
      EXPECT_EQ(arenas.stack().slot_count(), 0u) << where;
    }
  }
}

// Frame by frame equals one call over the sequence, bit for bit; resetting the state and
// running again reproduces the first run.
TEST(Gru, StreamingAndReset) {
  for (auto level : tarvo_test::available_levels()) {
    tarvo_test::ForcedLevel forced(level);
    for (int c = 0; c < kCases; ++c) {
      const Case cs(c);
      // The test compares two single-frame calls with one call of two steps, so a shorter case has
      // nothing to stream.
      if (cs.T < 2) continue;
      const tarvo::Gru gru = cs.make();
      tarvo::Arenas arenas(1 << 14, 1 << 17, 1 << 16);
      const std::string where = std::string(tarvo::simd::level_name(level)) + " case " + std::to_string(c);

      auto [whole, whole_state] = gru.forward(arenas, cs.input(arenas, 0, 2), std::nullopt);
      // Copies are needed because the state memory is zeroed and handed back to the layer just
      // below.
      const std::vector<float> whole_out(whole.data(), whole.data() + whole.numel());
      const std::vector<float> whole_st(whole_state.data(), whole_state.data() + whole_state.numel());

      tarvo::Gru::reset_state(whole_state);
      std::optional<TensorMut> state = std::move(whole_state);  // reuse the zeroed state memory
      auto [first, s1] = gru.forward(arenas, cs.input(arenas, 0, 1), std::move(state));
      // The state returned by the first frame feeds the second. Passing std::nullopt here would
      // restart from zeros and lose the history.
      auto [second, s2] = gru.forward(arenas, cs.input(arenas, 1, 2), std::move(s1));
      // Output step t of the streamed calls against step t of the single call.
      const std::size_t per_step = cs.B * cs.H;
      for (std::size_t t = 0; t < 2; ++t) {
        const TensorMut& part = t == 0 ? first : second;
        for (std::size_t b = 0; b < cs.B; ++b)
          for (std::size_t j = 0; j < cs.H; ++j) {
            // Batch-first outputs are [B, T, H]; the others [T, (B,) H].
            const std::size_t whole_index =
                cs.batch_first ? (b * 2 + t) * cs.H + j : t * per_step + b * cs.H + j;
            // A single-frame output has the same layout in both orders, so b * H + j always finds
            // its element. In the two-step output the position differs: with B = 2, H = 3, step 0
            // of sequence 1 starts at 6 batch-first but at 3 time-major.
            ASSERT_EQ(part.data()[b * cs.H + j], whole_out[whole_index]) << where << " t=" << t;
          }
      }
      ASSERT_EQ(0, std::memcmp(s2.data(), whole_st.data(), whole_st.size() * sizeof(float))) << where;

      // Reset, then the very first run again.
      tarvo::Gru::reset_state(s2);
      // Starting from a reset state must match the earlier start from std::nullopt, where the
      // layer made the state itself.
      auto [again, s3] = gru.forward(arenas, cs.input(arenas, 0, 2), std::move(s2));
      ASSERT_EQ(0, std::memcmp(again.data(), whole_out.data(), whole_out.size() * sizeof(float))) << where;
      // After four forward calls on the same arenas, state use must still fit in 1 << 14, the
      // first size given to Arenas.
      EXPECT_EQ(arenas.state().used() <= (1u << 14), true);
    }
  }
}

// T = 0: an empty output; the state is created (zeroed) and stays unchanged.
TEST(Gru, EmptySequenceCreatesTheState) {
  const Case cs(1);  // two layers
  const tarvo::Gru gru = cs.make();
  tarvo::Arenas arenas(1 << 14, 1 << 17, 1 << 16);
  auto [out, state] = gru.forward(arenas, cs.input(arenas, 0, 0), std::nullopt);
  EXPECT_EQ(out.numel(), 0u);
  ASSERT_EQ(state.numel(), cs.layers * cs.H);
  for (std::size_t i = 0; i < state.numel(); ++i) EXPECT_EQ(state.data()[i], 0.0f);
}

TEST(Gru, CreateRefusesInconsistentParameters) {
  // With these sizes w_ih holds 18 floats, w_hh 12 and a bias 6, so vec(6) below is a full bias
  // and vec(5) is one short.
  const std::size_t F = 3, H = 2;
  std::vector<float> wih(F * 3 * H), whh(H * 3 * H), b(3 * H);
  // The length is passed apart from the shape so that a case can declare fewer elements than r *
  // c.
  auto mat = [](const std::vector<float>& v, std::size_t r, std::size_t c, std::size_t len) {
    return Tensor::from_raw_parts(v.data(), len, 2, Shape{{1, 1, r, c}}, Shape{{r * c, r * c, c, 1}});
  };
  auto vec = [&](std::size_t len) {
    return std::optional<Tensor>(
        Tensor::from_raw_parts(b.data(), len, 1, Shape{{1, 1, 1, len}}, Shape{{len, len, len, 1}}));
  };
  auto layer = [&](std::optional<Tensor> bih, std::optional<Tensor> bhh) {
    return tarvo::GruLayerParams{mat(wih, F, 3 * H, wih.size()), mat(whh, H, 3 * H, whh.size()),
                                 std::move(bih), std::move(bhh)};
  };
  struct Refusal {
    const char* name;
    tarvo::GruConfig config;
    // A function, so each case builds its parameters just before create() is called; the tensors
    // point into the local vectors above, which outlive the loop.
    std::function<tarvo::GruParams()> params;
    const char* error;  // nullptr: accepted
  };
  auto one = [&](std::optional<Tensor> bih, std::optional<Tensor> bhh) {
    tarvo::GruParams p;
    p.layers[0] = layer(std::move(bih), std::move(bhh));
    return p;
  };
  // The expected texts also pin which check wins. The zero hidden size comes with weights made for
  // H = 2, which do not match either, yet the hidden-size message must be the one reported.
  const Refusal cases[] = {
      {"consistent", {F, H, 1, false, true}, [&] { return one(vec(6), vec(6)); }, nullptr},
      {"only b_ih without the bias flag",
       {F, H, 1, false, false},
       [&] { return one(vec(6), std::nullopt); },
       nullptr},
      {"missing layer",
       {F, H, 2, false, false},
       [&] { return one(std::nullopt, std::nullopt); },
       "GruParams missing layer parameters"},
      {"no b_ih",
       {F, H, 1, false, true},
       [&] { return one(std::nullopt, vec(6)); },
       "GRU layer was configured with bias but no input-hidden bias was provided"},
      {"no b_hh",
       {F, H, 1, false, true},
       [&] { return one(vec(6), std::nullopt); },
       "GRU layer was configured with bias but no hidden-hidden bias was provided"},
      {"zero layers",
       {F, H, 0, false, false},
       [&] { return one(std::nullopt, std::nullopt); },
       "GRU layer count must be 1 to 4"},
      {"five layers",
       {H, H, 5, false, false},
       [&] {
         tarvo::GruParams p;
         // Every slot is filled, and the input size is H so that whh fits as both matrices. This
         // leaves the layer count as the only thing to refuse.
         for (auto& l : p.layers)
           l = tarvo::GruLayerParams{mat(whh, H, 3 * H, whh.size()), mat(whh, H, 3 * H, whh.size()),
                                     std::nullopt, std::nullopt};
         return p;
       },
       "GRU layer count must be 1 to 4"},
      {"hidden size 0",
       {F, 0, 1, false, false},
       [&] { return one(std::nullopt, std::nullopt); },
       "GRU hidden size must not be zero"},
      {"input size differs from w_ih",
       {F + 1, H, 1, false, false},
       [&] { return one(std::nullopt, std::nullopt); },
       "GRU weights do not match the configuration"},
      {"w_ih shorter than its shape",
       {F, H, 1, false, false},
       [&] {
         tarvo::GruParams p;
         // The shape 3 x 6 reaches index 2 * 6 + 5 = 17, but a declared length of 17 ends at index
         // 16.
         p.layers[0] = tarvo::GruLayerParams{mat(wih, F, 3 * H, wih.size() - 1),
                                             mat(whh, H, 3 * H, whh.size()), std::nullopt, std::nullopt};
         return p;
       },
       "GRU weights do not match the configuration"},
      {"bias shorter than 3H",
       {F, H, 1, false, true},
       [&] { return one(vec(5), vec(6)); },
       "GRU weights do not match the configuration"},
  };
  for (const Refusal& r : cases) {
    const auto gru = tarvo::Gru::create(r.config, r.params());
    if (r.error == nullptr) {
      EXPECT_TRUE(gru) << r.name << ": " << gru.error().message;
    } else {
      EXPECT_FALSE(gru) << r.name;
      // The whole message is compared, so rewording an error in the layer means updating the
      // table.
      EXPECT_EQ(gru.error().message, r.error) << r.name;
    }
  }
}

}  // namespace
