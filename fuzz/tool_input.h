// What the harnesses of tcg-sim's own inputs share: the input handed to the
// tool as a file (the tool reads its boards, scenarios and logs by name),
// standard output into a null sink, and the line between an answer and a
// finding. The tool's bad-input exceptions are answers: main() prints them as
// one line and exits 1 or 2. Any other exception escaping, an abort, a crash
// or a sanitizer report is a finding.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "tools/common/format.h"

namespace fuzz {

// What the tool prints goes nowhere; libFuzzer and the sanitizers report on
// standard error.
inline void NullStandardOutput() {
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    std::perror("/dev/null");
    std::abort();
  }
  close(null);
}

// One file in memory for the process's life: each input is written over the
// last, and the tool opens it by name, as it opens the files it is given.
// From the first input on, what the tool prints goes nowhere.
class InputFile {
 public:
  explicit InputFile(const char *name) : fd_(memfd_create(name, 0)) {
    NullStandardOutput();
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string &Hold(const uint8_t *data, size_t size) {
    if (ftruncate(fd_, 0) != 0 || (size != 0 && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))) {
      std::perror("writing the input file");
      std::abort();
    }
    return path_;
  }
  const std::string &Hold(const std::string &text) {
    return Hold(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  }

 private:
  int fd_;
  std::string path_;
};

[[noreturn]] inline void Finding(const std::string &what) {
  std::fprintf(stderr, "tool harness finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Runs the tool on one input: none when it took the input, else the one line
// it refused the input with.
template <typename Action>
std::optional<std::string> Refusal(Action &&action) {
  try {
    action();
    return std::nullopt;
  } catch (const tcgsim::InputError &e) {
    return e.what();
  } catch (const tcgsim::CheckError &e) {
    return e.what();
  } catch (const std::exception &e) {
    Finding(std::string("an exception that is not a bad-input error escaped: ") + e.what());
  } catch (...) {
    Finding("an exception of no standard type escaped");
  }
}

}  // namespace fuzz
