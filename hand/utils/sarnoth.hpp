#pragma once
/// @file
/// The hand model: the shared vocabulary of hand models, sides, fingers, joint slots and
/// gestures; the joint, finger and hand configuration records; the configuration of every
/// hand model; the URDF joint-name mappings and the finger and joint ID mappings derived
/// from those configurations.
///
/// Everything here is built once, on first use, and only read afterwards: any number of
/// threads may use the enumerations, functions and tables at the same time. The module
/// does not log.
///
/// Errors: every refused argument is a `std::invalid_argument` whose `what()` is the
/// module's own (Chinese) message, for example "无效的手指ID: 5".
///
/// Enumerations are `enum class` types with constexpr tables (`EnumTraits`):
/// @code
///   using namespace hand::utils::sarnoth;
///   to_value(JointType::JOINT_3);            // "PIP"
///   name(JointType::JOINT_3);                // "JOINT_3"
///   to_text(JointType::JOINT_3);             // "JointType.JOINT_3"
///   from_value<HandSide>("left");            // HandSide::LEFT
///   for (FingerType f : members<FingerType>()) { /* THUMB .. LITTLE */ }
///   get_hand_config(HandType::VELTRA_16).get_total_joint_count();   // 16
/// @endcode

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hand/core/enum_table.hpp"

namespace hand::utils::sarnoth {

// ---------------------------------------------------------------------------------------
// Insertion-ordered map
// ---------------------------------------------------------------------------------------

/// A small map that keeps its entries in insertion order (the order is part of the
/// interface of every table of the hand model and the motor mapping).
///
/// Lookups are linear, which is the fastest choice for the tables here (at most
/// 17 entries). Assigning to an existing key keeps that key's position.
/// @tparam KeyEqual how two keys are compared; `JointConfig` keys use
///         `JointConfigKeyEqual` (all four fields), not the record's `operator==`.
template <typename K, typename V, typename KeyEqual = std::equal_to<K>>
class OrderedMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& item : items) insert_or_assign(item.first, item.second);
  }

  /// Stores `value` under `key`: a new key goes to the end, an existing one keeps its place.
  void insert_or_assign(const K& key, V value) {
    if (auto it = find(key); it != end()) {
      it->second = std::move(value);
    } else {
      items_.emplace_back(key, std::move(value));
    }
  }

  /// The entry of `key`, or end().
  iterator find(const K& key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (KeyEqual{}(it->first, key)) return it;
    }
    return items_.end();
  }
  const_iterator find(const K& key) const {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (KeyEqual{}(it->first, key)) return it;
    }
    return items_.end();
  }

  bool contains(const K& key) const { return find(key) != end(); }

  /// The value of `key`.
  /// @throw std::out_of_range when the key has no entry.
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("OrderedMap::at: key not found");
    return it->second;
  }
  V& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("OrderedMap::at: key not found");
    return it->second;
  }

  /// Removes the entry of `key`; returns the number of entries removed (0 or 1).
  std::size_t erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept { items_.clear(); }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }

  /// Same entries in the same order (keys compared with `KeyEqual`, values with `==`).
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.items_.size(); ++i) {
      if (!KeyEqual{}(a.items_[i].first, b.items_[i].first)) return false;
      if (!(a.items_[i].second == b.items_[i].second)) return false;
    }
    return true;
  }

 private:
  std::vector<value_type> items_;
};

// ---------------------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------------------

/// Hand models ("手部类型枚举").
enum class HandType {
  KORVATH,             ///< "KorvathHand": second family, five fingers of three joints (15)
  KORVATH_16,          ///< "KorvathHand16": second family, four-joint thumb (16)
  VELTRA,              ///< "VeltraHand": first family, five fingers of three joints (15)
  VELTRA_16,           ///< "VeltraHand16": first family, four-joint thumb (16)
  WRIST,               ///< "Wrist": a wrist alone, two wrist joints, no fingers
  KORVATH_WITH_WRIST,  ///< "KorvathHandWithWrist": KORVATH plus two wrist joints (17)
  VELTRA_WITH_WRIST,   ///< "VeltraHandWithWrist": VELTRA plus two wrist joints (17)
};

/// Which hand ("手部侧边枚举"): "right", "left", "double" (a pair of hands).
enum class HandSide { RIGHT, LEFT, DOUBLE };

