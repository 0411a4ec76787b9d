/*
 * Holds the hand-model configuration records and derives every name and ID mapping from them.
 * HAND_CONFIGS() builds one HandConfig per hand type on first call. Each mapping generator looks
 * the type up through config_or_throw, which throws invalid_argument for a non-member. It then
 * walks fingers and joints in list order, so that order becomes the order of every map. The
 * helpers joints_of and fingers_of treat a null list as empty. The KORVATH module tables are
 * function-local statics filled from the same generators on first use.
 */
#include "hand/utils/sarnoth.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "hand/core/text.hpp"

namespace hand::utils::sarnoth {

namespace {

// The hand type is written with to_text, so a value cast from 99 yields the message ending in
// "HandType(99)".
std::string unsupported_hand_type(HandType hand_type) { return "不支持的手型: " + to_text(hand_type); }

// A null joint list yields a static empty vector, so callers can iterate without a null check. The
// returned reference stays valid because the vector has static storage.
const std::vector<JointConfig>& joints_of(const FingerConfig& finger) {
  static const std::vector<JointConfig> empty;
  return finger.joint_configs ? *finger.joint_configs : empty;
}

// Same null-as-empty rule as joints_of, for a hand's finger list.
const std::vector<FingerConfig>& fingers_of(const HandConfig& hand) {
  static const std::vector<FingerConfig> empty;
  return hand.finger_configs ? *hand.finger_configs : empty;
}

/// The configuration of a hand type, or the unsupported-hand-type error.
const HandConfig& config_or_throw(HandType hand_type) {
  // The first call builds all seven configurations. The lookup is a linear scan of an
  // insertion-ordered map.
  const auto& configs = HAND_CONFIGS();
  auto it = configs.find(hand_type);
  if (it == configs.end()) throw std::invalid_argument(unsupported_hand_type(hand_type));
  return it->second;
}

// joint_id is zero-based but URDF numbering starts at 1: side "right", THUMB and joint_id 0 give
// "right_thumb_joint_1", and PIP (id 2) gives "right_thumb_joint_3".
std::string finger_joint_name(const std::string& side_word, FingerType finger, int joint_id) {
  return side_word + "_" + std::string(to_value(finger)) + "_joint_" + std::to_string(joint_id + 1);
}

std::string upper(std::string_view text) {
  std::string out(text);
  // Each char is passed as unsigned char because std::toupper on a negative char value is
  // undefined.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Used by urdf_side_word, so "LEFT", "Left" and "left" all select the left side.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The fixed range 0-2 matches the three entries of the joint-name and JOINT_ID_TO_TYPE tables.
std::string invalid_joint_id_range(int joint_id) {
  return "无效的关节ID: " + std::to_string(joint_id) + "，有效范围: 0-2";
}

}  // namespace

// --- records -----------------------------------------------------------------------------

std::string JointConfig::repr() const {
  return "JointConfig(name=" + core::str_repr(name_) + ", display_name=" + core::str_repr(display_name_) +
         ", joint_id=" + std::to_string(joint_id_) + ", is_thumb_only=" + std::string(core::bool_text(is_thumb_only_)) +
         ")";
}

// Starts from the name hash, then folds in display name, ID and flag in field order. Two records
// differing in any of the four fields, as JointConfigKeyEqual sees them, usually get different
// hashes.
std::size_t JointConfigHash::operator()(const JointConfig& j) const noexcept {
  std::size_t h = std::hash<std::string>{}(j.name());
  // Each step xors h with the field hash plus a constant plus shifted copies of h, so the result
  // depends on the order in which the fields are mixed.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(j.display_name()));
  mix(std::hash<int>{}(j.joint_id()));
  mix(std::hash<bool>{}(j.is_thumb_only()));
  return h;
}

// A null list counts as 0 joints.
int FingerConfig::get_joint_count() const noexcept { return static_cast<int>(joints_of(*this).size()); }

// Linear scan in list order; the first match is returned as a copy.
std::optional<JointConfig> FingerConfig::get_joint_by_id(int joint_id) const {
  for (const auto& j : joints_of(*this)) {
    if (j.joint_id() == joint_id) return j;
  }
  return std::nullopt;
}

std::optional<JointConfig> FingerConfig::get_joint_by_name(std::string_view joint_name) const {
  for (const auto& j : joints_of(*this)) {
    if (j.name() == joint_name) return j;
  }
  return std::nullopt;
}

std::string FingerConfig::repr() const {
  std::vector<std::string> items;
  for (const auto& j : joints_of(*this)) items.push_back(j.repr());
  return "FingerConfig(finger_type=" + to_text(finger_type) + ", joint_configs=" + core::list_text(items) + ")";
}

// Joints compare by name only, so a thumb using THUMB_16_JOINTS equals one using
// ALL_FINGERS_16_JOINTS even though their DIP thumb-only flags differ.
bool operator==(const FingerConfig& a, const FingerConfig& b) {
  if (a.finger_type != b.finger_type) return false;
  const auto& ja = joints_of(a);
  const auto& jb = joints_of(b);
  // The size check must come first: three-iterator std::equal reads ja.size() elements from jb.
  return ja.size() == jb.size() && std::equal(ja.begin(), ja.end(), jb.begin());
}

// KORVATH_WITH_WRIST gives 5 fingers × 3 joints + 2 = 17, and VELTRA_16 gives 4 + 4 × 3 + 0 = 16.
int HandConfig::get_total_joint_count() const noexcept {
  int total = 0;
  for (const auto& f : fingers_of(*this)) total += f.get_joint_count();
  return total + wrist_joints;
}

std::optional<FingerConfig> HandConfig::get_finger_config(FingerType finger_type) const {
  for (const auto& f : fingers_of(*this)) {
    if (f.finger_type == finger_type) return f;
  }
  return std::nullopt;
}

// Wrist joints are not included, because the record holds only their count.
std::vector<JointConfig> HandConfig::get_all_joint_configs() const {
  std::vector<JointConfig> out;
  for (const auto& f : fingers_of(*this)) {
    const auto& joints = joints_of(f);
    out.insert(out.end(), joints.begin(), joints.end());
  }
  return out;
}

std::string HandConfig::repr() const {
  std::vector<std::string> items;
  for (const auto& f : fingers_of(*this)) items.push_back(f.repr());
  return "HandConfig(hand_type=" + to_text(hand_type) + ", finger_configs=" + core::list_text(items) +
         ", wrist_joints=" + std::to_string(wrist_joints) + ")";
}

bool operator==(const HandConfig& a, const HandConfig& b) {
  // KORVATH and VELTRA hold equal finger lists, so they differ here only by hand_type.
  if (a.hand_type != b.hand_type || a.wrist_joints != b.wrist_joints) return false;
  const auto& fa = fingers_of(a);
  const auto& fb = fingers_of(b);
  return fa.size() == fb.size() && std::equal(fa.begin(), fa.end(), fb.begin());
}

// --- configuration tables ------------------------------------------------------------------

const JointList& WRIST_JOINTS() {
  // Like the other tables, built once on first call and returned by reference for the life of the
  // process.
  static const JointList list = std::make_shared<const std::vector<JointConfig>>(
      std::vector<JointConfig>{{"WRIST_1", "手腕关节1", 0}, {"WRIST_2", "手腕关节2", 1}});
  return list;
}

// Every finger that is not a 16-joint thumb points to this one list object.
const JointList& STANDARD_JOINTS() {
  static const JointList list = std::make_shared<const std::vector<JointConfig>>(
      std::vector<JointConfig>{{"MCP_1", "掌指关节侧摆", 0}, {"MCP_2", "掌指关节旋转", 1}, {"PIP", "近端指间关节", 2}});
  return list;
}

// The fourth argument true marks DIP as thumb-only.
const JointList& THUMB_16_JOINTS() {
  static const JointList list =
      std::make_shared<const std::vector<JointConfig>>(std::vector<JointConfig>{{"MCP_1", "掌指关节侧摆", 0},
                                                                                {"MCP_2", "掌指关节旋转", 1},
                                                                                {"PIP", "近端指间关节", 2},
                                                                                {"DIP", "远端指间关节", 3, true}});
  return list;
}

// Identical to THUMB_16_JOINTS except that DIP's thumb-only flag is false.
const JointList& ALL_FINGERS_16_JOINTS() {
  static const JointList list =
      std::make_shared<const std::vector<JointConfig>>(std::vector<JointConfig>{{"MCP_1", "掌指关节侧摆", 0},
                                                                                {"MCP_2", "掌指关节旋转", 1},
                                                                                {"PIP", "近端指间关节", 2},
                                                                                {"DIP", "远端指间关节", 3, false}});
  return list;
}

FingerList create_standard_finger_configs(JointList thumb_joints) {
  const JointList& standard = STANDARD_JOINTS();
  // A new list on each call, in FingerType order, so a finger's position equals its index in the
  // ID mappings. The four non-thumb fingers share the STANDARD_JOINTS pointer.
  return std::make_shared<const std::vector<FingerConfig>>(std::vector<FingerConfig>{
      {FingerType::THUMB, std::move(thumb_joints)},
      {FingerType::INDEX, standard},
      {FingerType::MIDDLE, standard},
      {FingerType::RING, standard},
      {FingerType::LITTLE, standard},
  });
}

// Same content as the KORVATH_16 finger list, but a distinct list object.
FingerList create_veltra16_finger_configs() { return create_standard_finger_configs(THUMB_16_JOINTS()); }

const OrderedMap<HandType, HandConfig>& HAND_CONFIGS() {
  static const OrderedMap<HandType, HandConfig> configs = [] {
    OrderedMap<HandType, HandConfig> m;
    // The KORVATH and VELTRA lists are built separately, so each with-wrist model shares exactly
    // its own base model's list.
    const FingerList korvath = create_standard_finger_configs(STANDARD_JOINTS());
    const FingerList veltra = create_standard_finger_configs(STANDARD_JOINTS());
    // Insertion order fixes the order of HAND_CONFIGS, which follows the HandType declaration
    // order.
    m.insert_or_assign(HandType::KORVATH, {HandType::KORVATH, korvath, 0});
    m.insert_or_assign(HandType::KORVATH_16,
                       {HandType::KORVATH_16, create_standard_finger_configs(THUMB_16_JOINTS()), 0});
    m.insert_or_assign(HandType::VELTRA, {HandType::VELTRA, veltra, 0});
    m.insert_or_assign(HandType::VELTRA_16, {HandType::VELTRA_16, create_veltra16_finger_configs(), 0});
    // WRIST has a non-null empty finger list and 2 wrist joints. Its total count is 2, its URDF
    // map holds only the two wrist names, and every finger lookup finds nothing.
    m.insert_or_assign(HandType::WRIST, {HandType::WRIST, std::make_shared<const std::vector<FingerConfig>>(), 2});
    // The models with wrist share the finger list of their base model.
    m.insert_or_assign(HandType::KORVATH_WITH_WRIST, {HandType::KORVATH_WITH_WRIST, korvath, 2});
    m.insert_or_assign(HandType::VELTRA_WITH_WRIST, {HandType::VELTRA_WITH_WRIST, veltra, 2});
    return m;
  }();
  return configs;
}

// Returns a reference into the static map, valid for the life of the process.
const HandConfig& get_hand_config(HandType hand_type) { return config_or_throw(hand_type); }

// --- URDF joint-name mappings ----------------------------------------------------------------

std::string urdf_side_word(std::string_view hand_side) { return lower(hand_side) == "left" ? "left" : "right"; }

UrdfJointMap generate_urdf_joint_mappings(HandType hand_type, std::string_view hand_side) {
  const HandConfig& config = config_or_throw(hand_type);
  const std::string side = urdf_side_word(hand_side);
  UrdfJointMap map;
  // Keys are unique as generated, but insert_or_assign would keep a repeated name at its first
  // position with the later value.
  for (const auto& finger : fingers_of(config)) {
    for (const auto& joint : joints_of(finger)) {
      map.insert_or_assign(finger_joint_name(side, finger.finger_type, joint.joint_id()),
                           FingerJoint{finger.finger_type, joint});
    }
  }
  // Wrist records are created on each call, not taken from WRIST_JOINTS(). With 2 wrist joints and
  // side "left", this yields "left_wrist_joint_1" → (none, WRIST_1, id 0) and "left_wrist_joint_2"
  // → (none, WRIST_2, id 1).
  for (int i = 0; i < config.wrist_joints; ++i) {
    const std::string n = std::to_string(i + 1);
    map.insert_or_assign(side + "_wrist_joint_" + n,
                         FingerJoint{std::nullopt, JointConfig("WRIST_" + n, "手腕关节" + n, i)});
  }
  return map;
}

FingerJointUrdfMap generate_finger_joint_to_urdf_mapping(HandType hand_type, std::string_view hand_side) {
  FingerJointUrdfMap inverse;
  for (const auto& [name, pair] : generate_urdf_joint_mappings(hand_type, hand_side)) {
    // Pairs are compared on finger and all four joint fields. If two names map to equal pairs, the
    // later name replaces the earlier one at the first position.
    inverse.insert_or_assign(pair, name);
  }
  return inverse;
}

FingerNameUrdfMap generate_finger_name_mappings(HandType hand_type, std::string_view hand_side) {
  const HandConfig& config = config_or_throw(hand_type);
  const std::string side = urdf_side_word(hand_side);
  FingerNameUrdfMap outer;
  // Only fingers are walked, so wrist joints never appear in this map.
  for (const auto& finger : fingers_of(config)) {
    OrderedMap<std::string, std::string> inner;
    for (const auto& joint : joints_of(finger)) {
      inner.insert_or_assign(joint.name(), finger_joint_name(side, finger.finger_type, joint.joint_id()));
    }
    // The outer key is the value text upper-cased: "thumb" becomes "THUMB".
    outer.insert_or_assign(upper(to_value(finger.finger_type)), std::move(inner));
  }
  return outer;
}

UrdfJointMap get_urdf_joint_mapping(HandType hand_type, std::string_view hand_side) {
  return generate_urdf_joint_mappings(hand_type, hand_side);
}

FingerNameUrdfMap get_finger_name_mapping(HandType hand_type, std::string_view hand_side) {
  return generate_finger_name_mappings(hand_type, hand_side);
}

FingerJoint get_finger_joint_from_urdf_joint(std::string_view urdf_joint_name, HandType hand_type) {
  const std::string key(urdf_joint_name);
  // The right map is tried first and each side's map is rebuilt on every call.
  // "left_thumb_joint_1" misses the right map and is found in the left one. A non-member hand type
  // throws the unsupported error before the name error is reached.
  for (const char* side : {"right", "left"}) {
    const UrdfJointMap map = generate_urdf_joint_mappings(hand_type, side);
    if (auto it = map.find(key); it != map.end()) return it->second;
  }
  throw std::invalid_argument("无效的URDF关节名称: " + key);
}

std::string get_urdf_joint_name(FingerType finger, const JointConfig& joint_config, std::string_view hand_side) {
  // Does not check that the joint belongs to the finger: DIP (id 3) on INDEX gives
  // "right_index_joint_4".
  return finger_joint_name(urdf_side_word(hand_side), finger, joint_config.joint_id());
}

const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT_RIGHT() {
  // Built on first call from KORVATH. The LEFT variant and the other module tables below follow
  // the same pattern.
  static const UrdfJointMap map = generate_urdf_joint_mappings(HandType::KORVATH, "right");
  return map;
}
const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT_LEFT() {
  static const UrdfJointMap map = generate_urdf_joint_mappings(HandType::KORVATH, "left");
  return map;
}
// Returns the very object the RIGHT function holds, not a copy.
const UrdfJointMap& URDF_JOINT_TO_FINGER_JOINT() { return URDF_JOINT_TO_FINGER_JOINT_RIGHT(); }

const FingerJointUrdfMap& FINGER_JOINT_TO_URDF_JOINT_RIGHT() {
  static const FingerJointUrdfMap map = generate_finger_joint_to_urdf_mapping(HandType::KORVATH, "right");
  return map;
}
const FingerJointUrdfMap& FINGER_JOINT_TO_URDF_JOINT_LEFT() {
  static const FingerJointUrdfMap map = generate_finger_joint_to_urdf_mapping(HandType::KORVATH, "left");
  return map;
}
const FingerJointUrdfMap& FINGER_JOINT_TO_URDF_JOINT() { return FINGER_JOINT_TO_URDF_JOINT_RIGHT(); }

const FingerNameUrdfMap& FINGER_NAME_TO_URDF_JOINT_RIGHT() {
  static const FingerNameUrdfMap map = generate_finger_name_mappings(HandType::KORVATH, "right");
  return map;
}
const FingerNameUrdfMap& FINGER_NAME_TO_URDF_JOINT_LEFT() {
  static const FingerNameUrdfMap map = generate_finger_name_mappings(HandType::KORVATH, "left");
  return map;
}
const FingerNameUrdfMap& FINGER_NAME_TO_URDF_JOINT() { return FINGER_NAME_TO_URDF_JOINT_RIGHT(); }

// --- finger and joint ID mappings --------------------------------------------------------------

FingerIdMappings generate_finger_id_mappings(HandType hand_type) {
  const HandConfig& config = config_or_throw(hand_type);
  FingerIdMappings out;
  // The position in the finger list becomes the finger ID. For WRIST both maps stay empty.
  int position = 0;
  for (const auto& finger : fingers_of(config)) {
    out.finger_id_to_type.insert_or_assign(position, finger.finger_type);
    // If a finger type appeared twice, its later position would overwrite the earlier one.
    out.finger_type_to_id.insert_or_assign(finger.finger_type, position);
    ++position;
  }
  return out;
}

JointIdMappings generate_joint_id_mappings(HandType hand_type, FingerType finger_type) {
  const HandConfig& config = config_or_throw(hand_type);
  const auto finger = config.get_finger_config(finger_type);
  // WRIST, which has no fingers, fails here for every finger type.
  if (!finger) {
    throw std::invalid_argument("手型 " + to_text(hand_type) + " 不支持手指类型 " + to_text(finger_type));
  }
  JointIdMappings out;
  for (const auto& joint : joints_of(*finger)) {
    out.joint_id_to_config.insert_or_assign(joint.joint_id(), joint);
    // Keyed with JointConfigKeyEqual, so records sharing a name but differing in ID or flag stay
    // separate keys.
    out.joint_config_to_id.insert_or_assign(joint, joint.joint_id());
  }
  return out;
}

FingerType get_finger_type_from_id(int finger_id, HandType hand_type) {
  const auto mappings = generate_finger_id_mappings(hand_type);
  auto it = mappings.finger_id_to_type.find(finger_id);
  if (it == mappings.finger_id_to_type.end()) {
    throw std::invalid_argument("无效的手指ID: " + std::to_string(finger_id));
  }
  return it->second;
}

const JointConfig& get_joint_config_from_id(int joint_id, FingerType finger_type, HandType hand_type) {
  // Same checks and errors as the generated map; the answer is the table's own record,
  // found in the finger's joint list (which lives as long as the process).
  const auto mappings = generate_joint_id_mappings(hand_type, finger_type);
  // After this check a joint with that ID exists in the finger, so found below cannot stay null.
  if (!mappings.joint_id_to_config.contains(joint_id)) {
    throw std::invalid_argument("无效的关节ID: " + std::to_string(joint_id));
  }
  const HandConfig& config = get_hand_config(hand_type);
  const JointConfig* found = nullptr;
  for (const auto& finger : fingers_of(config)) {
    if (finger.finger_type != finger_type) continue;
    for (const auto& joint : joints_of(finger)) {
      // The scan keeps going so that the last match wins, matching how insert_or_assign overwrote
      // earlier entries.
      if (joint.joint_id() == joint_id) found = &joint;  // the later record wins, as in the map
    }
    // Stops after the first finger of that type, the same finger get_finger_config chose.
    break;
  }
  return *found;
}

int get_finger_index(FingerType finger, HandType hand_type) {
  // For WRIST the map is empty, so any finger throws the invalid-finger-type error.
  const auto mappings = generate_finger_id_mappings(hand_type);
  auto it = mappings.finger_type_to_id.find(finger);
  if (it == mappings.finger_type_to_id.end()) {
    throw std::invalid_argument("无效的手指类型: " + to_text(finger));
  }
  return it->second;
}

int get_finger_index_old(FingerType finger) {
  // Reads the KORVATH table, so the result equals get_finger_index(finger, KORVATH).
  const auto& table = FINGER_TYPE_TO_ID();
  auto it = table.find(finger);
  if (it == table.end()) throw std::invalid_argument("无效的手指类型: " + to_text(finger));
  return it->second;
}

int get_joint_index(const JointConfig& joint_config) noexcept { return joint_config.joint_id(); }

int get_joint_index_old(JointType joint) {
  // JOINT_4 has no entry in the table and throws.
  const auto& table = JOINT_TYPE_TO_ID();
  auto it = table.find(joint);
  if (it == table.end()) throw std::invalid_argument("无效的关节类型: " + to_text(joint));
  return it->second;
}

FingerType get_finger_type(int finger_id) { return get_finger_type_from_id(finger_id, HandType::KORVATH); }

JointConfig get_joint_type_from_id(int joint_id) {
  // The display name is "关节" + ID, not the configuration table's display name. For example, id 1
  // gives name "MCP_2", display "关节1", thumb-only false.
  static constexpr std::array<std::string_view, 3> joint_names{"MCP_1", "MCP_2", "PIP"};
  // The bounds check comes before indexing the array, which has no checking of its own.
  if (joint_id < 0 || joint_id >= static_cast<int>(joint_names.size())) {
    throw std::invalid_argument(invalid_joint_id_range(joint_id));
  }
  return JointConfig(std::string(joint_names[static_cast<std::size_t>(joint_id)]), "关节" + std::to_string(joint_id),
                     joint_id);
}

JointType get_joint_type_from_id_old(int joint_id) {
  const auto& table = JOINT_ID_TO_TYPE();
  auto it = table.find(joint_id);
  if (it == table.end()) throw std::invalid_argument(invalid_joint_id_range(joint_id));
  return it->second;
}

const OrderedMap<int, FingerType>& FINGER_ID_TO_TYPE() {
  // Copies the map out of a temporary mappings struct built for KORVATH.
  static const OrderedMap<int, FingerType> table = generate_finger_id_mappings(HandType::KORVATH).finger_id_to_type;
  return table;
}

const OrderedMap<FingerType, int>& FINGER_TYPE_TO_ID() {
  static const OrderedMap<FingerType, int> table = generate_finger_id_mappings(HandType::KORVATH).finger_type_to_id;
  return table;
}

const OrderedMap<int, JointType>& JOINT_ID_TO_TYPE() {
  // Holds only three slots, so JOINT_4 and index 3 are refused by the functions that use these
  // tables.
  static const OrderedMap<int, JointType> table{
      {0, JointType::JOINT_1}, {1, JointType::JOINT_2}, {2, JointType::JOINT_3}};
  return table;
}

const OrderedMap<JointType, int>& JOINT_TYPE_TO_ID() {
  static const OrderedMap<JointType, int> table{
      {JointType::JOINT_1, 0}, {JointType::JOINT_2, 1}, {JointType::JOINT_3, 2}};
  return table;
}

}  // namespace hand::utils::sarnoth
