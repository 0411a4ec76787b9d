#include <gtest/gtest.h>

#include "hand/can_utils/tavisk.hpp"

TEST(Placeholder, Builds) { SUCCEED(); }
