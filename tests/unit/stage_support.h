// What the in-process tests of the generator's stages share: an example
// key-file password and opening a file as a stream.
#ifndef VELMORA_TEST_STAGE_SUPPORT_H
#define VELMORA_TEST_STAGE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/owned.h"

namespace vtest {

// The password the stages' tests make their key files under.
inline constexpr char kPasswordHex[] = "e8a4f0c2b16d3e5a7c9b0d2f4e6a8c1b";

inline FilePtr open_file(const std::string& path, const char* mode) {
    FilePtr fp(std::fopen(path.c_str(), mode));
    EXPECT_TRUE(fp) << path;
    return fp;
}

}  // namespace vtest

#endif
