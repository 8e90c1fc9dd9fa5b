/*
 * Saves a retriever as a tree of named archive entries and rebuilds it from one. Saving turns the
 * state, model, transformations, column lists and search settings into a map and then writes it to
 * a file; loading reads the tree back and hands it to the retriever's archive-based construction.
 * The two directions are linked only by the key strings and value types, so they have to change
 * together.
 */
#include "mach/MachRetriever.h"

#include "archive/ArchiveTree.h"
#include "utils/SafeFileIO.h"

namespace kestrin::mach {

// Each key and type here must match what toArchive writes.
MachRetriever::MachRetriever(const ar::Archive& archive)
    : _state(data::State::fromArchive(*archive.get("state"))),
      _model(vorn::Model::fromArchive(*archive.get("model"))),
      _text_column(archive.getAs<std::string>("text_column")),
      _id_column(archive.getAs<std::string>("id_column")),
      _text_transform(data::Transformation::fromArchive(*archive.get("text_transform"))),
      _id_to_buckets(data::Transformation::fromArchive(*archive.get("id_to_buckets"))),
      _add_mach_memory_samples(
          data::Transformation::fromArchive(*archive.get("add_mach_memory_samples"))),
      _vorn_input_columns(data::outputColumnsFromArchive(*archive.get("vorn_input_columns"))),
      _vorn_label_columns(data::outputColumnsFromArchive(*archive.get("vorn_label_columns"))),
      _all_vorn_columns(archive.getAs<std::vector<std::string>>("all_vorn_columns")),
      _mach_sampling_threshold(archive.getAs<float>("mach_sampling_threshold")),
      _n_buckets_to_eval(static_cast<uint32_t>(archive.getAs<uint64_t>("n_buckets_to_eval"))) {
  // The output layer's MACH index is saved as no index; the switch puts it
  // back where the layer sampled through it. A retriever read without an
  // index refuses each call that needs one instead.
  if (archive.get("state")->contains("mach_index")) {
    // This has to wait for the constructor body, since it uses the model, the state's index and
    // the threshold, all of which are set by the initializers above.
    updateSamplingStrategy();
  }
}

ar::ArchivePtr MachRetriever::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  map->set("state", _state->toArchive());
  // The flag reaches only the model; the other entries are the same with or without the optimizer.
  map->set("model", _model->toArchive(with_optimizer));
  map->set("text_column", ar::str(_text_column));
  map->set("id_column", ar::str(_id_column));
  map->set("text_transform", _text_transform->toArchive());
  map->set("id_to_buckets", _id_to_buckets->toArchive());
  map->set("add_mach_memory_samples", _add_mach_memory_samples->toArchive());
  map->set("vorn_input_columns", data::outputColumnsToArchive(_vorn_input_columns));
  map->set("vorn_label_columns", data::outputColumnsToArchive(_vorn_label_columns));
  map->set("all_vorn_columns", ar::vecStr(_all_vorn_columns));
  map->set("mach_sampling_threshold", ar::f32(_mach_sampling_threshold));
  map->set("n_buckets_to_eval", ar::u64(_n_buckets_to_eval));
  return map;
}

void MachRetriever::save(const std::string& path, bool with_optimizer) const {
  // The tree is complete before writeFile is called, so a failure while building it happens before
  // the target file is involved.
  auto tree = toArchive(with_optimizer);
  util::writeFile(path, "MACH retriever",
                  [&](std::ostream& output) { ar::serialize(tree, output); });
}

std::shared_ptr<MachRetriever> MachRetriever::load(const std::string& path) {
  auto input = util::openInputFile(path, std::ios::in | std::ios::binary);
  // The deserialized tree is a temporary that dies at the end of this statement, so the rebuilt
  // retriever must not keep references into it.
  return fromArchive(*ar::deserialize(input));
}

}  // namespace kestrin::mach
