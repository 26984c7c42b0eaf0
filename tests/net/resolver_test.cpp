// Transfers set up by net::apply_client_config keep their time limits while
// the name resolver hangs (resolver_shim.c, preloaded by CTest): a transfer
// ends at its limit, one taken off a multi handle mid-lookup goes at once, and
// the lookup left behind ends on its own thread and takes its memory with it
// (the leak check of the ASan tree sees what it would keep).

#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/client_config.h"
#include "net/curl_global.h"
#include "net/resolver_shim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const bool kShimKeptFromChildren = resolver_shim::keep_out_of_children();

// Nobody listens there: nothing may reach beyond the lookup anyway.
const std::string kSlowUrl = std::string("https://") + resolver_shim::kSlowHost + ":9/";
constexpr auto kSlack = 3s;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
    closedir(d);
  }
  return n;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// A request for kSlowUrl with the shared configuration and `limit` on `option`.
Easy slow_request(CURLoption option, std::chrono::milliseconds limit, char* error) {
  Easy easy(curl_easy_init());
  EXPECT_NE(easy, nullptr);
  if (!easy) return easy;
  EXPECT_EQ(net::apply_client_config(easy.get(), net::build_client_config()), CURLE_OK);
  curl_easy_setopt(easy.get(), CURLOPT_URL, kSlowUrl.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
  if (limit.count() > 0) curl_easy_setopt(easy.get(), option, static_cast<long>(limit.count()));
  return easy;
}

class SlowResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kShimKeptFromChildren);
    ASSERT_TRUE(resolver_shim::loaded()) << resolver_shim::kNotLoaded;
    ASSERT_TRUE(net::curl_global_ready());
  }
};

// First in the file, so that usually no other lookup is still asleep.
TEST_F(SlowResolver, LookupLeftBehindEndsOnItsOwn) {
  // The lookups of earlier tests (if any ran first) have ended: the thread
  // count then holds none of them.
  ASSERT_TRUE(eventually([] { return resolver_shim::slow_answers() == resolver_shim::slow_lookups(); }, 40s));
  const std::size_t threads = thread_count();
  const long answered = resolver_shim::slow_answers();
  resolver_shim::set_delay(8s);

  char error[CURL_ERROR_SIZE] = {};
  const auto began = Clock::now();
  {
    Easy easy = slow_request(CURLOPT_TIMEOUT_MS, 1s, error);
    EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_OPERATION_TIMEDOUT) << error;
  }
  EXPECT_LT(seconds_since(began), 1.0 + 3.0) << "the transfer waited for the resolver";
  resolver_shim::set_delay(30s);

  // The lookup goes on without the transfer, answers, frees its result and
  // its thread ends.
  EXPECT_EQ(resolver_shim::slow_answers(), answered);
  ASSERT_TRUE(eventually([&] { return resolver_shim::slow_answers() == answered + 1; }, 20s));
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }, 10s))
      << thread_count() << " threads, " << threads << " before";
}

struct Limit {
  const char* name;
  CURLoption option;
};

void PrintTo(const Limit& limit, std::ostream* out) { *out << limit.name; }

const Limit kLimits[] = {
    {"whole_transfer", CURLOPT_TIMEOUT_MS},
    {"connection", CURLOPT_CONNECTTIMEOUT_MS},
};

class SlowResolverLimit : public SlowResolver, public ::testing::WithParamInterface<Limit> {};

TEST_P(SlowResolverLimit, TransferEndsAtItsLimit) {
  const long lookups = resolver_shim::slow_lookups();
  char error[CURL_ERROR_SIZE] = {};
  const auto began = Clock::now();
  {
    Easy easy = slow_request(GetParam().option, 2s, error);
    EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_OPERATION_TIMEDOUT) << error;
  }  // the cleanup is timed as well
  EXPECT_LT(seconds_since(began), 2.0 + 3.0) << "the transfer waited for the resolver";
  EXPECT_NE(std::string(error).find("Resolving timed out"), std::string::npos) << error;
  EXPECT_EQ(resolver_shim::slow_lookups(), lookups + 1) << "the request did not ask the slow resolver";
}

INSTANTIATE_TEST_SUITE_P(Limits, SlowResolverLimit, ::testing::ValuesIn(kLimits),
                         [](const ::testing::TestParamInfo<Limit>& p) { return std::string(p.param.name); });

TEST_F(SlowResolver, MultiHandleLetsGoMidLookup) {
  const long lookups = resolver_shim::slow_lookups();
  char error[CURL_ERROR_SIZE] = {};
  Easy easy = slow_request(CURLOPT_TIMEOUT_MS, 0ms, error);
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(curl_multi_add_handle(multi, easy.get()), CURLM_OK);
  const bool resolving = eventually(
      [&] {
        int running = 0;
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 10, nullptr);
        return resolver_shim::slow_lookups() > lookups;
      },
      20s);
  EXPECT_TRUE(resolving) << "the lookup never began";

  const auto began = Clock::now();
  EXPECT_EQ(curl_multi_remove_handle(multi, easy.get()), CURLM_OK);
  easy.reset();
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
  EXPECT_LT(seconds_since(began), std::chrono::duration<double>(kSlack).count())
      << "letting go of the transfer waited for the resolver";
}

}  // namespace
