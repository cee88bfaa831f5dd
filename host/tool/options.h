// The words after a command's name split into options and operands, for
// commands whose options are `--flag` or `--name VALUE` (also `--name=VALUE`).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tool {

struct OptionSpec {
  const char* name;  // "--watch"
  bool takesValue;
};

class Options {
 public:
  // False with `error` set for an unknown option or a missing value. A word
  // "--" ends the options. `--help` is always known.
  bool Parse(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs, std::string* error);

  bool Has(const std::string& name) const { return flags_.count(name) || values_.count(name); }
  std::optional<std::string> Value(const std::string& name) const;
  const std::vector<std::string>& operands() const { return operands_; }

 private:
  std::set<std::string> flags_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> operands_;
};

// Parses a whole decimal or 0x-prefixed number; false for anything else.
bool ParseNumber(const std::string& text, unsigned long* value);

}  // namespace tool
