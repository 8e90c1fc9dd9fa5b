/*
 * Pins down the binary form of archive trees from both ends: trees built in memory are written to
 * a string and read back, and streams put together byte by byte are fed to the reader. bytesOf and
 * load are the two halves, and Bytes spells out the expected or damaged stream. The hand-made
 * streams follow cereal's pointer framing: a class id, its name on first use, an object id, then
 * the body on first use. Because ids are numbered as they appear, an expected stream depends on
 * the order in which nodes are written.
 */
#include "archive/BinaryArchives.h"

#include "archive/ArchiveTree.h"
#include "archive/NodeLoadScope.h"
#include "archive/Scramble.h"

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::ar {
namespace {

using testing::expectError;

std::string bytesOf(const ArchivePtr& archive) {
  std::ostringstream stream;
  serialize(archive, stream);
  return stream.str();
}

ArchivePtr load(const std::string& bytes) {
  std::istringstream stream(bytes);
  return deserialize(stream);
}

ArchivePtr roundTrip(const ArchivePtr& archive) { return load(bytesOf(archive)); }

// Each search resumes one character after the last match began, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t occurrences(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    count++;
  }
  return count;
}

// Little-endian stream pieces, for expected layouts and hand-made streams.
struct Bytes {
  std::string data;

  // The integer's own memory is copied, so the result is little-endian only on a little-endian
  // host.
  Bytes& u32(uint32_t value) { return raw(&value, sizeof(value)); }
  Bytes& u64(uint64_t value) { return raw(&value, sizeof(value)); }
  // An eight-byte length, then the characters without a terminator; class names, keys and string
  // values share this shape, so "alpha" takes 13 bytes.
  Bytes& text(const std::string& value) {
    u64(value.size());
    data += value;
    return *this;
  }
  Bytes& raw(const void* value, size_t size) {
    data.append(static_cast<const char*>(value), size);
    return *this;
  }
};

// The top bit marks the first appearance of a class or object, and the rest is its id, counted
// from 1. Classes and objects are numbered apart, which is why the first node of a stream carries
// 0x80000001 twice, once before its name and once behind it.
constexpr uint32_t kNewId = 0x80000000;
// Stands in place of a class id when a node is exactly the pointer's own class, Archive; no name
// follows, just the object id.
constexpr uint32_t kExactArchiveId = 0x40000000;

template <class Tuple>
ArchivePtr mapOf(const Tuple& values) {
  auto map = Map::make();
  std::apply(
      [&](const auto&... value) {
        // A fold over the comma operator runs left to right, so the first element becomes k0, the
        // second k1 and so on.
        size_t k = 0;
        (map->set("k" + std::to_string(k++),
                  std::make_shared<Value<std::decay_t<decltype(value)>>>(value)),
         ...);
      },
      values);
  return map;
}

template <class T>
void expectEntry(const Archive& map, const std::string& key, const T& value) {
  EXPECT_EQ(map.getAs<T>(key), value) << key;
}

// The keys are counted up exactly as in mapOf; the two have to change together.
template <class Tuple>
void expectHolds(const Archive& map, const Tuple& values) {
  std::apply(
      [&](const auto&... value) {
        size_t k = 0;
        (expectEntry(map, "k" + std::to_string(k++), value), ...);
      },
      values);
}

