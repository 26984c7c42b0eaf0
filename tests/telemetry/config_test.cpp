// Settings from the environment and from the caller's record, and the pure
// helpers of the session task (start delay, jitter, export period, ids).

#include "telemetry/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>

#include "telemetry/executor.h"
#include "telemetry/session.h"
#include "telemetry/session_task.h"

namespace telemetry {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The whole text must be an unsigned 64-bit decimal: a leading space, a trailing letter or a
// fraction gives 5. 18446744073709551616 is 2^64, one past the largest value, so it falls back as
// well. A leading plus is accepted, and "0" is a real setting of zero seconds, not a request for
// the default.
TEST(TelemetryInterval, FallsBackToFiveSeconds) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t seconds;
  } cases[] = {
      {std::nullopt, 5},           {"", 5},   {"-3", 5}, {" 7", 5},    {"7s", 5}, {"1.5", 5},
      {"18446744073709551616", 5}, {"+7", 7}, {"0", 0},  {"600", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(telemetry_interval_from_text(c.value), c.seconds);
  }
}

// The text is matched, not parsed as a number: "01" and "+1" would both equal one numerically, yet
// they leave telemetry off.
TEST(EnableFromText, OnlyTheSingleCharacterOne) {
  EXPECT_TRUE(enable_from_text(std::string("1")));
  for (const char* off : {"", "0", "true", "yes", "01", " 1", "1 ", "11", "+1", "\xff"}) {
    SCOPED_TRACE(off);
    EXPECT_FALSE(enable_from_text(std::string(off)));
  }
  EXPECT_FALSE(enable_from_text(std::nullopt));
}

