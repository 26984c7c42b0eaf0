// A handler that takes anything would take an alternative written after it.
#include "common.h"

int visit(std::variant<A, B>& v) {
  return model_runner::match(
      v, [](A&) { return 1; }, [](auto&) { return 2; });
}
