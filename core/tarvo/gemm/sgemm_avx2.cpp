// The GEMM member compiled for this file's instruction set.
#define ZEL_GEMM_LEVEL avx2
#define Eigen EigenAvx2
#include "tarvo/gemm/sgemm_kernels.inc"
