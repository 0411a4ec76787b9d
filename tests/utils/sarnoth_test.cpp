// Tests of the hand model: enumerations, configuration records and tables, URDF joint
// names and the finger and joint ID mappings.
#include "hand/utils/sarnoth.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/expect_invalid.hpp"

namespace {

using namespace hand::utils::sarnoth;

using hand::testing::expect_invalid;

// Pairs of index-aligned tables for one enumeration: names[i] is the declared member name and
// values[i] its value text, both in declaration order; E only ties the tables to the enumeration
// check_enum checks.
template <typename E>
struct Expected {
  std::vector<std::string> names;
  std::vector<std::string> values;
};

// Walks members<E>() once and checks each member on five points: position, name, value, round trip
// through from_value and the "TypeName.NAME" text. For example HandSide::LEFT sits at index 1,
// with name "LEFT", value "left" and text "HandSide.LEFT".
template <typename E>
void check_enum(const Expected<E>& expected) {
  const auto all = members<E>();
  // Asserting the count first stops the loop before it can index past the end of expected.names.
  ASSERT_EQ(all.size(), expected.names.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(expected.names[i]);
    // The underlying integer must equal the position, so casting a member to an index is valid;
    // the table test below relies on this when it picks members<FingerType>()[f].
    EXPECT_EQ(static_cast<std::size_t>(all[i]), i) << "declared order";
    EXPECT_EQ(name(all[i]), expected.names[i]);
    EXPECT_EQ(to_value(all[i]), expected.values[i]);
    EXPECT_EQ(from_value<E>(expected.values[i]), all[i]);
    EXPECT_EQ(to_text(all[i]), std::string(EnumTraits<E>::type_name) + "." + expected.names[i]);
  }
}

TEST(HandModelEnums, MembersNamesValuesAndTextInDeclaredOrder) {
  check_enum<HandType>(
      {{"KORVATH", "KORVATH_16", "VELTRA", "VELTRA_16", "WRIST", "KORVATH_WITH_WRIST", "VELTRA_WITH_WRIST"},
       {"KorvathHand", "KorvathHand16", "VeltraHand", "VeltraHand16", "Wrist", "KorvathHandWithWrist",
        "VeltraHandWithWrist"}});
  check_enum<HandSide>({{"RIGHT", "LEFT", "DOUBLE"}, {"right", "left", "double"}});
  check_enum<FingerType>(
      {{"THUMB", "INDEX", "MIDDLE", "RING", "LITTLE"}, {"thumb", "index", "middle", "ring", "little"}});
  // For JointType the names and values differ: JOINT_1 has the value "MCP_1" and JOINT_4 the value
  // "DIP". This gap matters when a JointConfig is compared with a member.
  check_enum<JointType>({{"JOINT_1", "JOINT_2", "JOINT_3", "JOINT_4"}, {"MCP_1", "MCP_2", "PIP", "DIP"}});
  // These values are non-ASCII text, so from_value has to match them byte for byte.
  check_enum<GestureType>({{"OPEN_HAND", "CLOSED_FIST", "POINT", "THUMBS_UP"}, {"张开手", "握拳", "指点", "点赞"}});
  EXPECT_EQ(to_text(FingerType::THUMB), "FingerType.THUMB");
  EXPECT_EQ(to_text(JointType::JOINT_4), "JointType.JOINT_4");
}

// from_value matches values only, with exact case. A member name such as "JOINT_4", a value in the
// wrong case and an empty string all fail, and each message quotes the input.
TEST(HandModelEnums, LookupByValueRefusesNamesAndUnknownTexts) {
  EXPECT_EQ(from_value<JointType>("DIP"), JointType::JOINT_4);
  expect_invalid([] { from_value<JointType>("JOINT_4"); }, "'JOINT_4' is not a valid JointType");
  expect_invalid([] { from_value<HandSide>("Right"); }, "'Right' is not a valid HandSide");
  expect_invalid([] { from_value<HandType>(""); }, "'' is not a valid HandType");
}

// 99 lies outside the declared members. to_value then gives an empty string and to_text falls back
// to "HandType(99)", the form the error messages at the end of this file use.
TEST(HandModelEnums, ValueOutsideTheMembersIsShownWithItsNumber) {
  const auto bogus = static_cast<HandType>(99);
  EXPECT_FALSE(is_member(bogus));
  EXPECT_TRUE(is_member(HandType::VELTRA_WITH_WRIST));
  EXPECT_EQ(to_value(bogus), "");
  EXPECT_EQ(to_text(bogus), "HandType(99)");
}

// --- records ---------------------------------------------------------------------------------

TEST(JointConfigRecord, EqualityByNameButKeyIdentityByAllFourFields) {
  // The fields are name, display name, joint id and the thumb-only flag; the three-argument form
  // leaves the flag false.
  const JointConfig mcp1("MCP_1", "掌指关节侧摆", 0);
  EXPECT_FALSE(mcp1.is_thumb_only());
  EXPECT_EQ(mcp1.to_string(), "MCP_1");
  // Comparing with a string looks only at name(), in both operand orders and with exact case.
  EXPECT_TRUE(mcp1 == "MCP_1");
  EXPECT_TRUE("MCP_1" == mcp1);
  EXPECT_FALSE(mcp1 == "mcp_1");
  // repr spells the flag in Python style ("False") and quotes both text fields.
  EXPECT_EQ(mcp1.repr(), "JointConfig(name='MCP_1', display_name='掌指关节侧摆', joint_id=0, is_thumb_only=False)");

  // The record built from an index equals the table record by name, but is another key.
  const JointConfig built = get_joint_type_from_id(0);
  // A record rebuilt from an index takes a generated display name, so it differs from the table
  // record STANDARD_JOINTS()->at(0) in display name only.
  EXPECT_EQ(built.display_name(), "关节0");
  const JointConfig& table = STANDARD_JOINTS()->at(0);
  // operator== compares names alone, while JointConfigKeyEqual compares all four fields. The set
  // therefore keeps both records (size 2), and a fresh record with the table's four fields finds
  // the table entry.
  EXPECT_TRUE(built == table);
  EXPECT_FALSE(JointConfigKeyEqual{}(built, table));
  std::unordered_set<JointConfig, JointConfigHash, JointConfigKeyEqual> set{table, built};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(JointConfig("MCP_1", "掌指关节侧摆", 0)), 1u);
  // Records that agree on all four fields hash alike, which the set lookup above needs.
  EXPECT_EQ(JointConfigHash{}(table), JointConfigHash{}(JointConfig("MCP_1", "掌指关节侧摆", 0)));

