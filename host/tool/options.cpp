// Option parsing shared by the commands.
#include "host/tool/options.h"

#include <cerrno>
#include <cstdlib>

namespace tool {

// Sorts a command's words into flags, values and operands in one pass, checked against the options
// the command passes in. It stops at the first word it cannot accept, with the reason in `error`,
// and what was stored before that word stays. A value option given twice keeps the last value.
bool Options::Parse(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs, std::string* error) {
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // "-" and "-x" count as operands too, since only words that begin with two dashes are options.
    if (optionsEnded || word.size() < 2 || word.rfind("--", 0) != 0) {
      operands_.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = word, value;
    bool inlineValue = false;
    if (size_t eq = word.find('='); eq != std::string::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
      inlineValue = true;
    }
    if (name == "--help") {
      flags_.insert(name);
      continue;
    }
    const OptionSpec* known = nullptr;
    for (const OptionSpec& s : specs)
      if (name == s.name) known = &s;
    if (!known) {
      *error = "unknown option " + name;
      return false;
    }
    if (!known->takesValue) {
      if (inlineValue) {
        *error = name + " takes no value";
        return false;
      }
      flags_.insert(name);
    } else if (inlineValue) {
      values_[name] = value;
    } else if (i + 1 < words.size()) {
      // The next word is taken whatever it looks like: "--filter --data" looks for the text
      // "--data" and sets no flag.
      values_[name] = words[++i];
    } else {
      *error = name + " needs a value";
      return false;
    }
  }
  return true;
}

std::optional<std::string> Options::Value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool ParseNumber(const std::string& text, unsigned long* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an older error would make
  // a good number fail.
  errno = 0;
  *value = std::strtoul(text.c_str(), &end, 0);
  return *end == '\0' && errno == 0;
}

}  // namespace tool
