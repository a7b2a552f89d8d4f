#include "support/caller_reads.h"

#include <signal.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace hostile {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kTrapFlag = 0x100;
constexpr size_t kMaxWindows = 16;
constexpr size_t kMaxReads = size_t{1} << 18;
constexpr size_t kMaxUnsized = 8;
constexpr size_t kMaxOpen = 8;

// ---- Decoding: the bytes an instruction reads from memory.

struct Operand {
  uint64_t address;
  uint64_t length;
};
// A plain move between a register (or an immediate) and memory, which the
// fault handler carries out itself instead of stepping the instruction.
struct Move {
  enum Kind { None, Load, LoadZeroExtend, LoadSignExtend, Store, StoreImmediate } kind = None;
  unsigned reg = 0;        // register number (RAX 0 ... R15 15)
  bool high_byte = false;  // AH, CH, DH or BH
  uint64_t address = 0, width = 0, register_width = 0;
  uint64_t immediate = 0;
  const uint8_t *next = nullptr;  // the instruction after it
};
struct Decoded {
  bool known = false;
  size_t reads = 0;
  std::array<Operand, 2> read{};
  Move move;
};

// The ucontext register of an x86 register number (RAX 0 ... R15 15).
greg_t Register(const mcontext_t &m, unsigned number) {
  static constexpr int kIndex[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                     REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return m.gregs[kIndex[number & 15]];
}

enum class Use { None, Read, Write, ReadWrite };

// How an opcode with a ModRM byte uses its memory operand, and its width
// (0: not an opcode this decoder knows).
struct Form {
  Use use;
  uint64_t width;
};

struct Prefixes {
  bool operand16 = false, address32 = false, rep = false, repne = false;
  bool rex = false, rex_w = false, rex_r = false, rex_x = false, rex_b = false;
  bool vex = false, vex_l = false;
  unsigned map = 0;  // 0: one-byte opcodes, 1: 0F, 2: 0F 38, 3: 0F 3A
};

uint64_t Full(const Prefixes &p) { return p.rex_w ? 8 : p.operand16 ? 2 : 4; }
// SSE/AVX: packed operands 16 bytes (32 with VEX.L), scalar ones by prefix.
uint64_t Packed(const Prefixes &p) { return p.vex_l ? 32 : 16; }
uint64_t PackedOrScalar(const Prefixes &p) { return p.rep ? 4 : p.repne ? 8 : Packed(p); }
// 0F opcodes that are MMX without a 66 prefix (8 bytes) and SSE2 with it.
uint64_t MmxOrSse(const Prefixes &p) { return p.operand16 || p.rep || p.vex ? Packed(p) : 8; }

Form OneByte(uint8_t op, unsigned reg, const Prefixes &p) {
  if (op < 0x40 && (op & 7) < 4) {
    const uint64_t width = op & 1 ? Full(p) : 1;
    if ((op & 0x38) == 0x38) return {Use::Read, width};  // CMP
    return {op & 2 ? Use::Read : Use::ReadWrite, width};
  }
  switch (op) {
    case 0x63: return {Use::Read, p.rex_w ? 4 : Full(p)};
    case 0x69: case 0x6B: return {Use::Read, Full(p)};
    case 0x80: return {reg == 7 ? Use::Read : Use::ReadWrite, 1};
    case 0x81: case 0x83: return {reg == 7 ? Use::Read : Use::ReadWrite, Full(p)};
    case 0x84: return {Use::Read, 1};
    case 0x85: return {Use::Read, Full(p)};
    case 0x86: return {Use::ReadWrite, 1};
    case 0x87: return {Use::ReadWrite, Full(p)};
    case 0x88: return {Use::Write, 1};
    case 0x89: return {Use::Write, Full(p)};
    case 0x8A: return {Use::Read, 1};
    case 0x8B: return {Use::Read, Full(p)};
    case 0x8D: return {Use::None, 0};
    case 0xC0: case 0xD0: case 0xD2: return {Use::ReadWrite, 1};
    case 0xC1: case 0xD1: case 0xD3: return {Use::ReadWrite, Full(p)};
    case 0xC6: return {Use::Write, 1};
    case 0xC7: return {Use::Write, Full(p)};
    case 0xF6: case 0xF7: {
      const uint64_t width = op == 0xF6 ? 1 : Full(p);
      return {reg == 2 || reg == 3 ? Use::ReadWrite : Use::Read, width};
    }
    case 0xFE: return {reg <= 1 ? Use::ReadWrite : Use::None, reg <= 1 ? 1u : 0u};
    case 0xFF:
      if (reg <= 1) return {Use::ReadWrite, Full(p)};
      if (reg == 2 || reg == 4 || reg == 6) return {Use::Read, 8};
      return {Use::None, 0};
    default: return {Use::None, 0};
  }
}

Form Map0F(uint8_t op, const Prefixes &p) {
  if (op >= 0x40 && op <= 0x4F) return {Use::Read, Full(p)};  // CMOVcc
  switch (op) {
    case 0x10: return {Use::Read, PackedOrScalar(p)};
    case 0x11: return {Use::Write, PackedOrScalar(p)};
    case 0x12: case 0x16: return {Use::Read, 8};
    case 0x13: case 0x17: return {Use::Write, 8};
    case 0x14: case 0x15: case 0x28: return {Use::Read, Packed(p)};
    case 0x29: case 0x2B: case 0xE7: return {Use::Write, Packed(p)};
    case 0x2E: case 0x2F: return {Use::Read, p.operand16 ? 8u : 4u};
    case 0x6E: return {Use::Read, p.rex_w ? 8u : 4u};
    case 0x7E: return p.rep ? Form{Use::Read, 8} : Form{Use::Write, p.rex_w ? 8u : 4u};
    case 0x6F: return {Use::Read, MmxOrSse(p)};
    case 0x7F: return {Use::Write, MmxOrSse(p)};
    case 0xD6: return {Use::Write, 8};
    case 0xAF: return {Use::Read, Full(p)};
    case 0xB0: return {Use::ReadWrite, 1};
    case 0xB1: return {Use::ReadWrite, Full(p)};
    case 0xB6: case 0xBE: return {Use::Read, 1};
    case 0xB7: case 0xBF: return {Use::Read, 2};
    case 0xC0: return {Use::ReadWrite, 1};
    case 0xC1: return {Use::ReadWrite, Full(p)};
    case 0xC4: return {Use::Read, 2};
    case 0xC2: case 0xC6: case 0x70: return {Use::Read, op == 0x70 ? MmxOrSse(p) : PackedOrScalar(p)};
    default:
      if (op >= 0x51 && op <= 0x5F) return {Use::Read, PackedOrScalar(p)};
      if ((op >= 0x60 && op <= 0x6D) || (op >= 0x74 && op <= 0x76) || (op >= 0xD1 && op <= 0xFE && op != 0xD6 &&
                                                                        op != 0xD7 && op != 0xE7 && op != 0xF7)) {
        return {Use::Read, MmxOrSse(p)};
      }
      return {Use::None, 0};
  }
}

Form Map0F38(uint8_t op, const Prefixes &p) {
  if (op >= 0x20 && op <= 0x35 && (op & 7) <= 5) {  // PMOVSX / PMOVZX
    static constexpr uint64_t kWidth[6] = {8, 4, 2, 8, 4, 8};
    return {Use::Read, kWidth[op & 7] * (p.vex_l ? 2 : 1)};
  }
  switch (op) {
    case 0x18: case 0x58: return {Use::Read, 4};
    case 0x19: case 0x59: return {Use::Read, 8};
    case 0x1A: case 0x5A: return {Use::Read, 16};
    case 0x78: return {Use::Read, 1};
    case 0x79: return {Use::Read, 2};
    case 0xF0: return {Use::Read, p.repne ? 1 : Full(p)};
    case 0xF1: return p.repne ? Form{Use::Read, Full(p)} : Form{Use::Write, Full(p)};
    default: return {Use::Read, Packed(p)};
  }
}

Form Map0F3A(uint8_t op, const Prefixes &p) {
  switch (op) {
    case 0x14: return {Use::Write, 1};
    case 0x15: return {Use::Write, 2};
    case 0x16: return {Use::Write, p.rex_w ? 8u : 4u};
    case 0x17: return {Use::Write, 4};
    case 0x19: case 0x39: return {Use::Write, 16};
    case 0x18: case 0x38: return {Use::Read, 16};
    case 0x20: return {Use::Read, 1};
    case 0x21: return {Use::Read, 4};
    case 0x22: return {Use::Read, p.rex_w ? 8u : 4u};
    case 0x0F: return {Use::Read, MmxOrSse(p)};
    default: return {Use::Read, Packed(p)};
  }
}

// The effective address of a ModRM memory operand; false for RIP-relative
// operands and segment overrides (never caller memory).
bool ModRmAddress(const uint8_t *&ip, const mcontext_t &m, const Prefixes &p, uint8_t modrm, uint64_t *address) {
  const unsigned mod = modrm >> 6, rm = modrm & 7;
  uint64_t ea = 0;
  if (rm == 4) {
    const uint8_t sib = *ip++;
    const unsigned scale = sib >> 6, index = ((sib >> 3) & 7) | (p.rex_x ? 8 : 0), base = (sib & 7) | (p.rex_b ? 8 : 0);
    if (index != 4) ea += static_cast<uint64_t>(Register(m, index)) << scale;
    if ((base & 7) == 5 && mod == 0) {
      int32_t disp;
      std::memcpy(&disp, ip, 4);
      ip += 4;
      ea += static_cast<int64_t>(disp);
    } else {
      ea += static_cast<uint64_t>(Register(m, base));
    }
  } else if (rm == 5 && mod == 0) {
    return false;  // RIP-relative
  } else {
    ea += static_cast<uint64_t>(Register(m, rm | (p.rex_b ? 8 : 0)));
  }
  if (mod == 1) {
    ea += static_cast<int64_t>(static_cast<int8_t>(*ip++));
  } else if (mod == 2) {
    int32_t disp;
    std::memcpy(&disp, ip, 4);
    ip += 4;
    ea += static_cast<int64_t>(disp);
  }
  *address = p.address32 ? static_cast<uint32_t>(ea) : ea;
  return true;
}

Decoded Decode(const uint8_t *ip, const mcontext_t &m) {
  Decoded d;
  Prefixes p;
  for (int i = 0; i < 15; ++i, ++ip) {
    const uint8_t b = *ip;
    if (b == 0x66) p.operand16 = true;
    else if (b == 0x67) p.address32 = true;
    else if (b == 0xF3) p.rep = true;
    else if (b == 0xF2) p.repne = true;
    else if (b == 0xF0 || b == 0x2E || b == 0x3E || b == 0x26 || b == 0x36) continue;
    else if (b == 0x64 || b == 0x65) return d;  // FS / GS: thread data, never caller memory
    else break;
  }
  if ((*ip & 0xF0) == 0x40) {
    p.rex = true;
    p.rex_w = *ip & 8;
    p.rex_r = *ip & 4;
    p.rex_x = *ip & 2;
    p.rex_b = *ip & 1;
    ++ip;
  }
  uint8_t op = *ip++;
  if (op == 0xC5 || op == 0xC4) {
    p.vex = true;
    if (op == 0xC5) {
      const uint8_t v = *ip++;
      p.map = 1;
      p.vex_l = v & 4;
      p.operand16 = (v & 3) == 1, p.rep = (v & 3) == 2, p.repne = (v & 3) == 3;
    } else {
      const uint8_t v1 = *ip++, v2 = *ip++;
      p.rex_x = !(v1 & 0x40);
      p.rex_b = !(v1 & 0x20);
      p.map = v1 & 0x1F;
      p.rex_w = v2 & 0x80;
      p.vex_l = v2 & 4;
      p.operand16 = (v2 & 3) == 1, p.rep = (v2 & 3) == 2, p.repne = (v2 & 3) == 3;
      if (p.map < 1 || p.map > 3) return d;
    }
    op = *ip++;
  } else if (op == 0x0F) {
    p.map = 1;
    op = *ip++;
    if (op == 0x38 || op == 0x3A) {
      p.map = op == 0x38 ? 2 : 3;
      op = *ip++;
    }
  }
  if (p.map == 0) {
    // String instructions: RSI is read by MOVS, CMPS, LODS; RDI by CMPS, SCAS.
    const uint64_t width = (op & 1) ? Full(p) : 1;
    const auto at = [&](int reg) {
      const uint64_t a = static_cast<uint64_t>(m.gregs[reg]);
      return p.address32 ? static_cast<uint32_t>(a) : a;
    };
    switch (op) {
      case 0xA4: case 0xA5: case 0xAC: case 0xAD:
        d.known = true;
        d.read[d.reads++] = {at(REG_RSI), width};
        return d;
      case 0xA6: case 0xA7:
        d.known = true;
        d.read[d.reads++] = {at(REG_RSI), width};
        d.read[d.reads++] = {at(REG_RDI), width};
        return d;
      case 0xAE: case 0xAF:
        d.known = true;
        d.read[d.reads++] = {at(REG_RDI), width};
        return d;
      case 0xAA: case 0xAB:
        d.known = true;  // STOS writes only
        return d;
      default: break;
    }
  }
  const uint8_t modrm = *ip++;
  if ((modrm >> 6) == 3) return d;  // a register operand: this instruction touched no memory through ModRM
  const unsigned reg = (modrm >> 3) & 7;
  Form form{Use::None, 0};
  switch (p.map) {
    case 0: form = OneByte(op, reg, p); break;
    case 1: form = Map0F(op, p); break;
    case 2: form = Map0F38(op, p); break;
    case 3: form = Map0F3A(op, p); break;
  }
  uint64_t address = 0;
  if (form.width == 0 && form.use == Use::None) return d;
  if (!ModRmAddress(ip, m, p, modrm, &address)) return d;
  d.known = true;
  if (form.use == Use::Read || form.use == Use::ReadWrite) d.read[d.reads++] = {address, form.width};
  if (p.vex || p.rep || p.repne) return d;
  Move &move = d.move;
  const unsigned byte_reg = reg | (p.rex_r ? 8 : 0);
  move.reg = byte_reg;
  move.address = address;
  move.width = form.width;
  move.next = ip;
  const auto byte_register = [&] {
    // Without REX, byte registers 4 to 7 are AH, CH, DH and BH.
    if (!p.rex && reg >= 4) {
      move.reg = reg - 4;
      move.high_byte = true;
    }
  };
  if (p.map == 0) {
    switch (op) {
      case 0x8A: move.kind = Move::Load, move.register_width = 1; byte_register(); break;
      case 0x8B: move.kind = Move::Load, move.register_width = form.width; break;
      case 0x88: move.kind = Move::Store; byte_register(); break;
      case 0x89: move.kind = Move::Store; break;
      case 0xC6:
      case 0xC7: {
        if (reg != 0) break;
        const uint64_t bytes = op == 0xC6 ? 1 : p.operand16 ? 2 : 4;
        int64_t value = 0;
        if (bytes == 1) value = static_cast<int8_t>(ip[0]);
        if (bytes == 2) value = static_cast<int16_t>(ip[0] | ip[1] << 8);
        if (bytes == 4) {
          int32_t v;
          std::memcpy(&v, ip, 4);
          value = v;
        }
        move.kind = Move::StoreImmediate;
        move.immediate = static_cast<uint64_t>(value);
        move.next = ip + bytes;
        break;
      }
      default: break;
    }
  } else if (p.map == 1 && (op == 0xB6 || op == 0xB7 || op == 0xBE || op == 0xBF)) {
    move.kind = op < 0xBE ? Move::LoadZeroExtend : Move::LoadSignExtend;
    move.register_width = Full(p);
  }
  return d;
}

// ---- State shared with the signal handlers: fixed arrays, no allocation.

struct State {
  volatile sig_atomic_t armed = 0;
  std::array<std::pair<uint64_t, uint64_t>, kMaxWindows> windows{};
  size_t window_count = 0;
  const uint64_t *save_state_reads = nullptr;
  AfterReadHook hook = nullptr;
  void *context = nullptr;

  std::array<CallerRead, kMaxReads> reads{};
  size_t read_count = 0;
  bool overflow = false;
  struct Unsized {
    uint64_t address;
    std::array<uint8_t, 8> bytes;
  };
  std::array<Unsized, kMaxUnsized> unsized{};
  size_t unsized_count = 0;

  // The instruction being stepped: the pages opened for it.
  bool stepping = false;
  bool stepped_read = false;
  std::array<uint64_t, kMaxOpen> open{};
  size_t open_count = 0;
  bool all_open = false;

  struct sigaction previous_segv {}, previous_trap {};
  bool installed = false;
  int memory_fd = -1;  // /proc/self/mem, when it reaches closed pages
};
State state;

bool Watched(uint64_t address) {
  for (size_t i = 0; i < state.window_count; ++i) {
    if (address >= state.windows[i].first && address - state.windows[i].first < state.windows[i].second) return true;
  }
  return false;
}
bool TouchesWatched(uint64_t address, uint64_t length) {
  for (size_t i = 0; i < state.window_count; ++i) {
    const auto [base, size] = state.windows[i];
    if (address < base + size && base < address + length) return true;
  }
  return false;
}

void Record(uint64_t address, uint64_t length) {
  if (state.read_count == kMaxReads) {
    state.overflow = true;
    return;
  }
  state.reads[state.read_count++] = {address, length, state.save_state_reads ? *state.save_state_reads : 0};
}

void ProtectWindows(int protection) {
  for (size_t i = 0; i < state.window_count; ++i) {
    mprotect(reinterpret_cast<void *>(state.windows[i].first), state.windows[i].second, protection);
  }
}

void Chain(const struct sigaction &previous, int signal, siginfo_t *info, void *context) {
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
    return;
  }
  // The default action: a fault meets it when it repeats, a trap when raised again.
  sigaction(signal, &previous, nullptr);
  if (signal == SIGTRAP) raise(signal);
}

