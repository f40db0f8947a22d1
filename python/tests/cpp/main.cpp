// The embedded interpreter for the binding tests.
#include <gtest/gtest.h>

#include "python.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  return RUN_ALL_TESTS();
}
