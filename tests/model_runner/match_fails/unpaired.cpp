// A network record the pairing table was not told of: its catch-all does not take it.
#include <concepts>

#include "common.h"

template <typename T>
concept Known = std::same_as<T, A> || std::same_as<T, B>;

struct Table {
  int operator()(const A&, const A&) const { return 1; }
  template <Known X, Known Y>
  int operator()(const X&, const Y&) const {
    return 0;
  }
};

int visit(const std::variant<A, B>& metadata, const std::variant<A, B, C>& network) {
  return model_runner::match_pairs(Table{}, metadata, network);
}
