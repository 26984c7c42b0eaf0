// Model downloads through the orchestration, against a real HTTPS server:
// reuse, replacement, checksum mismatches and the refresh that follows,
// lookups, refused file names, redirects, proxies, and what is left on disk.

#include "downloader/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "downloader/manifest_cache.h"
#include "downloader/staging.h"
#include "harness.h"

namespace zel_model_downloader {
namespace {

using downloader_test::ArtifactServer;
using downloader_test::json;
using downloader_test::manifest;
using downloader_test::model_body;
using downloader_test::model_bytes;
using downloader_test::model_sha256;
using downloader_test::read_file;
using downloader_test::respond;
using downloader_test::TempDir;
using downloader_test::text_body;
using downloader_test::write_file;
using Outcome = common::Result<std::filesystem::path, std::string>;
using namespace std::chrono_literals;

// The name sorts ahead of "a.zelmodel" because '.' comes before the letters, so the expected
// listings below put it first. The refused-names test also uses it as a model file name.
constexpr char kCache[] = ".manifest-cache.json";

std::string upper(std::string s) {
  // The cast to unsigned char matters because passing a negative char to toupper is undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Sends no Cache-Control header, so a manifest served this way is asked for again once the
// in-process slot is cleared, even with the cache file still on disk. Tests that need a fresh
// cache build their own response with max-age.
json manifest_response(const json& m) { return respond(200, text_body(m.dump())); }

// The manifest names model "m": file `file`, stored as `filename`, with `checksum`.
json single(const std::string& file, const std::string& filename, const std::string& checksum) {
  // The row has no version, and the entry is still found as a compatible one. Tests about versions
  // call manifest() themselves with a fifth element such as "v6".
  return manifest({{"m", file, filename, checksum}});
}

// The tests share one scripted server, while each gets its own fixture object and directory. The
// kPlain argument goes with the plain HTTP port that the redirect and proxy tests use.
class DownloadTest : public downloader_test::ServerSuite<DownloadTest, /*kPlain=*/true> {
 protected:
  void SetUp() override {
    // Must come first, since the next lines dereference server_. A failed ASSERT in SetUp also
    // keeps the test body from running.
    ASSERT_NE(server_, nullptr) << *start_error_;
    server_->script(json::object());  // no routes; request counts restart
    // The slot lives in the process, not in the directory. Without this a test could be answered
    // from the manifest of the one before it and its request counts would be off.
    clear_manifest_slot_for_testing();
  }

  // The default id "m" is the one that single() puts in the manifest.
  Outcome download(const std::string& id = "m") { return download_model(id, dir_.path(), server_->remote()); }
  void expect_path(const Outcome& o, const std::string& name) {
    // A failed ASSERT here returns from this helper only, which keeps value() from being read on
    // an error. The calling test runs on.
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o.value(), dir_.path() / name);
  }
  void expect_error(const Outcome& o, const std::string& text) {
    ASSERT_FALSE(o.ok()) << o.value();
    // Compares the whole text. Tests whose message ends in words from the network layer check only
    // the prefix instead.
    EXPECT_EQ(o.error(), text);
  }
  using Names = std::vector<std::string>;

  // New for each test, but shared by the passes of a loop inside one test. That is why such loops
  // remove files left by the pass before.
  TempDir dir_;
};

TEST_F(DownloadTest, PlacesTheFileAndSendsTheUserAgent) {
  // The path on the server and the stored name differ here, so a mix-up between `file` and
  // `filename` would show in both the request and the listing.
  server_->script({{"/manifest.json",
                    {manifest_response(single("files/a-v7.bin", "a.zelmodel", model_sha256("a.zelmodel")))}},
                   {"/files/a-v7.bin", {respond(200, model_body("a.zelmodel"))}}});
  expect_path(download(), "a.zelmodel");
  EXPECT_EQ(read_file(dir_ / "a.zelmodel"), model_bytes("a.zelmodel"));
  // The exact listing also proves that no staging file stays behind. The other listing checks
  // serve the same end.
  EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
  const auto requests = server_->requests();
  // ASSERT rather than EXPECT, because requests[0] and requests[1] are read below.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(ArtifactServer::header(r, "user-agent"), "zel-sdk/0.25.1 (Linux; x86_64)");
    // Nothing is cached before a first download, so there is no ETag to send.
    EXPECT_FALSE(ArtifactServer::header(r, "if-none-match"));
  }
  EXPECT_EQ(requests[0]["path"], "/manifest.json");
  EXPECT_EQ(requests[1]["path"], "/files/a-v7.bin");
}

TEST_F(DownloadTest, AValidFileIsReusedWithoutARequestInEitherLetterCase) {
  // The second pass gives the same digest in capitals, so comparing a file's checksum with the
  // manifest's must ignore letter case.
  for (const std::string& checksum : {model_sha256("a.zelmodel"), upper(model_sha256("a.zelmodel"))}) {
    clear_manifest_slot_for_testing();
    write_file(dir_ / "a.zelmodel", model_bytes("a.zelmodel"));
    server_->script(
        {{"/manifest.json", {manifest_response(single("a", "a.zelmodel", checksum))}}});  // no model route
    expect_path(download(), "a.zelmodel");
    // The path has no route and would answer 404, so a needless request would also fail the
    // download, not just this count.
    EXPECT_EQ(server_->count("/a"), 0);
    EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
  }
}

TEST_F(DownloadTest, AnInvalidFileIsReplaced) {
  // Another model's bytes under the right name: a file that exists must be judged by its checksum,
  // not by its presence.
  write_file(dir_ / "a.zelmodel", model_bytes("b.zelmodel"));
  server_->script(
      {{"/manifest.json", {manifest_response(single("a", "a.zelmodel", model_sha256("a.zelmodel")))}},
       {"/a", {respond(200, model_body("a.zelmodel"))}}});
  expect_path(download(), "a.zelmodel");
  EXPECT_EQ(read_file(dir_ / "a.zelmodel"), model_bytes("a.zelmodel"));
  EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
}

TEST_F(DownloadTest, ChecksumMismatchWithAnUnchangedManifestRefreshesOnce) {
  // "old" does not match the checksum either, so the download goes ahead. Its survival shows that
  // a body is verified before it takes the target's place.
  write_file(dir_ / "a.zelmodel", "old");
  const json m = single("a", "a.zelmodel", model_sha256("a.zelmodel"));
  server_->script(
      {{"/manifest.json", {manifest_response(m)}}, {"/a", {respond(200, model_body("b.zelmodel"))}}});
  expect_error(download(), "Checksum mismatch for downloaded model");
  // One request for the lookup and one for the refresh after the mismatch.
  EXPECT_EQ(server_->count("/manifest.json"), 2);
  // The refresh brought back the same entry, so fetching the model again could not help and must
  // not happen.
  EXPECT_EQ(server_->count("/a"), 1);
  EXPECT_EQ(read_file(dir_ / "a.zelmodel"), "old");  // never touched
  EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
}

TEST_F(DownloadTest, ChecksumMismatchThenAChangedEntryDownloadsAgain) {
  // `first` answers the lookup and `second` the refresh after the mismatch. `second_path` is where
  // the second model request must go.
  struct Case {
    const char* name;
    json first;
    json second;
    const char* x_serves;  // the bodies of /x and /y
    const char* y_serves;
    const char* second_path;
    bool succeeds;
  };
  const std::string sha_a = model_sha256("a.zelmodel");
  // In "new checksum", /x serves a's bytes while the first manifest expects b's digest, which is a
  // mismatch. The refresh then names a's digest, and the second fetch of /x matches. In the last
  // case neither digest fits, yet "fff..." and "FFF..." count as different entries: entries are
  // compared by exact text, though a file's checksum is matched in either letter case.
  const Case cases[] = {
      {"new checksum", single("x", "a.zelmodel", model_sha256("b.zelmodel")),
       single("x", "a.zelmodel", sha_a), "a.zelmodel", "a.zelmodel", "/x", true},
      {"new file", single("x", "a.zelmodel", sha_a), single("y", "a.zelmodel", sha_a), "b.zelmodel",
       "a.zelmodel", "/y", true},
      // A different entry, so downloaded again; it cannot match either.
      {"checksum differing only in letter case", single("x", "a.zelmodel", std::string(64, 'f')),
       single("x", "a.zelmodel", std::string(64, 'F')), "a.zelmodel", "a.zelmodel", "/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_manifest_slot_for_testing();
    // A valid file left by the previous case would be reused, and no model request would be made.
    std::filesystem::remove(dir_ / "a.zelmodel");
    // Responses are handed out in order and the last one repeats: /x has a single response but is
    // asked for twice in the first and third cases.
    server_->script({{"/manifest.json", {manifest_response(c.first), manifest_response(c.second)}},
                     {"/x", {respond(200, model_body(c.x_serves))}},
                     {"/y", {respond(200, model_body(c.y_serves))}}});
    const Outcome o = download();
    EXPECT_EQ(server_->count("/manifest.json"), 2);
    const auto requests = server_->requests();
    int model_requests = 0;
    // The comparison adds 1 for each request that is not for the manifest.
    for (const auto& r : requests) model_requests += r["path"] != "/manifest.json";
    EXPECT_EQ(model_requests, 2);
    EXPECT_EQ(requests.back()["path"], c.second_path);
    if (c.succeeds) {
      expect_path(o, "a.zelmodel");
      EXPECT_EQ(read_file(dir_ / "a.zelmodel"), model_bytes("a.zelmodel"));
      EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
    } else {
      expect_error(o, "Checksum mismatch for downloaded model");
      // The body that failed its check is gone from the directory, under its staging name as well.
      EXPECT_EQ(dir_.entries(), Names{kCache});
    }
  }
}

TEST_F(DownloadTest, TheSecondFailureIsReported) {
  // The first entry fails on its checksum and the refreshed one on a 404, because "gone" has no
  // route. The caller must see the later error, not the mismatch that led to it.
  server_->script({{"/manifest.json",
                    {manifest_response(single("x", "a.zelmodel", model_sha256("a.zelmodel"))),
                     manifest_response(single("gone", "a.zelmodel", model_sha256("a.zelmodel")))}},
                   {"/x", {respond(200, model_body("b.zelmodel"))}}});
  expect_error(download(), "Failed to download model file: The requested URL returned error: 404");
  EXPECT_EQ(dir_.entries(), Names{kCache});
}

TEST_F(DownloadTest, LookupFailuresRefreshOnce) {
  struct Case {
    const char* name;
    json first;
    json second;  // null: the refresh fails
    std::string id;
    std::string text;
    bool found;
  };
  const std::string sha = model_sha256("a.zelmodel");
  // The caller's own id, quoted whole however long (a server's text is cut).
  const std::string long_id = std::string(300, 'm') + "\xC3\xA9";
  // Ids and versions must match exactly: "M" does not find "m", and neither "v6", "v07" nor "v8"
  // passes for v7. An id that is present without v7 gets a different message from an absent one.
  const Case cases[] = {
      {"absent id", manifest({{"other", "a", "a.zelmodel", sha}}),
       manifest({{"other", "a", "a.zelmodel", sha}}), "m", "Model `m` not found in manifest", false},
      {"id in another letter case", single("a", "a.zelmodel", sha), single("a", "a.zelmodel", sha), "M",
       "Model `M` not found in manifest", false},
      {"no v7", manifest({{"m", "a", "a.zelmodel", sha, "v6"}, {"m", "a", "a.zelmodel", sha, "v07"}}),
       manifest({{"m", "a", "a.zelmodel", sha, "v8"}}), "m", "Model `m` missing compatible version v7",
       false},
      {"long absent id", manifest({{"other", "a", "a.zelmodel", sha}}),
       manifest({{"other", "a", "a.zelmodel", sha}}), long_id,
       "Model `" + long_id + "` not found in manifest", false},
      {"long id without v7", manifest({{long_id, "a", "a.zelmodel", sha, "v6"}}),
       manifest({{long_id, "a", "a.zelmodel", sha, "v6"}}), long_id,
       "Model `" + long_id + "` missing compatible version v7", false},
      {"found after the refresh", manifest({{"other", "a", "a.zelmodel", sha}}),
       single("a", "a.zelmodel", sha), "m", "", true},
      {"refresh cannot reach the manifest", manifest({{"other", "a", "a.zelmodel", sha}}), nullptr, "m",
       "Failed to download manifest: The requested URL returned error: 503", false},
  };
  // The cache file stays between cases. A refresh that succeeds stores a manifest without max-age,
  // so the next case asks the server again. The case whose refresh fails could leave the copy with
  // max-age=600 on disk, which would spoil the count of a case placed after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_manifest_slot_for_testing();
    std::filesystem::remove(dir_ / "a.zelmodel");
    // The first manifest is fresh: only the refresh after the lookup asks again.
    json first =
        respond(200, text_body(c.first.dump()), json::array({json::array({"Cache-Control", "max-age=600"})}));
    // A null `second` turns the refresh into a 503, and that error is then reported in place of
    // the failed lookup.
    json second = c.second.is_null() ? respond(503) : manifest_response(c.second);
    server_->script({{"/manifest.json", {first, second}}, {"/a", {respond(200, model_body("a.zelmodel"))}}});
    const Outcome o = download(c.id);
    // Exactly one refresh follows a failed lookup, even though the manifest in hand is still fresh
    // for 600 seconds.
    EXPECT_EQ(server_->count("/manifest.json"), 2);
    if (c.found) {
      expect_path(o, "a.zelmodel");
    } else {
      expect_error(o, c.text);
      EXPECT_EQ(server_->count("/a"), 0);
    }
  }
}

TEST_F(DownloadTest, AFailedFirstManifestIsReportedAtOnce) {
  server_->script({{"/manifest.json", {respond(500)}}});
  expect_error(download(), "Failed to download manifest: The requested URL returned error: 500");
  // A refresh is for a manifest that turned out not to help. When the first one cannot be had at
  // all, there is no second try.
  EXPECT_EQ(server_->count("/manifest.json"), 1);
  // The slot needs no clearing, since the failed request left no manifest. In this body the '[' is
  // the 11th character, which is the column named in the message.
  server_->script({{"/manifest.json", {respond(200, text_body("{\"models\":[]}"))}}});
  expect_error(download(),
               "Failed to parse manifest: invalid type: sequence, expected a map at line 1 column 11");
  // A manifest that cannot be parsed is not written to the cache file either.
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(DownloadTest, NotFoundAndEmptyBodies) {
  // The SHA-256 of zero bytes, so an empty body passes verification against it.
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // 404: nothing new on disk.
  server_->script(
      {{"/manifest.json", {manifest_response(single("a", "a.zelmodel", model_sha256("a.zelmodel")))}}});
  // No route is scripted for "/a", and the server answers 404 for such a path.
  expect_error(download(), "Failed to download model file: The requested URL returned error: 404");
  EXPECT_EQ(dir_.entries(), Names{kCache});

  // An empty body is a file like any other.
  for (const char* length : {"auto", "chunked", "none"}) {
    SCOPED_TRACE(length);
    clear_manifest_slot_for_testing();
    std::filesystem::remove(dir_ / "e.zelmodel");
    json empty = respond(200, text_body(""));
    empty["length"] = length;
    server_->script(
        {{"/manifest.json", {manifest_response(single("e", "e.zelmodel", empty_sha))}}, {"/e", {empty}}});
    expect_path(download(), "e.zelmodel");
    EXPECT_EQ(read_file(dir_ / "e.zelmodel"), "");
    EXPECT_EQ(dir_.entries(), (Names{kCache, "e.zelmodel"}));
  }
  // The same empty body under a digest it does not match. It must fail like any other content, and
  // e.zelmodel in the listing is only what the loop above left.
  clear_manifest_slot_for_testing();
  server_->script(
      {{"/manifest.json", {manifest_response(single("e", "f.zelmodel", model_sha256("a.zelmodel")))}},
       {"/e", {respond(200, text_body(""))}}});
  expect_error(download(), "Checksum mismatch for downloaded model");
  EXPECT_EQ(dir_.entries(), (Names{kCache, "e.zelmodel"}));
}

TEST_F(DownloadTest, TheBodyArrivesWhateverItsFraming) {
  for (const char* length : {"chunked", "none"}) {
    SCOPED_TRACE(length);
    clear_manifest_slot_for_testing();
    // Otherwise the second framing would find the file of the first, reuse it and never read a
    // body.
    std::filesystem::remove(dir_ / "a.zelmodel");
    json body = respond(200, model_body("a.zelmodel"));
    body["length"] = length;
    body["pause_after"] = json::array({10, 0.05});
    server_->script(
        {{"/manifest.json", {manifest_response(single("a", "a.zelmodel", model_sha256("a.zelmodel")))}},
         {"/a", {body}}});
    expect_path(download(), "a.zelmodel");
    EXPECT_EQ(read_file(dir_ / "a.zelmodel"), model_bytes("a.zelmodel"));
  }
}

TEST_F(DownloadTest, ATargetThatIsADirectoryFailsWithoutARequest) {
  std::filesystem::create_directory(dir_ / "a.zelmodel");
  server_->script(
      {{"/manifest.json", {manifest_response(single("a", "a.zelmodel", model_sha256("a.zelmodel")))}},
       {"/a", {respond(200, model_body("a.zelmodel"))}}});
  // The directory is noticed before the model is asked for, although the route would have served a
  // valid body.
  expect_error(download(), "I/O error: Is a directory");
  EXPECT_EQ(server_->count("/a"), 0);
  EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
}

TEST_F(DownloadTest, NamesUpToTheFileSystemsLimitAreStored) {
  // Their staging names, longer than the limit as they would be, are cut.
  for (const std::size_t length : {250, 255}) {
    SCOPED_TRACE(length);
    clear_manifest_slot_for_testing();
    std::filesystem::remove(dir_ / kCache);
    const std::string name(length, 'n');
    server_->script({{"/manifest.json", {manifest_response(single("a", name, model_sha256("a.zelmodel")))}},
                     {"/a", {respond(200, model_body("a.zelmodel"))}}});
    expect_path(download(), name);
    EXPECT_EQ(read_file(dir_ / name), model_bytes("a.zelmodel"));
    EXPECT_EQ(dir_.entries(), (Names{kCache, name}));
    // Removed so that the listing for the next length holds only its own name.
    std::filesystem::remove(dir_ / name);
  }
}

// Entries under the model's or the cache file's name that are no regular
// file. Reading one could block or never end, so each download runs in a
// process of its own, with a deadline and a bound on its memory.
TEST_F(DownloadTest, EntriesThatAreNoRegularFile) {
  enum class Entry { LinkToDevZero, Fifo, Directory, LinkToValidCopy };
  struct Case {
    const char* name;
    const char* entry_name;
    Entry entry;
    const char* error;  // "" when the download succeeds
  };
  // Only a directory under the model's name makes the download fail. The same obstacle under the
  // cache's name must not cost the user the model, so those cases expect success.
  const Case cases[] = {
      {"model: link to /dev/zero", "a.zelmodel", Entry::LinkToDevZero, ""},
      {"model: FIFO", "a.zelmodel", Entry::Fifo, ""},
      {"model: directory", "a.zelmodel", Entry::Directory, "I/O error: Is a directory"},
      {"model: link to a valid copy", "a.zelmodel", Entry::LinkToValidCopy, ""},
      {"cache: link to /dev/zero", kCache, Entry::LinkToDevZero, ""},
      {"cache: FIFO", kCache, Entry::Fifo, ""},
      {"cache: directory", kCache, Entry::Directory, ""},
      {"cache: link to a valid copy", kCache, Entry::LinkToValidCopy, ""},
  };
  const std::string sha = model_sha256("a.zelmodel");
  const json m = single("a", "a.zelmodel", sha);
  // The slot needs no clearing in this loop, because each download runs in a child process that
  // starts without one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool model = std::string(c.entry_name) == "a.zelmodel";
    TempDir dir;
    // Link targets live outside the download directory, so the listing check at the end is the
    // same for each case.
    TempDir elsewhere;
    const std::filesystem::path entry = dir / c.entry_name;
    // The cache copy is as tempting as it can be: fetched just now and good for 100000 seconds.
    // Were the link followed, the manifest would not be requested and the count below would be 0
    // instead of 1.
    const std::string copy = model ? model_bytes("a.zelmodel")
                                   : R"({"fetched_at":)" + std::to_string(std::time(nullptr)) +
                                         R"(,"max_age":100000,"etag":null,"manifest":)" + m.dump() + "}";
    switch (c.entry) {
      case Entry::LinkToDevZero:
        // Reading /dev/zero never reaches an end, so a reader that follows the link fills memory
        // until the limit below stops it.
        std::filesystem::create_symlink("/dev/zero", entry);
        break;
      case Entry::Fifo:
        // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does
        // here. The deadline catches that.
        ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
        break;
      case Entry::Directory:
        std::filesystem::create_directory(entry);
        break;
      case Entry::LinkToValidCopy:
        write_file(elsewhere / "copy", copy);
        std::filesystem::create_symlink(elsewhere / "copy", entry);
        break;
    }
    server_->script(
        {{"/manifest.json", {manifest_response(m)}}, {"/a", {respond(200, model_body("a.zelmodel"))}}});
    std::string error;
    auto child =
        downloader_test::Child::spawn(downloader_test::probe_command(*server_, "m", dir.path()), &error);
    ASSERT_NE(child, nullptr) << error;
    // The memory bound is in KiB: 1024 * 1024 KiB is 1 GiB.
    if (!child->wait(60s, 1024 * 1024)) {
      ADD_FAILURE() << (child->killed_for_memory() ? "more than 1 GiB resident" : "no end within 60 s")
                    << "\n"
                    << child->output();
      continue;
    }
    const std::string& out = child->output();
    if (*c.error == '\0') {
      EXPECT_EQ(child->exit_status(), 0) << out;
      // The newlines on both sides tie the match to a whole line, so a longer path or log text
      // that merely contains it does not count.
      EXPECT_NE(out.find("\nOK " + (dir / "a.zelmodel").string() + "\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(child->exit_status(), 1) << out;
      EXPECT_NE(out.find(std::string("\nERR ") + c.error + "\n"), std::string::npos) << out;
    }
    // The download's own peak: the entry was never read into memory.
    unsigned long long before = 0;
    unsigned long long after = 0;
    const std::size_t hwm = out.find("\nHWM ");
    ASSERT_NE(hwm, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + hwm, "\nHWM %llu %llu", &before, &after), 2) << out;
    // The figures are in KiB, so the limit is 64 MiB of growth. This catches a large read that
    // stays under the 1 GiB bound above.
    EXPECT_LT(after - before, 64u * 1024) << "the peak grew by " << (after - before) << " KiB";

    // A regular file replaces every entry but a directory; what a link
    // pointed to is left as it was.
    EXPECT_EQ(std::filesystem::is_directory(entry), c.entry == Entry::Directory);
    if (c.entry != Entry::Directory) {
      // symlink_status looks at the entry itself. Asking about the path directly would follow a
      // link and accept one that points to a regular file.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(entry)));
      if (model) {
        EXPECT_EQ(read_file(entry), model_bytes("a.zelmodel"));
      } else {
        // The cache file wraps the manifest with its own fields, so only that member is compared.
        EXPECT_EQ(json::parse(read_file(entry))["manifest"], m);
      }
    }
    if (c.entry == Entry::LinkToValidCopy) {
      EXPECT_EQ(read_file(elsewhere / "copy"), copy);
    }
    // No entry was taken for a valid copy: both are fetched, but for a model
    // under a directory's name, which fails before its request (and so asks
    // for the manifest once more).
    const bool failed = c.entry == Entry::Directory && model;
    EXPECT_EQ(server_->count("/manifest.json"), failed ? 2 : 1);
    EXPECT_EQ(server_->count("/a"), failed ? 0 : 1);
    EXPECT_EQ(dir.entries(), (Names{kCache, "a.zelmodel"}));
  }
}

TEST_F(DownloadTest, RefusedFileNamesWriteNothingAnywhere) {
  const std::string sha = model_sha256("a.zelmodel");
  // The explicit length 3 keeps the NUL, which would otherwise end the string. "a\x01" and "b" are
  // separate literals because a hex escape takes in all hex digits after it, and 'b' is one. The
  // last name is one byte past the 255 that the test above stores.
  const std::vector<std::string> names = {"",
                                          ".",
                                          "..",
                                          "../a.zelmodel",
                                          "/tmp/a.zelmodel",
                                          "sub/a",
                                          "a/",
                                          "a\nb",
                                          std::string("a\0b", 3),
                                          "a\x01"
                                          "b",
                                          "a\x1f",
                                          "a\x7f",
                                          "a\xC2\x85",              // U+0085, a C1 control
                                          "\xE2\x80\xAEledom.exe",  // U+202E: shows as "exe.model"
                                          "\xE2\x81\xA6"
                                          "a\xE2\x81\xA9",  // an isolate
                                          kCache,
                                          std::string(256, 'a')};  // longer than any file system here takes
  for (const std::string& name : names) {
    // Dumped as JSON, the NUL and the newline appear as escapes in the trace.
    SCOPED_TRACE(json(name).dump());
    clear_manifest_slot_for_testing();
    std::filesystem::remove(dir_ / kCache);
    server_->script({{"/manifest.json", {manifest_response(single("a", name, sha))}},
                     {"/a", {respond(200, model_body("a.zelmodel"))}}});
    expect_error(download(), "Failed to download model file: invalid file name in manifest entry");
    EXPECT_EQ(server_->count("/a"), 0);
    // Only the cache file; the parent directory as it was.
    EXPECT_EQ(dir_.entries(), Names{kCache});
    // This is where "../a.zelmodel" would land if it were joined to the directory unchecked.
    EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "a.zelmodel"));
  }
}