  // Against an enumeration member the member's name counts, not its value.
  EXPECT_FALSE(mcp1 == JointType::JOINT_1);
  // Against a member the member's name counts: "JOINT_1" matches JointType::JOINT_1, but "MCP_1",
  // its value, does not.
  EXPECT_TRUE(JointConfig("JOINT_1", "x", 0) == JointType::JOINT_1);
  EXPECT_TRUE(JointType::JOINT_1 == JointConfig("JOINT_1", "x", 0));
}

// The list holds two records with joint id 0, so a lookup by id has to return the first match in
// list order.
TEST(FingerConfigRecord, LookupsReturnTheFirstMatchInListOrder) {
  const FingerConfig finger{FingerType::INDEX,
                            std::make_shared<const std::vector<JointConfig>>(
                                std::vector<JointConfig>{{"A", "first", 0}, {"B", "second", 1}, {"C", "third", 0}})};
  EXPECT_EQ(finger.get_joint_count(), 3);
  // A missing id or name gives an empty optional, not an error.
  EXPECT_FALSE(finger.get_joint_by_id(3).has_value());
  ASSERT_TRUE(finger.get_joint_by_id(1).has_value());
  EXPECT_EQ(finger.get_joint_by_id(1)->display_name(), "second");
  EXPECT_EQ(finger.get_joint_by_id(0)->display_name(), "first");
  EXPECT_EQ(finger.get_joint_by_name("C")->display_name(), "third");
  // Name lookup uses exact case, so "c" does not find "C".
  EXPECT_FALSE(finger.get_joint_by_name("c").has_value());

  // In the VELTRA_16 table only the thumb has a fourth joint, "DIP" with id 3 and the thumb-only
  // flag set. The index finger keeps the three standard joints.
  const auto& v16 = get_hand_config(HandType::VELTRA_16);
  const auto dip = v16.get_finger_config(FingerType::THUMB)->get_joint_by_name("DIP");
  ASSERT_TRUE(dip.has_value());
  EXPECT_EQ(dip->joint_id(), 3);
  EXPECT_TRUE(dip->is_thumb_only());
  EXPECT_FALSE(v16.get_finger_config(FingerType::INDEX)->get_joint_by_name("DIP").has_value());

  // A null joint list behaves as an empty one: the count is 0 and every lookup is empty.
  const FingerConfig empty{FingerType::RING, nullptr};
  EXPECT_EQ(empty.get_joint_count(), 0);
  EXPECT_FALSE(empty.get_joint_by_id(0).has_value());
}

