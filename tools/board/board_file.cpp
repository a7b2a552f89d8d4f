/*
 * Turns a JSON board description into BoardOptions and prints BoardOptions back as JSON under the
 * same keys. ParseBoard starts from default options and overwrites just what the file mentions,
 * handing the memory layout, the TPM and the chipset to helpers that each fill their own part.
 * Checks that span several keys run after the parsing, because they need the final values whether
 * these came from the file or from defaults. A problem is reported through Where with the key it
 * belongs to, and the code relies on Fail not returning. The name tables serve both directions, so
 * a name added to one is both read and printed.
 */
#include "tools/board/board_file.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "board/debug_console.h"
#include "sim/board_description.h"
#include "sim/chipset/super_io.h"
#include "sim/tcg_provider.h"
#include "tools/common/format.h"
#include "tools/log/log_decoder.h"

namespace tcgsim {

namespace {

using ordered = nlohmann::ordered_json;

// Choice looks names up in these tables and NameOf looks up values. The strings are the file
// format, so renaming one makes existing board files fail, and their order is the order in which
// an error message lists them.
const std::pair<const char *, InterfaceAtLoad> kInterfaces[] = {
    {"open", InterfaceAtLoad::Open},
    {"no-tcg-protocol", InterfaceAtLoad::NoTcgProtocol},
    {"tpm-refused", InterfaceAtLoad::TpmRefused},
};

// TpmKind::Scripted has no entry because a file asks for it with an object, not a name. ParseTpm
// repeats these names by hand in its error message, so a new kind has to be added in both places.
const std::pair<const char *, TpmKind> kTpms[] = {
    {"libtpms", TpmKind::Libtpms},
    {"refuses-extend", TpmKind::RefusesExtend},
    {"refuses-discovery", TpmKind::RefusesDiscovery},
    {"absent", TpmKind::Absent},
    {"never-answers", TpmKind::NeverAnswers},
    {"silent-after-discovery", TpmKind::SilentAfterDiscovery},
};

// Both the wiring and the model of the legacy UART are chosen by name, each on its own, so a file
// can give one and leave the other at its default.
const std::pair<const char *, sim::LegacyUartWiring> kLegacyUartWirings[] = {
    {"absent", sim::LegacyUartWiring::Absent},
    {"fixed", sim::LegacyUartWiring::Fixed},
    {"super-io", sim::LegacyUartWiring::SuperIo},
};

const std::pair<const char *, sim::Uart16550::Model> kUartModels[] = {
    {"16450", sim::Uart16550::Model::Uart16450},
    {"16550a", sim::Uart16550::Model::Uart16550A},
    {"16750", sim::Uart16550::Model::Uart16750},
};

const std::pair<const char *, sim::SerialIoWiring> kSerialIoWirings[] = {
    {"absent", sim::SerialIoWiring::Absent},
    {"pci", sim::SerialIoWiring::Pci},
    {"hidden", sim::SerialIoWiring::Hidden},
};

// The Super I/O families by name; two of them sit at the port the board gives.
struct SuperIoChipKind {
  // The name used in board files. ChipsetJson prints it in place of the family's own name when it
  // finds a matching entry.
  const char *name;
  // Decides whether an entry must have a "port" key or must not have one.
  bool takes_port;
  // One signature for all the chips: those with a fixed port are wrapped in lambdas that ignore
  // the argument, which lets callers pass any port without looking at the kind first.
  sim::SuperIoFamily (*make)(uint16_t index_port);
};
// The error message in ParseChipset lists these names by hand, so the two must be kept in step.
const SuperIoChipKind kSuperIoChips[] = {
    {"8628", false, [](uint16_t) { return sim::super_io::Chip8628(); }},
    {"55aa", true, sim::super_io::Chip55AA},
    {"f4", false, [](uint16_t) { return sim::super_io::ChipF4(); }},
    {"f1", true, sim::super_io::ChipF1},
    {"03", false, [](uint16_t) { return sim::super_io::Chip03(); }},
    {"ea", false, [](uint16_t) { return sim::super_io::ChipEa(); }},
};

// Builds the key of a list element for messages: "board.memory" and 2 give "board.memory[2]",
// counting from 0 as the JSON list does.
std::string Indexed(const std::string &key, size_t i) { return key + "[" + std::to_string(i) + "]"; }

// The UEFI memory type numbers of EfiRuntimeServicesCode and EfiRuntimeServicesData.
constexpr uint32_t kRuntimeCodeType = 5, kRuntimeDataType = 6;
// A TPM 1.2 of the PC Client takes TPM_Extend of these from localities above 0 only.
constexpr uint32_t kFirstLocalityPcr = 17, kLastLocalityPcr = 22;

// One of the names of a table: "must be \"a\", \"b\" or \"c\"" otherwise.
template <typename T, size_t N>
T Choice(const json &value, const Where &where, const std::string &key, const std::pair<const char *, T> (&names)[N]) {
  // The comparison below is exact, including case.
  const std::string text = String(value, where, key);
  // Collected while searching, so the text is complete only when no name matched, which is the one
  // case that uses it.
  std::string choices;
  for (size_t i = 0; i < N; ++i) {
    if (text == names[i].first) return names[i].second;
    // The first entry is tested before the last, so a table with a single name gets no " or ".
    // With three names the separators are nothing, a comma, then " or ".
    choices += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + "\"" + names[i].first + "\"";
  }
  where.Fail(key, "must be " + choices);
}

// The reverse of Choice. The pointer returned is to a string literal in the table, so it stays
// valid after the call.
template <typename T, size_t N>
const char *NameOf(T value, const std::pair<const char *, T> (&names)[N]) {
  for (const auto &[name, v] : names)
    if (v == value) return name;
  // A value without an entry prints as "?", which is not a name in any of the tables, so Choice
  // would refuse it on reading.
  return "?";
}

// Ports and device IDs as they are usually written: "0x4E", "0x1918".
std::string HexShort(uint64_t value) {
  // The longest result is "0x", 16 digits and the terminating zero, 19 characters in all.
  char text[24];
  // No zero padding: 0x4E prints as "0x4E", not "0x004E". The cast matches the %llX format
  // whatever type uint64_t is.
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// A version as all four bytes "1.2.0.0", or major and minor "1.2"; nothing else.
TCG_VERSION Version(const json &value, const Where &where, const std::string &key) {
  // Only digits and dots get through the scan below, so signs, spaces and suffixes leave text
  // unread and are refused at the end.
  const std::string text = String(value, where, key);
  uint8_t parts[4] = {0, 0, 0, 0};
  // count is the number of parts stored and at is the first character not yet consumed. Each way
  // out of the loop leaves at short of the end of the text if something there did not fit.
  size_t count = 0, at = 0;
  while (count < 4) {
    size_t end = at;
    unsigned part = 0;
    // At most three digits are taken, so part cannot exceed 999 and cannot overflow. In "1.1234"
    // the fourth digit is left over and fails the final check.
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - at < 3)
      part = part * 10 + static_cast<unsigned>(text[end++] - '0');
    // Nothing is stored and at does not move, so an empty part, as in "1..2", or one above 255, as
    // in "1.256", leaves unread text behind.
    if (end == at || part > 255) break;
    parts[count++] = static_cast<uint8_t>(part);
    at = end;
    // A dot is always followed by a part: "1.3." is refused.
    if (at + 1 >= text.size() || text[at] != '.') break;
    // Steps over the dot. After a fourth part this leaves at on the start of a fifth, so
    // "1.2.0.0.5" ends the loop with text unread and is refused.
    ++at;
  }
  // Both halves are needed: "1.2.0" is read to its end but has three parts, and an empty string is
  // read to its end with none.
  if (at != text.size() || (count != 2 && count != 4))
    where.Fail(key, "must read MAJOR.MINOR or MAJOR.MINOR.REVMAJOR.REVMINOR, each 0 to 255, such as \"1.2.0.0\"");
  return {parts[0], parts[1], parts[2], parts[3]};
}

std::string VersionText(const TCG_VERSION &v) {
  return std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.RevMajor) + "." +
         std::to_string(v.RevMinor);
}

// Reads a list of UEFI memory descriptors, for the memory map and for the memory attributes table.
// Every member may be left out. The start and the page count are taken as given, with no check for
// alignment, overlap or overflow here.
std::vector<EFI_MEMORY_DESCRIPTOR> MemoryDescriptors(const json &value, const Where &where, const std::string &key,
                                                     bool with_attribute) {
  std::vector<EFI_MEMORY_DESCRIPTOR> list;
  const json &array = Array(value, where, key);
  for (size_t i = 0; i < array.size(); ++i) {
    const std::string at = Indexed(key, i);
    const json &d = Object(array[i], where, at);
    OnlyKeys(d, where, at, {"type", "start", "pages", "attribute"});
    // Zeroed first, so the members a file cannot set, such as VirtualStart, are 0.
    EFI_MEMORY_DESCRIPTOR descriptor{};
    descriptor.Type = MemoryType(d.value("type", json(0)), where, at + ".type");
    descriptor.PhysicalStart = Number(d.value("start", json(0)), where, at + ".start");
    // Counts EFI pages of 4 KiB: start 0x100000 with 16 pages covers 0x100000 to 0x10FFFF.
    descriptor.NumberOfPages = Number(d.value("pages", json(0)), where, at + ".pages");
    // The default depends on the table. A memory map entry gets 0xF, the four UEFI cacheability
    // bits UC, WC, WT and WB; an entry of the attributes table gets no bits unless the file names
    // them.
    descriptor.Attribute = Number(d.value("attribute", json(with_attribute ? 0 : 0xF)), where, at + ".attribute");
    list.push_back(descriptor);
  }
  return list;
}

ordered MemoryDescriptorsJson(const std::vector<EFI_MEMORY_DESCRIPTOR> &list) {
  // Made an array at once, because a default-constructed JSON value is null and an empty list
  // would print as null instead of [].
  ordered out = ordered::array();
  for (const EFI_MEMORY_DESCRIPTOR &d : list)
    out.push_back({{"type", MemoryTypeName(d.Type)},
                   {"start", Address(d.PhysicalStart)},
                   {"pages", d.NumberOfPages},
                   {"attribute", Address(d.Attribute)}});
  return out;
}

// Overwrites the parts of d that the file mentions. Each key is tested with contains before it is
// indexed, and this order matters: on a const nlohmann value, operator[] with a missing key is
// undefined behaviour. The last two arguments of Number are the largest and the smallest value
// taken.
void ParseDescription(const json &board, const Where &where, sim::BoardDescription &d) {
  // The ranges the simulated board takes, said as every other range is.
  if (board.contains("cpus")) d.cpus = static_cast<unsigned>(Number(board["cpus"], where, "board.cpus", 64, 1));
  if (board.contains("physical_address_bits"))
    d.physical_address_bits =
        static_cast<unsigned>(Number(board["physical_address_bits"], where, "board.physical_address_bits", 52, 20));
  if (board.contains("memory")) {
    // A list in the file replaces the default ranges as a whole; it does not add to them or patch
    // them. The "mmio" list works the same way.
    d.memory.clear();
    const json &list = Array(board["memory"], where, "board.memory");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = Indexed("board.memory", i);
      const json &r = Object(list[i], where, key);
      OnlyKeys(r, where, key, {"name", "base", "size", "type", "tested", "read_only"});
      // These three have no useful default. The others fall back to a generated name or to what
      // MemoryRange starts with.
      for (const char *needed : {"base", "size", "type"})
        if (!r.contains(needed)) where.Fail(key + "." + needed, "is missing");
      sim::MemoryRange range;
      // The number is the position in the list, so an unnamed third entry is "region 2" even when
      // the first two have names.
      range.name = r.contains("name") ? String(r["name"], where, key + ".name") : "region " + std::to_string(i);
      range.base = Number(r["base"], where, key + ".base");
      range.size = Number(r["size"], where, key + ".size");
      range.type = MemoryType(r["type"], where, key + ".type");
      if (r.contains("tested")) range.tested = Flag(r["tested"], where, key + ".tested");
      if (r.contains("read_only")) {
        // Zero is accepted for any memory type, as it asks for nothing read-only. Other values
        // need one of the two runtime types, so the type has to be read before this.
        range.read_only = Number(r["read_only"], where, key + ".read_only");
        // The memory attributes table describes runtime memory only.
        if (range.read_only != 0 && range.type != kRuntimeCodeType && range.type != kRuntimeDataType)
          where.Fail(key + ".read_only", "applies to runtime memory only (runtime-code, runtime-data), not to " +
                                             MemoryTypeName(range.type) + " memory");
      }
      d.memory.push_back(range);
    }
  }
  if (board.contains("mmio")) {
    // Emptied here so that "mmio": [] gives a board without MMIO ranges, while leaving the key out
    // keeps the defaults.
    d.mmio.clear();
    const json &list = Array(board["mmio"], where, "board.mmio");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = Indexed("board.mmio", i);
      const json &r = Object(list[i], where, key);
      OnlyKeys(r, where, key, {"name", "base", "size"});
      for (const char *needed : {"base", "size"})
        if (!r.contains(needed)) where.Fail(key + "." + needed, "is missing");
      // The GCD map has no descriptor of no bytes; an end past 2^64 is no range.
      const uint64_t base = Number(r["base"], where, key + ".base");
      const uint64_t size = Number(r["size"], where, key + ".size");
      if (size == 0) where.Fail(key + ".size", "is 0: an MMIO range has at least one byte");
      // Compared by subtraction because base + size could wrap to a small number and pass. With
      // base 0xFFFFFFFFFFFFF000 the largest size accepted is 0xFFF. CheckAddressWidth later adds
      // the two and depends on the sum not having wrapped.
      if (size > UINT64_MAX - base) where.Fail(key + ".size", "runs past the end of the 64-bit address space");
      d.mmio.push_back({r.contains("name") ? String(r["name"], where, key + ".name") : "MMIO " + std::to_string(i), base,
                        size});
    }
  }
  if (board.contains("smram")) {
    const json &smram = Object(board["smram"], where, "board.smram");
    OnlyKeys(smram, where, "board.smram", {"base", "size"});
    // Base and size are taken separately, so a file can move SMRAM and keep its default size, or
    // resize it in place.
    if (smram.contains("base")) d.smram_base = Number(smram["base"], where, "board.smram.base");
    if (smram.contains("size")) d.smram_size = Number(smram["size"], where, "board.smram.size");
  }
  if (board.contains("unreported_smram")) {
    const json &list = Array(board["unreported_smram"], where, "board.unreported_smram");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = Indexed("board.unreported_smram", i);
      const json &r = Object(list[i], where, key);
      OnlyKeys(r, where, key, {"name", "base", "size"});
      // Appended to what d already holds, unlike the memory and MMIO lists. Base and size are
      // optional here and default to 0.
      d.unreported_smram.push_back(
          {r.contains("name") ? String(r["name"], where, key + ".name") : "unreported SMRAM " + std::to_string(i),
           Number(r.value("base", json(0)), where, key + ".base"), Number(r.value("size", json(0)), where, key + ".size")});
    }
  }
  if (board.contains("log_area")) {
    const json &area = Object(board["log_area"], where, "board.log_area");
    OnlyKeys(area, where, "board.log_area", {"base", "size"});
    // Read before the size, because what a missing size means depends on the base.
    if (area.contains("base")) d.log_area_base = Number(area["base"], where, "board.log_area.base");
    // A file that says only "base": 0 removes the log area, so the default size has to go with it.
    // A file that moves the area to another base without giving a size keeps the default size.
    if (area.contains("size"))
      d.log_area_size = Number(area["size"], where, "board.log_area.size");
    else if (d.log_area_base == 0)
      d.log_area_size = 0;
    // After these two checks base and size are either both zero or both nonzero, so CheckEventsFit
    // can look at the size alone to learn whether there is a log area.
    if (d.log_area_base == 0 && d.log_area_size != 0)
      where.Fail("board.log_area.size", "is for a log area, and base 0 says the board has none");
    if (d.log_area_base != 0 && d.log_area_size == 0)
      where.Fail("board.log_area.size", "is 0: a log area has bytes (base 0 says the board has none)");
  }
  if (board.contains("memory_map")) d.memory_map = MemoryDescriptors(board["memory_map"], where, "board.memory_map", false);
  if (board.contains("gcd_map")) {
    // Built apart and assigned even when empty, so "gcd_map": [] means an explicit empty map,
    // which differs from a board that leaves the key out.
    std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd;
    const json &list = Array(board["gcd_map"], where, "board.gcd_map");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = Indexed("board.gcd_map", i);
      const json &g = Object(list[i], where, key);
      OnlyKeys(g, where, key, {"type", "base", "length", "capabilities"});
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
      descriptor.GcdMemoryType = static_cast<EFI_GCD_MEMORY_TYPE>(Number(g.value("type", json(0)), where, key + ".type", 7));
      descriptor.BaseAddress = Number(g.value("base", json(0)), where, key + ".base");
      descriptor.Length = Number(g.value("length", json(0)), where, key + ".length");
      descriptor.Capabilities = Number(g.value("capabilities", json(0)), where, key + ".capabilities");
      gcd.push_back(descriptor);
    }
    d.gcd_map = gcd;
  }
  if (board.contains("memory_attributes"))
    d.memory_attributes = MemoryDescriptors(board["memory_attributes"], where, "board.memory_attributes", true);
}

