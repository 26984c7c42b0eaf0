// A variant gains an alternative (C) that the visit has no handler for.
#include "common.h"

int visit(std::variant<A, B, C>& v) {
  return model_runner::match(
      v, [](A&) { return 1; }, [](B&) { return 2; });
}