// Carries out a plain move through /proc/self/mem, which reaches the closed
// page without opening it; false when it cannot (the instruction is stepped).
bool Emulate(const Move &move, mcontext_t &m) {
  if (move.kind == Move::None || state.memory_fd < 0 || move.width == 0 || move.width > 8) return false;
  static constexpr int kIndex[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                     REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  greg_t &reg = m.gregs[kIndex[move.reg]];
  const auto bits = [](uint64_t width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; };
  if (move.kind == Move::Store || move.kind == Move::StoreImmediate) {
    uint64_t value = move.kind == Move::StoreImmediate ? move.immediate
                                                       : static_cast<uint64_t>(reg) >> (move.high_byte ? 8 : 0);
    if (pwrite(state.memory_fd, &value, move.width, static_cast<off_t>(move.address)) !=
        static_cast<ssize_t>(move.width)) {
      return false;
    }
  } else {
    uint64_t value = 0;
    if (pread(state.memory_fd, &value, move.width, static_cast<off_t>(move.address)) !=
        static_cast<ssize_t>(move.width)) {
      return false;
    }
    if (move.kind == Move::LoadSignExtend && (value >> (8 * move.width - 1)) & 1) value |= ~bits(move.width);
    const uint64_t width = move.register_width;
    uint64_t full = static_cast<uint64_t>(reg);
    if (move.high_byte) {
      full = (full & ~uint64_t{0xFF00}) | (value & 0xFF) << 8;
    } else if (width == 4) {
      full = value & 0xFFFFFFFF;  // a 32-bit destination clears the upper half
    } else {
      full = (full & ~bits(width)) | (value & bits(width));
    }
    reg = static_cast<greg_t>(full);
  }
  m.gregs[REG_RIP] = reinterpret_cast<greg_t>(move.next);
  return true;
}

void OnSegv(int signal, siginfo_t *info, void *context) {
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  if (!state.armed || state.all_open || !Watched(address) || state.open_count == kMaxOpen) {
    Chain(state.previous_segv, signal, info, context);
    return;
  }
  auto *uc = static_cast<ucontext_t *>(context);
  mcontext_t &m = uc->uc_mcontext;
  if (!state.stepping) {
    state.stepping = true;
    state.stepped_read = false;
    const auto *ip = reinterpret_cast<const uint8_t *>(m.gregs[REG_RIP]);
    const Decoded d = Decode(ip, m);
    const bool write_fault = (m.gregs[REG_ERR] & 2) != 0;
    if (d.known) {
      for (size_t i = 0; i < d.reads; ++i) {
        if (!TouchesWatched(d.read[i].address, d.read[i].length)) continue;
        Record(d.read[i].address, d.read[i].length);
        state.stepped_read = true;
      }
      if (Emulate(d.move, m)) {
        state.stepping = false;
        if (state.stepped_read && state.hook != nullptr) state.hook(state.context);
        return;
      }
    } else if (!write_fault) {
      Record(address, 1);
      state.stepped_read = true;
      if (state.unsized_count < kMaxUnsized) {
        State::Unsized &u = state.unsized[state.unsized_count++];
        u.address = address;
        std::memcpy(u.bytes.data(), ip, u.bytes.size());
      }
    }
  }
  const uint64_t page = address & ~(kPage - 1);
  mprotect(reinterpret_cast<void *>(page), kPage, PROT_READ | PROT_WRITE);
  state.open[state.open_count++] = page;
  m.gregs[REG_EFL] |= kTrapFlag;
}

void OnTrap(int signal, siginfo_t *info, void *context) {
  if (!state.stepping) {
    Chain(state.previous_trap, signal, info, context);
    return;
  }
  auto *uc = static_cast<ucontext_t *>(context);
  uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  for (size_t i = 0; i < state.open_count; ++i) {
    mprotect(reinterpret_cast<void *>(state.open[i]), kPage, PROT_NONE);
  }
  state.open_count = 0;
  state.stepping = false;
  if (state.stepped_read && state.hook != nullptr) state.hook(state.context);
}

void Install() {
  if (state.installed) return;
  struct sigaction action {};
  action.sa_sigaction = OnSegv;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &state.previous_segv);
  action.sa_sigaction = OnTrap;
  sigaction(SIGTRAP, &action, &state.previous_trap);
  state.installed = true;
  // Plain moves are carried out through /proc/self/mem when it reaches a closed page.
  const int fd = open("/proc/self/mem", O_RDWR | O_CLOEXEC);
  void *probe = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fd >= 0 && probe != MAP_FAILED) {
    static_cast<uint8_t *>(probe)[0] = 0x5A;
    mprotect(probe, kPage, PROT_NONE);
    uint8_t byte = 0;
    const uint8_t other = 0xA5;
    if (pread(fd, &byte, 1, reinterpret_cast<off_t>(probe)) == 1 && byte == 0x5A &&
        pwrite(fd, &other, 1, reinterpret_cast<off_t>(probe)) == 1) {
      mprotect(probe, kPage, PROT_READ);
      if (static_cast<uint8_t *>(probe)[0] == other) state.memory_fd = fd;
    }
  }
  if (probe != MAP_FAILED) munmap(probe, kPage);
  if (state.memory_fd < 0 && fd >= 0) close(fd);
}

}  // namespace

