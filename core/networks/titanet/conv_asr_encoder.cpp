/*
 * Chains the first num_blocks_ Jasper blocks, each consuming the output of the one before; the
 * count is checked before a slot is read.
 */
#include "common/stop.h"
#include "networks/titanet/titanet.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::TensorMut;

TensorMut ConvAsrEncoder::forward(Arenas& arenas, TensorMut x) const {
  if (num_blocks_ > kBlocks) common::stop("Block should exist");
  for (std::size_t i = 0; i < num_blocks_; ++i) {
    if (!blocks_[i]) common::stop("Block should exist");
    x = blocks_[i]->forward(arenas, std::move(x));
  }
  return x;
}

}  // namespace networks
