// What the event data of TCG PC Client and UEFI events says, field by field
// in the structure's own order: variable events with their name and GUID,
// image load events with their address, length and device path, firmware
// blobs, hand-off tables, GPT partition tables, SPDM device events and the
// EV_NO_ACTION events known by their signature; and event data as text where
// it is text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tcgsim {

struct DataField {
  enum class Kind { Text, Number, List };
  std::string name;
  Kind kind = Kind::Text;
  std::string text;  // Text: valid UTF-8
  uint64_t number = 0;
  std::vector<std::vector<DataField>> items;  // List: one object per item (tables, partitions)
};

struct EventData {
  std::string summary;  // a one-line account for people
  std::vector<DataField> fields;
};

// The fields of the data; nullopt when the type has no layout of its own or
// the data does not follow it.
std::optional<EventData> DecodeEventData(uint32_t event_type, const std::vector<uint8_t> &data);

// The data as text: UTF-8 (or UTF-16LE of printable ASCII, as firmware logs
// version strings), one terminating NUL left out; nullopt for binary data.
std::optional<std::string> DataText(const std::vector<uint8_t> &data);

// `text` for one line of a terminal: control characters, backslashes and
// quotes escaped (\n, \t, \x01, \\, \"), bytes that are no UTF-8 as \xNN.
std::string EscapeText(const std::string &text);

// The length of the UTF-8 sequence at `bytes` (of `left`) and its code
// point, or 0 when it is none (overlong, a surrogate, cut short).
size_t Utf8Sequence(const uint8_t *bytes, size_t left, uint32_t &code_point);

// "8be4df61-93ca-11d2-aa0d-00e098032b8c", from the 16 bytes of an EFI_GUID.
std::string GuidText(const uint8_t *bytes);

// A UEFI device path as text ("PciRoot(0x0)/Pci(0x1,0x1)/HD(1,GPT,...)/\EFI\BOOT\BOOTX64.EFI");
// empty when the nodes are malformed.
std::string DevicePathText(const std::vector<uint8_t> &path);

}  // namespace tcgsim
