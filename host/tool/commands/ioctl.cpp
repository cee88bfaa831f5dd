// `ioctl`: one raw device control request, its answer as hex.
#include <cctype>
#include <cstdio>

#include "host/tool/command.h"
#include "host/tool/device.h"
#include "host/tool/options.h"
#include "host/tool/output.h"

namespace {

// Sends one control request to a named device and dumps the answer in hex. ParseHex drops
// separators, pairs the remaining digits and appends to its output, so Run can feed it one operand
// after another and get a single input buffer. It returns false for an odd digit count or a
// non-hex character, possibly after appending some bytes, and Run then gives up before connecting.
bool ParseHex(const std::string& text, std::vector<UCHAR>* out) {
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != ':' && c != ',') digits += c;
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
        !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
      return false;
    out->push_back(static_cast<UCHAR>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

int Run(const tool::Arguments& args) {
  const tool::Command& self = *tool::FindCommand("ioctl");
  tool::Options options;
  std::string error;
  if (!options.Parse(args, {{"--out", true}, {"--timeout", true}}, &error)) return tool::UsageError(self, error);
  const auto& operands = options.operands();
  if (operands.size() < 2) return tool::UsageError(self, "needs DEVICE and CODE");
  // Both sizes are overwritten only when their option is present.
  unsigned long code = 0, outSize = 4096, timeoutMs = 10000;
  if (!tool::ParseNumber(operands[1], &code)) return tool::UsageError(self, "bad control code " + operands[1]);
  if (auto v = options.Value("--out"); v && !tool::ParseNumber(*v, &outSize))
    return tool::UsageError(self, "bad --out " + *v);
  if (auto v = options.Value("--timeout"); v && !tool::ParseNumber(*v, &timeoutMs))
    return tool::UsageError(self, "bad --timeout " + *v);
  std::vector<UCHAR> input;
  // Digits are paired within one operand, never across two: "01:ff" gives two bytes, while "0" "1"
  // fails, each having an odd count. A "0x" prefix fails too, because x is not a hex digit.
  for (size_t i = 2; i < operands.size(); ++i)
    if (!ParseHex(operands[i], &input)) return tool::UsageError(self, "bad hex input " + operands[i]);

  // The connection comes before Open and after the last command line check.
  if (!tool::ConnectToHost()) return tool::kExitFailed;
  tool::Device device;
  if (!device.Open(operands[0])) return tool::OpenFailure(operands[0], GetLastError(), platform::io::user::LastOpenRefusal());
  std::vector<UCHAR> out(outSize);
  bool ok = device.Control(static_cast<DWORD>(code), input, &out, static_cast<DWORD>(timeoutMs));
  DWORD failure = ok ? ERROR_SUCCESS : GetLastError();
  // ERROR_MORE_DATA is let through so that the part of the answer that fitted is still printed;
  // the exit status remains a failure.
  if (!ok && failure != ERROR_MORE_DATA) return tool::Fail("control code " + operands[1], failure);
  // A row ends after each 16th byte. With 20 bytes the second row stops at 4 and needs the newline
  // below; with 32 or none it is not needed.
  for (size_t i = 0; i < out.size(); ++i) std::printf("%02x%s", out[i], (i + 1) % 16 == 0 ? "\n" : " ");
  if (out.size() % 16) std::printf("\n");
  std::printf("%zu byte(s)%s\n", out.size(), ok ? "" : " (output buffer too small)");
  return ok ? tool::kExitOk : tool::kExitFailed;
}

const tool::Registration kIoctl{{
    .name = "ioctl",
    .synopsis = "ioctl DEVICE CODE [HEXINPUT...] [--out N] [--timeout MS]",
    .summary = "one raw device control request; prints the answer as hex",
    .help = "CODE is decimal or 0x-hex. HEXINPUT is the input buffer as hex bytes (spaces, ':' and ','\n"
            "may separate them). --out N sizes the output buffer (default 4096); --timeout MS cancels\n"
            "the request after MS milliseconds (default 10000).\n",
    .run = Run,
}};

}  // namespace
