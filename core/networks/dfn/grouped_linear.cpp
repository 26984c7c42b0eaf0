/*
 * Splits one linear layer into equal, independent column groups. build checks the configuration
 * and weights and fills one slot per group; forward then walks the same slots, feeding each a
 * column slice of the input and letting it write straight into the matching slice of one shared
 * output. No group reads another's columns, so their order does not affect the result.
 */
#include "networks/dfn/grouped_linear.h"

#include <cstdio>

#include "common/stop.h"
#include "networks/common/weight_checks.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::build_error;
using tarvo::Built;
using tarvo::Range;
using tarvo::TensorMut;

Built<GroupedLinear> GroupedLinear::build(const GroupedLinearConfig& c, const GroupedLinearParams& params,
                                          const char* name) {
  if (c.groups == 0 || c.groups > kMaxGroups) {
    return build_error("%s: %zu linear groups (1 to %zu are supported)", name, c.groups, kMaxGroups);
  }
  // A group count of 0 was refused above, so these remainders cannot divide by zero. With sizes 6
  // -> 4 and 2 groups, each group maps 3 columns to 2.
  if (c.input_size == 0 || c.output_size == 0 || c.input_size % c.groups != 0 ||
      c.output_size % c.groups != 0) {
    return build_error("%s: sizes %zu -> %zu do not divide into %zu groups", name, c.input_size,
                       c.output_size, c.groups);
  }
  GroupedLinear layer;
  layer.groups_ = c.groups;
  layer.group_input_ = c.input_size / c.groups;
  layer.group_output_ = c.output_size / c.groups;
  for (std::size_t g = 0; g < c.groups; ++g) {
    const auto& slot = params.group_layers[g];
    if (!slot) return build_error("%s: group %zu has no weights", name, g);
    auto linear = build_linear(*slot, layer.group_input_, layer.group_output_, name);
    if (!linear) return linear.error();
    layer.layers_[g] = std::move(linear).value();
  }
  return layer;
}

TensorMut GroupedLinear::forward(Arenas& arenas, TensorMut input) const {
  const std::size_t rank = input.rank();
  if (rank != 2 && rank != 3) {
    char message[64];
    std::snprintf(message, sizeof message, "%zu-dimensional inputs are not supported", rank);
    common::stop(message);
  }
  const std::size_t width = groups_ * group_output_;
  // A rank-3 input is read as A*B dense rows; the output is allocated with the input's leading
  // dimensions and written through a matrix view of itself.
  const std::size_t rows = rank == 3 ? input.dim(0) * input.dim(1) : input.dim(0);
  TensorMut x = rank == 3 ? input.view_as_mut({rows, input.dim(2)}) : input.as_view_mut();
  // The memory starts uninitialised; the groups' slices tile the full width, so no column is left
  // unset.
  TensorMut out = rank == 3 ? TensorMut::heap_uninit(arenas, {input.dim(0), input.dim(1), width})
                            : TensorMut::heap_uninit(arenas, {rows, width});
  TensorMut out_rows = rank == 3 ? out.view_as_mut({rows, width}) : out.as_view_mut();
  for (std::size_t g = 0; g < groups_; ++g) {
    if (g >= kMaxGroups) common::stop("index out of bounds: the len is 8 but the index is 8");
    if (!layers_[g]) common::stop("Layer should exist");
    const auto gi = static_cast<std::int64_t>(group_input_), go = static_cast<std::int64_t>(group_output_);
    const auto gg = static_cast<std::int64_t>(g);
    // With 3 inputs and 2 outputs per group, group 1 reads columns 3 to 5 and writes columns 2 and
    // 3.
    TensorMut columns = x.view_mut({Range::all(), Range{gg * gi, (gg + 1) * gi}});
    TensorMut target = out_rows.view_mut({Range::all(), Range{gg * go, (gg + 1) * go}});
    layers_[g]->forward_into(std::move(columns), target);
  }
  // The views go first, because they refer to the storage of out and input.
  out_rows = TensorMut();
  x = TensorMut();
  input = TensorMut();
  return out;
}

}  // namespace networks
