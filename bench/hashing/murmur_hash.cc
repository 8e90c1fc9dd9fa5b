// Throughput of MurmurHash over keys of several lengths, and of token hashing
// over generated words.
//
//   bench_murmur_hash [--mb N] [--seed S]
//
// Each key length hashes N megabytes (default 8) of random bytes in total.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/BenchFlags.h"
#include "dataset/TokenHashing.h"
#include "hashing/MurmurHash.h"
#include "utils/random/Random.h"

using namespace kestrin;

namespace {

// Times MurmurHash over one random buffer cut into keys of several lengths, then hashTokens over
// random lowercase words. A single generator makes the buffer first and the words after it, so the
// words depend on the buffer's size as well as on the seed.
struct Options {
  uint64_t megabytes = 8;
  uint64_t seed = 3;
};

// Keys lie back to back, and a tail shorter than one key is left out. 8388608 bytes make 128 keys
// of 65536 bytes. XORing every hash into the printed checksum keeps the calls from being optimised
// away.
void benchKeyLength(const std::vector<char>& data, uint32_t key_length) {
  size_t n_keys = data.size() / key_length;
  uint32_t checksum = 0;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n_keys; i++) {
    checksum ^= hashing::MurmurHash(data.data() + i * key_length, key_length, 341);
  }
  double seconds = bench::secondsSince(start);
  std::printf("MurmurHash %5u-byte keys: %7.0f MB/s, %10.0f keys/s (checksum %08x)\n", key_length,
              n_keys * key_length / seconds / 1e6, n_keys / seconds, checksum);
}

// Stops at the first word that reaches total_bytes, so the total can exceed it by up to 11 bytes.
std::vector<std::string> randomWords(size_t total_bytes, std::mt19937& generator) {
  std::vector<std::string> words;
  size_t bytes = 0;
  while (bytes < total_bytes) {
    std::string word(random::uniformInt<size_t>(generator, 1, 12), 'a');
    for (char& c : word) {
      c = static_cast<char>('a' + random::uniformInt<int>(generator, 0, 25));
    }
    // The size has to be added before the move, which leaves the word's contents unspecified.
    bytes += word.size();
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv, {{"--mb", &options.megabytes}, {"--seed", &options.seed}});
  std::mt19937 generator(static_cast<uint32_t>(options.seed));
  // A megabyte is 2^20 bytes here, while the printed rates divide by 10^6.
  std::vector<char> data(options.megabytes << 20);
  for (char& byte : data) {
    byte = static_cast<char>(generator());
  }
  for (uint32_t key_length : {4u, 8u, 16u, 64u, 1024u, 65536u}) {
    benchKeyLength(data, key_length);
  }

  // An eighth of the buffer's size: 1048576 bytes of words for the default 8 megabytes.
  std::vector<std::string> words = randomWords(data.size() / 8, generator);
  auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> hashes = dataset::hashTokens(words);
  double seconds = bench::secondsSince(start);
  // hashes.back() needs at least one word, which a --mb of 1 or more provides.
  std::printf("hashTokens: %zu words of 1 to 12 bytes in %.3f s, %.1f M tokens/s (%u)\n",
              words.size(), seconds, words.size() / seconds / 1e6, hashes.back());
  return 0;
}