// The processors' physical address width reaches every range the board has.
void CheckAddressWidth(const sim::BoardDescription &d, const Where &where) {
  // Shifting a 64-bit value by 64 or more is undefined. A width read from a file is between 20 and
  // 52 and goes on to the comparison.
  if (d.physical_address_bits >= 64) return;
  // The first address out of reach: 36 bits give 0x1000000000.
  const uint64_t reach = uint64_t{1} << d.physical_address_bits;
  // Each entry holds a label for the message and the address just past the range's last byte.
  std::vector<std::pair<std::string, uint64_t>> ends = {{"SMRAM", d.smram_base + d.smram_size}};
  for (const sim::MemoryRange &r : d.memory) ends.push_back({"memory range \"" + r.name + "\"", r.base + r.size});
  for (const sim::MmioRange &r : d.mmio) ends.push_back({"MMIO range \"" + r.name + "\"", r.base + r.size});
  // An end equal to reach is allowed, since the last byte is then one below it. With 36 bits a
  // range may end at 0x1000000000 exclusive. The message speaks of last bytes, hence the two
  // subtractions of 1.
  for (const auto &[name, end] : ends)
    if (end > reach)
      where.Fail("board.physical_address_bits", std::to_string(d.physical_address_bits) + " bits reach " +
                                                    Address(reach - 1) + " at most, and " + name + " ends at " +
                                                    Address(end - 1));
}

