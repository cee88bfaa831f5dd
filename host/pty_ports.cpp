// The list of the ports' pseudo-terminals and their links.
#include "host/pty_ports.h"

#include <chrono>

#include "platform/io/user.h"

PtyPorts::PtyPorts(const HostFolder* folder, void (*log)(const std::string& line), PortStatusTexts* statuses,
                   PtyAccess access, PortHolders* holders)
    : folder_(folder), log_(log), statuses_(statuses), access_(access), holders_(holders) {}

PtyPorts::~PtyPorts() { Stop(); }

void PtyPorts::Start() {
  Scan();
  scanner_ = std::thread([this] {
    while (!stop_) {
      for (int i = 0; i < 50 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!stop_) Scan();
    }
  });
}

void PtyPorts::Stop() {
  stop_ = true;
  if (scanner_.joinable()) scanner_.join();
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [port, bridge] : bridges_) folder_->Remove(port);
  bridges_.clear();
}

void PtyPorts::Scan() {
  std::map<std::string, bool> present;
  for (const auto& [name, target] : platform::io::user::ListDevices()) {
    static const std::string prefix = "\\??\\COM";
    if (name.compare(0, prefix.size(), prefix) != 0 || target.empty()) continue;
    present[name.substr(4)] = true;
  }
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    folder_->Remove(it->first);
    if (log_) log_(it->first + ": port gone, link removed");
    it = bridges_.erase(it);
  }
  for (const auto& [port, yes] : present) {
    if (bridges_.count(port)) continue;
    auto bridge = std::make_unique<PtyBridge>(port, log_, statuses_, access_, holders_);
    std::string error;
    if (!bridge->Start(&error) || !folder_->Link(port, bridge->Pts(), &error)) {
      if (log_) log_(port + ": " + error);
      continue;
    }
    if (log_) log_(Dir() + "/" + port + " -> " + bridge->Pts());
    bridges_[port] = std::move(bridge);
  }
}

bool PtyPorts::Holds(const std::string& port) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = bridges_.find(port);
  return it != bridges_.end() && it->second->Holding();
}

std::map<std::string, std::string> PtyPorts::Links() {
  std::lock_guard<std::mutex> hold(lock_);
  std::map<std::string, std::string> out;
  for (const auto& [port, bridge] : bridges_) out[Dir() + "/" + port] = bridge->Pts();
  return out;
}
