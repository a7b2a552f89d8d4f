#include "board/lpc_super_io.h"

#include "board/chipset.h"
#include "firmware/hardware.h"
#include "firmware/module_state.h"

MODULE_STATE UINT32 PchGenerationCache = PCH_GENERATION_OTHER;

namespace {

// LPC bridge device IDs of the two chipset families.
constexpr UINT16 PchFamily1DeviceIds[] = {
    0xA141, 0xA142, 0xA143, 0xA144, 0xA145, 0xA146, 0xA147, 0xA148, 0xA149, 0xA14A, 0xA14B, 0xA14D,
    0xA14E, 0xA150, 0xA151, 0xA152, 0xA153, 0xA154, 0xA156, 0xA2C0, 0xA2C1, 0xA2C3, 0xA2C4, 0xA2C5,
    0xA2C6, 0xA2C7, 0xA2C8, 0xA2C9, 0xA2CA, 0xA2CE, 0xA2CF, 0xA2D0, 0xA2D1, 0xA2D2, 0xA2D3, 0xA2D4,
};
constexpr UINT16 PchFamily2DeviceIds[] = {
    0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48, 0x9D4B, 0x9D4E, 0x9D50, 0x9D51, 0x9D52, 0x9D53, 0x9D56, 0x9D58,
};

// Host bridge device IDs: the board groups whose Super I/O wiring differs.
constexpr UINT16 HostBridgeGroupA[] = {0x1904, 0x190C, 0x1924, 0x5904, 0x590C, 0x5914};
constexpr UINT16 HostBridgeGroupB[] = {
    0x1908, 0x190F, 0x1918, 0x191F, 0x5908, 0x590F, 0x5918, 0x591F, 0x3E1F, 0x3E32, 0x3EC2, 0x3ECA,
};

// LPC I/O decode: COM A at 0x3F8, COM B at 0x2F8; COM A and B, keyboard
// controller, embedded controller, configuration ports 0x2E and 0x4E enabled.
constexpr UINT16 LpcIoDecodeRanges = 0x0010;
constexpr UINT16 LpcIoDecodeEnables = 0x3C03;
// Set even when the decode registers are locked.
constexpr UINT16 LpcIoDecodeRangesAlways = 0x0010;
constexpr UINT16 LpcIoDecodeEnablesAlways = 0x1003;

// ACPI I/O block.
constexpr UINT16 AcpiIoBase = 0x1800;
constexpr UINT16 AcpiBaseKeptBits = 0x0003;
constexpr UINT16 AcpiBaseAddressMask = 0xFFFC;
constexpr UINT32 AcpiBaseMirrorValue = 0x00FC1801;
constexpr UINT32 AcpiControlMirrorFamily2 = 0x23A0;
constexpr UINT32 AcpiControlMirrorOther = 0x23A8;

// Generic decode register: bit 0 enable, bits 15..2 base address, bits
// 23..18 a mask over address bits 7..2. A port is decoded when its bits 15..2
// equal the base's, except those the mask leaves out; address bits 1..0 are
// never compared. A mask of contiguous low bits thus opens one naturally
// aligned window of a power of two ports, 4 to 256 of them.
constexpr UINT32 GenericDecodeEnable = 0x00000001;
constexpr UINT32 GenericDecodeBaseMask = 0x0000FFFC;
constexpr UINT32 GenericDecodeLengthMask = 0x00FC0000;
constexpr UINT32 GenericDecodeLengthShift = 16;
constexpr UINT32 GenericDecodeAlwaysIgnored = 0x3;
constexpr UINT32 GenericDecodeMinLength = 4;

// Super I/O configuration port pairs (index, index + 1 = data) and registers.
constexpr UINT16 SioPort2E = 0x2E;
constexpr UINT16 SioPort4E = 0x4E;
constexpr UINT16 SioPort164E = 0x164E;
constexpr UINT8 SioConfigControl = 0x02;
constexpr UINT8 SioChipIdHigh = 0x20;
constexpr UINT8 SioChipIdLow = 0x21;

// Entry keys, exit keys and IDs of the chips this board family carries.
constexpr UINT8 SioEntryKey2E[] = {0x87, 0x01, 0x55, 0x55};
constexpr UINT8 SioExitControl2E = 0x02;
constexpr UINT8 SioChipId8628High = 0x86;
constexpr UINT8 SioChipId8628Low = 0x28;
constexpr UINT8 SioEntryKey55 = 0x55;
constexpr UINT8 SioExitKeyAA = 0xAA;
constexpr UINT8 SioEntryKey5A = 0x5A;
constexpr UINT8 SioExitKeyA5 = 0xA5;
constexpr UINT8 SioChip164EIdRegister = 0x0D;
constexpr UINT8 SioChip164EId = 0x20;
constexpr UINT8 SioChipIdF4 = 0xF4;
constexpr UINT8 SioChipIdF1 = 0xF1;
constexpr UINT8 SioChipId03 = 0x03;
constexpr UINT8 SioChipIdEa = 0xEA;
constexpr UINT8 BusIdle = 0xFF;

// Embedded controller (ACPI EC data and command/status ports) and the
// controller ports inside the generic decode window.
constexpr UINT16 EcDataPort = 0x62;
constexpr UINT16 EcCommandPort = 0x66;
constexpr UINT16 EcPort68C = 0x68C;
constexpr UINT8 EcPort68CValue = 0x1F;

// The serial port data register; reads all ones when nothing decodes it.
constexpr UINT16 Com1Port = 0x3F8;

// Chip at 0x164E.
constexpr SIO_REGISTER_VALUE SioTable164E[] = {
    {0x02, 0x88}, {0x24, 0xFE}, {0x25, 0xBE}, {0x28, 0x43}, {0x29, 0x80}, {0x2A, 0x00}, {0x2B, 0xDE},
    {0x0A, 0x40}, {0x0C, 0x0E}, {0x2C, 0x02}, {0x30, 0x68}, {0x3B, 0x06}, {0x3C, 0x90}, {0x3A, 0x0A},
    {0x31, 0x1F}, {0x32, 0x00}, {0x33, 0x04}, {0x38, 0xFB}, {0x35, 0xFE}, {0x36, 0x00}, {0x37, 0xFF},
    {0x39, 0x00}, {0x34, 0x01}, {0x12, 0x4E}, {0x13, 0x16},
};
// Chip at 0x4E entered with 0x55.
constexpr SIO_REGISTER_VALUE SioTable4E[] = {
    {0x02, 0x88}, {0x07, 0x00}, {0x24, 0xFE}, {0x25, 0xBE}, {0x28, 0x43}, {0x29, 0x80}, {0x2A, 0x00}, {0x2B, 0xDE},
    {0x0A, 0x40}, {0x0C, 0x0E}, {0x30, 0x68}, {0x3B, 0x06}, {0x3C, 0x90}, {0x3A, 0x0A}, {0x31, 0x1F}, {0x32, 0x00},
    {0x33, 0x04}, {0x38, 0xFB}, {0x35, 0xFE}, {0x36, 0x00}, {0x37, 0xFE}, {0x39, 0x00}, {0x34, 0x01},
};
// Chip ID 0xF4 at 0x2E.
constexpr SIO_REGISTER_VALUE SioTableF4[] = {
    {0x29, 0xA0}, {0x22, 0x03}, {0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04},
    {0x30, 0x01}, {0x07, 0x02}, {0x60, 0x02}, {0x61, 0xF8}, {0x70, 0x03}, {0x30, 0x01},
    {0x07, 0x07}, {0x60, 0x0A}, {0x61, 0x20}, {0x30, 0x01}, {0x21, 0x01}, {0x26, 0x00},
};
// Chip ID 0x86 0x28 at 0x2E.
constexpr SIO_REGISTER_VALUE SioTable8628[] = {
    {0x23, 0x09}, {0x07, 0x01}, {0x61, 0xF8}, {0x60, 0x03}, {0x70, 0x04}, {0x30, 0x01},
    {0x07, 0x02}, {0x61, 0xF8}, {0x60, 0x02}, {0x70, 0x03}, {0x30, 0x01},
};
// Chip ID 0xF1 on group B boards.
constexpr SIO_REGISTER_VALUE SioTableF1GroupB[] = {
    {0x07, 0x03}, {0x61, 0xF8}, {0x60, 0x03}, {0x70, 0x04}, {0x30, 0x01},
};
// Chip ID 0x03 on group B boards.
constexpr SIO_REGISTER_VALUE SioTable03GroupB[] = {
    {0x07, 0x02}, {0x61, 0xF8}, {0x60, 0x03}, {0x70, 0x04}, {0x30, 0x01},
};
// Chip ID 0xF1 on group A boards.
constexpr SIO_REGISTER_VALUE SioTableF1GroupA[] = {
    {0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0x30, 0x01},
};

// Chip ID 0xEA at 0x2E: the controller ports in the generic window, then the
// serial port, the 0x4E chip's decode and the second logical device.
struct IO_PORT_VALUE {
  UINT16 Port;
  UINT8 Value;
};
constexpr IO_PORT_VALUE EaControllerPorts[] = {
    {0x690, 0x06}, {0x68E, 0x8C}, {0x68E, 0x9C}, {0x68E, 0xBC}, {0x690, 0x07},
};
constexpr SIO_REGISTER_VALUE SioTableEaSerial[] = {
    {0x24, 0x29}, {0x29, 0x1E}, {0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0xF0, 0x82}, {0x30, 0x01},
};
constexpr SIO_REGISTER_VALUE SioTableEa4E[] = {
    {0x02, 0x00}, {0x24, 0x00}, {0x25, 0x00}, {0x28, 0x00},
};
constexpr SIO_REGISTER_VALUE SioTableEaDevice0[] = {
    {0x07, 0x00}, {0x60, 0x03}, {0x61, 0xF0}, {0x70, 0x06}, {0x74, 0x02}, {0x30, 0x01},
};
constexpr UINT32 EaDecodeLength = 0x20;
constexpr UINT32 GroupADecodeLength = 0x10;

template <UINTN N>
bool ListContains(const UINT16 (&List)[N], UINT16 Id) {
  for (UINT16 Entry : List) {
    if (Entry == Id) {
      return true;
    }
  }
  return false;
}

template <UINTN N>
VOID SioWriteTable(UINT16 IndexPort, const SIO_REGISTER_VALUE (&Table)[N]) {
  for (const SIO_REGISTER_VALUE &Pair : Table) {
    IoWrite8(IndexPort, Pair.Register);
    IoWrite8(static_cast<UINT16>(IndexPort + 1), Pair.Value);
  }
}

UINT8 SioReadRegister(UINT16 IndexPort, UINT8 Register) {
  IoWrite8(IndexPort, Register);
  return IoRead8(static_cast<UINT16>(IndexPort + 1));
}

bool DecodeLocked() { return (MmioRead32(PCH_DECODE_LOCK) & PCH_DECODE_LOCK_BIT) != 0; }

// Each write into the private register space is followed by a read that
// makes sure it has landed.
VOID PrivateWrite32(UINTN Address, UINT32 Value) {
  MmioWrite32(Address, Value);
  (VOID) MmioRead32(PCH_FLUSH);
}
VOID PrivateWrite16(UINTN Address, UINT16 Value) {
  MmioWrite16(Address, Value);
  (VOID) MmioRead32(PCH_FLUSH);
}

bool PmControllerAbsent() { return MmioRead16(PM_CONTROLLER + PCI_VENDOR_ID) == PCI_VENDOR_NONE; }

// Sets a decode word of the LPC bridge and its mirror unless it holds the value or is locked.
VOID LpcSetDecodeWord(UINTN Offset, UINTN Mirror, UINT16 Value) {
  if (MmioRead16(LPC_BRIDGE + Offset) == Value || DecodeLocked()) {
    return;
  }
  MmioWrite16(LPC_BRIDGE + Offset, Value);
  PrivateWrite16(Mirror, Value);
}

VOID LpcOrDecodeWord(UINTN Offset, UINT16 Bits) {
  MmioWrite16(LPC_BRIDGE + Offset, static_cast<UINT16>(MmioRead16(LPC_BRIDGE + Offset) | Bits));
}

VOID ProgramLpcDecode() {
  LpcSetDecodeWord(LPC_IO_DECODE_RANGES, PCH_IO_DECODE_RANGES_MIRROR, LpcIoDecodeRanges);
  LpcSetDecodeWord(LPC_IO_DECODE_ENABLES, PCH_IO_DECODE_ENABLES_MIRROR, LpcIoDecodeEnables);
  LpcOrDecodeWord(LPC_IO_DECODE_RANGES, LpcIoDecodeRangesAlways);
  LpcOrDecodeWord(LPC_IO_DECODE_ENABLES, LpcIoDecodeEnablesAlways);
}

// The chip at 0x2E that answers ID 0x86 0x28 after its entry key.
VOID ProgramChip8628() {
  for (UINT8 Key : SioEntryKey2E) {
    IoWrite8(SioPort2E, Key);
  }
  const UINT8 IdHigh = SioReadRegister(SioPort2E, SioChipIdHigh);
  const UINT8 IdLow = SioReadRegister(SioPort2E, SioChipIdLow);
  if (IdHigh == SioChipId8628High && IdLow == SioChipId8628Low) {
    SioWriteTable(SioPort2E, SioTable8628);
  }
  IoWrite8(SioPort2E, SioConfigControl);
  IoWrite8(SioPort2E + 1, SioExitControl2E);
}

// The chip with ID 0xF1 answers at 0x4E once given the 0x55 key, else at 0x2E.
UINT16 SioFindChipF1Port() {
  IoWrite8(SioPort4E, SioEntryKey55);
  return IoRead8(SioPort4E) == SioEntryKey55 ? SioPort4E : SioPort2E;
}

bool EmbeddedControllerPresent() { return IoRead8(EcCommandPort) != BusIdle && IoRead8(EcDataPort) != BusIdle; }

VOID ProgramGroupAControllers() {
  (VOID) LpcGenericDecodeAdd(GroupADecodeLength);

  IoWrite8(SioPort164E, SioEntryKey55);
  if (SioReadRegister(SioPort164E, SioChip164EIdRegister) == SioChip164EId) {
    SioWriteTable(SioPort164E, SioTable164E);
    IoWrite8(SioPort164E, SioExitKeyAA);
    IoWrite8(EcPort68C, EcPort68CValue);
  }

  SioChipEaInit();

  IoWrite8(SioPort4E, SioEntryKey55);
  if (IoRead8(SioPort4E) != BusIdle) {
    SioWriteTable(SioPort4E, SioTable4E);
    IoWrite8(SioPort164E, SioExitKeyAA);
  }

  if (SioReadRegister(SioPort2E, SioChipIdHigh) == SioChipIdF4) {
    SioWriteTable(SioPort2E, SioTableF4);
  }
}

VOID ProgramGroupA() {
  if (EmbeddedControllerPresent()) {
    ProgramGroupAControllers();
  }
  // No serial port answers yet: fall back to the chip with ID 0xF1.
  if (IoRead8(Com1Port) != BusIdle) {
    return;
  }
  const UINT16 Port = SioFindChipF1Port();
  if (SioReadRegister(Port, SioChipIdHigh) == SioChipIdF1) {
    SioWriteTable(Port, SioTableF1GroupA);
  }
}

VOID ProgramGroupB() {
  const UINT16 Port = SioFindChipF1Port();
  if (SioReadRegister(Port, SioChipIdHigh) == SioChipIdF1) {
    SioWriteTable(Port, SioTableF1GroupB);
    return;
  }
  IoWrite8(SioPort4E, SioEntryKey5A);
  if (SioReadRegister(SioPort4E, SioChipIdHigh) == SioChipId03) {
    SioWriteTable(SioPort4E, SioTable03GroupB);
  }
  IoWrite8(SioPort4E, SioExitKeyA5);
}

// Whether a register value opens the port: enabled, and the port's bits
// 15..2 equal to its base's outside the address mask.
bool RegisterDecodes(UINT32 Value, UINT32 Port) {
  const UINT32 Ignored = ((Value & GenericDecodeLengthMask) >> GenericDecodeLengthShift) | GenericDecodeAlwaysIgnored;
  return (Value & GenericDecodeEnable) != 0 && ((Port ^ Value) & GenericDecodeBaseMask & ~Ignored) == 0;
}

bool AnyRegisterDecodes(const UINT32 (&Values)[LPC_GENERIC_DECODE_COUNT], UINT32 Port) {
  for (UINT32 Value : Values) {
    if (RegisterDecodes(Value, Port)) {
      return true;
    }
  }
  return false;
}

// The ports a register can open share bits 15..8 with its base: one block of
// 256, compared in 4-port steps (bits 1..0 are never compared).
constexpr UINT32 GenericDecodeBlock = 0x100;
UINT32 BlockOf(UINT32 Value) { return Value & GenericDecodeBaseMask & ~(GenericDecodeBlock - 1); }

// Every port of [First, First + Length) open.
bool RangeDecoded(const UINT32 (&Values)[LPC_GENERIC_DECODE_COUNT], UINT32 First, UINT32 Length) {
  for (UINT32 Port = First; Port < First + Length; Port += GenericDecodeMinLength) {
    if (!AnyRegisterDecodes(Values, Port)) {
      return false;
    }
  }
  return true;
}

UINT32 RoundUpToStep(UINT32 Length) {
  return (Length + GenericDecodeMinLength - 1) & ~(GenericDecodeMinLength - 1);
}

// Length is a power of two and Base a multiple of it: one window a register can hold.
bool IsGenericWindow(UINT32 Base, UINT32 Length) {
  return Length >= GenericDecodeMinLength && Length <= LPC_GENERIC_DECODE_MAX_LENGTH &&
         (Length & (Length - 1)) == 0 && (Base & (Length - 1)) == 0;
}

UINT32 EncodeGenericRange(UINT32 Base, UINT32 Length) {
  return (((Length - 1) << GenericDecodeLengthShift) & GenericDecodeLengthMask) | Base | GenericDecodeEnable;
}

// What LpcGenericDecodeAdd does: return Status, after writing Value into
// register Slot when Slot names one.
struct GENERIC_DECODE_CHOICE {
  EFI_STATUS Status;
  UINTN Slot;
  UINT32 Value;
};
constexpr UINTN NoSlot = LPC_GENERIC_DECODE_COUNT;

// The choice as the steps have it: each register read as a base and a length
// (the mask plus 4) and compared with the request as intervals.
GENERIC_DECODE_CHOICE ChooseAsWritten(const UINT32 (&Values)[LPC_GENERIC_DECODE_COUNT], UINT32 Base, UINT32 Length) {
  if (Length > LPC_GENERIC_DECODE_MAX_LENGTH) {
    return {EFI_INVALID_PARAMETER, NoSlot, 0};
  }
  const UINT32 End = Base + Length;
  for (UINTN Slot = 0; Slot < LPC_GENERIC_DECODE_COUNT; Slot++) {
    const UINT32 EntryBase = Values[Slot] & GenericDecodeBaseMask;
    const UINT32 EntryEnd =
        EntryBase + ((Values[Slot] & GenericDecodeLengthMask) >> GenericDecodeLengthShift) + GenericDecodeMinLength;
    if (EntryBase == 0) {
      continue;
    }
    if (!((EntryBase <= Base && EntryEnd > Base) || (End > EntryBase && End <= EntryEnd))) {
      continue;
    }
    if (EntryBase <= Base && Length <= EntryEnd - EntryBase) {
      return {EFI_SUCCESS, NoSlot, 0};
    }
    const UINT32 MergedBase = EntryBase < Base ? EntryBase : Base;
    const UINT32 MergedEnd = EntryEnd > End ? EntryEnd : End;
    return {EFI_SUCCESS, Slot, EncodeGenericRange(MergedBase, MergedEnd - MergedBase)};
  }
  for (UINTN Slot = 0; Slot < LPC_GENERIC_DECODE_COUNT; Slot++) {
    if ((Values[Slot] & GenericDecodeBaseMask) == 0) {
      return {EFI_SUCCESS, Slot, EncodeGenericRange(Base, Length)};
    }
  }
  return {EFI_OUT_OF_RESOURCES, NoSlot, 0};
}

// Clean, by the ports the registers really decode: a success leaves every
// asked port open; a write closes no open port and opens none outside the
// request's 4-port steps.
bool IsClean(const UINT32 (&Values)[LPC_GENERIC_DECODE_COUNT], const GENERIC_DECODE_CHOICE &Choice, UINT32 Base,
             UINT32 Length) {
  if (Choice.Status != EFI_SUCCESS) {
    return true;
  }
  if (Choice.Slot == NoSlot) {
    return RangeDecoded(Values, Base, Length);
  }
  UINT32 After[LPC_GENERIC_DECODE_COUNT];
  for (UINTN Slot = 0; Slot < LPC_GENERIC_DECODE_COUNT; Slot++) {
    After[Slot] = Slot == Choice.Slot ? Choice.Value : Values[Slot];
  }
  const UINT32 Old = Values[Choice.Slot];
  const UINT32 Asked = RoundUpToStep(Length);
  for (UINT32 Step = 0; Step < GenericDecodeBlock; Step += GenericDecodeMinLength) {
    const UINT32 OldPort = BlockOf(Old) + Step;
    if (RegisterDecodes(Old, OldPort) && !AnyRegisterDecodes(After, OldPort)) {
      return false;
    }
    const UINT32 NewPort = BlockOf(Choice.Value) + Step;
    const bool Requested = NewPort >= Base && NewPort - Base < Asked;
    if (RegisterDecodes(Choice.Value, NewPort) && !Requested && !AnyRegisterDecodes(Values, NewPort)) {
      return false;
    }
  }
  return RangeDecoded(After, Base, Length);
}

// The request's window written over a register that loses nothing by it.
GENERIC_DECODE_CHOICE ChooseByDecode(const UINT32 (&Values)[LPC_GENERIC_DECODE_COUNT], UINT32 Base, UINT32 Length) {
  if (RangeDecoded(Values, Base, Length)) {
    return {EFI_SUCCESS, NoSlot, 0};
  }
  const UINT32 Window = RoundUpToStep(Length);
  if (!IsGenericWindow(Base, Window)) {
    return {EFI_INVALID_PARAMETER, NoSlot, 0};
  }
  // The first enabled register inside the window, free register, disabled register.
  UINTN Inside = NoSlot, Free = NoSlot, Disabled = NoSlot;
  for (UINTN Slot = 0; Slot < LPC_GENERIC_DECODE_COUNT; Slot++) {
    const UINT32 Value = Values[Slot];
    if ((Value & GenericDecodeEnable) == 0) {
      if ((Value & GenericDecodeBaseMask) == 0) {
        Free = Free == NoSlot ? Slot : Free;
      } else {
        Disabled = Disabled == NoSlot ? Slot : Disabled;
      }
      continue;
    }
    bool AllInside = true;
    for (UINT32 Step = 0; Step < GenericDecodeBlock; Step += GenericDecodeMinLength) {
      const UINT32 Port = BlockOf(Value) + Step;
      AllInside = AllInside && (!RegisterDecodes(Value, Port) || (Port >= Base && Port - Base < Window));
    }
    if (AllInside && Inside == NoSlot) {
      Inside = Slot;
    }
  }
  const UINTN Slot = Inside != NoSlot ? Inside : Free != NoSlot ? Free : Disabled;
  if (Slot == NoSlot) {
    return {EFI_OUT_OF_RESOURCES, NoSlot, 0};
  }
  return {EFI_SUCCESS, Slot, EncodeGenericRange(Base, Window)};
}

UINTN GenericDecodeRegister(UINTN Slot) { return LPC_BRIDGE + LPC_GENERIC_DECODE_FIRST + 4 * Slot; }
UINTN GenericDecodeMirror(UINTN Slot) { return PCH_GENERIC_DECODE_MIRROR_FIRST + 4 * Slot; }

}  // namespace