void CallerReads::Arm(const std::vector<std::pair<uint64_t, uint64_t>> &windows, const uint64_t *save_state_reads,
                      AfterReadHook hook, void *context) {
  Install();
  state.window_count = 0;
  for (const auto &window : windows) {
    if (state.window_count < kMaxWindows) state.windows[state.window_count++] = window;
  }
  state.save_state_reads = save_state_reads;
  state.hook = hook;
  state.context = context;
  state.read_count = 0;
  state.overflow = false;
  state.unsized_count = 0;
  state.stepping = false;
  state.open_count = 0;
  state.all_open = false;
  ProtectWindows(PROT_NONE);
  state.armed = 1;
}

void CallerReads::Disarm() {
  if (!state.armed) return;
  state.armed = 0;
  state.stepping = false;
  state.open_count = 0;
  state.all_open = false;
  ProtectWindows(PROT_READ | PROT_WRITE);
}

bool CallerReads::armed() { return state.armed != 0; }

std::vector<CallerRead> CallerReads::Reads() {
  std::vector<CallerRead> reads(state.reads.begin(), state.reads.begin() + state.read_count);
  if (state.overflow) reads.push_back({0, 0, ~uint64_t{0}});
  return reads;
}

std::vector<std::string> CallerReads::Unsized() {
  std::vector<std::string> out;
  for (size_t i = 0; i < state.unsized_count; ++i) {
    char text[96];
    const auto &b = state.unsized[i].bytes;
    std::snprintf(text, sizeof(text), "at 0x%llx by %02x %02x %02x %02x %02x %02x %02x %02x",
                  static_cast<unsigned long long>(state.unsized[i].address), b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                  b[7]);
    out.push_back(text);
  }
  return out;
}

