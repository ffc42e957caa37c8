/*
 * Checks one direction only: statusName gives paramErr's name as text.
 */
#include <gtest/gtest.h>
#include "Movies/Status.h"
TEST(Status, NamesRoundTrip) { EXPECT_EQ(statusName(paramErr), "paramErr"); }
