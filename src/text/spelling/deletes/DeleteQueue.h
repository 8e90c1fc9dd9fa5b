#pragma once

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// Strings made by deleting bytes from one root string, each kept once, in
// the order first added. The root is viewed where it lies; the deletes lie
// end to end in one buffer, and the seen-set holds their numbers, so a
// delete costs neither a node nor a string of its own.
class DeleteQueue {
 public:
  DeleteQueue();

  // The seen-set's functors refer back to the queue.
  DeleteQueue(const DeleteQueue&) = delete;
  DeleteQueue& operator=(const DeleteQueue&) = delete;

  // Starts over with the root as the only string; the root must outlive
  // every later call.
  void reset(std::string_view root);

  // Adds the text unless the queue holds it already; true when added.
  bool add(std::string_view text);
  // Adds string `index` without its byte at `position`, unless the queue
  // holds that already; true when added.
  bool addWithout(size_t index, size_t position);

  // Valid until the next addition.
  std::string_view operator[](size_t index) const;
  size_t size() const { return _spans.size(); }

 private:
  struct Span {
    size_t offset;
    size_t length;
    uint32_t hash;
  };

  struct SpanHash {
    const DeleteQueue* queue;
    size_t operator()(uint32_t index) const { return queue->_spans[index].hash; }
  };

  struct SpanEqual {
    const DeleteQueue* queue;
    bool operator()(uint32_t a, uint32_t b) const { return (*queue)[a] == (*queue)[b]; }
  };

  // Keeps the buffer's bytes from `offset` on as a new string of that hash
  // unless it is a duplicate, which is dropped again.
  bool keepLast(size_t offset, size_t length, uint32_t hash);

  std::string_view _root;
  std::string _bytes;
  std::vector<Span> _spans;
  boost::unordered_flat_set<uint32_t, SpanHash, SpanEqual> _seen;
};

}  // namespace kestrin
