// Small formatting and parsing helpers shared by every command: hex strings,
// hex dumps, numbers given on the command line or in a scenario, and the one
// error type every bad input turns into.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tcgsim {

// A bad input: a missing file, a bad number, a malformed scenario. main()
// prints the message as one line on stderr and exits with kExitBadInput.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A check that failed and is best told as one line, such as an empty log:
// main() prints it like an InputError and exits with kExitFailed.
class CheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // a check failed: PCR mismatch, expectation, failed call
inline constexpr int kExitBadInput = 2;  // the input could not be used

std::string Hex(const std::vector<uint8_t> &bytes);
template <size_t N>
std::string Hex(const uint8_t (&bytes)[N]) {
  return Hex(std::vector<uint8_t>(bytes, bytes + N));
}
std::string Hex32(uint32_t value);    // "0x0000ABCD"
std::string Hex8(uint8_t value);      // "0xA2"
std::string Address(uint64_t value);  // "0x11100000"

// Lines of 16 bytes: address, hex, and the printable characters.
std::vector<std::string> HexDump(const std::vector<uint8_t> &bytes, uint64_t address);

// Printable ASCII (tabs and line ends allowed), optionally NUL-terminated.
bool IsText(const std::vector<uint8_t> &bytes);
// UTF-16LE text of ASCII characters, as firmware logs version strings, optionally NUL-terminated.
bool IsUtf16Text(const std::vector<uint8_t> &bytes);
std::string Utf16Text(const std::vector<uint8_t> &bytes);
// The text of IsText bytes without the terminating NUL.
std::string Text(const std::vector<uint8_t> &bytes);
// A UEFI variable's name as text: ASCII as it stands, anything else as '?'.
std::string Utf8(const std::u16string &text);

// A number in decimal or 0x-hex from `min` to `max`; `what` names it in the error.
uint64_t ParseNumber(const std::string &text, const std::string &what, uint64_t max = UINT64_MAX, uint64_t min = 0);
// The one wording of a value out of range: "--pcr: 24 is out of range (0 to 23)";
// RangeText gives its end, "out of range (0 to 23)". An empty `what` leaves out "what: ".
std::string RangeText(uint64_t min, uint64_t max);
[[noreturn]] void FailRange(const std::string &what, const std::string &value, uint64_t min, uint64_t max);
// Hex digits, with optional spaces or colons between bytes and an optional 0x.
std::vector<uint8_t> ParseHex(const std::string &text, const std::string &what);

// The whole input, read to its end (pipes, /proc files and "-" for standard
// input too), at most `limit` bytes, which is the room in `room` ("the caller's memory").
std::vector<uint8_t> ReadFile(const std::string &path, uint64_t limit, const std::string &room = "the program");
// Written completely or not at all: a temporary file in the target's folder,
// flushed and closed with every status checked, then renamed into place. A
// device or a pipe (/dev/stdout) is written in place, every write checked.
// A file it replaces keeps its mode; "-" is standard output.
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);
// For a command whose data goes to standard output ("-"): what it prints for
// people goes to standard error from here on, and "-" still names the output.
void SendReportToStandardError();

}  // namespace tcgsim
