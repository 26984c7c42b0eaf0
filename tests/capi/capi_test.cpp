// The C interface, reached only through zel.h and libzel.so.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zel.h"

namespace {

TEST(ProcessFunctions, Versions) {
  EXPECT_STREQ(zel_get_sdk_version(), "0.25.1");
  EXPECT_EQ(zel_get_sdk_version(), zel_get_sdk_version());  // static, never reallocated
  EXPECT_EQ(zel_get_compatible_model_version(), 7u);
}

}  // namespace
