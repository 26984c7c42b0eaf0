/*
 * Squeezes a [1, C, 1, F_s] frame to D sub-bands of width R, runs it through the recurrent blocks,
 * expands it back and adds the input. The build functions check and create the layers first and
 * return the first defect they meet. Each block owns its recurrent state, which forward hands to
 * the GRU and takes back, so frames must arrive in stream order and reset must come between
 * unrelated streams. Linear layers work on the last axis and the convolutions on axis 1, hence the
 * permutes between them.
 */
#include "networks/fast_enhancer/rnn_former.h"

#include <algorithm>

#include "common/stop.h"
#include "networks/common/weight_checks.h"
#include "networks/dfn/squeezed_gru.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::build_error;
using tarvo::Built;
using tarvo::Gru;
using tarvo::Linear;
using tarvo::Tensor;
using tarvo::TensorMut;

namespace {

// The layers consume the tensor they are given, so a residual has to be copied out before its
// source is moved on.
TensorMut temporary_copy(Arenas& arenas, const Tensor& t) {
  TensorMut copy = TensorMut::temporary_uninit(arenas, t.dims());
  copy.copy_from_tensor(t);
  return copy;
}

}  // namespace

Built<RnnFormerBlock> RnnFormerBlock::build(const RnnFormerBlockParams& p, const RnnFormerSizes& s) {
  RnnFormerBlock b;
  auto gru = build_gru(p.gru, s.width, s.width, 1, false, "rnn-former block gru");
  if (!gru) return gru.error();
  b.gru_ = std::move(gru).value();
  // The two MLP layers run D -> H -> D because forward swaps the axes around them; gru_out and
  // output keep R. Input and output sizes must match across each residual, or the add would meet
  // different shapes. The layer pointers refer to the local b and are used only before it is
  // returned.
  const struct {
    const LinearParams* params;
    std::size_t in, out;
    const char* name;
    std::optional<Linear>* layer;
  } linears[] = {{&p.gru_out, s.width, s.width, "rnn-former block gru_out", &b.gru_out_},
                 {&p.mlp_in, s.subbands, s.freq_hidden, "rnn-former block mlp_in", &b.mlp_in_},
                 {&p.mlp_out, s.freq_hidden, s.subbands, "rnn-former block mlp_out", &b.mlp_out_},
                 {&p.output, s.width, s.width, "rnn-former block output", &b.output_}};
  for (const auto& l : linears) {
    auto layer = build_linear(*l.params, l.in, l.out, l.name);
    if (!layer) return layer.error();
    *l.layer = std::move(layer).value();
  }
  return b;
}

TensorMut RnnFormerBlock::forward(Arenas& arenas, TensorMut x) {
  if (x.rank() != 4) common::stop("Unexpected shape");
  const std::size_t t = x.dim(0), b = x.dim(1), d = x.dim(2), r = x.dim(3);
  TensorMut residual1 = temporary_copy(arenas, x);
  // Time-major GRU: each of the B*D sub-band rows is a batch row; time runs across calls.
  TensorMut g = TensorMut::temporary_uninit(arenas, {t, b * d, r});
  // Same elements, with B and D folded into one batch axis: T = 1, B = 1, D = 24 becomes [1, 24,
  // R].
  g.copy_from_tensor(x);
  x = TensorMut();
  // The exchange empties state_ while the GRU owns the state; the first call passes none. The
  // state holds one row per sub-band row, so B * D must stay the same from call to call.
  auto [gru_output, state] = gru_->forward(arenas, std::move(g), std::exchange(state_, std::nullopt));
  state_ = std::move(state);
  // Unfolds the batch axis to [T, B, D, width] again, the layout residual1 has.
  gru_output.reshape_infer(static_cast<std::int64_t>(t), static_cast<std::int64_t>(b),
                           static_cast<std::int64_t>(d), -1);
  TensorMut h = gru_out_->forward(arenas, std::move(gru_output));
  h.add(residual1);
  residual1 = TensorMut();
  // Taken after the first add, so the second residual path already contains the GRU's
  // contribution.
  TensorMut residual2 = temporary_copy(arenas, h);
  // Frequency MLP over the D sub-bands of each unit.
  TensorMut by_freq = TensorMut::permute_copy(h, arenas, {0, 1, 3, 2});
  h = TensorMut();
  TensorMut m = mlp_in_->forward(arenas, std::move(by_freq));
  m.relu();
  m = mlp_out_->forward(arenas, std::move(m));
  // Puts R back on the last axis, which both the output layer and residual2 expect.
  TensorMut back = TensorMut::permute_copy(m, arenas, {0, 1, 3, 2});
  m = TensorMut();
  TensorMut out = output_->forward(arenas, std::move(back));
  out.add(residual2);
  residual2 = TensorMut();
  return out;
}

