#pragma once
// Small alternatives for the visits that must not compile.
#include <memory>
#include <variant>

#include "model_runner/match.h"

struct A {};
struct B {};
struct C {};
struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};
