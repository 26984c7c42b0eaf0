// The manifest cache against a real HTTPS server: lifetimes from the response
// headers as written to the cache file, the three layers, conditional
// requests, and cache files that count as absent.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "downloader/manifest_cache.h"
#include "harness.h"
#include "support/quiet_fork.h"

namespace zel_model_downloader {
namespace {

using downloader_test::ArtifactServer;
using downloader_test::json;
using downloader_test::read_file;
using downloader_test::respond;
using downloader_test::TempDir;
using downloader_test::text_body;
using downloader_test::write_file;
using Entry = std::shared_ptr<const CachedManifest>;

// This is 2^64 - 1 in decimal. It is kept as text because the lifetimes in the table are compared
// as text, both in the file and in the entry.
constexpr char kMax[] = "18446744073709551615";
// The spelling matters: the header table expects exactly these bytes after the manifest key of the
// cache file, so added spaces or reordered keys would fail it.
const std::string kManifest =
    R"({"models":{"m":{"versions":{"v7":{"file":"a.zelmodel","filename":"a.zelmodel","checksum":"c1"}}}}})";
// The checksum c2 instead of c1 tells a test which manifest it was given. The length matters too,
// since the trailing-character test derives its error columns from it.
const std::string kOtherManifest =
    R"({"models":{"m":{"versions":{"v7":{"file":"b.zelmodel","filename":"a.zelmodel","checksum":"c2"}}}}})";

// Wall-clock seconds since the epoch, the unit of fetched_at in the cache file. A steady clock
// would not do, as its readings cannot be compared with stored times.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Builds an array of name and value pairs instead of an object, so that order is kept and a name
// can occur twice, as the rows with two Cache-Control, Age or ETag lines need.
json headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  json out = json::array();
  for (const auto& [name, value] : list) out.push_back(json::array({name, value}));
  return out;
}

// Each test gets a new fixture and so an empty dir_, but the server and the manifest slot in
// memory exist outside the fixture. SetUp therefore resets both, and tests that loop over cases
// reset the slot again themselves.
class CacheTest : public downloader_test::ServerSuite<CacheTest> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << *start_error_;
    server_->script(json::object());  // no routes; request counts restart
    // An entry left in the slot by an earlier test could still be fresh and would answer without a
    // request.
    clear_manifest_slot_for_testing();
  }

  // With a null stale this is an ordinary lookup that any fresh layer may answer. Passing an entry
  // asks for a newer one, which turns the call into a refresh.
  Result<Entry> get(const Entry& stale = nullptr) {
    return get_or_download_manifest(dir_.path(), stale, server_->remote());
  }
  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // null returned. Callers check for null before they read the entry.
  Entry get_ok(const Entry& stale = nullptr) {
    auto r = get(stale);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? r.value() : nullptr;
  }
  // Replaces the whole script with one route, which also restarts the request count. The loops
  // below depend on that when they expect exactly one request per case.
  void serve(const std::string& body, const json& response_headers) {
    server_->script({{"/manifest.json", {respond(200, text_body(body), response_headers)}}});
  }
  std::string cache_text() const { return read_file(dir_ / ".manifest-cache.json"); }
  // A cache file holding kManifest.
  void write_cache(std::uint64_t fetched_at, std::uint64_t max_age, const char* etag) {
    // The tag is inserted as raw JSON, so callers pass the quotes and escapes themselves. Most
    // pass a time 100 seconds ago with a lifetime of 10, which makes the file 90 seconds overdue.
    write_file(dir_ / ".manifest-cache.json", R"({"fetched_at":)" + std::to_string(fetched_at) +
                                                  R"(,"max_age":)" + std::to_string(max_age) + R"(,"etag":)" +
                                                  etag + R"(,"manifest":)" + kManifest + "}");
  }

  TempDir dir_;
};

struct HeaderCase {
  const char* name;
  json response_headers;
  const char* max_age;
  const char* etag;  // as written in the file: null or a JSON string
};