TEST_F(DownloadTest, ARefusedEntryCostsOnlyManifestRequests) {
  // The manifest is asked for the lookup (not while the cache is fresh) and
  // once more after the refusal, in case a newer one names another file; the
  // model file never.
  const std::string sha = model_sha256("a.zelmodel");
  struct Case {
    const char* name;
    json manifest;
    const char* text;
  };
  const Case cases[] = {
      {"a file name that is not plain", single("a", "../a.zelmodel", sha),
       "Failed to download model file: invalid file name in manifest entry"},
      {"a file path with a NUL", single(std::string("a\0b", 3), "a.zelmodel", sha),
       "Failed to download model file: invalid file path in manifest entry"},
  };
  // Keeps the manifest fresh for 600 seconds, so with a cache file the lookup needs no request.
  const json fresh = json::array({json::array({"Cache-Control", "max-age=600"})});
  for (const Case& c : cases) {
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cached ? ", fresh cache" : ", no cache"));
      std::filesystem::remove(dir_ / kCache);
      const json routes = {{"/manifest.json", {respond(200, text_body(c.manifest.dump()), fresh)}},
                           {"/a", {respond(200, model_body("a.zelmodel"))}}};
      // The first run is there to fill the cache file, and its requests do not count: scripting
      // the routes again restarts the counters.
      if (cached) {
        server_->script(routes);
        expect_error(download(), c.text);
      }
      clear_manifest_slot_for_testing();  // a new process: only the cache file is left
      server_->script(routes);
      expect_error(download(), c.text);
      // With a fresh cache the lookup is answered from disk and only the request after the refusal
      // is left. Without one there are two.
      EXPECT_EQ(server_->count("/manifest.json"), cached ? 1 : 2);
      EXPECT_EQ(server_->count("/a"), 0);
    }
  }
}