/// The fingers, from the thumb outwards ("手指类型枚举"). This order is the finger order
/// of the whole system (finger indexes 0 to 4, configuration tables, URDF names).
enum class FingerType { THUMB, INDEX, MIDDLE, RING, LITTLE };

/// Joint slots of a finger from the palm outwards ("关节类型枚举（向后兼容）").
/// The values are the `name`s of the finger joint configurations.
enum class JointType {
  JOINT_1,  ///< "MCP_1": metacarpophalangeal joint, side swing
  JOINT_2,  ///< "MCP_2": metacarpophalangeal joint, rotation
  JOINT_3,  ///< "PIP": proximal interphalangeal joint
  JOINT_4,  ///< "DIP": distal interphalangeal joint (only the 16-joint thumbs)
};

/// Predefined gestures ("手势类型枚举").
enum class GestureType {
  OPEN_HAND,    ///< "张开手"
  CLOSED_FIST,  ///< "握拳"
  POINT,        ///< "指点"
  THUMBS_UP,    ///< "点赞"
};

/// One member of an enumeration with its name and value text.
template <typename E>
using EnumMember = core::EnumEntry<E, std::string_view>;

/// Name, description and members (in declared order) of each enumeration; `table` is the
/// shared lookup table (`core::EnumTable`) that the functions below use.
template <typename E>
struct EnumTraits;

template <>
struct EnumTraits<HandType> {
  static constexpr auto table = core::make_enum_table<HandType, std::string_view>(
      "HandType", {
                      {HandType::KORVATH, "KORVATH", "KorvathHand"},
                      {HandType::KORVATH_16, "KORVATH_16", "KorvathHand16"},
                      {HandType::VELTRA, "VELTRA", "VeltraHand"},
                      {HandType::VELTRA_16, "VELTRA_16", "VeltraHand16"},
                      {HandType::WRIST, "WRIST", "Wrist"},
                      {HandType::KORVATH_WITH_WRIST, "KORVATH_WITH_WRIST", "KorvathHandWithWrist"},
                      {HandType::VELTRA_WITH_WRIST, "VELTRA_WITH_WRIST", "VeltraHandWithWrist"},
                  });
  static constexpr std::string_view type_name = table.type_name;
  static constexpr std::string_view description = "手部类型枚举";
  static constexpr const auto& members = table.entries;
};

template <>
struct EnumTraits<HandSide> {
  static constexpr auto table =
      core::make_enum_table<HandSide, std::string_view>("HandSide", {
                                                                        {HandSide::RIGHT, "RIGHT", "right"},
                                                                        {HandSide::LEFT, "LEFT", "left"},
                                                                        {HandSide::DOUBLE, "DOUBLE", "double"},
                                                                    });
  static constexpr std::string_view type_name = table.type_name;
  static constexpr std::string_view description = "手部侧边枚举";
  static constexpr const auto& members = table.entries;
};

template <>
struct EnumTraits<FingerType> {
  static constexpr auto table =
      core::make_enum_table<FingerType, std::string_view>("FingerType", {
                                                                            {FingerType::THUMB, "THUMB", "thumb"},
                                                                            {FingerType::INDEX, "INDEX", "index"},
                                                                            {FingerType::MIDDLE, "MIDDLE", "middle"},
                                                                            {FingerType::RING, "RING", "ring"},
                                                                            {FingerType::LITTLE, "LITTLE", "little"},
                                                                        });
  static constexpr std::string_view type_name = table.type_name;
  static constexpr std::string_view description = "手指类型枚举";
  static constexpr const auto& members = table.entries;
};

template <>
struct EnumTraits<JointType> {
  static constexpr auto table =
      core::make_enum_table<JointType, std::string_view>("JointType", {
                                                                          {JointType::JOINT_1, "JOINT_1", "MCP_1"},
                                                                          {JointType::JOINT_2, "JOINT_2", "MCP_2"},
                                                                          {JointType::JOINT_3, "JOINT_3", "PIP"},
                                                                          {JointType::JOINT_4, "JOINT_4", "DIP"},
                                                                      });
  static constexpr std::string_view type_name = table.type_name;
  static constexpr std::string_view description = "关节类型枚举（向后兼容）";
  static constexpr const auto& members = table.entries;
};