// Among several max-age values the smallest wins, and a bare no-cache forces 0 wherever it stands.
// Age is then subtracted and stops at 0: 300 with an Age of 100 leaves 200, with 400 it leaves 0.
// For Age and ETag only the first line counts, so an unusable first tag means no tag, even if a
// good one follows.
TEST_F(CacheTest, LifetimeAndTagFromTheFinalHeadAsWrittenToTheFile) {
  const HeaderCase cases[] = {
      {"no cache-control", headers({}), "0", "null"},
      {"max-age", headers({{"Cache-Control", "max-age=600"}}), "600", "null"},
      {"the smaller of two max-ages", headers({{"Cache-Control", "max-age=600, max-age=300"}}), "300",
       "null"},
      {"max-age then no-cache", headers({{"Cache-Control", "max-age=300, no-cache"}}), "0", "null"},
      {"no-cache then max-age", headers({{"Cache-Control", "no-cache,max-age=300"}}), "0", "null"},
      {"capitals and spaces", headers({{"Cache-Control", "MAX-AGE = 120"}}), "120", "null"},
      {"letters", headers({{"Cache-Control", "max-age=abc"}}), "0", "null"},
      {"empty value", headers({{"Cache-Control", "max-age="}}), "0", "null"},
      {"negative", headers({{"Cache-Control", "max-age=-5"}}), "0", "null"},
      {"one above 64 bits", headers({{"Cache-Control", "max-age=18446744073709551616"}}), "0", "null"},
      {"largest", headers({{"Cache-Control", "max-age=18446744073709551615"}}), kMax, "null"},
      {"plus sign", headers({{"Cache-Control", "max-age=+60"}}), "60", "null"},
      {"quoted", headers({{"Cache-Control", "max-age=\"60\""}}), "0", "null"},
      {"no = at all", headers({{"Cache-Control", "max-age"}}), "0", "null"},
      {"no-cache with an argument is ignored", headers({{"Cache-Control", "no-cache=\"x\", max-age=60"}}),
       "60", "null"},
      {"other directives", headers({{"Cache-Control", "private, max-age=60,, must-revalidate,"}}), "60",
       "null"},
      {"two lines", headers({{"Cache-Control", "max-age=60"}, {"cache-control", "max-age=30"}}), "30",
       "null"},
      {"a line with a byte above ASCII is skipped",
       headers({{"Cache-Control", "max-age=60"}, {"Cache-Control", "max-age=10\u00ff"}}), "60", "null"},
      {"age subtracted", headers({{"Cache-Control", "max-age=300"}, {"Age", "100"}}), "200", "null"},
      {"age beyond the lifetime", headers({{"Cache-Control", "max-age=300"}, {"Age", "400"}}), "0", "null"},
      {"age not a number", headers({{"Cache-Control", "max-age=300"}, {"Age", "abc"}}), "300", "null"},
      {"age with a plus sign", headers({{"Age", "+100"}, {"Cache-Control", "max-age=300"}}), "200", "null"},
      {"only the first age counts",
       headers({{"Cache-Control", "max-age=300"}, {"Age", "10"}, {"Age", "100"}}), "290", "null"},
      {"an age with a byte above ASCII", headers({{"Cache-Control", "max-age=300"}, {"Age", "1\u00ff"}}),
       "300", "null"},
      {"tag kept verbatim", headers({{"ETag", "W/\"abc\""}, {"Cache-Control", "max-age=5"}}), "5",
       "\"W/\\\"abc\\\"\""},
      {"empty tag", headers({{"ETag", ""}}), "0", "\"\""},
      {"tag names in any case", headers({{"eTaG", "\"x\""}, {"CACHE-CONTROL", "max-age=7"}}), "7",
       "\"\\\"x\\\"\""},
      {"only the first tag counts", headers({{"ETag", "\"1\""}, {"ETag", "\"2\""}}), "0", "\"\\\"1\\\"\""},
      {"a tag with a byte above ASCII is none", headers({{"ETag", "\"\u00ff\""}, {"ETag", "\"2\""}}), "0",
       "null"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Slot and file both have to go, or a lifetime such as 600 from one row would answer the next
    // without a request.
    clear_manifest_slot_for_testing();
    std::filesystem::remove(dir_ / ".manifest-cache.json");
    serve(kManifest, c.response_headers);
    // The second in which the fetch happens is not known in advance, so it is bracketed by a
    // reading on either side.
    const std::uint64_t before = now_seconds();
    const Entry e = get_ok();
    const std::uint64_t after = now_seconds();
    ASSERT_NE(e, nullptr);
    const std::string text = cache_text();
    // {"fetched_at":<digits>,<the rest, compared whole>
    const std::string head = R"({"fetched_at":)";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    const std::size_t comma = text.find(',', head.size());
    ASSERT_NE(comma, std::string::npos) << text;
    const std::string digits = text.substr(head.size(), comma - head.size());
    // Only digits may stand here, which also keeps stoull from accepting a sign, leading spaces or
    // a trailing part.
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << text;
    const std::uint64_t fetched_at = std::stoull(digits);
    EXPECT_GE(fetched_at, before);
    EXPECT_LE(fetched_at, after);
    // With the timestamp cut off, the rest is predictable to the byte, so key order, spacing and
    // tag escaping are checked along with the values.
    EXPECT_EQ(text.substr(comma + 1), std::string(R"("max_age":)") + c.max_age + R"(,"etag":)" + c.etag +
                                          R"(,"manifest":)" + kManifest + "}");
    // The entry handed back must carry the same time as the file, or the two layers would expire
    // at different moments.
    EXPECT_EQ(e->fetched_at, fetched_at);
    EXPECT_EQ(std::to_string(e->max_age), c.max_age);
    // Any helper file left behind by the write would show up in this listing.
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{".manifest-cache.json"});
  }
}

