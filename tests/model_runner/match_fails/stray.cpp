// A handler left over from an alternative the variant no longer has.
#include "common.h"

int visit(std::variant<A, B>& v) {
  return model_runner::match(
      v, [](A&) { return 1; }, [](B&) { return 2; }, [](C&) { return 3; });
}
