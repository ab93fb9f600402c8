#include "OrvoCore/InputPacket.h"

#include <gtest/gtest.h>

using namespace orvo;

TEST(InputPacket, Placeholder) { EXPECT_FALSE(InputPacket::decode(Bytes{}).has_value()); }
