// Model: one loaded model file, and the downloads that fetch one by id.

#include <pthread.h>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>

#include "awaitable.h"
#include "classes.h"
#include "convert.h"
#include "error.h"
#include "path.h"
#include "sdk/bridge.h"
#include "sdk/threads.h"

namespace zel_sdk {

namespace {

// The path is converted before the file is opened, and unwrap raises the library's error as its
// Python exception, so a Model object is made only from a model that loaded.
std::unique_ptr<Model> from_file(py::object path) {
  const std::string text = to_path(path, "path");
  return std::make_unique<Model>(Model{unwrap(sdk::Model::from_file(text)), {}});
}

// Decodes with the "replace" handler: a byte that is not valid UTF-8 becomes U+FFFD instead of
// raising, so the bytes "a", 0xFF give "a" followed by U+FFFD. A null result therefore means
// another failure, such as no memory, with the Python error already set.
py::str path_text(const std::string& path) {
  PyObject* text = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace");
  if (text == nullptr) throw py::error_already_set();
  // The decoder returns a new reference; it is stolen, not borrowed, or the string would leak.
  return py::reinterpret_steal<py::str>(text);
}

constexpr const char* kNestedDownloadText =
    "Model.download cannot start while another download runs on the same thread (a signal handler "
    "called during a download)";

// Set while this thread runs a synchronous download. The signal handlers that run meanwhile must
// not start another one here: it would wait for the manifest lock the first one holds.
thread_local bool t_downloading = false;

// A child that a signal handler forks during a download has its own manifest lock, and no download
// of its own runs on this thread: the handler may download there.
void forget_download_in_child() { t_downloading = false; }

// The function-local static makes the registration happen once per process, however many downloads
// call this. A forked child inherits both the handler and the initialised static, so it does not
// register a second time.
void reset_download_flag_in_children() {
  static const bool installed = pthread_atfork(nullptr, nullptr, forget_download_in_child) == 0;
  (void)installed;
}

// Set by the runtime's exit hook: downloads of download_async end at their next step, since
// nothing can receive their outcome any more.
std::atomic<bool> g_downloads_ending{false};

// The synchronous download keeps the GIL, network included. Python's signal handlers run at each
// of its steps (on the main thread; no other thread has signals to handle): one that raises, as
// Ctrl-C's does with KeyboardInterrupt, ends the download, and its exception propagates.
py::str download(py::object model_id, py::object download_dir) {
  // Both arguments are converted before the thread's flag is looked at or set, so a conversion
  // error leaves the flag as it was.
  const std::string id = to_str(model_id, "model_id");
  const std::string dir = to_path(download_dir, "download_dir");
  // Reached with the flag set when a signal handler, run by the callback below, calls download
  // again on this thread. It must throw before the guard exists: the guard's destructor would
  // otherwise clear the flag of the outer download, which is still running.
  if (t_downloading) throw std::runtime_error(kNestedDownloadText);
  reset_download_flag_in_children();
  t_downloading = true;
  // Clears the flag on each way out: the normal return, the error raised by unwrap and a pending
  // Python exception.
  struct Done {
    ~Done() { t_downloading = false; }
  } done;
  // Remembers that a handler raised. The exception then stays set as the thread's current error
  // until the download has unwound.
  bool raised = false;
  auto placed = sdk::Model::download(id, dir, [&raised] {
    // Once a handler has raised, later calls skip PyErr_CheckSignals and go on answering true:
    // running further handlers with an exception already pending could replace or confuse it. A
    // nested download refused in a handler ends the outer one this way too, unless the handler
    // catches the RuntimeError.
    if (!raised && PyErr_CheckSignals() != 0) raised = true;
    return raised;
  });
  // Checked before the download's own result, whichever that is. A Python exception is pending
  // here, and returning a value or raising the library's error over it would lose the handler's
  // exception.
  if (raised) throw py::error_already_set();
  return path_text(unwrap(std::move(placed)));
}

// The download of download_async, on a blocking thread of the runtime, without the GIL. It ends
// early, at its next step, once its future is cancelled or the runtime shuts down; its outcome is
// dropped then.
class DownloadTask final : public sdk::Task {
 public:
  DownloadTask(std::string model_id, std::string dir, std::shared_ptr<std::atomic<bool>> cancelled,
               PendingCall call)
      : model_id_(std::move(model_id)),
        dir_(std::move(dir)),
        cancelled_(std::move(cancelled)),
        call_(std::move(call)) {}