// HandConfig equality compares hand type, finger list contents and wrist joint count. Object
// identity plays no part, so a record built here equals the stored VELTRA one.
TEST(HandConfigRecord, EqualityCountsAndCopiedJointList) {
  const auto fingers = create_standard_finger_configs(STANDARD_JOINTS());
  const HandConfig a{HandType::VELTRA, fingers, 0};
  const HandConfig b{HandType::VELTRA, fingers, 0};
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == (HandConfig{HandType::VELTRA, fingers, 2}));
  EXPECT_FALSE(a == (HandConfig{HandType::KORVATH, fingers, 0}));
  EXPECT_TRUE(a == get_hand_config(HandType::VELTRA)) << "equal content, other objects";
  EXPECT_FALSE(a == get_hand_config(HandType::VELTRA_16));

  // get_all_joint_configs returns a copy of 5 fingers × 3 joints = 15 records. Appending to it
  // leaves the config's own total at 15.
  auto all = a.get_all_joint_configs();
  ASSERT_EQ(all.size(), 15u);
  all.push_back(JointConfig("X", "x", 9));
  EXPECT_EQ(a.get_total_joint_count(), 15);

  // repr nests the finger and joint reprs and ends with the wrist joint count.
  EXPECT_THAT(a.repr(), ::testing::StartsWith("HandConfig(hand_type=HandType.VELTRA, "
                                              "finger_configs=[FingerConfig(finger_type="
                                              "FingerType.THUMB, joint_configs=[JointConfig("));
  EXPECT_THAT(a.repr(), ::testing::EndsWith("], wrist_joints=0)"));
}

// --- configuration tables ---------------------------------------------------------------------

struct HandRow {
  // The rows give the expected shape of each hand model. total is the sum of finger joints plus
  // wrist joints, e.g. KORVATH_16 = 4 thumb + 4×3 other = 16, and KORVATH_WITH_WRIST = 15 + 2 =
  // 17.
  HandType type;
  std::size_t fingers;
  int thumb_joints;
  int wrist_joints;
  int total;
};

// The rows follow HandType declaration order, because the test walks HAND_CONFIGS() in step with
// this vector.
const std::vector<HandRow> kHandRows = {
    {HandType::KORVATH, 5, 3, 0, 15},
    {HandType::KORVATH_16, 5, 4, 0, 16},
    {HandType::VELTRA, 5, 3, 0, 15},
    {HandType::VELTRA_16, 5, 4, 0, 16},
    {HandType::WRIST, 0, 0, 2, 2},
    {HandType::KORVATH_WITH_WRIST, 5, 3, 2, 17},
    {HandType::VELTRA_WITH_WRIST, 5, 3, 2, 17},
};

// Iterating HAND_CONFIGS() must yield keys in HandType order; otherwise the index i would pair a
// config with the wrong row.
TEST(HandConfigTables, EveryHandModelHasItsFingersJointsAndWristJoints) {
  const auto& configs = HAND_CONFIGS();
  ASSERT_EQ(configs.size(), kHandRows.size());
  std::size_t i = 0;
  for (const auto& [key, config] : configs) {
    const HandRow& row = kHandRows[i++];
    SCOPED_TRACE(to_text(row.type));
    EXPECT_EQ(key, row.type) << "HandType order";
    EXPECT_EQ(config.hand_type, row.type);
    // get_hand_config hands back a reference to the stored record itself, not a copy.
    EXPECT_EQ(&get_hand_config(row.type), &config) << "the stored record itself";
    ASSERT_NE(config.finger_configs, nullptr);
    ASSERT_EQ(config.finger_configs->size(), row.fingers);
    EXPECT_EQ(config.wrist_joints, row.wrist_joints);
    EXPECT_EQ(config.get_total_joint_count(), row.total);
    // The flat joint list leaves out wrist joints: for the 17-joint wrist models it holds 17 − 2 =
    // 15.
    EXPECT_EQ(config.get_all_joint_configs().size(), static_cast<std::size_t>(row.total - row.wrist_joints));
    for (std::size_t f = 0; f < row.fingers; ++f) {
      const FingerConfig& finger = config.finger_configs->at(f);
      EXPECT_EQ(finger.finger_type, members<FingerType>()[f]);
      // Only the thumb of a model with a 4-joint thumb uses THUMB_16_JOINTS. Every other finger
      // points at the single STANDARD_JOINTS list, and pointer equality proves the list is shared,
      // not copied.
      const JointList& expected_list = (f == 0 && row.thumb_joints == 4) ? THUMB_16_JOINTS() : STANDARD_JOINTS();
      EXPECT_EQ(finger.joint_configs.get(), expected_list.get()) << "shared joint list";
    }
    // WRIST has no fingers, so a finger lookup returns an empty optional instead of failing.
    if (row.fingers == 0) {
      EXPECT_FALSE(config.get_finger_config(FingerType::THUMB).has_value());
    } else {
      EXPECT_EQ(config.get_finger_config(FingerType::THUMB)->get_joint_count(), row.thumb_joints);
    }
  }
  // Each with-wrist model reuses its base model's finger list object, while KORVATH and VELTRA
  // each own a separate list.
  EXPECT_EQ(get_hand_config(HandType::KORVATH_WITH_WRIST).finger_configs.get(),
            get_hand_config(HandType::KORVATH).finger_configs.get());
  EXPECT_EQ(get_hand_config(HandType::VELTRA_WITH_WRIST).finger_configs.get(),
            get_hand_config(HandType::VELTRA).finger_configs.get());
  EXPECT_NE(get_hand_config(HandType::KORVATH).finger_configs.get(),
            get_hand_config(HandType::VELTRA).finger_configs.get());
}

