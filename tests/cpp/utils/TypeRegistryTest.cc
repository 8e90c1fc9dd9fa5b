/*
 * Checks a registry that maps words to factory functions, using a small class family built for the
 * purpose. Two registrations at namespace scope fill the family's registry during static
 * initialisation; the tests then look words up, call the readers they find and try to register a
 * taken word.
 */
#include "utils/TypeRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/ExpectError.h"

namespace kestrin {
namespace {

// A family of its own, so the registrations below meet no real class.
struct Shape {
  using ArchiveReaders = TypeRegistry<Shape, int>;

  explicit Shape(int size) : size(size) {}
  virtual ~Shape() = default;

  // A function-local static is built on first use, so registrations that run during static
  // initialisation find it ready.
  static ArchiveReaders& archiveReaders() {
    static ArchiveReaders readers;
    return readers;
  }

  int size;
};

struct Square final : Shape {
  // Squaring the side lets the size tell the two readers apart: 3 gives 9 here but 3 through
  // "plain".
  explicit Square(int side) : Shape(side * side) {}
};

const Shape::ArchiveReaders::Registration kSquare("square",
                                                  Shape::ArchiveReaders::construct<Square>);
const Shape::ArchiveReaders::Registration kPlain("plain", [](int size) {
  return std::make_shared<Shape>(size);
});

TEST(TypeRegistry, FindsEachReaderByItsExactWord) {
  const auto* square = Shape::archiveReaders().find("square");
  ASSERT_NE(square, nullptr);
  auto built = (*square)(3);
  EXPECT_NE(std::dynamic_pointer_cast<Square>(built), nullptr);
  EXPECT_EQ(built->size, 9);
  EXPECT_EQ((*Shape::archiveReaders().find("plain"))(3)->size, 3);

  for (const auto* word : {"Square", "square ", "", "circle"}) {
    EXPECT_EQ(Shape::archiveReaders().find(word), nullptr) << word;
  }
}

TEST(TypeRegistry, RefusesASecondReaderUnderATakenWord) {
  testing::expectError<std::logic_error>(
      [] {
        Shape::ArchiveReaders::Registration("square", Shape::ArchiveReaders::construct<Square>);
      },
      "Archive type 'square' is registered twice.");
  // The refused attempt must leave the first reader in place, so 2 still gives 4.
  EXPECT_EQ((*Shape::archiveReaders().find("square"))(2)->size, 4);
}

}  // namespace
}  // namespace kestrin