  // Builds one outcome (the path, the library's error or a task failure) and hands it to the
  // pending call in one place at the end. Since the method is noexcept, an exception from the
  // download has to be turned into an outcome here; escaping would terminate the process.
  void run() noexcept override {
    Outcome outcome;
    try {
      const std::atomic<bool>& cancelled = *cancelled_;
      // Asked by the download at its steps; true ends it. Relaxed loads are enough, because the
      // two flags only say "stop" and publish no other data.
      auto placed = sdk::Model::download(model_id_, dir_, [&cancelled] {
        return cancelled.load(std::memory_order_relaxed) ||
               g_downloads_ending.load(std::memory_order_relaxed);
      });
      if (placed.ok()) {
        outcome = std::move(placed).value();
      } else {
        outcome = std::move(placed).error();
      }
    } catch (const std::exception& e) {
      outcome = sdk::TaskFailure{std::string("the download task failed: ") + e.what()};
    } catch (...) {
      outcome = sdk::TaskFailure{"the download task failed"};
    }
    // Completing consumes the pending call, so it happens once, after the download has ended in
    // whatever way.
    std::move(call_).complete(ResultKind::Path, std::move(outcome));
  }

  // No thread could take the task: its future fails instead.
  void fail(int error) && noexcept {
    std::move(call_).complete(
        ResultKind::Path, sdk::TaskFailure{"no blocking thread could be started: " + sdk::error_text(error)});
  }
  // Gives up the pending call without an outcome, for when download_async raises and its caller
  // never receives the future.
  void release() noexcept { call_.release(); }