TEST_F(DownloadTest, AFilePathWithANulIsRefusedWithoutARequest) {
  // A request would stop reading the path at the NUL and fetch "/a".
  const std::string sha = model_sha256("a.zelmodel");
  // The length 14 covers "a", the NUL and the 12 characters after it. Since "/a" serves bytes that
  // match the checksum, a path cut at the NUL would pass verification, so the refusal has to come
  // from the path check itself.
  server_->script(
      {{"/manifest.json", {manifest_response(single(std::string("a\0../../secret", 14), "a.zelmodel", sha))}},
       {"/a", {respond(200, model_body("a.zelmodel"))}}});
  expect_error(download(), "Failed to download model file: invalid file path in manifest entry");
  EXPECT_EQ(server_->count("/a"), 0);
  EXPECT_EQ(dir_.entries(), Names{kCache});
}

TEST_F(DownloadTest, UpToTenRedirectsAreFollowed) {
  // With 10 hops, /r0 to /r9 redirect and /r10 serves the file. With 11, /r10 redirects as well,
  // one more than is allowed. Even steps use 302 and odd ones 301, so both kinds are followed.
  for (const int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    clear_manifest_slot_for_testing();
    std::filesystem::remove(dir_ / "a.zelmodel");
    json routes = json::object();
    routes["/manifest.json"] = {manifest_response(single("r0", "a.zelmodel", model_sha256("a.zelmodel")))};
    for (int i = 0; i < hops; ++i)
      routes["/r" + std::to_string(i)] = {
          respond(i % 2 == 0 ? 302 : 301, nullptr,
                  json::array({json::array({"Location", "/r" + std::to_string(i + 1)})}))};
    routes["/r" + std::to_string(hops)] = {respond(200, model_body("a.zelmodel"))};
    server_->script(routes);
    const Outcome o = download();
    if (hops == 10) {
      expect_path(o, "a.zelmodel");
    } else {
      expect_error(o, "Failed to download model file: Maximum (10) redirects followed");
      // The file from the 10-hop pass was removed at the top of the loop, so nothing but the cache
      // file may be here.
      EXPECT_EQ(dir_.entries(), Names{kCache});
    }
  }
}

