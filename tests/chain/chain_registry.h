// Registry set-up of the chain tests: the global key and one port key, with
// the given value lines.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/reg/host.h"

namespace chaintest {

inline void LoadSettings(const std::string& globalLines, const std::string& portLines = "") {
  platform::reg::Clear();
  std::string text =
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]\n" +
      globalLines +
      "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM7]\n" + portLines;
  std::string error;
  ASSERT_TRUE(platform::reg::LoadText(text, "chain.reg", &error)) << error;
}

}  // namespace chaintest
