#pragma once

#include <cstdint>
#include <string>

#include "text/spelling/lookup/SpellSuggestion.h"

namespace kestrin {

class SymSpell;

// Corrects a text of several words in one pass: each term is corrected on
// its own, two adjacent terms may merge into one word and one term may split
// into two. The result's distance is measured against the whole input and its
// count estimates the text's frequency. Reads the engine only.
SpellSuggestion compoundLookup(const SymSpell& engine, const std::string& input,
                               int32_t maxEditDistance);

}  // namespace kestrin
