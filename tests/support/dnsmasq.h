// dnsmasq on 127.0.0.1 port 53 (inside the program's own network namespace)
// with the given extra options and hosts-file lines; it answers only from
// its own data, with no upstream servers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace testsupport {

class Dnsmasq {
 public:
  Dnsmasq(const std::vector<std::string>& options, const std::string& hosts);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  // Whether it holds port 53 and so answers.
  bool Ready() const { return ready_; }

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace testsupport
