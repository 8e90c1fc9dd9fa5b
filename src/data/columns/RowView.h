#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrin::data {

// A read-only window on one column row. It does not own the elements: it is
// valid while its column lives and is neither shuffled nor spent.
template <class T>
class RowView {
 public:
  RowView(const T* elements, size_t size) : _elements(elements), _size(size) {}

  size_t size() const { return _size; }

  const T* begin() const { return _elements; }
  const T* end() const { return _elements + _size; }

  const T& operator[](size_t position) const {
    if (position >= _size) {
      throw std::out_of_range("Cannot access element " + std::to_string(position) +
                              " of Rowreference of length " + std::to_string(_size) + ".");
    }
    return _elements[position];
  }

  // A copy of the elements [start, end); fails with std::out_of_range when
  // end is before start or past the row.
  std::vector<T> range(size_t start, size_t end) const {
    if (end < start || end > _size) {
      throw std::out_of_range("Invalid range [" + std::to_string(start) + ", " +
                              std::to_string(end) + ") for row with length " +
                              std::to_string(_size) + ".");
    }
    return std::vector<T>(_elements + start, _elements + end);
  }

 private:
  const T* _elements;
  size_t _size;
};

}  // namespace kestrin::data