// The boot-time TCG driver logs every pre-boot event: they fit the log area,
// and a board that has events has a log area.
void CheckEventsFit(const BoardOptions &options, bool given, const Where &where) {
  // A local copy in one form, because the file's events and the simulator's default events are of
  // different types.
  std::vector<PreBootEvent> events;
  if (options.events) {
    events = *options.events;
  } else {
    for (const sim::PreBootEvent &e : sim::DefaultPreBootEvents()) events.push_back({e.pcr_index, e.event_type, e.data});
  }
  const uint64_t room = options.board.log_area_size;
  // Default events on a board without a log area are passed over silently, so a file can remove
  // the area without also having to empty the event list. Only events the file itself asked for
  // are an error.
  if (room == 0) {
    if (given && !events.empty())
      where.Fail("board.events", "the board has no log area (\"log_area\" base 0) to log them in");
    return;
  }
  // A running total of the log's size: each event costs a record header plus its data, so even an
  // event without data takes room. Filling the area exactly is accepted.
  uint64_t used = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    used += kRecordHeaderSize + events[i].data.size();
    // The blame goes to what the file can change: the first event that no longer fits when the
    // file lists events, otherwise the log area that is too small for the default ones.
    if (used > room)
      where.Fail(given ? Indexed("board.events", i) : "board.log_area.size",
                 "does not fit the log area: the pre-boot events take " + std::to_string(used) +
                     " bytes of log up to this one, the log area holds " + std::to_string(room));
  }
}

