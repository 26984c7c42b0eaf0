// ProcessorAsync: enhancement whose initialisation, processing and session end are awaitable and
// run on the processing pool.

#include "async_members.h"
#include "classes.h"

namespace zel_sdk {

// Binds two kinds of members. The *_async methods are templates instantiated for ProcessorAsync
// that hand back futures, while the two context getters are ordinary calls that make the caller
// wait. The getters return the same ProcessorContext and EnergyVadContext classes as the
// synchronous Processor; pybind11 looks these up when it converts the result, so both must be
// registered in the module before a getter is first called.
void define_processor_async(py::module_& m) {
  py::class_<ProcessorAsync>(
      m, "ProcessorAsync", py::is_final(),
      "ProcessorAsync(model, config=None, otel_config=None)\n--\n\n"
      "Async wrapper for Processor that offloads work to background threads.\n\n"
      "initialize_async(), process_async() and terminate_session_async() return asyncio futures at "
      "once; the work runs on the SDK's processing thread pool, never on the event loop, and the "
      "futures resolve on the loop that made them. The pool has one thread per online processor, or "
      "as many as the environment variable ZEL_NUM_THREADS says, read when the pool is first used. "
      "Calls on one object run one at a time, in the order they were made; different objects run in "
      "parallel.\n\n"
      "The constructor with a config, get_context() and get_energy_vad_context() block until the "
      "object's earlier calls have run.\n\n"
      "Args:\n"
      "    model (Model): an enhancement model.\n"
      "    config (ProcessorConfig | None): when given, the processor is initialised with it before the "
      "constructor returns.\n"
      "    otel_config (OtelConfig | None): telemetry settings; None lets the environment decide.\n\n"
      "Raises:\n"
      "    ModelTypeUnsupportedError: the model is not an enhancement model, lies beyond the model bounds "
      "(README, \"Model bounds\"), or its network cannot be built or run in the working memory it stores (or "
      "that memory cannot be had); the error does not say which.\n\n"
      "Example:\n"
      "    >>> processor = ProcessorAsync(model, ProcessorConfig.optimal(model))\n"
      "    >>> enhanced = await processor.process_async(block)")
      .def(py::init(&create_async<ProcessorAsync>), py::arg("model"), py::arg("config") = py::none(),
           py::arg("otel_config") = py::none(),
           "__init__(self, model, config=None, otel_config=None)\n--\n\n"
           "Creates the processor; see the class documentation.")
      .def("initialize_async", &initialize_async<ProcessorAsync>, py::arg("config"),
           "initialize_async($self, config)\n--\n\n"
           "Configures the processor asynchronously for specific audio settings.\n\n"
           "The configuration's values are read at the call. Allocates every buffer of the audio path "
           "and resets the processor's state.\n\n"
           "Args:\n    config (ProcessorConfig): the audio format.\n\n"
           "Returns:\n    asyncio.Future: resolves to None.\n\n"
           "Raises (through the future):\n"
           "    AudioConfigUnsupportedError: the rate or block size is refused.")
      .def("process_async", &process_async<ProcessorAsync>, py::arg("audio"),
           "process_async($self, audio)\n--\n\n"
           "Enhances one block of audio asynchronously.\n\n"
           "The block is copied at the call, so the array may be reused at once; the work runs on the "
           "processing pool after the object's earlier calls.\n\n"
           "Args:\n    audio (numpy.ndarray): one-dimensional float32 samples, any strides; block_size "
           "samples, or at most that many with a variable block size.\n\n"
           "Returns:\n    asyncio.Future: resolves to a new float32 array with the enhanced samples, bit for "
           "bit what Processor.process() returns.\n\n"
           "Raises (through the future):\n"
           "    NotInitializedError: the processor was never initialised.\n"
           "    AudioConfigMismatchError: the length does not fit the configured block size.\n"
           "    ProcessingNotAllowedError: the telemetry session was terminated.")
      .def("terminate_session_async", &terminate_session_async<ProcessorAsync>,
           "terminate_session_async($self)\n--\n\n"
           "Terminates the processor's telemetry session asynchronously.\n\n"
           "The processor cannot process more audio after this call.\n\n"
           "Once the session has ended, process_async() raises ProcessingNotAllowedError.\n\n"
           "Returns:\n    asyncio.Future: resolves to None.")
      .def(
          "get_context",
          [](ProcessorAsync& self) {
            // This borrow guards the wrapper object only. Ordering against queued work comes from
            // made_here(): after initialize_async(c) and process_async(a), get_context() returns
            // once both have run.
            SharedBorrow borrow(self.borrow);
            // made_here() gives access to the processor on the calling thread, and context() is
            // called on it there. The arguments are evaluated before the allocation, so an
            // exception from either call leaves no half-made context. The empty braces give the
            // context its own borrow state, independent of the wrapper's. Its set_parameter()
            // therefore goes straight to the shared parameters and is not queued: a value set
            // after process_async() was called, but before that block has started, can already
            // apply to that block. To change a parameter between two blocks, await the first, set
            // the value, then submit the second.
            return std::make_unique<ProcessorContext>(ProcessorContext{made_here(self).context(), {}});
          },
          "get_context($self)\n--\n\n"
          "Returns a ProcessorContext for real-time parameter control.\n\n"
          "Blocks until the processor's earlier calls have run. The context sets and reads parameters "
          "from any thread and stays usable after the processor is released.")
      .def(
          "get_energy_vad_context",
          [](ProcessorAsync& self) {
            // Shared here, whereas Processor's method of the same name borrows exclusively: the
            // borrow covers the wrapper, and the wait for earlier calls is left to made_here().
            // Keep that call first, since energy_vad_context() acts on the processor that queued
            // calls also use.
            SharedBorrow borrow(self.borrow);
            // As in get_context(), the new context has a borrow state of its own, so using it does
            // not hold up calls on the wrapper.
            return std::make_unique<EnergyVadContext>(
                EnergyVadContext{made_here(self).energy_vad_context(), {}});
          },
          "get_energy_vad_context($self)\n--\n\n"
          "Creates a context for energy-based speech detection.\n\n"
          "Blocks until the processor's earlier calls have run. Only models whose pipeline has an energy "
          "detector offer one; for any other model this is a broken invariant and raises the binding "
          "layer's panic exception.");
}

}  // namespace zel_sdk