// Adding this lifetime to any nonzero fetch time wraps around 64 bits and would make the entry
// look long expired. The second call must return the very same entry without another request.
TEST_F(CacheTest, TheLargestLifetimeStaysFreshWithoutOverflow) {
  serve(kManifest, headers({{"Cache-Control", "max-age=18446744073709551615"}}));
  const Entry first = get_ok();
  EXPECT_EQ(get_ok(), first);
  EXPECT_EQ(server_->count("/manifest.json"), 1);
}

TEST_F(CacheTest, OnlyTheFinalResponseOfARedirectCounts) {
  // The redirect carries a longer lifetime and a tag of its own. If its headers were merged with
  // those of the final response, 999 or the redirect's tag would show up below.
  server_->script(
      {{"/manifest.json",
        {respond(
            302, text_body("moved"),
            headers(
                {{"Location", "/final.json"}, {"Cache-Control", "max-age=999"}, {"ETag", "\"redirect\""}}))}},
       {"/final.json", {respond(200, text_body(kManifest), headers({{"Cache-Control", "max-age=60"}}))}}});
  const Entry e = get_ok();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->max_age, 60u);
  EXPECT_FALSE(e->etag.has_value());
}

TEST_F(CacheTest, AnInterimResponseDoesNotCount) {
  json response = respond(200, text_body(kManifest), headers({{"Cache-Control", "max-age=60"}}));
  // The pair is a status and its headers, sent ahead of the real response. Since the final head
  // has no tag, a tag in the entry could only have come from the 103.
  response["interim"] =
      json::array({103, headers({{"Cache-Control", "max-age=999"}, {"ETag", "\"early\""}})});
  server_->script({{"/manifest.json", {response}}});
  const Entry e = get_ok();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->max_age, 60u);
  EXPECT_FALSE(e->etag.has_value());
}