template <>
struct EnumTraits<GestureType> {
  static constexpr auto table = core::make_enum_table<GestureType, std::string_view>(
      "GestureType", {
                         {GestureType::OPEN_HAND, "OPEN_HAND", "张开手"},
                         {GestureType::CLOSED_FIST, "CLOSED_FIST", "握拳"},
                         {GestureType::POINT, "POINT", "指点"},
                         {GestureType::THUMBS_UP, "THUMBS_UP", "点赞"},
                     });
  static constexpr std::string_view type_name = table.type_name;
  static constexpr std::string_view description = "手势类型枚举";
  static constexpr const auto& members = table.entries;
};

/// The enumerations of this module.
template <typename E>
concept HandEnum = requires {
  EnumTraits<E>::members;
};

/// All members of `E` in declared order (for iteration):
/// `for (auto f : members<FingerType>()) ...`.
template <HandEnum E>
constexpr std::array<E, EnumTraits<E>::members.size()> members() {
  return EnumTraits<E>::table.members();
}

/// True when `e` is one of the declared members (a value cast from an integer may not be).
template <HandEnum E>
constexpr bool is_member(E e) {
  return EnumTraits<E>::table.contains(e);
}

/// The member's value text ("thumb", "DIP", "VeltraHand16"); empty for a non-member.
template <HandEnum E>
constexpr std::string_view to_value(E e) {
  return EnumTraits<E>::table.to_value(e);
}

/// The member's name ("THUMB", "JOINT_4"); empty for a non-member.
template <HandEnum E>
constexpr std::string_view name(E e) {
  return EnumTraits<E>::table.name(e);
}

/// The member whose value text is `value` (`from_value<JointType>("PIP")` is `JOINT_3`).
/// @throw std::invalid_argument when no member has that value (a member's name, such as
///        "JOINT_4", is not a value): "'JOINT_4' is not a valid JointType" (the value as
///        Python's `repr` writes it).
template <HandEnum E>
E from_value(std::string_view value) {
  return EnumTraits<E>::table.from_value(value);
}