TEST_F(DownloadTest, RedirectsToPlainHttpAreRefused) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_->plain_port());
  // Both schemes share the routes: the first request for "/a" gets this redirect, and a client
  // that followed it would get the body scripted next.
  const json moved = respond(302, nullptr, json::array({json::array({"Location", plain + "/a"})}));
  // The plain server would hand out a file matching a swapped checksum.
  server_->script(
      {{"/manifest.json", {manifest_response(single("a", "a.zelmodel", model_sha256("b.zelmodel")))}},
       {"/a", {moved, respond(200, model_body("b.zelmodel"))}}});
  const Outcome o = download();
  ASSERT_FALSE(o.ok());
  // rfind with position 0 can match only at the start, so this is a prefix check. The rest of the
  // message is left open.
  EXPECT_EQ(o.error().rfind("Failed to download model file: ", 0), 0u) << o.error();
  // The checksum alone would not stop this download, as the body matches it. What must hold is
  // that no request went out over plain HTTP.
  for (const auto& r : server_->requests()) EXPECT_EQ(r["scheme"], "https");
  EXPECT_EQ(dir_.entries(), Names{kCache});

  // The same for the manifest, which is the worse one to lose, since it supplies the checksums.
  clear_manifest_slot_for_testing();
  server_->script(
      {{"/manifest.json", {respond(302, nullptr, json::array({json::array({"Location", plain + "/m"})}))}},
       {"/m", {manifest_response(single("a", "a.zelmodel", model_sha256("b.zelmodel")))}}});
  const Outcome m = download();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().rfind("Failed to download manifest: ", 0), 0u) << m.error();
  EXPECT_EQ(server_->count("/m"), 0);
}

