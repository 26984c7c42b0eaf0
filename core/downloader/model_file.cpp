#include "downloader/model_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <optional>

#include "common/ascii.h"
#include "common/utf8.h"
#include "downloader/manifest_cache.h"
#include "downloader/staging.h"
#include "net/exit_gate.h"

namespace zel_model_downloader {
namespace {

// A model transfer slower than this for Remote::low_speed_time fails.
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr std::size_t kReadChunk = 8192;

// The name's own metadata: a symbolic link is not followed.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Whether the SHA-256 of the bytes of the open regular file `fd`, read from
// its start (the file offset is left alone), equals `checksum`. Errors: Io.
Result<bool> digest_matches(int fd, std::string_view checksum) {
  // OpenSSL's exit cleanup must not run under the digest: the exit waits for
  // the pass, and the loop stops between chunks once the exit has begun.
  const auto pass = net::exit_gate::Pass::try_enter();
  if (!pass) return Error::io("SHA-256 unavailable");
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Error::io("SHA-256 unavailable");
  unsigned char chunk[kReadChunk];
  off_t offset = 0;
  for (;;) {
    if (net::exit_gate::exiting()) return Error::io("SHA-256 failed");
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0) return Error::io_errno(errno);
    if (n == 0) break;
    offset += n;
    if (EVP_DigestUpdate(ctx.get(), chunk, static_cast<std::size_t>(n)) != 1)
      return Error::io("SHA-256 failed");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return Error::io("SHA-256 failed");

  static constexpr char kHex[] = "0123456789abcdef";
  char hex[2 * EVP_MAX_MD_SIZE];
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xFu];
  }
  return common::equals_ignoring_case(checksum, std::string_view(hex, std::size_t{length} * 2));
}

// The target when it is present and valid; nullopt when it is absent or does
// not validate; an error when it cannot be read.
Result<std::optional<std::filesystem::path>> valid_target(const std::filesystem::path& target,
                                                          std::string_view checksum) {
  if (!metadata_readable(target)) return std::optional<std::filesystem::path>();
  Result<bool> valid = validate_file(target, checksum);
  if (!valid.ok()) return valid.error();
  return valid.value() ? std::optional(target) : std::nullopt;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name == kManifestCacheFileName) return false;
  if (name.size() > NAME_MAX) return false;
  if (!common::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (name[i] == '/' || b < 0x20u || b == 0x7Fu) return false;
    // C1 controls, U+0080-U+009F: C2 80 .. C2 9F.
    if (b == 0xC2u && static_cast<unsigned char>(name[i + 1]) <= 0x9Fu) return false;
    // Bidirectional overrides and isolates, which make a listing show another
    // name: U+202A-U+202E (E2 80 AA .. E2 80 AE), U+2066-U+2069 (E2 81 A6 .. E2 81 A9).
    if (b == 0xE2u) {
      const auto b1 = static_cast<unsigned char>(name[i + 1]);
      const auto b2 = static_cast<unsigned char>(name[i + 2]);
      if (b1 == 0x80u && b2 >= 0xAAu && b2 <= 0xAEu) return false;
      if (b1 == 0x81u && b2 >= 0xA6u && b2 <= 0xA9u) return false;
    }
  }
  return true;
}

Result<bool> validate_file(const std::filesystem::path& path, std::string_view checksum) {
  // Only a regular file can be a valid copy. A symbolic link is not followed
  // and a FIFO or device is never waited on or read: either could block or
  // never end. A rename of a valid file replaces such an entry.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st;
    // ELOOP also stands for a loop further up the path, which stays an error.
    if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    return Error::io_errno(error);
  }
  const FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::io_errno(errno);
  if (S_ISDIR(st.st_mode)) return Error::io_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return false;
  return digest_matches(fd, checksum);
}

Result<std::filesystem::path> Model::download(const std::filesystem::path& download_dir, const Remote& remote,
                                              const StopCheck& stop) const {
  // Refused before any request or file operation; so is a name longer than
  // the directory's file system accepts, rather than after the transfer.
  if (!is_plain_file_name(filename) || filename.size() > max_name_bytes(download_dir))
    return Error::model_file_download("invalid file name in manifest entry");
  // The request would read the path only up to a NUL: another file.
  if (file.find('\0') != std::string::npos)
    return Error::model_file_download("invalid file path in manifest entry");
  const std::filesystem::path target = download_dir / filename;
  // What an earlier download of this file left when its process was killed.
  remove_abandoned_staging_files(target);

  {
    auto reuse = valid_target(target, checksum);
    if (!reuse.ok()) return std::move(reuse).error();
    if (reuse.value()) return *reuse.value();
  }

  // The body streams into a staging file made at its first bytes, so a
  // request that fails leaves nothing behind and memory stays flat.
  std::optional<StagingFile> staging;
  std::optional<Error> write_error;
  const BodySink sink = [&](std::string_view bytes) {
    if (!staging) {
      auto created = StagingFile::create(target);
      if (!created.ok()) {
        write_error = created.error();
        return false;
      }
      staging.emplace(std::move(created).value());
    }
    Result<void> written = staging->write(bytes);
    if (!written.ok()) {
      write_error = std::move(written).error();
      return false;
    }
    return true;
  };
  GetRequest request;
  request.url = remote.base_url + file;
  request.connect_timeout = remote.connect_timeout;
  request.total_timeout = remote.model_timeout;
  request.low_speed_limit = kLowSpeedBytesPerSecond;
  request.low_speed_time = remote.low_speed_time;
  request.max_body_bytes = remote.max_model_bytes;
  request.stop = stop;
  const auto response = https_get(remote, request, sink);
  if (write_error) return *write_error;
  if (!response) return Error::model_file_download(response.error().text);

  if (!staging) {  // an empty body
    auto created = StagingFile::create(target);
    if (!created.ok()) return std::move(created).error();
    staging.emplace(std::move(created).value());
  }
  if (Result<void> finished = staging->finish(); !finished.ok()) return std::move(finished).error();

  // Read back through the locked descriptor: the very file written, and on
  // file systems with per-process record locks, closing another descriptor of
  // it would release the lock.
  Result<bool> valid = digest_matches(staging->fd(), checksum);
  if (!valid.ok()) return std::move(valid).error();
  if (!valid.value()) return Error::checksum_mismatch();

  // Another writer may have placed a valid file meanwhile.
  {
    auto placed = valid_target(target, checksum);
    if (!placed.ok()) return std::move(placed).error();
    if (placed.value()) return *placed.value();
  }
  Result<void> renamed = staging->rename_to(target);
  if (renamed.ok()) return target;
  auto placed = valid_target(target, checksum);
  if (!placed.ok()) return std::move(placed).error();
  if (placed.value()) return *placed.value();
  return std::move(renamed).error();
}

}  // namespace zel_model_downloader
