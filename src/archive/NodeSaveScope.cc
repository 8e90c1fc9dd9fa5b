#include "archive/NodeSaveScope.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "archive/List.h"
#include "archive/Map.h"
#include "archive/NodeLoadScope.h"

namespace kestrin::ar {

namespace {

thread_local size_t trees_being_written = 0;

[[noreturn]] void refuseNesting() {
  throw std::invalid_argument("Cannot save an archive whose nodes are nested deeper than " +
                              std::to_string(NodeLoadScope::kMaxDepth) +
                              " levels: it could not be read back.");
}

}  // namespace

// The number of Maps and Lists on the longest path down from a node, as the
// reader counts them. A node reachable along several paths is measured once;
// a cycle, which the reader refuses too, never ends and so runs past the
// limit.
class NestingHeights {
 public:
  size_t height(const Archive& node, size_t depth_above) {
    const auto* map = dynamic_cast<const Map*>(&node);
    const auto* list = dynamic_cast<const List*>(&node);
    if (!map && !list) {
      return 0;
    }
    if (auto known = _heights.find(&node); known != _heights.end()) {
      if (depth_above + known->second > NodeLoadScope::kMaxDepth) {
        refuseNesting();
      }
      return known->second;
    }
    if (depth_above + 1 > NodeLoadScope::kMaxDepth) {
      refuseNesting();
    }
    size_t below = 0;
    auto visit = [&](const ArchivePtr& child) {
      if (child) {
        below = std::max(below, height(*child, depth_above + 1));
      }
    };
    if (map) {
      for (const auto& entry : map->_entries) {
        visit(entry.second);
      }
    } else {
      for (const auto& element : list->_elements) {
        visit(element);
      }
    }
    _heights.emplace(&node, below + 1);
    return below + 1;
  }

 private:
  std::unordered_map<const Archive*, size_t> _heights;
};

NodeSaveScope::NodeSaveScope(const Archive& node) {
  if (trees_being_written == 0) {
    NestingHeights().height(node, 0);
  }
  trees_being_written++;
}

NodeSaveScope::~NodeSaveScope() { trees_being_written--; }

}  // namespace kestrin::ar
