// Tests of the first family's motor mapping: motor IDs and signs of every hand type and
// side (checked against two separately written tables), lookups, angle conversion and the
// module functions over the shared manager.
#include "hand/veltrahand/zabrec.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/expect_invalid.hpp"

namespace {

using namespace hand::veltrahand::zabrec;
using hand::utils::sarnoth::members;
using hand::utils::sarnoth::to_text;
using hand::utils::sarnoth::to_value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr auto T = FingerType::THUMB, I = FingerType::INDEX, M = FingerType::MIDDLE, R = FingerType::RING,
               L = FingerType::LITTLE;
constexpr auto J1 = JointType::JOINT_1, J2 = JointType::JOINT_2, J3 = JointType::JOINT_3, J4 = JointType::JOINT_4;

using hand::testing::expect_invalid;

// Builds the exact refusal message for a finger/joint pair from the enums' `to_value` texts. For
// (THUMB, JOINT_4) it gives the "..., thumb, DIP" form that later tests also spell out as
// literals.
std::string pair_error(FingerType f, JointType j) {
  return "无效的手指和关节组合: " + std::string(to_value(f)) + ", " + std::string(to_value(j));
}

// Compares raw bit patterns instead of using `==`, so -0.0 and 0.0 count as different and a NaN
// matches itself. The round-trip checks depend on this to catch a lost sign of zero.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using Entries = std::vector<std::pair<FingerJointKey, int>>;
using Signs = std::map<FingerJointKey, bool>;

/// What a manager of one hand type and side must hold.
struct Expectation {
  Entries motor_map;  // in iteration order
  Entries extended;   // the thumb's 16-joint numbering, consulted on 16-joint types
  Signs signs;        // the sign table chosen by hand type and side
  // True for VELTRA_16 and KORVATH_16, the two types that check_manager lets fall back to
  // `extended`.
  bool is16;
};

// --- Transcription A: the row table of the mapping tables ------------------------------------
// finger, joint, 15-joint ID (0 = none), 16-joint ID, base sign (-1 = none), 16 right, 16 left
struct RowA {
  FingerType f;
  JointType j;
  // A zero `id15` means the pair has no motor on 15-joint numberings. A -1 `base` means the pair
  // has no sign entry off the 16-joint types. In `r16` and `l16`, 1 stands for true and 0 for
  // false.
  int id15, id16, base, r16, l16;
};
// One row per finger/joint pair that has a motor anywhere. For example, (THUMB, JOINT_1) is motor
// 1 in the 15-joint numbering but motor 16 in the 16-joint one.
const std::vector<RowA> kRowsA = {
    {T, J1, 1, 16, 0, 0, 1},  {T, J2, 2, 1, 0, 0, 1},   {T, J3, 3, 2, 1, 1, 1},   {T, J4, 0, 3, -1, 1, 1},
    {I, J1, 4, 4, 1, 0, 1},   {I, J2, 5, 5, 0, 0, 0},   {I, J3, 6, 6, 1, 1, 1},   {M, J1, 7, 7, 1, 1, 0},
    {M, J2, 8, 8, 0, 0, 0},   {M, J3, 9, 9, 1, 1, 1},   {R, J1, 10, 10, 1, 0, 1}, {R, J2, 11, 11, 0, 0, 0},
    {R, J3, 12, 12, 1, 1, 1}, {L, J1, 13, 13, 1, 1, 0}, {L, J2, 14, 14, 0, 0, 0}, {L, J3, 15, 15, 1, 1, 1},
};

// Only VELTRA_16 gets 16-joint motor IDs. Every other type, KORVATH_16 included, keeps the 15 rows
// with a nonzero `id15`, which drops (THUMB, JOINT_4). Signs, by contrast, switch to the 16-joint
// columns for both 16-joint types.
Expectation expectation_a(HandType type, HandSide side) {
  Expectation e;
  e.is16 = type == HandType::VELTRA_16 || type == HandType::KORVATH_16;
  for (const auto& r : kRowsA) {
    // The thumb's 16-joint numbering is filled for every type. check_manager only consults it when
    // `is16` is set.
    if (r.f == T) e.extended.push_back({{r.f, r.j}, r.id16});
  }
  if (type == HandType::VELTRA_16) {
    for (const auto& r : kRowsA) {
      if (r.f != T) e.motor_map.push_back({{r.f, r.j}, r.id16});
    }
    // Appending the thumb last fixes the VELTRA_16 iteration order as motors 4..15, then 16, 1, 2,
    // 3. The lookup test's `all_ids` expects the same order.
    e.motor_map.insert(e.motor_map.end(), e.extended.begin(), e.extended.end());
  } else {
    for (const auto& r : kRowsA) {
      if (r.id15 != 0) e.motor_map.push_back({{r.f, r.j}, r.id15});
    }
  }
  for (const auto& r : kRowsA) {
    // 15-joint types take `base`, and the -1 there leaves (THUMB, JOINT_4) without a sign.
    // 16-joint types take the column for their side, and every row has a value there. For example,
    // (THUMB, JOINT_1) on a left 16-joint hand reads `l16` = 1, which gives true.
    const int s = !e.is16 ? r.base : (side == HandSide::RIGHT ? r.r16 : r.l16);
    if (s >= 0) e.signs[{r.f, r.j}] = s == 1;
  }
  return e;
}

// --- Transcription B: the per-finger description of the hand controller's view ---------------
Expectation expectation_b(HandType type, HandSide side) {
  Expectation e;
  e.is16 = type == HandType::VELTRA_16 || type == HandType::KORVATH_16;
  e.extended = {{{T, J1}, 16}, {{T, J2}, 1}, {{T, J3}, 2}, {{T, J4}, 3}};
  const std::vector<std::pair<FingerType, std::vector<int>>> numbering15 = {
      {T, {1, 2, 3}}, {I, {4, 5, 6}}, {M, {7, 8, 9}}, {R, {10, 11, 12}}, {L, {13, 14, 15}}};
  const std::vector<JointType> joints = {J1, J2, J3, J4};
  for (const auto& [finger, ids] : numbering15) {
    // VELTRA_16 drops the thumb's 15-joint numbering here. The thumb comes back from `extended`,
    // appended after the other fingers, so the order matches transcription A.
    if (type == HandType::VELTRA_16 && finger == T) continue;
    // The k-th ID of a finger belongs to the k-th joint, so three IDs never reach JOINT_4.
    for (std::size_t k = 0; k < ids.size(); ++k) e.motor_map.push_back({{finger, joints[k]}, ids[k]});
  }
  if (type == HandType::VELTRA_16) {
    e.motor_map.insert(e.motor_map.end(), e.extended.begin(), e.extended.end());
  }
  using FingerSigns = std::vector<std::pair<FingerType, std::vector<bool>>>;
  // Three signs per finger, so the thumb's JOINT_4 gets no entry, as in transcription A's -1.
  const FingerSigns base = {{T, {false, false, true}},
                            {I, {true, false, true}},
                            {M, {true, false, true}},
                            {R, {true, false, true}},
                            {L, {true, false, true}}};
  // On 16-joint tables only the thumb lists four joints. That makes 16 entries, the size
  // DefaultsAndInternalTables expects.
  const FingerSigns right16 = {{T, {false, false, true, true}},
                               {I, {false, false, true}},
                               {M, {true, false, true}},
                               {R, {false, false, true}},
                               {L, {true, false, true}}};
  const FingerSigns left16 = {{T, {true, true, true, true}},
                              {I, {true, false, true}},
                              {M, {false, false, true}},
                              {R, {true, false, true}},
                              {L, {false, false, true}}};
  // Uses the same choice as transcription A: the base signs for 15-joint types, otherwise the
  // side's 16-joint column.
  const FingerSigns& chosen = !e.is16 ? base : (side == HandSide::RIGHT ? right16 : left16);
  for (const auto& [finger, signs] : chosen) {
    for (std::size_t k = 0; k < signs.size(); ++k) e.signs[{finger, joints[k]}] = signs[k];
  }
  return e;
}

// Checks a manager against one expectation. It compares the motor map in iteration order and walks
// the reverse table in step with it, so the reverse table must keep the motor map's order rather
// than sort by ID. It then checks the lookups, the flag and count, and for all 20 finger/joint
// combinations the sign, any refusal and the motor ID.
void check_manager(const MotorMappingManager& m, const Expectation& e) {
  // motor_map, in order, and its reverse
  Entries actual(m.motor_map().begin(), m.motor_map().end());
  EXPECT_EQ(actual, e.motor_map);
  // Stops before the reverse iterator below could run past its end.
  ASSERT_EQ(m.motor_id_to_finger_joint().size(), e.motor_map.size());
  auto rev = m.motor_id_to_finger_joint().begin();
  for (const auto& [key, id] : e.motor_map) {
    EXPECT_EQ(rev->first, id);
    EXPECT_EQ(rev->second, key);
    EXPECT_EQ(m.get_finger_joint_from_motor_id(id), key);
    ++rev;
  }
  EXPECT_EQ(m.is_16_joint_version(), e.is16);
  EXPECT_EQ(m.get_motor_count(), static_cast<int>(e.motor_map.size()));

  // Walks every combination, including the pairs that have no motor, so that refusals are checked
  // too.
  for (auto f : members<FingerType>()) {
    for (auto j : members<JointType>()) {
      SCOPED_TRACE(to_text(f) + " " + to_text(j));
      // sign
      if (auto s = e.signs.find({f, j}); s != e.signs.end()) {
        EXPECT_EQ(m.get_joint_sign_mapping(f, j), s->second);
      } else {
        // A pair without a sign must be refused both by the sign lookup and by angle conversion,
        // with the same message.
        expect_invalid([&] { m.get_joint_sign_mapping(f, j); }, pair_error(f, j));
        expect_invalid([&] { m.convert_joint_angle_to_motor_angle(f, j, 1.0); }, pair_error(f, j));
      }
      // motor ID: motor_map, then the thumb's 16-joint numbering on 16-joint types
      std::optional<int> id;
      for (const auto& [key, v] : e.motor_map) {
        if (key == FingerJointKey{f, j}) id = v;
      }
      // The thumb fallback only matters where the motor map lacks the pair. On KORVATH_16, (THUMB,
      // JOINT_4) is absent from the map, so the expected ID is `extended`'s 3, as
      // SixteenJointThumbs also asserts.
      if (!id && e.is16) {
        for (const auto& [key, v] : e.extended) {
          if (key == FingerJointKey{f, j}) id = v;
        }
      }
      if (id) {
        EXPECT_EQ(m.get_motor_id(f, j), *id);
      } else {
        expect_invalid([&] { m.get_motor_id(f, j); }, pair_error(f, j));
      }
    }
  }
}

// Runs every hand type and side. The two transcriptions must agree with each other and each must
// match the manager; the trace labels show which transcription failed.
TEST(MotorMappingTables, BothTranscriptionsAgreeWithEveryHandTypeAndSide) {
  for (auto type : members<HandType>()) {
    for (auto side : members<HandSide>()) {
      SCOPED_TRACE(to_text(type) + " " + to_text(side));
      const Expectation a = expectation_a(type, side);
      const Expectation b = expectation_b(type, side);
      EXPECT_EQ(a.motor_map, b.motor_map);
      EXPECT_EQ(a.signs, b.signs);
      const MotorMappingManager m(type, side);
      EXPECT_EQ(m.hand_type(), type);
      EXPECT_EQ(m.hand_side(), side);
      EXPECT_EQ(m.is_right_hand(), side == HandSide::RIGHT);
      {
        SCOPED_TRACE("transcription A");
        check_manager(m, a);
      }
      {
        SCOPED_TRACE("transcription B");
        check_manager(m, b);
      }
    }
  }
}

// A default manager is VELTRA, right hand. The base table has 15 entries, the 16-joint non-thumb
// table 12, the thumb extension 4, and each 16-joint sign table 16.
TEST(MotorMappingTables, DefaultsAndInternalTables) {
  const MotorMappingManager m;
  EXPECT_EQ(m.hand_type(), HandType::VELTRA);
  EXPECT_EQ(m.hand_side(), HandSide::RIGHT);
  EXPECT_FALSE(m.is_16_joint_version());
  EXPECT_TRUE(m.is_right_hand());
  EXPECT_EQ(m.motor_map().begin()->second, 1);
  EXPECT_EQ((m.motor_map().end() - 1)->first, (FingerJointKey{L, J3}));
  EXPECT_EQ(m._base_motor_map().size(), 15u);
  EXPECT_EQ(m._base_motor_map_16().size(), 12u);
  EXPECT_EQ(m._extended_motor_map().size(), 4u);
  EXPECT_EQ(m._base_right_joint_sign_map().size(), 15u);
  // The base left and right sign tables compare equal. This is why a side given alone changes
  // nothing on VELTRA.
  EXPECT_TRUE(m._base_left_joint_sign_map() == m._base_right_joint_sign_map());
  EXPECT_EQ(m._veltra16_right_joint_sign_map().size(), 16u);
  EXPECT_EQ(m._veltra16_left_joint_sign_map().size(), 16u);
  // (THUMB, JOINT_4) sits right after (THUMB, JOINT_3) in the 16-joint sign tables.
  EXPECT_EQ((m._veltra16_left_joint_sign_map().begin() + 3)->first, (FingerJointKey{T, J4}));
  // The manager's motor map is its own object, apart from the base table, so editing it (next
  // test) leaves the base table alone.
  EXPECT_NE(&m.motor_map(), &m._base_motor_map());
}

// Adding (THUMB, JOINT_4) = 42 to one manager's map is seen by its ID lookup and its count (15
// becomes 16). The base table, its reverse table and a second manager stay as they were.
TEST(MotorMappingTables, ChangingOneMotorMapTouchesNothingElse) {
  MotorMappingManager a;
  const MotorMappingManager b;
  a.motor_map().insert_or_assign({T, J4}, 42);
  EXPECT_EQ(a.get_motor_id(T, J4), 42);
  EXPECT_EQ(a.get_motor_count(), 16);
  EXPECT_EQ(a._base_motor_map().size(), 15u);
  // Count and reverse table now differ (16 against 15), which shows the reverse table is built
  // once and not rebuilt after edits.
  EXPECT_EQ(a.motor_id_to_finger_joint().size(), 15u) << "the reverse table is built once";
  EXPECT_EQ(b.motor_map().size(), 15u);
  expect_invalid([&] { b.get_motor_id(T, J4); }, "无效的手指和关节组合: thumb, DIP");
}

// --- lookups -----------------------------------------------------------------------------------

struct LookupRow {
  // Expected lookup answers for one hand type. Index f of `finger_ids` is the f-th member of
  // FingerType.
  HandType type;
  std::vector<std::vector<int>> finger_ids;  // THUMB..LITTLE
  std::vector<std::vector<int>> joint_ids;   // JOINT_1..JOINT_4
  std::vector<int> all_ids;
};

TEST(MotorMappingLookups, ListsAndCountsPerHandType) {
  std::vector<int> one_to_15;
  for (int i = 1; i <= 15; ++i) one_to_15.push_back(i);
  const std::vector<std::vector<int>> fingers15 = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}};
  // JOINT_4 has no motor on any 15-joint numbering, so its list is empty.
  const std::vector<std::vector<int>> joints15 = {{1, 4, 7, 10, 13}, {2, 5, 8, 11, 14}, {3, 6, 9, 12, 15}, {}};
  // KORVATH_16 and WRIST share VELTRA's lists because only VELTRA_16 changes the motor map.
  const std::vector<LookupRow> rows = {
      {HandType::VELTRA, fingers15, joints15, one_to_15},
      {HandType::KORVATH_16, fingers15, joints15, one_to_15},
      {HandType::WRIST, fingers15, joints15, one_to_15},
      {HandType::VELTRA_16,
       {{1, 2, 3, 16}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}},
       {{4, 7, 10, 13, 16}, {1, 5, 8, 11, 14}, {2, 6, 9, 12, 15}, {3}},
       {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 2, 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(to_text(row.type));
    const MotorMappingManager m(row.type);
    for (std::size_t f = 0; f < 5; ++f) {
      const auto finger = members<FingerType>()[f];
      EXPECT_EQ(m.get_finger_motor_ids(finger), row.finger_ids[f]);
      EXPECT_EQ(m.get_finger_joint_count(finger), static_cast<int>(row.finger_ids[f].size()));
    }
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(m.get_joint_motor_ids(members<JointType>()[j]), row.joint_ids[j]);
    }
    EXPECT_EQ(m.get_all_motor_ids(), row.all_ids);
    // A FingerType value outside the enumeration yields a count of 0, not a refusal.
    EXPECT_EQ(m.get_finger_joint_count(static_cast<FingerType>(9)), 0);
  }
}

