// Checksums, staging names and files, file names from the manifest, UTF-8.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "downloader/model_file.h"
#include "downloader/staging.h"
#include "harness.h"

namespace zel_model_downloader {
namespace {

using downloader_test::read_file;
using downloader_test::TempDir;
using downloader_test::write_file;

// Digests from Python's hashlib.
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ValidateFile, ComparesTheDigestInEitherLetterCase) {
  struct Case {
    std::string content;
    std::string checksum;
    bool valid;
  };
  const std::string upper_abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const Case cases[] = {
      {"", kEmpty, true},
      {"abc", kAbc, true},
      {"abc", upper_abc, true},
      {"abc", "Ba7816bF8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015aD", true},
      {"abd", kAbc, false},
      {"", kAbc, false},
      // Nothing is trimmed or stripped.
      {"abc", std::string("sha256:") + kAbc, false},
      {"abc", std::string(" ") + kAbc, false},
      {"abc", std::string(kAbc) + "\n", false},
      {"abc", std::string(kAbc).substr(0, 63), false},
      {"abc", "", false},
      // Around the 8192-byte read size.
      {std::string(8191, 'a'), "d691798dcd3bab9099e84b4cbc484caef67262d1ef5dca83330d07f5ce4740dd", true},
      {std::string(8192, 'a'), "dd4e6730520932767ec0a9e33fe19c4ce24399d6eba4ff62f13013c9ed30ef87", true},
      {std::string(8193, 'a'), "9c10c48d1f1d6618db88fde2c25409181c9201ed34ec6815d62bcf57c10d177b", true},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checksum + " over " + std::to_string(c.content.size()) + " bytes");
    write_file(dir / "f", c.content);
    const auto r = validate_file(dir / "f", c.checksum);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value(), c.valid);
  }
}

TEST(ValidateFile, ReportsFilesThatCannotBeRead) {
  TempDir dir;
  const auto missing = validate_file(dir / "absent", kEmpty);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory");
  const auto directory = validate_file(dir.path(), kEmpty);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().display(), "I/O error: Is a directory");
}

TEST(ValidateFile, OnlyARegularFileIsAValidCopy) {
  // Entries that cannot hang a read (a FIFO and a link to /dev/zero are in
  // the download tests, each in a process of its own with a deadline).
  TempDir dir;
  write_file(dir / "valid", "abc");
  std::filesystem::create_directory(dir / "subdir");
  std::filesystem::create_symlink(dir / "valid", dir / "link to a valid copy");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling link");
  std::filesystem::create_symlink(dir / "subdir", dir / "link to a directory");
  std::filesystem::create_symlink(dir / "loop", dir / "loop");
  struct Case {
    std::filesystem::path path;
    std::string outcome;  // "true", "false" or the error's display text
  };
  const Case cases[] = {
      {dir / "valid", "true"},
      {dir / "link to a valid copy", "false"},
      {dir / "dangling link", "false"},
      {dir / "link to a directory", "false"},
      {dir / "loop", "false"},
      {dir / "subdir", "I/O error: Is a directory"},
      // A loop further up the path is no link under the name.
      {dir / "loop" / "valid", "I/O error: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = validate_file(c.path, kAbc);
    EXPECT_EQ(r.ok() ? (r.value() ? "true" : "false") : r.error().display(), c.outcome);
  }
  EXPECT_EQ(read_file(dir / "valid"), "abc");
}

TEST(FileNames, OnlyPlainNamesOtherThanTheCacheFile) {
  for (const std::string& name :
       std::vector<std::string>{"a.zelmodel", "model", "..a", "a..", ".hidden", "a b", "\xC3\xA9", "a\\b",
                                ".manifest-cache.json.x", "~", std::string(255, 'a'),
                                // Next to the refused ranges: U+00A0, U+2029, U+202F, U+2065, U+206A.
                                "\xC2\xA0", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\xA5", "\xE2\x81\xAA",
                                "\xF0\x9F\x98\x80.zelmodel"})
    EXPECT_TRUE(is_plain_file_name(name)) << name;
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("/abs"),
        std::string("a/"), std::string("a\0b", 3), std::string("a\x01"), std::string("a\nb"),
        std::string("\x1f"), std::string("a\x7f"), std::string(".manifest-cache.json"),
        std::string(256, 'a')})
    EXPECT_FALSE(is_plain_file_name(name)) << name;
}

