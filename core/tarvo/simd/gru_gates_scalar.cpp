// The scalar form of the GRU gate kernel: every multiply and add rounded on its own. Each unit is
// computed independently of its neighbours, so one unit at a time gives the values of any lane
// grouping.
#include "tarvo/simd/gru_gates_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_GRU_LEVEL scalar

namespace tarvo::gru_kernels::scalar {
namespace {
using Ops = simd_lanes::Scalar<std::ptrdiff_t>;
}  // namespace
}  // namespace tarvo::gru_kernels::scalar

#include "tarvo/simd/gru_gates_kernels.inc"