TEST(MotorMappingLookups, SixteenJointThumbs) {
  const MotorMappingManager v16(HandType::VELTRA_16);
  EXPECT_EQ(v16.get_motor_id(T, J1), 16);
  // VELTRA_16 numbers the thumb 16, 1, 2, 3 for JOINT_1 to JOINT_4.
  EXPECT_EQ(v16.get_motor_id(T, J4), 3);
  EXPECT_EQ(v16.get_finger_joint_from_motor_id(16), (FingerJointKey{T, J1}));
  EXPECT_EQ(v16.get_finger_joint_from_motor_id(1), (FingerJointKey{T, J2}));
  expect_invalid([&] { v16.get_motor_id(I, J4); }, "无效的手指和关节组合: index, DIP");

  // The second family's 16-joint thumb: JOINT_4 answers with the motor of JOINT_3.
  const MotorMappingManager k16(HandType::KORVATH_16);
  EXPECT_EQ(k16.get_motor_id(T, J1), 1);
  EXPECT_EQ(k16.get_motor_id(T, J3), 3);
  EXPECT_EQ(k16.get_motor_id(T, J4), 3);
  EXPECT_EQ(k16.get_finger_joint_from_motor_id(3), (FingerJointKey{T, J3}));
  // KORVATH_16 keeps the 15-joint motor map but reads the 16-joint right sign table. That table
  // has (THUMB, JOINT_4) true and (INDEX, JOINT_1) false, while VELTRA's base table has (INDEX,
  // JOINT_1) true.
  EXPECT_TRUE(k16.get_joint_sign_mapping(T, J4));
  EXPECT_FALSE(k16.get_joint_sign_mapping(I, J1));
  EXPECT_TRUE(MotorMappingManager(HandType::VELTRA).get_joint_sign_mapping(I, J1));
}

