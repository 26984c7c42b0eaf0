#pragma once
// Test-only allocation counter. A test executable that links the `zel_alloc_counter`
// object library replaces global operator new/delete and counts every malloc-family call
// (through glibc's own entry points, or the sanitizer's allocation hooks in sanitizer
// builds). Counting is per thread: only calls made on the arming thread while it is armed.

#include <cstddef>

namespace alloc_counter {

void arm() noexcept;
// Stops counting; returns the allocations and releases seen since arm().
std::size_t disarm() noexcept;

}  // namespace alloc_counter
