#pragma once

#include "tests/fixtures/LogCapture.h"

namespace ferrox::testing {
using parlo::testing::LogCapture;
}