TEST(HandConfigTables, JointListsHoldTheirRows) {
  // The expected fields of one JointConfig, in the order the checks compare them.
  struct JointRow {
    std::string name, display;
    int id;
    bool thumb_only;
  };
  // Compares a shared joint list with its rows one by one; the size is asserted first so that
  // at(i) stays in range.
  auto check = [](const JointList& list, const std::vector<JointRow>& rows) {
    ASSERT_EQ(list->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const JointConfig& j = list->at(i);
      EXPECT_EQ(j.name(), rows[i].name);
      EXPECT_EQ(j.display_name(), rows[i].display);
      EXPECT_EQ(j.joint_id(), rows[i].id);
      EXPECT_EQ(j.is_thumb_only(), rows[i].thumb_only) << rows[i].name;
    }
  };
  const std::vector<JointRow> standard = {
      {"MCP_1", "掌指关节侧摆", 0, false}, {"MCP_2", "掌指关节旋转", 1, false}, {"PIP", "近端指间关节", 2, false}};
  // The two 4-joint lists differ only in DIP's thumb-only flag: true in the thumb list, false in
  // the all-fingers list.
  auto thumb16 = standard;
  thumb16.push_back({"DIP", "远端指间关节", 3, true});
  auto all16 = standard;
  all16.push_back({"DIP", "远端指间关节", 3, false});
  check(STANDARD_JOINTS(), standard);
  check(THUMB_16_JOINTS(), thumb16);
  check(ALL_FINGERS_16_JOINTS(), all16);
  // Wrist joint ids start at 0, like finger joint ids.
  check(WRIST_JOINTS(), {{"WRIST_1", "手腕关节1", 0, false}, {"WRIST_2", "手腕关节2", 1, false}});
}

TEST(HandConfigTables, BuildersMakeNewListsOverTheSharedJointLists) {
  // The argument of create_standard_finger_configs is the thumb's joint list; the other four
  // fingers get STANDARD_JOINTS. Passing THUMB_16_JOINTS therefore gives the same content as the
  // VELTRA_16 builder.
  const auto a = create_veltra16_finger_configs();
  const auto b = create_standard_finger_configs(THUMB_16_JOINTS());
  const auto c = create_veltra16_finger_configs();
  // Each call builds a new outer vector, even for the same builder.
  EXPECT_NE(a.get(), c.get());
  EXPECT_TRUE(*a == *b);
  for (std::size_t f = 0; f < 5; ++f) {
    // The FingerConfig objects are distinct, but their joint list pointers are the same shared
    // lists.
    EXPECT_EQ(a->at(f).joint_configs.get(), b->at(f).joint_configs.get());
    EXPECT_NE(&a->at(f), &b->at(f));
  }
  // An empty thumb list yields a thumb with no joints rather than an error.
  const auto thumbless = create_standard_finger_configs(std::make_shared<const std::vector<JointConfig>>());
  EXPECT_EQ(thumbless->at(0).get_joint_count(), 0);
}

// --- URDF joint names ------------------------------------------------------------------------

struct UrdfRow {
  // first and last are the right-side names at the two ends of the map. The test rewrites them for
  // the left side.
  HandType type;
  std::size_t entries;
  std::string first, last;   // right side
  std::size_t finger_names;  // outer entries of the finger-name map
};

