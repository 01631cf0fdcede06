// Waits, in a test, until a Tmux window shows `text` (a minute at most,
// for a loaded machine) and yields the screen; fails the test otherwise.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "testing/termtest/tmux.h"

#define WAIT_FOR(t, text)                                                              \
  ({                                                                                   \
    auto shown = (t).WaitFor(text, std::chrono::seconds(60));                          \
    ASSERT_TRUE(shown) << "waiting for " << (text) << ": " << shown.error().Message(); \
    *shown;                                                                            \
  })