TEST_F(DownloadTest, ProxiesComeFromTheEnvironmentOfEachRequest) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server_->plain_port());
  // A port nothing listens on: the server's port after it stopped would do,
  // but a port of our own closed socket is simpler.
  const std::string closed = "http://127.0.0.1:1";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool through_proxy;
    bool succeeds;
  };
  // Covered here are both spellings of the https variable, the ALL_PROXY fallback and the NO_PROXY
  // exception. An unreachable http_proxy must do no harm, because the URLs here are https.
  const Case cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy}}, true, true},
      {"https_proxy", {{"https_proxy", proxy}}, true, true},
      {"ALL_PROXY unreachable", {{"ALL_PROXY", closed}}, false, false},
      {"http_proxy is for http only", {{"http_proxy", closed}}, false, true},
      {"NO_PROXY", {{"HTTPS_PROXY", closed}, {"NO_PROXY", "127.0.0.1"}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_manifest_slot_for_testing();
    std::filesystem::remove(dir_ / "a.zelmodel");
    std::filesystem::remove(dir_ / kCache);
    server_->script(
        {{"/manifest.json", {manifest_response(single("a", "a.zelmodel", model_sha256("a.zelmodel")))}},
         {"/a", {respond(200, model_body("a.zelmodel"))}}});
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    const Outcome o = download();
    // Runs before any ASSERT can leave the test, so the variables do not leak into later cases or
    // tests.
    downloader_test::clear_proxy_environment();
    if (c.succeeds) {
      expect_path(o, "a.zelmodel");
    } else {
      ASSERT_FALSE(o.ok());
      // The manifest is the first thing asked for, so a dead proxy shows up as a manifest failure.
      EXPECT_EQ(o.error().rfind("Failed to download manifest: ", 0), 0u) << o.error();
    }
    int connects = 0;
    for (const auto& r : server_->requests()) connects += r["method"] == "CONNECT";
    // Each of the two requests, manifest and model, opens its own tunnel, hence two CONNECTs.
    EXPECT_EQ(connects, c.through_proxy ? 2 : 0);
  }
}