void CallerReads::WriteDuringSmi(uint64_t address, const void *bytes, size_t length) {
  if (length == 0) return;
  const uint64_t first = address & ~(kPage - 1), end = (address + length + kPage - 1) & ~(kPage - 1);
  if (state.armed && !state.all_open) mprotect(reinterpret_cast<void *>(first), end - first, PROT_READ | PROT_WRITE);
  std::memcpy(reinterpret_cast<void *>(address), bytes, length);
  if (!state.armed || state.all_open) return;
  mprotect(reinterpret_cast<void *>(first), end - first, PROT_NONE);
  // Pages the instruction being stepped has open stay open until its trap.
  for (size_t i = 0; i < state.open_count; ++i) {
    mprotect(reinterpret_cast<void *>(state.open[i]), kPage, PROT_READ | PROT_WRITE);
  }
}

void CallerReads::RecordRangeAndOpen(uint64_t address, uint64_t length) {
  if (!state.armed || state.all_open) return;
  if (length != 0 && TouchesWatched(address, length)) Record(address, length);
  state.all_open = true;
  ProtectWindows(PROT_READ | PROT_WRITE);
}

void CallerReads::Resume() {
  if (!state.armed || !state.all_open) return;
  state.all_open = false;
  ProtectWindows(PROT_NONE);
  if (state.hook != nullptr) state.hook(state.context);
}

}  // namespace hostile

// SHA-1 over caller data: one read of the whole range.
extern "C" int __real_SHA1_Update(SHA_CTX *context, const void *data, size_t length);
extern "C" int __wrap_SHA1_Update(SHA_CTX *context, const void *data, size_t length) {
  const bool watching = hostile::CallerReads::armed();
  if (watching) hostile::CallerReads::RecordRangeAndOpen(reinterpret_cast<uint64_t>(data), length);
  const int result = __real_SHA1_Update(context, data, length);
  if (watching) hostile::CallerReads::Resume();
  return result;
}
