/*
 * Checks path_within, which holds when inner equals outer or lies below it by whole components, so
 * /data2 is not inside /data, and a trailing slash on either path changes nothing.
 */
#include "common/path_within.h"

#include <gtest/gtest.h>

namespace korvale {
namespace {

struct WithinCase {
  const char* inner;
  const char* outer;
  bool within;
};

class PathWithinTest : public ::testing::TestWithParam<WithinCase> {};

TEST_P(PathWithinTest, InnerIsOuterOrBelowItByWholeComponents) {
  const WithinCase& c = GetParam();
  EXPECT_EQ(path_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

// The root contains /data, while a longer outer such as /data/a never contains its own parent.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathWithinTest,
    ::testing::Values(WithinCase{"/data", "/data", true}, WithinCase{"/data/a/b", "/data", true},
                      WithinCase{"/data", "/data/a", false}, WithinCase{"/data2", "/data", false},
                      WithinCase{"/data", "/", true}, WithinCase{"/data/a", "/data/", true},
                      WithinCase{"/data", "/data/", true}, WithinCase{"/data/", "/data", true},
                      WithinCase{"/other", "/data/", false}));

}  // namespace
}  // namespace korvale
