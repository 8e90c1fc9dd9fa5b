/*
 * Gives checked access to the children of an ordered node, and reads and writes that node as its
 * base, a count and one pointer per element. Loading accepts a null pointer as it comes; the
 * refusal waits until at or an iterator reaches that element.
 */
#include "archive/BinaryArchives.h"

#include "archive/List.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <stdexcept>

#include "archive/NodeLoadScope.h"
#include "archive/NodeSaveScope.h"

namespace kestrin::ar {

namespace {

// A null pointer's id is the least an element can take.
constexpr uint64_t kMinElementBytes = sizeof(uint32_t);

}  // namespace

const ArchivePtr& List::at(size_t index) const {
  if (index >= _elements.size()) {
    throw std::out_of_range("Cannot access element " + std::to_string(index) + " in list of size " +
                            std::to_string(_elements.size()) + ".");
  }
  refuseNullChild(_elements.begin() + static_cast<std::ptrdiff_t>(index));
  return _elements[index];
}

void List::refuseNullChild(Elements::const_iterator position) const {
  if (!*position) {
    throw std::runtime_error("List holds a null archive at element " +
                             std::to_string(position - _elements.begin()) + ".");
  }
}

template <class BinaryArchive>
void List::save(BinaryArchive& archive) const {
  archive(cereal::base_class<Archive>(this));
  // Must stay open through the loop: children open scopes of their own, and a scope measures the
  // tree only when it finds no other open.
  NodeSaveScope scope(*this);
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_elements.size())));
  for (const auto& element : _elements) {
    archive(element);
  }
}

template <class BinaryArchive>
void List::load(BinaryArchive& archive) {
  archive(cereal::base_class<Archive>(this));
  // Nested nodes add to one chain per thread while their parents stay open, so the 513th open node
  // is refused.
  NodeLoadScope scope(*this);
  _elements.resize(loadCount(archive, kMinElementBytes));
  for (auto& element : _elements) {
    archive(element);
  }
}

}  // namespace kestrin::ar

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::ar::List, "kestrin::ar::List")