/// Text form of a member as written into messages: the enumeration's name, a point and
/// the member's name ("JointType.JOINT_4"). A non-member value is written with its
/// integer ("HandType(99)").
template <HandEnum E>
std::string to_text(E e) {
  std::string out(EnumTraits<E>::type_name);
  if (const std::string_view n = name(e); !n.empty()) {
    out += '.';
    out += n;
  } else {
    out += '(' + std::to_string(static_cast<long long>(e)) + ')';
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Configuration records
// ---------------------------------------------------------------------------------------

/// One joint of a finger, or one wrist joint. Immutable after construction, so records
/// may be shared freely between tables, fingers, callers and threads.
///
/// Equality (`==`) compares the `name` only: against another record, against a text,
/// and against an enumeration member (whose *name* counts: a record named "MCP_1" does
/// not equal `JointType::JOINT_1`). As a map key a record is identified by all four
/// fields: use `JointConfigKeyEqual` and `JointConfigHash`, under which two records with
/// one name but another display name, ID or thumb flag are different keys. (There is
/// deliberately no `std::hash<JointConfig>`: with the name-only `==` it would break the
/// rule that equal keys hash alike.)
class JointConfig {
 public:
  /// @param name          joint slot identifier: "MCP_1", "MCP_2", "PIP", "DIP", "WRIST_1"...
  /// @param display_name  human-readable name, for example "掌指关节侧摆"
  /// @param joint_id      position of the joint within its finger (or wrist), from 0
  /// @param is_thumb_only true for a joint that only the thumb has
  JointConfig(std::string name, std::string display_name, int joint_id, bool is_thumb_only = false)
      : name_(std::move(name)),
        display_name_(std::move(display_name)),
        joint_id_(joint_id),
        is_thumb_only_(is_thumb_only) {}

  const std::string& name() const noexcept { return name_; }
  const std::string& display_name() const noexcept { return display_name_; }
  int joint_id() const noexcept { return joint_id_; }
  bool is_thumb_only() const noexcept { return is_thumb_only_; }

  /// Text form: the record's name ("MCP_1").
  const std::string& to_string() const noexcept { return name_; }
  /// Debug form: "JointConfig(name='MCP_1', display_name='掌指关节侧摆', joint_id=0,
  /// is_thumb_only=False)".
  std::string repr() const;

  /// Equal when the names are equal (display name, ID and flag are not compared).
  friend bool operator==(const JointConfig& a, const JointConfig& b) { return a.name_ == b.name_; }
  /// Equal when the name equals the text (case-sensitive).
  friend bool operator==(const JointConfig& a, std::string_view text) { return a.name_ == text; }
  /// Equal when the name equals the member's *name* ("JOINT_1"), not its value.
  template <HandEnum E>
  friend bool operator==(const JointConfig& a, E member) {
    const std::string_view n = sarnoth::name(member);
    return !n.empty() && a.name_ == n;
  }

 private:
  std::string name_;
  std::string display_name_;
  int joint_id_;
  bool is_thumb_only_;
};

/// Key equality of joint records: all four fields equal.
struct JointConfigKeyEqual {
  bool operator()(const JointConfig& a, const JointConfig& b) const noexcept {
    return a.name() == b.name() && a.display_name() == b.display_name() && a.joint_id() == b.joint_id() &&
           a.is_thumb_only() == b.is_thumb_only();
  }
};

/// Hash of a joint record over its four fields, in field order (consistent with
/// `JointConfigKeyEqual`), for `std::unordered_map<JointConfig, V, JointConfigHash,
/// JointConfigKeyEqual>`.
struct JointConfigHash {
  std::size_t operator()(const JointConfig& j) const noexcept;
};

/// A list of joint records shared between finger records (the configuration tables let
/// many fingers refer to one list; compare lists by pointer to see the sharing).
using JointList = std::shared_ptr<const std::vector<JointConfig>>;

/// One finger with its joints in order. Plain mutable record; no hash, no ordering.
struct FingerConfig {
  FingerType finger_type;
  /// The finger's joints in order (a null list counts as empty).
  JointList joint_configs;

  /// Number of entries of `joint_configs`.
  int get_joint_count() const noexcept;
  /// The first joint, in list order, whose `joint_id` equals `joint_id`; none if there is none.
  std::optional<JointConfig> get_joint_by_id(int joint_id) const;
  /// The first joint whose `name` equals `joint_name` (case-sensitive); none if there is none.
  std::optional<JointConfig> get_joint_by_name(std::string_view joint_name) const;

  /// Debug form: "FingerConfig(finger_type=FingerType.THUMB, joint_configs=[...])".
  std::string repr() const;

  /// Same finger type, same number of joints and pairwise equal joints (by name).
  friend bool operator==(const FingerConfig& a, const FingerConfig& b);
};

/// A list of finger records shared between hand records.
using FingerList = std::shared_ptr<const std::vector<FingerConfig>>;

/// One hand model: its fingers in order and the number of its wrist joints.
/// Plain mutable record; no hash, no ordering.
struct HandConfig {
  HandType hand_type;
  /// The fingers in order (thumb first in the tables); a null list counts as empty.
  FingerList finger_configs;
  /// Number of wrist joints; wrist joints are only counted, no records are held for them.
  int wrist_joints = 0;

  /// The joints of all fingers plus `wrist_joints`.
  int get_total_joint_count() const noexcept;
  /// The first finger, in list order, of that type; none if there is none.
  std::optional<FingerConfig> get_finger_config(FingerType finger_type) const;
  /// A new list of the joints of every finger, finger after finger (no wrist joints).
  std::vector<JointConfig> get_all_joint_configs() const;

  /// Debug form: "HandConfig(hand_type=HandType.VELTRA, finger_configs=[...], wrist_joints=0)".
  std::string repr() const;

  /// Same hand type, pairwise equal fingers and the same wrist joint count.
  friend bool operator==(const HandConfig& a, const HandConfig& b);
};

// ---------------------------------------------------------------------------------------
// Hand configuration tables
// ---------------------------------------------------------------------------------------

/// The three joints of a standard finger: "MCP_1" 0, "MCP_2" 1, "PIP" 2.
const JointList& STANDARD_JOINTS();
/// The four joints of the 16-joint thumb: as STANDARD_JOINTS, then "DIP" 3 (thumb only).
const JointList& THUMB_16_JOINTS();
/// A four-joint finger: as THUMB_16_JOINTS, but "DIP" is not thumb-only. Used by no hand model.
const JointList& ALL_FINGERS_16_JOINTS();
/// The two wrist joints "WRIST_1" 0 and "WRIST_2" 1. Used by no hand model.
const JointList& WRIST_JOINTS();

/// The configuration of every hand model, in `HandType` order.
/// Every finger except the 16-joint thumbs refers to STANDARD_JOINTS() itself; the
/// 16-joint thumbs to THUMB_16_JOINTS() itself; the two models with wrist share the finger
/// list of their base model (KORVATH, VELTRA).
const OrderedMap<HandType, HandConfig>& HAND_CONFIGS();

/// A new list of five new fingers in `FingerType` order: the thumb with `thumb_joints`
/// itself, the four others with STANDARD_JOINTS() itself.
FingerList create_standard_finger_configs(JointList thumb_joints);
/// A new list of five new fingers: the thumb with THUMB_16_JOINTS(), the others with
/// STANDARD_JOINTS().
FingerList create_veltra16_finger_configs();

/// The stored configuration of `hand_type` (the same record on every call).
/// @throw std::invalid_argument "不支持的手型: " + the text form of `hand_type`, for a value
///        that is no member.
const HandConfig& get_hand_config(HandType hand_type);

// ---------------------------------------------------------------------------------------
// URDF joint-name mappings
// ---------------------------------------------------------------------------------------

/// What a URDF joint name stands for: the finger (none for a wrist joint) and the joint
/// record (for a wrist joint a record "WRIST_n", "手腕关节n", n - 1).
using FingerJoint = std::pair<std::optional<FingerType>, JointConfig>;

/// Key equality of finger-joint pairs: the same finger (or both none) and joint records
/// equal in all four fields.
struct FingerJointKeyEqual {
  bool operator()(const FingerJoint& a, const FingerJoint& b) const noexcept {
    return a.first == b.first && JointConfigKeyEqual{}(a.second, b.second);
  }
};

/// URDF joint name -> finger-joint pair, in finger order, joints in list order, then wrist
/// joints 1 to n.
using UrdfJointMap = OrderedMap<std::string, FingerJoint>;
/// Finger-joint pair -> URDF joint name (the URDF map inverted, same order).
using FingerJointUrdfMap = OrderedMap<FingerJoint, std::string, FingerJointKeyEqual>;
/// Finger name in upper case ("THUMB") -> (joint name "MCP_1" -> URDF joint name).
using FingerNameUrdfMap = OrderedMap<std::string, OrderedMap<std::string, std::string>>;

/// The side word of a side text: "left" when the text lower-cased is "left", otherwise
/// "right" (so "double", "" and any other text give "right").
std::string urdf_side_word(std::string_view hand_side);

/// The URDF map of a hand model and side: "right_thumb_joint_1", ..., "left_wrist_joint_2".
/// @throw std::invalid_argument "不支持的手型: " + text form, for a non-member hand type.
UrdfJointMap generate_urdf_joint_mappings(HandType hand_type, std::string_view hand_side = "right");
/// The inverse URDF map of a hand model and side.
/// @throw std::invalid_argument as generate_urdf_joint_mappings().
FingerJointUrdfMap generate_finger_joint_to_urdf_mapping(HandType hand_type, std::string_view hand_side = "right");
/// The finger-name map of a hand model and side (no wrist joints).
/// @throw std::invalid_argument as generate_urdf_joint_mappings().
FingerNameUrdfMap generate_finger_name_mappings(HandType hand_type, std::string_view hand_side = "right");
/// generate_urdf_joint_mappings() with the default hand model KORVATH.
UrdfJointMap get_urdf_joint_mapping(HandType hand_type = HandType::KORVATH, std::string_view hand_side = "right");
/// generate_finger_name_mappings() with the default hand model KORVATH.
FingerNameUrdfMap get_finger_name_mapping(HandType hand_type = HandType::KORVATH, std::string_view hand_side = "right");
/// The finger-joint pair of a URDF joint name of either side (right searched first; the
/// name is compared whole and exactly).
/// @throw std::invalid_argument "无效的URDF关节名称: " + the name, when neither side has it;
///        "不支持的手型: ..." for a non-member hand type.
FingerJoint get_finger_joint_from_urdf_joint(std::string_view urdf_joint_name, HandType hand_type = HandType::KORVATH);
/// The URDF joint name of any finger and joint record ("right_thumb_joint_1"); consults no
/// hand configuration.
std::string get_urdf_joint_name(FingerType finger, const JointConfig& joint_config,
                                std::string_view hand_side = "right");

/// Module tables for KORVATH. Each unsuffixed table is its right-side table itself.
const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT_RIGHT();
const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT_LEFT();
const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT();
const FingerJointUrdfMap& FINGER_JOINT_TO_URDF_JOINT_RIGHT();
const FingerJointUrdfMap& FINGER_JOINT_TO_URDF_JOINT_LEFT();
const FingerJointUrdfMap& FINGER_JOINT_TO_URDF_JOINT();
const FingerNameUrdfMap& FINGER_NAME_TO_URDF_JOINT_RIGHT();
const FingerNameUrdfMap& FINGER_NAME_TO_URDF_JOINT_LEFT();
const FingerNameUrdfMap& FINGER_NAME_TO_URDF_JOINT();

// ---------------------------------------------------------------------------------------
// Finger and joint ID mappings
// ---------------------------------------------------------------------------------------

/// Finger indexes of one hand model.
struct FingerIdMappings {
  OrderedMap<int, FingerType> finger_id_to_type;  ///< position in `finger_configs` -> finger
  OrderedMap<FingerType, int> finger_type_to_id;  ///< finger -> position (the later one wins)
};

/// Joint IDs of one finger of one hand model.
struct JointIdMappings {
  OrderedMap<int, JointConfig> joint_id_to_config;                       ///< joint_id -> record (the later one wins)
  OrderedMap<JointConfig, int, JointConfigKeyEqual> joint_config_to_id;  ///< record -> joint_id
};

/// Finger index <-> finger of a hand model.
/// @throw std::invalid_argument "不支持的手型: " + text form, for a non-member hand type.
FingerIdMappings generate_finger_id_mappings(HandType hand_type);
/// Joint ID <-> joint record of one finger of a hand model.
/// @throw std::invalid_argument "不支持的手型: ...", or "手型 HandType.WRIST 不支持手指类型
///        FingerType.THUMB" when the hand model has no such finger.
JointIdMappings generate_joint_id_mappings(HandType hand_type, FingerType finger_type);
/// The finger at index `finger_id` of a hand model.
/// @throw std::invalid_argument "无效的手指ID: " + the ID (and the errors of
///        generate_finger_id_mappings()).
FingerType get_finger_type_from_id(int finger_id, HandType hand_type = HandType::KORVATH);
/// The joint record with `joint_id` of a finger of a hand model (the table's own record).
/// @throw std::invalid_argument "无效的关节ID: " + the ID (and the errors of
///        generate_joint_id_mappings()).
const JointConfig& get_joint_config_from_id(int joint_id, FingerType finger_type,
                                            HandType hand_type = HandType::KORVATH);
/// The index of a finger in a hand model.
/// @throw std::invalid_argument "无效的手指类型: " + text form of `finger`.
int get_finger_index(FingerType finger, HandType hand_type = HandType::KORVATH);
/// The index of a finger from FINGER_TYPE_TO_ID().
/// @throw std::invalid_argument "无效的手指类型: " + text form of `finger`.
int get_finger_index_old(FingerType finger);
/// The record's `joint_id`.
int get_joint_index(const JointConfig& joint_config) noexcept;
/// The index of a joint slot from JOINT_TYPE_TO_ID().
/// @throw std::invalid_argument "无效的关节类型: JointType.JOINT_4" for JOINT_4.
int get_joint_index_old(JointType joint);
/// get_finger_type_from_id() for KORVATH.
FingerType get_finger_type(int finger_id);
/// A new joint record for index 0..2: name "MCP_1"/"MCP_2"/"PIP", display name "关节" + ID.
/// @throw std::invalid_argument "无效的关节ID: 3，有效范围: 0-2" outside 0..2.
JointConfig get_joint_type_from_id(int joint_id);
/// The joint slot of index 0..2 from JOINT_ID_TO_TYPE().
/// @throw std::invalid_argument "无效的关节ID: 3，有效范围: 0-2" outside 0..2.
JointType get_joint_type_from_id_old(int joint_id);

/// Module tables: finger index <-> finger of KORVATH; joint index <-> JOINT_1..JOINT_3.
const OrderedMap<int, FingerType>& FINGER_ID_TO_TYPE();
const OrderedMap<FingerType, int>& FINGER_TYPE_TO_ID();
const OrderedMap<int, JointType>& JOINT_ID_TO_TYPE();
const OrderedMap<JointType, int>& JOINT_TYPE_TO_ID();

}  // namespace hand::utils::sarnoth
