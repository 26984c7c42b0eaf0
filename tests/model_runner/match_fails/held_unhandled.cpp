// A runner kind the engine's creation has no handler for.
#include "common.h"

int visit(std::variant<std::unique_ptr<A>, std::unique_ptr<B>> v) {
  return model_runner::match_held(std::move(v), [](std::unique_ptr<A>) { return 1; });
}
