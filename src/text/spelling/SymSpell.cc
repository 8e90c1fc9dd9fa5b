#include "text/spelling/SymSpell.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "text/spelling/CompoundLookup.h"
#include "text/spelling/SingleWordLookup.h"
#include "text/spelling/WordExtraction.h"
#include "text/spelling/WordSegmentation.h"
#include "utils/NumberParsing.h"

namespace kestrin {

namespace {

constexpr int32_t kLoadStagingCapacity = 16384;

// Counts saturate at the 32-bit maximum, not the 64-bit one.
constexpr int64_t kMaxSummedCount = 2147483647;

int64_t saturatingSum(int64_t stored, int64_t added) {
  // Only a first count can lie above the maximum; adding keeps it as it is.
  if (stored >= kMaxSummedCount) {
    return stored;
  }
  return added < kMaxSummedCount - stored ? stored + added : kMaxSummedCount;
}

// Fields as reading separator-terminated fields from the line gives them: an
// empty line has none and a separator at the end adds no empty field.
std::vector<std::string> splitFields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < line.size()) {
    const size_t end = line.find(separator, start);
    if (end == std::string::npos) {
      fields.push_back(line.substr(start));
      break;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

void checkIndexes(int32_t termIndex, int32_t countIndex) {
  if (termIndex < 0) {
    throw std::invalid_argument("termIndex");
  }
  if (countIndex < 0) {
    throw std::invalid_argument("countIndex");
  }
}

// Whether the line holds the fields the indexes name; warns when it does not.
bool fieldsCover(const std::vector<std::string>& fields, int64_t lastTermIndex, int32_t countIndex,
                 uint64_t lineNumber, const char* file) {
  if (lastTermIndex < static_cast<int64_t>(fields.size()) &&
      countIndex < static_cast<int64_t>(fields.size())) {
    return true;
  }
  std::cerr << "Warning: skipping line " << lineNumber << " of the " << file << ": its "
            << fields.size() << " fields do not reach field "
            << std::max<int64_t>(lastTermIndex, countIndex) << "." << std::endl;
  return false;
}

template <class Load>
bool loadFile(const std::string& path, Load load) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    return false;
  }
  return load(stream);
}

}  // namespace

SymSpell::SymSpell(int32_t initialCapacity, int32_t maxDictionaryEditDistance, int32_t prefixLength,
                   int32_t countThreshold, uint8_t compactLevel) {
  if (initialCapacity < 0) {
    throw std::invalid_argument("initialCapacity");
  }
  if (maxDictionaryEditDistance < 0) {
    throw std::invalid_argument("maxDictionaryEditDistance");
  }
  if (prefixLength < 1 || prefixLength <= maxDictionaryEditDistance) {
    throw std::invalid_argument("prefixLength");
  }
  if (countThreshold < 0) {
    throw std::invalid_argument("countThreshold");
  }
  if (compactLevel > 16) {
    throw std::invalid_argument("compactLevel");
  }
  _initialCapacity = initialCapacity;
  _words.reserve(initialCapacity);
  _maxDictionaryEditDistance = maxDictionaryEditDistance;
  _prefixLength = prefixLength;
  _countThreshold = countThreshold;
  _compactMask = (UINT32_C(0x1FFFFFFF) >> compactLevel) << 2;
}

bool SymSpell::createDictionaryEntry(const std::string& key, int64_t count,
                                     DeleteStaging* staging) {
  if (count <= 0) {
    if (_countThreshold > 0) {
      return false;
    }
    count = 0;
  }
  auto below = _countThreshold > 1 ? _belowThresholdWords.find(key) : _belowThresholdWords.end();
  if (below != _belowThresholdWords.end()) {
    count = saturatingSum(below->second, count);
    if (count < _countThreshold) {
      below->second = count;
      return false;
    }
    _belowThresholdWords.erase(below);
  } else if (auto known = _words.find(key); known != _words.end()) {
    known->second = saturatingSum(known->second, count);
    return false;
  } else if (count < _countThreshold) {
    _belowThresholdWords.emplace(key, count);
    return false;
  }

  _words.emplace(key, count);
  _maxDictionaryWordLength = std::max<uint32_t>(_maxDictionaryWordLength, key.size());
  indexDeletes(key, staging);
  return true;
}

void SymSpell::indexDeletes(const std::string& key, DeleteStaging* staging) {
  if (!staging && !_deletes) {
    _deletes = std::make_shared<DeleteIndex>();
  }
  for (const auto& del : prefixDeletes(key)) {
    const int32_t hash = deleteHash(del);
    if (staging) {
      staging->add(hash, key);
    } else {
      (*_deletes)[hash].push_back(key);
    }
  }
}

bool SymSpell::loadDictionary(const std::string& path, int32_t termIndex, int32_t countIndex,
                              char separator) {
  checkIndexes(termIndex, countIndex);
  return loadFile(path, [&](std::istream& stream) {
    return loadDictionary(stream, termIndex, countIndex, separator);
  });
}

bool SymSpell::loadDictionary(std::istream& stream, int32_t termIndex, int32_t countIndex,
                              char separator) {
  checkIndexes(termIndex, countIndex);
  DeleteStaging staging(kLoadStagingCapacity);
  try {
    std::string line;
    for (uint64_t lineNumber = 1; std::getline(stream, line); lineNumber++) {
      const auto fields = splitFields(line, separator);
      if (fields.size() < 2) {
        createDictionaryEntry(line, 1, &staging);
      } else if (fieldsCover(fields, termIndex, countIndex, lineNumber, "word-count file")) {
        const int64_t count = util::parseInt64Prefix(fields[countIndex]);
        createDictionaryEntry(fields[termIndex], count, &staging);
      }
    }
  } catch (...) {
    // The words read so far stay, so their deletes must reach the index too.
    commitStaging(staging);
    throw;
  }
  commitStaging(staging);
  return hasDeletes();
}