// Accepts an object holding a script of command and response pairs, or one of the names in kTpms.
void ParseTpm(const json &tpm, const Where &where, BoardOptions &options) {
  if (tpm.is_object()) {
    OnlyKeys(tpm, where, "board.tpm", {"script", "after_discovery"});
    // A copy, not a reference: value() returns a temporary that is gone after this statement, and
    // the loop below still needs the list. A missing script is passed to Array as null.
    const json list = Array(tpm.value("script", json()), where, "board.tpm.script");
    options.tpm = TpmKind::Scripted;
    if (tpm.contains("after_discovery"))
      options.script_after_discovery = Flag(tpm["after_discovery"], where, "board.tpm.after_discovery");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = Indexed("board.tpm.script", i);
      const json &x = Object(list[i], where, key);
      OnlyKeys(x, where, key, {"command", "response"});
      ScriptedExchange exchange;
      // ParseHex is not given a Where and cannot say which entry was wrong, so its InputError is
      // caught and reported again under the entry's key.
      try {
        exchange.command = ParseHex(String(x.value("command", json()), where, key + ".command"), "command");
        exchange.response = ParseHex(String(x.value("response", json()), where, key + ".response"), "response");
      } catch (const InputError &e) {
        where.Fail(key, e.what());
      }
      options.tpm_script.push_back(exchange);
    }
    return;
  }
  const std::string kind = String(tpm, where, "board.tpm");
  // Searched here instead of through Choice so that the message can also offer the script form.
  for (const auto &[name, value] : kTpms) {
    if (kind == name) {
      options.tpm = value;
      return;
    }
  }
  where.Fail("board.tpm",
             "must be \"libtpms\", \"refuses-extend\", \"refuses-discovery\", \"absent\", \"never-answers\", "
             "\"silent-after-discovery\" or {\"script\": [...]}");
}

