#pragma once

#include <cstddef>
#include <iterator>

namespace kestrin::ar {

// The one way to walk the children of a List or Map: dereferencing refuses a
// null child, as List::at and Map::get do, so no reader can reach through a
// null that a stream put into a tree.
template <class Node, class Base>
class ChildIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = typename std::iterator_traits<Base>::value_type;
  using difference_type = typename std::iterator_traits<Base>::difference_type;
  using pointer = typename std::iterator_traits<Base>::pointer;
  using reference = typename std::iterator_traits<Base>::reference;

  ChildIterator() = default;
  ChildIterator(const Node* node, Base position) : _node(node), _position(position) {}

  reference operator*() const {
    _node->refuseNullChild(_position);
    return *_position;
  }
  pointer operator->() const { return &**this; }

  ChildIterator& operator++() {
    ++_position;
    return *this;
  }
  ChildIterator operator++(int) {
    ChildIterator before = *this;
    ++_position;
    return before;
  }

  bool operator==(const ChildIterator& other) const { return _position == other._position; }

 private:
  const Node* _node = nullptr;
  Base _position{};
};

}  // namespace kestrin::ar
