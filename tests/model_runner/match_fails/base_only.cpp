// The derived alternative is only taken by its base's handler.
#include "common.h"

int visit(std::variant<std::unique_ptr<Base>, std::unique_ptr<Derived>>& v) {
  return model_runner::match(v, [](Base&) { return 1; });
}
