#include "tools/common/format.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string Utf16Text(const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> narrow;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) narrow.push_back(bytes[i]);
  return Text(narrow);
}

std::string Utf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::string Text(const std::vector<uint8_t> &bytes) {
  size_t length = bytes.size();
  if (length > 0 && bytes[length - 1] == 0) --length;
  return std::string(bytes.begin(), bytes.begin() + static_cast<long>(length));
}

namespace {

std::string RangeBound(uint64_t value, uint64_t max) {
  if (max <= 0xFFFF) return std::to_string(value);
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

std::string RangeText(uint64_t min, uint64_t max) {
  return "out of range (" + RangeBound(min, max) + " to " + RangeBound(max, max) + ")";
}

void FailRange(const std::string &what, const std::string &value, uint64_t min, uint64_t max) {
  throw InputError((what.empty() ? "" : what + ": ") + value + " is " + RangeText(min, max));
}

uint64_t ParseNumber(const std::string &text, const std::string &what, uint64_t max, uint64_t min) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t start = hex ? 2 : 0;
  const std::string prefix = what.empty() ? "" : what + ": ";
  if (text.size() == start) throw InputError(prefix + "\"" + text + "\" is not a number");
  uint64_t value = 0;
  bool overflow = false;
  for (size_t i = start; i < text.size(); ++i) {
    const int digit = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) throw InputError(prefix + "\"" + text + "\" is not a number");
    const uint64_t base = hex ? 16 : 10;
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) overflow = true;
    value = value * base + static_cast<uint64_t>(digit);
  }
  if (overflow || value > max || value < min) FailRange(what, text, min, max);
  return value;
}

std::vector<uint8_t> ParseHex(const std::string &text, const std::string &what) {
  std::string digits;
  size_t start = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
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

namespace {

[[noreturn]] void FailFile(const std::string &path, const std::string &what) {
  throw InputError(path + ": " + what + ": " + std::strerror(errno));
}

// Where "-" writes: standard output, or what it was before SendReportToStandardError.
int standard_output = STDOUT_FILENO;

// Every byte, or an error: short writes are continued, EINTR retried.
bool WriteAll(int fd, const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> ReadFile(const std::string &path, uint64_t limit, const std::string &room) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? "standard input" : path;
  const int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) FailFile(name, "cannot be opened");
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    if (!standard_input) close(fd);
    throw InputError(name + ": is a directory, not a file");
  }
  // The size a file reports is not trusted: pipes report 0, /proc files 0 or 4096.
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      if (!standard_input) close(fd);
      errno = error;
      FailFile(name, "cannot be read");
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > limit) {
      if (!standard_input) close(fd);
      const std::string size = S_ISREG(info.st_mode) ? std::to_string(info.st_size) : "more than " + std::to_string(limit);
      throw InputError(name + ": " + size + " bytes do not fit in " + room + " (" + std::to_string(limit) + " bytes)");
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (!standard_input) close(fd);
  return bytes;
}

void SendReportToStandardError() {
  std::fflush(stdout);
  standard_output = dup(STDOUT_FILENO);
  if (standard_output < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) FailFile("standard output", "cannot be kept");
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  if (path == "-") {
    if (!WriteAll(standard_output, bytes)) FailFile("standard output", "cannot be written");
    return;
  }
  std::string target = path;
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    // Replace what the link names, not the link.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }
  if (stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) throw InputError(path + ": is a directory, not a file");
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) FailFile(path, "cannot be written");
    const bool written = WriteAll(fd, bytes);
    const int error = errno;
    if (close(fd) != 0 || !written) {
      if (!written) errno = error;
      FailFile(path, "cannot be written");
    }
    return;
  }
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = folder + "/." + base + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) FailFile(path, "cannot be written (no temporary file in " + folder + ")");
  const mode_t mask = umask(0);
  umask(mask);
  // A new file as open(2) would make it; one replaced keeps its mode.
  const mode_t mode = stat(target.c_str(), &info) == 0 ? info.st_mode & 07777 : 0666 & ~mask;
  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    errno = error;
    FailFile(path, "cannot be written");
  }
}

}  // namespace tcgsim
