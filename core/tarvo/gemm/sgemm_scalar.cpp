// The scalar GEMM member: compiled for the baseline x86-64 instruction set.
#define ZEL_GEMM_LEVEL scalar
#define Eigen EigenScalar
#include "tarvo/gemm/sgemm_kernels.inc"
