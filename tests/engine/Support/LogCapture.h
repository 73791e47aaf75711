#pragma once

#include "engine/Utilities/Logging.h"
#include "tests/fixtures/LogCapture.h"

namespace sonara::testing {
using parlo::testing::LogCapture;
}