TEST_F(CacheTest, FreshInMemoryEntryCostsNoIo) {
  serve(kManifest, headers({{"Cache-Control", "max-age=600"}}));
  const Entry first = get_ok();
  // With the file gone, only the slot can supply the entry. The empty directory at the end shows
  // that a hit in memory does not write the file again.
  std::filesystem::remove(dir_ / ".manifest-cache.json");
  EXPECT_EQ(get_ok(), first);
  EXPECT_EQ(server_->count("/manifest.json"), 1);
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(CacheTest, AChildForkedDuringAnotherThreadsLookupLooksUpOnItsOwn) {
  // Another thread's lookup holds the lock, its request held by a server of
  // its own, when the process forks. That thread does not exist in the child,
  // whose lookup must reach the server and end.
  std::string error;
  // The held request needs a server of its own, so that the count on server_ covers the child's
  // lookup alone.
  auto holding = ArtifactServer::start({}, &error);
  ASSERT_NE(holding, nullptr) << error;
  json held = respond(200, text_body(kManifest));
  // The server keeps this response back until release is called with the same word, which holds
  // the thread inside its lookup across the fork.
  held["hold"] = "go";
  holding->script({{"/manifest.json", {held}}});
  serve(kOtherManifest, json::array());
  // The two lookups use separate directories, so the file checked at the end can only be the
  // child's.
  TempDir other;
  std::thread lookup([&] { (void)get_or_download_manifest(other.path(), nullptr, holding->remote()); });
  // The result is stored and asserted after the join. A failed ASSERT here would return while the
  // thread is still joinable, and its destructor would then terminate the process.
  const bool in_flight = holding->wait_for_requests("/manifest.json", 1);

  const pid_t pid = support::fork_when_others_asleep();
  if (pid == 0) {
    auto r = get_or_download_manifest(dir_.path(), nullptr, server_->remote());
    // _exit leaves without running destructors or exit handlers on state copied from the parent,
    // and the exit code is how the child reports its outcome.
    _exit(r.ok() && r.value()->manifest.models.size() == 1 ? 0 : 1);
  }
  int status = -1;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid > 0 && !ended && std::chrono::steady_clock::now() < until) {
    // WNOHANG makes waitpid return at once with 0 while the child is still running, so the loop
    // can give up at its deadline.
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child that hangs is killed and then reaped, so that the test ends with a failure and leaves
  // no process behind.
  if (pid > 0 && !ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // The release has to come before the join, because the thread cannot finish its lookup while the
  // response is held.
  holding->release("go");
  lookup.join();
  ASSERT_TRUE(in_flight);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ended) << "the child's lookup did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(server_->count("/manifest.json"), 1);
  EXPECT_NE(cache_text().find("b.zelmodel"), std::string::npos) << cache_text();
}

TEST_F(CacheTest, FreshFileServesWithTheServerDown) {
  std::string error;
  // This test stops its server, so it starts one of its own and leaves the shared one running for
  // the other tests.
  auto own = ArtifactServer::start({}, &error);
  ASSERT_NE(own, nullptr) << error;
  own->script({{"/manifest.json",
                {respond(200, text_body(kManifest),
                         headers({{"Cache-Control", "max-age=600"}, {"ETag", "\"t\""}}))}}});
  const auto remote = own->remote();
  auto fetched = get_or_download_manifest(dir_.path(), nullptr, remote);
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  own->stop();
  // Emptying the slot forces the next lookup down to the file, as the server is already gone.
  clear_manifest_slot_for_testing();

  auto loaded = get_or_download_manifest(dir_.path(), nullptr, remote);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  // A different object with equal contents shows that the entry was built from the file and not
  // kept in memory.
  EXPECT_NE(loaded.value(), fetched.value());
  EXPECT_EQ(*loaded.value(), *fetched.value());
  // Now in memory: the file is no longer needed.
  std::filesystem::remove(dir_ / ".manifest-cache.json");
  auto again = get_or_download_manifest(dir_.path(), nullptr, remote);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), loaded.value());
  // A refresh must reach the server, and cannot.
  auto refresh = get_or_download_manifest(dir_.path(), loaded.value(), remote);
  ASSERT_FALSE(refresh.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(refresh.error().display().rfind("Failed to download manifest: Failed to connect to 127.0.0.1", 0),
            0u)
      << refresh.error().display();
}

