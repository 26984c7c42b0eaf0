#include "downloader/manifest_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "common/env.h"
#include "common/utf8.h"
#include "downloader/manifest_json.h"
#include "downloader/staging.h"

namespace zel_model_downloader {
namespace {

// How often a caller waiting for the slot asks its stop check.
constexpr std::chrono::milliseconds kStopPollPeriod{20};

// The slot's lock, held for a whole refresh. A waiter with a stop check wakes
// every kStopPollPeriod to ask it, and asks it without holding anything: the
// check may run code of the caller's.
class RefreshLock {
 public:
  // False, without the lock, once `stop` said stop.
  bool acquire(const StopCheck& stop) {
    for (;;) {
      if (stop && stop()) return false;
      std::unique_lock guard(mutex_);
      const auto free = [this] { return !held_; };
      if (stop) {
        released_.wait_for(guard, kStopPollPeriod, free);
      } else {
        released_.wait(guard, free);
      }
      if (!held_) {
        held_ = true;
        return true;
      }
    }
  }

  void release() {
    {
      const std::lock_guard guard(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// Releases the slot's lock at the end of a scope that acquired it.
class Held {
 public:
  explicit Held(RefreshLock& lock) : lock_(lock) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { lock_.release(); }

 private:
  RefreshLock& lock_;
};

// The process-wide entry. Never destroyed: a download on an abandoned thread
// may still hold the lock while the process exits.
struct Slot {
  RefreshLock lock;
  std::shared_ptr<const CachedManifest> entry;
};

std::atomic<Slot*> g_slot{nullptr};

// Only the thread that forked lives on in the child; any other thread's hold
// on the lock would last for ever. The child gets a slot of its own and the
// parent's is left as it is: the forking thread itself may be inside a lookup
// (a signal handler that forks), and it keeps the slot it locked.
void fresh_slot_in_child() {
  if (g_slot.load(std::memory_order_relaxed) != nullptr) g_slot.store(new Slot, std::memory_order_relaxed);
}

Slot& slot() {
  static const bool installed = [] {
    g_slot.store(new Slot, std::memory_order_relaxed);
    return pthread_atfork(nullptr, nullptr, fresh_slot_in_child) == 0;
  }();
  (void)installed;
  return *g_slot.load(std::memory_order_relaxed);
}

// Whole seconds since the Unix epoch; nullopt before 1970.
std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

struct Freshness {
  std::uint64_t max_age = 0;
  bool no_store = false;
  std::optional<std::string> etag;
};

// The lifetime and entity tag of a response, from its final head.
Freshness read_freshness(const std::vector<HeaderField>& headers) {
  std::string cache_control;
  bool cache_control_seen = false;
  std::optional<std::uint64_t> age_header;
  bool age_seen = false;
  Freshness out;
  bool etag_seen = false;
  for (const HeaderField& h : headers) {
    const bool valid = is_header_value(h.value);
    if (common::equals_ignoring_case(h.name, "cache-control")) {
      if (!valid) continue;
      if (cache_control_seen) cache_control += ',';
      cache_control += h.value;
      cache_control_seen = true;
    } else if (common::equals_ignoring_case(h.name, "age") && !age_seen) {
      age_seen = true;
      if (valid) age_header = common::parse_u64(trim_spaces_and_tabs(h.value));
    } else if (common::equals_ignoring_case(h.name, "etag") && !etag_seen) {
      etag_seen = true;
      if (valid) out.etag = h.value;
    }
  }
  const std::uint64_t age = age_header.value_or(0);

  std::optional<std::uint64_t> lifetime;
  std::string_view rest = cache_control;
  while (cache_control_seen) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_spaces_and_tabs(rest.substr(0, comma));
    if (common::equals_ignoring_case(piece, "no-store")) {
      out.no_store = true;
      break;
    }
    if (common::equals_ignoring_case(piece, "no-cache")) {
      lifetime = 0;
    } else if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      if (common::equals_ignoring_case(trim_spaces_and_tabs(piece.substr(0, eq)), "max-age")) {
        const std::uint64_t value = common::parse_u64(trim_spaces_and_tabs(piece.substr(eq + 1))).value_or(0);
        lifetime = lifetime ? std::min(*lifetime, value) : value;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!out.no_store && lifetime) out.max_age = *lifetime > age ? *lifetime - age : 0;
  return out;
}

// The bytes of a regular file of at most kMaxCacheFileBytes. It is read under
// the process-wide lock: a symbolic link is not followed, and a FIFO or device
// is never waited on or read.
std::optional<std::string> read_cache_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxCacheFileBytes)
    return std::nullopt;
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    // The file may have grown since fstat.
    if (static_cast<std::uint64_t>(n) > kMaxCacheFileBytes - text.size()) return std::nullopt;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// The directory's cache file, or nullopt when it is missing, not a regular
// file, too large, unreadable, not UTF-8 or not a valid entry: any such file
// counts as absent.
std::optional<CachedManifest> load_cache_file(const std::filesystem::path& path) {
  const std::optional<std::string> text = read_cache_text(path);
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  Result<CachedManifest> decoded = decode_cached_manifest(*text);
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

// Replaces the cache file by renaming a complete staging file over it, or
// deletes it after "no-store". Failures only cost the cache file.
void persist(const std::filesystem::path& path, const CachedManifest& entry, bool no_store) {
  if (no_store) {
    ::unlink(path.c_str());
    return;
  }
  const std::string text = encode_cached_manifest(entry);
  Result<StagingFile> staging = StagingFile::create(path);
  if (!staging.ok()) return;
  if (!staging->write(text).ok() || !staging->finish().ok()) return;
  (void)staging->rename_to(path);  // on failure the staging file is removed with it
}

}  // namespace

Result<std::shared_ptr<const CachedManifest>> get_or_download_manifest(
    const std::filesystem::path& download_dir, const std::shared_ptr<const CachedManifest>& stale,
    const Remote& remote, const StopCheck& stop) {
  const std::optional<std::uint64_t> start = unix_seconds(std::chrono::system_clock::now());
  Slot& s = slot();
  if (!s.lock.acquire(stop)) return Error::manifest_download(kStoppedText);
  const Held held(s.lock);
  const std::uint64_t now = unix_seconds(std::chrono::system_clock::now()).value_or(0);

  if (!stale) {
    if (s.entry && s.entry->is_fresh(now)) return s.entry;
  } else if (s.entry && s.entry != stale && (!start || s.entry->fetched_at >= *start)) {
    // Fetched by another caller while this one waited for the lock.
    return s.entry;
  }

  const std::filesystem::path cache_file = download_dir / kManifestCacheFileName;
  std::optional<CachedManifest> from_file = load_cache_file(cache_file);
  if (!stale && from_file && from_file->is_fresh(now)) {
    s.entry = std::make_shared<const CachedManifest>(std::move(*from_file));
    return s.entry;
  }

  GetRequest request;
  request.url = remote.base_url + "manifest.json";
  request.total_timeout = remote.manifest_timeout;
  request.max_body_bytes = kMaxManifestBytes;
  request.stop = stop;
  // A tag that is no valid header value (a hand-edited file) is treated as
  // absent: the request goes out unconditionally and the tag is not kept.
  if (from_file && from_file->etag && !is_header_value(*from_file->etag)) from_file->etag.reset();
  if (from_file) request.if_none_match = from_file->etag;
  std::string body;
  const auto response = https_get(remote, request, [&body](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
  if (!response) return Error::manifest_download(response.error().text);
  const ResponseHead& head = *response;
  const Freshness freshness = read_freshness(head.headers);

  CachedManifest entry;
  if (head.status == 304) {
    if (!from_file)
      return Error::manifest_download("Server reported the manifest unchanged without being asked");
    entry.manifest = std::move(from_file->manifest);
    entry.etag = freshness.etag ? freshness.etag : from_file->etag;
  } else {
    if (!common::is_valid_utf8(body)) return Error::manifest_download("response body is not valid UTF-8");
    Result<Manifest> manifest = decode_manifest(body);
    if (!manifest.ok()) return std::move(manifest).error();
    entry.manifest = std::move(manifest).value();
    entry.etag = freshness.etag;
  }
  entry.fetched_at = unix_seconds(head.received_at).value_or(0);
  entry.max_age = freshness.max_age;

  persist(cache_file, entry, freshness.no_store);
  s.entry = std::make_shared<const CachedManifest>(std::move(entry));
  return s.entry;
}

void clear_manifest_slot_for_testing() {
  Slot& s = slot();
  s.lock.acquire({});
  const Held held(s.lock);
  s.entry.reset();
}

}  // namespace zel_model_downloader
