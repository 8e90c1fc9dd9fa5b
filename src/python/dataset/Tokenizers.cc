/*
 * Exposes the text tokenizers and encoders to Python. Each family has an abstract-looking base
 * without an init, registered ahead of its concrete classes, so a native function that takes the
 * base accepts any of them.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "dataset/encoders/NGramEncoder.h"
#include "dataset/encoders/PairGramEncoder.h"
#include "dataset/encoders/TextEncoder.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "dataset/tokenizers/TextTokenizer.h"
#include "dataset/tokenizers/WordPunctTokenizer.h"
#include "dataset/tokenizers/WordpieceTokenizer.h"
#include "python/dataset/DatasetBindings.h"

namespace py = pybind11;

namespace kestrin::python {

// Takes two modules because the tokenizer base goes into dataset_internal while the concrete
// tokenizers go into dataset.
void defineTokenizers(py::module_& dataset_internal, py::module_& dataset) {
  using dataset::TextTokenizer;
  // Uses a shared_ptr holder, as the derived classes do: pybind11 refuses a class whose base
  // disagrees on having a non-default holder. Shared ownership also lets native code keep a
  // tokenizer after Python drops it.
  py::class_<TextTokenizer, std::shared_ptr<TextTokenizer>>(dataset_internal, "TextTokenizer");

  using dataset::CharKGramTokenizer;
  py::class_<CharKGramTokenizer, TextTokenizer, std::shared_ptr<CharKGramTokenizer>>(
      dataset, "CharKGramTokenizer")
      .def(py::init<uint32_t>(), py::arg("k"));

  // The character caster converts the delimiter and gives the messages for
  // None, empty, multi-character and non-Latin-1 strings.
  using dataset::NaiveSplitTokenizer;
  // A Latin-1 character beyond ASCII arrives as one byte: "é" becomes 0xE9, not its two UTF-8
  // bytes.
  py::class_<NaiveSplitTokenizer, TextTokenizer, std::shared_ptr<NaiveSplitTokenizer>>(
      dataset, "NaiveSplitTokenizer")
      .def(py::init<char>(), py::arg("delimiter"));

  using dataset::WordPunctTokenizer;
  py::class_<WordPunctTokenizer, TextTokenizer, std::shared_ptr<WordPunctTokenizer>>(
      dataset, "WordPunctTokenizer")
      .def(py::init<>());

  using dataset::WordpieceTokenizer;
  // Only this tokenizer exposes its vocabulary and its tokenize and decode methods; the others
  // offer Python just a constructor.
  py::class_<WordpieceTokenizer, TextTokenizer, std::shared_ptr<WordpieceTokenizer>>(
      dataset, "WordpieceTokenizer")
      .def(py::init<const std::string&, bool>(), py::arg("vocab_file_path"),
           py::arg("lower_case") = true)
      .def("size", &WordpieceTokenizer::size)
      .def("unk_id", &WordpieceTokenizer::unkId)
      .def("mask_id", &WordpieceTokenizer::maskId)
      .def(
          "tokenize",
          [](const TextTokenizer& tokenizer, const std::string& sequence) {
            // Called through a base reference, so the lookup uses the signature of
            // TextTokenizer::tokenize.
            return tokenizer.tokenize(sequence);
          },
          py::arg("sequence"))
      .def("decode", &WordpieceTokenizer::decode, py::arg("piece_ids"))
      .def("id", &WordpieceTokenizer::id, py::arg("token"));
}

void defineEncoders(py::module_& dataset) {
  using dataset::TextEncoder;
  // Must precede both encoders below, which name it as their base.
  py::class_<TextEncoder, dataset::TextEncoderPtr>(dataset, "TextEncoder");
  py::class_<dataset::NGramEncoder, TextEncoder, std::shared_ptr<dataset::NGramEncoder>>(
      dataset, "NGramEncoder")
      .def(py::init<uint32_t>(), py::arg("n"));
  py::class_<dataset::PairGramEncoder, TextEncoder, std::shared_ptr<dataset::PairGramEncoder>>(
      dataset, "PairGramEncoder")
      .def(py::init<>());
}

}  // namespace kestrin::python