TEST_F(CacheTest, AFreshFileWithExtraKeysAndNoTagIsUsed) {
  // Fetched 10 seconds ago with a lifetime of 100, so about 90 seconds remain. The etag key is
  // left out, the order is changed and an unknown key is added.
  write_file(dir_ / ".manifest-cache.json", R"({"x":[{"y":1}],"manifest":)" + kManifest +
                                                R"(,"max_age":100,"fetched_at":)" +
                                                std::to_string(now_seconds() - 10) + "}");
  const std::string before = cache_text();
  const Entry e = get_ok();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->etag.has_value());
  EXPECT_EQ(e->manifest.models.at("m").versions.at("v7").checksum, "c1");
  EXPECT_EQ(server_->count("/manifest.json"), 0);
  // A hit in the file only reads it; the unknown key and the unusual order are still there
  // afterwards.
  EXPECT_EQ(cache_text(), before);
}

TEST_F(CacheTest, StaleFileAsksConditionallyAnd304KeepsOrReplacesTheTag) {
  struct Case {
    const char* name;
    json response_headers;
    std::optional<std::string> etag;
  };
  const Case cases[] = {
      {"304 with a tag", headers({{"ETag", "\"v2\""}, {"Cache-Control", "max-age=60"}}), "\"v2\""},
      {"304 without a tag", headers({{"Cache-Control", "max-age=60"}}), "\"v1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_manifest_slot_for_testing();
    write_cache(now_seconds() - 100, 10, R"("\"v1\"")");
    // A 304 has no body, so the manifest in the result has to come from the stale file, while
    // lifetime and time are renewed.
    server_->script({{"/manifest.json", {respond(304, nullptr, c.response_headers)}}});
    const Entry e = get_ok();
    ASSERT_NE(e, nullptr);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(ArtifactServer::header(requests[0], "if-none-match"), "\"v1\"");
    EXPECT_EQ(ArtifactServer::header(requests[0], "user-agent"), user_agent());
    // A tag in the 304 replaces the stored one; without one, v1 stays and can be sent with the
    // next request.
    EXPECT_EQ(e->etag, c.etag);
    EXPECT_EQ(e->max_age, 60u);
    EXPECT_EQ(e->manifest.models.at("m").versions.at("v7").checksum, "c1");
    const json file = json::parse(cache_text());
    EXPECT_EQ(file["etag"], *c.etag);
    EXPECT_EQ(file["max_age"], 60);
    // The renewed entry is written back too, so a lookup that starts from the file sees the same
    // fetch time.
    EXPECT_EQ(file["fetched_at"], e->fetched_at);
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{".manifest-cache.json"});
  }
}

TEST_F(CacheTest, ChangedManifestReplacesTheFile) {
  write_cache(now_seconds() - 100, 10, R"("\"v1\"")");
  // Without Cache-Control the lifetime is 0, which the second half of the test uses: the entry is
  // already stale at the next call.
  serve(kOtherManifest, headers({{"ETag", "\"v2\""}}));
  const Entry e = get_ok();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->manifest.models.at("m").versions.at("v7").checksum, "c2");
  const json file = json::parse(cache_text());
  EXPECT_EQ(file["etag"], "\"v2\"");
  EXPECT_EQ(file["max_age"], 0);
  EXPECT_EQ(file["manifest"]["models"]["m"]["versions"]["v7"]["checksum"], "c2");

  // No lifetime: the next call asks again, conditionally on the new tag.
  server_->script({{"/manifest.json", {respond(304, nullptr)}}});
  const Entry next = get_ok();
  ASSERT_NE(next, nullptr);
  // The confirmed entry is a new object, because entries are shared as const and the older one
  // stays as it was for its holders.
  EXPECT_NE(next, e);
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(ArtifactServer::header(server_->requests()[0], "if-none-match"), "\"v2\"");
}

TEST_F(CacheTest, A304NotAskedForFailsAndChangesNothing) {
  // The response has no tag, so the later refresh has nothing to put into If-None-Match, and the
  // 304 it gets confirms nothing.
  serve(kManifest, headers({{"Cache-Control", "max-age=600"}}));
  const Entry held = get_ok();
  std::filesystem::remove(dir_ / ".manifest-cache.json");
  server_->script({{"/manifest.json", {respond(304, nullptr, headers({{"ETag", "\"x\""}}))}}});
  auto r = get(held);  // a refresh: the slot's entry does not serve
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Failed to download manifest: Server reported the manifest unchanged without being asked");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_FALSE(ArtifactServer::header(server_->requests()[0], "if-none-match"));
  // The failed refresh must not write the file that was deleted above.
  EXPECT_TRUE(dir_.entries().empty());
  EXPECT_EQ(get_ok(), held);  // the slot kept its entry
}