// Changes only the settings the file names; the rest of c keeps the values it came with.
void ParseChipset(const json &value, const Where &where, sim::ChipsetConfig &c) {
  const json &chipset = Object(value, where, "board.chipset");
  OnlyKeys(chipset, where, "board.chipset",
           {"host_bridge_id", "lpc_bridge_id", "pm_controller", "acpi_base", "decode_locked", "generic_decode",
            "super_io", "legacy_uart", "embedded_controller", "serial_io", "cmos"});
  // For the 16-bit values that sit directly under "chipset". It indexes the const object, so
  // callers must test contains first.
  const auto id = [&](const char *key) {
    return static_cast<uint16_t>(Number(chipset[key], where, std::string("board.chipset.") + key, 0xFFFF));
  };
  if (chipset.contains("host_bridge_id")) c.host_bridge_id = id("host_bridge_id");
  if (chipset.contains("lpc_bridge_id")) c.lpc_bridge_id = id("lpc_bridge_id");
  if (chipset.contains("pm_controller")) c.pm_controller = Flag(chipset["pm_controller"], where, "board.chipset.pm_controller");
  if (chipset.contains("acpi_base")) c.acpi_base = id("acpi_base");
  if (chipset.contains("decode_locked")) c.decode_locked = Flag(chipset["decode_locked"], where, "board.chipset.decode_locked");
  if (chipset.contains("generic_decode")) {
    const json &list = Array(chipset["generic_decode"], where, "board.chipset.generic_decode");
    if (list.size() > c.generic_decode.size())
      where.Fail("board.chipset.generic_decode", "holds at most " + std::to_string(c.generic_decode.size()) + " registers");
    // All registers are zeroed before the list is copied in, so a shorter list leaves the
    // remaining ones at 0 and not at their defaults.
    c.generic_decode = {};
    for (size_t i = 0; i < list.size(); ++i)
      c.generic_decode[i] =
          static_cast<uint32_t>(Number(list[i], where, Indexed("board.chipset.generic_decode", i), 0xFFFFFFFF));
  }
  if (chipset.contains("super_io")) {
    // The listed chips replace the default ones, and an empty list gives a board with no Super I/O
    // chip.
    c.super_io.clear();
    const json &list = Array(chipset["super_io"], where, "board.chipset.super_io");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = Indexed("board.chipset.super_io", i);
      const json &chip = Object(list[i], where, key);
      OnlyKeys(chip, where, key, {"chip", "port"});
      const std::string name = String(chip.value("chip", json()), where, key + ".chip");
      // Stays null when no name matches. It is dereferenced below only because Fail has left the
      // function by then.
      const SuperIoChipKind *kind = nullptr;
      for (const SuperIoChipKind &k : kSuperIoChips)
        if (name == k.name) kind = &k;
      if (kind == nullptr)
        where.Fail(key + ".chip", "must be \"8628\", \"55aa\", \"f4\", \"f1\", \"03\" or \"ea\"");
      // One comparison catches both mistakes: a missing port for a chip that needs one, and a port
      // given for a chip whose port is fixed. "55aa" without a port fails, and so does "f4" with
      // one.
      if (kind->takes_port != chip.contains("port"))
        where.Fail(key + ".port", kind->takes_port ? "is missing" : "is fixed for chip \"" + name + "\"");
      // The 0 for a fixed-port chip is a placeholder that its make function ignores.
      const uint16_t port =
          kind->takes_port ? static_cast<uint16_t>(Number(chip["port"], where, key + ".port", 0xFFFF)) : 0;
      c.super_io.push_back(kind->make(port));
    }
  }
  if (chipset.contains("legacy_uart")) {
    const json &uart = Object(chipset["legacy_uart"], where, "board.chipset.legacy_uart");
    OnlyKeys(uart, where, "board.chipset.legacy_uart", {"wiring", "model"});
    if (uart.contains("wiring"))
      c.legacy_uart = Choice(uart["wiring"], where, "board.chipset.legacy_uart.wiring", kLegacyUartWirings);
    if (uart.contains("model")) c.legacy_uart_model = Choice(uart["model"], where, "board.chipset.legacy_uart.model", kUartModels);
  }
  if (chipset.contains("embedded_controller"))
    c.embedded_controller = Flag(chipset["embedded_controller"], where, "board.chipset.embedded_controller");
  if (chipset.contains("serial_io")) {
    const json &serial = Object(chipset["serial_io"], where, "board.chipset.serial_io");
    OnlyKeys(serial, where, "board.chipset.serial_io", {"wiring", "vendor_id", "bar64", "bar0", "byte_registers"});
    if (serial.contains("wiring")) c.serial_io = Choice(serial["wiring"], where, "board.chipset.serial_io.wiring", kSerialIoWirings);
    if (serial.contains("vendor_id"))
      c.serial_io_vendor_id = static_cast<uint16_t>(Number(serial["vendor_id"], where, "board.chipset.serial_io.vendor_id", 0xFFFF));
    if (serial.contains("bar64")) c.serial_io_bar64 = Flag(serial["bar64"], where, "board.chipset.serial_io.bar64");
    if (serial.contains("bar0")) c.serial_io_bar0 = Number(serial["bar0"], where, "board.chipset.serial_io.bar0");
    if (serial.contains("byte_registers"))
      c.serial_io_byte_registers = Flag(serial["byte_registers"], where, "board.chipset.serial_io.byte_registers");
  }
  if (chipset.contains("cmos")) {
    // The console settings the driver reads at load: flags at 0x42, the baud rate at 0x43..0x46, little-endian.
    const json &cmos = Object(chipset["cmos"], where, "board.chipset.cmos");
    OnlyKeys(cmos, where, "board.chipset.cmos", {"console_flags", "console_baud"});
    if (cmos.contains("console_flags"))
      c.cmos[CMOS_CONSOLE_FLAGS] = static_cast<uint8_t>(Number(cmos["console_flags"], where, "board.chipset.cmos.console_flags", 0xFF));
    if (cmos.contains("console_baud")) {
      const uint64_t baud = Number(cmos["console_baud"], where, "board.chipset.cmos.console_baud", 0xFFFFFFFF);
      // Lowest byte first: 115200 is 0x0001C200, so the four locations get 00, C2, 01 and 00.
      // ChipsetJson puts them together again in the opposite order.
      for (unsigned i = 0; i < 4; ++i) c.cmos[static_cast<uint8_t>(CMOS_CONSOLE_BAUD_RATE + i)] = static_cast<uint8_t>(baud >> (8 * i));
    }
  }
}

