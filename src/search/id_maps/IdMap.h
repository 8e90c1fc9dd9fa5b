#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrin::search {

// Key to list of values, with a reverse index so that one value can be taken
// out of every list at once.
class IdMap {
 public:
  // A copy of the key's values in stored order; the key must be present.
  virtual std::vector<uint64_t> get(uint64_t key) const = 0;

  // Sets the key's list, an empty one included.
  virtual void put(uint64_t key, const std::vector<uint64_t>& values) = 0;

  // Takes `value` out of every list that holds it and returns the keys that
  // lost their last value, which are removed.
  virtual std::vector<uint64_t> deleteValue(uint64_t value) = 0;

  // The largest key present, 0 when there is none.
  virtual uint64_t maxKey() const = 0;

  virtual void save(const std::string& path) const = 0;

  virtual std::string type() const = 0;

  virtual ~IdMap() = default;
};

using IdMapPtr = std::unique_ptr<IdMap>;

}  // namespace kestrin::search
