/*
 * Turns bytes and numbers into text for people and back again, and moves whole files in and out of
 * memory. The formatting side prints into small local buffers and returns strings by value;
 * HexDump builds its rows on Address. The parsing side works digit by digit through HexDigit.
 * Unparsable text and refused files end in an InputError that opens with the caller's label or the
 * path. No state is kept between calls.
 */
#include "tools/format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace tcgsim {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Hex(const std::vector<uint8_t> &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

std::string Hex8(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", value);
  return text;
}

// Eight digits are a minimum, not a limit: 0x1234 prints as 0x00001234, and a value past 32 bits
// widens to at most 16 digits, which the buffer still holds.
std::string Address(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

std::vector<std::string> HexDump(const std::vector<uint8_t> &bytes, uint64_t address) {
  std::vector<std::string> lines;
  for (size_t row = 0; row < bytes.size(); row += 16) {
    std::string line = Address(address + row) + "  ";
    std::string chars;
    for (size_t i = row; i < row + 16; ++i) {
      // Two digits, a space and the NUL. Past the last byte the cell stays blank, so the character
      // column lines up: 20 bytes give a full row and one with 4 cells filled and 12 blank.
      char cell[4] = "   ";
      if (i < bytes.size()) {
        std::snprintf(cell, sizeof(cell), "%02x ", bytes[i]);
        chars += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
      }
      line += cell;
      if (i == row + 7) line += ' ';
    }
    lines.push_back(line + " |" + chars + "|");
  }
  return lines;
}

bool IsText(const std::vector<uint8_t> &bytes) {
  size_t length = bytes.size();
  // One trailing NUL counts as a terminator. A NUL elsewhere makes the data not text, and so does
  // a lone NUL, which leaves nothing.
  if (length > 0 && bytes[length - 1] == 0) --length;
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = bytes[i];
    if ((c < 0x20 || c >= 0x7F) && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

bool IsUtf16Text(const std::vector<uint8_t> &bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
  std::vector<uint8_t> narrow;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    if (bytes[i + 1] != 0) return false;
    narrow.push_back(bytes[i]);
  }
  return IsText(narrow);
}

// Keeps the low byte of each unit, so the result is faithful only for data IsUtf16Text accepts; an
// odd last byte is dropped.
std::string Utf16Text(const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> narrow;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) narrow.push_back(bytes[i]);
  return Text(narrow);
}

std::string Text(const std::vector<uint8_t> &bytes) {
  size_t length = bytes.size();
  if (length > 0 && bytes[length - 1] == 0) --length;
  return std::string(bytes.begin(), bytes.begin() + static_cast<long>(length));
}

uint64_t ParseNumber(const std::string &text, const std::string &what, uint64_t max) {
  // A bare "0x" is not taken as a prefix; it is read as decimal and fails on the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t start = hex ? 2 : 0;
  if (text.size() == start) throw InputError(what + ": \"" + text + "\" is not a number");
  uint64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const int digit = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) throw InputError(what + ": \"" + text + "\" is not a number");
    const uint64_t base = hex ? 16 : 10;
    // Tested before multiplying, since unsigned arithmetic would wrap silently. The division makes
    // the test exact: 18446744073709551615 passes and 18446744073709551616 is refused.
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) throw InputError(what + ": " + text + " is too large");
    value = value * base + static_cast<uint64_t>(digit);
  }
  if (value > max) {
    char limit[24];
    std::snprintf(limit, sizeof(limit), "0x%llX", static_cast<unsigned long long>(max));
    throw InputError(what + ": " + text + " is larger than " + limit);
  }
  return value;
}

std::vector<uint8_t> ParseHex(const std::string &text, const std::string &what) {
  std::string digits;
  size_t start = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    // Separators go before the digits are paired, so "1 2:AB" gives the bytes 12 AB.
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
    if (HexDigit(c) < 0) throw InputError(what + ": '" + std::string(1, c) + "' is not a hex digit");
    digits += c;
  }
  if (digits.size() % 2 != 0) throw InputError(what + ": odd number of hex digits");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(HexDigit(digits[i]) << 4 | HexDigit(digits[i + 1])));
  return bytes;
}

std::vector<uint8_t> ReadFile(const std::string &path, uint64_t limit, const std::string &room) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw InputError(path + ": " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw InputError(path + ": is a directory, not a file");
  if (static_cast<uint64_t>(info.st_size) > limit)
    throw InputError(path + ": " + std::to_string(info.st_size) + " bytes do not fit in " + room + " (" +
                     std::to_string(limit) + " bytes)");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot be read");
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The count comes from stat, so a file that has shrunk since then gives a short read, which sets
  // the fail bit and ends here.
  if (!in) throw InputError(path + ": cannot be read");
  return bytes;
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw InputError(path + ": cannot be written: " + std::strerror(errno));
}

}  // namespace tcgsim