// Prints every setting, including those still at their defaults, so the output shows the whole
// chipset and not only what a file changed.
ordered ChipsetJson(const sim::ChipsetConfig &c) {
  ordered decode = ordered::array();
  for (uint32_t value : c.generic_decode) decode.push_back(Hex32(value));
  ordered chips = ordered::array();
  for (const sim::SuperIoFamily &family : c.super_io) {
    // Starts with the family's own name, which is what gets printed if no table entry matches
    // below.
    ordered chip = {{"chip", family.name}};
    for (const SuperIoChipKind &kind : kSuperIoChips) {
      // A family does not record which table entry made it, so each entry is tried with the
      // family's port and the results compared. A fixed-port kind ignores that port and gives its
      // own, so it matches only a family at the same place.
      const sim::SuperIoFamily made = kind.make(family.index_port);
      if (made.name != family.name || made.index_port != family.index_port) continue;
      chip["chip"] = kind.name;
      if (kind.takes_port) chip["port"] = HexShort(family.index_port);
      break;
    }
    chips.push_back(chip);
  }
  // Looks up with find because c is const, and a location that was never set reads as 0.
  const auto cmos = [&](unsigned location) {
    const auto at = c.cmos.find(static_cast<uint8_t>(location));
    return at == c.cmos.end() ? uint8_t{0} : at->second;
  };
  uint32_t baud = 0;
  // Goes from the highest byte down, shifting earlier bytes up: 00, 01, C2, 00 becomes 0x0001C200,
  // which is 115200.
  for (int i = 3; i >= 0; --i) baud = baud << 8 | cmos(CMOS_CONSOLE_BAUD_RATE + i);
  ordered out;
  out["host_bridge_id"] = HexShort(c.host_bridge_id);
  out["lpc_bridge_id"] = HexShort(c.lpc_bridge_id);
  out["pm_controller"] = c.pm_controller;
  out["acpi_base"] = HexShort(c.acpi_base);
  out["decode_locked"] = c.decode_locked;
  out["generic_decode"] = decode;
  out["super_io"] = chips;
  out["legacy_uart"] = {{"wiring", NameOf(c.legacy_uart, kLegacyUartWirings)}, {"model", NameOf(c.legacy_uart_model, kUartModels)}};
  out["embedded_controller"] = c.embedded_controller;
  out["serial_io"] = {{"wiring", NameOf(c.serial_io, kSerialIoWirings)},
                      {"vendor_id", HexShort(c.serial_io_vendor_id)},
                      {"bar64", c.serial_io_bar64},
                      {"bar0", Address(c.serial_io_bar0)},
                      {"byte_registers", c.serial_io_byte_registers}};
  out["cmos"] = {{"console_flags", Hex8(cmos(CMOS_CONSOLE_FLAGS))}, {"console_baud", baud}};
  return out;
}

}  // namespace

