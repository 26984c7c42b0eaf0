#pragma once
// The SDK layer of the awaitable classes: a record (sdk::Processor, sdk::Vad) in a shared cell
// behind its FifoMutex, and the operations on it. An awaitable operation is queued on the mutex
// when it is called; when it obtains the mutex, its C call is submitted to the processing pool as
// a job, which makes the call, sends the outcome to the operation's receiver and then passes the
// mutex on. The blocking operations (context creation, and the initialisation a constructor waits
// for) wait on the calling thread and never need the runtime.
//
// The cell lives as long as any holder: the object, a queued operation or a running job. The last
// one destroys the record, and with it the C handle, on its own thread.

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "sdk/error.h"
#include "sdk/fifo_mutex.h"
#include "sdk/processing_pool.h"

namespace sdk {

// Samples owned by an operation: the copy of the caller's input, processed in place.
struct SampleBuffer {
  std::unique_ptr<float[]> data;
  std::size_t length = 0;
};

// An operation that could not run: the pool could not be built, or a job was lost.
struct TaskFailure {
  std::string message;
};

// What an operation ends with: done (nothing to return), the processed samples, the C library's
// error, or a failed task.
using OpOutcome = std::variant<std::monostate, SampleBuffer, ZelError, TaskFailure>;

inline constexpr const char* kLostJobText = "the processing pool lost the job before it sent a result";

// Where an operation's outcome goes.
class OpReceiver {
 public:
  virtual ~OpReceiver() = default;
  // Exactly once, on the thread that ends the operation (a pool thread, or the caller when the
  // pool cannot be built); never under an internal lock.
  virtual void send(OpOutcome outcome) noexcept = 0;
  // Instead of send, when a cancelled operation leaves the queue unrun; on the cancelling thread.
  virtual void discard() noexcept {}
};

template <class Record>
struct AsyncCell {
  explicit AsyncCell(Record r) : record(std::move(r)) {}
  Record record;  // touched only by the holder of the mutex
  FifoMutex mutex;
  const pid_t pid = getpid();  // a forked child inherits the cell, not the threads that hold it
};

// One awaitable operation: created, then started (queued on the mutex), possibly cancelled.
class Operation : public FifoMutex::Waiter, public std::enable_shared_from_this<Operation> {
 public:
  // Queues the operation on its object's mutex.
  virtual void start() = 0;
  // Takes the operation out of the queue if it has not obtained the mutex; its receiver is
  // discarded. False once it has: it runs to its end and sends.
  virtual bool cancel() = 0;
};

namespace detail {

// The pool job of an operation: the call, the outcome sent, then the mutex passed on. A job that
// is destroyed without having run reports the lost job and still passes the mutex on.
template <class Op>
class OperationJob final : public PoolJob {
 public:
  explicit OperationJob(std::shared_ptr<Op> op) : op_(std::move(op)) {}
  ~OperationJob() override {
    if (op_) op_->finish(TaskFailure{kLostJobText});
  }
  OperationJob(const OperationJob&) = delete;
  OperationJob& operator=(const OperationJob&) = delete;

  void run() override {
    auto op = std::move(op_);
    op->finish(op->call());
  }

 private:
  std::shared_ptr<Op> op_;
};

}  // namespace detail

// `Call` is OpOutcome(Record&) and runs on a pool thread while the operation holds the mutex.
template <class Record, class Call>
class PoolOperation final : public Operation {
 public:
  PoolOperation(std::shared_ptr<AsyncCell<Record>> cell, Call call, std::unique_ptr<OpReceiver> receiver)
      : cell_(std::move(cell)), call_(std::move(call)), receiver_(std::move(receiver)) {}

  void start() override { cell_->mutex.lock(shared_from_this()); }

  bool cancel() override {
    if (!cell_->mutex.cancel(*this)) return false;
    receiver_->discard();
    receiver_.reset();
    return true;
  }

  bool acquired() noexcept override {
    GlobalPool pool = get_global_thread_pool();
    if (!pool) {
      send(TaskFailure{std::move(pool).error()});
      return false;
    }
    auto self = std::static_pointer_cast<PoolOperation>(shared_from_this());
    pool.value()->submit(std::make_unique<detail::OperationJob<PoolOperation>>(std::move(self)));
    return true;
  }

 private:
  friend class detail::OperationJob<PoolOperation>;

  OpOutcome call() { return call_(cell_->record); }

  // Sends the outcome, then passes the mutex on (the cell may be destroyed when `this` goes).
  void finish(OpOutcome outcome) noexcept {
    send(std::move(outcome));
    cell_->mutex.unlock();
  }

  void send(OpOutcome outcome) noexcept {
    receiver_->send(std::move(outcome));
    receiver_.reset();
  }

  std::shared_ptr<AsyncCell<Record>> cell_;
  Call call_;
  std::unique_ptr<OpReceiver> receiver_;
};

template <class Record, class Call>
[[nodiscard]] std::shared_ptr<Operation> make_operation(std::shared_ptr<AsyncCell<Record>> cell, Call call,
                                                        std::unique_ptr<OpReceiver> receiver) {
  return std::make_shared<PoolOperation<Record, Call>>(std::move(cell), std::move(call), std::move(receiver));
}

// A receiver the calling thread waits on.
class BlockingReceiver final : public OpReceiver {
 public:
  struct Slot {
    std::mutex mutex;
    std::condition_variable sent;
    std::optional<OpOutcome> outcome;

