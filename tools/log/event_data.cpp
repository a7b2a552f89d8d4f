#include "tools/log/event_data.h"

#include <cstdio>
#include <cstring>

#include "tools/common/format.h"
#include "tools/log/log_decoder.h"

namespace tcgsim {

namespace {

std::string Hex64(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

void AppendUtf8(std::string &out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsControl(uint32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

// UTF-16LE code units as UTF-8, up to a NUL; a lone surrogate as U+FFFD.
std::string Utf16ToUtf8(const std::vector<uint8_t> &b, size_t at, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars; ++i) {
    uint32_t c = Le16(b, at + 2 * i);
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < chars) {
      const uint32_t low = Le16(b, at + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    AppendUtf8(out, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
  }
  return out;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t> &b, size_t at, size_t length) {
  return std::vector<uint8_t>(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + length));
}

DataField TextField(const std::string &name, std::string text) { return {name, DataField::Kind::Text, std::move(text), 0, {}}; }
DataField NumberField(const std::string &name, uint64_t number) { return {name, DataField::Kind::Number, "", number, {}}; }
DataField ListField(const std::string &name, std::vector<std::vector<DataField>> items) {
  return {name, DataField::Kind::List, "", 0, std::move(items)};
}

std::string ByteCount(uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// A description of `size` bytes at `at`, as firmware gives a blob or a table set a name: text or hex.
std::string Description(const std::vector<uint8_t> &data, size_t at, size_t size) {
  const std::vector<uint8_t> bytes = Slice(data, at, size);
  return DataText(bytes).value_or(Hex(bytes));
}

// UEFI_VARIABLE_DATA: GUID, name length (characters), data length, name, data.
std::optional<EventData> VariableEvent(const std::vector<uint8_t> &data) {
  if (data.size() < 32) return std::nullopt;
  const uint64_t name_chars = Le64(data, 16), data_length = Le64(data, 24);
  if (name_chars > (data.size() - 32) / 2 || data_length != data.size() - 32 - 2 * name_chars) return std::nullopt;
  const std::string name = Utf16ToUtf8(data, 32, name_chars), guid = GuidText(data.data());
  return EventData{name + " " + guid + " (" + ByteCount(data_length) + ")",
                   {TextField("variable_guid", guid), NumberField("variable_name_length", name_chars),
                    NumberField("variable_data_size", data_length), TextField("variable_name", name),
                    TextField("variable_data", Hex(Slice(data, 32 + 2 * name_chars, data_length)))}};
}

// UEFI_IMAGE_LOAD_EVENT: where the image is, its length, its link-time address, its device path.
std::optional<EventData> ImageLoadEvent(const std::vector<uint8_t> &data) {
  if (data.size() < 32) return std::nullopt;
  const uint64_t path_length = Le64(data, 24);
  if (path_length != data.size() - 32) return std::nullopt;
  const std::string path = DevicePathText(Slice(data, 32, path_length));
  EventData out{"image at " + Address(Le64(data, 0)) + ", " + ByteCount(Le64(data, 8)) + (path.empty() ? "" : ", " + path),
                {TextField("image_address", Address(Le64(data, 0))), NumberField("image_length", Le64(data, 8)),
                 TextField("image_link_time_address", Address(Le64(data, 16))),
                 TextField("device_path", Hex(Slice(data, 32, path_length)))}};
  if (!path.empty()) out.fields.push_back(TextField("device_path_text", path));
  return out;
}

// UEFI_PLATFORM_FIRMWARE_BLOB (base, length) and, with a description first, UEFI_PLATFORM_FIRMWARE_BLOB2.
std::optional<EventData> FirmwareBlobEvent(const std::vector<uint8_t> &data, bool described) {
  const size_t at = described ? (data.empty() ? 0 : 1u + data[0]) : 0;
  if ((described && data.empty()) || data.size() != at + 16) return std::nullopt;
  EventData out{"blob at " + Address(Le64(data, at)) + ", " + ByteCount(Le64(data, at + 8)), {}};
  if (described) {
    out.fields.push_back(TextField("blob_description", Description(data, 1, data[0])));
    out.summary = out.fields[0].text + ", " + out.summary;
  }
  out.fields.push_back(TextField("blob_address", Address(Le64(data, at))));
  out.fields.push_back(NumberField("blob_length", Le64(data, at + 8)));
  return out;
}

// UEFI_HANDOFF_TABLE_POINTERS: a count, then {vendor GUID, address} per table; the 2 form has a description first.
std::optional<EventData> HandoffTablesEvent(const std::vector<uint8_t> &data, bool described) {
  const size_t at = described ? (data.empty() ? 0 : 1u + data[0]) : 0;
  if ((described && data.empty()) || data.size() < at + 8) return std::nullopt;
  const uint64_t count = Le64(data, at);
  if (count > (data.size() - at - 8) / 24 || data.size() != at + 8 + count * 24) return std::nullopt;
  EventData out;
  out.summary = std::to_string(count) + (count == 1 ? " configuration table" : " configuration tables");
  if (described) {
    out.fields.push_back(TextField("table_description", Description(data, 1, data[0])));
    out.summary = out.fields[0].text + ", " + out.summary;
  }
  out.fields.push_back(NumberField("table_count", count));
  std::vector<std::vector<DataField>> tables;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t entry = at + 8 + i * 24;
    tables.push_back({TextField("vendor_guid", GuidText(data.data() + entry)),
                      TextField("address", Address(Le64(data, entry + 16)))});
  }
  out.fields.push_back(ListField("tables", std::move(tables)));
  return out;
}

// UEFI_GPT_DATA: the partition table header (92 bytes), a partition count, the partition entries.
std::optional<EventData> GptEvent(const std::vector<uint8_t> &data) {
  constexpr size_t kHeader = 92;
  if (data.size() < kHeader + 8 || std::memcmp(data.data(), "EFI PART", 8) != 0) return std::nullopt;
  const uint32_t entry_size = Le32(data, 84);
  const uint64_t count = Le64(data, kHeader);
  if (entry_size < 128 || count > (data.size() - kHeader - 8) / entry_size ||
      data.size() != kHeader + 8 + count * entry_size)
    return std::nullopt;
  const std::string disk = GuidText(data.data() + 56);
  EventData out{"GPT of disk " + disk + ", " + std::to_string(count) + (count == 1 ? " partition" : " partitions"),
                {TextField("disk_guid", disk), NumberField("partition_count", count)}};
  std::vector<std::vector<DataField>> partitions;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t e = kHeader + 8 + i * entry_size;
    partitions.push_back({TextField("type_guid", GuidText(data.data() + e)),
                          TextField("partition_guid", GuidText(data.data() + e + 16)),
                          NumberField("starting_lba", Le64(data, e + 32)), NumberField("ending_lba", Le64(data, e + 40)),
                          TextField("attributes", Hex64(Le64(data, e + 48))),
                          TextField("name", Utf16ToUtf8(data, e + 56, 36))});
  }
  out.fields.push_back(ListField("partitions", std::move(partitions)));
  return out;
}

// TCG_DEVICE_SECURITY_EVENT_DATA: its signature (version 1 or 2), version and device type.
std::optional<EventData> SpdmEvent(const std::vector<uint8_t> &data) {
  if (data.size() < 28 || (std::memcmp(data.data(), "SPDM Device Sec\0", 16) != 0 &&
                           std::memcmp(data.data(), "SPDM Device Sec2", 16) != 0))
    return std::nullopt;
  const uint32_t type = Le32(data, 24);
  const char *const kTypes[] = {"no device", "PCI device", "USB device"};
  const std::string device = type < 3 ? kTypes[type] : "device type " + std::to_string(type);
  return EventData{"SPDM measurement of a " + device,
                   {TextField("signature", data[15] == '2' ? "SPDM Device Sec2" : "SPDM Device Sec"),
                    NumberField("version", Le16(data, 16)), NumberField("device_type", type)}};
}

// TCG_PCClientTaggedEvent: an event ID, the size of its data, the data.
std::optional<EventData> TaggedEvent(const std::vector<uint8_t> &data) {
  if (data.size() < 8 || Le32(data, 4) != data.size() - 8) return std::nullopt;
  return EventData{"tagged event " + Hex32(Le32(data, 0)) + ", " + ByteCount(data.size() - 8),
                   {TextField("event_id", Hex32(Le32(data, 0))), NumberField("event_data_size", data.size() - 8),
                    TextField("event_data", Hex(Slice(data, 8, data.size() - 8)))}};
}

// EV_NO_ACTION events, known by their signature.
std::optional<EventData> NoActionEvent(const std::vector<uint8_t> &data) {
  struct Known {
    const char *signature;
    const char *summary;
  };
  const Known kKnown[] = {{kHeaderEventSignature, "header event (the log's banks)"},
                          {"SP800-155 Event", "SP800-155 reference measurements"},
                          {"NvIndexInstance", "NV index instance"},
                          {"NvIndexDynamic", "NV index dynamic"}};
  if (data.size() == 17 && std::memcmp(data.data(), kStartupLocalitySignature, 16) == 0)
    return EventData{"startup locality " + std::to_string(data[16]),
                     {TextField("signature", kStartupLocalitySignature), NumberField("startup_locality", data[16])}};
  for (const Known &k : kKnown)
    if (data.size() >= 16 && std::memcmp(data.data(), k.signature, std::strlen(k.signature) + 1) == 0)
      return EventData{k.summary, {TextField("signature", k.signature)}};
  return std::nullopt;
}

// One node's text in the UEFI device path text form; the generic form for the rest.
std::string NodeText(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &n) {
  char text[160];
  const size_t size = n.size();
  if (type == 1 && subtype == 1 && size == 2) {
    std::snprintf(text, sizeof(text), "Pci(0x%X,0x%X)", n[1], n[0]);
    return text;
  }
  if (type == 2 && subtype == 1 && size == 8) {
    const uint32_t hid = Le32(n, 0), uid = Le32(n, 4);
    if (hid == 0x0A0341D0) std::snprintf(text, sizeof(text), "PciRoot(0x%X)", uid);
    else if (hid == 0x0A0841D0) std::snprintf(text, sizeof(text), "PcieRoot(0x%X)", uid);
    else std::snprintf(text, sizeof(text), "Acpi(0x%08X,0x%X)", hid, uid);
    return text;
  }
  if (type == 3 && subtype == 18 && size == 6) {
    std::snprintf(text, sizeof(text), "Sata(0x%X,0x%X,0x%X)", Le16(n, 0), Le16(n, 2), Le16(n, 4));
    return text;
  }
  if (type == 3 && subtype == 23 && size == 12) {
    std::snprintf(text, sizeof(text), "NVMe(0x%X,%s)", Le32(n, 0), Hex(Slice(n, 4, 8)).c_str());
    return text;
  }
  if (type == 3 && subtype == 5 && size == 2) {
    std::snprintf(text, sizeof(text), "USB(0x%X,0x%X)", n[0], n[1]);
    return text;
  }
  if (type == 4 && subtype == 1 && size == 38) {
    const uint32_t partition = Le32(n, 0);
    const uint64_t start = Le64(n, 4), length = Le64(n, 12);
    if (n[37] == 2)
      std::snprintf(text, sizeof(text), "HD(%u,GPT,%s,0x%llX,0x%llX)", partition, GuidText(n.data() + 20).c_str(),
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
    else
      std::snprintf(text, sizeof(text), "HD(%u,MBR,0x%08X,0x%llX,0x%llX)", partition, Le32(n, 20),
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
    return text;
  }
  if (type == 4 && subtype == 4 && size % 2 == 0) return Utf16ToUtf8(n, 0, size / 2);
  if (type == 4 && (subtype == 6 || subtype == 7) && size == 16)
    return std::string(subtype == 6 ? "FvFile(" : "Fv(") + GuidText(n.data()) + ")";
  if (type == 4 && subtype == 8 && size == 20)
    return "Offset(" + Hex64(Le64(n, 4)) + "," + Hex64(Le64(n, 12)) + ")";
  if (type == 1 && subtype == 4 && size >= 16)
    return "VenHw(" + GuidText(n.data()) + (size > 16 ? "," + Hex(Slice(n, 16, size - 16)) : "") + ")";
  std::snprintf(text, sizeof(text), "Path(%u,%u,", type, subtype);
  return text + Hex(n) + ")";
}

}  // namespace

size_t Utf8Sequence(const uint8_t *b, size_t left, uint32_t &c) {
  if (b[0] < 0x80) {
    c = b[0];
    return 1;
  }
  size_t length = 0;
  uint32_t min = 0;
  if ((b[0] & 0xE0) == 0xC0) length = 2, c = b[0] & 0x1F, min = 0x80;
  else if ((b[0] & 0xF0) == 0xE0) length = 3, c = b[0] & 0x0F, min = 0x800;
  else if ((b[0] & 0xF8) == 0xF0) length = 4, c = b[0] & 0x07, min = 0x10000;
  else return 0;
  if (length > left) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((b[i] & 0xC0) != 0x80) return 0;
    c = c << 6 | (b[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

std::string GuidText(const uint8_t *b) {
  char text[40];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string DevicePathText(const std::vector<uint8_t> &path) {
  std::string text;
  size_t at = 0;
  while (at + 4 <= path.size()) {
    const uint8_t type = path[at], subtype = path[at + 1];
    const uint16_t length = Le16(path, at + 2);
    if (length < 4 || length > path.size() - at) return "";
    if (type == 0x7F) {
      if (subtype == 0xFF) return at + length == path.size() ? text : "";
      text += ",";  // the end of one instance
    } else {
      if (!text.empty() && text.back() != ',') text += "/";
      text += NodeText(type, subtype, Slice(path, at + 4, length - 4u));
    }
    at += length;
  }
  return "";  // no end node
}

std::optional<EventData> DecodeEventData(uint32_t event_type, const std::vector<uint8_t> &data) {
  switch (event_type) {
    case kEvNoAction:
      return NoActionEvent(data);
    case 0x01:  // EV_POST_CODE: a string, or the blob's base and length
      return DataText(data) ? std::nullopt : FirmwareBlobEvent(data, false);
    case 0x06:  // EV_EVENT_TAG
      return TaggedEvent(data);
    case 0x80000001:  // EV_EFI_VARIABLE_DRIVER_CONFIG
    case 0x80000002:  // EV_EFI_VARIABLE_BOOT
    case 0x8000000C:  // EV_EFI_VARIABLE_BOOT2
    case 0x800000E0:  // EV_EFI_VARIABLE_AUTHORITY
    case 0x800000E3:  // EV_EFI_SPDM_DEVICE_POLICY
    case 0x800000E4:  // EV_EFI_SPDM_DEVICE_AUTHORITY
      return VariableEvent(data);
    case 0x80000003:  // EV_EFI_BOOT_SERVICES_APPLICATION
    case 0x80000004:  // EV_EFI_BOOT_SERVICES_DRIVER
    case 0x80000005:  // EV_EFI_RUNTIME_SERVICES_DRIVER
      return ImageLoadEvent(data);
    case 0x80000006:  // EV_EFI_GPT_EVENT
    case 0x8000000D:  // EV_EFI_GPT_EVENT2
      return GptEvent(data);
    case 0x80000008:  // EV_EFI_PLATFORM_FIRMWARE_BLOB
      return FirmwareBlobEvent(data, false);
    case 0x8000000A:  // EV_EFI_PLATFORM_FIRMWARE_BLOB2
      return FirmwareBlobEvent(data, true);
    case 0x80000009:  // EV_EFI_HANDOFF_TABLES
      return HandoffTablesEvent(data, false);
    case 0x8000000B:  // EV_EFI_HANDOFF_TABLES2
      return HandoffTablesEvent(data, true);
    case 0x800000E1:  // EV_EFI_SPDM_FIRMWARE_BLOB
    case 0x800000E2:  // EV_EFI_SPDM_FIRMWARE_CONFIG
      return SpdmEvent(data);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> DataText(const std::vector<uint8_t> &data) {
  size_t n = data.size();
  if (n > 0 && data[n - 1] == 0) --n;
  if (n == 0) return std::nullopt;
  // UTF-8 with no NUL inside, mostly printable: its control characters are shown escaped.
  size_t chars = 0, printable = 0;
  bool utf8 = true;
  for (size_t i = 0; i < n && utf8;) {
    uint32_t c = 0;
    const size_t length = Utf8Sequence(data.data() + i, n - i, c);
    utf8 = length != 0 && c != 0;
    ++chars;
    printable += IsControl(c) && c != '\t' && c != '\n' && c != '\r' ? 0 : 1;
    i += length;
  }
  if (utf8 && 2 * printable >= chars + 1) return std::string(data.begin(), data.begin() + static_cast<long>(n));
  // UTF-16LE of printable ASCII.
  if (data.size() % 2 != 0 || data.size() < 2) return std::nullopt;
  size_t units = data.size() / 2;
  if (Le16(data, 2 * (units - 1)) == 0) --units;
  if (units == 0) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < units; ++i) {
    const uint16_t c = Le16(data, 2 * i);
    if (c >= 0x7F || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return std::nullopt;
    text += static_cast<char>(c);
  }
  return text;
}

std::string EscapeText(const std::string &text) {
  std::string out;
  const auto *b = reinterpret_cast<const uint8_t *>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    const size_t length = Utf8Sequence(b + i, text.size() - i, c);
    char escape[16];
    if (length == 0) {
      std::snprintf(escape, sizeof(escape), "\\x%02x", b[i]);
      out += escape;
      ++i;
      continue;
    }
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c < 0x80 && IsControl(c)) {
      std::snprintf(escape, sizeof(escape), "\\x%02x", c);
      out += escape;
    } else if (IsControl(c)) {
      std::snprintf(escape, sizeof(escape), "\\u%04x", c);
      out += escape;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace tcgsim