TEST(FileNames, RefuseC1ControlsBidiOverridesAndInvalidUtf8) {
  struct Case {
    const char* what;
    std::string name;
  };
  const Case cases[] = {
      {"U+0080, the first C1 control", "a\xC2\x80"},
      {"U+0085, next line", "\xC2\x85model"},
      {"U+009F, the last C1 control",
       "a\xC2\x9F"
       "b"},
      {"U+202A, left-to-right embedding",
       "\xE2\x80\xAA"
       "a"},
      {"U+202E, right-to-left override", "\xE2\x80\xAEledom.exe"},
      {"U+2066, left-to-right isolate", "a\xE2\x81\xA6"},
      {"U+2069, pop directional isolate",
       "a\xE2\x81\xA9"
       "b"},
      {"a lone byte above ASCII", "a\xFF"},
      {"a C1 byte alone", "a\x85"},
      {"a sequence cut short", "a\xC3"},
      {"an overlong NUL",
       "a\xC0\x80"
       "b"},
  };
  for (const Case& c : cases) EXPECT_FALSE(is_plain_file_name(c.name)) << c.what;
}

// The counter value a staging name carries.
unsigned long long counter_of(const std::filesystem::path& staging) {
  const std::string name = staging.filename().string();
  const std::string tail = name.substr(0, name.size() - std::string(".download").size());
  return std::stoull(tail.substr(tail.rfind('.') + 1));
}

TEST(StagingPath, NamesFileProcessAndConsecutiveCounter) {
  const std::string pid = std::to_string(getpid());
  const auto first = staging_path("models/enhancer.zelmodel");
  const unsigned long long n = counter_of(first);
  EXPECT_EQ(first,
            std::filesystem::path("models/enhancer.zelmodel." + pid + "." + std::to_string(n) + ".download"));
  EXPECT_EQ(
      staging_path("/x/.manifest-cache.json"),
      std::filesystem::path("/x/.manifest-cache.json." + pid + "." + std::to_string(n + 1) + ".download"));
  EXPECT_EQ(staging_path("bare"),
            std::filesystem::path("bare." + pid + "." + std::to_string(n + 2) + ".download"));
  // Invalid UTF-8 in the name becomes U+FFFD; no file name gives an empty one.
  EXPECT_EQ(staging_path("d/a\xFF"
                         "b"),
            std::filesystem::path("d/a\xEF\xBF\xBD"
                                  "b." +
                                  pid + "." + std::to_string(n + 3) + ".download"));
  EXPECT_EQ(staging_path("d/.."),
            std::filesystem::path("d/." + pid + "." + std::to_string(n + 4) + ".download"));
}

TEST(StagingPath, ShortensOnlyNamesTheDirectoryCannotHold) {
  TempDir dir;
  const long limit = pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 0);
  const std::string pid = std::to_string(getpid());
  const auto repeat = [](const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    // From the room the name has beside the suffix: the target's file name,
    // and the part of it the staging name keeps.
    std::function<std::pair<std::string, std::string>(std::size_t room)> make;
  };
  const Case cases[] = {
      {"fits exactly",
       [](std::size_t room) { return std::pair(std::string(room, 'f'), std::string(room, 'f')); }},
      {"one byte over",
       [](std::size_t room) { return std::pair(std::string(room + 1, 'f'), std::string(room, 'f')); }},
      {"250 bytes",
       [](std::size_t room) { return std::pair(std::string(250, 'n'), std::string(room, 'n')); }},
      // Cut before the first character that no longer fits whole.
      {"two-byte characters",
       [&](std::size_t room) { return std::pair(repeat("\xC3\xA9", 125), repeat("\xC3\xA9", room / 2)); }},
      // Invalid bytes become three-byte replacement characters first.
      {"invalid bytes",
       [&](std::size_t room) {
         return std::pair(std::string(100, '\xFF'), repeat("\xEF\xBF\xBD", room / 3));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The next counter value, and so the suffix of the next name.
    const unsigned long long n = counter_of(staging_path(dir / "x")) + 1;
    const std::string suffix = "." + pid + "." + std::to_string(n) + ".download";
    const auto [file_name, kept] = c.make(static_cast<std::size_t>(limit) - suffix.size());
    const std::filesystem::path staging = staging_path(dir / file_name);
    EXPECT_EQ(staging, dir.path() / (kept + suffix));
    EXPECT_LE(staging.filename().string().size(), static_cast<std::size_t>(limit));
  }

  // The file system takes the longest name it allows, and its staging file.
  const std::string longest(static_cast<std::size_t>(limit), 'L');
  auto s = StagingFile::create(dir / longest);
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_TRUE(s.value().write("x").ok());
  EXPECT_TRUE(s.value().finish().ok());
  EXPECT_TRUE(s.value().rename_to(dir / longest).ok());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{longest});
}

