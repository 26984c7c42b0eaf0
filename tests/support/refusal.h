#pragma once
// The reason a result refused, or nothing when it succeeded: lets a table of cases hold the
// expected outcome of an action in one column and compare it with ==.
//
//   EXPECT_EQ(support::refusal(adapter.prepare(0, 480, false, AdapterOutput::Blocks)),
//   AdapterError::BlockSizeZero); EXPECT_EQ(support::refusal(processor->process(block)), std::nullopt);

#include <optional>

#include "common/result.h"

namespace support {

template <typename T, typename E>
[[nodiscard]] std::optional<E> refusal(const common::Result<T, E>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace support
