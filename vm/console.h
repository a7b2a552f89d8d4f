// A debug console on an I/O port for the test board's own modules: text and
// numbers in hex, one "word key=value ..." line per record, which the host's
// check reads (vm/check_run.py). Port I/O only, so it works inside SMM, on
// any processor and after ExitBootServices.
#pragma once

#include "firmware/hardware.h"

inline VOID ConsolePut(UINT16 Port, const char *Text) {
  while (*Text != '\0') {
    IoWrite8(Port, static_cast<UINT8>(*Text++));
  }
}

inline VOID ConsolePutHex(UINT16 Port, UINT64 Value) {
  constexpr char Digits[] = "0123456789abcdef";
  char Text[19] = "0x";
  UINTN Length = 2;
  int Shift = 60;
  while (Shift > 0 && ((Value >> Shift) & 0xF) == 0) {
    Shift -= 4;
  }
  for (; Shift >= 0; Shift -= 4) {
    Text[Length++] = Digits[(Value >> Shift) & 0xF];
  }
  Text[Length] = '\0';
  ConsolePut(Port, Text);
}

inline VOID ConsolePutField(UINT16 Port, const char *Key, UINT64 Value) {
  ConsolePut(Port, " ");
  ConsolePut(Port, Key);
  ConsolePut(Port, "=");
  ConsolePutHex(Port, Value);
}