TEST_F(CacheTest, NoStoreDeletesTheFileAndKeepsTheEntryOnlyInMemory) {
  // The directive counts before or after max-age and in any letter case, and it overrides the 600
  // in the first two values.
  for (const char* value : {"max-age=600, no-store", "no-store, max-age=600", "NO-STORE"}) {
    SCOPED_TRACE(value);
    clear_manifest_slot_for_testing();
    // A file from an earlier response has to exist first, so that its removal can be seen and not
    // just that no new one was written.
    write_cache(now_seconds() - 100, 10, R"("\"v1\"")");
    serve(kOtherManifest, headers({{"Cache-Control", value}, {"ETag", "\"v2\""}}));
    const Entry e = get_ok();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->max_age, 0u);
    EXPECT_EQ(e->manifest.models.at("m").versions.at("v7").checksum, "c2");
    EXPECT_TRUE(dir_.entries().empty());
  }
}

TEST_F(CacheTest, UnusableCacheFilesCountAsAbsent) {
  // Starts at the comma after fetched_at, so a row can put its own value in front, such as text
  // where a number belongs.
  const std::string good_tail = R"(,"max_age":100000,"etag":"\"t\"","manifest":)" + kManifest + "}";
  // On its own this is a valid and fresh file. Rows built from it would be served without a
  // request if their one defect went unnoticed.
  const std::string fresh = R"({"fetched_at":)" + std::to_string(now_seconds()) + good_tail;
  struct Case {
    const char* name;
    std::string content;
  };
  // Contents with an embedded NUL need an explicit length, or the string would end at that byte
  // and the defect would be gone. The size row pads with spaces, which are allowed after the
  // value, to exactly one byte over the limit.
  const Case cases[] = {
      {"empty", ""},
      {"not JSON", "cache"},
      {"not UTF-8", R"({"fetched_at":1,"max_age":100000,"etag":"\"t\xff\"","manifest":)" + kManifest + "}"},
      {"text after the value", fresh + "x"},
      {"a second value", fresh + "{}"},
      {"NUL and more after the value", fresh + std::string("\0GARBAGE", 8)},
      {"a NUL after the value", fresh + std::string(" \n\0", 3)},
      {"a control byte after the value", fresh + "\x01"},
      {"over the size limit", fresh + std::string(kMaxCacheFileBytes + 1 - fresh.size(), ' ')},
      {"wrong type", R"({"fetched_at":"now")" + good_tail},
      {"missing manifest", R"({"fetched_at":1,"max_age":1,"etag":null})"},
      {"truncated", fresh.substr(0, fresh.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_manifest_slot_for_testing();
    write_file(dir_ / ".manifest-cache.json", c.content);
    serve(kOtherManifest, headers({{"Cache-Control", "max-age=60"}}));
    const Entry e = get_ok();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->manifest.models.at("m").versions.at("v7").checksum, "c2");
    ASSERT_EQ(server_->requests().size(), 1u);
    // The tag in the file must not be sent either. This catches the rows with an old fetched_at,
    // where a file wrongly accepted as merely stale would also lead to a request.
    EXPECT_FALSE(ArtifactServer::header(server_->requests()[0], "if-none-match"));
    EXPECT_EQ(json::parse(cache_text())["manifest"]["models"]["m"]["versions"]["v7"]["checksum"], "c2");
  }
  // Trailing whitespace is fine, up to the size limit.
  for (const std::string& content :
       {fresh + " \n", fresh + std::string(kMaxCacheFileBytes - fresh.size(), '\n')}) {
    SCOPED_TRACE(content.size());
    clear_manifest_slot_for_testing();
    write_file(dir_ / ".manifest-cache.json", content);
    // Without routes the server cannot supply a manifest, so a result can only come from the file.
    server_->script(json::object());
    EXPECT_NE(get_ok(), nullptr);
    EXPECT_EQ(server_->count("/manifest.json"), 0);
  }
}

