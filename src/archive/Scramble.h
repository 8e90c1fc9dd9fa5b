#pragma once

#include <string>
#include <string_view>

namespace kestrin::ar {

// Map keys and string values are stored with each byte XOR-ed with a fixed
// 8-byte table, restarting at the table's first entry for every string. This
// is an encoding of the stored format, not protection: the table is part of
// this code and anyone can reverse it. Applying it twice gives the input back.
std::string scramble(std::string_view text);

}  // namespace kestrin::ar
