#pragma once

#include <cstdint>

namespace kestrin {

// A small number per thread, given on its first call and kept for life, so
// that structures written from many threads at once can give each thread
// storage of its own: slot s is the s-th thread to ask.
uint32_t threadSlot();

// The slots given so far, across all threads.
uint32_t threadSlotCount();

}  // namespace kestrin
