#include "tpm/tpm_command.h"

#include "firmware/base_lib.h"
#include "firmware/hardware.h"
#include "firmware/module_state.h"
#include "tpm/tis.h"

MODULE_STATE UINT8 TpmCommandBuffer[TPM_COMMAND_BUFFER_SIZE];

namespace {

constexpr CHAR8 FORMAT_MARKER = '%';
constexpr CHAR8 FORMAT_PART_END = '/';

// The fixed-size directives and their sizes on the wire; "r" carries its own count.
struct TPM_FIXED_DIRECTIVE {
  CHAR8 Letter;
  UINT32 Size;
};
constexpr TPM_FIXED_DIRECTIVE FixedDirectives[] = {
    {'b', sizeof(UINT8)},
    {'w', sizeof(UINT16)},
    {'d', sizeof(UINT32)},
    {'h', TPM_HEADER_SIZE},
};
constexpr CHAR8 RAW_DIRECTIVE = 'r';
constexpr CHAR8 HEADER_DIRECTIVE = 'h';

// 0 for a letter that is not a fixed-size directive.
UINT32 FixedDirectiveSize(CHAR8 Letter) {
  for (const TPM_FIXED_DIRECTIVE &Directive : FixedDirectives) {
    if (Directive.Letter == Letter) {
      return Directive.Size;
    }
  }
  return 0;
}

// The further arguments, taken in order; a directive that finds its operand
// missing, or of another kind or size, is refused.
struct OPERAND_LIST {
  const TPM_COMMAND_OPERAND *Operands;
  UINTN Count;
  UINTN Next;
};

[[nodiscard]] EFI_STATUS TakeInteger(OPERAND_LIST *List, UINT64 *Integer) {
  if (List->Next == List->Count || List->Operands[List->Next].Kind != TpmOperandInteger) {
    return EFI_INVALID_PARAMETER;
  }
  *Integer = List->Operands[List->Next++].Integer;
  return EFI_SUCCESS;
}

// ObjectSize 0 accepts an address of any type; Writable refuses a const one.
[[nodiscard]] EFI_STATUS TakeAddress(OPERAND_LIST *List, UINTN ObjectSize, bool Writable, VOID **Address) {
  if (List->Next == List->Count) {
    return EFI_INVALID_PARAMETER;
  }
  const TPM_COMMAND_OPERAND &Operand = List->Operands[List->Next];
  const bool KindFits = Operand.Kind == TpmOperandOutput || (Operand.Kind == TpmOperandInput && !Writable);
  if (!KindFits || (ObjectSize != 0 && Operand.ObjectSize != ObjectSize)) {
    return EFI_INVALID_PARAMETER;
  }
  *Address = Operand.Address;
  ++List->Next;
  return EFI_SUCCESS;
}

// The two entries of an "r": the address first, then the count.
[[nodiscard]] EFI_STATUS TakeRaw(OPERAND_LIST *List, bool Writable, VOID **Address, UINT64 *Count) {
  RETURN_ON_ERROR(TakeAddress(List, 0, Writable, Address));
  return TakeInteger(List, Count);
}

// The letter of the next directive, its "%" stepped over; NUL at the end of
// the format. A "%" that ends the format is refused.
[[nodiscard]] EFI_STATUS ReadDirective(const CHAR8 **Format, CHAR8 *Letter) {
  const CHAR8 *At = *Format;
  if (*At == FORMAT_MARKER) {
    ++At;
    if (*At == '\0') {
      return EFI_INVALID_PARAMETER;
    }
  }
  *Letter = *At;
  *Format = *At == '\0' ? At : At + 1;
  return EFI_SUCCESS;
}

// The header's big-endian image, formed from one read of the caller's record.
VOID WriteHeader(UINT8 *Bytes, const VOID *Record) {
  TpmHeaderRecord Header;
  CopyMem(&Header, Record, sizeof(Header));
  TpmWriteBigEndian(Bytes + offsetof(TpmHeaderRecord, tag), Header.tag, sizeof(Header.tag));
  TpmWriteBigEndian(Bytes + offsetof(TpmHeaderRecord, paramSize), Header.paramSize, sizeof(Header.paramSize));
  TpmWriteBigEndian(Bytes + offsetof(TpmHeaderRecord, ordinal), Header.ordinal, sizeof(Header.ordinal));
}

VOID ReadHeader(VOID *Record, const UINT8 *Bytes) {
  TpmHeaderRecord Header;
  Header.tag = static_cast<UINT16>(TpmReadBigEndian(Bytes + offsetof(TpmHeaderRecord, tag), sizeof(Header.tag)));
  Header.paramSize = TpmReadBigEndian(Bytes + offsetof(TpmHeaderRecord, paramSize), sizeof(Header.paramSize));
  Header.returnCode = TpmReadBigEndian(Bytes + offsetof(TpmHeaderRecord, returnCode), sizeof(Header.returnCode));
  CopyMem(Record, &Header, sizeof(Header));
}

// Appends one command field at *Length.
[[nodiscard]] EFI_STATUS AppendCommandField(CHAR8 Letter, OPERAND_LIST *Operands, UINT32 *Length) {
  UINT8 *At = TpmCommandBuffer + *Length;
  const UINT32 Room = TPM_COMMAND_BUFFER_SIZE - *Length;
  if (Letter == RAW_DIRECTIVE) {
    VOID *Bytes = nullptr;
    UINT64 Count = 0;
    RETURN_ON_ERROR(TakeRaw(Operands, false, &Bytes, &Count));
    if (Count > Room) {
      return EFI_BUFFER_TOO_SMALL;
    }
    CopyMem(At, Bytes, Count);
    *Length += static_cast<UINT32>(Count);
    return EFI_SUCCESS;
  }
  const UINT32 Size = FixedDirectiveSize(Letter);
  if (Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Record = nullptr;
  UINT64 Integer = 0;
  if (Letter == HEADER_DIRECTIVE) {
    RETURN_ON_ERROR(TakeAddress(Operands, sizeof(TpmHeaderRecord), false, &Record));
  } else {
    RETURN_ON_ERROR(TakeInteger(Operands, &Integer));
  }
  if (Size > Room) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Letter == HEADER_DIRECTIVE) {
    WriteHeader(At, Record);
  } else {
    TpmWriteBigEndian(At, static_cast<UINT32>(Integer), Size);
  }
  *Length += Size;
  return EFI_SUCCESS;
}

// Serves one response destination from *Offset; Stop is set when the
// response ran out, after which no later destination is served.
[[nodiscard]] EFI_STATUS ServeResponseField(CHAR8 Letter, OPERAND_LIST *Operands, UINT32 Length, UINT32 *Offset,
                                            bool *Stop) {
  const UINT8 *At = TpmCommandBuffer + *Offset;
  const UINT32 Left = Length - *Offset;
  VOID *Destination = nullptr;
  if (Letter == RAW_DIRECTIVE) {
    UINT64 Size = 0;
    RETURN_ON_ERROR(TakeRaw(Operands, true, &Destination, &Size));
    if (Size > Left) {
      CopyMem(Destination, At, Left);
      *Stop = true;
      return EFI_SUCCESS;
    }
    CopyMem(Destination, At, Size);
    *Offset += static_cast<UINT32>(Size);
    return EFI_SUCCESS;
  }
  const UINT32 Size = FixedDirectiveSize(Letter);
  if (Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  RETURN_ON_ERROR(TakeAddress(Operands, Size, true, &Destination));
  if (Size > Left) {
    *Stop = true;
    return EFI_SUCCESS;
  }
  if (Letter == HEADER_DIRECTIVE) {
    ReadHeader(Destination, At);
  } else {
    const UINT32 Value = TpmReadBigEndian(At, Size);
    CopyMem(Destination, &Value, Size);  // the low bytes: host order is little-endian
  }
  *Offset += Size;
  return EFI_SUCCESS;
}

// Sends the built command, starts it and receives the response. Every
// exchange that reached the TPM ends with commandReady written.
[[nodiscard]] EFI_STATUS ExchangeCommand(UINTN TpmBase, UINT32 CommandLength, UINT32 *ResponseLength) {
  const EFI_STATUS SendStatus = TisSendCommand(TpmBase, CommandLength);
  if (EFI_ERROR(SendStatus)) {
    if (TpmBase != 0) {
      MmioWrite8(TpmBase + TPM_STS, TPM_STS_COMMAND_READY);
    }
    return SendStatus;
  }
  MmioWrite8(TpmBase + TPM_STS, TPM_STS_GO);
  SetMem(TpmCommandBuffer, sizeof(TpmCommandBuffer), 0);
  const EFI_STATUS ReceiveStatus = TisReceiveResponse(TpmBase, ResponseLength);
  MmioWrite8(TpmBase + TPM_STS, TPM_STS_COMMAND_READY);
  return ReceiveStatus;
}

}  // namespace

EFI_STATUS TpmCommandWithOperands(UINTN TpmBase, const CHAR8 *Format, const TPM_COMMAND_OPERAND *Operands,
                                  UINTN OperandCount) {
  OPERAND_LIST List = {Operands, OperandCount, 0};

  // No register is touched before the whole command is built.
  UINT32 CommandLength = 0;
  CHAR8 Letter = '\0';
  for (;;) {
    RETURN_ON_ERROR(ReadDirective(&Format, &Letter));
    if (Letter == '\0' || Letter == FORMAT_PART_END) {
      break;
    }
    RETURN_ON_ERROR(AppendCommandField(Letter, &List, &CommandLength));
  }
  const bool HasResponsePart = Letter == FORMAT_PART_END;

  UINT32 ResponseLength = 0;
  RETURN_ON_ERROR(ExchangeCommand(TpmBase, CommandLength, &ResponseLength));
  if (!HasResponsePart) {
    return EFI_SUCCESS;
  }

  // The receive never reports more than the buffer holds, and the parse reads
  // nothing past the response's length.
  UINT32 Offset = 0;
  for (;;) {
    RETURN_ON_ERROR(ReadDirective(&Format, &Letter));
    if (Letter == '\0') {
      return EFI_SUCCESS;
    }
    bool Stop = false;
    RETURN_ON_ERROR(ServeResponseField(Letter, &List, ResponseLength, &Offset, &Stop));
    if (Stop) {
      return EFI_SUCCESS;
    }
  }
}