// The URDF maps keep insertion order (fingers in FingerType order, then joints, then wrist), not
// alphabetical order. That is why "right_little_joint_3" is last for the finger-only models.
const std::vector<UrdfRow> kUrdfRows = {
    {HandType::KORVATH, 15, "right_thumb_joint_1", "right_little_joint_3", 5},
    {HandType::KORVATH_16, 16, "right_thumb_joint_1", "right_little_joint_3", 5},
    {HandType::VELTRA, 15, "right_thumb_joint_1", "right_little_joint_3", 5},
    {HandType::VELTRA_16, 16, "right_thumb_joint_1", "right_little_joint_3", 5},
    {HandType::WRIST, 2, "right_wrist_joint_1", "right_wrist_joint_2", 0},
    {HandType::KORVATH_WITH_WRIST, 17, "right_thumb_joint_1", "right_wrist_joint_2", 5},
    {HandType::VELTRA_WITH_WRIST, 17, "right_thumb_joint_1", "right_wrist_joint_2", 5},
};

TEST(UrdfMappings, EveryHandTypeAndSideRoundTrips) {
  for (const auto& row : kUrdfRows) {
    for (const std::string side : {"right", "left"}) {
      SCOPED_TRACE(to_text(row.type) + " " + side);
      const UrdfJointMap map = generate_urdf_joint_mappings(row.type, side);
      ASSERT_EQ(map.size(), row.entries);
      // Any side other than "left" is written with the "right" prefix. with_side swaps the prefix,
      // e.g. "right_thumb_joint_1" becomes "left_thumb_joint_1".
      const std::string other = side == "left" ? "left" : "right";
      auto with_side = [&](const std::string& right_name) {
        return other + right_name.substr(std::string("right").size());
      };
      EXPECT_EQ(map.begin()->first, with_side(row.first));
      EXPECT_EQ((map.end() - 1)->first, with_side(row.last));

      // The inverse map has the same size and the same order as the forward map, so inv can walk
      // it in step.
      const FingerJointUrdfMap inverse = generate_finger_joint_to_urdf_mapping(row.type, side);
      ASSERT_EQ(inverse.size(), map.size());
      auto inv = inverse.begin();
      for (const auto& [urdf_name, pair] : map) {
        // name -> pair -> name, through every function that maps either way
        const FingerJoint found = get_finger_joint_from_urdf_joint(urdf_name, row.type);
        EXPECT_TRUE(FingerJointKeyEqual{}(found, pair)) << urdf_name;
        EXPECT_EQ(inverse.at(pair), urdf_name);
        EXPECT_TRUE(FingerJointKeyEqual{}(inv->first, pair));
        ++inv;
        // A set finger marks a finger joint; an empty finger marks a wrist joint.
        if (pair.first) {
          EXPECT_EQ(get_urdf_joint_name(*pair.first, pair.second, side), urdf_name);
          const auto finger_names = generate_finger_name_mappings(row.type, side);
          // The finger-name map is keyed by the upper-cased finger value, then by joint name, e.g.
          // "THUMB" → "MCP_1" → "right_thumb_joint_1".
          std::string upper(to_value(*pair.first));
          for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          EXPECT_EQ(finger_names.at(upper).at(pair.second.name()), urdf_name);
        } else {
          // wrist joint n: a new record "WRIST_n" equal in all fields to WRIST_JOINTS()
          const int n = pair.second.joint_id();
          EXPECT_TRUE(JointConfigKeyEqual{}(pair.second, WRIST_JOINTS()->at(n)));
          EXPECT_EQ(urdf_name, side + "_wrist_joint_" + std::to_string(n + 1));
        }
      }
      // The finger-name map has one outer entry per finger: 5 for hands, 0 for WRIST.
      EXPECT_EQ(generate_finger_name_mappings(row.type, side).size(), row.finger_names);
    }
  }
}