TEST(ArchiveSerialization, EveryValueKindRoundTrips) {
  // The values sit at awkward spots: 1 << 63 does not fit a signed integer, and the string needs
  // its explicit length 7 because of the NUL inside it, where a plain literal would end.
  auto filled = std::make_tuple(
      true, uint64_t{1} << 63, int64_t{-5}, -1.5f, '\xff', std::string("caf\xc3\xa9\0x", 7),
      std::unordered_set<std::string>{"a", "", "bc"}, std::unordered_set<uint32_t>{7, 0xffffffff},
      std::unordered_set<char>{'x', '\0'}, std::vector<uint32_t>{3, 1, 2},
      std::vector<float>{0.25f, -0.0f}, std::vector<uint64_t>{9, 0}, std::vector<int64_t>{-1, 2},
      std::vector<std::string>{"", "text"}, std::vector<std::wstring>{L"\u00e9t\U0001F600", L""},
      std::vector<std::vector<uint32_t>>{{1, 2}, {}}, std::vector<std::vector<float>>{{}, {1.5f}},
      std::unordered_map<uint64_t, uint64_t>{{1, 2}, {3, 4}},
      std::unordered_map<uint64_t, std::vector<uint64_t>>{{5, {6, 7}}},
      std::unordered_map<uint64_t, std::vector<float>>{{8, {0.5f}}, {9, {}}},
      std::unordered_map<std::string, uint64_t>{{"a", 1}},
      std::unordered_map<std::string, int64_t>{{"b", -2}, {"", 0}},
      std::unordered_map<std::string, uint32_t>{{"c", 3}},
      std::unordered_map<std::string, std::vector<uint64_t>>{{"d", {4, 5}}},
      std::unordered_map<int64_t, std::vector<std::string>>{{-6, {"e", "f"}}});
  static_assert(std::tuple_size_v<decltype(filled)> == 25);
  // Value-initialised: false, zero and empty containers, so the same 25 kinds are also stored with
  // nothing in them.
  decltype(filled) empty{};

  expectHolds(*roundTrip(mapOf(filled)), filled);
  expectHolds(*roundTrip(mapOf(empty)), empty);
}

TEST(ArchiveSerialization, SharedNodeIsWrittenOnceAndReadBackShared) {
  auto shared = vecF32({1.25f, 2.5f, 3.75f});
  auto list = List::make();
  list->append(shared);
  list->append(shared);
  auto root = Map::make();
  root->set("first", shared);
  root->set("both", list);

  std::string bytes = bytesOf(root);
  EXPECT_EQ(occurrences(bytes, "kestrin::ar::Value<std::vector<float>>"), 1u);
  float pattern[] = {1.25f, 2.5f, 3.75f};
  // The class name and the 12 bytes of floats appear once, so the other two handles to the node
  // were written as bare ids.
  EXPECT_EQ(occurrences(bytes, std::string(reinterpret_cast<char*>(pattern), sizeof(pattern))), 1u);

  auto loaded = load(bytes);
  const List& loadedList = loaded->get("both")->list();
  // Compares node pointers, not contents: equal copies would fail here.
  EXPECT_EQ(loadedList.at(0), loaded->get("first"));
  EXPECT_EQ(loadedList.at(1), loaded->get("first"));
  EXPECT_EQ(loadedList.at(0)->as<std::vector<float>>(), shared->as<std::vector<float>>());
}

TEST(ArchiveSerialization, ParametersAreWrittenFromTheLiveVectorAndLoadedOnce) {
  // The owner stands in for the operation: here it only holds the vector.
  auto weights = std::make_shared<std::vector<float>>(std::vector<float>{0.5f, -1, 2});
  // The aliasing constructor shares ownership of the vector while pointing at no operation, so no
  // vorn::Op has to be built.
  std::shared_ptr<vorn::Op> owner(weights, static_cast<vorn::Op*>(nullptr));
  auto root = Map::make();
  root->set("weights", ParameterReference::make(*weights, std::move(owner)));
  // From here the owner handed to the reference is what keeps the vector alive, and saving reads
  // the floats through the reference.
  weights.reset();

  auto loaded = roundTrip(root);
  const ParameterReference& param = loaded->get("weights")->param();
  auto shared = param.loadedParameter();
  EXPECT_EQ(*shared, (std::vector<float>{0.5f, -1, 2}));
  // Moving takes the floats out of the vector that shared also points to, so the contents have to
  // be compared before this line. A second move finds it empty, and loadedParameter still returns
  // the same vector.
  EXPECT_EQ(param.moveLoadedParameter(), (std::vector<float>{0.5f, -1, 2}));
  EXPECT_TRUE(param.moveLoadedParameter().empty());
  EXPECT_EQ(param.loadedParameter(), shared);
  EXPECT_TRUE(shared->empty());

  std::ostringstream stream;
  expectError<std::invalid_argument>([&] { serialize(loaded, stream); },
                                     "ParameterReference must be in saveable state to save.");
}