UINT32 PchGeneration() {
  if (PchGenerationCache != PCH_GENERATION_OTHER) {
    return PchGenerationCache;
  }
  const UINT16 DeviceId = MmioRead16(LPC_BRIDGE + PCI_DEVICE_ID);
  if (ListContains(PchFamily1DeviceIds, DeviceId)) {
    PchGenerationCache = PCH_GENERATION_FAMILY_1;
  } else if (ListContains(PchFamily2DeviceIds, DeviceId)) {
    PchGenerationCache = PCH_GENERATION_FAMILY_2;
  } else {
    PchGenerationCache = PCH_GENERATION_OTHER;
  }
  return PchGenerationCache;
}

EFI_STATUS AcpiBaseInit() {
  const UINT32 Generation = PchGeneration();
  if (DecodeLocked() || PmControllerAbsent()) {
    return EFI_UNSUPPORTED;
  }
  const UINTN Control = PM_CONTROLLER + PMC_ACPI_CONTROL;
  const UINTN Base = PM_CONTROLLER + PMC_ACPI_BASE;
  MmioWrite8(Control, static_cast<UINT8>(MmioRead8(Control) & ~PMC_ACPI_CONTROL_ENABLE));
  MmioWrite16(Base, static_cast<UINT16>((MmioRead16(Base) & AcpiBaseKeptBits) | AcpiIoBase));
  MmioWrite8(Control, static_cast<UINT8>(MmioRead8(Control) | PMC_ACPI_CONTROL_ENABLE));
  PrivateWrite32(PCH_ACPI_BASE_MIRROR, AcpiBaseMirrorValue);
  PrivateWrite32(PCH_ACPI_CONTROL_MIRROR,
                 Generation == PCH_GENERATION_FAMILY_2 ? AcpiControlMirrorFamily2 : AcpiControlMirrorOther);
  return EFI_SUCCESS;
}

