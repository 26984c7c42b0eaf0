// VadAsync: voice activity detection whose initialisation, detection and session end are awaitable
// and run on the processing pool.

#include "async_members.h"
#include "classes.h"

namespace zel_sdk {

// Registers VadAsync almost wholly from templates instantiated for it, so a change to the
// queueing, copying or future handling belongs in those templates and reaches the other classes
// that use them. Only get_context is written out here. It returns the same VadContext class that
// Vad uses, which must be registered before the first call.
void define_vad_async(py::module_& m) {
  // The constructor works synchronously and raises its errors directly, while the awaitable
  // methods deliver theirs through the future. Because calls on one object keep their order,
  // initialize_async(config) may be followed by process_async(block) without awaiting in between:
  // the block still meets an initialised detector, provided the configuration was accepted. A
  // failure in the first call shows only in its own future, so both futures need awaiting.
  py::class_<VadAsync>(
      m, "VadAsync", py::is_final(),
      "VadAsync(model, config=None, otel_config=None)\n--\n\n"
      "Async voice activity detector backed by a dedicated VAD model.\n\n"
      "Processing runs on the SDK's background thread pool and does not block the event loop. "
      "initialize_async(), process_async() and terminate_session_async() return asyncio futures at "
      "once; decisions are read through get_context(). The pool has one thread per online processor, "
      "or as many as the environment variable ZEL_NUM_THREADS says. Calls on one object run one at a "
      "time, in the order they were made.\n\n"
      "Feed the detector the unprocessed input audio, not the enhanced output of "
      "ProcessorAsync.process_async().\n\n"
      "Args:\n"
      "    model (Model): a VAD model.\n"
      "    config (ProcessorConfig | None): when given, the detector is initialised with it before the "
      "constructor returns.\n"
      "    otel_config (OtelConfig | None): telemetry settings; None lets the environment decide.\n\n"
      "Raises:\n"
      "    ModelTypeUnsupportedError: the model is not a VAD model, lies beyond the model bounds (README, "
      "\"Model bounds\"), or its network cannot be built or run in the working memory it stores (or that "
      "memory cannot be had); the error does not say which.\n\n"
      "Example:\n"
      "    >>> vad = VadAsync(model, ProcessorConfig.optimal(model))\n"
      "    >>> context = vad.get_context()\n"
      "    >>> await vad.process_async(block)\n"
      "    >>> speech = context.is_speech_detected()")
      .def(py::init(&create_async<VadAsync>), py::arg("model"), py::arg("config") = py::none(),
           py::arg("otel_config") = py::none(),
           "__init__(self, model, config=None, otel_config=None)\n--\n\n"
           "Creates the detector; see the class documentation.")
      .def("initialize_async", &initialize_async<VadAsync>, py::arg("config"),
           "initialize_async($self, config)\n--\n\n"
           "Configures the VAD asynchronously for a sample rate and block size.\n\n"
           "The configuration's values are read at the call.\n\n"
           "Args:\n    config (ProcessorConfig): the audio format.\n\n"
           "Returns:\n    asyncio.Future: resolves to None.\n\n"
           "Raises (through the future):\n"
           "    AudioConfigUnsupportedError: the rate or block size is refused.")
      .def("process_async", &process_async<VadAsync>, py::arg("audio"),
           "process_async($self, audio)\n--\n\n"
           "Runs detection on one block of audio asynchronously.\n\n"
           "The block is copied at the call, so the array may be reused at once; the work runs on the "
           "processing pool after the object's earlier calls.\n\n"
           "Args:\n    audio (numpy.ndarray): one-dimensional float32 samples, any strides; block_size "
           "samples, or at most that many with a variable block size.\n\n"
           "Returns:\n    asyncio.Future: resolves to None; read the results through a VadContext.\n\n"
           "Raises (through the future):\n"
           "    NotInitializedError: the VAD was never initialised.\n"
           "    AudioConfigMismatchError: the length does not fit the configured block size.\n"
           "    ProcessingNotAllowedError: the telemetry session was terminated.")
      .def("terminate_session_async", &terminate_session_async<VadAsync>,
           "terminate_session_async($self)\n--\n\n"
           "Terminates the VAD's telemetry session asynchronously.\n\n"
           "The VAD cannot process more audio after this call.\n\n"
           "Once the session has ended, process_async() raises ProcessingNotAllowedError.\n\n"
           "Returns:\n    asyncio.Future: resolves to None.")
      .def(
          "get_context",
          [](VadAsync& self) {
            // The shared borrow lasts through the wait for earlier calls as well as the making of
            // the context, and ends when the lambda returns.
            SharedBorrow borrow(self.borrow);
            // This is the one method here that waits for queued work instead of returning a
            // future. Called from a coroutine after ten process_async calls, it holds up the event
            // loop until the tenth block is done, so the context is best fetched before the first
            // block, as the class example does. The new context carries its own borrow flag, so
            // later reads through it do not borrow the detector.
            return std::make_unique<VadContext>(VadContext{made_here(self).context(), {}});
          },
          "get_context($self)\n--\n\n"
          "Returns a context for reading predictions and controlling the VAD.\n\n"
          "Blocks until the detector's earlier calls have run. The context is usable from any thread "
          "and after the detector is released.");
}

}  // namespace zel_sdk
