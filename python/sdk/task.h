#pragma once
// A unit of work handed to another thread (a runtime worker, a blocking thread). It runs at most
// once; a task that is never run is destroyed unrun, which must be safe on any thread.

namespace sdk {

class Task {
 public:
  virtual ~Task() = default;
  virtual void run() noexcept = 0;
};

}  // namespace sdk