TEST(ArchiveSerialization, OnlyANullRootIsRefused) {
  // Writing the null root goes through; the refusal comes from the reader.
  expectError<std::runtime_error>([&] { roundTrip(nullptr); },
                                  "Deserialization resulted in null archive.");

  auto map = Map::make();
  // A null child keeps its key across the round trip: contains sees it, and the error waits until
  // someone asks for the node.
  map->set("missing", nullptr);
  map->set("list", std::make_shared<List>(List::Elements{nullptr, u64(1)}));
  auto loaded = roundTrip(map);
  ASSERT_TRUE(loaded->contains("missing"));
  expectError<std::runtime_error>([&] { loaded->get("missing"); },
                                  "Map holds a null archive for key 'missing'.");
  expectError<std::runtime_error>([&] { loaded->getAs<uint64_t>("missing"); },
                                  "Map holds a null archive for key 'missing'.");
  const List& list = loaded->get("list")->list();
  // Iteration refuses a null child where it reaches it, as `at` does.
  expectError<std::runtime_error>(
      [&] {
        for (const auto& element : list) {
          element->type();
        }
      },
      "List holds a null archive at element 0.");
  expectError<std::runtime_error>([&] { list.at(0); }, "List holds a null archive at element 0.");
  EXPECT_EQ(list.at(1)->as<uint64_t>(), 1u);
}

// A class name or key read from foreign or damaged bytes is quoted escaped
// and whole: an InvertedIndex file read as a model names the class
// "\x06\0\0\0\0\0\0\0", whose NUL ended cereal's message after "(\x06".
TEST(ArchiveSerialization, StoredNamesAreQuotedEscapedAndWhole) {
  const std::string unregistered_end =
      ").\nMake sure your type is registered with CEREAL_REGISTER_TYPE and that the archive you "
      "are using was included (and registered with CEREAL_REGISTER_ARCHIVE) prior to calling "
      "CEREAL_REGISTER_TYPE.\nIf your type is already registered and you still see this error, "
      "you may need to use CEREAL_REGISTER_DYNAMIC_INIT.";
  struct Case {
    std::string name;
    std::string quoted;
  };
  // Control bytes and bytes such as 0xFF come out as two upper-case hex digits, printable text
  // unchanged. The \xFF literal is split because a hex escape swallows all hex digits behind it,
  // and the a of ap is one.
  for (const auto& [name, quoted] : std::vector<Case>{
           {std::string("\x06\0\0\0\0\0\0\0", 8), "\\x06\\x00\\x00\\x00\\x00\\x00\\x00\\x00"},
           {"kestrin::ar::\xFF"
            "ap",
            "kestrin::ar::\\xFFap"},
           {"kestrin::ar::\tMap\x7F", "kestrin::ar::\\x09Map\\x7F"},
           {"kestrin::ar::Lisp", "kestrin::ar::Lisp"},
       }) {
    const std::string stream = Bytes().u32(kNewId | 1).text(name).u32(kNewId | 1).data;
    expectError<cereal::Exception>(
        [&] { load(stream); },
        "Trying to load an unregistered polymorphic type (" + quoted + unregistered_end);
  }

  auto map = Map::make();
  const std::string key("k\0\x01\xFE", 4);
  map->set(key, nullptr);
  auto loaded = roundTrip(map);
  expectError<std::runtime_error>([&] { loaded->get(key); },
                                  "Map holds a null archive for key 'k\\x00\\x01\\xFE'.");
}

TEST(ArchiveSerialization, PlainArchiveNodeHasNoNameAndNoBody) {
  auto list = std::make_shared<List>(List::Elements{std::make_shared<Archive>()});
  std::string bytes = bytesOf(list);
  // The list took object id 1, so the plain node is object 2. These eight bytes close the stream,
  // which shows that no body follows.
  std::string plainNode = Bytes().u32(kExactArchiveId).u32(kNewId | 2).data;
  EXPECT_EQ(bytes.substr(bytes.size() - plainNode.size()), plainNode);
  EXPECT_EQ(load(bytes)->list().at(0)->type(), "Unknown");
}

TEST(ArchiveSerialization, EmptyContainersHoldOnlyTheirCount) {
  // Class id 4, name 8 + 16, object id 4 and count 8: an empty map takes 40 bytes, an empty list
  // 41.
  EXPECT_EQ(bytesOf(Map::make()),
            Bytes().u32(kNewId | 1).text("kestrin::ar::Map").u32(kNewId | 1).u64(0).data);
  EXPECT_EQ(bytesOf(List::make()),
            Bytes().u32(kNewId | 1).text("kestrin::ar::List").u32(kNewId | 1).u64(0).data);
}

