// Throughput of WordPiece tokenisation over generated text.
//
//   bench_wordpiece_tokenizer [--mb N] [--vocab V] [--seed S]
//
// The vocabulary holds V (default 30000) generated word stems and continuation
// pieces; the text is N megabytes (default 4) of lines of words built from
// them, with punctuation and some words the vocabulary cannot cover.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/BenchFlags.h"
#include "dataset/tokenizers/WordpieceTokenizer.h"
#include "utils/SafeFileIO.h"
#include "utils/random/Random.h"

using namespace kestrin;

namespace {

struct Options {
  uint64_t megabytes = 4;
  uint64_t vocab_size = 30000;
  uint64_t seed = 29;
};

// Draws the length first, inclusive of both bounds, then replaces each 'a' with a random lowercase
// letter. Each call advances the shared generator, so the order of calls decides the text a seed
// gives.
std::string randomLetters(std::mt19937& generator, size_t min_length, size_t max_length) {
  std::string letters(random::uniformInt<size_t>(generator, min_length, max_length), 'a');
  for (char& c : letters) {
    c = static_cast<char>('a' + random::uniformInt<int>(generator, 0, 25));
  }
  return letters;
}

// Suffixes are stored bare; the "##" mark is added only when the vocabulary is written, so that
// generateLines can append them directly to a stem.
struct Corpus {
  std::vector<std::string> stems;
  std::vector<std::string> suffixes;
};

Corpus makeCorpus(const Options& options, std::mt19937& generator) {
  Corpus corpus;
  for (size_t i = 0; i < options.vocab_size; i++) {
    // Every fourth entry is a suffix: 30000 entries give 22500 stems and 7500 suffixes. Duplicates
    // are kept, and short pieces are likely to repeat.
    if (i % 4 == 3) {
      corpus.suffixes.push_back(randomLetters(generator, 1, 4));
    } else {
      corpus.stems.push_back(randomLetters(generator, 2, 8));
    }
  }
  return corpus;
}

// Writes one piece per line into the temporary directory and returns the path; the caller deletes
// the file.
std::filesystem::path writeVocab(const Corpus& corpus) {
  auto path = std::filesystem::temp_directory_path() / "bench_wordpiece_vocab.txt";
  util::writeFile(path.string(), "vocabulary", [&](std::ostream& file) {
    for (const char* punctuation : {".", ",", "!", "?", "'"}) {
      file << punctuation << '\n';
    }
    for (const auto& stem : corpus.stems) {
      file << stem << '\n';
    }
    for (const auto& suffix : corpus.suffixes) {
      // "##" is the WordPiece mark for a piece that continues a word.
      file << "##" << suffix << '\n';
    }
  });
  return path;
}

std::vector<std::string> generateLines(const Options& options, const Corpus& corpus,
                                       std::mt19937& generator) {
  // Returns a reference into the list, without a copy. The list must not be empty, since the upper
  // bound is size() - 1.
  auto pick = [&](const std::vector<std::string>& items) -> const std::string& {
    return items[random::uniformInt<size_t>(generator, 0, items.size() - 1)];
  };
  std::vector<std::string> lines;
  size_t total = 0;
  // The shift turns megabytes into bytes, so 4 becomes 4194304. The last line is kept whole and
  // may run past the target.
  while (total < (options.megabytes << 20)) {
    std::string line;
    size_t words = random::uniformInt<size_t>(generator, 5, 30);
    for (size_t i = 0; i < words; i++) {
      line += i == 0 ? "" : " ";
      // Of 20 equally likely kinds, 0 gives a word of random letters, 1 a stem word with a comma,
      // 2 one with a full stop, and the other 17 a plain stem word.
      int kind = random::uniformInt<int>(generator, 0, 19);
      if (kind == 0) {
        line += randomLetters(generator, 3, 10);
      } else {
        line += pick(corpus.stems);
        // The suffix count, 0 to 2, is drawn once, in the loop's initialiser.
        for (int s = random::uniformInt<int>(generator, 0, 2); s > 0; s--) {
          line += pick(corpus.suffixes);
        }
        line += kind == 1 ? "," : kind == 2 ? "." : "";
      }
    }
    // The extra byte stands for a line break, which is counted but not stored.
    total += line.size() + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(
      argc, argv,
      {{"--mb", &options.megabytes}, {"--vocab", &options.vocab_size}, {"--seed", &options.seed}});
  std::mt19937 generator(static_cast<uint32_t>(options.seed));
  // The corpus must be drawn before the lines, which are built from its pieces and continue the
  // same random sequence.
  Corpus corpus = makeCorpus(options, generator);
  std::filesystem::path vocab_path = writeVocab(corpus);
  std::vector<std::string> lines = generateLines(options, corpus, generator);

  auto start = std::chrono::steady_clock::now();
  dataset::WordpieceTokenizer tokenizer(vocab_path.string(), /* to_lower= */ true);
  double load_seconds = bench::secondsSince(start);
  // Removed after the load time is taken, so the deletion is not counted.
  std::filesystem::remove(vocab_path);

  start = std::chrono::steady_clock::now();
  size_t tokens = 0;
  size_t unknown = 0;
  const uint32_t unk_id = tokenizer.unkId();
  for (const std::string& line : lines) {
    for (uint32_t id : tokenizer.tokenize(line)) {
      tokens++;
      // The comparison adds 1 for an unknown token and 0 otherwise.
      unknown += id == unk_id;
    }
  }
  double seconds = bench::secondsSince(start);

  std::printf("vocabulary: %u ids loaded in %.3f s\n", tokenizer.size(), load_seconds);
  std::printf("text: %zu MB in %zu lines\n", size_t(options.megabytes), lines.size());
  // The MB/s figure uses the requested size in units of 1e6 bytes, so 4 megabytes count as about
  // 4.19.
  std::printf("tokenize: %zu tokens (%zu unknown) in %.3f s, %.2f M tokens/s, %.1f MB/s\n", tokens,
              unknown, seconds, tokens / seconds / 1e6, (options.megabytes << 20) / seconds / 1e6);
  return 0;
}
