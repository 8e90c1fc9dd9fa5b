// Archive trees: the node layer every tree form reads through.

#include "FuzzTarget.h"
#include "HarnessSupport.h"

namespace kestrin::fuzz {
namespace {

void walk(const ar::Archive& node) {
  if (node.type() == "List") {
    for (const auto& child : node.list()) {
      walk(*child);
    }
  } else if (node.type() == "Map") {
    for (const auto& [key, child] : node.map()) {
      walk(*child);
    }
  }
}

void fuzzArchiveTree(std::string_view bytes) {
  ar::ArchivePtr tree = treeOf(bytes);
  walk(*tree);
  writeTree(tree);
}

const Registration kTarget("archive_tree", fuzzArchiveTree);

}  // namespace
}  // namespace kestrin::fuzz