// Builds the options in two stages: each key is parsed by itself, then the rules that join several
// keys are checked. A check that depends on a second key belongs in the second stage, where the
// order of the parsing no longer matters.
BoardOptions ParseBoard(const json &board, const Where &where) {
  BoardOptions options;
  // Called for its check alone; the result is not needed.
  Object(board, where, "board");
  // A new key has to be listed here as well as handled below.
  OnlyKeys(board, where, "board",
           {"cpus", "physical_address_bits", "memory", "mmio", "smram", "unreported_smram", "log_area", "memory_map", "gcd_map",
            "memory_attributes", "interface", "capability", "reported_log", "events", "end_of_dxe", "ready_to_lock",
            "smi_value", "tpm", "tpm_disabled", "variable_service", "unreadable_registers", "smram_pool_exhausted", "chipset"});
  ParseDescription(board, where, options.board);
  if (board.contains("interface")) options.interface = Choice(board["interface"], where, "board.interface", kInterfaces);
  if (board.contains("capability")) {
    const json &cap = Object(board["capability"], where, "board.capability");
    OnlyKeys(cap, where, "board.capability", {"protocol_spec_version", "structure_version", "deactivated"});
    if (cap.contains("protocol_spec_version"))
      options.capability.ProtocolSpecVersion =
          Version(cap["protocol_spec_version"], where, "board.capability.protocol_spec_version");
    if (cap.contains("structure_version"))
      options.capability.StructureVersion = Version(cap["structure_version"], where, "board.capability.structure_version");
    if (cap.contains("deactivated"))
      options.capability.TPMDeactivatedFlag = Flag(cap["deactivated"], where, "board.capability.deactivated");
  }
  if (board.contains("reported_log")) {
    const json &reported = Object(board["reported_log"], where, "board.reported_log");
    OnlyKeys(reported, where, "board.reported_log", {"last_entry"});
    if (reported.contains("last_entry"))
      options.reported_last_entry = Number(reported["last_entry"], where, "board.reported_log.last_entry");
  }
  if (board.contains("events")) {
    // Stored even when empty, because "events": [] means a board with no pre-boot events, while a
    // missing key means the simulator's default ones.
    std::vector<PreBootEvent> events;
    const json &list = Array(board["events"], where, "board.events");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = Indexed("board.events", i);
      const json &e = Object(list[i], where, key);
      // The boot-time TCG driver measures each event's data: its digest is the data's SHA-1.
      OnlyKeys(e, where, key, {"pcr", "type", "hex", "text", "fill", "length"});
      PreBootEvent event;
      event.pcr = static_cast<uint32_t>(Number(e.value("pcr", json(0)), where, key + ".pcr", kPcrCount - 1));
      // Only the range 17 to 22 is refused: PCR 16 passes this test and so does 23.
      if (event.pcr >= kFirstLocalityPcr && event.pcr <= kLastLocalityPcr)
        where.Fail(key + ".pcr", "PCR " + std::to_string(event.pcr) + " takes TPM_Extend only from localities above 0 "
                                 "(PCRs 17 to 22 of a TPM 1.2), and boot firmware measures from locality 0");
      event.event_type = EventType(e.value("type", json(0)), where, key + ".type");
      // An event with none of these three keys keeps empty data.
      if (e.contains("hex") || e.contains("text") || e.contains("fill")) event.data = BytesOf(e, where, key);
      events.push_back(event);
    }
    options.events = events;
  }
  if (board.contains("end_of_dxe")) options.end_of_dxe = Flag(board["end_of_dxe"], where, "board.end_of_dxe");
  if (board.contains("ready_to_lock"))
    options.ready_to_lock = Flag(board["ready_to_lock"], where, "board.ready_to_lock");
  if (board.contains("smi_value"))
    options.smi_value = static_cast<uint32_t>(Number(board["smi_value"], where, "board.smi_value", 0xFF));
  if (board.contains("tpm")) ParseTpm(board["tpm"], where, options);
  if (board.contains("tpm_disabled")) options.tpm_disabled = Flag(board["tpm_disabled"], where, "board.tpm_disabled");
  if (board.contains("variable_service")) {
    const json &service = board["variable_service"];
    // The type is tested first because get<std::string>() throws the library's own exception on
    // anything but a string, and that would not name the key. Any other string falls through to
    // the object test and gets the message there.
    if (service.is_string() && (service.get<std::string>() == "absent" || service.get<std::string>() == "present")) {
      options.variable_service_absent = service.get<std::string>() == "absent";
    } else {
      if (!service.is_object())
        where.Fail("board.variable_service", "must be \"present\", \"absent\", {\"status\": S} or {\"statuses\": [S, ...]}");
      const json &v = service;
      OnlyKeys(v, where, "board.variable_service", {"status", "statuses"});
      // "status" and "statuses" may be given together; they are stored separately and neither
      // replaces the other.
      if (v.contains("status")) options.variable_status = Status(v["status"], where, "board.variable_service.status");
      if (v.contains("statuses")) {
        const json &list = Array(v["statuses"], where, "board.variable_service.statuses");
        for (size_t i = 0; i < list.size(); ++i)
          options.variable_answers.push_back(Status(list[i], where, Indexed("board.variable_service.statuses", i)));
      }
    }
  }
  if (board.contains("unreadable_registers")) {
    const json &list = Array(board["unreadable_registers"], where, "board.unreadable_registers");
    for (size_t i = 0; i < list.size(); ++i)
      options.unreadable_registers.push_back(SaveStateRegister(list[i], where, Indexed("board.unreadable_registers", i)));
  }
  if (board.contains("smram_pool_exhausted"))
    options.smram_pool_exhausted = Flag(board["smram_pool_exhausted"], where, "board.smram_pool_exhausted");
  if (board.contains("chipset")) ParseChipset(board["chipset"], where, options.chipset);
  // A board the simulator cannot build is refused with the file, before anything runs.
  if (const std::string problem = sim::BoardProblem(options.board); !problem.empty()) where.Fail("board", problem);
  CheckAddressWidth(options.board, where);
  // Needs both the final log area and the final events. The middle argument tells it whether the
  // events came from the file, which decides how a conflict is reported.
  CheckEventsFit(options, board.contains("events"), where);
  // These keys can each be valid alone and still contradict one another. A script that starts
  // after discovery leaves the discovery answers to others, so both combinations are allowed then.
  if (options.tpm == TpmKind::Scripted && !options.script_after_discovery) {
    if (options.tpm_disabled)
      where.Fail("board.tpm_disabled", "cannot go with a TPM script that answers discovery: the script's answers say "
                                       "what the TPM is (or give the script \"after_discovery\": true)");
    if (options.interface == InterfaceAtLoad::TpmRefused)
      where.Fail("board.interface", "\"tpm-refused\" cannot go with a TPM script that answers discovery: the script's "
                                    "answers say what the TPM is (or give the script \"after_discovery\": true)");
  }
  return options;
}

// The path goes into Where so that errors name the file they came from.
BoardOptions ReadBoardFile(const std::string &path) {
  return ParseBoard(ReadJsonFile(path), Where{path, ""});
}