// The error message repeats the ID as given, including 0 and negative values. Motor 16 is unknown
// on KORVATH_16 because its motor map stops at 15.
TEST(MotorMappingLookups, UnknownMotorIdsAreRefusedVerbatim) {
  const std::vector<std::pair<HandType, int>> cases = {
      {HandType::VELTRA, 0},      {HandType::VELTRA, -1},    {HandType::VELTRA, 16},   {HandType::VELTRA, 17},
      {HandType::KORVATH_16, 16}, {HandType::VELTRA_16, 17}, {HandType::VELTRA_16, 0},
  };
  for (const auto& [type, id] : cases) {
    const MotorMappingManager m(type);
    // The init-capture copies the structured binding, because lambdas cannot capture structured
    // bindings before C++20.
    expect_invalid([&, id = id] { m.get_finger_joint_from_motor_id(id); }, "无效的电机ID: " + std::to_string(id));
  }
}

TEST(MotorMappingLookups, ReturnedListsAreTheCallersOwn) {
  const MotorMappingManager m;
  auto ids = m.get_finger_motor_ids(T);
  ids.push_back(99);
  // Appending 99 to the returned copy must not change what the manager returns next time.
  EXPECT_THAT(m.get_finger_motor_ids(T), ElementsAre(1, 2, 3));
}