TEST(UrdfMappings, SixteenJointThumbAndFingerNameMap) {
  // A fourth joint name exists only for the thumb of a 16-joint model, and it maps to the shared
  // THUMB_16 DIP record.
  const auto map = generate_urdf_joint_mappings(HandType::VELTRA_16, "right");
  const auto& thumb4 = map.at("right_thumb_joint_4");
  EXPECT_EQ(thumb4.first, FingerType::THUMB);
  EXPECT_TRUE(JointConfigKeyEqual{}(thumb4.second, THUMB_16_JOINTS()->at(3)));
  EXPECT_FALSE(map.contains("right_index_joint_4"));

  // The side is matched without regard to case, so "LEFT" gives left names. Outer keys follow
  // finger order and inner keys follow joint order.
  const auto names = get_finger_name_mapping(HandType::KORVATH_16, "LEFT");
  std::vector<std::string> outer;
  for (const auto& [finger, inner] : names) outer.push_back(finger);
  EXPECT_THAT(outer, ::testing::ElementsAre("THUMB", "INDEX", "MIDDLE", "RING", "LITTLE"));
  std::vector<std::pair<std::string, std::string>> thumb(names.at("THUMB").begin(), names.at("THUMB").end());
  EXPECT_THAT(thumb, ::testing::ElementsAre(std::pair<std::string, std::string>{"MCP_1", "left_thumb_joint_1"},
                                            std::pair<std::string, std::string>{"MCP_2", "left_thumb_joint_2"},
                                            std::pair<std::string, std::string>{"PIP", "left_thumb_joint_3"},
                                            std::pair<std::string, std::string>{"DIP", "left_thumb_joint_4"}));
  EXPECT_EQ(names.at("LITTLE").size(), 3u);
  // With default arguments these helpers equal the KORVATH mappings built with their own defaults.
  EXPECT_TRUE(get_finger_name_mapping(HandType::WRIST).empty());
  EXPECT_TRUE(get_urdf_joint_mapping() == generate_urdf_joint_mappings(HandType::KORVATH));
}

TEST(UrdfMappings, SideWordIsLeftOnlyForLeftInAnyCase) {
  // Only "left" in any case gives "left". Everything else, including "double", an empty string and
  // a leading space, falls to "right".
  for (const char* left : {"left", "LEFT", "Left"}) EXPECT_EQ(urdf_side_word(left), "left") << left;
  for (const char* right : {"right", "RIGHT", "double", "", " left", "l"}) {
    EXPECT_EQ(urdf_side_word(right), "right") << right;
  }
  // The name joins the side word, the finger value and joint_id + 1: LITTLE with PIP (id 2) on
  // "Left" gives "left_little_joint_3".
  EXPECT_EQ(get_urdf_joint_name(FingerType::LITTLE, STANDARD_JOINTS()->at(2), "Left"), "left_little_joint_3");
  // Any finger and record combine, whatever the hand models have.
  EXPECT_EQ(get_urdf_joint_name(FingerType::RING, WRIST_JOINTS()->at(1)), "right_ring_joint_2");
}

TEST(UrdfMappings, NameLookupSearchesBothSidesExactly) {
  // Without a hand type the lookup still finds left-side names. Under the default model it rejects
  // a fourth thumb joint and wrist names, and the "Right_" prefix fails because matching is exact.
  const auto left = get_finger_joint_from_urdf_joint("left_ring_joint_2");
  EXPECT_EQ(left.first, FingerType::RING);
  EXPECT_EQ(left.second.name(), "MCP_2");
  const auto wrist = get_finger_joint_from_urdf_joint("left_wrist_joint_1", HandType::WRIST);
  EXPECT_FALSE(wrist.first.has_value());
  EXPECT_EQ(wrist.second.name(), "WRIST_1");
  expect_invalid([] { get_finger_joint_from_urdf_joint("Right_thumb_joint_1"); },
                 "无效的URDF关节名称: Right_thumb_joint_1");
  expect_invalid([] { get_finger_joint_from_urdf_joint("right_thumb_joint_4"); },
                 "无效的URDF关节名称: right_thumb_joint_4");
  expect_invalid([] { get_finger_joint_from_urdf_joint("right_wrist_joint_1"); },
                 "无效的URDF关节名称: right_wrist_joint_1");
}