TEST(StagingFile, IsRemovedUnlessRenamed) {
  TempDir dir;
  std::filesystem::path path;
  {
    auto s = StagingFile::create(dir / "t");
    ASSERT_TRUE(s.ok());
    path = s.value().path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_TRUE(s.value().write("partial").ok());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{path.filename().string()});
  }
  EXPECT_TRUE(dir.entries().empty());

  {
    auto s = StagingFile::create(dir / "t");
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s.value().write("whole").ok());
    EXPECT_TRUE(s.value().finish().ok());
    EXPECT_TRUE(s.value().rename_to(dir / "t").ok());
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"t"});
  EXPECT_EQ(read_file(dir / "t"), "whole");

  // Mode 0666 before the umask.
  const mode_t old = umask(022);
  {
    auto s = StagingFile::create(dir / "u");
    ASSERT_TRUE(s.ok());
    struct stat st;
    ASSERT_EQ(stat(s.value().path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  umask(old);
}

TEST(StagingFile, NeverWritesThroughATakenName) {
  TempDir dir;
  write_file(dir / "victim", "keep");
  // The next names of this process, taken by a link to the victim, a dangling
  // link and a file; creation moves on past all of them.
  const unsigned long long next = counter_of(staging_path(dir / "t")) + 1;
  const std::string prefix = "t." + std::to_string(getpid()) + ".";
  const auto name = [&](unsigned long long k) { return prefix + std::to_string(next + k) + ".download"; };
  std::filesystem::create_symlink(dir / "victim", dir / name(0));
  std::filesystem::create_symlink(dir / "nowhere", dir / name(1));
  write_file(dir / name(2), "other");
  {
    auto s = StagingFile::create(dir / "t");
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(s.value().path().filename(), name(3));
    EXPECT_TRUE(s.value().write("mine").ok());
  }
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_EQ(read_file(dir / name(2)), "other");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / name(0)));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(dir.entries().size(), 4u);  // the three taken names and the victim

  // After 100 taken names the creation gives up.
  const unsigned long long from = counter_of(staging_path(dir / "t")) + 1;
  for (unsigned long long k = 0; k < StagingFile::kCreateAttempts; ++k)
    write_file(dir / (prefix + std::to_string(from + k) + ".download"), "");
  auto s = StagingFile::create(dir / "t");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "I/O error: File exists");
}

TEST(StagingFile, ReportsADirectoryItCannotWriteIn) {
  auto s = StagingFile::create("/nonexistent-zel-dir/t");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "I/O error: No such file or directory");
}