// --- angle conversion --------------------------------------------------------------------------

TEST(AngleConversion, OneAngleFollowsTheSign) {
  // On the default manager, (THUMB, JOINT_1) has a false sign and is negated, while (INDEX,
  // JOINT_1) has a true sign and passes unchanged.
  const MotorMappingManager m;
  EXPECT_EQ(m.convert_joint_angle_to_motor_angle(T, J1, 0.5), -0.5);
  EXPECT_EQ(m.convert_joint_angle_to_motor_angle(I, J1, 0.5), 0.5);
  EXPECT_EQ(m.convert_motor_angle_to_joint_angle(T, J1, 10), -10.0);
  // Negating 0.0 yields -0.0. It compares equal to 0.0 on the next line, so only `signbit` can see
  // the sign.
  EXPECT_TRUE(std::signbit(m.convert_joint_angle_to_motor_angle(T, J1, 0.0)));
  EXPECT_EQ(m.convert_joint_angle_to_motor_angle(T, J1, 0.0), 0.0);
  EXPECT_TRUE(std::isnan(m.convert_joint_angle_to_motor_angle(T, J1, std::nan(""))));
}

TEST(AngleConversion, RoundTripForEveryJointOfEveryHandTypeAndSide) {
  const double inf = std::numeric_limits<double>::infinity();
  // Negation is exact, so even -0.0, infinity, 1e300 and the subnormal 1e-310 must come back bit
  // for bit.
  const std::vector<double> angles = {0.5, -3.25, 0.0, -0.0, 10.0, 1e300, -inf, 1e-310};
  for (auto type : members<HandType>()) {
    for (auto side : members<HandSide>()) {
      SCOPED_TRACE(to_text(type) + " " + to_text(side));
      const MotorMappingManager m(type, side);
      std::vector<double> whole;
      for (const auto& [id, key] : m.motor_id_to_finger_joint()) {
        const auto [f, j] = key;
        for (double a : angles) {
          const double motor = m.convert_joint_angle_to_motor_angle(f, j, a);
          EXPECT_TRUE(same_bits(m.convert_motor_angle_to_joint_angle(f, j, motor), a));
          EXPECT_TRUE(same_bits(motor, m.get_joint_sign_mapping(f, j) ? a : -a));
        }
        EXPECT_TRUE(std::isnan(m.convert_joint_angle_to_motor_angle(f, j, std::nan(""))));
      }
      // Two more entries than the hand has motors. Positions beyond the motors pass through
      // unchanged, so the round trip must still return the whole list.
      for (int p = 0; p < m.get_motor_count() + 2; ++p) whole.push_back(0.25 * (p + 1));
      EXPECT_EQ(m.convert_all_motor_angles_to_joint_angles(m.convert_all_joint_angles_to_motor_angles(whole)), whole);
    }
  }
}

