// TPM 1.2 commands from one client over loopback TCP: `tcg-sim serve`, where
// each is a PassThroughToTPM call on the simulated board, beside swtpm's own
// TCP server with the same libtpms, both started as processes of their own in
// the same run. Beside them the SMI path alone: PassThroughToTPM with a
// trivial TPM behind the TIS (one fixed answer, no work), the cost the driver
// and the simulated board add to every command, and the same call with libtpms.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/smi_board.h"
#include "bench/table.h"
#include "tests/support/bytes.h"

namespace bench {
namespace {

const std::vector<uint8_t> kPcrRead = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x15, 0, 0, 0, 0};
const std::vector<uint8_t> kGetRandom128 = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x46, 0, 0, 0, 128};

uint32_t Be32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Connects to 127.0.0.1:port, trying for up to 10 s while the server starts.
int Connect(uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// A server process of its own, stopped with SIGTERM when done.
class Server {
 public:
  explicit Server(std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char *> args;
      for (std::string &arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      freopen("/dev/null", "w", stdout);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// One command, its whole response back; false when the server hung up or answered an error.
bool RoundTrip(int fd, const std::vector<uint8_t> &command, std::vector<uint8_t> &response) {
  if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) return false;
  response.resize(10);
  size_t got = 0;
  size_t want = 10;
  while (got < want) {
    const ssize_t n = recv(fd, response.data() + got, want - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    if (got == 10) {
      want = static_cast<size_t>(Be32(response, 2));
      if (want < 10 || want > 4096) return false;
      response.resize(want);
    }
  }
  return Be32(response, 6) == 0;
}

enum Target { kServe, kSwtpm };

void BM_TcpRoundTrip(benchmark::State &state) {
  const auto target = static_cast<Target>(state.range(0));
  const std::vector<uint8_t> &command = state.range(1) == 0 ? kPcrRead : kGetRandom128;
  const uint16_t port = FreePort();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("serve-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv;
  if (target == kServe) {
    argv = {TCG_SIM_BINARY, "serve", "--quiet", "--port", std::to_string(port)};
  } else {
    argv = {"swtpm", "socket", "--tpmstate", "dir=" + dir.string(), "--server",
            "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1", "--ctrl",
            "type=tcp,port=" + std::to_string(FreePort()) + ",bindaddr=127.0.0.1", "--flags",
            "not-need-init,startup-clear"};
  }
  {
    Server server(argv);
    const int fd = Connect(port);
    std::vector<uint8_t> response;
    if (fd < 0 || !RoundTrip(fd, command, response)) {
      state.SkipWithError(target == kServe ? "tcg-sim serve did not answer" : "swtpm did not answer (is it installed?)");
    } else {
      for (auto _ : state) {
        if (!RoundTrip(fd, command, response)) {
          state.SkipWithError("a round trip failed");
          break;
        }
      }
    }
    if (fd >= 0) close(fd);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TcpRoundTrip)->ArgNames({"server", "command"})->ArgsProduct({{kServe, kSwtpm}, {0, 1}})->UseRealTime();

// Answers every command at once with TPM_GetCapability's permanent flags of
// an enabled, active TPM: discovery accepts it, and a pass-through costs the
// engine nothing.
class TrivialEngine : public sim::TpmEngine {
 public:
  std::optional<sim::TpmBytes> Execute(const sim::TpmBytes &) override {
    return sim::TpmBytes{0x00, 0xC4, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x16, 0x00, 0x1F, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  }
  void PowerCycle() override {}
};

std::unique_ptr<sim::TpmEngine> MakeTrivialEngine() { return std::make_unique<TrivialEngine>(); }

// PassThroughToTPM of TPM_PCRRead, the blocks where a pre-OS caller keeps them.
void BM_PassThroughPcrRead(benchmark::State &state) {
  BoardSetup setup;
  if (state.range(0) == 0) setup.engine = MakeTrivialEngine;
  SmiBoard board(setup);
  std::vector<uint8_t> input;
  test::PutLe16(input, static_cast<uint16_t>(8 + kPcrRead.size()));  // IPBLength
  test::PutLe16(input, 0);
  test::PutLe16(input, 4 + 64);  // OPBLength: room for the response
  test::PutLe16(input, 0);
  input.insert(input.end(), kPcrRead.begin(), kPcrRead.end());
  board.Write(kInputBlock, input);
  sim::LegacyRegisters in;
  in.edi = static_cast<uint32_t>(kInputBlock);
  in.esi = static_cast<uint32_t>(kOutputBlock);
  if (board.Call(kPassThroughToTpm, in).eax != kTcgOk) {
    state.SkipWithError("PassThroughToTPM refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(board.Call(kPassThroughToTpm, in));
}
BENCHMARK(BM_PassThroughPcrRead)->ArgName("libtpms")->Arg(0)->Arg(1);

std::string Tcp(int server, int command) {
  return "BM_TcpRoundTrip/server:" + std::to_string(server) + "/command:" + std::to_string(command) + "/real_time";
}

const bool kServeRows = AddRows({
    {6, "TPM_PCRRead through tcg-sim serve, one client", PerSecond(TimeOf(Tcp(kServe, 0))), "/s",
     "swtpm's TCP server", PerSecond(TimeOf(Tcp(kSwtpm, 0)))},
    {6, "TPM_GetRandom of 128 bytes through tcg-sim serve", PerSecond(TimeOf(Tcp(kServe, 1))), "/s",
     "swtpm's TCP server", PerSecond(TimeOf(Tcp(kSwtpm, 1)))},
    {6, "  PassThroughToTPM, trivial TPM: the driver's share",
     TimeOf("BM_PassThroughPcrRead/libtpms:0"), "us", "serve round trip, TPM_PCRRead", TimeOf(Tcp(kServe, 0))},
    {6, "  PassThroughToTPM of TPM_PCRRead, libtpms", TimeOf("BM_PassThroughPcrRead/libtpms:1"), "us",
     "serve round trip, TPM_PCRRead", TimeOf(Tcp(kServe, 0))},
});

}  // namespace
}  // namespace bench
