#pragma once
/// @file
/// Constexpr tables of enumeration members with their names and values, and the lookups every
/// enumeration of the library offers: `name()`, `to_value()`, `from_value()`, `from_name()`.
///
/// A table with a value type (text, a character) stores each member's value; a table of an
/// integer-coded enumeration (value type `void`) takes the member's underlying integer as its
/// value:
/// @code
///   enum class Side { RIGHT, LEFT };
///   inline constexpr auto kSides = core::make_enum_table<Side, std::string_view>(
///       "Side", {{Side::RIGHT, "RIGHT", "right"}, {Side::LEFT, "LEFT", "left"}});
///   kSides.to_value(Side::LEFT);     // "left"
///   kSides.from_value("right");      // Side::RIGHT
///   kSides.from_value("up");         // throws std::invalid_argument "'up' is not a valid Side"
///
///   enum class Code : int { NONE = 0, LOST = 1002 };
///   inline constexpr auto kCodes = core::make_enum_table<Code>(
///       "Code", {{Code::NONE, "NONE"}, {Code::LOST, "LOST"}});
///   kCodes.to_value(Code::LOST);     // 1002
///   kCodes.from_value(7);            // throws std::invalid_argument "7 is not a valid Code"
/// @endcode
///
/// Members are looked up by a linear scan: the tables are short and this keeps them usable in
/// constant expressions and free of any start-up work. Tables are immutable and may be used
/// from any number of threads.

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "hand/core/text.hpp"

namespace hand::core {

/// One member of an enumeration with its name and value.
template <typename E, typename V = void>
struct EnumEntry {
  E member;
  std::string_view name;
  V value;
};

/// One member of an integer-coded enumeration with its name; its value is its integer.
template <typename E>
struct EnumEntry<E, void> {
  E member;
  std::string_view name;
};

namespace detail {

/// The value type of a table: `V`, or the enumeration's underlying integer for `void`.
template <typename E, typename V>
struct EnumValueType {
  using type = V;
};
template <typename E>
struct EnumValueType<E, void> {
  using type = std::underlying_type_t<E>;
};

/// A value as it is quoted in "... is not a valid <type>": Python's `repr` of a text (and of
/// a one-character text), the decimal digits of an integer.
template <typename T>
std::string enum_value_text(const T& value) {
  if constexpr (std::is_same_v<T, std::string_view>) {
    return str_repr(value);
  } else if constexpr (std::is_same_v<T, char>) {
    return str_repr(std::string_view(&value, 1));
  } else {
    static_assert(std::is_integral_v<T>, "enumeration values are texts, characters or integers");
    return std::to_string(+value);
  }
}

}  // namespace detail

/// The members of enumeration `E` in declared order, with their names and values of type `V`
/// (`void`: the underlying integer), and the enumeration's name for messages.
template <typename E, typename V, std::size_t N>
struct EnumTable {
  static_assert(std::is_enum_v<E>);

  using Entry = EnumEntry<E, V>;
  using value_type = typename detail::EnumValueType<E, V>::type;

  std::string_view type_name;
  std::array<Entry, N> entries;

  static constexpr std::size_t size() noexcept { return N; }
  constexpr auto begin() const noexcept { return entries.begin(); }
  constexpr auto end() const noexcept { return entries.end(); }

  /// Every member, in declared order.
  constexpr std::array<E, N> members() const noexcept {
    std::array<E, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = entries[i].member;
    return out;
  }

  /// True when `e` is a member (a value cast from an integer may not be).
  constexpr bool contains(E e) const noexcept { return find(e) != nullptr; }

  /// The member's name ("THUMB"); empty for a value that is no member.
  constexpr std::string_view name(E e) const noexcept {
    const Entry* entry = find(e);
    return entry != nullptr ? entry->name : std::string_view{};
  }

  /// The member's value. A table of an integer-coded enumeration gives the integer of any
  /// value, member or not; another table gives `value_type{}` (an empty text) for a value that
  /// is no member.
  constexpr value_type to_value(E e) const noexcept {
    if constexpr (std::is_void_v<V>) {
      return static_cast<value_type>(e);
    } else {
      const Entry* entry = find(e);
      return entry != nullptr ? entry->value : value_type{};
    }
  }

  /// The member named `name` (exact, case-sensitive), or none.
  constexpr std::optional<E> find_name(std::string_view name) const noexcept {
    for (const Entry& entry : entries) {
      if (entry.name == name) return entry.member;
    }
    return std::nullopt;
  }

  /// The member whose value is `value` (exact), or none.
  constexpr std::optional<E> find_value(const value_type& value) const noexcept {
    for (const Entry& entry : entries) {
      if (value_of(entry) == value) return entry.member;
    }
    return std::nullopt;
  }

  /// The member named `name`.
  /// @throw std::out_of_range with the name's Python `repr` ("'UP'") when no member has it.
  E from_name(std::string_view name) const {
    if (const auto member = find_name(name)) return *member;
    throw std::out_of_range(str_repr(name));
  }

  /// The member whose value is `value`.
  /// @throw std::invalid_argument "'up' is not a valid Side" (a text or character value, as
  ///        Python's `repr` writes it) or "7 is not a valid Code" (an integer) when no member
  ///        has that value.
  E from_value(const value_type& value) const {
    if (const auto member = find_value(value)) return *member;
    throw std::invalid_argument(detail::enum_value_text(value) + " is not a valid " + std::string(type_name));
  }

 private:
  static constexpr value_type value_of(const Entry& entry) noexcept {
    if constexpr (std::is_void_v<V>) {
      return static_cast<value_type>(entry.member);
    } else {
      return entry.value;
    }
  }

  constexpr const Entry* find(E e) const noexcept {
    for (const Entry& entry : entries) {
      if (entry.member == e) return &entry;
    }
    return nullptr;
  }
};

/// A table of `E` with values of type `V` (`void`: the underlying integer), its size taken from
/// the braced list of entries.
template <typename E, typename V = void, std::size_t N>
constexpr EnumTable<E, V, N> make_enum_table(std::string_view type_name, const EnumEntry<E, V> (&entries)[N]) {
  EnumTable<E, V, N> table{type_name, {}};
  for (std::size_t i = 0; i < N; ++i) table.entries[i] = entries[i];
  return table;
}

}  // namespace hand::core
