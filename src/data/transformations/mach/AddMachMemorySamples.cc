/*
 * Passes the columns to the State's MACH memory and returns them, with no settings of its own to
 * archive.
 */
#include "data/transformations/mach/AddMachMemorySamples.h"

#include "archive/ArchiveTree.h"
#include "data/state/MachMemory.h"
#include "data/state/State.h"

namespace kestrin::data {

namespace {
// This key and the type written by toArchive must stay the same for a saved tree to load.
const Transformation::ArchiveReaders::Registration kAddMachMemorySamplesReader(
    "add_mach_memory_samples", Transformation::ArchiveReaders::construct<AddMachMemorySamples>);
}  // namespace

ColumnMap AddMachMemorySamples::apply(ColumnMap columns, State& state) const {
  state.machMemory()->addSamples(columns);
  return columns;
}

ar::ArchivePtr AddMachMemorySamples::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("add_mach_memory_samples"));
  return map;
}

}  // namespace kestrin::data