// The rule. The steps as written choose, reading each register as a base and
// a length (mask + 4): a register that covers the request (nothing written),
// else the first register overlapping it widened to their union, else the
// first register with base 0 given the request, else no register. Their
// choice stands whenever it is clean by the ports the registers really
// decode (base and mask): a success leaves every asked port open, and a
// write closes no open port and opens none beyond the request's 4-port
// steps. Only where it is not clean is the request opened by the decoding:
// nothing written when every asked port is open already; refused when the
// request's 4-port steps are not one window at the base (a power of two it is
// a multiple of); else that window written over the first enabled register
// lying inside it, else the first free register (base 0, disabled), else the
// first disabled one; else no register can take it.
EFI_STATUS LpcGenericDecodeAdd(UINT32 Length) {
  const UINT32 Base = LPC_GENERIC_DECODE_BASE;
  UINT32 Values[LPC_GENERIC_DECODE_COUNT];
  for (UINTN Slot = 0; Slot < LPC_GENERIC_DECODE_COUNT; Slot++) {
    Values[Slot] = MmioRead32(GenericDecodeRegister(Slot));
  }
  GENERIC_DECODE_CHOICE Choice = ChooseAsWritten(Values, Base, Length);
  if (!IsClean(Values, Choice, Base, Length)) {
    Choice = ChooseByDecode(Values, Base, Length);
  }
  if (Choice.Slot == NoSlot) {
    return Choice.Status;
  }
  if (DecodeLocked()) {
    return EFI_UNSUPPORTED;
  }
  MmioWrite32(GenericDecodeRegister(Choice.Slot), Choice.Value);
  PrivateWrite32(GenericDecodeMirror(Choice.Slot), Choice.Value);
  return EFI_SUCCESS;
}

