// The process-wide wrapper id. Its cell is set once per process, so this
// executable runs the whole sequence in one test, in order.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "session_support.h"
#include "telemetry/sdk_wrapper.h"

namespace telemetry {
namespace {

TEST(SdkWrapper, DisplayNames) {
  const struct {
    SdkWrapper wrapper;
    const char* name;
  } cases[] = {
      {SdkWrapper::C, "c"},
      {SdkWrapper::Cpp, "cpp"},
      {SdkWrapper::Rs, "rs"},
      {SdkWrapper::Py, "py"},
      {SdkWrapper::Node, "node"},
      {SdkWrapper::Wasm, "wasm"},
      {SdkWrapper::Pipecat, "pipecat"},
      {SdkWrapper::Livekit, "livekit"},
  };
  for (const auto& c : cases) EXPECT_STREQ(display_name(c.wrapper), c.name);
  EXPECT_EQ(sdk_version_text("0.25.1", SdkWrapper::Py), "0.25.1-py");
}

TEST(SdkWrapper, SetOnceIdsAboveNineIgnoredSessionsKeepTheirs) {
  EXPECT_EQ(sdk_wrapper_id(), std::nullopt);
  EXPECT_EQ(current_sdk_wrapper(), SdkWrapper::C);
  // A session created while the cell is empty reports "c" for its whole life.
  TelemetrySession early = test::create();
  EXPECT_EQ(early.wrapper(), SdkWrapper::C);

  set_sdk_wrapper_id(10);
  set_sdk_wrapper_id(0xFFFF'FFFFu);
  EXPECT_EQ(sdk_wrapper_id(), std::nullopt);

  // Concurrent first calls: exactly one id wins.
  std::vector<std::thread> threads;
  for (std::uint32_t id : {4u, 5u, 6u, 7u}) threads.emplace_back([id] { set_sdk_wrapper_id(id); });
  for (std::thread& t : threads) t.join();
  const std::optional<SdkWrapper> winner = sdk_wrapper_id();
  ASSERT_TRUE(winner.has_value());
  EXPECT_GE(static_cast<std::uint32_t>(*winner), 4u);
  EXPECT_LE(static_cast<std::uint32_t>(*winner), 7u);

  set_sdk_wrapper_id(3);
  set_sdk_wrapper_id(2);
  EXPECT_EQ(sdk_wrapper_id(), winner);

  EXPECT_EQ(early.wrapper(), SdkWrapper::C);
  TelemetrySession later = test::create();
  EXPECT_EQ(later.wrapper(), *winner);
}

}  // namespace
}  // namespace telemetry