    OpOutcome wait() {
      std::unique_lock lock(mutex);
      sent.wait(lock, [this] { return outcome.has_value(); });
      return std::move(*outcome);
    }
  };

  explicit BlockingReceiver(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  void send(OpOutcome outcome) noexcept override {
    std::lock_guard lock(slot_->mutex);
    slot_->outcome = std::move(outcome);
    slot_->sent.notify_all();
  }

 private:
  std::shared_ptr<Slot> slot_;
};

// The pool calls of a record with the interface of sdk::Processor and sdk::Vad.
template <class Record>
struct RecordCalls {
  // A record that writes its output over the block sends the block back; one that only reads it
  // frees it as soon as the call is done and sends done.
  static auto process(SampleBuffer samples) {
    return [samples = std::move(samples)](Record& record) mutable -> OpOutcome {
      if constexpr (Record::kOutputsAudio) {
        if (auto processed = record.process(samples.data.get(), samples.length); !processed)
          return std::move(processed).error();
        return std::move(samples);
      } else {
        auto processed = record.process(samples.data.get(), samples.length);
        samples.data.reset();
        if (!processed) return std::move(processed).error();
        return std::monostate{};
      }
    };
  }
  static auto initialize(std::uint32_t sample_rate, std::size_t block_size, bool variable_block_size) {
    return [=](Record& record) -> OpOutcome {
      if (auto initialized = record.initialize(sample_rate, block_size, variable_block_size); !initialized)
        return std::move(initialized).error();
      return std::monostate{};
    };
  }
  static auto terminate_session() {
    return [](Record& record) -> OpOutcome {
      record.terminate_session();
      return std::monostate{};
    };
  }
};

// The awaitable object over one record (sdk::ProcessorAsync and sdk::VadAsync in
// sdk/async_classes.h): its shared cell and the operations on it.
template <class R>
class AsyncObject {
 public:
  using Record = R;

  explicit AsyncObject(Record record) : cell_(std::make_shared<AsyncCell<Record>>(std::move(record))) {}

  // The awaitable operations, created unstarted.
  [[nodiscard]] std::shared_ptr<Operation> initialize(std::uint32_t sample_rate, std::size_t block_size,
                                                      bool variable_block_size,
                                                      std::unique_ptr<OpReceiver> receiver) const {
    return make_operation(cell_,
                          RecordCalls<Record>::initialize(sample_rate, block_size, variable_block_size),
                          std::move(receiver));
  }
  // Processes `samples` on the pool; sends them back (a processor, which enhances them in place) or
  // done (a detector), or the ZelError (NotInitialized without a C call before a successful
  // initialisation).
  [[nodiscard]] std::shared_ptr<Operation> process(SampleBuffer samples,
                                                   std::unique_ptr<OpReceiver> receiver) const {
    return make_operation(cell_, RecordCalls<Record>::process(std::move(samples)), std::move(receiver));
  }
  [[nodiscard]] std::shared_ptr<Operation> terminate_session(std::unique_ptr<OpReceiver> receiver) const {
    return make_operation(cell_, RecordCalls<Record>::terminate_session(), std::move(receiver));
  }

  // Initialises on the pool and waits for it on the calling thread. A failed task is a Panic.
  [[nodiscard]] Outcome initialize_blocking(std::uint32_t sample_rate, std::size_t block_size,
                                            bool variable_block_size) const {
    auto slot = std::make_shared<BlockingReceiver::Slot>();
    initialize(sample_rate, block_size, variable_block_size, std::make_unique<BlockingReceiver>(slot))
        ->start();
    OpOutcome outcome = slot->wait();
    if (auto* failure = std::get_if<TaskFailure>(&outcome)) throw Panic(failure->message);
    if (auto* error = std::get_if<ZelError>(&outcome)) return std::move(*error);
    return Outcome();
  }

  // Runs `f(record)` on the calling thread once every earlier operation has let go of the mutex.
  template <class F>
  decltype(auto) with_lock(F&& f) const {
    BlockingLock lock(cell_->mutex);
    return std::forward<F>(f)(cell_->record);
  }

  // Blocking, on the calling thread: a new context of the record, and the energy detector's of a
  // processor (a member only a processor's object uses). Panic when the library refuses.
  [[nodiscard]] auto context() const {
    return with_lock([](Record& record) { return record.context(); });
  }
  [[nodiscard]] auto energy_vad_context() const {
    return with_lock([](Record& record) { return record.energy_vad_context(); });
  }

  // Made in another process: this is a forked child, where the threads that hold or pass on the
  // mutex do not exist.
  [[nodiscard]] bool inherited() const noexcept { return cell_->pid != getpid(); }

  [[nodiscard]] const std::shared_ptr<AsyncCell<Record>>& cell() const noexcept { return cell_; }

 private:
  std::shared_ptr<AsyncCell<Record>> cell_;
};

}  // namespace sdk