TEST_F(DownloadTest, TheBuiltInServerIsReachedOnlyWhenConfigured) {
  // The seam without a Remote: through a proxy that is down, so no name is
  // ever resolved.
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  const Outcome o = download_model("m", dir_.path());
  // Cleared ahead of the first ASSERT, for the same reason as in the proxy test.
  downloader_test::clear_proxy_environment();
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().rfind("Failed to download manifest: ", 0), 0u) << o.error();
  const Remote built_in = Remote::built_in();
  EXPECT_EQ(built_in.base_url, ZEL_TEST_ARTIFACT_BASE_URL);
  const std::string ca_file = ZEL_TEST_ARTIFACT_CA_FILE;
  // roots_pem holds the certificates themselves, not the path of the file they come from.
  EXPECT_EQ(built_in.roots_pem, ca_file.empty() ? std::string() : read_file(ca_file));
  EXPECT_EQ(built_in.manifest_timeout, std::chrono::seconds(30));
  EXPECT_EQ(built_in.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(built_in.low_speed_time, std::chrono::seconds(30));
  EXPECT_EQ(built_in.model_timeout, std::chrono::minutes(10));
  // 2^31 bytes is 2 GiB. The shift needs the 64-bit type, since the result does not fit in a
  // signed 32-bit int.
  EXPECT_EQ(built_in.max_model_bytes, std::uint64_t{1} << 31);
}