TEST(AngleConversion, WholeHandLists) {
  const MotorMappingManager m;
  const std::vector<double> ones(15, 1.0);
  // Position p holds motor p+1. Motors 1 and 2 (thumb, false) give -1, and motor 4 (index JOINT_1,
  // true) gives 1.
  EXPECT_THAT(m.convert_all_joint_angles_to_motor_angles(ones),
              ElementsAreArray({-1.0, -1.0, 1.0, 1.0, -1.0, 1.0, 1.0, -1.0, 1.0, 1.0, -1.0, 1.0, 1.0, -1.0, 1.0}));
  std::vector<double> twenty(20, 2.0);
  const auto out20 = m.convert_all_joint_angles_to_motor_angles(twenty);
  ASSERT_EQ(out20.size(), 20u);
  EXPECT_EQ(out20[0], -2.0);
  EXPECT_EQ(out20[14], 2.0);
  for (std::size_t p = 15; p < 20; ++p) EXPECT_EQ(out20[p], 2.0) << "beyond the hand's motors";
  // A list shorter than the motor count converts only the positions it has: motors 1 and 2 are
  // negated and motor 3 is kept.
  EXPECT_THAT(m.convert_all_motor_angles_to_joint_angles(std::vector<double>{3.0, 3.0, 3.0}),
              ElementsAre(-3.0, -3.0, 3.0));
  EXPECT_TRUE(m.convert_all_motor_angles_to_joint_angles(std::vector<double>{}).empty());

  // On VELTRA_16 position 15 is motor 16, the thumb's JOINT_1 (right sign: opposite).
  const MotorMappingManager v16(HandType::VELTRA_16);
  const auto out16 = v16.convert_all_joint_angles_to_motor_angles(std::vector<double>(16, 1.0));
  EXPECT_EQ(out16[15], -1.0);
  // On the right 16-joint hand, `r16` is 0 for thumb JOINT_2 and index JOINT_1, and 1 for thumb
  // JOINT_4.
  EXPECT_EQ(out16[0], -1.0) << "motor 1 is the thumb's JOINT_2 on VELTRA_16";
  EXPECT_EQ(out16[2], 1.0) << "motor 3 is the thumb's JOINT_4 on VELTRA_16";
  EXPECT_EQ(out16[3], -1.0) << "motor 4 is INDEX JOINT_1, opposite on the 16-joint right hand";
}