TEST(UrdfMappings, ModuleTablesAreBuiltForKorvathAndAliasTheRightSide) {
  // The unsuffixed tables are the same objects as the _RIGHT ones. All six tables equal the
  // KORVATH mappings for their side.
  EXPECT_EQ(&URDF_JOINT_TO_FINGER_JOINT(), &URDF_JOINT_TO_FINGER_JOINT_RIGHT());
  EXPECT_EQ(&FINGER_JOINT_TO_URDF_JOINT(), &FINGER_JOINT_TO_URDF_JOINT_RIGHT());
  EXPECT_EQ(&FINGER_NAME_TO_URDF_JOINT(), &FINGER_NAME_TO_URDF_JOINT_RIGHT());
  EXPECT_TRUE(URDF_JOINT_TO_FINGER_JOINT_RIGHT() == generate_urdf_joint_mappings(HandType::KORVATH, "right"));
  EXPECT_TRUE(URDF_JOINT_TO_FINGER_JOINT_LEFT() == generate_urdf_joint_mappings(HandType::KORVATH, "left"));
  EXPECT_TRUE(FINGER_JOINT_TO_URDF_JOINT_RIGHT() == generate_finger_joint_to_urdf_mapping(HandType::KORVATH, "right"));
  EXPECT_TRUE(FINGER_JOINT_TO_URDF_JOINT_LEFT() == generate_finger_joint_to_urdf_mapping(HandType::KORVATH, "left"));
  EXPECT_TRUE(FINGER_NAME_TO_URDF_JOINT_RIGHT() == generate_finger_name_mappings(HandType::KORVATH, "right"));
  EXPECT_TRUE(FINGER_NAME_TO_URDF_JOINT_LEFT() == generate_finger_name_mappings(HandType::KORVATH, "left"));
  EXPECT_EQ(URDF_JOINT_TO_FINGER_JOINT_LEFT().begin()->first, "left_thumb_joint_1");
}

// --- finger and joint ID mappings -------------------------------------------------------------

TEST(IdMappings, ModuleTablesAndFixedLookups) {
  // Finger ids 0 to 4 follow FingerType order, and each lookup function must agree with both
  // tables.
  std::vector<std::pair<int, FingerType>> fingers(FINGER_ID_TO_TYPE().begin(), FINGER_ID_TO_TYPE().end());
  EXPECT_THAT(fingers, ::testing::ElementsAre(std::pair{0, FingerType::THUMB}, std::pair{1, FingerType::INDEX},
                                              std::pair{2, FingerType::MIDDLE}, std::pair{3, FingerType::RING},
                                              std::pair{4, FingerType::LITTLE}));
  for (const auto& [id, finger] : FINGER_ID_TO_TYPE()) {
    EXPECT_EQ(FINGER_TYPE_TO_ID().at(finger), id);
    EXPECT_EQ(get_finger_type(id), finger);
    EXPECT_EQ(get_finger_index(finger), id);
    EXPECT_EQ(get_finger_index_old(finger), id);
  }
  // Joint id tables cover only ids 0 to 2, so JOINT_4 has no id here.
  std::vector<std::pair<int, JointType>> joints(JOINT_ID_TO_TYPE().begin(), JOINT_ID_TO_TYPE().end());
  EXPECT_THAT(joints, ::testing::ElementsAre(std::pair{0, JointType::JOINT_1}, std::pair{1, JointType::JOINT_2},
                                             std::pair{2, JointType::JOINT_3}));
  for (const auto& [id, joint] : JOINT_ID_TO_TYPE()) {
    EXPECT_EQ(JOINT_TYPE_TO_ID().at(joint), id);
    EXPECT_EQ(get_joint_index_old(joint), id);
    EXPECT_EQ(get_joint_type_from_id_old(id), joint);
    // A record built from an id takes the member's value as its name (id 0 → "MCP_1"), a display
    // name made of a fixed prefix and the id, and no thumb-only flag.
    const JointConfig record = get_joint_type_from_id(id);
    EXPECT_EQ(record.name(), to_value(joint));
    EXPECT_EQ(record.display_name(), "关节" + std::to_string(id));
    EXPECT_EQ(record.joint_id(), id);
    EXPECT_FALSE(record.is_thumb_only());
  }
  // get_joint_index on a record returns its joint_id, e.g. 3 for the thumb's DIP.
  EXPECT_EQ(get_joint_index(THUMB_16_JOINTS()->at(3)), 3);
}

