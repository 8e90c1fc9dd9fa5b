#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "archive/ChildIterator.h"

namespace kestrin::ar {

// Ordered node of an archive tree. Copies share the element nodes.
class List final : public Archive {
 public:
  using Elements = std::vector<ArchivePtr>;
  using const_iterator = ChildIterator<List, Elements::const_iterator>;

  List() = default;
  explicit List(Elements elements) : _elements(std::move(elements)) {}

  static std::shared_ptr<List> make() { return std::make_shared<List>(); }

  void append(ArchivePtr node) { _elements.push_back(std::move(node)); }

  // Throws when the index is out of range, and when the element is null,
  // which only a tree read from a stream that holds a null there can have.
  const ArchivePtr& at(size_t index) const;

  std::string type() const final { return "List"; }

  size_t size() const { return _elements.size(); }
  bool empty() const { return _elements.empty(); }
  // Iteration refuses a null element where it is reached, as `at` does.
  const_iterator begin() const { return {this, _elements.begin()}; }
  const_iterator end() const { return {this, _elements.end()}; }

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

 private:
  friend const_iterator;
  friend class NestingHeights;

  void refuseNullChild(Elements::const_iterator position) const;

  Elements _elements;
};

}  // namespace kestrin::ar