// The map form keeps every key in insertion order (0, 17, 3, 1, 4, 99, not sorted). It copies IDs
// the hand lacks and converts only known motors: 1 is thumb JOINT_1 and is negated, 4 is index
// JOINT_1 and is kept, and 3 is positive 7.0 because thumb JOINT_3 has a true sign.
TEST(AngleConversion, WholeHandMapsKeepKeysAndOrder) {
  const MotorMappingManager m;
  const MotorAngleMap in{{0, 5.0}, {17, -6.0}, {3, 7.0}, {1, 1.0}, {4, 1.0}, {99, 8.5}};
  const MotorAngleMap out = m.convert_all_joint_angles_to_motor_angles(in);
  const std::vector<std::pair<int, double>> got(out.begin(), out.end());
  EXPECT_EQ(got, (std::vector<std::pair<int, double>>{{0, 5.0}, {17, -6.0}, {3, 7.0}, {1, -1.0}, {4, 1.0}, {99, 8.5}}));
  EXPECT_EQ(in.at(1), 1.0) << "the input is left as it was";
  EXPECT_TRUE(m.convert_all_motor_angles_to_joint_angles(MotorAngleMap{}).empty());
  // Converting back restores the input, since each known motor is negated twice or not at all.
  EXPECT_TRUE(m.convert_all_motor_angles_to_joint_angles(out) == in);
}

/// A hand whose motors are all mounted the other way round: its own sign lookup negates the
/// standard table's answer (and still refuses what the table lacks).
class MirroredMapping : public MotorMappingManager {
 public:
  using MotorMappingManager::MotorMappingManager;
  // Negates through the base lookup, so pairs the table lacks still raise the base refusal.
  bool get_joint_sign_mapping(FingerType finger, JointType joint) const override {
    return !MotorMappingManager::get_joint_sign_mapping(finger, joint);
  }
};

