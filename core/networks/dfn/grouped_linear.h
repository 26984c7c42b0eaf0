#pragma once
// A linear layer split into independent groups over the last axis: input columns
// [g*I/G, (g+1)*I/G) feed group g, whose outputs fill columns [g*O/G, (g+1)*O/G).

#include <array>
#include <cstddef>
#include <optional>

#include "networks/common/layers.h"
#include "tarvo/layers/built.h"

namespace networks {

struct GroupedLinearConfig {
  std::size_t input_size = 0;
  std::size_t output_size = 0;
  std::size_t groups = 1;
};

class GroupedLinear {
 public:
  static constexpr std::size_t kMaxGroups = 8;

  // Builds the group layers, once. Refuses what `forward` would stop on: 0 or more than 8 groups,
  // sizes that do not divide into the groups, absent group slots, weights of other shapes; `name`
  // prefixes the refusal text.
  [[nodiscard]] static tarvo::Built<GroupedLinear> build(const GroupedLinearConfig& config,
                                                         const GroupedLinearParams& params, const char* name);

  // Input [N, I] (any strides) or [A, B, I] (standard layout); output [N, O] or [A, B, O] in the
  // HeapArena, O = groups * (output_size / groups). Consumes the input.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut input) const;

  [[nodiscard]] std::size_t groups() const { return groups_; }

 private:
  std::array<std::optional<tarvo::Linear>, kMaxGroups> layers_;
  std::size_t groups_ = 1;
  std::size_t group_input_ = 0;
  std::size_t group_output_ = 0;
};

}  // namespace networks