TEST(ArchiveSerialization, KeysAndStringValuesAreScrambled) {
  const std::string text = "abcdefghijkl";
  auto root = Map::make();
  root->set(text, str(text));
  std::string bytes = bytesOf(root);

  // Layout: map framing, count, key, then the value's framing and text.
  size_t keyAt = Bytes().u32(0).text("kestrin::ar::Map").u32(0).u64(0).u64(0).data.size();
  // keyAt is 48: 40 bytes of framing and count as for an empty map, then the key's eight-byte
  // length. The value is written last, so its text is the tail of the stream.
  std::string storedKey = bytes.substr(keyAt, text.size());
  std::string storedValue = bytes.substr(bytes.size() - text.size());
  EXPECT_EQ(bytes.substr(keyAt - 8, 8), Bytes().u64(text.size()).data);
  EXPECT_EQ(storedKey, storedValue);
  EXPECT_EQ(bytes.find(text), std::string::npos);
  for (size_t i = 0; i < text.size(); i++) {
    // XOR with the plain text recovers the byte mixed in at each position. It must not be zero, or
    // the character would show through, and it repeats every eight positions: position 8 uses the
    // same byte as position 0.
    uint8_t entry = storedKey[i] ^ text[i];
    EXPECT_NE(entry, 0) << i;
    EXPECT_EQ(entry, static_cast<uint8_t>(storedKey[i % 8] ^ text[i % 8])) << i;
  }
  // Scrambling twice gives the text back, so one function serves both directions.
  EXPECT_EQ(scramble(storedKey), text);

  auto loaded = roundTrip(root);
  EXPECT_EQ(loaded->getAs<std::string>(text), text);
}

TEST(ArchiveSerialization, StringsInsideContainersArePlain) {
  auto root = Map::make();
  root->set("v", vecStr({"vector-text"}));
  root->set("s", setStr({"set-text"}));
  root->set("m", mapStrU64({{"map-key", 1}}));
  root->set("x", str("string-value"));
  std::string bytes = bytesOf(root);
  for (const char* plain : {"vector-text", "set-text", "map-key",
                            "kestrin::ar::Value<std::unordered_map<std::string, uint64_t>>"}) {
    EXPECT_EQ(occurrences(bytes, plain), 1u) << plain;
  }
  EXPECT_EQ(bytes.find("string-value"), std::string::npos);
}

TEST(ArchiveSerialization, RepeatedKeyInStreamKeepsTheFirstEntry) {
  auto root = Map::make();
  root->set("ab", u64(1));
  root->set("ac", u64(2));
  std::string bytes = bytesOf(root);
  size_t ab = bytes.find(scramble("ab"));
  size_t ac = bytes.find(scramble("ac"));
  // Both keys are two characters long, so the overwrite leaves the lengths around it valid.
  bytes.replace(ac, 2, scramble("ab"));

  auto loaded = load(bytes);
  EXPECT_EQ(loaded->map().size(), 1u);
  // The map's writing order is not fixed by the test, so the positions tell which entry came
  // first: 1 if ab was ahead, otherwise the 2 that was stored under ac.
  EXPECT_EQ(loaded->getAs<uint64_t>("ab"), ab < ac ? 1u : 2u);
}

TEST(ArchiveSerialization, ReadingStopsBehindTheTree) {
  std::stringstream stream;
  serialize(u64(1), stream);
  serialize(str("two"), stream);
  EXPECT_EQ(deserialize(stream)->as<uint64_t>(), 1u);
  EXPECT_EQ(deserialize(stream)->as<std::string>(), "two");
  EXPECT_EQ(stream.peek(), std::char_traits<char>::eof());
}

// One tree with every kind of count and name in it, and the offsets of its
// counts and lengths.
struct SampleStream {
  std::string bytes;
  std::vector<size_t> countOffsets;