// Directory entries planted beside the target "a.zelmodel": which ones a
// cleanup of the target's abandoned staging files removes.
TEST(AbandonedStagingFiles, OnlyUnlockedStagingFilesOfTheTargetGo) {
  TempDir dir;
  write_file(dir / "victim", "keep");
  const long limit = pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 20);
  const auto room = [&](const std::string& suffix) {
    return static_cast<std::size_t>(limit) - suffix.size();
  };
  // A file name too long for its staging names, which keep only its start.
  const std::string long_name(static_cast<std::size_t>(limit) - 5, 'f');

  enum class Kind { File, Link, DanglingLink, Directory, Fifo };
  struct Case {
    std::string name;
    Kind kind;
    std::string target;  // the file name whose staging files are removed
    bool removed;
  };
  const Case cases[] = {
      {"a.zelmodel.4242.0.download", Kind::File, "a.zelmodel", true},
      {"a.zelmodel.1.123456789.download", Kind::File, "a.zelmodel", true},
      {"a.zelmodel.0.0.download", Kind::File, "a.zelmodel", true},
      // Other entries, the cache's staging files, near misses.
      {"a.zelmodel", Kind::File, "a.zelmodel", false},
      {"b.zelmodel.4242.0.download", Kind::File, "a.zelmodel", false},
      {"xa.zelmodel.4242.0.download", Kind::File, "a.zelmodel", false},
      {"a.zelmodel.x.4242.0.download", Kind::File, "a.zelmodel", false},
      {".manifest-cache.json.4242.0.download", Kind::File, "a.zelmodel", false},
      {"a.zelmodel.4242.0.download.part", Kind::File, "a.zelmodel", false},
      {"a.zelmodel.4242.0.DOWNLOAD", Kind::File, "a.zelmodel", false},
      {"a.zelmodel.4242.download", Kind::File, "a.zelmodel", false},
      {"a.zelmodel.4242.0x1.download", Kind::File, "a.zelmodel", false},
      {"a.zelmodel.-1.0.download", Kind::File, "a.zelmodel", false},
      {"a.zelmodel.04242.0.download", Kind::File, "a.zelmodel", false},
      {"a.zelmodel.4242.00.download", Kind::File, "a.zelmodel", false},
      {"a.zelmodel..0.download", Kind::File, "a.zelmodel", false},
      {"a.zelmodel.4242..download", Kind::File, "a.zelmodel", false},
      // Staging names, but not regular files: nothing is followed or opened.
      {"a.zelmodel.7.1.download", Kind::Link, "a.zelmodel", false},
      {"a.zelmodel.7.2.download", Kind::DanglingLink, "a.zelmodel", false},
      {"a.zelmodel.7.3.download", Kind::Directory, "a.zelmodel", false},
      {"a.zelmodel.7.4.download", Kind::Fifo, "a.zelmodel", false},
      // A long file name: the staging name keeps what fits beside its suffix.
      {long_name.substr(0, room(".12.3.download")) + ".12.3.download", Kind::File, long_name, true},
      {long_name.substr(0, room(".1234.56.download")) + ".1234.56.download", Kind::File, long_name, true},
      {long_name.substr(0, room(".12.3.download") - 1) + ".12.3.download", Kind::File, long_name, false},
      {long_name.substr(0, room(".12.3.download")) + ".12.3.download", Kind::File, "a.zelmodel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = dir / c.name;
    switch (c.kind) {
      case Kind::File:
        write_file(path, "partial");
        break;
      case Kind::Link:
        std::filesystem::create_symlink(dir / "victim", path);
        break;
      case Kind::DanglingLink:
        std::filesystem::create_symlink(dir / "nowhere", path);
        break;
      case Kind::Directory:
        std::filesystem::create_directory(path);
        write_file(path / "inside", "keep");
        break;
      case Kind::Fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    }
    remove_abandoned_staging_files(dir / c.target);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), !c.removed);
    std::filesystem::remove_all(path);
  }
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"victim"});
}

TEST(AbandonedStagingFiles, ALockedFileStays) {
  TempDir dir;
  const std::filesystem::path target = dir / "a.zelmodel";
  // A writer of this process, through its staging file.
  auto live = StagingFile::create(target);
  ASSERT_TRUE(live.ok()) << live.error().display();
  ASSERT_TRUE(live.value().write("partial").ok());
  // A file locked through another descriptor of this process: the lock
  // belongs to the open file, not to the process.
  const std::string other = "a.zelmodel.4242.0.download";
  write_file(dir / other, "partial");
  const int fd = open((dir / other).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const std::string live_name = live.value().path().filename().string();
  std::vector<std::string> both{live_name, other};
  std::sort(both.begin(), both.end());

  remove_abandoned_staging_files(target);
  EXPECT_EQ(dir.entries(), both);
  EXPECT_EQ(read_file(live.value().path()), "partial");

  // Unlocked, the file is abandoned.
  close(fd);
  remove_abandoned_staging_files(target);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{live_name});
  ASSERT_TRUE(live.value().finish().ok());
  ASSERT_TRUE(live.value().rename_to(target).ok());
  EXPECT_EQ(read_file(target), "partial");
}

}  // namespace
}  // namespace zel_model_downloader