TEST_F(DownloadTest, TheDownloadDirectoryIsCreatedOrRefused) {
  server_->script(
      {{"/manifest.json", {manifest_response(single("a", "a.zelmodel", model_sha256("a.zelmodel")))}},
       {"/a", {respond(200, model_body("a.zelmodel"))}}});
  // None of the three levels exists yet, and the empty component appended below gives the path a
  // trailing slash, which must not matter.
  const auto nested = dir_.path() / "x" / "y" / "z";
  const Outcome o = download_model("m", nested / "", server_->remote());
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(read_file(nested / "a.zelmodel"), model_bytes("a.zelmodel"));

  write_file(dir_ / "file", "x");
  // One path is a regular file where a directory is needed, the other lies beneath that file and
  // so cannot be created.
  for (const auto& bad : {dir_.path() / "file", dir_.path() / "file" / "sub"}) {
    const Outcome r = download_model("m", bad, server_->remote());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("I/O error: ", 0), 0u) << r.error();
  }
}

TEST_F(DownloadTest, AnEmptyDirectoryMeansTheWorkingDirectory) {
  server_->script(
      {{"/manifest.json", {manifest_response(single("a", "a.zelmodel", model_sha256("a.zelmodel")))}},
       {"/a", {respond(200, model_body("a.zelmodel"))}}});
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const Outcome o = download_model("m", "", server_->remote());
  // The working directory belongs to the whole process, so it is restored before an ASSERT can end
  // the test.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(o.ok()) << o.error();
  // The result stays relative. Paths compare element by element, so "./a.zelmodel" or an absolute
  // path would not be equal.
  EXPECT_EQ(o.value(), std::filesystem::path("a.zelmodel"));
  EXPECT_EQ(dir_.entries(), (Names{kCache, "a.zelmodel"}));
}

