#pragma once

// Heap operations that order equal elements as the reference platform's
// (libc++'s) std::push_heap, std::pop_heap and std::sort_heap do.
//
// The standard fixes what a heap holds, not where equal elements go, and
// libstdc++ moves them differently from libc++; where the order of equal
// scores is part of a result, use these instead of the standard ones.

#include <iterator>
#include <utility>

namespace kestrin::portable_heap {

namespace detail {

// The last of [first, last) moves up while its parent orders before it.
template <class Iterator, class Compare>
void siftUp(Iterator first, Iterator last, Compare& comp) {
  auto len = last - first;
  if (len < 2) {
    return;
  }
  len = (len - 2) / 2;
  Iterator parent = first + len;
  if (!comp(*parent, *--last)) {
    return;
  }
  auto moving = std::move(*last);
  do {
    *last = std::move(*parent);
    last = parent;
    if (len == 0) {
      break;
    }
    len = (len - 1) / 2;
    parent = first + len;
  } while (comp(*parent, moving));
  *last = std::move(moving);
}

// Floyd's descent: the hole at the top goes down to a leaf of the len
// elements, always to the larger child (the left one of two equal), and is
// returned.
template <class Iterator, class Compare>
Iterator floydSiftDown(Iterator first, Compare& comp,
                       typename std::iterator_traits<Iterator>::difference_type len) {
  Iterator hole = first;
  Iterator child_at = first;
  typename std::iterator_traits<Iterator>::difference_type child = 0;
  while (true) {
    child_at += child + 1;
    child = 2 * child + 1;
    if (child + 1 < len && comp(*child_at, *(child_at + 1))) {
      ++child_at;
      ++child;
    }
    *hole = std::move(*child_at);
    hole = child_at;
    if (child > (len - 2) / 2) {
      return hole;
    }
  }
}

}  // namespace detail

// As std::push_heap: the heap [first, last - 1) takes in *(last - 1).
template <class Iterator, class Compare>
void push(Iterator first, Iterator last, Compare comp) {
  detail::siftUp(first, last, comp);
}

// As std::pop_heap: the top of [first, last) moves to last - 1.
template <class Iterator, class Compare>
void pop(Iterator first, Iterator last, Compare comp) {
  auto len = last - first;
  if (len < 2) {
    return;
  }
  auto top = std::move(*first);
  Iterator hole = detail::floydSiftDown(first, comp, len);
  --last;
  if (hole == last) {
    *hole = std::move(top);
    return;
  }
  *hole = std::move(*last);
  *last = std::move(top);
  detail::siftUp(first, hole + 1, comp);
}

// As std::sort_heap: pops until the range is sorted by comp.
template <class Iterator, class Compare>
void sort(Iterator first, Iterator last, Compare comp) {
  for (; last - first > 1; --last) {
    pop(first, last, comp);
  }
}

}  // namespace kestrin::portable_heap
