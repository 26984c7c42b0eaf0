// Two handlers name one alternative.
#include "common.h"

int visit(std::variant<A, B>& v) {
  return model_runner::match(
      v, [](A&) { return 1; }, [](const A&) { return 2; }, [](B&) { return 3; });
}
