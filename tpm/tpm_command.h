// TPM 1.2 commands as the driver sends them: a format string names the fields
// of the command and of the wanted parts of the response, the further
// arguments supply the values and destinations. TpmCommand packs the command
// big-endian into TpmCommandBuffer, moves it over the TIS FIFO and unpacks the
// response into the destinations in host order. It knows no ordinal, tag or
// TPM return code: the caller builds the header and reads returnCode itself.
//
// Format: directives of one letter, each optionally preceded by one "%"; a
// "/" (also optionally after "%") ends the command part and starts the
// response part.
//   letter  bytes  command part takes          response part takes
//   b       1      an integer (low 8 bits)     UINT8 *
//   w       2      an integer (low 16 bits)    UINT16 *
//   d       4      an integer (low 32 bits)    UINT32 *
//   h       10     const TpmHeaderRecord *     TpmHeaderRecord *
//   r       n      a pointer, then n           a pointer, then its size n
// A response "r" copies up to n bytes; a response shorter than the response
// part asks for leaves the unreached destinations untouched.
#pragma once

#include "firmware/uefi_types.h"

inline constexpr UINT32 TPM_COMMAND_BUFFER_SIZE = 1024;

#pragma pack(push, 1)
// The TPM 1.2 command and response header in host byte order.
struct TpmHeaderRecord {
  UINT16 tag;
  UINT32 paramSize;  // the whole command or response, header included
  union {
    UINT32 ordinal;     // in a request
    UINT32 returnCode;  // in a response
  };
};
#pragma pack(pop)
static_assert(sizeof(TpmHeaderRecord) == 10);
static_assert(offsetof(TpmHeaderRecord, paramSize) == 2);
static_assert(offsetof(TpmHeaderRecord, ordinal) == 6);
static_assert(offsetof(TpmHeaderRecord, returnCode) == 6);

inline constexpr UINT32 TPM_HEADER_SIZE = sizeof(TpmHeaderRecord);
// The tag of every command the driver builds itself.
inline constexpr UINT16 TPM_TAG_RQU_COMMAND = 0x00C1;

// The one command and response buffer: it holds the command while it is built
// and sent, then is cleared and receives the response.
extern UINT8 TpmCommandBuffer[TPM_COMMAND_BUFFER_SIZE];

// A value of Size bytes (1, 2 or 4) in TPM byte order.
inline UINT32 TpmReadBigEndian(const UINT8 *Bytes, UINTN Size) {
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < Size; ++Index) {
    Value = (Value << 8) | Bytes[Index];
  }
  return Value;
}
inline VOID TpmWriteBigEndian(UINT8 *Bytes, UINT32 Value, UINTN Size) {
  for (UINTN Index = Size; Index > 0; --Index) {
    Bytes[Index - 1] = static_cast<UINT8>(Value);
    Value >>= 8;
  }
}

// One further argument of TpmCommand, with what the directive taking it needs
// to know: an integer, or an address with the size of the object it points to
// and whether it may be written.
enum TPM_OPERAND_KIND : UINT8 {
  TpmOperandInteger,
  TpmOperandInput,
  TpmOperandOutput,
};

struct TPM_COMMAND_OPERAND {
  TPM_OPERAND_KIND Kind;
  UINT64 Integer;
  VOID *Address;     // const unless the kind is TpmOperandOutput
  UINTN ObjectSize;  // sizeof the pointed-to type; 0 for VOID
};

template <class T>
struct TpmObjectSize {
  static constexpr UINTN Size = sizeof(T);
};
template <>
struct TpmObjectSize<VOID> {
  static constexpr UINTN Size = 0;
};

constexpr TPM_COMMAND_OPERAND TpmOperand(UINT64 Integer) { return {TpmOperandInteger, Integer, nullptr, 0}; }
template <class T>
TPM_COMMAND_OPERAND TpmOperand(const T *Input) {
  return {TpmOperandInput, 0, const_cast<T *>(Input), TpmObjectSize<T>::Size};
}
template <class T>
TPM_COMMAND_OPERAND TpmOperand(T *Output) {
  return {TpmOperandOutput, 0, Output, TpmObjectSize<T>::Size};
}

// TpmCommand over an explicit list of operands. A directive whose operand is
// missing or of the wrong kind or size is refused like an unknown letter:
// EFI_INVALID_PARAMETER, before any register is touched in the command part,
// after the exchange in the response part.
//
// EFI_SUCCESS               the response was received and the response part served
// EFI_INVALID_PARAMETER     a bad directive or operand, a "%" ending a part, TpmBase 0
// EFI_BUFFER_TOO_SMALL      the command exceeds 1024 bytes, or the response's paramSize does
// EFI_TIMEOUT               a wait of the TIS exchange ran out
// EFI_DEVICE_ERROR          a paramSize below 10, or the TPM stopped offering response bytes
[[nodiscard]] EFI_STATUS TpmCommandWithOperands(UINTN TpmBase, const CHAR8 *Format, const TPM_COMMAND_OPERAND *Operands,
                                                UINTN OperandCount);

// TpmCommand(TpmBase, Format, arguments...): the arguments of the command part,
// then those of the response part, as the table above gives them.
template <class... Arguments>
[[nodiscard]] EFI_STATUS TpmCommand(UINTN TpmBase, const CHAR8 *Format, Arguments... Argument) {
  // One spare entry keeps the array from being empty.
  const TPM_COMMAND_OPERAND Operands[] = {TpmOperand(Argument)..., TpmOperand(UINT64{0})};
  return TpmCommandWithOperands(TpmBase, Format, Operands, sizeof...(Arguments));
}
