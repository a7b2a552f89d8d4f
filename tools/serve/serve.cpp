/*
 * Offers the simulated TPM to one TCP client at a time and accounts for everything that passed
 * through. RunServe boots the board, measures the requested files, opens the loopback port and
 * hands control to Server, whose loop frames each command by its paramSize, executes it through
 * DriverTpm and sends the response back. Stop signals are held back except while the code waits
 * for input, so the wait and read helpers all take the StopSignals object and report a stop as an
 * ordinary result. Counts gather in Tally, and the board's own counters are sampled before and
 * after the loop, so the summary can check one against the other and set the exit code.
 */
#include "tools/serve/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "sim/smm_core.h"
#include "tools/calls/decode.h"
#include "tools/calls/legacy_calls.h"
#include "tools/cli/report.h"
#include "tools/common/format.h"
#include "tools/serve/driver_tpm.h"

namespace tcgsim {

namespace {

// Tag (2 bytes), paramSize (4) and ordinal (4). It is also the smallest paramSize a command can
// carry, since paramSize counts the header itself.
constexpr size_t kTpmHeaderSize = 10;
constexpr int kSignals[] = {SIGINT, SIGTERM};

// A handler may only write an object of this type portably. Zero means no stop was asked for;
// otherwise it holds the signal's number, which why() turns into words.
volatile sig_atomic_t stop_signal = 0;
void OnStopSignal(int signal) { stop_signal = signal; }

// A file descriptor closed when it goes out of scope.
class Socket {
 public:
  // A negative descriptor means the object owns nothing. The constructor takes whatever socket()
  // or accept4() returned, so callers must test fd() before using it.
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  // The source is emptied, or its destructor would close the descriptor the new owner is still
  // using.
  Socket(Socket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  int fd() const { return fd_; }
  // May be called more than once. Callers close early and the destructor runs afterwards; without
  // the reset to -1 it could close an unrelated descriptor that had been given the same number
  // meanwhile.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// SIGINT and SIGTERM are blocked except inside ppoll, so a stop request is
// seen between commands and never interrupts one half done; the parent's
// death (the shell or test that started serve) sends SIGTERM.
class StopSignals {
 public:
  StopSignals() {
    // A signal left over from an earlier instance must not stop this one before it starts.
    stop_signal = 0;
    sigset_t stops;
    sigemptyset(&stops);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) {
      sigaddset(&stops, signal);
      // The old handlers are kept for the destructor, SIGINT's in slot 0 and SIGTERM's in slot 1.
      sigaction(signal, &action, &previous_[signal == SIGINT ? 0 : 1]);
    }
    sigprocmask(SIG_BLOCK, &stops, &outside_);
    // The mask for ppoll is the caller's own mask with both stop signals let through. ppoll swaps
    // it in atomically, so a signal that arrives after stopped() was tested but before the sleep
    // begins still wakes the wait instead of being missed.
    waiting_ = outside_;
    for (int signal : kSignals) sigdelset(&waiting_, signal);
    // Recorded before the death signal is requested, so that a change of parent in between shows
    // up in the comparison below.
    parent_ = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have gone before the request took hold.
    if (getppid() != parent_) stop_signal = SIGTERM;
  }
  // The order matters. The death signal is switched off first, then the mask is restored, which
  // lets a pending SIGINT or SIGTERM be delivered while OnStopSignal is still installed. Were the
  // old handlers put back first, that signal could take its default action and end the process
  // before the summary is printed.
  ~StopSignals() {
    prctl(PR_SET_PDEATHSIG, 0);
    sigprocmask(SIG_SETMASK, &outside_, nullptr);
    for (int signal : kSignals) sigaction(signal, &previous_[signal == SIGINT ? 0 : 1], nullptr);
  }
  // The mask to hand to ppoll, not the one in force while commands run.
  const sigset_t *waiting() const { return &waiting_; }
  bool stopped() const { return stop_signal != 0; }
  // The parent is checked first because its death also arrives as SIGTERM, which the signal number
  // alone cannot tell from a SIGTERM somebody sent. Meaningful only once stopped() is true.
  std::string why() const {
    if (getppid() != parent_) return "its parent went away";
    return stop_signal == SIGINT ? "SIGINT" : "SIGTERM";
  }

 private:
  sigset_t outside_{}, waiting_{};
  struct sigaction previous_[2] {};
  pid_t parent_ = 0;
};

enum class Wait { Ready, Stopped };

// Waits for fd to become readable or for a stop signal.
Wait WaitReadable(int fd, const StopSignals &signals) {
  // There is no timeout: an idle client or an idle port keeps the wait going until data or a
  // signal arrives.
  while (!signals.stopped()) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ppoll(&entry, 1, nullptr, signals.waiting());
    // A hang-up or socket error also counts as ready, although only POLLIN was asked for. The recv
    // or accept4 that follows finds out which it was.
    if (ready > 0) return Wait::Ready;
    // EINTR goes back to the loop condition: after a stop signal the loop ends with Stopped, after
    // some other signal the wait resumes.
    if (ready < 0 && errno != EINTR) throw InputError(std::string("serve: poll: ") + std::strerror(errno));
  }
  return Wait::Stopped;
}

enum class Read { Complete, Closed, Stopped };

// Reads exactly `length` bytes; Closed when the client hangs up first.
Read ReadExactly(int fd, uint8_t *bytes, size_t length, const StopSignals &signals) {
  size_t got = 0;
  // TCP keeps no message boundaries, so a 10-byte header may arrive as 4 bytes and then 6; got
  // carries the position across the rounds. A length of 0 is Complete at once, without waiting,
  // which a command made of a header alone relies on.
  while (got < length) {
    // Each recv is preceded by a wait, because recv itself runs with the stop signals blocked and
    // could not be woken by them.
    if (WaitReadable(fd, signals) == Wait::Stopped) return Read::Stopped;
    const ssize_t n = recv(fd, bytes + got, length - got, 0);
    if (n == 0) return Read::Closed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Read::Closed;  // a reset connection is a client gone
    }
    got += static_cast<size_t>(n);
  }
  return Read::Complete;
}

// Returns false when the connection is gone. MSG_NOSIGNAL turns a write to a closed connection
// into an error here; otherwise SIGPIPE would by default end the whole server because one client
// left.
bool SendAll(int fd, const std::vector<uint8_t> &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the buffer, so the rest is offered again from the new position.
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads a big-endian number, the byte order of TPM 1.2 structures: 00 00 00 0E gives 14. The casts
// come before the shifts because a byte promotes to signed int, where 0x80 or more shifted by 24
// would not fit.
uint32_t Be32(const uint8_t *b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// Opens the listening socket and stores the port really in use in *bound. Failure at any required
// step throws InputError, and the Socket closes the descriptor on the way out.
Socket Listen(uint16_t port, uint16_t *bound) {
  Socket server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.fd() < 0) throw InputError(std::string("serve: socket: ") + std::strerror(errno));
  // A port left in TIME_WAIT by the last run can be taken again at once.
  const int on = 1;
  setsockopt(server.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Only programs on the same machine can connect; the protocol carried here has no login of its
  // own.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(server.fd(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(server.fd(), 8) != 0)
    throw InputError("--port " + std::to_string(port) + ": cannot listen on 127.0.0.1:" + std::to_string(port) + " (" +
                     std::strerror(errno) + ")");
  // With port 0 the kernel picks a free port at bind time, so the number has to be read back
  // before it can be announced.
  socklen_t length = sizeof(address);
  getsockname(server.fd(), reinterpret_cast<sockaddr *>(&address), &length);
  *bound = ntohs(address.sin_port);
  return server;
}

// What the run did, for the summary.
struct Tally {
  // Counts accepted connections, including those that send no command.
  uint64_t clients = 0;
  uint64_t commands = 0;     // received whole
  uint64_t answered = 0;     // EAX 0: the response from the output block
  uint64_t not_passed = 0;   // no command an input block can carry: answered by serve itself
  uint64_t damaged = 0;      // output blocks whose bytes disagree with their response's paramSize
  // Whole commands received and whole responses sent. The error replies to not_passed commands are
  // in neither figure.
  uint64_t bytes_in = 0, bytes_out = 0;
  // Ordered by EAX, so the summary lists refusals in the same order whatever order they happened
  // in.
  std::map<uint32_t, uint64_t> refused;  // by EAX
};

// Holds references only: the board, the TPM and both option structs must outlive it. Clients are
// handled strictly in turn, so one input and one output block are enough, and a second client
// waits in the listen queue until the first is done.
class Server {
 public:
  Server(Board &board, DriverTpm &tpm, const ServeOptions &options, const OutputOptions &output)
      : board_(board), tpm_(tpm), options_(options), output_(output) {}

  // Serves clients until a stop signal, or the first client's disconnect with --once.
  std::string Run(int server, const StopSignals &signals) {
    while (WaitReadable(server, signals) == Wait::Ready) {
      Socket client(accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
      // A client can vanish between the wait and the accept; that costs nothing but another round
      // of waiting.
      if (client.fd() < 0) continue;
      const int on = 1;
      // Each exchange is one small response that the client waits for, so it should leave at once
      // instead of being held back to be merged with later data.
      setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      ++tally.clients;
      Serve(client.fd(), signals);
      client.Close();
      // The permanent state is on disk whenever no client is connected.
      board_.SaveTpmState();
      // When a stop signal ended the session, the loop condition is left to notice it, so the
      // summary names the signal rather than --once.
      if (options_.once && !signals.stopped()) return "the client disconnected (--once)";
    }
    return signals.why();
  }

  // Public because RunServe reads it for the summary once Run has returned.
  Tally tally;

 private:
  // One client's session: header, size check, remaining bytes, driver call, response, and again.
  // It returns when the client leaves, a stop is requested or the stream can no longer be
  // followed; Run then closes the socket.
  void Serve(int fd, const StopSignals &signals) {
    std::vector<uint8_t> command(kTpmHeaderSize);
    for (;;) {
      // Brings the buffer back to header size, since the previous round left it at the full length
      // of its command.
      command.resize(kTpmHeaderSize);
      if (ReadExactly(fd, command.data(), kTpmHeaderSize, signals) != Read::Complete) return;
      // paramSize follows the 2-byte tag and covers the whole command. A value of 14, for
      // instance, means 4 more bytes after the 10 already read.
      const uint32_t size = Be32(command.data() + 2);
      // Checked before the buffer grows, so a client's number can neither make the subtraction
      // below wrap around nor demand a huge allocation.
      if (size < kTpmHeaderSize || size > kPassThroughCommandMax) {
        // The stream cannot be followed past a size like this: answer and hang up.
        const uint32_t code = size < kTpmHeaderSize ? kTpmBadParamSize : kTpmSize;
        ++tally.not_passed;
        const std::string why = size < kTpmHeaderSize ? " is below the header's 10 bytes"
                                                      : " does not fit an input block (IPBLength is 16 bits)";
        Line(json{{"record", "not_passed"},
                  {"param_size", size},
                  {"tpm_return_code", TpmCodeJson(code)},
                  {"reason", "a paramSize of " + std::to_string(size) + why + "; answered " + TpmReturnCodeName(code) +
                                 " without a call, and the connection closed"}},
             true);
        SendAll(fd, TpmErrorResponse(code));
        return;
      }
      command.resize(size);
      if (ReadExactly(fd, command.data() + kTpmHeaderSize, size - kTpmHeaderSize, signals) != Read::Complete) return;
      // Counted only when complete. A command cut off by a hang-up or a stop is dropped without
      // reaching the driver, which keeps this count equal to the number of calls.
      ++tally.commands;
      tally.bytes_in += size;
      const PassedCommand passed = tpm_.Execute(command);
      // A refusal is still answered: Execute has already put the error response into
      // passed.response, so both cases share the sending code below.
      if (passed.eax == 0) ++tally.answered;
      else ++tally.refused[passed.eax];
      if (!passed.damage.empty()) ++tally.damaged;
      // Logged before the response is sent, so the line exists even if the client has gone by
      // then.
      Report(passed);
      if (!SendAll(fd, passed.response)) return;
      tally.bytes_out += passed.response.size();
      if (signals.stopped()) return;
    }
  }

  static json TpmCodeJson(uint32_t code) { return {{"value", Hex32(code)}, {"name", TpmReturnCodeName(code)}}; }

  // Builds the record once for both output forms. The index is the running command count, already
  // raised for this command, so the first one is 1 and numbering continues across clients.
  void Report(const PassedCommand &passed) {
    json line = {{"record", "command"},
                 {"index", tally.commands},
                 {"ordinal", Hex32(passed.ordinal)},
                 {"ordinal_name", TpmOrdinalName(passed.ordinal)},
                 {"command_size", passed.command_size},
                 {"response_size", passed.response.size()},
                 {"return_code", ReturnCodeJson(passed.eax)},
                 {"tpm_return_code", TpmCodeJson(passed.tpm_return_code)}};
    if (!passed.refusal.empty()) line["refusal"] = passed.refusal;
    if (!passed.damage.empty()) line["damage"] = passed.damage;
    Line(line, !passed.refusal.empty() || !passed.damage.empty());
  }

  // A line of the serve log: always for refusals and damage, for every command with --verbose.
  void Line(json line, bool always) {
    // The verbose switch hides only ordinary commands; whatever is flagged as always is printed
    // regardless.
    if (!always && !options_.verbose) return;
    if (output_.json) {
      // The record's fields are merged into the common document, one object to a line, so a reader
      // can parse the log while it grows.
      json document = Document("serve");
      document.update(line);
      std::printf("%s\n", document.dump().c_str());
    } else if (line["record"] == "not_passed") {
      std::printf("  not passed: %s\n", line["reason"].get<std::string>().c_str());
    } else {
      std::printf("  #%-5llu %-28s %5llu -> %4llu bytes  EAX %s  %s\n",
                  line["index"].get<unsigned long long>(), line["ordinal_name"].get<std::string>().c_str(),
                  line["command_size"].get<unsigned long long>(), line["response_size"].get<unsigned long long>(),
                  line["return_code"]["value"].get<std::string>().c_str(),
                  line["tpm_return_code"]["name"].get<std::string>().c_str());
      if (line.contains("refusal"))
        std::printf("         refused by the driver: %s; answered %s\n", line["refusal"].get<std::string>().c_str(),
                    line["tpm_return_code"]["name"].get<std::string>().c_str());
      if (line.contains("damage"))
        std::printf("         the pass-through changed the response: %s\n", line["damage"].get<std::string>().c_str());
    }
    // Output to a pipe or file is block-buffered, so without the flush a program following the log
    // would see lines late.
    std::fflush(stdout);
  }

  Board &board_;
  DriverTpm &tpm_;
  const ServeOptions &options_;
  const OutputOptions &output_;
};

// Every command was one AH 2 call and one SMI, and the TPM carried out only
// what those calls gave it: one command for each call answered, at most one
// for each refused (a response over 1,024 bytes is refused after the TPM ran).
bool ThroughDriver(const Tally &tally, uint64_t calls, uint64_t smis, uint64_t tpm_commands) {
  // For example, 5 commands with one refused before the TPM ran give 5 calls, 5 SMIs, 4 answered
  // and 4 TPM commands, which holds. A sixth TPM command would mean that something reached the TPM
  // by another way, and the check fails.
  return tally.commands == calls && calls == smis && tpm_commands >= tally.answered && tpm_commands <= calls;
}

// The smis, tpm_commands and fifo_bytes arguments must be increases since serving began, not
// totals since boot, because they are compared with counts that started at zero.
json SummaryJson(const Tally &tally, const DriverTpm &tpm, uint64_t smis, uint64_t tpm_commands, uint64_t fifo_bytes,
                 double seconds, const std::string &stopped) {
  json refusals = json::array();
  uint64_t refused = 0;
  // Tally keeps refusals only by EAX. The total is summed here, and the TPM code each client saw
  // is derived again through TpmCodeForRefusal.
  for (const auto &[eax, count] : tally.refused) {
    const uint32_t code = TpmCodeForRefusal(eax);
    refusals.push_back({{"return_code", ReturnCodeJson(eax)},
                        {"tpm_return_code", {{"value", Hex32(code)}, {"name", TpmReturnCodeName(code)}}},
                        {"count", count}});
    refused += count;
  }
  json summary = Document("serve");
  summary.update({{"record", "summary"},
                  {"stopped", stopped},
                  {"clients", tally.clients},
                  {"commands", tally.commands},
                  {"pass_through_calls", tpm.calls()},
                  {"smis", smis},
                  {"tpm_commands", tpm_commands},
                  {"through_driver", ThroughDriver(tally, tpm.calls(), smis, tpm_commands)},
                  {"answered", tally.answered},
                  {"refused", refused},
                  {"refusals", refusals},
                  {"not_passed", tally.not_passed},
                  {"damaged_responses", tally.damaged},
                  {"bytes_in", tally.bytes_in},
                  {"bytes_out", tally.bytes_out},
                  {"fifo_bytes", fifo_bytes},
                  {"seconds", seconds}});
  return summary;
}

// Reads the finished JSON summary instead of the counters, so the text and JSON forms cannot
// disagree. A key renamed in SummaryJson has to be renamed here too.
void PrintSummary(const json &s) {
  const auto n = [&](const char *key) { return s[key].get<unsigned long long>(); };
  std::printf("\nStopped: %s, after %.2f s\n", s["stopped"].get<std::string>().c_str(), s["seconds"].get<double>());
  std::printf("  clients                                  %llu\n", n("clients"));
  std::printf("  commands served                          %llu\n", n("commands"));
  std::printf("  PassThroughToTPM calls (AH 2)            %llu\n", n("pass_through_calls"));
  std::printf("  SMIs the SMM core dispatched             %llu\n", n("smis"));
  std::printf("  commands the TPM carried out             %llu\n", n("tpm_commands"));
  std::printf("  every command reached the TPM through PassThroughToTPM, and nothing else did: %s\n",
              s["through_driver"].get<bool>() ? "yes" : "no");
  std::printf("  answered from the output block (EAX 0)   %llu\n", n("answered"));
  std::printf("  refused by the driver (EAX not 0)        %llu\n", n("refused"));
  for (const json &r : s["refusals"])
    std::printf("    %llu x EAX %s %s, answered %s\n", r["count"].get<unsigned long long>(),
                r["return_code"]["value"].get<std::string>().c_str(), r["return_code"]["name"].get<std::string>().c_str(),
                r["tpm_return_code"]["name"].get<std::string>().c_str());
  std::printf("  not passed (no command an input block can carry)  %llu\n", n("not_passed"));
  // Shown only when it happened, since it also makes the run fail.
  if (n("damaged_responses") != 0)
    std::printf("  responses whose length disagrees with their paramSize  %llu\n", n("damaged_responses"));
  std::printf("  bytes in %llu, out %llu; bytes the driver wrote to the TIS data FIFO %llu\n", n("bytes_in"),
              n("bytes_out"), n("fifo_bytes"));
}

}  // namespace

// The codes and the port in this text are written out by hand. A change to TpmCodeForRefusal or
// kDefaultServePort has to be repeated here.
const char *ServeHelpFooter() {
  return "Each command a client sends (tag, paramSize, ordinal, parameters) is placed in an input block in the\n"
         "caller's memory and passed with PassThroughToTPM (AH 2, a software SMI); the response in the output\n"
         "block goes back byte for byte. A call the driver refuses is answered with a 10-byte TPM 1.2 error\n"
         "response, and the log says which EAX and why: TPM_SIZE (0x17) for EAX 0x00170001 (a command or\n"
         "response over the interface's 1,024 bytes), TPM_BAD_PARAM_SIZE (0x19) for 0x00190001, TPM_FAIL\n"
         "(0x09) for every other (a TPM time-out 0x00130001, a shut-down interface 0x00210001, ...).\n"
         "Listens on 127.0.0.1 only. Stops cleanly on SIGINT or SIGTERM, when its parent goes away, and with\n"
         "--once when the first client disconnects (tcsd opens a connection per command: stop it with a\n"
         "signal). With --tpm-state DIR the next serve is a reboot of the same machine: the PCRs start again,\n"
         "ownership and NV stay. The summary at the end counts commands served, AH 2 calls, SMIs and the\n"
         "commands the TPM carried out (--json: one object per line, the summary last).\n"
         "Example:\n"
         "  tcg-sim serve --tpm-state st --measure loader.bin kernel.bin --verbose &\n"
         "  tcsd -e -f -c tcsd.conf &        # TCSD_TCP_DEVICE_PORT defaults to 6545\n"
         "  tpm_version\n";
}

// Runs the whole command, from boot to summary. Measurements come first, as on a real boot, so a
// client finds the PCRs already extended when it first connects.
int RunServe(const BoardOptions &board_options, const ServeOptions &options, const OutputOptions &output) {
  Board board(board_options);
  Caller caller(board);
  // All files are read before the first is measured, so an exception while reading leaves no
  // half-measured boot chain. contents[i] belongs to options.measure[i].
  std::vector<std::vector<uint8_t>> contents;
  for (const std::string &file : options.measure)
    contents.push_back(ReadFile(file, caller.room(), std::string("the caller's memory, ") + board.caller_arena().kind));

  json start = Document("serve");
  start["record"] = "listening";
  start["boot"] = BootJson(board);
  start["calls"] = json::array();
  if (!output.json && !output.quiet) PrintBoot(start["boot"]);
  if (!output.json && !options.measure.empty())
    std::printf("%sMeasuring into PCR %u as %s:\n", output.quiet ? "" : "\n", options.pcr,
                EventTypeName(options.event_type).c_str());
  // A failed measurement does not end the loop. The remaining files are still tried, so the report
  // shows the result of every call.
  bool measured = true;
  for (size_t i = 0; i < options.measure.size(); ++i) {
    // The event's data is the file's path as given on the command line, without a terminating
    // zero.
    CallResult call = caller.HashLogExtendEvent(options.pcr, options.event_type, contents[i],
                                                std::vector<uint8_t>(options.measure[i].begin(), options.measure[i].end()));
    call.what = "HashLogExtendEvent " + options.measure[i];
    const json entry = CallJson(call);
    if (!output.json) {
      PrintCall(entry, false);
      if (call.ok())
        std::printf("  %-44s        SHA-1 %s\n", "", entry["output"]["fields"]["hash_value"].get<std::string>().c_str());
    }
    start["calls"].push_back(entry);
    measured = measured && call.ok();
  }
  // Written before the failure check below, so the log is available for inspection even when a
  // measurement went wrong.
  if (!options.log_out.empty()) {
    WriteFile(options.log_out, caller.ReadLog());
    start["log_out"] = options.log_out;
  }
  if (!measured) {
    // The text form has already shown each call, but JSON output is held in start until now and
    // would otherwise be lost with the exception.
    if (output.json) PrintJson(start);
    throw CheckError("serve: a measurement failed, so the port was not opened");
  }

  DriverTpm tpm(board, caller);
  // Set up before the port opens, so a stop request from the moment a client can connect is kept
  // for the serving loop and ends in a summary.
  const StopSignals signals;
  uint16_t port = 0;
  Socket server = Listen(options.port, &port);
  start["address"] = "127.0.0.1";
  start["port"] = port;
  if (output.json) {
    std::printf("%s\n", start.dump().c_str());
  } else {
    if (!options.log_out.empty()) std::printf("The event log is in %s\n", options.log_out.c_str());
    std::printf("%sServing the TPM through PassThroughToTPM on 127.0.0.1:%u (for tcsd -e: TCSD_TCP_DEVICE_PORT=%u)\n",
                output.quiet && options.measure.empty() ? "" : "\n", port, port);
  }
  // Whoever started serve may be waiting for this line to learn the port, so it must not sit in
  // the buffer during the wait for clients.
  std::fflush(stdout);

  // Booting and measuring have already moved these counters. If the SMI count stands at 7 here and
  // at 12 afterwards, the summary reports 5, which can then be matched with the calls DriverTpm
  // made.
  const uint64_t smis = board.machine().smm().smi_count();
  const uint64_t tpm_commands = board.tpm_commands();
  const uint64_t fifo_bytes = board.fifo_bytes();
  const auto began = std::chrono::steady_clock::now();
  Server serving(board, tpm, options, output);
  const std::string stopped = serving.Run(server.fd(), signals);
  // No new client can connect while the state is saved and the summary printed.
  server.Close();
  // Run saves after each client; this one also covers a stop before any client came.
  board.SaveTpmState();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const json summary = SummaryJson(serving.tally, tpm, board.machine().smm().smi_count() - smis,
                                   board.tpm_commands() - tpm_commands, board.fifo_bytes() - fifo_bytes, seconds,
                                   stopped);
  if (output.json)
    std::printf("%s\n", summary.dump().c_str());
  else
    PrintSummary(summary);
  // A response the pass-through changed is the driver's fault.
  return serving.tally.damaged == 0 && summary["through_driver"].get<bool>() ? kExitOk : kExitFailed;
}

}  // namespace tcgsim
