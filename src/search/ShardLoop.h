#pragma once

#include <cstddef>

#include "utils/ParallelLoop.h"

namespace kestrin::search {

// Runs body(i) for every shard, over the OpenMP pool when `parallelize` is
// set and on the calling thread otherwise: callers that query in parallel
// themselves pass false.
template <class Body>
void forEachShard(size_t n_shards, bool parallelize, Body&& body) {
  if (parallelize) {
    parallel::forEach(n_shards, body);
    return;
  }
  for (size_t i = 0; i < n_shards; i++) {
    body(i);
  }
}

}  // namespace kestrin::search