  SampleStream() {
    // The reference is given no owner, so the vector has to outlive it by itself; static storage
    // sees to that.
    static const std::vector<float> weights = {1, 2, 3};
    auto inner = Map::make();
    inner->set("name", str("inner"));
    auto root = std::make_shared<List>(
        List::Elements{inner, vecU64({11, 12, 13}), ParameterReference::make(weights, nullptr),
                       vecStr({"alpha", "beta"}), mapU64VecF32({{4, {0.5f}}}), inner});
    bytes = bytesOf(root);
    auto find = [&](const std::string& needle) {
      size_t at = bytes.find(needle);
      // Without this a changed layout would turn npos into a bogus offset, and the corruption
      // would miss its target.
      if (at == std::string::npos) {
        throw std::logic_error("the sample stream lacks " + needle);
      }
      return at;
    };
    for (std::string name :
         {"kestrin::ar::List", "kestrin::ar::Map", "kestrin::ar::ParameterReference"}) {
      countOffsets.push_back(find(name) - 8);                // the name's length
      countOffsets.push_back(find(name) + name.size() + 4);  // the body's count
    }
    // Count and first element are searched together, since the float vector has three elements as
    // well.
    countOffsets.push_back(find(Bytes().u64(3).u64(11).data));  // a number block
    countOffsets.push_back(find(Bytes().text("alpha").data));   // a plain string
    countOffsets.push_back(find(scramble("inner")) - 8);        // a scrambled string
    countOffsets.push_back(find(Bytes().u64(1).u64(4).data));   // a hash map
  }
};

TEST(ArchiveSerialization, CorruptStreamsFailCleanly) {
  SampleStream sample;
  ASSERT_EQ(load(sample.bytes)->list().size(), 6u);

  std::vector<std::string> corrupt;
  // Every proper prefix, from the empty stream to one byte short; corrupt[i] is therefore the
  // stream cut to i bytes as long as i is below the sample's size.
  for (size_t cut = 0; cut < sample.bytes.size(); cut++) {
    corrupt.push_back(sample.bytes.substr(0, cut));
  }
  for (size_t offset : sample.countOffsets) {
    // The largest count, one far beyond any real content, and one that looks plausible but exceeds
    // what is left behind it in the stream.
    for (uint64_t huge : {~uint64_t{0}, uint64_t{1} << 40, uint64_t{sample.bytes.size()}}) {
      std::string patched = sample.bytes;
      patched.replace(offset, 8, Bytes().u64(huge).data);
      corrupt.push_back(patched);
    }
  }
  std::string unknownKind = sample.bytes;
  // The prefix kestrin::ar:: is 13 characters long, so this turns Map into Xap, a class that is
  // not registered.
  unknownKind[unknownKind.find("kestrin::ar::Map") + 13] = 'X';
  corrupt.push_back(unknownKind);

  for (size_t i = 0; i < corrupt.size(); i++) {
    EXPECT_THROW(load(corrupt[i]), std::runtime_error) << "stream " << i;
  }
}

TEST(ArchiveSerialization, UnknownIdsAndCyclesAreRefused) {
  auto listHead = [] { return Bytes().u32(kNewId | 1).text("kestrin::ar::List").u32(kNewId | 1); };
  // An element that names a type id or a node id never read, then one that
  // refers back to the list still being read.
  EXPECT_THROW(load(listHead().u64(1).u32(7).data), std::runtime_error);
  EXPECT_THROW(load(listHead().u64(1).u32(1).u32(7).data), std::runtime_error);
  auto mapHead = [] { return Bytes().u32(kNewId | 1).text("kestrin::ar::Map").u32(kNewId | 1); };
  // Class 1, object 1 inside the first node is that node itself, whose body is not finished yet.
  for (const auto& [cycle, type] :
       {std::pair{listHead().u64(1).u32(1).u32(1).data, "List"},
        std::pair{mapHead().u64(1).text(scramble("k")).u32(1).u32(1).data, "Map"}}) {
    const std::string& bytes = cycle;
    expectError<std::runtime_error>(
        [&] { load(bytes); }, std::string("Corrupt archive: a pointer to kestrin::ar::") + type +
                                  " refers to an object that is still being read.");
  }
}

