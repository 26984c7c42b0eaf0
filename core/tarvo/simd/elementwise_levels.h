#pragma once
// The per-level members of the element-wise passes (see elementwise_kernels.inc and
// tarvo/simd/elementwise.h).

#include "tarvo/simd/elementwise.h"

namespace tarvo::elementwise_kernels {

namespace scalar {
extern const elementwise::Kernels kKernels;
}
namespace avx2 {
extern const elementwise::Kernels kKernels;
}

}  // namespace tarvo::elementwise_kernels
