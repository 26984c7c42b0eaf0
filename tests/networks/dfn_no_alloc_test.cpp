// After the first pass (which creates the recurrent states in the StateArena) the enhancement
// networks allocate nothing: every intermediate comes from the arenas.
#include <gtest/gtest.h>

#include <vector>

#include "dfn_test_support.h"
#include "networks/dfn/deep_filter_net.h"
#include "networks/fast_enhancer/fast_enhancer.h"
#include "support/alloc_counter.h"
#include "tarvo/arena/arenas.h"

namespace {

using namespace tarvo;
using namespace networks;

// Wraps the caller's vector without copying, as dense [1, 2, bins, frames]. The vector must hold 2
// * bins * frames values and outlive the view.
TensorMut window(std::vector<float>& v, std::size_t bins, std::size_t frames) {
  return TensorMut::from_raw_parts(v.data(), v.size(), 4, {1, 2, bins, frames},
                                   {2 * bins * frames, bins * frames, frames, 1});
}

TEST(EnhancementNetworksNoAlloc, ForwardAndResetAllocateNothing) {
  dfn_test::DfnShape ds;
  ds.vad = true;
  ds.film = true;
  ds.separable = true;
  auto dr = dfn_test::deep_filter_net(ds);
  auto dfn = DeepFilterNet::create(dr.config, dr.params);
  ASSERT_TRUE(dfn);
  auto fr = dfn_test::fast_enhancer(dfn_test::FeShape{});
  auto fe = FastEnhancer::create(fr.params);
  ASSERT_TRUE(fe);
  Arenas a1(1 << 14, 1 << 18, 1 << 18), a2(1 << 14, 1 << 18, 1 << 18);
  const std::size_t db = ds.fft / 2 + 1, fb = 17;
  std::vector<float> dh(2 * db * ds.order, 0.01f), fh(2 * fb * 3, 0.02f), vp(6, 0.3f);
  // Builds a new view for each call because forward takes the tensor over; the six values stay in
  // vp.
  auto voiceprint = [&] {
    return TensorMut::from_raw_parts(vp.data(), vp.size(), 2, {1, 1, 1, 6}, {6, 6, 6, 1});
  };
  (void)dfn.value()->forward(a1, window(dh, db, ds.order), voiceprint());
  (void)fe.value()->forward(a2, window(fh, fb, 3));
  // Counting starts only after both networks have run once, since that first pass sets up their
  // recurrent states.
  alloc_counter::arm();
  // Building the input views also falls inside the counted section, so the wrappers must be free
  // of allocations too.
  for (int hop = 0; hop < 3; ++hop) {
    auto out = dfn.value()->forward(a1, window(dh, db, ds.order), voiceprint());
    TensorMut frame = fe.value()->forward(a2, window(fh, fb, 3));
  }
  // The resets run before the count is read, so they have to clear the existing states in place.
  dfn.value()->reset();
  fe.value()->reset();
  EXPECT_EQ(alloc_counter::disarm(), 0u);
}

}  // namespace