 private:
  // The task owns its strings, since it runs after download_async has returned and that call's
  // locals are gone.
  std::string model_id_;
  std::string dir_;  // file-system bytes
  // Shared with the future's done callback, which writes it while the task reads it. Either side
  // may be destroyed first, so neither can own the flag alone.
  std::shared_ptr<std::atomic<bool>> cancelled_;
  PendingCall call_;
};

// Converts the arguments, opens a pending call with its future, links cancellation to a shared
// flag, then hands a task to the blocking threads and returns the future at once. Argument errors
// and a missing runtime raise before the pending call begins, so there is nothing to undo for
// them.
py::object download_async(py::object model_id, py::object download_dir) {
  std::string id = to_str(model_id, "model_id");
  std::string dir = to_path(download_dir, "download_dir");
  require_runtime();
  // From here on, each path must complete the call or release it.
  PendingCall call = PendingCall::begin();
  // Taken now because the call is moved into the task below, while the future is still needed for
  // the callback and the return value.
  py::object future = call.future();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  try {
    // The callback runs however the future finishes, so it asks whether that was a cancellation;
    // an ordinary result or error leaves the flag false. It captures its own copy of the shared
    // pointer, which lets the original be moved into the task.
    future.attr("add_done_callback")(py::cpp_function([cancelled](py::handle done) {
      if (py::cast<bool>(done.attr("cancelled")())) cancelled->store(true, std::memory_order_relaxed);
    }));
  } catch (...) {
    // No task owns the call yet, so it is released here before the exception goes on to the
    // caller.
    call.release();
    throw;
  }
  // After this line id, dir, cancelled and call are moved from; the pending call can be reached
  // only through the task.
  std::unique_ptr<sdk::Task> task =
      std::make_unique<DownloadTask>(std::move(id), std::move(dir), std::move(cancelled), std::move(call));
  int error = 0;
  // On refusal the task is still held here, and the pending call inside it has to be settled by
  // hand. The downcast is valid because the pointer was filled with a DownloadTask just above.
  if (!sdk::Bridge::global().spawn_blocking(task, error)) {
    auto* download = static_cast<DownloadTask*>(task.get());
    // This case raises from the call itself, so the future is dropped. With another error, such as
    // EAGAIN, the call returns normally and the failure is seen when the future is awaited.
    if (error == ESRCH) {  // the runtime was shut down meanwhile
      download->release();
      raise_runtime_shut_down();
    }
    std::move(*download).fail(error);
  }
  return future;
}

// The identifier is read and turned into a Python string while the shared borrow is held.
py::str get_id(Model& self) {
  SharedBorrow borrow(self.borrow);
  return str_or_unknown(self.model.id());
}

}  // namespace

// Only sets the flag and does not wait: a running background download notices it at its next step.
// Nothing here clears it again, so downloads started later stop as well. The synchronous download
// does not consult it.
void end_downloads_for_exit() { g_downloads_ending.store(true, std::memory_order_relaxed); }

// No constructor is registered, so Python code obtains a Model through from_file; the two
// downloads give a path to pass to it. The class is final, so Python cannot subclass it.
void define_model(py::module_& m) {
  py::class_<Model>(m, "Model", py::is_final(),
                    "A loaded model file: a high-level wrapper around the C library's model handle.\n\n"
                    "It offers a safe interface to the library and manages memory automatically: the "
                    "model is released when the object is, and processors, detectors and analyzers made "
                    "from it keep what they need, so the Model may be dropped before them.\n\n"
                    "Example:\n"
                    "    >>> model = Model.from_file(\"denoiser.zelmodel\")\n"
                    "    >>> processor = Processor(model)\n"
                    "    >>> config = ProcessorConfig.optimal(model)\n"
                    "    >>> processor.initialize(config)")
      .def_static("from_file", &from_file, py::arg("path"),
                  "from_file(path)\n--\n\n"
                  "Creates a new model instance from a file.\n\n"
                  "Several models can be loaded at once, for enhancement, voice activity detection or "
                  "analysis. The file is opened, mapped and fully validated here.\n\n"
                  "Args:\n"
                  "    path (str | pathlib.Path): path to a \".zelmodel\" file, fetched manually from the "
                  "model artifact server or with `Model.download()`.\n\n"
                  "Returns:\n    Model: the loaded model.\n\n"
                  "Raises:\n"
                  "    FileSystemError: the file is missing or cannot be read.\n"
                  "    ModelInvalidError: the file is not a valid model container.\n"
                  "    ModelVersionUnsupportedError: the container has another format version.\n"
                  "    FilePathInvalidError: the path contains a NUL character or is not valid UTF-8.\n\n"
                  "Examples:\n"
                  "    >>> model = Model.from_file(\"models/denoiser.zelmodel\")\n"
                  "    >>> model = Model.from_file(pathlib.Path(\"models\") / \"denoiser.zelmodel\")")
      .def_static("download", &download, py::arg("model_id"), py::arg("download_dir"),
                  "download(model_id, download_dir)\n--\n\n"
                  "Downloads a model file by id from the model artifact server.\n\n"
                  "Fetches the manifest, checks that the model exists in a version compatible with this "
                  "library, and downloads the model file into the directory (created if needed). An existing "
                  "file whose checksum matches is not downloaded again; one whose checksum does not match is "
                  "downloaded and replaced.\n\n"
                  "This call blocks and performs network I/O, holding the interpreter lock: no other Python "
                  "thread runs meanwhile. Use download_async() from asyncio code and in programs with "
                  "threads. On the main thread, signal handlers run while it waits: Ctrl-C ends it within "
                  "about a second with KeyboardInterrupt, leaving no partial file. On any other thread it "
                  "cannot be interrupted: it runs until it ends or reaches its limits, and the "
                  "KeyboardInterrupt follows in the main thread. A model-file transfer has 10 minutes in "
                  "all.\n\n"
                  "Args:\n"
                  "    model_id (str): the model identifier.\n"
                  "    download_dir (str | pathlib.Path): the directory where the model file is stored.\n\n"
                  "Returns:\n    str: the full path to the model file.\n\n"
                  "Raises:\n"
                  "    ModelDownloadError: the manifest or the file could not be fetched, the model or a "
                  "compatible version of it is not in the manifest, the checksum does not match, or the file "
                  "could not be stored; `details` holds the cause.\n"
                  "    FilePathInvalidError: the directory contains a NUL character or is not "
                  "valid UTF-8.\n"
                  "    KeyboardInterrupt: Ctrl-C during the download on the main thread (or the exception of "
                  "another signal handler that raised).\n\n"
                  "Example:\n"
                  "    >>> import tempfile\n"
                  "    >>> directory = tempfile.mkdtemp()\n"
                  "    >>> path = Model.download(\"my-model-id\", directory)\n"
                  "    >>> model = Model.from_file(path)")
      .def_static("download_async", &download_async, py::arg("model_id"), py::arg("download_dir"),
                  "download_async(model_id, download_dir)\n--\n\n"
                  "Downloads a model file by id from the model artifact server, as an awaitable.\n\n"
                  "Does what download() does: fetches the manifest, checks that the model exists in a "
                  "version compatible with this library, and downloads the model file into the directory; "
                  "an existing file whose checksum matches is not downloaded again, one whose checksum does "
                  "not match is downloaded and replaced. The network I/O runs on a background blocking task, "
                  "without blocking the caller's event loop. Cancelling the future (task.cancel(), a timeout "
                  "of asyncio.wait_for) ends the download within about a second and removes its partial "
                  "file; a file already placed stays.\n\n"
                  "Args:\n"
                  "    model_id (str): the model identifier.\n"
                  "    download_dir (str | pathlib.Path): the directory where the model file is stored.\n\n"
                  "Returns:\n    asyncio.Future: resolves to the full path to the model file (str).\n\n"
                  "Raises:\n"
                  "    FilePathInvalidError: the directory contains a NUL character or is not valid "
                  "UTF-8 (raised by the call; "
                  "nothing is started).\n\n"
                  "Raises (through the future):\n"
                  "    ModelDownloadError: as for download().\n"
                  "    RuntimeError: \"Task error: ...\" when the background task could not complete.\n\n"
                  "Example:\n"
                  "    >>> path = await Model.download_async(\"my-model-id\", directory)\n"
                  "    >>> model = Model.from_file(path)")
      .def("get_id", &get_id,
           "get_id($self)\n--\n\n"
           "Returns the model identifier string.\n\n"
           "Returns:\n    str: The model ID string.")
      .def(
          "get_optimal_sample_rate",
          [](Model& self) {
            SharedBorrow borrow(self.borrow);
            return self.model.optimal_sample_rate();
          },
          "get_optimal_sample_rate($self)\n--\n\n"
          "Returns the native sample rate of the model.\n\n"
          "Each model is optimised for one sample rate. Given audio at a higher rate, a model trained "
          "at a lower rate enhances only the frequencies up to its Nyquist limit (an 8 kHz model up to "
          "4 kHz). With an enhancement level below 1.0 the enhanced signal is blended with the input, "
          "so the full spectrum of the input is preserved. The optimal block size changes with the "
          "rate, while the output delay stays constant as long as the optimal block size for that rate "
          "is used. Matching the input rate to the model's native rate is recommended.\n\n"
          "Returns:\n    int: the sample rate in Hz.\n\n"
          "Example:\n    >>> rate = model.get_optimal_sample_rate()  # e.g. 48000")
      .def(
          "get_optimal_block_size",
          [](Model& self, py::object sample_rate) {
            // Converted before the borrow is taken, so a value that does not fit an unsigned
            // 32-bit integer raises without the model being borrowed.
            const std::uint32_t rate = to_u32(sample_rate, "sample_rate");
            SharedBorrow borrow(self.borrow);
            return self.model.optimal_block_size(rate);
          },
          py::arg("sample_rate"),
          "get_optimal_block_size($self, sample_rate)\n--\n\n"
          "Returns the optimal block size at a given sample rate.\n\n"
          "Using it avoids internal buffering; any other block size adds buffering latency on top of "
          "the model's base delay. It varies with the rate because each model works on a fixed time "
          "window: 10 ms, for example, is 480 samples at 48 kHz and 160 samples at 16 kHz.\n\n"
          "Args:\n    sample_rate (int): the sample rate in Hz.\n\n"
          "Returns:\n    int: the block size in samples.\n\n"
          "Example:\n    >>> block = model.get_optimal_block_size(16000)");
}

}  // namespace zel_sdk