TEST_F(CacheTest, OnlyWhitespaceMayFollowTheBody) {
  struct Case {
    const char* name;
    std::string after;
    const char* error;  // the display text, or its start; "" when the body is accepted
  };
  const Case cases[] = {
      {"NUL and more", std::string("\0GARBAGE", 8),
       "Failed to parse manifest: trailing characters at line 1 column 99"},
      {"NUL on a later line", std::string("\r\n\0", 3),
       "Failed to parse manifest: trailing characters at line 2 column 1"},
      {"text", " x", "Failed to parse manifest: "},
      {"whitespace", " \t\r\n", ""},
  };
  ASSERT_EQ(kOtherManifest.size(), 98u);  // the columns above
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_manifest_slot_for_testing();
    // The stale file sends the lookup to the server, and it is also what must survive when the new
    // body is refused.
    write_cache(now_seconds() - 100, 10, R"("\"v1\"")");
    const std::string before = cache_text();
    serve(kOtherManifest + c.after, headers({{"Cache-Control", "max-age=60"}}));
    auto r = get();
    // An empty expectation marks the accepted row, which ends here; the checks after it are for
    // refusals.
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r.value()->manifest.models.at("m").versions.at("v7").checksum, "c2");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
    // The cache file as it was, and nothing in memory.
    EXPECT_EQ(cache_text(), before);
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{".manifest-cache.json"});
    server_->script(json::object());
    // The stale file cannot answer alone and the server has no route now, so success here would
    // mean the refused manifest had been kept in memory.
    EXPECT_FALSE(get().ok());
  }
}

TEST_F(CacheTest, ACacheFileThatIsALinkCountsAsAbsent) {
  // A link to a fresh, valid cache file: not followed, so the server is
  // asked, and the new file replaces the link, not its target. (A FIFO and a
  // link to /dev/zero are in the download tests, each in its own process.)
  TempDir elsewhere;
  write_file(elsewhere / "cache.json", R"({"fetched_at":)" + std::to_string(now_seconds()) +
                                           R"(,"max_age":100000,"etag":"\"t\"","manifest":)" + kManifest +
                                           "}");
  // The target's bytes are saved so that a write through the link would be noticed.
  const std::string victim = read_file(elsewhere / "cache.json");
  std::filesystem::create_symlink(elsewhere / "cache.json", dir_ / ".manifest-cache.json");
  serve(kOtherManifest, headers({{"Cache-Control", "max-age=60"}}));
  const Entry e = get_ok();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->manifest.models.at("m").versions.at("v7").checksum, "c2");
  // The target would be fresh for 100000 seconds, so a single request shows that the link was not
  // followed.
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_FALSE(ArtifactServer::header(server_->requests()[0], "if-none-match"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / ".manifest-cache.json"));
  EXPECT_EQ(json::parse(cache_text())["manifest"]["models"]["m"]["versions"]["v7"]["checksum"], "c2");
  EXPECT_EQ(read_file(elsewhere / "cache.json"), victim);
}

TEST_F(CacheTest, ATagThatIsNoHeaderValueIsTreatedAsAbsent) {
  // The escapes reach the file as JSON and turn into a control character, a line break and a
  // non-ASCII letter only when it is parsed. The file itself is therefore well-formed, and just
  // the tag is unfit for a header.
  for (const char* tag : {R"("a\u0001b")", R"("\"v1\"\r\nInjected: yes")", R"("\u00e9")"}) {
    SCOPED_TRACE(tag);
    clear_manifest_slot_for_testing();
    write_cache(now_seconds() - 100, 10, tag);
    serve(kOtherManifest, headers({{"Cache-Control", "max-age=60"}}));
    const Entry e = get_ok();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_FALSE(ArtifactServer::header(server_->requests()[0], "if-none-match"));
    // Had the line break been sent as it is, the text after it would have arrived as a header of
    // its own.
    EXPECT_FALSE(ArtifactServer::header(server_->requests()[0], "injected"));
    EXPECT_FALSE(e->etag.has_value());
    EXPECT_EQ(json::parse(cache_text())["etag"], nullptr);
  }
  // Even a 304 to the unconditional request cannot carry the bad tag on.
  clear_manifest_slot_for_testing();
  write_cache(now_seconds() - 100, 10, R"("bad\u0007")");
  server_->script({{"/manifest.json", {respond(304, nullptr)}}});
  // The 304 brings no body, so the manifest still comes from the file, but the tag is dropped.
  const Entry e = get_ok();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->etag.has_value());
}