// The ratio is 10^(dB/20) squared: -20 dB gives 0.1, then 0.01. Text that is not a number,
// including one with a leading space, falls back to 0.0001, the same as -40 dB. "inf" and "-inf"
// do parse, and end as infinity and 0.
TEST(SnrThreshold, DecibelsBecomeAPowerRatio) {
  const struct {
    std::optional<std::string> value;
    float ratio;
  } cases[] = {
      {std::nullopt, 0.0001f}, {"", 0.0001f}, {"word", 0.0001f}, {" -20", 0.0001f}, {"-40", 0.0001f},
      {"-20", 0.01f},          {"0", 1.0f},   {"20", 100.0f},    {"inf", kInf},     {"-inf", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_FLOAT_EQ(snr_threshold_from_text(c.value), c.ratio);
  }
  // Checked apart from the table because NaN compares unequal to everything, itself included.
  EXPECT_TRUE(std::isnan(snr_threshold_from_text(std::string("nan"))));
  // The amplitude is computed first, then squared, both in float.
  const float a = std::pow(10.0f, -40.0f / 20.0f);
  // Compared exactly, not within a tolerance: computing 10^(dB/10) in one step, or in double,
  // could differ in the last bits.
  EXPECT_EQ(db_to_power_ratio(-40.0f), a * a);
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope, which is how the tests below reach the
  // defaults.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied: the caller's text must live until the destructor has used it.
  const char* name_;
  std::optional<std::string> old_;
};

// The blocks run in one process with different settings, so a value cached by the first reading
// would fail the second block.
TEST(DefaultFromEnv, ReadsEnableAndThresholdEachTime) {
  {
    ScopedEnv enable("ZEL_SDK_OTEL_ENABLE", nullptr);
    ScopedEnv snr("ZEL_SDK_OTEL_SNR_SPEECH_THRESHOLD", nullptr);
    const OpenTelemetryConfig c = OpenTelemetryConfig::default_from_env();
    EXPECT_FALSE(c.enable);
    EXPECT_FLOAT_EQ(c.snr_speech_threshold, 0.0001f);
    EXPECT_EQ(c.export_interval, std::chrono::seconds(60));
    EXPECT_FALSE(c.session_id.has_value());
  }
  {
    ScopedEnv enable("ZEL_SDK_OTEL_ENABLE", "1");
    ScopedEnv snr("ZEL_SDK_OTEL_SNR_SPEECH_THRESHOLD", "-20");
    const OpenTelemetryConfig c = OpenTelemetryConfig::default_from_env();
    EXPECT_TRUE(c.enable);
    EXPECT_FLOAT_EQ(c.snr_speech_threshold, 0.01f);
  }
  {
    ScopedEnv enable("ZEL_SDK_OTEL_ENABLE", "true");
    EXPECT_FALSE(OpenTelemetryConfig::default_from_env().enable);
  }
}

// The record's enable flag wins in both directions, even over "1" in the environment. A null
// session id stays absent while an empty one is kept as an empty id. An interval of 0 selects 60
// seconds, and the largest 32-bit count of milliseconds must survive the conversion to
// nanoseconds. The byte FF is not valid UTF-8 and becomes U+FFFD, encoded as EF BF BD.
TEST(FromRecord, RecordOverridesEnableSessionIdAndInterval) {
  ScopedEnv snr("ZEL_SDK_OTEL_SNR_SPEECH_THRESHOLD", "0");
  const struct {
    const char* env_enable;
    OtelConfigRecord record;
    bool enable;
    std::optional<std::string> session_id;
    std::chrono::nanoseconds interval;
  } cases[] = {
      {"1", {false, nullptr, 0}, false, std::nullopt, std::chrono::seconds(60)},
      {nullptr, {true, nullptr, 0}, true, std::nullopt, std::chrono::seconds(60)},
      {nullptr, {true, "abc", 1500}, true, "abc", std::chrono::milliseconds(1500)},
      {nullptr, {false, "", 1}, false, "", std::chrono::milliseconds(1)},
      {nullptr,
       {false, "x\xFFy", 4294967295u},
       false,
       "x\xEF\xBF\xBDy",
       std::chrono::milliseconds(4294967295u)},
  };
  for (const auto& c : cases) {
    // Scoped to one row, so each row starts from the restored environment; a null entry unsets the
    // variable.
    ScopedEnv enable("ZEL_SDK_OTEL_ENABLE", c.env_enable);
    const OpenTelemetryConfig got = OpenTelemetryConfig::from_record(c.record);
    EXPECT_EQ(got.enable, c.enable);
    EXPECT_EQ(got.session_id, c.session_id);
    EXPECT_EQ(got.export_interval, c.interval);
    // The record has no threshold: the environment's stays.
    EXPECT_FLOAT_EQ(got.snr_speech_threshold, 1.0f);
  }
}

// The flag is padded up to the pointer's alignment and the interval follows the pointer: with
// 8-byte pointers the offsets are 0, 8 and 16.
TEST(OtelConfigRecordMirror, HasTheCLayout) {
  EXPECT_EQ(offsetof(OtelConfigRecord, enable), 0u);
  EXPECT_EQ(offsetof(OtelConfigRecord, session_id), alignof(const char*));
  EXPECT_EQ(offsetof(OtelConfigRecord, export_interval_ms), 2 * sizeof(const char*));
  EXPECT_TRUE(std::is_standard_layout_v<OtelConfigRecord>);
}

TEST(TelemetryErrorText, DisplayAndDebug) {
  EXPECT_STREQ(display_text(TelemetryError::ThreadSpawnFailed), "Could not spawn telemetry thread");
  EXPECT_STREQ(display_text(TelemetryError::BackendCreationFailed), "Could not create telemetry backend");
  EXPECT_STREQ(debug_text(TelemetryError::ThreadSpawnFailed), "ThreadSpawnFailed");
  EXPECT_STREQ(debug_text(TelemetryError::BackendCreationFailed), "BackendCreationFailed");
}

// The jitter adds a uniform draw from 0 to m, where m = 3 * floor(d / 4) in nanoseconds. For 5 s,
// m is 3.75 s and the ceiling 8.75 s; for 60 s, m is 45 s and the ceiling 105 s.
TEST(StartDelay, IntervalCappedAtSixtySecondsThenJitteredUpward) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  EXPECT_EQ(start_delay_base(0), seconds(0));
  EXPECT_EQ(start_delay_base(5), seconds(5));
  EXPECT_EQ(start_delay_base(60), seconds(60));
  EXPECT_EQ(start_delay_base(600), seconds(60));
  // The cap has to apply before the conversion to nanoseconds, where this many seconds would
  // overflow.
  EXPECT_EQ(start_delay_base(std::numeric_limits<std::uint64_t>::max()), seconds(60));

  // A fixed seed repeats the same draws on every run, so the range checks below do not pass or
  // fail by chance.
  std::mt19937_64 rng(1234);
  EXPECT_EQ(upward_jitter(nanoseconds(0), rng), nanoseconds(0));
  // 3 ns: m = 3 * floor(3 / 4) = 0, so no jitter at all.
  EXPECT_EQ(upward_jitter(nanoseconds(3), rng), nanoseconds(3));
  // 4 ns: m = 3, every value of 4..7 shows up.
  std::set<std::int64_t> seen;
  // With four equally likely values, 400 draws make a missing one practically impossible.
  for (int i = 0; i < 400; ++i) seen.insert(upward_jitter(nanoseconds(4), rng).count());
  EXPECT_EQ(seen, (std::set<std::int64_t>{4, 5, 6, 7}));

  for (const auto& [d, hi] : {std::pair{seconds(5), std::chrono::milliseconds(8750)},
                              std::pair{seconds(60), std::chrono::milliseconds(105000)}}) {
    // Each starts at the opposite extreme, so the first draw replaces both.
    nanoseconds lowest = nanoseconds::max();
    nanoseconds highest = nanoseconds::min();
    for (int i = 0; i < 2000; ++i) {
      const nanoseconds j = upward_jitter(d, rng);
      lowest = std::min(lowest, j);
      highest = std::max(highest, j);
    }
    EXPECT_GE(lowest, d);
    EXPECT_LE(highest, hi);
    // Both ends of the range are reached in practice (uniform draw).
    EXPECT_LT(lowest, d + (hi - d) / 10);
    // The top draw must fall in the last tenth of the range: above 8.375 s for the 5 s case.
    EXPECT_GT(highest, hi - (hi - d) / 10);
  }
}

TEST(ExportPeriod, ZeroMeansSixtySeconds) {
  EXPECT_EQ(export_period(std::chrono::nanoseconds(0)), std::chrono::seconds(60));
  EXPECT_EQ(export_period(std::chrono::milliseconds(1500)), std::chrono::milliseconds(1500));
}

TEST(GeneratedSessionId, UuidTextDifferentEachTime) {
  std::mt19937_64 rng(7);
  // xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx, lower-case hex, Y one of 8 9 a b.
  const auto is_uuid = [](const std::string& id) {
    // 32 hex digits and 4 dashes. Checking the length first also keeps the fixed indexes 14 and 19
    // below within the text.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const char c = id[i];
      // Fails both ways: a dash missing from one of the four places, or a dash anywhere else.
      if (dash != (c == '-')) return false;
      if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // Index 14 is the first character of the third group, the version; index 19 opens the fourth
    // group and carries the variant.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
  };
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    // The generator is shared by all rounds and moves on with each id; seeding it anew each time
    // would repeat one id.
    const std::string id = generate_session_id(rng);
    EXPECT_TRUE(is_uuid(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace telemetry