// A stored reference names an object read before; it is taken only as that
// object's own class or a base of it.
TEST(ArchiveSerialization, ReferencesKeepTheirObjectsType) {
  auto listThen = [] {
    return Bytes().u32(kNewId | 1).text("kestrin::ar::List").u32(kNewId | 1).u64(0);
  };
  // Both pointers go through one archive, so the second can refer to ids that the first one set
  // up.
  auto read = [](const std::string& bytes) {
    std::istringstream stream(bytes);
    BinaryInputArchive archive(stream);
    ArchivePtr first, second;
    archive(first, second);
    return std::pair(first, second);
  };

  // A base of the stored class: the node itself comes back.
  auto [list, as_base] = read(listThen().u32(kExactArchiveId).u32(1).data);
  EXPECT_EQ(as_base, list);
  EXPECT_EQ(as_base->type(), "List");

  expectError<std::runtime_error>(
      [&] { read(listThen().u32(kNewId | 2).text("kestrin::ar::Map").u32(1).data); },
      "Corrupt archive: a pointer to kestrin::ar::Map refers to an object of type "
      "kestrin::ar::List.");
  expectError<cereal::Exception>(
      [&] { read(listThen().u32(kExactArchiveId).u32(5).data); },
      "Error while trying to deserialize a smart pointer. Could not find id 5");
  // The second node is marked new yet claims id 1, which the list already holds.
  expectError<std::runtime_error>([&] { read(listThen().u32(1).u32(kNewId | 1).u64(0).data); },
                                  "Corrupt archive: two objects share the pointer id 1.");
}

std::string nestedLists(size_t depth) {
  // Class List is named once, at level 1; deeper levels refer to it as class 1 and take the next
  // object id. Each count is 1 except the innermost, which is 0. Working on bytes gets past the
  // writer, which would refuse too deep a tree.
  Bytes bytes;
  bytes.u32(kNewId | 1).text("kestrin::ar::List");
  for (uint32_t level = 1; level <= depth; level++) {
    if (level > 1) {
      bytes.u32(1);
    }
    bytes.u32(kNewId | level).u64(level < depth ? 1 : 0);
  }
  return bytes.data;
}

TEST(ArchiveSerialization, NestingIsBounded) {
  EXPECT_EQ(load(nestedLists(NodeLoadScope::kMaxDepth))->list().size(), 1u);
  expectError<std::runtime_error>([&] { load(nestedLists(NodeLoadScope::kMaxDepth + 1)); },
                                  "Corrupt archive: nodes are nested deeper than 512 levels.");
  EXPECT_THROW(load(nestedLists(100000)), std::runtime_error);
}

// Maps and Lists in turn, `levels` of them, the innermost holding `bottom`.
ArchivePtr nestedNodes(size_t levels, ArchivePtr bottom = ar::u64(7)) {
  ArchivePtr node = std::move(bottom);
  for (size_t level = 0; level < levels; level++) {
    // Both container classes take turns so that both count towards the limit; the bottom value
    // does not, as 512 levels above it still load.
    if (level % 2 == 0) {
      auto list = List::make();
      list->append(node);
      node = list;
    } else {
      auto map = Map::make();
      map->set("child", node);
      node = map;
    }
  }
  return node;
}

// What the reader refuses, the writer refuses before writing a byte: a tree
// written by ar::serialize or inside a binary body always reads back.
TEST(ArchiveSerialization, SavesOnlyTreesItCanReadBack) {
  const std::string message =
      "Cannot save an archive whose nodes are nested deeper than 512 levels: it could not be "
      "read back.";
  EXPECT_NO_THROW(roundTrip(nestedNodes(NodeLoadScope::kMaxDepth)));
  auto too_deep = nestedNodes(NodeLoadScope::kMaxDepth + 1);
  std::ostringstream stream;
  expectError<std::invalid_argument>([&] { serialize(too_deep, stream); }, message);
  EXPECT_EQ(stream.str(), "");
  expectError<std::invalid_argument>(
      [&] {
        BinaryOutputArchive archive(stream);
        archive(too_deep);
      },
      message);

  // A node shared at two depths counts at the deeper one, though it is
  // written once: two levels below one reached under 510 levels fit, below
  // one reached under 511 they do not.
  for (size_t above : {NodeLoadScope::kMaxDepth - 2, NodeLoadScope::kMaxDepth - 1}) {
    SCOPED_TRACE(above);
    auto shared = nestedNodes(2);
    auto root = Map::make();
    root->set("near", shared);
    // The root adds one level and the shared node two: with above at 510 the far path is 1 + 509 +
    // 2 = 512 levels deep, with 511 it is 513. The near path is 3 either way.
    root->set("far", nestedNodes(above - 1, shared));
    if (above + 2 <= NodeLoadScope::kMaxDepth) {
      EXPECT_NO_THROW(roundTrip(root));
    } else {
      expectError<std::invalid_argument>([&] { bytesOf(root); }, message);
    }
  }
}

}  // namespace
}  // namespace kestrin::ar