VOID SioChipEaInit() {
  if (SioReadRegister(SioPort2E, SioChipIdHigh) != SioChipIdEa) {
    return;
  }
  (VOID) LpcGenericDecodeAdd(EaDecodeLength);
  for (const IO_PORT_VALUE &Write : EaControllerPorts) {
    IoWrite8(Write.Port, Write.Value);
  }
  SioWriteTable(SioPort2E, SioTableEaSerial);
  IoWrite8(SioPort164E, SioEntryKey55);
  SioWriteTable(SioPort4E, SioTableEa4E);
  IoWrite8(SioPort164E, SioExitKeyAA);
  SioWriteTable(SioPort2E, SioTableEaDevice0);
}

EFI_STATUS LpcSuperIoInit() {
  if (PmControllerAbsent() || (MmioRead16(PM_CONTROLLER + PMC_ACPI_BASE) & AcpiBaseAddressMask) == 0) {
    (VOID) AcpiBaseInit();
  }
  ProgramLpcDecode();
  ProgramChip8628();

  const UINT16 HostBridgeId = MmioRead16(HOST_BRIDGE + PCI_DEVICE_ID);
  if (ListContains(HostBridgeGroupA, HostBridgeId)) {
    ProgramGroupA();
  } else if (ListContains(HostBridgeGroupB, HostBridgeId)) {
    ProgramGroupB();
  }
  return EFI_SUCCESS;
}
