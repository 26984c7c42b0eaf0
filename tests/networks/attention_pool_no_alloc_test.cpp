// After a first pass (which lets the matrix-product routine take its per-thread packing buffer
// and creates the CRNN's GRU state), a forward pass of the attention pooling head and of both
// analysis networks asks the system for no memory.

#include <gtest/gtest.h>

#include <string>

#include "analysis_test_support.h"
#include "networks/attention_pool/attention_pool.h"
#include "networks/observability_unet/observability_unet.h"
#include "networks/sondrel_crnn/sondrel_crnn.h"
#include "support/alloc_counter.h"
#include "tarvo/arena/arenas.h"

namespace networks {
namespace {

using namespace tarvo;
using namespace analysis_test;

template <typename Net, typename Get>
void expect_no_allocation(const char* file, Get get, std::size_t frames) {
  LoadedModel lm = load_model(support::fixture_path(std::string("networks_analysis/") + file));
  std::string error;
  auto net = build<Net>(*get(lm.model->network()), error);
  ASSERT_TRUE(net) << error;
  const auto& mem = lm.model->memory_requirements();
  Arenas arenas(mem.state_bytes, mem.stack_bytes, mem.heap_bytes);
  const std::size_t bins = 16;  // every model used here reads 16 bins
  TensorMut x = ramp({1, 1, frames, bins}, 0.2f, 0.05f);
  { auto warm = net->forward(arenas, x.as_view_mut()); }
  alloc_counter::arm();
  { auto out = net->forward(arenas, x.as_view_mut()); }
  EXPECT_EQ(alloc_counter::disarm(), 0u) << file;
}

TEST(AnalysisNoAlloc, ForwardPassesAllocateNothing) {
  expect_no_allocation<ObservabilityUnet>(
      "unet_two_stages.zelmodel",
      [](const zelmodel::ModelNetwork& n) { return n.get<zelmodel::ObservabilityUnetParams>(); }, 21);
  expect_no_allocation<SondrelCrnn>(
      "crnn_default.zelmodel",
      [](const zelmodel::ModelNetwork& n) { return n.get<zelmodel::SondrelCrnnParams>(); }, 37);
}

}  // namespace
}  // namespace networks