TEST(IdMappings, HandTypeLookups) {
  // WRIST has no fingers, so both finger id maps are empty.
  const auto wrist = generate_finger_id_mappings(HandType::WRIST);
  EXPECT_TRUE(wrist.finger_id_to_type.empty());
  EXPECT_TRUE(wrist.finger_type_to_id.empty());

  // Only the thumb of a 16-joint model maps four ids; its id 3 is the thumb-only DIP record.
  const auto thumb16 = generate_joint_id_mappings(HandType::KORVATH_16, FingerType::THUMB);
  ASSERT_EQ(thumb16.joint_id_to_config.size(), 4u);
  EXPECT_EQ(thumb16.joint_id_to_config.at(3).name(), "DIP");
  EXPECT_TRUE(thumb16.joint_id_to_config.at(3).is_thumb_only());
  EXPECT_EQ(generate_joint_id_mappings(HandType::KORVATH_16, FingerType::INDEX).joint_id_to_config.size(), 3u);
  // The index-built record equals the table's "PIP" by name but is not its key.
  const auto korvath = generate_joint_id_mappings(HandType::KORVATH, FingerType::MIDDLE);
  EXPECT_TRUE(korvath.joint_config_to_id.contains(STANDARD_JOINTS()->at(2)));
  EXPECT_FALSE(korvath.joint_config_to_id.contains(get_joint_type_from_id(2)));

  // Joint lookup by id returns a reference into the shared table, not a built record.
  const JointConfig& dip = get_joint_config_from_id(3, FingerType::THUMB, HandType::VELTRA_16);
  EXPECT_EQ(&dip, &THUMB_16_JOINTS()->at(3)) << "the table's own record";
  EXPECT_EQ(&get_joint_config_from_id(1, FingerType::RING), &STANDARD_JOINTS()->at(1));
  // A finger lookup by id on a with-wrist model sees only its fingers: id 2 is MIDDLE.
  EXPECT_EQ(get_finger_type_from_id(2, HandType::VELTRA_WITH_WRIST), FingerType::MIDDLE);
}

// Each case pairs a failing call with the exact message it must produce. Unknown enumeration
// values appear in the "HandType(99)" form, known members as "Type.MEMBER", and the joint-type
// message gives the range 0-2 taken from the three joint ids.
TEST(HandModelErrors, EveryMessageVerbatim) {
  const auto bogus_type = static_cast<HandType>(99);
  const auto bogus_finger = static_cast<FingerType>(7);
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { get_hand_config(bogus_type); }, "不支持的手型: HandType(99)"},
      {[&] { generate_urdf_joint_mappings(bogus_type); }, "不支持的手型: HandType(99)"},
      {[&] { generate_finger_joint_to_urdf_mapping(bogus_type, "left"); }, "不支持的手型: HandType(99)"},
      {[&] { generate_finger_name_mappings(bogus_type); }, "不支持的手型: HandType(99)"},
      {[&] { get_finger_joint_from_urdf_joint("right_thumb_joint_1", bogus_type); }, "不支持的手型: HandType(99)"},
      {[&] { generate_finger_id_mappings(bogus_type); }, "不支持的手型: HandType(99)"},
      {[&] { get_finger_index(FingerType::THUMB, bogus_type); }, "不支持的手型: HandType(99)"},
      {[&] { generate_joint_id_mappings(bogus_type, FingerType::THUMB); }, "不支持的手型: HandType(99)"},
      {[] { generate_joint_id_mappings(HandType::WRIST, FingerType::THUMB); },
       "手型 HandType.WRIST 不支持手指类型 FingerType.THUMB"},
      {[] { get_joint_config_from_id(0, FingerType::LITTLE, HandType::WRIST); },
       "手型 HandType.WRIST 不支持手指类型 FingerType.LITTLE"},
      {[] { get_finger_type(5); }, "无效的手指ID: 5"},
      {[] { get_finger_type(-1); }, "无效的手指ID: -1"},
      {[] { get_finger_type_from_id(0, HandType::WRIST); }, "无效的手指ID: 0"},
      {[] { get_joint_config_from_id(3, FingerType::THUMB); }, "无效的关节ID: 3"},
      {[] { get_joint_config_from_id(-1, FingerType::INDEX, HandType::VELTRA_16); }, "无效的关节ID: -1"},
      {[] { get_joint_type_from_id(3); }, "无效的关节ID: 3，有效范围: 0-2"},
      {[] { get_joint_type_from_id(-1); }, "无效的关节ID: -1，有效范围: 0-2"},
      {[] { get_joint_type_from_id_old(3); }, "无效的关节ID: 3，有效范围: 0-2"},
      {[&] { get_finger_index(bogus_finger); }, "无效的手指类型: FingerType(7)"},
      {[&] { get_finger_index(FingerType::THUMB, HandType::WRIST); }, "无效的手指类型: FingerType.THUMB"},
      {[&] { get_finger_index_old(bogus_finger); }, "无效的手指类型: FingerType(7)"},
      {[] { get_joint_index_old(JointType::JOINT_4); }, "无效的关节类型: JointType.JOINT_4"},
      {[] { get_finger_joint_from_urdf_joint(""); }, "无效的URDF关节名称: "},
  };
  // The lambdas carry no names, so the trace shows the expected message to identify which case
  // failed.
  for (const auto& [fn, message] : cases) {
    SCOPED_TRACE(message);
    expect_invalid(fn, message);
  }
}

}  // namespace
