#include <gtest/gtest.h>
#include "hand/korvathhand/brellum.hpp"
TEST(KorvathHandBrellum, Builds) { hand::korvathhand::brellum::KorvathHand hand; EXPECT_EQ(hand.num_fingers(), 5); }
