#pragma once
// Test-only allocation counter. The test executable that links alloc_counter.cpp
// replaces global operator new/delete and counts every malloc-family call (through
// glibc's own entry points, or the sanitizer's allocation hooks in sanitizer builds).
// Only calls made while the counter is armed are counted.

#include <cstddef>

namespace alloc_counter {

void arm() noexcept;
// Stops counting; returns the allocations and releases seen since arm().
std::size_t disarm() noexcept;

}  // namespace alloc_counter
