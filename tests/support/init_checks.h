// Checks of http_server_init's refusals, shared by the suites of IPv4 and IPv6 addresses.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "portico.h"
#include "support/harness.h"

namespace pt {

// The line http_server_init logs when it cannot listen on addr:port.
inline std::string init_error_line(int err, const std::string& addr, unsigned port) {
  return "init server error, err=" + std::to_string(err) + " addr=" + addr + ":" + std::to_string(port);
}

// An address text of neither family is refused at once: null, its line naming the text as given
// and the first port, and no further port tried.
inline void expect_address_refused(const char* addr) {
  log_capture_start();
  uint16_t out = 9;
  const uint16_t first = test_port_base();
  EXPECT_EQ(http_server_init(addr, first, static_cast<uint16_t>(first + 10), 16, &out), nullptr);
  EXPECT_EQ(log_count(init_error_line(UV_EINVAL, addr, first), 0), 1);
  EXPECT_EQ(log_count_prefix("init server error"), 1);
}

}  // namespace pt
