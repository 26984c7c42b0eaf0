/*
 * A refusal travels in two parts: the BuildError with its reason, and an optional BlockStop code
 * that refuse stores on the way out. When a hand-assembled block has to stop, stop_block looks the
 * code up in fixed_text and ends the process with that text, or with the error's own message when
 * the lookup gives null.
 */
#include "networks/common/block_stops.h"

#include "common/stop.h"

namespace networks {
using tarvo::BuildError;

namespace {

// The texts a hand-assembled block stops with. Callers and death tests match them verbatim, so
// they stay exactly as they are, however the reasons behind them are worded.
const char* fixed_text(BlockStop why) {
  switch (why) {
    // Null is the signal for stop_block to use the error's message.
    case BlockStop::Reason:
      return nullptr;
    case BlockStop::SubtractOverflow:
      return "attempt to subtract with overflow";
    case BlockStop::DivideByZero:
      return "attempt to divide by zero";
    case BlockStop::IndexPastEightGroups:
      return "index out of bounds: the len is 8 but the index is 8";
    case BlockStop::ParamsShouldExist:
      return "Params should exist";
    case BlockStop::ItemShouldExist:
      return "Item should exist";
    case BlockStop::NoSeparableWeights:
      return "Conv2dNormAct is configured with a separable layer but no weights were provided";
    case BlockStop::NoNormWeights:
      return "Conv2dNormAct is configured with a norm layer but no weights were provided";
    case BlockStop::NoOutputWeights:
      return "SqueezedGru is configured with an output layer but no weights were provided";
    case BlockStop::LeakyReLU:
      return "LeakyReLU activation is not supported in Conv2dNormAct";
    case BlockStop::Conv2dWeights:
      return "Conv2d weights were not checked";
    case BlockStop::BatchNorm2dWeights:
      return "BatchNorm2d parameters were not checked";
    case BlockStop::LinearWeights:
      return "Linear weights were not checked";
    case BlockStop::GruWeights:
      return "GRU weights were not checked";
  }
  // Reached only by a value outside the enumerators, which is then treated like Reason.
  return nullptr;
}

}  // namespace

// Lets a build function record the code and return the error in one statement; a caller that only
// wants the error passes null.
BuildError refuse(BlockStop* stop, BlockStop why, BuildError error) {
  if (stop != nullptr) *stop = why;
  return error;
}

void stop_block(BlockStop why, const BuildError& error) {
  const char* text = fixed_text(why);
  // The c_str pointer belongs to error, which stays alive because this call does not return.
  common::stop(text != nullptr ? text : error.message.c_str());
}

}  // namespace networks
