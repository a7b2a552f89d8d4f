/*
 * Renders a CLI11 command tree as troff text and as a bash script, and hands each back as one
 * string without writing it anywhere. ManualPage and BashCompletion take their dashed options from
 * the same filter, so one hidden from the help is absent from both. Descriptions and footers reach
 * troff through Roff, while names for bash stay as typed. BashCompletion has to visit the commands
 * before it writes its case patterns, because the sets of options that take a value are gathered
 * on the way.
 */
#include "tools/cli/manual.h"

#include <CLI/CLI.hpp>

#include <set>
#include <sstream>

namespace tcgsim {

namespace {

// The options a command shows in its --help, in its order.
std::vector<const CLI::Option *> ShownOptions(const CLI::App &app) {
  // CLI11 leaves an option with an empty group out of its help, so the same test hides it here.
  // Purely positional arguments fail nonpositional() and are listed apart.
  return app.get_options([](const CLI::Option *o) { return o->nonpositional() && !o->get_group().empty(); });
}

// The filter accepts every subcommand, yet it is needed: without one, CLI11 returns only the
// subcommands parsed from the command line.
std::vector<const CLI::App *> Commands(const CLI::App &app) {
  return app.get_subcommands([](const CLI::App *) { return true; });
}

// Text inside a troff line: backslashes and dashes escaped.
std::string Escaped(const std::string &text) {
  // Works character by character, so the backslashes it adds are not escaped again: a\b-c becomes
  // a\eb\-c.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  return out;
}

// Lines of text as troff reads them: escaped, none starting with a control character.
std::string Roff(const std::string &text) {
  std::string lines;
  std::istringstream in(Escaped(text));
  // A leading dot or apostrophe would be read as a request, so \&, which prints nothing, goes
  // before it: .fi becomes \&.fi. On an empty line, line[0] is the null character, which is valid
  // to read. The last line gets a newline too, so a macro can follow directly.
  for (std::string line; std::getline(in, line);) lines += (line[0] == '.' || line[0] == '\'' ? "\\&" : "") + line + "\n";
  return lines;
}

// A flag expects no items, so its maximum is 0.
bool TakesValue(const CLI::Option &o) { return o.get_items_expected_max() != 0; }

std::string OptionNames(const CLI::Option &o) {
  std::string names;
  for (const std::string &s : o.get_snames()) names += "\\fB\\-" + s + "\\fR, ";
  for (const std::string &l : o.get_lnames()) names += "\\fB\\-\\-" + Escaped(l) + "\\fR, ";
  // Drops the last ", ". The option must have at least one dashed name, as those from ShownOptions
  // do, or the size would wrap around.
  names.resize(names.size() - 2);
  if (TakesValue(o) && !o.get_type_name().empty()) names += " \\fI" + Escaped(o.get_type_name()) + "\\fR";
  return names;
}

// Each name brings its own leading space, so the result can be appended to a command name and is
// empty when there are no positionals.
std::string Positionals(const CLI::App &app) {
  std::string text;
  for (const CLI::Option *o : app.get_options([](const CLI::Option *o) { return !o->nonpositional(); }))
    text += " " + o->get_name() + (o->get_items_expected_max() > 1 ? "..." : "");
  return text;
}

// .TP takes the next line as the tag and indents what follows. The tag skips Roff because
// OptionNames has escaped it already and its font changes must stay live.
void OptionList(std::ostringstream &out, const CLI::App &app) {
  for (const CLI::Option *o : ShownOptions(app))
    out << ".TP\n" << OptionNames(*o) << "\n" << Roff(o->get_description());
}

// The options whose value is a file, a folder or something else.
bool TakesFile(const CLI::Option &o) { return o.get_type_name().find("FILE") != std::string::npos; }
// An exact match, while TakesFile accepts FILE anywhere in the type name.
bool TakesFolder(const CLI::Option &o) { return o.get_type_name() == "DIR"; }

std::string Words(const std::set<std::string> &words) {
  std::string text;
  for (const std::string &w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// Unescaped, unlike OptionNames, and separated by spaces so that BashCompletion can read the names
// back one by one.
std::string Names(const CLI::Option &o) {
  std::string names;
  for (const std::string &s : o.get_snames()) names += (names.empty() ? "" : " ") + ("-" + s);
  for (const std::string &l : o.get_lnames()) names += (names.empty() ? "" : " ") + ("--" + l);
  return names;
}

}  // namespace

std::string ManualPage(const CLI::App &app, const std::string &version) {
  std::ostringstream out;
  out << ".TH TCG\\-SIM 1 \"\" \"" << Escaped(version) << "\" \"User Commands\"\n";
  out << ".SH NAME\ntcg\\-sim \\- the legacy TCG SMM driver on a simulated board, a TPM 1.2 and its event log\n";
  out << ".SH SYNOPSIS\n.B tcg\\-sim\n[\\fIOPTION\\fR...]\n";
  // .B makes only its own line bold, so the arguments go on the next line in the normal font.
  for (const CLI::App *command : Commands(app))
    out << ".br\n.B tcg\\-sim " << command->get_name() << "\n" << Roff("[OPTION...]" + Positionals(*command));
  out << ".SH DESCRIPTION\n" << Roff(app.get_description()) << ".SH OPTIONS\n";
  OptionList(out, app);
  out << ".SH COMMANDS\n";
  for (const CLI::App *command : Commands(app)) {
    out << ".SS \"" << Escaped("tcg-sim " + command->get_name() + Positionals(*command)) << "\"\n"
        << Roff(command->get_description());
    for (const CLI::Option *o : command->get_options([](const CLI::Option *o) { return !o->nonpositional(); }))
      out << ".TP\n\\fI" << Escaped(o->get_name()) << "\\fR\n" << Roff(o->get_description());
    OptionList(out, *command);
    // .nf keeps the footer's own line breaks, and .fi turns filling on again for the text after
    // it.
    if (!command->get_footer().empty()) out << ".PP\n.nf\n" << Roff(command->get_footer()) << ".fi\n";
  }
  out << ".SH EXAMPLES\n.nf\n" << Roff(app.get_footer()) << ".fi\n";
  // The exit codes and the file list are fixed text, not read from the app, so a change to either
  // must be made here by hand.
  out << ".SH EXIT STATUS\n.TP\n0\nthe job passed\n.TP\n1\na check failed: a call, a PCR, an expectation, a damaged or empty log\n"
         ".TP\n2\nthe input could not be used, or the output could not be written (one line on standard error)\n";
  out << ".SH FILES\n.TP\n\\fIshare/doc/tcg\\-sim/README.md\\fR\nthe reference: the board file, the scenarios, the "
         "parameter blocks of each function and the return codes\n.TP\n\\fIshare/doc/tcg\\-sim/tcg\\-sim.schema.json\\fR\n"
         "the JSON every command prints with \\-\\-json\n.TP\n\\fIshare/doc/tcg\\-sim/board.schema.json\\fR\nthe board file\n";
  return out.str();
}

std::string BashCompletion(const CLI::App &app) {
  std::set<std::string> commands, files, folders, values;
  // Returns a command's option words and, as a side effect, sorts the names that take a value into
  // the three sets. The commands share these sets, so a name should take the same kind of value in
  // each of them.
  auto classify = [&](const CLI::App &a) {
    std::set<std::string> words;
    for (const CLI::Option *o : ShownOptions(a)) {
      for (const std::string &s : o->get_snames()) words.insert("-" + s);
      for (const std::string &l : o->get_lnames()) words.insert("--" + l);
      if (!TakesValue(*o)) continue;
      std::istringstream names(Names(*o));
      for (std::string name; names >> name;) (TakesFile(*o) ? files : TakesFolder(*o) ? folders : values).insert(name);
    }
    return Words(words);
  };
  std::ostringstream out;
  out << "# bash completion for tcg-sim, written by tcg-sim --bash-completion\n"
         "_tcg_sim() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i\n";
  for (const CLI::App *command : Commands(app)) commands.insert(command->get_name());
  const std::string main_words = classify(app);
  // Collected aside, because classify must have filled the sets before the word loop below is
  // written. "help" gets its own arm, which completes command names.
  std::ostringstream cases;
  for (const CLI::App *command : Commands(app))
    if (command->get_name() != "help") cases << "    " << command->get_name() << ") words='" << classify(*command) << "' ;;\n";
  auto alternatives = [](const std::set<std::string> &words) {
    std::string text;
    for (const std::string &w : words) text += (text.empty() ? "" : "|") + w;
    return text;
  };
  // The word loop steps over the value after any of these: if -o takes a value, "-o x log" skips x
  // and finds log as the command.
  std::set<std::string> with_value = files;
  with_value.insert(folders.begin(), folders.end());
  with_value.insert(values.begin(), values.end());
  // The command is the first word that is neither an option nor an option's value.
  out << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
         "      " << alternatives(with_value) << ") ((i++)) ;;\n"
      << "      -*) ;;\n"
         "      *) command=${COMP_WORDS[i]}; break ;;\n"
         "    esac\n"
         "  done\n";
  out << "  case $prev in\n";
  // An empty set writes no arm, since a case arm without a pattern is a bash syntax error. These
  // arms return early, so a value is never completed as an option or a command.
  if (!files.empty()) out << "    " << alternatives(files) << ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  if (!folders.empty()) out << "    " << alternatives(folders) << ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n";
  if (!values.empty()) out << "    " << alternatives(values) << ") COMPREPLY=(); return ;;\n";
  out << "  esac\n"
         "  local words\n"
         "  case $command in\n"
         "    '') words='" << main_words << "' ;;\n"
      << cases.str()
      << "    help) COMPREPLY=($(compgen -W '" << Words(commands) << "' -- \"$cur\")); return ;;\n"
      << "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "  elif [[ -z $command ]]; then\n"
         "    COMPREPLY=($(compgen -W '" << Words(commands) << "' -- \"$cur\"))\n"
      << "  else\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _tcg_sim tcg-sim\n";
  return out.str();
}

}  // namespace tcgsim
