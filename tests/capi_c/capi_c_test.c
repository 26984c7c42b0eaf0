/* Proves that zel.h is plain C: this file is compiled as C11 with pedantic warnings as errors
 * and calls the library through the header alone. */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zel.h"

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* The record layouts other languages rely on. */
_Static_assert(sizeof(ZelErrorCode) == 4, "ZelErrorCode is a u32");
_Static_assert(sizeof(ZelAnalysisResult) == 7 * sizeof(float), "seven packed f32 scores");
_Static_assert(offsetof(ZelAnalysisResult, packet_loss) == 6 * sizeof(float), "field order");
_Static_assert(offsetof(ZelOtelConfig, enable) == 0, "enable first");
_Static_assert(offsetof(ZelOtelConfig, session_id) == sizeof(void *), "natural alignment");
_Static_assert(offsetof(ZelOtelConfig, export_interval_ms) == 2 * sizeof(void *), "last field");
_Static_assert(sizeof(bool) == 1, "booleans cross as one byte");
_Static_assert(ZelErrorCode_ModelTypeUnsupported == 105, "status values");

int main(void) {
  CHECK(strcmp(zel_get_sdk_version(), "0.25.1") == 0);
  CHECK(zel_get_compatible_model_version() == 7u);
  zel_set_sdk_wrapper_id(0u);

  /* MODEL_CHECKS */

  if (failures == 0) printf("capi_c_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