std::string PrintBoard(const BoardOptions &options) {
  const sim::BoardDescription &d = options.board;
  // An ordered JSON object keeps insertion order, so the order of the assignments below is the
  // order of the keys in the text.
  ordered out;
  out["cpus"] = d.cpus;
  out["physical_address_bits"] = d.physical_address_bits;
  ordered memory = ordered::array();
  for (const sim::MemoryRange &r : d.memory) {
    ordered range = {{"name", r.name}, {"base", Address(r.base)}, {"size", Address(r.size)},
                     {"type", MemoryTypeName(r.type)}};
    // These two are printed only when they say something special, a range that is untested or
    // partly read-only, which keeps ordinary entries short.
    if (!r.tested) range["tested"] = false;
    if (r.read_only != 0) range["read_only"] = Address(r.read_only);
    memory.push_back(range);
  }
  out["memory"] = memory;
  ordered mmio = ordered::array();
  for (const sim::MmioRange &r : d.mmio) mmio.push_back({{"name", r.name}, {"base", Address(r.base)}, {"size", Address(r.size)}});
  out["mmio"] = mmio;
  out["smram"] = {{"base", Address(d.smram_base)}, {"size", Address(d.smram_size)}};
  if (!d.unreported_smram.empty()) {
    ordered unreported = ordered::array();
    for (const sim::UnreportedSmram &r : d.unreported_smram)
      unreported.push_back({{"name", r.name}, {"base", Address(r.base)}, {"size", Address(r.size)}});
    out["unreported_smram"] = unreported;
  }
  out["log_area"] = {{"base", Address(d.log_area_base)}, {"size", Address(d.log_area_size)}};
  // The three maps are optional and are printed only when set. An explicit empty map still prints,
  // as [].
  if (d.memory_map) out["memory_map"] = MemoryDescriptorsJson(*d.memory_map);
  if (d.gcd_map) {
    ordered gcd = ordered::array();
    // The type is printed as a plain number, the form in which ParseDescription reads it.
    for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &g : *d.gcd_map)
      gcd.push_back({{"type", static_cast<uint32_t>(g.GcdMemoryType)},
                     {"base", Address(g.BaseAddress)},
                     {"length", Address(g.Length)},
                     {"capabilities", Address(g.Capabilities)}});
    out["gcd_map"] = gcd;
  }
  if (d.memory_attributes) out["memory_attributes"] = MemoryDescriptorsJson(*d.memory_attributes);
  out["interface"] = NameOf(options.interface, kInterfaces);
  // The comparison with 0 makes the flag a JSON true or false instead of a number.
  out["capability"] = {{"protocol_spec_version", VersionText(options.capability.ProtocolSpecVersion)},
                       {"structure_version", VersionText(options.capability.StructureVersion)},
                       {"deactivated", options.capability.TPMDeactivatedFlag != 0}};
  if (options.reported_last_entry) out["reported_log"] = {{"last_entry", Address(*options.reported_last_entry)}};
  ordered events = ordered::array();
  // When the file gave no events, the defaults are written out in full, so the output shows what
  // the board really measures. Data is printed as hex even if the file gave it as text or as a
  // fill.
  if (options.events) {
    for (const PreBootEvent &e : *options.events)
      events.push_back({{"pcr", e.pcr}, {"type", EventTypeName(e.event_type)}, {"hex", Hex(e.data)}});
  } else {
    for (const sim::PreBootEvent &e : sim::DefaultPreBootEvents())
      events.push_back({{"pcr", e.pcr_index}, {"type", EventTypeName(e.event_type)}, {"hex", Hex(e.data)}});
  }
  out["events"] = events;
  out["end_of_dxe"] = options.end_of_dxe;
  out["ready_to_lock"] = options.ready_to_lock;
  // The value is held in 32 bits, but ParseBoard limits it to 0xFF, so the narrowing loses nothing
  // for a board read from a file.
  if (options.smi_value) out["smi_value"] = Hex8(static_cast<uint8_t>(*options.smi_value));
  // Handled before the table lookup because a scripted TPM has no name in kTpms; it prints as the
  // object form that ParseTpm reads.
  if (options.tpm == TpmKind::Scripted) {
    ordered script = ordered::array();
    for (const ScriptedExchange &x : options.tpm_script)
      script.push_back({{"command", Hex(x.command)}, {"response", Hex(x.response)}});
    out["tpm"] = {{"script", script}, {"after_discovery", options.script_after_discovery}};
  } else {
    for (const auto &[name, value] : kTpms)
      if (value == options.tpm) out["tpm"] = name;
  }
  out["tpm_disabled"] = options.tpm_disabled;
  // Absence is tested first and hides any statuses that are set as well. "present" is printed only
  // when the service exists and has no status of its own.
  if (options.variable_service_absent) {
    out["variable_service"] = "absent";
  } else if (options.variable_status || !options.variable_answers.empty()) {
    ordered service = ordered::object();
    if (options.variable_status) service["status"] = StatusName(*options.variable_status);
    ordered statuses = ordered::array();
    for (EFI_STATUS status : options.variable_answers) statuses.push_back(StatusName(status));
    if (!options.variable_answers.empty()) service["statuses"] = statuses;
    out["variable_service"] = service;
  } else {
    out["variable_service"] = "present";
  }
  ordered registers = ordered::array();
  for (EFI_SMM_SAVE_STATE_REGISTER reg : options.unreadable_registers) registers.push_back(RegisterName(reg));
  out["unreadable_registers"] = registers;
  out["smram_pool_exhausted"] = options.smram_pool_exhausted;
  // All chipset settings are gathered under one key, as ParseChipset expects them.
  out["chipset"] = ChipsetJson(options.chipset);
  // Indented by two spaces and ended with a newline, so the text can be written to a file as it
  // is.
  return out.dump(2) + "\n";
}

}  // namespace tcgsim