// Calls through a base-class reference on both hand types. Single, list and map conversions in
// both directions must all use the overridden sign lookup, which flips every result against the
// standard manager.
TEST(AngleConversion, EveryConversionUsesASpecialisedManagersOwnSignLookup) {
  for (auto type : {HandType::VELTRA, HandType::VELTRA_16}) {
    SCOPED_TRACE(to_text(type));
    const MotorMappingManager standard(type, HandSide::RIGHT);
    const MirroredMapping mirrored(type, HandSide::RIGHT);
    const MotorMappingManager& through_base = mirrored;
    std::vector<double> ones;
    MotorAngleMap by_id;
    for (const auto& [id, key] : standard.motor_id_to_finger_joint()) {
      const auto [f, j] = key;
      const double standard_motor = standard.convert_joint_angle_to_motor_angle(f, j, 1.0);
      EXPECT_EQ(through_base.get_joint_sign_mapping(f, j), !standard.get_joint_sign_mapping(f, j));
      EXPECT_EQ(through_base.convert_joint_angle_to_motor_angle(f, j, 1.0), -standard_motor);
      // Motor-to-joint uses the same sign, so for 1.0 it equals the negated joint-to-motor value.
      EXPECT_EQ(through_base.convert_motor_angle_to_joint_angle(f, j, 1.0), -standard_motor);
      by_id.insert_or_assign(id, 1.0);
    }
    // Sized to the motor count, so every position maps to a motor and is negated.
    ones.assign(static_cast<std::size_t>(standard.get_motor_count()), 1.0);
    std::vector<double> negated;
    for (double a : standard.convert_all_joint_angles_to_motor_angles(ones)) negated.push_back(-a);
    EXPECT_EQ(through_base.convert_all_joint_angles_to_motor_angles(ones), negated);
    EXPECT_EQ(through_base.convert_all_motor_angles_to_joint_angles(ones), negated);
    const MotorAngleMap standard_map = standard.convert_all_joint_angles_to_motor_angles(by_id);
    for (const auto& converted : {through_base.convert_all_joint_angles_to_motor_angles(by_id),
                                  through_base.convert_all_motor_angles_to_joint_angles(by_id)}) {
      ASSERT_EQ(converted.size(), standard_map.size());
      for (const auto& [id, angle] : standard_map) EXPECT_EQ(converted.at(id), -angle) << "motor " << id;
    }
  }
  // What the table lacks is still refused, through the specialised lookup.
  const MirroredMapping mirrored;
  // (THUMB, JOINT_4) has no sign on VELTRA's right table, so the mirrored conversion still refuses
  // it.
  expect_invalid([&] { (void)mirrored.convert_joint_angle_to_motor_angle(T, J4, 1.0); }, pair_error(T, J4));
}

// --- module functions --------------------------------------------------------------------------

TEST(ModuleFunctions, SharedManagerAnswersLikeACallersOwn) {
  // The module functions must answer exactly like a default VELTRA right-hand manager, for every
  // pair in its map.
  const MotorMappingManager own;
  for (const auto& [key, id] : own.motor_map()) {
    const auto [f, j] = key;
    EXPECT_EQ(get_motor_id(f, j), id);
    EXPECT_EQ(get_finger_joint_from_motor_id(id), key);
    EXPECT_EQ(convert_joint_angle_to_motor_angle(f, j, 0.75), own.convert_joint_angle_to_motor_angle(f, j, 0.75));
    EXPECT_EQ(convert_motor_angle_to_joint_angle(f, j, -0.75), own.convert_motor_angle_to_joint_angle(f, j, -0.75));
    EXPECT_EQ(get_joint_sign_mapping(f, j), own.get_joint_sign_mapping(f, j));
  }
  EXPECT_EQ(get_all_motor_ids(), own.get_all_motor_ids());
  EXPECT_THAT(get_finger_motor_ids(R), ElementsAre(10, 11, 12));
  EXPECT_THAT(get_joint_motor_ids(J2), ElementsAre(2, 5, 8, 11, 14));
  EXPECT_TRUE(get_joint_motor_ids(J4).empty());
  expect_invalid([] { get_finger_joint_from_motor_id(0); }, "无效的电机ID: 0");
  expect_invalid([] { get_finger_joint_from_motor_id(16); }, "无效的电机ID: 16");
  expect_invalid([] { get_motor_id(T, J4); }, "无效的手指和关节组合: thumb, DIP");
  expect_invalid([] { convert_motor_angle_to_joint_angle(L, J4, 1.0); }, "无效的手指和关节组合: little, DIP");
  // The module's logger is named after its namespace path.
  EXPECT_EQ(logger()->name(), "hand.veltrahand.zabrec");
}