TEST_F(CacheTest, AFileFetchedInTheFutureIsStale) {
  // The lifetime of 100000 would suggest a fresh file, yet its age cannot be computed: now minus
  // fetched_at is negative and would wrap in unsigned arithmetic. The entry counts as stale, while
  // its tag still serves for the conditional request.
  write_cache(now_seconds() + 1000, 100000, R"("\"future\"")");
  server_->script({{"/manifest.json", {respond(304, nullptr)}}});
  const Entry e = get_ok();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(ArtifactServer::header(server_->requests()[0], "if-none-match"), "\"future\"");
  // The confirmed entry gets the current time, so the future timestamp does not survive the
  // refresh.
  EXPECT_LE(e->fetched_at, now_seconds());
}

TEST_F(CacheTest, StaleEntriesAreNeverReturnedAgain) {
  // The slot's own entry as `stale`: the server is asked though the file is fresh.
  serve(kManifest, headers({{"Cache-Control", "max-age=600"}, {"ETag", "\"v1\""}}));
  const Entry first = get_ok();
  server_->script({{"/manifest.json", {respond(304, nullptr, headers({{"Cache-Control", "max-age=600"}}))}}});
  // Both the slot and the file still have most of their 600 seconds left, so it is the stale
  // argument alone that causes the request.
  const Entry refreshed = get_ok(first);
  ASSERT_NE(refreshed, nullptr);
  EXPECT_NE(refreshed, first);
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(ArtifactServer::header(server_->requests()[0], "if-none-match"), "\"v1\"");

  // Another entry in the slot, fetched before this call began: asked again.
  clear_manifest_slot_for_testing();
  // 50 seconds old with a lifetime of 1000: fresh enough for the plain lookup below, which loads
  // it into the slot.
  write_cache(now_seconds() - 50, 1000, R"("\"v3\"")");
  const Entry from_file = get_ok();
  ASSERT_NE(from_file, nullptr);
  server_->script({{"/manifest.json", {respond(304, nullptr)}}});
  // The slot now holds an entry other than the one passed, but it was fetched before this call, so
  // it does not count as the refresh asked for.
  const Entry again = get_ok(first);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, from_file);
  EXPECT_EQ(server_->count("/manifest.json"), 1);
}

TEST_F(CacheTest, AMissingDirectoryOnlyLosesTheFile) {
  serve(kManifest, headers({{"Cache-Control", "max-age=600"}}));
  const auto missing = dir_ / "missing";
  auto r = get_or_download_manifest(missing, nullptr, server_->remote());
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The lookup does not create the directory; it goes without the file and still succeeds.
  EXPECT_FALSE(std::filesystem::exists(missing));
  auto again = get_or_download_manifest(missing, nullptr, server_->remote());
  ASSERT_TRUE(again.ok());
  // The slot is filled even though nothing was written, so the second call is answered from memory
  // and the request count stays at 1.
  EXPECT_EQ(again.value(), r.value());
  EXPECT_EQ(server_->count("/manifest.json"), 1);
}

TEST_F(CacheTest, ACacheFileThatIsADirectoryOnlyLosesTheFile) {
  // A directory under the file's name can be neither read as a cache file nor replaced by one. The
  // download still has to succeed and leave nothing else beside it.
  std::filesystem::create_directory(dir_ / ".manifest-cache.json");
  serve(kManifest, headers({{"Cache-Control", "max-age=600"}}));
  EXPECT_NE(get_ok(), nullptr);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{".manifest-cache.json"});
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / ".manifest-cache.json"));
}

}  // namespace
}  // namespace zel_model_downloader
