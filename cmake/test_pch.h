// Headers that nearly every test source includes, precompiled once and shared by every test
// executable (see zarn_test in cmake/zarn.cmake).
#include "cmake/library_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