// With type and side both omitted, the shared manager answers. A type alone means that type's
// right hand; a side alone means that side of VELTRA.
TEST(ModuleFunctions, HandTypeOrSideAloneTakesTheDefaultForTheOther) {
  expect_invalid([] { get_joint_sign_mapping(T, J4); }, "无效的手指和关节组合: thumb, DIP");
  // On VELTRA_16, `r16` is 1 for (THUMB, JOINT_4) and 0 for (THUMB, JOINT_1), while `l16` is 1 for
  // (THUMB, JOINT_1).
  EXPECT_TRUE(get_joint_sign_mapping(T, J4, HandType::VELTRA_16, HandSide::RIGHT));
  // hand type alone: the right hand of that type
  EXPECT_TRUE(get_joint_sign_mapping(T, J4, HandType::VELTRA_16));
  EXPECT_FALSE(get_joint_sign_mapping(T, J1, HandType::VELTRA_16));
  EXPECT_TRUE(get_joint_sign_mapping(T, J1, HandType::VELTRA_16, HandSide::LEFT));
  // side alone: that side of VELTRA (whose left and right signs are the same)
  expect_invalid([] { get_joint_sign_mapping(T, J4, std::nullopt, HandSide::LEFT); },
                 "无效的手指和关节组合: thumb, DIP");

  const std::vector<double> sixteen(16, 1.0);
  const MotorMappingManager left16(HandType::VELTRA_16, HandSide::LEFT);
  const MotorMappingManager right16(HandType::VELTRA_16, HandSide::RIGHT);
  EXPECT_EQ(convert_all_joint_angles_to_motor_angles(sixteen, HandType::VELTRA_16, HandSide::LEFT),
            left16.convert_all_joint_angles_to_motor_angles(sixteen));
  EXPECT_EQ(convert_all_joint_angles_to_motor_angles(sixteen, HandType::VELTRA_16),
            right16.convert_all_joint_angles_to_motor_angles(sixteen));
  EXPECT_NE(left16.convert_all_joint_angles_to_motor_angles(sixteen),
            right16.convert_all_joint_angles_to_motor_angles(sixteen));
  // Position 15 lies beyond the shared manager's 15 motors and stays 1.0. Position 0 is thumb
  // JOINT_1 and is negated.
  const auto plain = convert_all_joint_angles_to_motor_angles(sixteen);
  EXPECT_EQ(plain[15], 1.0) << "the shared manager has motors 1 to 15 only";
  EXPECT_EQ(plain[0], -1.0);

  // VELTRA's left and right signs are equal, so giving only the left side matches the default.
  EXPECT_EQ(convert_all_motor_angles_to_joint_angles(sixteen, std::nullopt, HandSide::LEFT),
            convert_all_motor_angles_to_joint_angles(sixteen));
  // Motor 16 is thumb JOINT_1 on VELTRA_16, with a false sign on the right and true on the left.
  // The default manager has no motor 16, so it copies 2.0.
  const MotorAngleMap map{{16, 2.0}, {5, 2.0}};
  const MotorAngleMap via_type = convert_all_motor_angles_to_joint_angles(map, HandType::VELTRA_16);
  EXPECT_EQ(via_type.at(16), -2.0);
  EXPECT_EQ(convert_all_motor_angles_to_joint_angles(map).at(16), 2.0);
  EXPECT_EQ(convert_all_joint_angles_to_motor_angles(map, HandType::VELTRA_16, HandSide::LEFT).at(16), 2.0);
}

// The module tables return references into the one shared manager, which is created once and
// reused.
TEST(ModuleFunctions, ModuleTablesAreTheSharedManagersOwn) {
  auto& shared = detail::default_mapping_manager();
  EXPECT_EQ(&detail::default_mapping_manager(), &shared) << "never rebuilt";
  EXPECT_EQ(&VELTRA_MOTOR_MAP(), &shared.motor_map());
  EXPECT_EQ(&VELTRA_MOTOR_ID_TO_FINGER_JOINT(), &shared.motor_id_to_finger_joint());
  EXPECT_EQ(&VELTRA_JOINT_SIGN_MAP(), &shared._base_right_joint_sign_map());
  EXPECT_EQ(VELTRA_MOTOR_MAP().size(), 15u);
  EXPECT_EQ(VELTRA_MOTOR_ID_TO_FINGER_JOINT().size(), 15u);
  EXPECT_EQ(VELTRA_JOINT_SIGN_MAP().size(), 15u);

  // An entry added through the table is what the module functions see.
  VELTRA_MOTOR_MAP().insert_or_assign({T, J4}, 77);
  // The table is the shared manager's own map, so the added entry is seen at once. A newly built
  // manager keeps its own 15 entries.
  EXPECT_EQ(get_motor_id(T, J4), 77);
  EXPECT_EQ(MotorMappingManager().get_motor_count(), 15) << "other managers keep their own";
  // Erasing the entry restores the shared state, so tests that run later in the process see the
  // standard map again.
  VELTRA_MOTOR_MAP().erase({T, J4});
  expect_invalid([] { get_motor_id(T, J4); }, "无效的手指和关节组合: thumb, DIP");
}

}  // namespace
