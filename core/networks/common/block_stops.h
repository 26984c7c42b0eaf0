#pragma once
// How a network block that is assembled by hand stops on a record it cannot build.
//
// Every block is built once, by its fallible `build`, which refuses a bad record with a reason
// that names the block. The networks call `build` and pass the reason up. Code that assembles a
// block by hand from weights it trusts calls the block's stopping `create` instead: a refusal ends
// the process with one of the fixed texts kept in block_stops.cpp, or, where the refusal has none,
// with its reason.
//
//   GroupedLinear layer = GroupedLinear::create(config, params);  // stops on a refusal

#include <utility>

#include "tarvo/layers/built.h"

namespace networks {

// The fixed text a refusal stops the process with.
enum class BlockStop {
  Reason,                // none: the refusal's own reason
  SubtractOverflow,      // a lookahead past the kernel's causal padding
  DivideByZero,          // no linear groups
  IndexPastEightGroups,  // more linear groups than a layer holds
  ParamsShouldExist,     // an absent group or block slot
  ItemShouldExist,       // an absent RNN-former block slot
  NoSeparableWeights,    // a separable convolution without pointwise weights
  NoNormWeights,         // a normalised convolution without norm weights
  NoOutputWeights,       // a squeezed GRU with an output size but no output weights
  LeakyReLU,             // an activation the convolution block does not run
  Conv2dWeights,         // convolution weights of another shape
  BatchNorm2dWeights,    // normalisation statistics of another shape
  LinearWeights,         // linear weights of another shape
  GruWeights,            // GRU weights of another shape
};

// Notes `why` where the caller asked for it (`stop` may be null) and hands `error` back.
[[nodiscard]] tarvo::BuildError refuse(BlockStop* stop, BlockStop why, tarvo::BuildError error);

// Stops the process with the fixed text of `why`, or with `error`'s reason when it has none.
[[noreturn]] void stop_block(BlockStop why, const tarvo::BuildError& error);

// Runs `build(BlockStop*)` and gives the block it built, or stops as `stop_block` does.
template <typename Build>
[[nodiscard]] auto built_or_stop(Build build) {
  BlockStop why = BlockStop::Reason;
  auto block = build(&why);
  if (!block) stop_block(why, block.error());
  return std::move(block).value();
}

}  // namespace networks
