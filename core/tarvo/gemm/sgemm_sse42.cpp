// The GEMM member compiled for this file's instruction set.
#define ZEL_GEMM_LEVEL sse42
#define Eigen EigenSse42
#include "tarvo/gemm/sgemm_kernels.inc"
