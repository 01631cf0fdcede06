// Waits, in a test, until a Tmux window shows `text` (a minute at most,
// for a loaded machine) and yields the screen; fails the test otherwise.
// WAIT_FOR_IDLE also waits until the chat screen has nothing to interrupt.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/termtest/tmux.h"

#define WAIT_FOR(t, text)                                                              \
  ({                                                                                   \
    auto shown = (t).WaitFor(text, std::chrono::seconds(60));                          \
    ASSERT_TRUE(shown) << "waiting for " << (text) << ": " << shown.error().Message(); \
    *shown;                                                                            \
  })

// The chat screen's status line offers nothing to interrupt: no send,
// sign-in wait or approved run holds its cancel, so Ctrl+D and Enter act.
// A reply on the screen does not show that by itself: a poll may bring it
// before the send that asked for it has ended.
namespace hv::termtest {
inline bool NothingToInterrupt(const std::string& screen) {
  return screen.find("(Ctrl+C interrupts)") == std::string::npos;
}
}  // namespace hv::termtest

// Waits until the chat screen shows `text` with nothing to interrupt and
// yields the screen; fails the test otherwise.
#define WAIT_FOR_IDLE(t, text)                                                                     \
  ({                                                                                               \
    const std::string want_ = (text);                                                              \
    auto shown = (t).WaitUntil(                                                                    \
        [&](const std::string& s) {                                                                \
          return s.find(want_) != std::string::npos && ::hv::termtest::NothingToInterrupt(s);      \
        },                                                                                         \
        want_ + " with nothing to interrupt", std::chrono::seconds(60));                           \
    ASSERT_TRUE(shown) << "waiting for " << want_ << " with nothing to interrupt: " << shown.error().Message(); \
    *shown;                                                                                        \
  })