bool SymSpell::loadBigramCounts(const std::string& path, int32_t termIndex, int32_t countIndex,
                                char separator) {
  checkIndexes(termIndex, countIndex);
  return loadFile(path, [&](std::istream& stream) {
    return loadBigramCounts(stream, termIndex, countIndex, separator);
  });
}

bool SymSpell::loadBigramCounts(std::istream& stream, int32_t termIndex, int32_t countIndex,
                                char separator) {
  checkIndexes(termIndex, countIndex);
  const bool pairOfFields = separator == ' ';
  const size_t needed = pairOfFields ? 3 : 2;
  const int64_t lastTermIndex = static_cast<int64_t>(termIndex) + (pairOfFields ? 1 : 0);
  std::string line;
  for (uint64_t lineNumber = 1; std::getline(stream, line); lineNumber++) {
    const auto fields = splitFields(line, separator);
    std::string key = line;
    int64_t count = 1;
    if (fields.size() >= needed) {
      if (!fieldsCover(fields, lastTermIndex, countIndex, lineNumber, "word-pair file")) {
        continue;
      }
      key = pairOfFields ? fields[termIndex] + " " + fields[termIndex + 1] : fields[termIndex];
      try {
        count = util::parseInt64Prefix(fields[countIndex]);
      } catch (const std::exception&) {
        std::cout << "Cannot convert " << fields[countIndex] << " to integer\n" << std::flush;
        count = 0;
      }
    }
    _bigramCounts.try_emplace(std::move(key), count);
    _minBigramCount = std::min(_minBigramCount, count);
  }
  return !_bigramCounts.empty();
}

bool SymSpell::buildFromCorpus(const std::string& path) {
  return loadFile(path, [&](std::istream& stream) { return buildFromCorpus(stream); });
}

bool SymSpell::buildFromCorpus(std::istream& stream) {
  DeleteStaging staging(kLoadStagingCapacity);
  std::string line;
  while (std::getline(stream, line)) {
    for (const auto& word : extractWords(line)) {
      createDictionaryEntry(word, 1, &staging);
    }
  }
  commitStaging(staging);
  return hasDeletes();
}

void SymSpell::commitStaging(const DeleteStaging& staging) {
  if (!_deletes) {
    _deletes = std::make_shared<DeleteIndex>();
    _deletes->reserve(staging.hashCount());
  }
  staging.commitTo(_deletes);
}

std::vector<SpellSuggestion> SymSpell::lookup(const std::string& input,
                                              SpellVerbosity verbosity) const {
  return lookup(input, verbosity, _maxDictionaryEditDistance, false);
}

std::vector<SpellSuggestion> SymSpell::lookup(const std::string& input, SpellVerbosity verbosity,
                                              int32_t maxEditDistance) const {
  return lookup(input, verbosity, maxEditDistance, false);
}

std::vector<SpellSuggestion> SymSpell::lookup(const std::string& input, SpellVerbosity verbosity,
                                              int32_t maxEditDistance, bool includeUnknown) const {
  return SingleWordLookup(*this, input, verbosity, maxEditDistance).run(includeUnknown);
}

std::vector<SpellSuggestion> SymSpell::lookupCompound(const std::string& input) const {
  return lookupCompound(input, _maxDictionaryEditDistance);
}

std::vector<SpellSuggestion> SymSpell::lookupCompound(const std::string& input,
                                                      int32_t maxEditDistance) const {
  return {compoundLookup(*this, input, maxEditDistance)};
}

Composition SymSpell::wordSegmentation(const std::string& input) const {
  return wordSegmentation(input, _maxDictionaryEditDistance);
}

Composition SymSpell::wordSegmentation(const std::string& input, int32_t maxEditDistance) const {
  return wordSegmentation(input, maxEditDistance, static_cast<int32_t>(_maxDictionaryWordLength));
}

Composition SymSpell::wordSegmentation(const std::string& input, int32_t maxEditDistance,
                                       int32_t maxSegmentationWordLength) const {
  return segmentWords(*this, input, maxEditDistance, maxSegmentationWordLength);
}

int32_t SymSpell::deleteHash(std::string_view text) const {
  uint32_t hash = 2166136261U;
  for (const char c : text) {
    // Bytes enter sign-extended, as saved indexes were built.
    hash = (hash ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)))) * 16777619U;
  }
  return static_cast<int32_t>((hash & _compactMask) |
                              static_cast<uint32_t>(std::min<size_t>(text.size(), 3)));
}

std::unordered_set<std::string> SymSpell::prefixDeletes(const std::string& word) const {
  std::unordered_set<std::string> deletes;
  if (word.size() <= static_cast<size_t>(_maxDictionaryEditDistance)) {
    deletes.insert("");
  }
  std::string prefix =
      word.size() > static_cast<size_t>(_prefixLength) ? word.substr(0, _prefixLength) : word;
  deletes.insert(prefix);
  addDeletes(prefix, 0, deletes);
  return deletes;
}

void SymSpell::addDeletes(const std::string& word, int32_t distance,
                          std::unordered_set<std::string>& deletes) const {
  if (word.size() < 2) {
    return;
  }
  const int32_t next = distance + 1;
  for (size_t i = 0; i < word.size(); i++) {
    std::string shorter = word;
    shorter.erase(i, 1);
    auto [entry, inserted] = deletes.insert(std::move(shorter));
    if (inserted && next < _maxDictionaryEditDistance) {
      addDeletes(*entry, next, deletes);
    }
  }
}

}  // namespace kestrin
