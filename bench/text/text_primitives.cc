// Throughput of sentence tokenisation and stemming over generated English-like
// text.
//
//   bench_text_primitives [--mb N] [--seed S]
//
// The text is N megabytes (default 4) of lines of random words built from
// syllables, with punctuation, digits and a few accented words mixed in.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/BenchFlags.h"
#include "text/PorterStemmer.h"
#include "text/StringManipulation.h"
#include "utils/random/Random.h"

using namespace kestrin;

namespace {

struct Options {
  uint64_t megabytes = 4;
  uint64_t seed = 17;
};

// items must not be empty, since the upper bound is size() - 1. The result refers into items,
// which must outlive it; the lists passed here are static.
template <class T>
const T& pick(const std::vector<T>& items, std::mt19937& generator) {
  return items[random::uniformInt<size_t>(generator, 0, items.size() - 1)];
}

// Joins a stem, in one case out of three a second stem, and an ending that may be empty: "con",
// "re" and "ing" give "conreing".
std::string randomWord(std::mt19937& generator) {
  static const std::vector<std::string> stems = {"con", "re",   "de",  "pro", "in",  "ex",  "tra",
                                                 "gen", "form", "nat", "act", "hop", "run", "sit",
                                                 "cre", "val",  "min", "ter", "sta", "bal"};
  static const std::vector<std::string> endings = {
      "",     "s",    "ed",   "ing", "ation", "ational", "ness", "ful",
      "ment", "ally", "ity",  "ive", "ize",   "ization", "er",   "ies",
      "able", "ous",  "ence", "ly",  "al",    "ism",     "ate",  "icate"};
  std::string word = pick(stems, generator);
  if (random::uniformInt<int>(generator, 0, 2) == 0) {
    word += pick(stems, generator);
  }
  return word + pick(endings, generator);
}

// Adds whole lines until the target is reached, so the text can run over by part of its last line.
// The same seed and size give the same lines.
std::vector<std::string> generateLines(const Options& options) {
  static const std::vector<std::string> extras = {
      ",",    ".",        "!",         "?",          "'s",
      "1984", "3\u00D74", "caf\u00E9", "na\u00EFve", "\u0141\u00F3d\u017A"};
  std::mt19937 generator(static_cast<uint32_t>(options.seed));
  std::vector<std::string> lines;
  size_t total = 0;
  // A shift by 20 multiplies by 1048576, so the default 4 becomes 4194304 bytes.
  size_t target = options.megabytes << 20;
  while (total < target) {
    std::string line;
    size_t words = random::uniformInt<size_t>(generator, 5, 25);
    for (size_t i = 0; i < words; i++) {
      line += i == 0 ? "" : " ";
      // About one word in ten comes from extras. It is set off by spaces like any other, so
      // punctuation stands apart from the word before it.
      line += random::uniformInt<int>(generator, 0, 9) == 0 ? pick(extras, generator)
                                                            : randomWord(generator);
    }
    // The extra byte counts a line break, which is not stored in the line.
    total += line.size() + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv, {{"--mb", &options.megabytes}, {"--seed", &options.seed}});
  std::vector<std::string> lines = generateLines(options);

  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> tokens;
  for (const std::string& line : lines) {
    std::vector<std::string> line_tokens = text::tokenizeSentence(line);
    // Moves the strings out of the per-line vector, so gathering them for the stemming pass adds
    // little copying to the tokenising time.
    tokens.insert(tokens.end(), std::make_move_iterator(line_tokens.begin()),
                  std::make_move_iterator(line_tokens.end()));
  }
  double tokenize_seconds = bench::secondsSince(start);

  start = std::chrono::steady_clock::now();
  // Summing and printing the sizes keeps the stems in use, so the stemming work cannot be dropped
  // as dead code.
  size_t stem_bytes = 0;
  for (const std::string& token : tokens) {
    stem_bytes += text::porter_stemmer::stem(token, /* lowercase= */ true).size();
  }
  double stem_seconds = bench::secondsSince(start);

  std::printf("text: %zu MB in %zu lines\n", size_t(options.megabytes), lines.size());
  std::printf("tokenizeSentence: %zu tokens in %.3f s, %.2f M tokens/s\n", tokens.size(),
              tokenize_seconds, tokens.size() / tokenize_seconds / 1e6);
  std::printf("stem: %zu words in %.3f s, %.2f M words/s (%zu stem bytes)\n", tokens.size(),
              stem_seconds, tokens.size() / stem_seconds / 1e6, stem_bytes);
  return 0;
}
