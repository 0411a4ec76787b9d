/*
 * Tests constexpr tables that tie each enum member to a name and a value: string values,
 * integer-coded enums whose value is the member's own integer, a uint8_t enum and char values.
 * Lookups go both ways. find_* return an optional, from_value throws invalid_argument with the
 * value written as Python would, and from_name throws out_of_range quoting the key.
 */
#include "hand/core/enum_table.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hand::core {
namespace {

enum class Side { RIGHT, LEFT, DOUBLE };
// Three-field entries give member, name and value, and a value may be non-ASCII UTF-8 text.
inline constexpr auto kSides = make_enum_table<Side, std::string_view>(
    "Side", {{Side::RIGHT, "RIGHT", "right"}, {Side::LEFT, "LEFT", "left"}, {Side::DOUBLE, "DOUBLE", "双"}});

enum class Code : int { NONE = 0, LOST = 1002, NEGATIVE = -5 };
// With only member and name given, the value of each member is its underlying integer, including
// negative ones.
inline constexpr auto kCodes =
    make_enum_table<Code>("Code", {{Code::NONE, "NONE"}, {Code::LOST, "LOST"}, {Code::NEGATIVE, "NEGATIVE"}});

enum class Small : std::uint8_t { LOW = 1, HIGH = 200 };
// The underlying type is uint8_t, so 200 is in range while tests look it up through plain
// integers.
inline constexpr auto kSmall = make_enum_table<Small>("Small", {{Small::LOW, "LOW"}, {Small::HIGH, "HIGH"}});

enum class Status { ACTIVE, PASSIVE };
inline constexpr auto kStatus =
    make_enum_table<Status, char>("Status", {{Status::ACTIVE, "ACTIVE", '0'}, {Status::PASSIVE, "PASSIVE", '1'}});

// Lookups work in constant expressions.
static_assert(kSides.size() == 3);
static_assert(kSides.to_value(Side::LEFT) == "left");
static_assert(kSides.find_value("right") == Side::RIGHT);
static_assert(kCodes.to_value(Code::LOST) == 1002);
static_assert(kCodes.find_value(-5) == Code::NEGATIVE);
static_assert(kStatus.name(Status::PASSIVE) == "PASSIVE");
// members() keeps table order, not enum order.
static_assert(kSides.members() == std::array{Side::RIGHT, Side::LEFT, Side::DOUBLE});

TEST(EnumTable, MembersNamesAndValuesBothWays) {
  // 7 names no member of Side, so name and to_value give an empty string instead of throwing.
  const auto non_member = static_cast<Side>(7);
  for (const auto& entry : kSides) {
    EXPECT_TRUE(kSides.contains(entry.member));
    EXPECT_EQ(kSides.name(entry.member), entry.name);
    EXPECT_EQ(kSides.to_value(entry.member), entry.value);
    EXPECT_EQ(kSides.from_value(entry.value), entry.member);
    EXPECT_EQ(kSides.from_name(entry.name), entry.member);
  }
  EXPECT_FALSE(kSides.contains(non_member));
  EXPECT_EQ(kSides.name(non_member), "");
  EXPECT_EQ(kSides.to_value(non_member), "");
  // A name is not a value and a value is not a name; matching is exact.
  EXPECT_EQ(kSides.find_value("LEFT"), std::nullopt);
  EXPECT_EQ(kSides.find_name("left"), std::nullopt);
  EXPECT_EQ(kSides.find_value("Left"), std::nullopt);
  EXPECT_EQ(kSides.find_value(""), std::nullopt);
}

TEST(EnumTable, IntegerCodedMembersUseTheirIntegerAsValue) {
  for (const auto& entry : kCodes) {
    EXPECT_EQ(kCodes.to_value(entry.member), static_cast<int>(entry.member));
    EXPECT_EQ(kCodes.from_value(static_cast<int>(entry.member)), entry.member);
  }
  // Any value has its integer, member or not; only members are found by it.
  EXPECT_EQ(kCodes.to_value(static_cast<Code>(7)), 7);
  EXPECT_EQ(kCodes.name(static_cast<Code>(7)), "");
  EXPECT_EQ(kCodes.find_value(7), std::nullopt);
  EXPECT_EQ(kSmall.from_value(200), Small::HIGH);
  EXPECT_EQ(kSmall.to_value(Small::HIGH), 200);
}

TEST(EnumTable, RefusalsNameTheValueAsPythonWritesIt) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // Gives the text of an invalid_argument, or "no error" if the lookup succeeds; any other
  // exception type propagates.
  const auto message = [](auto&& lookup) -> std::string {
    try {
      lookup();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "no error";
  };
  // Quoting follows Python repr: single quotes unless the text holds a single quote and no double
  // one, backslash and newline escaped, non-ASCII kept as is, integers bare, and a char shown like
  // a one-character string.
  const std::vector<Case> cases = {
      {message([] { return kSides.from_value("up"); }), "'up' is not a valid Side"},
      {message([] { return kSides.from_value("RIGHT"); }), "'RIGHT' is not a valid Side"},
      {message([] { return kSides.from_value(""); }), "'' is not a valid Side"},
      {message([] { return kSides.from_value("it's"); }), "\"it's\" is not a valid Side"},
      {message([] { return kSides.from_value("a\\b\n"); }), "'a\\\\b\\n' is not a valid Side"},
      {message([] { return kSides.from_value("左"); }), "'左' is not a valid Side"},
      {message([] { return kCodes.from_value(7); }), "7 is not a valid Code"},
      {message([] { return kCodes.from_value(-1); }), "-1 is not a valid Code"},
      {message([] { return kSmall.from_value(2); }), "2 is not a valid Small"},
      {message([] { return kStatus.from_value('x'); }), "'x' is not a valid Status"},
      {message([] { return kStatus.from_value('\r'); }), "'\\r' is not a valid Status"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(EnumTable, UnknownNameIsAMissingKey) {
  try {
    kSides.from_name("left");
    FAIL() << "a value is not a name";
  } catch (const std::out_of_range& e) {
    // The message is just the quoted key, in the form of a Python KeyError.
    EXPECT_STREQ(e.what(), "'left'");
  }
  // Matching is exact, so a trailing space is enough to miss.
  EXPECT_THROW(kCodes.from_name("LOST "), std::out_of_range);
  EXPECT_EQ(kCodes.from_name("LOST"), Code::LOST);
}

}  // namespace
}  // namespace hand::core
