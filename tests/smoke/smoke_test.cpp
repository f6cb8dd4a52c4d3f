/*
 * Fails when ZTEST_PG_PORT is not in the environment; an empty value passes.
 */
#include <cstdlib>
#include <gtest/gtest.h>
TEST(Smoke, PgEnv) { EXPECT_NE(std::getenv("ZTEST_PG_PORT"), nullptr); }