TEST_F(DownloadTest, PlantedLinksAtStagingNamesAreNeverFollowed) {
  write_file(dir_ / "victim", "keep");
  // This process's next staging names for the model, each a link to the victim.
  const std::string probe = staging_path(dir_ / "a.zelmodel").filename().string();
  const std::string prefix = "a.zelmodel." + std::to_string(getpid()) + ".";
  // stoull stops at the first character that is no digit. If the probe's name continues with
  // "7.download" after the prefix, it reads 7 and `next` is 8.
  const unsigned long long next = std::stoull(probe.substr(prefix.size())) + 1;
  std::vector<std::string> links;
  // Five links, numbers 8 to 12 in that example, leave room for the download to draw more than one
  // number before it reaches a free name.
  for (unsigned long long k = 0; k < 5; ++k) {
    links.push_back(prefix + std::to_string(next + k) + ".download");
    std::filesystem::create_symlink(dir_ / "victim", dir_ / links.back());
  }
  server_->script(
      {{"/manifest.json", {manifest_response(single("a", "a.zelmodel", model_sha256("a.zelmodel")))}},
       {"/a", {respond(200, model_body("a.zelmodel"))}}});
  expect_path(download(), "a.zelmodel");
  // Opening a staging name through its link would have overwritten this file with model bytes.
  EXPECT_EQ(read_file(dir_ / "victim"), "keep");
  EXPECT_EQ(read_file(dir_ / "a.zelmodel"), model_bytes("a.zelmodel"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "a.zelmodel"));
  Names expected{kCache, "a.zelmodel", "victim"};
  // The links themselves must stay too: the download steps past a taken name and does not delete
  // it.
  expected.insert(expected.end(), links.begin(), links.end());
  // Names sort as text, so 10 comes before 8 and the links may not be in the order they were made.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir_.entries(), expected);
}

}  // namespace
}  // namespace zel_model_downloader
