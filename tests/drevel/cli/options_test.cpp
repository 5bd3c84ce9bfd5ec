/*
 * An empty test that passes once the panel's gesture header compiles.
 */
#include <gtest/gtest.h>
#include "panel/gesture.hpp"
TEST(Options, Placeholder) {}