// Before the first forward there is no state, and the next GRU call then starts without one;
// afterwards the tensor is kept and only its contents are reset.
void RnnFormerBlock::reset_state() {
  if (state_) Gru::reset_state(*state_);
}

// A 1x1 kernel mixes channels within one sub-band and leaves the sub-band axis alone; there is no
// activation.
Conv2dNormActConfig RnnFormer::projection(std::size_t in, std::size_t out) {
  Conv2dNormActConfig k;
  k.kernel = {1, 1};
  k.in_channels = in;
  k.out_channels = out;
  k.activation = std::nullopt;
  return k;
}

Built<RnnFormer> RnnFormer::build(const RnnFormerParams& p, const RnnFormerSizes& s) {
  RnnFormer f;
  const struct {
    const Conv2dNormActParams* params;
    Conv2dNormActConfig config;
    const char* name;
    Conv2dNormAct* block;
  } projections[] = {
      {&p.channel_in, projection(s.channels, s.width), "rnn-former channel_in", &f.channel_in_},
      {&p.channel_out, projection(s.width, s.channels), "rnn-former channel_out", &f.channel_out_}};
  for (const auto& c : projections) {
    // {1, D} is the height and width the channel convolutions get in forward, so a size defect is
    // reported before the weights are used.
    if (auto size = Conv2dNormAct::output_size(c.config, {1, s.subbands}, c.name); !size) return size.error();
    auto block = Conv2dNormAct::build(c.config, *c.params, c.name);
    if (!block) return block.error();
    *c.block = std::move(block).value();
  }
  auto freq_in = build_linear(p.freq_in, s.freq, s.subbands, "rnn-former freq_in");
  if (!freq_in) return freq_in.error();
  f.freq_in_ = std::move(freq_in).value();
  auto freq_out = build_linear(p.freq_out, s.subbands, s.freq, "rnn-former freq_out");
  if (!freq_out) return freq_out.error();
  f.freq_out_ = std::move(freq_out).value();
  f.block_count_ = s.blocks;
  // block_count_ holds s.blocks as given, so this loop and those in forward and reset clamp it to
  // the array's capacity.
  for (std::size_t i = 0; i < std::min(s.blocks, kMaxBlocks); ++i) {
    if (!p.blocks[i]) {
      return build_error("rnn-former block %zu: Item should exist", i);
    }
    auto block = RnnFormerBlock::build(*p.blocks[i], s);
    if (!block) return block.error();
    f.blocks_[i] = std::move(block).value();
  }
  return f;
}

TensorMut RnnFormer::forward(Arenas& arenas, TensorMut x) {
  TensorMut residual = temporary_copy(arenas, x);
  // Frequency projection over the last axis: [1, C, 1, F_s] -> [1, 1, C, F_s] -> [1, 1, C, D] -> [1, C, 1,
  // D].
  TensorMut y = TensorMut::permute_copy(x, arenas, {0, 2, 1, 3});
  x = TensorMut();
  y = freq_in_->forward(arenas, std::move(y));
  // Back to [1, C, 1, D], since channel_in_ reads its channels from axis 1.
  TensorMut z = TensorMut::permute_copy(y, arenas, {0, 2, 1, 3});
  y = TensorMut();
  z = channel_in_.forward(arenas, std::move(z));
  // [1, R, 1, D] -> [T = 1, B = 1, D, R].
  TensorMut blocks_in = TensorMut::permute_copy(z, arenas, {2, 0, 3, 1});
  z = TensorMut();
  TensorMut h = std::move(blocks_in);
  for (std::size_t i = 0; i < std::min(block_count_, kMaxBlocks); ++i) {
    if (!blocks_[i]) common::stop("called `Option::unwrap()` on a `None` value");
    h = blocks_[i]->forward(arenas, std::move(h));
  }
  // Inverse of the permute before the blocks: [1, 1, D, R] becomes [1, R, 1, D].
  TensorMut w = TensorMut::permute_copy(h, arenas, {1, 3, 0, 2});
  h = TensorMut();
  w = channel_out_.forward(arenas, std::move(w));
  TensorMut v = TensorMut::permute_copy(w, arenas, {0, 2, 1, 3});
  w = TensorMut();
  v = freq_out_->forward(arenas, std::move(v));
  // [1, 1, C, F_s] returns to the input's layout [1, C, 1, F_s], so the residual adds element by
  // element.
  TensorMut out = TensorMut::permute_copy_into_output(v, arenas, {0, 2, 1, 3});
  v = TensorMut();
  out.add(residual);
  residual = TensorMut();
  return out;
}

void RnnFormer::reset() {
  for (std::size_t i = 0; i < std::min(block_count_, kMaxBlocks); ++i) {
    if (!blocks_[i]) common::stop("called `Option::unwrap()` on a `None` value");
    blocks_[i]->reset_state();
  }
}

}  // namespace networks
