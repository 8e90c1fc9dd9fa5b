#pragma once

#include <cstdint>
#include <string>

#include "text/spelling/lookup/Composition.h"

namespace kestrin {

class SymSpell;

// Inserts missing spaces and corrects the words found: every part of at
// most maxSegmentationWordLength bytes is looked up, and for each prefix of
// the input the cheapest composition so far is kept in a circular array,
// ties going to the more probable one. An empty input or a length of 0
// gives the empty composition. Reads the engine only.
Composition segmentWords(const SymSpell& engine, const std::string& input, int32_t maxEditDistance,
                         int32_t maxSegmentationWordLength);

}  // namespace kestrin
